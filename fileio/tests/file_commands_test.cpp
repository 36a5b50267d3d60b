/*
 * Runs the file commands on real files: erase, rename, copy, directory lookup, terminators,
 * reopening after a suspended close, name matching and file information items. Calls that use task
 * state run inside TaskThread::Run, whose lambda receives the task where a command leaves its
 * error name, condition byte or text; a second TaskThread plays another task that holds a file.
 * Hooks and configuration entries outlive a single call, so the tests that set them also take them
 * back. The information items are served by a fake index behind a global pointer, which the
 * fixture sets before a test and clears after it.
 */
#include "fileio/file_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "fileio/file_change_hooks.h"
#include "fileio/index_info_hooks.h"
#include "fileio/tests/record_test_support.h"

namespace talfm {
namespace {

using testing::DescPtr;
using testing::OpenData;
using testing::OpenOptions;
using testing::ReadAt;
using testing::ReadWholeFile;
using testing::RecordTask;
using testing::ScratchDir;
using testing::TaskThread;
using testing::WriteWholeFile;

constexpr ErrorCode I00 = 0x4900, I03 = 0x4903, I11 = 0x4911, I25 = 0x4925, I30 = 0x4930, I31 = 0x4931,
                    I72 = 0x4972;

// Uses lstat so that a symbolic link counts as itself; with stat, a link whose target is gone
// would look as if it had been removed.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------------------------
// ERASE

TEST(EraseCommand, ByStateOfTheFileAndFlags) {
  ScratchDir dir;
  enum Setup { kPresent, kMissing, kHeldByOther };
  struct Case {
    Setup setup;
    uint8_t flags;
    ErrorCode result;
    uint8_t condition3;
    bool remains;
  };
  // The table pins down two flag bits. By default a file that is missing or held gives result 0
  // and sets condition byte 3 to 1. Bit 1 turns the missing case into I30 and bit 2 turns the held
  // case into I31, both with the byte left at 0. The bits do not affect each other's case: flags 2
  // on a missing file and flags 1 on a held one still only set the byte.
  const Case cases[] = {
      {kPresent, 0, 0, 0, false},      {kPresent, 2, 0, 0, false},      {kMissing, 0, 0, 1, false},
      {kMissing, 1, I30, 0, false},    {kMissing, 2, 0, 1, false},      {kMissing, 3, I30, 0, false},
      {kHeldByOther, 0, 0, 1, true},   {kHeldByOther, 2, I31, 0, true}, {kHeldByOther, 1, 0, 1, true},
  };
  TaskThread me, other;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string path = dir / ("e" + std::to_string(i) + ".txt");
    if (c.setup != kMissing) WriteWholeFile(path, "rec\r\n");
    DescPtr held;
    if (c.setup == kHeldByOther) other.Run([&](RecordTask&) { held = OpenData(path, OpenOptions{}); });
    me.Run([&](RecordTask& t) {
      // The same task serves all the cases, so a 1 left by the case before must be cleared first.
      t.state.ConditionBytes[3] = 0;
      EXPECT_EQ(EraseCommand(path.c_str(), c.flags), c.result) << i;
      EXPECT_EQ(t.state.ConditionBytes[3], c.condition3) << i;
      if (c.result == I30 || c.result == I31) {
        EXPECT_STREQ(t.state.ErrorName, path.c_str()) << i;
      }
    });
    EXPECT_EQ(Exists(path), c.remains) << i;
    // The descriptor is let go in the task that opened it, and only after the checks, since the
    // held cases depend on it staying open. Where nothing was opened, the reset does nothing.
    other.Run([&](RecordTask&) { held.reset(); });
  }
}

TEST(EraseCommand, NamesResolveThroughTheNameRules) {
  ScratchDir dir;
  TaskThread me;
  me.Run([&](RecordTask& t) {
    // A name that cannot be completed: I11 naming the client's text.
    std::string tooLong(600, 'x');
    EXPECT_EQ(EraseCommand(tooLong.c_str(), 0), I11);
    EXPECT_EQ(t.state.ErrorNameOnly, 1);
    // The 600 characters do not fit the error name, so only the first kErrorNameCapacity of them
    // are expected.
    EXPECT_EQ(std::string(t.state.ErrorName), tooLong.substr(0, kErrorNameCapacity));

    // $NAME substitution.
    testing::FakeConfig()["KOBENV_FCERASE"] = dir.path();
    WriteWholeFile(dir / "sub.txt", "x\n");
    // The text after the dollar sign is looked up with KOBENV_ in front, which turns $FCERASE into
    // the scratch directory. Flag 1 makes a missing file an error, so the result 0 shows that the
    // file was really found.
    EXPECT_EQ(EraseCommand("$FCERASE/sub.txt", 1), 0);
    EXPECT_FALSE(Exists(dir / "sub.txt"));
    testing::FakeConfig().erase("KOBENV_FCERASE");

    // A relative name found through the search path is erased where it was found.
    std::string name = "fc-erase-search-" + std::to_string(getpid()) + ".txt";
    // The process id in the name makes it unlikely that the working directory has such a file, so
    // the search path has to supply it.
    WriteWholeFile(dir / name, "x\n");
    std::string search = dir.path();
    // The task keeps a bare pointer into the local string, so it must be set back to null before
    // the string goes away.
    t.state.SearchPath = search.c_str();
    EXPECT_EQ(EraseCommand(name.c_str(), 1), 0);
    t.state.SearchPath = nullptr;
    EXPECT_FALSE(Exists(dir / name));

    // A symbolic link is removed itself; what it points to stays.
    WriteWholeFile(dir / "target.txt", "keep\n");
    ASSERT_EQ(symlink((dir / "target.txt").c_str(), (dir / "link.txt").c_str()), 0);
    EXPECT_EQ(EraseCommand((dir / "link.txt").c_str(), 3), 0);
    EXPECT_FALSE(Exists(dir / "link.txt"));
    EXPECT_EQ(ReadWholeFile(dir / "target.txt"), "keep\n");

    // A directory is not a file to erase.
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    // With flag 1 a directory is answered like a missing file, by I30.
    EXPECT_EQ(EraseCommand((dir / "d").c_str(), 1), I30);
    EXPECT_TRUE(Exists(dir / "d"));
  });
}

// ---------------------------------------------------------------------------------------------------------------
// RENAME and COPY

TEST(RenameCommand, Cases) {
  ScratchDir dir;
  TaskThread me;
  me.Run([&](RecordTask& t) {
    WriteWholeFile(dir / "a", "A");
    EXPECT_EQ(RenameCommand((dir / "a").c_str(), (dir / "b").c_str()), 0);
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadWholeFile(dir / "b"), "A");

    // Onto an existing file: I31, both stay as they were.
    WriteWholeFile(dir / "c", "C");
    // The rename system call would silently replace the target here, so the refusal has to come
    // from the command itself.
    EXPECT_EQ(RenameCommand((dir / "b").c_str(), (dir / "c").c_str()), I31);
    // The error name is the old name, although it is the new one that is taken.
    EXPECT_STREQ(t.state.ErrorName, (dir / "b").c_str());
    EXPECT_EQ(ReadWholeFile(dir / "b"), "A");
    EXPECT_EQ(ReadWholeFile(dir / "c"), "C");
    // Onto itself: the same.
    EXPECT_EQ(RenameCommand((dir / "c").c_str(), (dir / "c").c_str()), I31);
    EXPECT_EQ(ReadWholeFile(dir / "c"), "C");

    // A missing file.
    EXPECT_EQ(RenameCommand((dir / "none").c_str(), (dir / "d").c_str()), I31);
    EXPECT_FALSE(Exists(dir / "d"));

    // Names that cannot be completed name the client's text.
    std::string tooLong(600, 'y');
    EXPECT_EQ(RenameCommand(tooLong.c_str(), (dir / "d").c_str()), I11);
    // This time the second name is the bad one, and the error name must show its text. The file
    // under the first name must not have moved.
    EXPECT_EQ(RenameCommand((dir / "c").c_str(), tooLong.c_str()), I11);
    EXPECT_EQ(std::string(t.state.ErrorName), tooLong.substr(0, kErrorNameCapacity));
    EXPECT_EQ(ReadWholeFile(dir / "c"), "C");

    // A symbolic link is renamed itself.
    ASSERT_EQ(symlink((dir / "c").c_str(), (dir / "l1").c_str()), 0);
    EXPECT_EQ(RenameCommand((dir / "l1").c_str(), (dir / "l2").c_str()), 0);
    struct stat st;
    // Needs lstat: stat would follow the link and report the regular file behind it.
    ASSERT_EQ(lstat((dir / "l2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadWholeFile(dir / "c"), "C");

    // A directory cannot be renamed this way, and stays.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    EXPECT_EQ(RenameCommand((dir / "sub").c_str(), (dir / "sub2").c_str()), I31);
    EXPECT_TRUE(Exists(dir / "sub"));
  });
}

// The change hooks of a rename: the old name is deleted and the new one announced with its size, so that a
// replicated file reaches the secondaries under its new name.
std::vector<std::string>* g_hookCalls = nullptr;
// The returned 9 is an id made up for the test; the expected "close 9 5" shows that the command
// hands it on from the open hook to the close hook.
uint32_t RecordOpen(const char* path) {
  g_hookCalls->push_back(std::string("open ") + path);
  return 9;
}
void RecordDelete(const char* path) { g_hookCalls->push_back(std::string("delete ") + path); }
// The second argument is left unnamed and out of the log, so the test does not depend on it.
void RecordClose(uint32_t id, uint32_t, uint64_t size) {
  g_hookCalls->push_back("close " + std::to_string(id) + " " + std::to_string(size));
}

TEST(RenameCommand, ChangeHooksSeeTheOldNameGoAndTheNewOneArrive) {
  ScratchDir dir;
  TaskThread me;
  std::vector<std::string> calls;
  // The recording hooks use this pointer without a null check, so it is set before they are
  // installed and cleared only after they are taken out.
  g_hookCalls = &calls;
  FileChangeHooks hooks;
  hooks.Open = RecordOpen;
  hooks.Delete = RecordDelete;
  hooks.Close = RecordClose;
  InstallFileChangeHooks(hooks);
  me.Run([&](RecordTask&) {
    WriteWholeFile(dir / "a", "ABCDE");
    ASSERT_EQ(RenameCommand((dir / "a").c_str(), (dir / "b").c_str()), 0);
    // A refused rename announces nothing.
    WriteWholeFile(dir / "c", "C");
    ASSERT_EQ(RenameCommand((dir / "b").c_str(), (dir / "c").c_str()), I31);
  });
  // A failed ASSERT inside the lambda leaves only the lambda, so this clean-up still runs and
  // later tests do not call hooks that point at a dead vector.
  InstallFileChangeHooks(FileChangeHooks{});
  g_hookCalls = nullptr;
  // The order counts as well: the old name goes first, then the new one is opened and closed with
  // the 5 bytes of "ABCDE". The refused rename must add no fourth entry.
  std::vector<std::string> expected = {"delete " + (dir / "a"), "open " + (dir / "b"), "close 9 5"};
  EXPECT_EQ(calls, expected);
}

TEST(CopyFileCommand, Cases) {
  ScratchDir dir;
  TaskThread me;
  me.Run([&](RecordTask&) {
    std::string data;
    // Since 7 is odd, i * 7 runs through all 256 byte values, NUL, CR and LF among them, so a copy
    // that treated the data as text would not match.
    for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i * 7));
    WriteWholeFile(dir / "src", data);
    WriteWholeFile(dir / "dst", std::string(20000, 'z'));  // longer than the source: replaced whole
    std::string source = dir.path() + "\\src";              // backslashes are slashes
    EXPECT_EQ(CopyFileCommand(source.c_str(), (dir / "dst").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(dir / "dst"), data);

    // Opening the target for writing with truncation would empty the source here, so the content
    // is read back after the refusal.
    EXPECT_EQ(CopyFileCommand((dir / "src").c_str(), (dir / "src").c_str()), I72);  // onto itself
    EXPECT_EQ(ReadWholeFile(dir / "src"), data);
    // A hard link has another path but the same file behind it, so comparing the two names would
    // not be enough to refuse the copy.
    ASSERT_EQ(link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
    EXPECT_EQ(CopyFileCommand((dir / "src").c_str(), (dir / "hard").c_str()), I72);  // the same file by another name
    EXPECT_EQ(ReadWholeFile(dir / "src"), data);

    EXPECT_EQ(CopyFileCommand((dir / "missing").c_str(), (dir / "new").c_str()), I72);
    // A copy that fails on its source must not leave an empty target behind.
    EXPECT_FALSE(Exists(dir / "new"));
    EXPECT_EQ(CopyFileCommand("", (dir / "new").c_str()), 0);  // an empty source copies nothing
    EXPECT_FALSE(Exists(dir / "new"));
    // An empty target is an error, unlike the empty source above.
    EXPECT_EQ(CopyFileCommand((dir / "src").c_str(), ""), I72);
    std::string tooLong(600, 'c');
    // Copy answers a name that is too long with I72, where erase and rename give I11.
    EXPECT_EQ(CopyFileCommand(tooLong.c_str(), (dir / "new").c_str()), I72);
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Directory entries

// The fields of a directory entry record.
struct Entry {
  // True only if the seven fields and the four closing zero bytes fill the length exactly. When
  // parsing stops early, the fields read up to then keep their text.
  bool ok = false;
  std::string size, time, name, name2, mode, directory, directory2;
  size_t length = 0;
};

// Takes a record apart: seven fields, each a count byte followed by that many bytes, then four
// zero bytes. An entry with only the name "a.txt" is 0, 0, 5, the five letters, 0, 0, 0, 0 and the
// end, 16 bytes in all.
Entry Parse(const uint8_t* p, int length) {
  Entry e;
  // Seven empty fields and the end make 11 bytes, the least there can be. The test is done on the
  // signed value, so that a result of -1 stops here and is not converted to a huge size below.
  if (length < 11) return e;
  size_t at = 0;
  auto field = [&](std::string& out) {
    if (at >= static_cast<size_t>(length)) return false;
    size_t n = p[at++];
    // The count comes from the record, so it is checked against the length before any byte is
    // copied.
    if (at + n > static_cast<size_t>(length)) return false;
    out.assign(reinterpret_cast<const char*>(p + at), n);
    at += n;
    return true;
  };
  // The && chain reads the fields in record order and stops at the first bad one. The memcmp comes
  // last because it may only look at four bytes once they are known to be there.
  e.ok = field(e.size) && field(e.time) && field(e.name) && field(e.name2) && field(e.mode) &&
         field(e.directory) && field(e.directory2) && at + 4 == static_cast<size_t>(length) &&
         std::memcmp(p + at, "\0\0\0\0", 4) == 0;
  e.length = at + 4;
  return e;
}

// Puts the bytes together with the first as the highest: 01 02 gives 0x0102, and an empty field
// gives 0. The loop takes unsigned char because a negative char would set the high bits of the
// result. Eight bytes is the most that fits.
uint64_t BigEndian(const std::string& s) {
  uint64_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

TEST(DirectoryCommand, FirstMatchingEntryAndItsFields) {
  ScratchDir dir;
  TaskThread me;
  me.Run([&](RecordTask& t) {
    WriteWholeFile(dir / "a.txt", "12345");
    WriteWholeFile(dir / "b.dat", "x");
    WriteWholeFile(dir / "c.TXT", "x");
    struct utimbuf times = {1700000000, 1700000000};
    ASSERT_EQ(utime((dir / "a.txt").c_str(), &times), 0);
    uint8_t buffer[1000];

    // Flags 0: seven empty fields and the end.
    int n = DirectoryCommand((dir / "*.txt").c_str(), buffer, sizeof buffer, 0);
    // Seven zero count bytes and the four of the end: 7 + 4.
    ASSERT_EQ(n, 11);
    EXPECT_EQ(std::memcmp(buffer, std::string(11, '\0').data(), 11), 0);

    // 0x7F sets the low seven bits, which asks for all seven fields.
    n = DirectoryCommand((dir / "*.txt").c_str(), buffer, sizeof buffer, 0x7F);
    Entry e = Parse(buffer, n);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.length, static_cast<size_t>(n));
    EXPECT_EQ(e.name, "a.txt");  // the pattern is case-sensitive
    EXPECT_EQ(e.name2, "a.txt");
    EXPECT_EQ(BigEndian(e.size), 5u);
    time_t when = 1700000000;
    struct tm parts;
    // The record shows local time, so the expected stamp is made with localtime_r too and the test
    // holds in whatever time zone it runs.
    localtime_r(&when, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts);
    EXPECT_EQ(e.time, stamp);
    struct stat st;
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &st), 0);
    // The field holds the whole st_mode, file type bits included, not just the permissions.
    EXPECT_EQ(BigEndian(e.mode), static_cast<uint64_t>(st.st_mode));
    EXPECT_EQ(e.directory, dir.path() + "/");
    EXPECT_EQ(e.directory2, dir.path() + "/");

    // Flag 8 without 4 gives no second name; flags pick their fields.
    n = DirectoryCommand((dir / "b.*").c_str(), buffer, sizeof buffer, kDirNameAgain | kDirDirectoryAgain);
    e = Parse(buffer, n);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.name2, "");
    EXPECT_EQ(e.directory, "");
    // The second directory is given without the first, unlike the second name, which depends on
    // the name.
    EXPECT_EQ(e.directory2, dir.path() + "/");

    // Nothing found, a missing directory, a name that cannot be completed.
    EXPECT_EQ(DirectoryCommand((dir / "*.none").c_str(), buffer, sizeof buffer, 0x7F), -1);
    EXPECT_EQ(DirectoryCommand((dir / "nodir/*").c_str(), buffer, sizeof buffer, 0x7F), -1);
    std::string tooLong(600, 'p');
    // Errors come back as the negated code, here I11, which keeps them apart from the -1 for
    // nothing found.
    EXPECT_EQ(DirectoryCommand(tooLong.c_str(), buffer, sizeof buffer, 0), -0x4911);
    EXPECT_EQ(t.state.ErrorNameOnly, 1);

    // A record that does not fit the buffer is not written past it.
    uint8_t small[20];
    // Two names of 5, a time stamp of 14 and the 11 fixed bytes already come to 35, more than the
    // 20 given. The result is the same -1 as for nothing found.
    EXPECT_EQ(DirectoryCommand((dir / "a.txt").c_str(), small, sizeof small, 0x7F), -1);
  });
}

TEST(DirectoryCommand, PatternsMatchOnlyInTheDirectoryNamed) {
  ScratchDir dir;
  TaskThread me;
  me.Run([&](RecordTask& t) {
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteWholeFile(dir / "sub/x.txt", "x");
    uint8_t buffer[1000];
    // A wildcard in the directory part names no directory.
    EXPECT_EQ(DirectoryCommand((dir / "*/x.txt").c_str(), buffer, sizeof buffer, kDirName), -1);
    // If the directory part were expanded, s?b would match sub and x.txt would be found.
    EXPECT_EQ(DirectoryCommand((dir / "s?b/x.txt").c_str(), buffer, sizeof buffer, kDirName), -1);
    // The directory itself and its parent are no entries.
    EXPECT_EQ(DirectoryCommand((dir / "sub/.*").c_str(), buffer, sizeof buffer, kDirName), -1);
    // Until now the pattern .* could have matched only "." and ".." in sub; with this file there
    // is a real entry starting with a dot.
    WriteWholeFile(dir / "sub/.hidden", "h");
    int n = DirectoryCommand((dir / "sub/.*").c_str(), buffer, sizeof buffer, kDirName);
    EXPECT_EQ(Parse(buffer, n).name, ".hidden");
    // Dot segments are resolved before the split.
    n = DirectoryCommand((dir / "sub/../sub/./x.*").c_str(), buffer, sizeof buffer, kDirName | kDirDirectory);
    Entry e = Parse(buffer, n);
    EXPECT_EQ(e.name, "x.txt");
    EXPECT_EQ(e.directory, dir.path() + "/sub/");
    // Climbing above the start of a relative name finds nothing.
    EXPECT_EQ(DirectoryCommand("a/../../x", buffer, sizeof buffer, kDirName), -1);

    // A relative name is looked up through the search path when it finds nothing where it stands.
    std::string search = ":" + dir.path() + "/sub";
    // As with erase, the task points into a local string, and the pointer is cleared at the end of
    // the lambda.
    t.state.SearchPath = search.c_str();
    std::string name = "x.t*";
    n = DirectoryCommand(name.c_str(), buffer, sizeof buffer, kDirName | kDirDirectory);
    e = Parse(buffer, n);
    EXPECT_EQ(e.name, "x.txt");
    EXPECT_EQ(e.directory, dir.path() + "/sub/");
    // The path buffer keeps the name as the client gave it, even though the entry was found in
    // another directory.
    EXPECT_STREQ(t.context.PathBuffer, name.c_str());
    // ... but an absolute one is not.
    EXPECT_EQ(DirectoryCommand("/x.t*", buffer, sizeof buffer, kDirName), -1);
    t.state.SearchPath = nullptr;
  });
}

TEST(DirectoryCommand, LowerCaseNamesAndTheKeepCaseFlag) {
  // The path has no capitals, so lower-casing a whole name leaves the directory part as it is and
  // only the file part is put to the test.
  std::string base = "/tmp/talfm-fc-lower-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  WriteWholeFile(base + "/notes.txt", "n");
  WriteWholeFile(base + "/Mixed.TXT", "m");
  TaskThread me;
  me.Run([&](RecordTask& t) {
    uint8_t buffer[1000];
    t.state.LowerCaseNames = kLowerCaseOn;
    // The name is lowered before the lookup, so NOTES.TXT reaches notes.txt even where the file
    // system tells case apart.
    int n = DirectoryCommand((base + "/NOTES.TXT").c_str(), buffer, sizeof buffer, kDirName);
    EXPECT_EQ(Parse(buffer, n).name, "notes.txt");
    // With the keep-case flag the name is taken as it stands, and the task's flag comes back after the call.
    EXPECT_EQ(DirectoryCommand((base + "/NOTES.TXT").c_str(), buffer, sizeof buffer, kDirName | kDirKeepCase), -1);
    // The capital M has to survive for the pattern to match, and the record must show the name as
    // it is on disk.
    n = DirectoryCommand((base + "/M*").c_str(), buffer, sizeof buffer, kDirName | kDirKeepCase);
    EXPECT_EQ(Parse(buffer, n).name, "Mixed.TXT");
    EXPECT_EQ(t.state.LowerCaseNames, kLowerCaseOn);
    // Lower-casing on: the record shows the entry's name in lower case.
    n = ListDirectory((base + "/M*").c_str(), buffer, sizeof buffer, kDirName);
    // ListDirectory takes the pattern as given, so M* still matches Mixed.TXT while the task's
    // setting lowers the name in the record.
    EXPECT_EQ(Parse(buffer, n).name, "mixed.txt");
    t.state.LowerCaseNames = 0;
  });
  std::string command = "rm -rf '" + base + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(DirectoryCommand, FullSizeOfAFileOver4GB) {
  ScratchDir dir;
  std::string path = dir / "big.dat";
  WriteWholeFile(path, "");
  // That is 5368709123 bytes. Cut to 32 bits it would read 1073741827, so a size that lost its
  // upper half cannot pass.
  const uint64_t size = (5ull << 30) + 3;
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);  // sparse
  TaskThread me;
  me.Run([&](RecordTask&) {
    uint8_t buffer[1000];
    int n = DirectoryCommand(path.c_str(), buffer, sizeof buffer, kDirSize);
    Entry e = Parse(buffer, n);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.size.size(), 8u);
    EXPECT_EQ(BigEndian(e.size), size);
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Terminator, reopen, matching

TEST(SetTerminatorCommand, KindsAndBytes) {
  struct Case {
    uint8_t kind, expectKind, length, byte1, byte2;
  };
  // Kind 0 is CR, 1 is CR LF, 2 is LF and 3 is LF CR. A kind outside these, such as 9, is stored
  // as 2. With one-byte terminators the second byte is 0 and the length tells that it does not
  // count.
  const Case cases[] = {{0, 0, 1, 13, 0}, {1, 1, 2, 13, 10}, {2, 2, 1, 10, 0}, {3, 3, 2, 10, 13}, {9, 2, 1, 10, 0}};
  for (const Case& c : cases) {
    DataFileDesc d;
    EXPECT_EQ(SetTerminatorCommand(&d, c.kind), 0);
    EXPECT_EQ(d.Terminator, c.expectKind);
    EXPECT_EQ(d.TerminatorLength, c.length);
    EXPECT_EQ(d.TerminatorByte1, c.byte1);
    EXPECT_EQ(d.TerminatorByte2, c.byte2);
  }
}

TEST(TxtReopen, SuspendedFileComesBack) {
  ScratchDir dir;
  std::string path = dir / "r.txt";
  WriteWholeFile(path, "one\r\ntwo\r\n");
  TaskThread me, other;
  me.Run([&](RecordTask& t) {
    DescPtr d = OpenData(path, OpenOptions{});
    ASSERT_TRUE(d);
    std::string text;
    ASSERT_EQ(ReadAt(d.get(), 0, &text), 0);
    EXPECT_EQ(text, "one");
    // The flag is up only around the close, which then suspends the file and keeps the descriptor
    // for the reopen. Left on, it would also affect later closes in this task.
    t.state.SuspendClose = 1;
    ASSERT_EQ(TxtClose(d.get(), kCloseNormal), 0);
    t.state.SuspendClose = 0;
    ASSERT_TRUE(d->OpenMode & kModeSuspended);
    EXPECT_EQ(MatchOpenFile(d.get(), nullptr, d->Handle, 1), nullptr);  // a suspended file never matches
    WriteWholeFile(path, "one\r\ntwo\r\nthree\r\n");                     // changed meanwhile
    ASSERT_EQ(TxtReopen(d.get()), 0);
    EXPECT_FALSE(d->OpenMode & kModeSuspended);
    EXPECT_TRUE(d->Handle);
    // The file has grown from 10 to 17 bytes by "three" and its CR LF, so the reopen must measure
    // the end again. With the old end the third record could not be read.
    EXPECT_EQ(d->EndOfFile, 17u);
    ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &text), 0);  // the reads go on where they were
    EXPECT_EQ(text, "two");
    ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &text), 0);
    EXPECT_EQ(text, "three");
    EXPECT_EQ(TxtReopen(d.get()), 0);  // an open file: nothing to do
  });
  // A file gone meanwhile: the descriptor is released with the errno's code.
  me.Run([&](RecordTask& t) {
    DescPtr d = OpenData(path, OpenOptions{});
    t.state.SuspendClose = 1;
    TxtClose(d.get(), kCloseNormal);
    t.state.SuspendClose = 0;
    unlink(path.c_str());
    EXPECT_EQ(TxtReopen(d.get()), I03);
    // The descriptor has lost its name by now, so the error name is the place where the path can
    // still be seen.
    EXPECT_EQ(d->Name, nullptr);
    EXPECT_FALSE(d->Handle);
    EXPECT_STREQ(t.state.ErrorName, path.c_str());
  });
  // An exclusive file that another task opened meanwhile: its lock is refused.
  WriteWholeFile(path, "x\r\n");
  DescPtr held;
  me.Run([&](RecordTask& t) {
    OpenOptions exclusive;
    exclusive.openFlags = kOpenAskCrLf | kOpenModeExclusive;
    DescPtr d = OpenData(path, exclusive);
    t.state.SuspendClose = 1;
    TxtClose(d.get(), kCloseNormal);
    t.state.SuspendClose = 0;
    // This open is expected to work although the first task had the file exclusively: a suspended
    // file keeps no lock. That is how the reopen can meet a conflict.
    other.Run([&](RecordTask&) { held = OpenData(path, OpenOptions{}); });
    EXPECT_EQ(TxtReopen(d.get()), I25);
    EXPECT_FALSE(d->Handle);
  });
  other.Run([&](RecordTask&) { held.reset(); });
}

TEST(MatchOpenFile, ByHandleOrName) {
  ScratchDir dir;
  std::string path = dir / "m.txt";
  WriteWholeFile(path, "x\r\n");
  TaskThread me;
  me.Run([&](RecordTask& t) {
    DescPtr d = OpenData(path, OpenOptions{});
    ASSERT_TRUE(d);
    EXPECT_EQ(MatchOpenFile(d.get(), nullptr, d->Handle, 1), d.get());
    EXPECT_EQ(MatchOpenFile(d.get(), nullptr, FileHandle{}, 1), nullptr);
    EXPECT_EQ(MatchOpenFile(d.get(), "m.txt", FileHandle{}, 1), d.get());        // the last parts compare
    // With the option byte at 0, drive and directories are dropped on both sides, so
    // "C:other/m.txt" is compared as m.txt.
    EXPECT_EQ(MatchOpenFile(d.get(), "C:other/m.txt", FileHandle{}, 1), d.get());
    EXPECT_EQ(MatchOpenFile(d.get(), "M.TXT", FileHandle{}, 1), nullptr);
    EXPECT_EQ(MatchOpenFile(d.get(), "m.txt", FileHandle{}, 2), nullptr);       // only mode 1 matches
    EXPECT_EQ(MatchOpenFile(nullptr, "m.txt", FileHandle{}, 1), nullptr);
    // The array begins with option 61, so option 66 is at index 5.
    t.context.ClientOptionBytes[66 - 61] = 3;  // whole paths
    EXPECT_EQ(MatchOpenFile(d.get(), "m.txt", FileHandle{}, 1), nullptr);
    EXPECT_EQ(MatchOpenFile(d.get(), path.c_str(), FileHandle{}, 1), d.get());
    t.context.ClientOptionBytes[66 - 61] = 0;
  });
}

TEST(CompareFileNames, Table) {
  TaskThread me;
  me.Run([&](RecordTask& t) {
    struct Case {
      const char* a;
      const char* b;
      uint8_t platform;
      int sign;  // -1, 0, 1; 2 for exactly -1 (a name missing)
    };
    // Under platform 0 only the last part of a name counts, whatever drive or directory stands
    // before it. Under 3 the whole text is compared: /x sorts before /y, and "C:a.txt" comes
    // before "a.txt" because capitals precede small letters in ASCII.
    const Case cases[] = {
        {"/x/y/a.txt", "a.txt", 0, 0},   {"C:a.txt", "a.txt", 0, 0},       {"C:/d/a.txt", "/e/a.txt", 0, 0},
        {"/x/a.txt", "/x/b.txt", 0, -1}, {"/x/b.txt", "/x/a.txt", 0, 1},   {"/x/a.txt", "/y/a.txt", 3, -1},
        {"/x/a.txt", "/x/a.txt", 3, 0},  {"C:a.txt", "a.txt", 3, -1},       {nullptr, "a", 0, 2},
        {"a", nullptr, 0, 2},
    };
    for (const Case& c : cases) {
      t.context.ClientOptionBytes[66 - 61] = c.platform;
      int r = CompareFileNames(c.a, c.b);
      // A missing name gives -1 on whichever side it is, so the sign says nothing about order
      // there and the exact value is checked.
      if (c.sign == 2) {
        EXPECT_EQ(r, -1);
      } else {
        // Reduces the result to -1, 0 or 1, because only its sign is relied on, not its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "-") << " " << (c.b ? c.b : "-");
      }
    }
    t.context.ClientOptionBytes[66 - 61] = 0;
    DataFileDesc a, b;
    char n1[] = "/p/q.txt", n2[] = "q.txt";
    a.Name = n1;
    b.Name = n2;
    EXPECT_EQ(CompareDescNames(&a, &b), 0);
    EXPECT_EQ(CompareDescNames(&a, nullptr), -1);
    // The names are local arrays that the descriptors do not own, so the pointers are cleared
    // before the descriptors are destroyed.
    a.Name = b.Name = nullptr;
  });
}

// ---------------------------------------------------------------------------------------------------------------
// File information items

// A fake index behind a descriptor, served through the index information hooks.
struct FakeIndex {
  uint8_t area[kIsiControlAreaBytes] = {};
  int formatBits = 0;
  // Counts the calls for the control area, and apart from them those that asked for a fresh read.
  // Failed calls are counted too.
  int reads = 0, rereads = 0;
  bool fail = false;
  std::string name = "/data/cust.isi";
  std::string stored = "stored text";
  std::string command = "cust.txt cust.aam -1-10";
};
FakeIndex* g_fake = nullptr;

// The lambdas capture nothing and go through g_fake at each call, so a test can change the fake
// between two queries and the next one sees it. They ignore the descriptor, which is why a test
// may use one with a made-up index.
IndexInfoHooks FakeHooks() {
  IndexInfoHooks h;
  h.IndexFileName = [](const DataFileDesc*) -> const char* { return g_fake->name.c_str(); };
  h.IsiControlArea = [](DataFileDesc*, bool reread, uint8_t* out, size_t size) {
    ++g_fake->reads;
    if (reread) ++g_fake->rereads;
    if (g_fake->fail) return -96;
    // Copies as many bytes as the caller asks for, so the size must not exceed
    // kIsiControlAreaBytes.
    std::memcpy(out, g_fake->area, size);
    return 0;
  };
  h.IndexFormatBits = [](const DataFileDesc*) { return g_fake->formatBits; };
  h.AamStoredText = [](const DataFileDesc*) -> const char* { return g_fake->stored.c_str(); };
  h.AamExtensionSize = [](const DataFileDesc*) -> int64_t { return 100; };
  h.AamCommandLine = [](const DataFileDesc*, char* out, size_t size) {
    std::snprintf(out, size, "%s", g_fake->command.c_str());
    return 0;
  };
  return h;
}

class FileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks in place before the test are kept here and put back in TearDown, so the fake does
    // not stay behind for other tests.
    saved_ = GetIndexInfoHooks();
    g_fake = &fake_;
    SetIndexInfoHooks(FakeHooks());
    // Builds an index header by hand, through an unswapped view. The numbers differ from one
    // another, so an item that takes its value from the wrong offset gives a wrong result and not
    // a lucky match.
    MutableByteView h(fake_.area, sizeof fake_.area);
    h.PutBytes(0, "TISI", 4);
    h.PutU16(4, 0xFC03);
    h.PutU8(6, 0x22);
    h.PutU8(7, 0x01);
    h.PutU16(8, 80);
    h.PutU16(10, 12);
    h.PutU32(12, 501);
    h.PutU32(32, 77);
    h.PutU32(44, 500);
    h.PutU32(48, 9);
    // The lengths include the NUL: 8 + 1 for the file name and 16 + 1 for the index text.
    h.PutBytes(240, "cust.txt", 9);
    h.PutBytes(496, "INDEX cust -1-12", 17);
    h.PutU16(1024 + 506, 3);
  }
  void TearDown() override {
    SetIndexInfoHooks(saved_);
    g_fake = nullptr;
  }
  IndexInfoHooks saved_;
  FakeIndex fake_;
};

