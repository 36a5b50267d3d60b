// Lock exclusion between tasks (threads of one process, in-process range locks) and between processes (fcntl).
#include "fileio/file_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fileio/tests/test_support.h"

namespace talfm {
namespace {

using testing::ScratchDir;
using testing::WriteWholeFile;

DataFileDesc DescFor(FileHandle h) {
  DataFileDesc d;
  d.Handle = h;
  d.LockRegionStart = 0;
  d.LockRegionLength = kDefaultLockRegionLength;
  d.LockBytePosition = DEFAULT_LOCK_BYTE;
  return d;
}

enum class Op { kExclusive, kShared, kRegion, kRecord };

int Apply(DataFileDesc& d, Op op, uint64_t offset, uint64_t length) {
  switch (op) {
    case Op::kExclusive: return FileLockExclusive(&d, F_SETLK, 0, SEEK_SET);
    case Op::kShared: return FileLockShared(&d, F_SETLK, 0, SEEK_SET);
    case Op::kRegion: return FileLockRegion(&d, F_SETLK, 0, SEEK_SET);
    case Op::kRecord: return FileLockRecord(&d, offset, length);
  }
  return 99;
}

struct MatrixCase {
  const char* name;
  Op first;
  uint64_t firstOffset, firstLength;
  Op second;
  uint64_t secondOffset, secondLength;
  bool sameTask;
  int expected;  // result of the second request
};

// Task A takes the first lock with its handle; then the second request comes from task B (another thread, its
// own handle) or from A itself.
const MatrixCase kTaskCases[] = {
    {"exclusive blocks other exclusive", Op::kExclusive, 0, 0, Op::kExclusive, 0, 0, false, -1},
    {"exclusive blocks other shared", Op::kExclusive, 0, 0, Op::kShared, 0, 0, false, -1},
    {"shared admits other shared", Op::kShared, 0, 0, Op::kShared, 0, 0, false, 0},
    {"shared blocks other exclusive", Op::kShared, 0, 0, Op::kExclusive, 0, 0, false, -1},
    {"own shared then own exclusive", Op::kShared, 0, 0, Op::kExclusive, 0, 0, true, 0},
    {"own exclusive then own shared", Op::kExclusive, 0, 0, Op::kShared, 0, 0, true, -1},
    {"record over record", Op::kRecord, 0, 100, Op::kRecord, 50, 1, false, -2},
    {"own record over record", Op::kRecord, 0, 100, Op::kRecord, 50, 1, true, 0},
    {"records apart", Op::kRecord, 0, 100, Op::kRecord, 100, 10, false, 0},
    {"region over record", Op::kRecord, 500, 10, Op::kRegion, 0, 0, false, -3},
    {"record under region", Op::kRegion, 0, 0, Op::kRecord, 7, 1, false, -2},
    {"whole-file byte outside records", Op::kRecord, 0, 100, Op::kExclusive, 0, 0, false, 0},
};

TEST(LockMatrix, BetweenTasks) {
  ScratchDir dir;
  std::string path = dir / "locks.dat";
  WriteWholeFile(path, "data");
  for (const MatrixCase& c : kTaskCases) {
    FileHandle ha = FileOpenPath(path.c_str(), O_RDWR, 0666);
    ASSERT_TRUE(ha);
    DataFileDesc a = DescFor(ha);
    ASSERT_EQ(Apply(a, c.first, c.firstOffset, c.firstLength), 0) << c.name;
    int result = 99;
    if (c.sameTask) {
      DataFileDesc again = DescFor(ha);
      result = Apply(again, c.second, c.secondOffset, c.secondLength);
    } else {
      std::thread([&] {
        FileHandle hb = FileOpenPath(path.c_str(), O_RDWR, 0666);
        ASSERT_TRUE(hb);
        DataFileDesc b = DescFor(hb);
        result = Apply(b, c.second, c.secondOffset, c.secondLength);
        EXPECT_EQ(FileClose(hb), 0);
      }).join();
    }
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(FileClose(ha), 0);
  }
}

TEST(LockMatrix, CloseDropsOnlyTheClosingHandlesLocks) {
  ScratchDir dir;
  std::string path = dir / "drop.dat";
  WriteWholeFile(path, "data");
  FileHandle h1 = FileOpenPath(path.c_str(), O_RDWR, 0666);
  FileHandle h2 = FileOpenPath(path.c_str(), O_RDWR, 0666);
  DataFileDesc d1 = DescFor(h1), d2 = DescFor(h2);
  ASSERT_EQ(FileLockRecord(&d1, 0, 10), 0);
  ASSERT_EQ(FileLockRecord(&d2, 20, 10), 0);
  ASSERT_EQ(FileClose(h1), 0);
  std::thread([&] {
    FileHandle h3 = FileOpenPath(path.c_str(), O_RDWR, 0666);
    DataFileDesc d3 = DescFor(h3);
    EXPECT_EQ(FileLockRecord(&d3, 0, 10), 0);
    EXPECT_EQ(FileLockRecord(&d3, 25, 1), -2);
    FileClose(h3);
  }).join();
  FileClose(h2);
}

TEST(LockMatrix, TimedRecordLockWaitsForTheOtherTask) {
  ScratchDir dir;
  std::string path = dir / "timed.dat";
  WriteWholeFile(path, "data");
  FileHandle ha = FileOpenPath(path.c_str(), O_RDWR, 0666);
  DataFileDesc a = DescFor(ha);
  ASSERT_EQ(FileLockRecord(&a, 0, 10), 0);
  int result = 99;
  std::thread other([&] {
    FileHandle hb = FileOpenPath(path.c_str(), O_RDWR, 0666);
    DataFileDesc b = DescFor(hb);
    EXPECT_EQ(FileLockRecordTimed(&b, 5, 1, 0), -2);  // one try
    result = FileLockRecordTimed(&b, 5, 1, 5);
    FileClose(hb);
  });
  usleep(20000);
  FileUnlockRecord(&a, 0, 10);
  other.join();
  EXPECT_EQ(result, 0);
  FileClose(ha);
}

// --- Between processes: the request runs in a second process started from this test program. ---

// The helper: TALFM_LOCK_HELPER="<open kind> <op> <offset> <length> <path>", open kind s (shared-form open) or
// p (private handle), op n none, x exclusive, h shared, r record. Prints "RESULT <open errno> <lock result>".
TEST(LockHelper, Run) {
  const char* spec = std::getenv("TALFM_LOCK_HELPER");
  if (!spec) GTEST_SKIP() << "runs only as the second process of the lock tests";
  char kind = 0, op = 0;
  unsigned long long offset = 0, length = 0;
  char path[512] = {};
  ASSERT_EQ(std::sscanf(spec, "%c %c %llu %llu %511s", &kind, &op, &offset, &length, path), 5);
  FileHandle h = FileOpenPath(path, O_RDWR, kind == 'p' ? kPrivilegedOpenMode : 0666);
  int openErrno = h ? 0 : errno;
  int lock = 0;
  if (h) {
    DataFileDesc d = DescFor(h);
    if (op == 'x') lock = FileLockExclusive(&d, F_SETLK, 0, SEEK_SET);
    if (op == 'h') lock = FileLockShared(&d, F_SETLK, 0, SEEK_SET);
    if (op == 'r') lock = FileLockRecord(&d, offset, length);
    FileClose(h);
  }
  std::printf("RESULT %d %d\n", openErrno, lock);
}

// Runs the helper and gives its open errno and lock result.
std::pair<int, int> InSecondProcess(char kind, char op, uint64_t offset, uint64_t length, const std::string& path) {
  std::string command = "TALFM_LOCK_HELPER='" + std::string(1, kind) + " " + std::string(1, op) + " " +
                        std::to_string(offset) + " " + std::to_string(length) + " " + path +
                        "' /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=LockHelper.Run 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-100, -100};
  char line[256];
  std::pair<int, int> out{-100, -100};
  while (std::fgets(line, sizeof line, p)) {
    int e, r;
    if (std::sscanf(line, "RESULT %d %d", &e, &r) == 2) out = {e, r};
  }
  pclose(p);
  return out;
}

TEST(LockMatrix, BetweenProcesses) {
  ScratchDir dir;
  struct Case {
    const char* name;
    char firstKind;  // how this process holds the file: s shared-form open, p private handle
    Op first;
    uint64_t firstOffset, firstLength;
    char secondKind, secondOp;
    uint64_t secondOffset, secondLength;
    int expectedErrno, expectedLock;
  };
  const Case cases[] = {
      // A file that talfm holds open read-write cannot be opened by another process.
      {"open read-write excludes", 's', Op::kRecord, 0, 0, 's', 'n', 0, 0, EACCES, 0},
      {"open excludes private too", 's', Op::kRecord, 0, 0, 'p', 'x', 0, 0, 0, -3},
      {"exclusive blocks exclusive", 'p', Op::kExclusive, 0, 0, 'p', 'x', 0, 0, 0, -3},
      {"exclusive blocks shared", 'p', Op::kExclusive, 0, 0, 'p', 'h', 0, 0, 0, -3},
      {"shared admits shared", 'p', Op::kShared, 0, 0, 'p', 'h', 0, 0, 0, 0},
      {"shared blocks exclusive", 'p', Op::kShared, 0, 0, 'p', 'x', 0, 0, 0, -3},
      {"record over record", 'p', Op::kRecord, 100, 10, 'p', 'r', 105, 1, 0, -2},
      {"records apart", 'p', Op::kRecord, 100, 10, 'p', 'r', 200, 10, 0, 0},
  };
  for (const Case& c : cases) {
    std::string path = dir / (std::string("proc") + std::to_string(&c - cases) + ".dat");
    WriteWholeFile(path, "data");
    FileHandle h = FileOpenPath(path.c_str(), O_RDWR, c.firstKind == 'p' ? kPrivilegedOpenMode : 0666);
    ASSERT_TRUE(h);
    DataFileDesc d = DescFor(h);
    if (c.firstLength != 0 || c.first != Op::kRecord) {
      ASSERT_EQ(Apply(d, c.first, c.firstOffset, c.firstLength), 0) << c.name;
    }
    auto [e, lock] = InSecondProcess(c.secondKind, c.secondOp, c.secondOffset, c.secondLength, path);
    EXPECT_EQ(e, c.expectedErrno) << c.name;
    EXPECT_EQ(lock, c.expectedLock) << c.name;
    EXPECT_EQ(FileClose(h), 0);
    // Once closed, the other process may open it.
    if (c.firstKind == 's') EXPECT_EQ(InSecondProcess('s', 'n', 0, 0, path).first, 0) << c.name;
  }
}

// The private handles of one process lock through one description of the file: they never hold each other
// back, another handle's open and close leaves the locks, and a handle's unlock or close gives back only what no
// other handle of the process still holds.
TEST(LockMatrix, PrivateHandlesOfOneProcessShareTheirLocks) {
  ScratchDir dir;
  std::string path = dir / "private.dat";
  WriteWholeFile(path, "data");
  auto open = [&] { return FileOpenPath(path.c_str(), O_RDWR, kPrivilegedOpenMode); };
  auto busyElsewhere = [&](uint64_t offset) { return InSecondProcess('p', 'r', offset, 1, path).second == -2; };
  FileHandle h1 = open();
  ASSERT_TRUE(h1);
  DataFileDesc d1 = DescFor(h1);
  ASSERT_EQ(FileLockRecord(&d1, 0, 10), 0);
  ASSERT_EQ(FileLockShared(&d1, F_SETLK, 0, SEEK_SET), 0);

  // A second handle opened and closed (a copy of the file, say) drops nothing.
  FileHandle passing = open();
  ASSERT_TRUE(passing);
  ASSERT_EQ(FileClose(passing), 0);
  EXPECT_TRUE(busyElsewhere(5));
  EXPECT_EQ(InSecondProcess('p', 'x', 0, 0, path).second, -3);

  // Another handle of the process takes what the first holds, and more; its unlock leaves the first one's.
  FileHandle h2 = open();
  ASSERT_TRUE(h2);
  DataFileDesc d2 = DescFor(h2);
  EXPECT_EQ(FileLockRecord(&d2, 5, 10), 0);
  EXPECT_EQ(FileLockExclusive(&d2, F_SETLK, 0, SEEK_SET), 0);
  EXPECT_EQ(FileLockShared(&d1, F_SETLK, 0, SEEK_SET), -3) << "a shared lock under the process's own exclusive";
  EXPECT_TRUE(busyElsewhere(12));
  EXPECT_EQ(FileUnlockRecord(&d2, 5, 10), 0);
  EXPECT_TRUE(busyElsewhere(5));
  EXPECT_FALSE(busyElsewhere(12));
  // Its close gives back its exclusive hold of the whole-file byte, not the first handle's shared one.
  ASSERT_EQ(FileClose(h2), 0);
  EXPECT_EQ(InSecondProcess('p', 'h', 0, 0, path).second, 0);
  EXPECT_EQ(InSecondProcess('p', 'x', 0, 0, path).second, -3);
  ASSERT_EQ(FileClose(h1), 0);
  EXPECT_FALSE(busyElsewhere(5));
  EXPECT_EQ(InSecondProcess('p', 'x', 0, 0, path).second, 0);
}

}  // namespace
}  // namespace talfm
