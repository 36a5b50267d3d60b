/*
 * Checks how a file name as a user writes it becomes the path that is opened. CompleteFileName
 * takes substitutions, volume names and default extensions from a fake configuration, smaller
 * helpers are tested on plain buffers, and OpenWithSearch creates and opens real files in scratch
 * directories. Code that depends on task state runs through AsTask, which gives it a thread with
 * its own bound task. The configuration and the working directory belong to the whole process, so
 * tests that change them put them back to an empty map and to "/" at their end.
 */
#include "fileio/file_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "fileio/data_file_desc.h"
#include "fileio/txt_open.h"
#include "fileio/tests/test_support.h"

namespace talfm {
namespace {

using testing::BoundTask;
using testing::FakeConfig;
using testing::ScratchDir;
using testing::WriteWholeFile;

// Runs body as a task of its own with the given configuration.
template <typename F>
void AsTask(const std::map<std::string, std::string>& config, F body) {
  // The map is filled before the thread starts and emptied after the join, so body sees the whole
  // configuration and the next test starts with none. Because of the join, body may capture the
  // caller's locals by reference.
  FakeConfig() = config;
  std::thread([&] {
    BoundTask task;
    body(task);
  }).join();
  FakeConfig().clear();
}

// Runs a table of names through one task. Names with a single slash depend on the working
// directory: cust and dir.x must not be directories there, or the slash would stay a slash.
TEST(CompleteFileName, Cases) {
  ScratchDir dir;
  mkdir((dir / "isdir").c_str(), 0755);
  // Replaces $LONG in "$LONG/abcdef": 495 characters and the 7 of "/abcdef" make 502, past the 499
  // that the table shows as the longest accepted name.
  std::string longValue(495, 'v');
  struct Case {
    std::string name;
    const char* extension;
    uint8_t flags;
    std::string expected;  // empty: cannot be completed
  };
  const std::string d = dir.path();
  // The limit counts the finished name: 499 characters pass and 500 fail, and so do 497 with
  // ".txt", which make 501. An extension already in the name wins over the default one, and bit
  // 0x80 in flags suppresses the default.
  const Case cases[] = {
      {"$DATA/cust", nullptr, 1, "/srv/data/cust"},
      {"$KDATA/cust", nullptr, 1, "/k/cust"},  // KOBENV_ first
      {"$NONE/cust", nullptr, 1, "$NONE.cust"},  // unchanged, then its one slash is the separator
      {"$NONE/a/b", nullptr, 1, "$NONE/a/b"},
      {"$DATA", nullptr, 1, "/srv/data"},
      {"$FM_PUBLIC/x/y", nullptr, 1, "$FM_PUBLIC/x/y"},  // key material is never substituted
      {"$fm_public", nullptr, 1, "$fm_public"},
      {"$ADMIN_PUBLIC", nullptr, 1, "$ADMIN_PUBLIC"},
      {"$LONG/abcdef", nullptr, 1, ""},
      {"cust   ", nullptr, 1, "cust"},
      {"   ", nullptr, 1, ""},
      {"cust/txt:VOL", nullptr, 1, "/vol1/cust.txt"},
      {"cust/txt:vol", nullptr, 1, "/vol1/cust.txt"},
      {"cust:OTHER", nullptr, 1, "/other/cust"},
      {"cust:NOVOL", nullptr, 1, "cust:NOVOL"},
      {"a|b:VOL", nullptr, 1, "a|b:VOL"},
      {d + "/nodir/cust", nullptr, 1, d + "/nodir/cust"},  // two slashes stay
      {"cust/txt", nullptr, 1, "cust.txt"},                 // cust is no directory
      {"/data", nullptr, 1, "/data"},                       // an absolute name stays absolute
      {"cust", "txt", 1, "cust.txt"},
      {"cust.dat", "txt", 1, "cust.dat"},
      {"dir.x/cust", "txt", 1, "dir.x.cust"},  // no directory dir.x: the slash is the separator
      {"cust", "txt", 0x81, "cust"},
      {"/dev/null", "txt", 1, "/dev/null"},
      {"name\x01tail", nullptr, 1, "name"},
      {std::string(499, 'n'), nullptr, 1, std::string(499, 'n')},
      {std::string(500, 'n'), nullptr, 1, ""},
      {std::string(497, 'n'), "txt", 1, ""},  // the extension would pass the limit
      {"C:\\x", nullptr, 1, "C:\\x"},
  };
  // Several entries are there to lose or to be refused. KDATA is "/wrong", so "/k/cust" proves
  // that KOBENV_KDATA is asked first, and KOBENV_FM_PUBLIC shows that the prefixed form of a
  // refused name is not substituted either. The value of TALDB_OTHER ends in a slash, yet
  // "/other/cust" must come out with just one.
  AsTask({{"DATA", "/srv/data"},
          {"KOBENV_KDATA", "/k"},
          {"KDATA", "/wrong"},
          {"FM_PUBLIC", "0123456789ABCDEF"},
          {"fm_public", "0123456789ABCDEF"},
          {"ADMIN_PUBLIC", "0123456789ABCDEF"},
          {"KOBENV_FM_PUBLIC", "leak"},
          {"LONG", longValue},
          {"KOBVOL_VOL", "/vol1"},
          {"TALDB_OTHER", "/other/"}},
         [&](BoundTask&) {
           for (const Case& c : cases) {
             char out[1000];
             int r = CompleteFileName(c.name.c_str(), c.extension, c.flags, out, sizeof out);
             if (c.expected.empty()) {
               EXPECT_EQ(r, 0) << c.name;
             } else {
               // The result counts the closing NUL, so "cust" gives 5, which leaves 0 free to mean
               // that the name could not be completed.
               EXPECT_EQ(r, static_cast<int>(c.expected.size() + 1)) << c.name;
               if (r > 0) EXPECT_EQ(std::string(out), c.expected) << c.name;
             }
           }
         });
}

TEST(CompleteFileName, DirectoryTestAndTaskOptions) {
  ScratchDir dir;
  // The directory test sees "isdir" as a relative name, so the working directory has to be the
  // scratch directory.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  mkdir("isdir", 0755);
  AsTask({{"KOBVOL_VOL", "/vol1"}}, [&](BoundTask& task) {
    char out[1000];
    // One slash again, but isdir exists as a directory, so the slash stays and only the extension
    // is added. Compare "cust/txt", which becomes "cust.txt".
    ASSERT_GT(CompleteFileName("isdir/cust", "txt", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "isdir/cust.txt");
    // Volume resolution off: the name stays, and flag 0x80 then means no extension.
    task.context.OptionFlags |= kOptNoVolumeNames;
    ASSERT_GT(CompleteFileName("cust:VOL", nullptr, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "cust:VOL");
    ASSERT_GT(CompleteFileName("cust", "txt", 0x80, out, sizeof out), 0);
    EXPECT_STREQ(out, "cust");
    task.context.OptionFlags = 0;
    // Folding covers the given name only: "CuSt" becomes "cust", while the default extension is
    // appended as passed, "TXT".
    task.state.LowerCaseNames = 1;
    ASSERT_GT(CompleteFileName("CuSt", "TXT", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "cust.TXT");
    task.state.LowerCaseNames = 0;
    // A name ending in a bare dot never gets the default extension here. With this switch the dot
    // is dropped as well, without it "cust." comes back unchanged.
    task.state.DropBareSeparator = 1;
    ASSERT_GT(CompleteFileName("cust.", "txt", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "cust");
    task.state.DropBareSeparator = 0;
    ASSERT_GT(CompleteFileName("cust.", "txt", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "cust.");
    EXPECT_EQ(CompleteFileName("cust", "txt", 1, out, 8), 0);  // "cust.txt" and its NUL need 9
    EXPECT_EQ(CompleteFileName("cust", "txt", 1, out, 9), 9);
  });
  // An ASSERT that fails inside the lambda leaves only the lambda, so this line still runs and the
  // process is out of the scratch directory before dir is destroyed.
  ASSERT_EQ(chdir("/"), 0);
}

// "abcdefgh.txt" has 12 characters and needs 13 bytes with its NUL. In 12 bytes the call fails and
// leaves the name untouched. On success it returns 12, the length without the NUL, unlike
// CompleteFileName.
TEST(FileNames, AddDefaultExtensionChecksItsRoom) {
  char name[12] = "abcdefgh";
  EXPECT_EQ(AddDefaultExtension(name, 8, sizeof name, "txt", true), -1);
  EXPECT_STREQ(name, "abcdefgh");
  char fits[13] = "abcdefgh";
  EXPECT_EQ(AddDefaultExtension(fits, 8, sizeof fits, "txt", true), 12);
  EXPECT_STREQ(fits, "abcdefgh.txt");
}

TEST(FileNames, RemoveDotSegments) {
  struct Case {
    const char* in;
    const char* out;  // null: climbs above the start
  };
  // A segment of three dots climbs two levels: in "/a/b/c/.../d" it removes c and b, which leaves
  // "/a/d". Segments that merely begin with dots, such as ".hidden" and "..x", are ordinary names.
  const Case cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/./b", "/a/b"},   {"/a/b/c/.../d", "/a/d"}, {"/a/..", "/"},
      {"/..", nullptr},      {"/a/../..", nullptr}, {"/a/.hidden/b", "/a/.hidden/b"},
      {"/a/..x/b", "/a/..x/b"}, {"rel/x/../y", "rel/y"},
  };
  for (const Case& c : cases) {
    // The segments are removed in place, so each literal is first copied to a writable buffer.
    char path[100];
    std::strcpy(path, c.in);
    int r = RemoveDotSegments(path);
    if (!c.out) {
      EXPECT_EQ(r, -1) << c.in;
    } else {
      EXPECT_EQ(r, 0) << c.in;
      EXPECT_STREQ(path, c.out) << c.in;
    }
  }
}

TEST(FileNames, ValidateFileName) {
  struct Case {
    const char* source;
    bool relaxed;
    int result;
    const char* name;
  };
  // The result is the number of source characters used up, not the length of the name. "  data.txt
  // rest" gives 10, two blanks and eight characters, and the quoted "my file" gives 9 because both
  // quotes count. In the strict set a plus sign ends the name.
  const Case cases[] = {
      {"  data.txt rest", false, 10, "data.txt"},
      {"data+x", false, 4, "data"},
      {"data+x", true, 6, "data+x"},
      {"\"my file\" x", false, -1, ""},  // a blank inside quotes is an error in the strict set
      {"\"my file\" x", true, 9, "my file"},
      {"\"a\"\"b\"", true, 6, "ab"},
      {"   ", false, -1, ""},
      {"\"open", true, -1, ""},
  };
  for (const Case& c : cases) {
    char out[64] = {};
    int r = ValidateFileName(c.source, out, static_cast<int>(std::strlen(c.source)), sizeof out, c.relaxed);
    EXPECT_EQ(r, c.result) << c.source;
    if (r > 0) EXPECT_STREQ(out, c.name) << c.source;
  }
  // Too little room has its own result, -2, apart from the -1 for a missing or malformed name.
  char small[4];
  EXPECT_EQ(ValidateFileName("abcdef", small, 6, sizeof small, false), -2);
}

TEST(FileNames, CopyBaseNameAndPrefix) {
  char out[16];
  EXPECT_EQ(CopyBaseName(out, "/a/b/cust.dat", sizeof out, false), 0);
  EXPECT_STREQ(out, "cust.dat");
  EXPECT_EQ(CopyBaseName(out, "/a/b/cust.dat", sizeof out, true), 0);
  // In this form the first byte holds the length, 8 for "cust.dat", and the characters follow. The
  // next check therefore reads exactly 8 characters and does not look for a NUL.
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(std::string(out + 1, 8), "cust.dat");
  EXPECT_EQ(CopyBaseName(out, "/a/averyveryverylongname", sizeof out, false), -1);
  AsTask({}, [&](BoundTask& task) {
    char name[32] = "x.dat";
    // Without a base directory there is nothing to prefix: the result is 0 and the name stays
    // "x.dat", which the next call then turns into "/base/x.dat" with result 1.
    EXPECT_EQ(PrefixBaseDir(name, sizeof name), 0);
    char base[] = "/base";
    task.context.BaseDirectory = base;
    EXPECT_EQ(PrefixBaseDir(name, sizeof name), 1);
    EXPECT_STREQ(name, "/base/x.dat");
    char drive[32] = "c:x";
    EXPECT_EQ(PrefixBaseDir(drive, sizeof drive), 0);
    // The context holds a bare pointer to base, which ends with this lambda while the task lives
    // on a little longer.
    task.context.BaseDirectory = nullptr;
  });
}

TEST(OpenWithSearch, SearchOrderOfThePathAndTheCreateDirectory) {
  ScratchDir dir;
  std::string one = dir / "one", two = dir / "two", prep = dir / "prep", work = dir / "work";
  for (const std::string& d : {one, two, prep, work}) mkdir(d.c_str(), 0755);
  WriteWholeFile(two + "/cust.dat", "in two");
  WriteWholeFile(one + "/both.dat", "in one");
  WriteWholeFile(two + "/both.dat", "in two");
  WriteWholeFile(work + "/both.dat", "in work");
  ASSERT_EQ(chdir(work.c_str()), 0);
  // The leading colon makes an empty first entry, which stands for the working directory. both.dat
  // exists in work, one and two, so the name that was opened tells which entry came first.
  std::string searchPath = ":" + one + ":" + two;
  AsTask({{"KOB_PREP", prep}}, [&](BoundTask& task) {
    task.state.SearchPath = searchPath.c_str();
    struct Case {
      const char* name;
      int flags;
      std::string opened;  // empty: fails
    };
    const Case cases[] = {
        {"both.dat", O_RDWR, "both.dat"},  // the working directory first
        {"cust.dat", O_RDWR, two + "/cust.dat"},
        {"new.dat", O_RDWR, ""},
        {"new.dat", O_RDWR | O_CREAT, prep + "/new.dat"},  // creation goes to KOB_PREP
        {"./local.dat", O_RDWR | O_CREAT, "./local.dat"},  // absolute names are not searched
    };
    for (const Case& c : cases) {
      DataFileDesc desc;
      FileHandle h = OpenWithSearch(&desc, c.name, c.flags, kNameModeDescriptor);
      if (c.opened.empty()) {
        EXPECT_FALSE(h) << c.name;
        // After a failed search the path buffer holds the name as it was asked for, not the last
        // candidate tried.
        EXPECT_STREQ(task.context.PathBuffer, c.name);
        continue;
      }
      ASSERT_TRUE(h) << c.name;
      EXPECT_STREQ(desc.Name, c.opened.c_str());
      // NameLength includes the closing NUL, so "both.dat" gives 9.
      EXPECT_EQ(desc.NameLength, c.opened.size() + 1);
      FileClose(h);
      TxtReleaseFd(&desc);
    }
    // Without KOB_PREP a new name is created in the working directory.
    FakeConfig().clear();
    DataFileDesc desc;
    // With kNameModeState the opened name goes to the task's NameBuffer, where kNameModeDescriptor
    // put it in the descriptor.
    FileHandle h = OpenWithSearch(&desc, "plain.dat", O_RDWR | O_CREAT, kNameModeState);
    ASSERT_TRUE(h);
    EXPECT_STREQ(task.state.NameBuffer, "plain.dat");
    FileClose(h);
    EXPECT_EQ(access((work + "/plain.dat").c_str(), F_OK), 0);
  });
  ASSERT_EQ(chdir("/"), 0);
}

TEST(OpenWithSearch, AnErrorOtherThanNotFoundEndsTheSearch) {
  ScratchDir dir;
  std::string denied = dir / "denied", later = dir / "later";
  mkdir(denied.c_str(), 0755);
  mkdir(later.c_str(), 0755);
  WriteWholeFile(later + "/cust.dat", "x");
  // A directory entry in the way gives ENOTDIR for denied/x/cust.dat in an unprivileged-proof way.
  WriteWholeFile(denied + "/x", "not a directory");
  // The first entry is a regular file used as a directory, and the second holds a cust.dat that
  // would open. A search that went on after ENOTDIR would therefore succeed and fail the test.
  std::string searchPath = denied + "/x:" + later;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  AsTask({}, [&](BoundTask& task) {
    task.state.SearchPath = searchPath.c_str();
    DataFileDesc desc;
    // Cleared so that the value checked below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_FALSE(OpenWithSearch(&desc, "cust.dat", O_RDWR, kNameModeNone));
    EXPECT_EQ(errno, ENOTDIR);
  });
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace talfm