// The word starts as 0xABCD because the call returns 0 even for an item that does not apply; an
// unchanged word is then the only sign. Callers pass their own start where an item ORs bits into
// the word, as 308 does.
uint32_t Query(DataFileDesc* d, uint32_t item, uint32_t start = 0xABCD) {
  uint32_t word = start;
  EXPECT_EQ(FileInfoQuery(d, item, &word), 0);
  return word;
}

TEST_F(FileInfoTest, PlainItemsOfADataFile) {
  TaskThread me;
  me.Run([&](RecordTask& t) {
    DataFileDesc d;
    char name[] = "/data/cust.txt";
    d.Name = name;
    d.RecordLength = 80;
    d.Terminator = kTermCrLf;
    EXPECT_EQ(Query(&d, 258), 80u);
    EXPECT_EQ(Query(&d, 259), 1u);
    EXPECT_EQ(Query(&d, 267), 3u);
    // "/data/cust.txt" has 14 characters; the word counts the text without its NUL, and the text
    // itself goes to the name buffer.
    EXPECT_EQ(Query(&d, 263), 14u);
    EXPECT_STREQ(t.context.NameBuffer, name);
    // No index: its name is empty.
    EXPECT_EQ(Query(&d, 257), 0u);
    EXPECT_STREQ(t.context.NameBuffer, "");
    EXPECT_EQ(Query(&d, 309), 0u);
    EXPECT_EQ(Query(&d, 270), 0xABCDu);  // ISI items of a TXT file change nothing
    struct ModeCase {
      uint8_t mode;
      uint32_t word;
    };
    // The first case has two mode bits set and must give 4, so the NF form has to be tested before
    // plain sharing, which would give 2.
    for (ModeCase c : {ModeCase{kModeShared | kModeShareNF, 4}, ModeCase{kModeExclusive, 1}, ModeCase{kModeShared, 2},
                       ModeCase{kModeReadOnly, 3}, ModeCase{0, 0}}) {
      d.OpenMode = c.mode;
      EXPECT_EQ(Query(&d, 266), c.word) << int(c.mode);
    }
    // Items outside 257-320 leave everything as it was.
    t.context.NameBuffer[0] = 'q';
    // 290 lies within 257-320 but has no answer for this file either, so it too must leave the
    // word alone.
    for (uint32_t item : {0u, 256u, 321u, 384u, 290u}) EXPECT_EQ(Query(&d, item), 0xABCDu) << item;
    EXPECT_EQ(t.context.NameBuffer[0], 'q');
    d.Name = nullptr;
  });
}

