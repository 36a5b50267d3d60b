/*
 * Exercises the raw byte-file calls against real files in a scratch directory: opening by mode,
 * seeking, reading, writing, asking for the name, and closing. The calls run inside TaskThread
 * tasks, because a raw handle belongs to the task that opened it and a second task is needed to
 * show refusals. Failures are checked as a -1 result together with errno, which is cleared before
 * the call under test. Handles left open are closed by RawCloseAll in the task that owns them, and
 * file contents are then compared from outside the raw calls.
 */
#include "fileio/raw_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fileio/tests/record_test_support.h"

namespace talfm {
namespace {

using testing::DescPtr;
using testing::OpenData;
using testing::OpenOptions;
using testing::ReadWholeFile;
using testing::RecordTask;
using testing::ScratchDir;
using testing::TaskThread;
using testing::WriteWholeFile;

// kShared also permits writing, as the tests write through it; only kReadOnly handles have their
// writes refused.
constexpr uint32_t kShared = 0x00, kExclusive = 0x10, kReadOnly = 0x40;

// Folds every negative result into 0xFFFFFFFF, the one failure value the tests compare with. errno
// is copied straight after the open, before another call can change it, and means something only
// when the open failed.
RawHandle Open(const std::string& path, uint32_t mode, uint8_t create, int* err = nullptr) {
  errno = 0;
  int64_t h = RawOpen(path.c_str(), mode, create);
  if (err) *err = errno;
  return h < 0 ? 0xFFFFFFFFu : static_cast<RawHandle>(h);
}

// Seeks move back from the current position and the end, and positions from 2 GB to 4 GB come back unsigned.
TEST(RawFiles, SeeksGoBackAndAnswerPositionsUpToFourGigabytes) {
  ScratchDir dir;
  std::string path = dir / "seek.bin";
  TaskThread me;
  me.Run([&](RecordTask&) {
    WriteWholeFile(path, "0123456789");
    RawHandle h = Open(path, kShared, 0);
    ASSERT_NE(h, 0xFFFFFFFFu);
    // The offset parameter is unsigned, so a move back travels as its 32-bit pattern: -3 becomes
    // 0xFFFFFFFD. RawSeek has to read it as signed for SEEK_CUR and SEEK_END, but as unsigned for
    // SEEK_SET.
    auto back = [](int32_t n) { return static_cast<uint32_t>(n); };
    struct Step {
      uint32_t offset;
      int whence;
      int64_t position;  // -1: refused
    };
    // The order matters, since SEEK_CUR steps start where the step before ended: 8 - 3 = 5, then
    // 10 - 4 = 6 from the end, then 6 - 7 is refused. 0xFFFFFFF0 + 0x7FFFFFFF exceeds 0xFFFFFFFF
    // and is refused too. The last step still gives 10 - 2 = 8, so seeking far past the end has
    // not lengthened the file.
    const Step steps[] = {
        {8, SEEK_SET, 8},
        {back(-3), SEEK_CUR, 5},
        {back(-4), SEEK_END, 6},
        {back(-7), SEEK_CUR, -1},          // before the start
        {0x80000000u, SEEK_SET, 0x80000000ll},
        {0xFFFFFFF0u, SEEK_SET, 0xFFFFFFF0ll},
        {0x7FFFFFFFu, SEEK_CUR, -1},       // past what 32 bits can answer
        {back(-2), SEEK_END, 8},
    };
    for (const Step& s : steps) EXPECT_EQ(RawSeek(h, s.offset, s.whence), s.position) << s.offset << " " << s.whence;
    char byte = 0;
    EXPECT_EQ(RawRead(h, &byte, 1), 1);
    EXPECT_EQ(byte, '8');
    EXPECT_EQ(RawClose(h), 0);
  });
}

TEST(RawFiles, BytesWrittenAndReadBackExactly) {
  ScratchDir dir;
  std::string path = dir / "raw.bin";
  TaskThread me;
  me.Run([&](RecordTask&) {
    RawHandle h = Open(path, kShared, 1);
    ASSERT_NE(h, 0xFFFFFFFFu);
    std::string data;
    // 40 rounds of all 256 byte values make 10240 bytes, so any translation of CR LF, NUL or 0x1A
    // would show up as a difference.
    for (int round = 0; round < 40; ++round) {
      for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(RawWrite(h, data.data(), data.size()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(RawSeek(h, 0, SEEK_END), static_cast<int64_t>(data.size()));
    EXPECT_EQ(RawSeek(h, 100, SEEK_SET), 100);
    // Overwrites bytes 100 to 103 in place. The length is passed explicitly because the data
    // contains a NUL.
    EXPECT_EQ(RawWrite(h, "\r\n\0\x1a", 4), 4);
    // The write left the position at 104, and 104 + 10 = 114.
    EXPECT_EQ(RawSeek(h, 10, SEEK_CUR), 114);  // from the handle's own position
    std::memcpy(&data[100], "\r\n\0\x1a", 4);
    EXPECT_EQ(RawSeek(h, 0, SEEK_SET), 0);
    // Asks for 50 bytes more than the file holds, so the read must report the shorter count.
    std::string back(data.size() + 50, '?');
    EXPECT_EQ(RawRead(h, back.data(), back.size()), static_cast<int64_t>(data.size()));
    back.resize(data.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(RawRead(h, back.data(), 10), 0);  // at the end
    char name[600];
    EXPECT_EQ(RawGetName(h, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), path);
    // Room for four characters and the terminating NUL; a shortened name still counts as success.
    char small[5];
    EXPECT_EQ(RawGetName(h, small, sizeof small), 0);  // cut to fit
    EXPECT_STREQ(small, path.substr(0, 4).c_str());
    EXPECT_EQ(RawClose(h), 0);
  });
  EXPECT_EQ(ReadWholeFile(path).size(), 40u * 256);
}

TEST(RawFiles, HandlesNotOwnedFailWithEbadf) {
  ScratchDir dir;
  std::string path = dir / "raw.bin";
  WriteWholeFile(path, "data");
  TaskThread me, other;
  RawHandle closed = 0, othersOpen = 0;
  me.Run([&](RecordTask&) {
    closed = Open(path, kShared, 0);
    ASSERT_EQ(RawClose(closed), 0);
  });
  other.Run([&](RecordTask&) { othersOpen = Open(path, kShared, 0); });
  me.Run([&](RecordTask&) {
    RawHandle live = Open(path, kShared, 0);
    // A closed handle, another task's open one, zero, an arbitrary number and the failure value
    // itself. The loop also relies on live having a number different from closed, so a number must
    // not be handed out again at once.
    for (RawHandle bad : {closed, othersOpen, RawHandle{0}, RawHandle{12345}, RawHandle{0xFFFFFFFF}}) {
      // Filled beforehand to tell the two failures apart: a refused read leaves its buffer alone,
      // while a refused name request empties it.
      char buffer[16] = "unchanged";
      char name[32] = "name";
      errno = 0;
      EXPECT_EQ(RawSeek(bad, 0, SEEK_END), -1);
      EXPECT_EQ(errno, EBADF);
      errno = 0;
      EXPECT_EQ(RawRead(bad, buffer, 4), -1);
      EXPECT_EQ(errno, EBADF);
      EXPECT_STREQ(buffer, "unchanged");
      errno = 0;
      EXPECT_EQ(RawWrite(bad, "xx", 2), -1);
      EXPECT_EQ(errno, EBADF);
      errno = 0;
      EXPECT_EQ(RawGetName(bad, name, sizeof name), -1);
      EXPECT_EQ(errno, EBADF);
      EXPECT_STREQ(name, "");
      errno = 0;
      EXPECT_EQ(RawClose(bad), -1);
      EXPECT_EQ(errno, EBADF);
      EXPECT_EQ(RawFind(bad), nullptr);
    }
    EXPECT_NE(RawFind(live), nullptr);  // the task's own file is untouched
    EXPECT_EQ(RawClose(live), 0);
  });
  other.Run([&](RecordTask&) {
    EXPECT_EQ(RawSeek(othersOpen, 0, SEEK_END), 4);  // and the other task's file is still open
    RawCloseAll();
    EXPECT_EQ(RawFind(othersOpen), nullptr);
  });
  EXPECT_EQ(ReadWholeFile(path), "data");
}

TEST(RawFiles, TwoOpensKeepTheirOwnPositions) {
  ScratchDir dir;
  std::string path = dir / "raw.bin";
  WriteWholeFile(path, "0123456789");
  TaskThread me;
  me.Run([&](RecordTask& t) {
    RawHandle a = Open(path, kShared, 0), b = Open(path, kShared, 0);
    ASSERT_NE(a, b);
    EXPECT_EQ(RawFind(b), static_cast<RawFile*>(t.context.RawFileList));  // newest first
    // Zeroed and one byte longer than the reads, so the three characters end as C strings.
    char x[4] = {}, y[4] = {};
    EXPECT_EQ(RawSeek(a, 6, SEEK_SET), 6);
    EXPECT_EQ(RawRead(a, x, 3), 3);
    EXPECT_EQ(RawRead(b, y, 3), 3);
    EXPECT_STREQ(x, "678");
    EXPECT_STREQ(y, "012");
    RawCloseAll();
    EXPECT_EQ(t.context.RawFileList, nullptr);
    EXPECT_EQ(RawRead(a, x, 1), -1);
  });
}

TEST(RawFiles, OpenModesAndCreate) {
  ScratchDir dir;
  TaskThread me, other;
  std::string existing = dir / "exists.bin";
  struct Case {
    const char* name;
    bool present;
    uint32_t mode;
    uint8_t create;
    bool opens;
    // Compared only when the open is expected to fail.
    int err;
    const char* contentsAfter;  // null: no file
  };
  const Case cases[] = {
      {"shared, missing", false, kShared, 0, false, ENOENT, nullptr},
      {"shared, missing, create", false, kShared, 1, true, 0, ""},
      {"shared, create truncates", true, kShared, 1, true, 0, ""},
      {"exclusive, existing", true, kExclusive, 0, true, 0, "keep"},
      {"exclusive, create, existing", true, kExclusive, 1, false, ENOENT, "keep"},
      {"exclusive, create, missing", false, kExclusive, 1, true, 0, ""},
      {"read-only, existing", true, kReadOnly, 0, true, 0, "keep"},
      {"read-only, create, existing", true, kReadOnly, 1, true, 0, "keep"},
      {"read-only, missing", false, kReadOnly, 0, false, ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts from a known state, whatever the case before it left behind.
    unlink(existing.c_str());
    if (c.present) WriteWholeFile(existing, "keep");
    me.Run([&](RecordTask&) {
      int err = 0;
      RawHandle h = Open(existing, c.mode, c.create, &err);
      EXPECT_EQ(h != 0xFFFFFFFFu, c.opens) << c.name;
      if (!c.opens) {
        EXPECT_EQ(err, c.err) << c.name;
      }
      if (c.opens && c.mode == kReadOnly) {
        errno = 0;
        EXPECT_EQ(RawWrite(h, "x", 1), -1) << c.name;
        EXPECT_EQ(errno, EBADF) << c.name;
      }
      RawCloseAll();
    });
    if (c.contentsAfter) {
      EXPECT_EQ(ReadWholeFile(existing), c.contentsAfter) << c.name;
    } else {
      EXPECT_NE(access(existing.c_str(), F_OK), 0) << c.name;
    }
  }

  // An exclusive open of a file that another task holds open is refused with EACCES; once it is closed, granted.
  WriteWholeFile(existing, "rec\r\n");
  // Kept outside the lambdas so the file stays open between Run calls; the task that opened it
  // also drops it.
  DescPtr held;
  other.Run([&](RecordTask&) { held = OpenData(existing, OpenOptions{}); });
  me.Run([&](RecordTask& t) {
    int err = 0;
    EXPECT_EQ(Open(existing, kExclusive, 0, &err), 0xFFFFFFFFu);
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(t.context.RawFileList, nullptr);
    RawHandle shared = Open(existing, kShared, 0);  // a plain open takes no lock
    EXPECT_NE(shared, 0xFFFFFFFFu);
    RawCloseAll();
  });
  other.Run([&](RecordTask&) { held.reset(); });
  // Outlives the lambda that opens it, so the exclusive open is still in force when the other task
  // tries.
  RawHandle exclusive = 0;
  me.Run([&](RecordTask&) {
    exclusive = Open(existing, kExclusive, 0);
    EXPECT_NE(exclusive, 0xFFFFFFFFu);
  });
  // ... and now the other task's exclusive raw open is the one refused.
  other.Run([&](RecordTask&) {
    int err = 0;
    EXPECT_EQ(Open(existing, kExclusive, 0, &err), 0xFFFFFFFFu);
    EXPECT_EQ(err, EACCES);
  });
  me.Run([&](RecordTask&) { EXPECT_EQ(RawClose(exclusive), 0); });
  other.Run([&](RecordTask&) {
    RawHandle h = Open(existing, kExclusive, 0);
    EXPECT_NE(h, 0xFFFFFFFFu);
    RawCloseAll();
  });
}

TEST(RawFiles, NamesGoThroughTheSearchPath) {
  ScratchDir dir;
  std::string name = "fc-raw-search-" + std::to_string(getpid()) + ".bin";
  WriteWholeFile(dir / name, "found");
  TaskThread me;
  me.Run([&](RecordTask& t) {
    std::string search = dir.path();
    t.state.SearchPath = search.c_str();
    RawHandle h = Open(name, kShared, 0);
    // Reset before the ASSERT, which returns from the lambda on failure and would otherwise leave
    // the task pointing into the destroyed search string.
    t.state.SearchPath = nullptr;
    ASSERT_NE(h, 0xFFFFFFFFu);
    char resolved[600];
    EXPECT_EQ(RawGetName(h, resolved, sizeof resolved), 0);
    EXPECT_EQ(std::string(resolved), dir / name);
    EXPECT_EQ(RawSeek(h, 0, SEEK_END), 5);
    RawCloseAll();
  });
}

}  // namespace
}  // namespace talfm