TEST_F(FileInfoTest, IsiItems) {
  TaskThread me;
  me.Run([&](RecordTask& t) {
    DataFileDesc d;
    // Only the address matters: it marks the descriptor as having an index, and the flag below
    // says of which kind. It points at a local, so it is cleared at the end.
    int isi = 0;
    d.IndexDesc = &isi;
    d.FlagsC = kFlagCKindIsi;
    d.OpenMode = kModeShared;
    EXPECT_EQ(Query(&d, 257), fake_.name.size());
    EXPECT_EQ(std::string(t.context.NameBuffer), fake_.name);
    EXPECT_EQ(Query(&d, 261), fake_.name.size());
    EXPECT_EQ(Query(&d, 270), 77u);
    EXPECT_EQ(Query(&d, 288), 500u);
    EXPECT_EQ(Query(&d, 289), 9u);
    // Items 270, 288 and 289 each asked for a fresh header, while the two name items before them
    // did not.
    EXPECT_EQ(fake_.rereads, 3);
    // 268: the root's level, read again unless the file is exclusive.
    EXPECT_EQ(Query(&d, 268), 3u);
    EXPECT_EQ(fake_.rereads, 4);
    d.OpenMode = kModeExclusive;
    EXPECT_EQ(Query(&d, 268), 3u);
    EXPECT_EQ(fake_.rereads, 4);
    // Three header items and two queries of 268 make five. The last one still called the hook but
    // accepted the copy already held, as the file is exclusive.
    EXPECT_EQ(fake_.reads, 5);
    // 308: kind bits ORed into the word.
    fake_.formatBits = 0;
    EXPECT_EQ(Query(&d, 308, 0x100), 0x100u | 1 | 16);
    fake_.formatBits = kIndexFormatOld | kIndexFormatOption;
    // The old format replaces 16 by 32 and the option adds 64, while the 1 for an ISI index stays.
    EXPECT_EQ(Query(&d, 308, 0), 1u | 32 | 64);
    fake_.formatBits = 0;

    // 309: the full summary.
    std::memset(t.context.NameBuffer, 0x5A, sizeof t.context.NameBuffer);
    const size_t textLength = std::strlen("INDEX cust -1-12");
    // The text starts at 288 and has 16 characters and a NUL, so the word is 288 + 16 + 1 = 305.
    ASSERT_EQ(Query(&d, 309), 289 + textLength);
    ByteView r(reinterpret_cast<const uint8_t*>(t.context.NameBuffer), 1000);
    auto U32 = [&](size_t at) {
      uint32_t v = 0;
      r.GetU32(at, v);
      return v;
    };
    auto U16 = [&](size_t at) {
      uint16_t v = 0;
      r.GetU16(at, v);
      return v;
    };
    // The summary has an order of its own: 500 comes from header offset 44, 9 from 48, 77 from 32
    // and 501 from 12.
    EXPECT_EQ(U32(0), 500u);
    EXPECT_EQ(U32(4), 9u);
    EXPECT_EQ(U32(8), 77u);
    EXPECT_EQ(U16(12), 3u);
    EXPECT_EQ(U32(16), 501u);
    EXPECT_EQ(U16(20), 0xFC03u);
    EXPECT_EQ(U16(22), 80u);
    EXPECT_EQ(U16(24), 12u);
    EXPECT_EQ(t.context.NameBuffer[26], 0x22);
    EXPECT_EQ(t.context.NameBuffer[27], 0x01);
    EXPECT_EQ(std::memcmp(t.context.NameBuffer + 28, "TISI", 4), 0);
    EXPECT_STREQ(t.context.NameBuffer + 32, "cust.txt");
    // The file name has a field of 256 bytes in both summaries, so the text follows at 32 + 256
    // here and at 20 + 256 in the short one.
    EXPECT_STREQ(t.context.NameBuffer + 288, "INDEX cust -1-12");

    // 316: the short summary; every byte the word covers is set.
    std::memset(t.context.NameBuffer, 0x5A, sizeof t.context.NameBuffer);
    ASSERT_EQ(Query(&d, 316), 289 + textLength);
    EXPECT_EQ(U32(0), 500u);
    EXPECT_EQ(U32(4), 9u);
    EXPECT_EQ(U16(8), 0xFC03u);
    EXPECT_EQ(U16(10), 80u);
    EXPECT_EQ(U16(12), 12u);
    EXPECT_EQ(t.context.NameBuffer[14], 0x22);
    EXPECT_EQ(std::memcmp(t.context.NameBuffer + 16, "TISI", 4), 0);
    EXPECT_STREQ(t.context.NameBuffer + 20, "cust.txt");
    EXPECT_STREQ(t.context.NameBuffer + 276, "INDEX cust -1-12");
    // The word is 305 as in the full summary, but the text ends at 276 + 16 + 1 = 293. The 12
    // bytes from there on must be zero, or the client would receive the 0x5A left in the buffer.
    for (size_t i = 277 + textLength; i < 289 + textLength; ++i) EXPECT_EQ(t.context.NameBuffer[i], 0) << i;

    // The older format reports its own version words.
    fake_.formatBits = kIndexFormatOld;
    Query(&d, 309);
    EXPECT_EQ(U16(20), 0xFD02u);
    // The same version with its two bytes exchanged. The answer is expected exchanged as well,
    // 0x02FD for 0xFD02, so the summary follows the byte order of the header.
    MutableByteView(fake_.area, sizeof fake_.area).PutU16(4, 0x03FC);
    Query(&d, 316);
    EXPECT_EQ(U16(8), 0x02FDu);

    // A header that cannot be read.
    fake_.fail = true;
    // On a failed read the summary reports length 0, while a single-value item leaves the word as
    // it was.
    EXPECT_EQ(Query(&d, 309), 0u);
    EXPECT_EQ(Query(&d, 289), 0xABCDu);
    d.IndexDesc = nullptr;
  });
}

TEST_F(FileInfoTest, AamItems) {
  TaskThread me;
  me.Run([&](RecordTask& t) {
    DataFileDesc d;
    int aam = 0;
    char name[] = "/data/cust.txt";
    d.Name = name;
    d.IndexDesc = &aam;
    d.FlagsC = kFlagCKindAam;
    fake_.name = "/data/cust.aam";
    EXPECT_EQ(Query(&d, 313), fake_.stored.size());
    EXPECT_EQ(std::string(t.context.NameBuffer), fake_.stored);
    // The 100 from the extension size hook plus 24.
    EXPECT_EQ(Query(&d, 319), 124u);
    fake_.formatBits = kIndexFormatOption;
    // An AAM index gives 2 where an ISI index gives 1; the 16 and the 64 follow the format bits in
    // the same way.
    EXPECT_EQ(Query(&d, 308, 0), 2u | 16 | 64);
    // The data file, the index file and the command line are joined by commas, without spaces.
    std::string expected = std::string(name) + "," + fake_.name + "," + fake_.command;
    EXPECT_EQ(Query(&d, 320), expected.size());
    EXPECT_EQ(std::string(t.context.NameBuffer), expected);
    // At most 1000 characters with the NUL.
    fake_.command = std::string(2000, 'k');
    // The joined text would be over 2000 characters. It is cut to 999, which leaves the last of
    // the 1000 bytes for the NUL.
    EXPECT_EQ(Query(&d, 320), 999u);
    EXPECT_EQ(t.context.NameBuffer[999], 0);
    EXPECT_EQ(Query(&d, 270), 0xABCDu);  // ISI items of an AAM file change nothing
    d.Name = nullptr;
    d.IndexDesc = nullptr;
  });
}

}  // namespace
}  // namespace talfm
