#include "fileio/file_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileio/file_change_hooks.h"
#include "fileio/file_locks.h"
#include "fileio/file_table_internal.h"
#include "fileio/tests/test_support.h"

namespace talfm {
namespace {

using testing::ReadWholeFile;
using testing::RunInChild;
using testing::ScratchDir;
using testing::WriteWholeFile;

TEST(FileHandle, HandlesOfOneFileKeepTheirOwnPositionsAcrossThreads) {
  ScratchDir dir;
  std::string path = dir / "shared.dat";
  WriteWholeFile(path, "0123456789abcdefghij");
  FileHandle a = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(a);
  FileHandle b;
  std::thread([&] { b = FileOpenPath(path.c_str(), O_RDWR, 0); }).join();
  ASSERT_TRUE(b);
  EXPECT_NE(a, b);
  EXPECT_EQ(FileSameFile(a, b), 0);

  char buf[8] = {};
  ASSERT_EQ(FileSeek(a, 10, SEEK_SET), 10);
  std::thread([&] {
    // b reads from its own position 0 although a stands at 10, then moves on.
    ASSERT_EQ(FileRead(b, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(FileSeek(b, 2, SEEK_CUR), 6);
  }).join();
  // A relative seek of a counts from a's own position, not from where b left the file.
  EXPECT_EQ(FileSeek(a, 2, SEEK_CUR), 12);
  ASSERT_EQ(FileRead(a, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  std::thread([&] {
    ASSERT_EQ(FileWrite(b, "XY", 2), 2);
    EXPECT_EQ(FileSeek(b, 0, SEEK_CUR), 8);
  }).join();
  ASSERT_EQ(FileWrite(a, "Z", 1), 1);
  EXPECT_EQ(FileSeek(a, 0, SEEK_END), 20);
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(FileClose(b), 0);
  EXPECT_EQ(ReadWholeFile(path), "012345XY89abcdeZghij");
}

TEST(FileHandle, ConcurrentWritersNeverMoveEachOther) {
  ScratchDir dir;
  std::string path = dir / "many.dat";
  constexpr int kTasks = 4;
  constexpr int kRecords = 200;
  FileHandle create = FileOpenPath(path.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_TRUE(create);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
      ASSERT_TRUE(h);
      for (int i = 0; i < kRecords; ++i) {
        uint64_t at = static_cast<uint64_t>(i * kTasks + t) * 4;
        ASSERT_EQ(FileSeek(h, at, SEEK_SET), static_cast<int64_t>(at));
        char rec[4] = {static_cast<char>('A' + t), 'x', 'y', '\n'};
        ASSERT_EQ(FileWrite(h, rec, 4), 4);
      }
      EXPECT_EQ(FileClose(h), 0);
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(FileClose(create), 0);
  std::string data = ReadWholeFile(path);
  ASSERT_EQ(data.size(), static_cast<size_t>(kTasks * kRecords * 4));
  for (int i = 0; i < kTasks * kRecords; ++i) EXPECT_EQ(data[i * 4], 'A' + i % kTasks) << i;
}

// Reads of a shared file take no lock of the file layer: a read that a write overlaps is read again, so a reader
// sees each block either before or after a write of it, never part of both. Blocks of many pages (a pread beside a
// pwrite of them is copied page by page) and the header cache's first 2048 bytes.
TEST(FileHandle, ReadsBesideWritesSeeWholeBlocksOnly) {
  ScratchDir dir;
  std::string path = dir / "blocks.dat";
  constexpr size_t kBlock = 64 * 1024;
  WriteWholeFile(path, std::string(kBlock, 'A'));
  FileHandle writer = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(writer);
  FileEnableHeaderCache(writer, false);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
      std::vector<char> block(kBlock);
      size_t length = t == 0 ? kHeaderCacheSize : kBlock;  // one reader reads what the header cache holds
      while (!done.load() && h) {
        if (FileSeek(h, 0, SEEK_SET) != 0 || FileRead(h, block.data(), length) != static_cast<int64_t>(length)) {
          ++torn;
          break;
        }
        if (std::count(block.begin(), block.begin() + length, block[0]) != static_cast<long>(length)) ++torn;
      }
      if (h) FileClose(h);
    });
  }
  std::string letters[2] = {std::string(kBlock, 'B'), std::string(kBlock, 'A')};
  for (int i = 0; i < 20000 && torn.load() == 0; ++i) {
    ASSERT_EQ(FileSeek(writer, 0, SEEK_SET), 0);
    ASSERT_EQ(FileWrite(writer, letters[i % 2].data(), kBlock), static_cast<int64_t>(kBlock));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(FileClose(writer), 0);
}

TEST(FileHandle, NegativePositionsAreRefused) {
  ScratchDir dir;
  std::string path = dir / "seek.dat";
  WriteWholeFile(path, "abcdef");
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(h);
  ASSERT_EQ(FileSeek(h, 4, SEEK_SET), 4);
  errno = 0;
  EXPECT_EQ(FileSeek(h, static_cast<uint64_t>(-5), SEEK_CUR), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(FileSeek(h, static_cast<uint64_t>(-7), SEEK_END), -1);
  EXPECT_EQ(FileSeek(h, 0x8000000000000000ull, SEEK_SET), -1);
  EXPECT_EQ(FileSeek(h, 0, SEEK_CUR), 4);  // a refused seek leaves the position
  EXPECT_EQ(FileSeek(h, static_cast<uint64_t>(-2), SEEK_END), 4);
  EXPECT_EQ(FileClose(h), 0);
}

TEST(FileHandle, ClosedHandleStaysClosedEvenWhenItsRecordIsReused) {
  ScratchDir dir;
  std::string p1 = dir / "one.dat", p2 = dir / "two.dat";
  WriteWholeFile(p1, "1");
  WriteWholeFile(p2, "2");
  for (int32_t mode : {0666, kPrivilegedOpenMode}) {
    FileHandle first = FileOpenPath(p1.c_str(), O_RDWR, mode);
    ASSERT_TRUE(first);
    EXPECT_EQ(FileClose(first), 0);
    FileHandle second = FileOpenPath(p2.c_str(), O_RDWR, mode);  // takes the freed record again
    ASSERT_TRUE(second);
    EXPECT_EQ(second.slot(), first.slot());
    errno = 0;
    EXPECT_EQ(FileClose(first), -1);
    EXPECT_EQ(errno, EBADF);
    char c = 0;
    EXPECT_EQ(FileRead(first, &c, 1), -1);
    EXPECT_EQ(FileRead(second, &c, 1), 1);  // the other file is still open
    EXPECT_EQ(c, '2');
    EXPECT_EQ(FileClose(second), 0);
  }
  EXPECT_EQ(FileClose(kNoFileHandle), -1);
}

TEST(FileHandle, FailedPrivateCloseStillFreesTheHandle) {
  ScratchDir dir;
  std::string path = dir / "priv.dat";
  WriteWholeFile(path, "x");
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR, kPrivilegedOpenMode);
  ASSERT_TRUE(h);
  EXPECT_FALSE(FileIsShared(h));
  ASSERT_EQ(close(FileDescriptor(h)), 0);  // the descriptor vanishes behind the handle's back
  EXPECT_EQ(FileClose(h), -1);
  errno = 0;
  EXPECT_EQ(FileClose(h), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileHandle, OpenRulesOfTheTable) {
  ScratchDir dir;
  std::string path = dir / "rules.dat";
  WriteWholeFile(path, "old contents");
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(h);
  errno = 0;
  EXPECT_FALSE(FileOpenPath(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666));
  EXPECT_EQ(errno, EEXIST);
  // O_TRUNC never empties a file that another task holds; the task's own handles do not count.
  FileHandle other;
  std::thread([&] { other = FileOpenPath(path.c_str(), O_RDONLY, 0666); }).join();
  ASSERT_TRUE(other);
  errno = 0;
  EXPECT_FALSE(FileOpenPath(path.c_str(), O_RDWR | O_TRUNC, 0666));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(FileEmptyUnlessHeld(h), -1);
  EXPECT_EQ(FileSeek(h, 0, SEEK_END), 12);
  EXPECT_TRUE(FileHeldElsewhere(h));
  EXPECT_EQ(FileClose(other), 0);
  FileHandle own = FileOpenPath(path.c_str(), O_RDONLY, 0666);
  ASSERT_TRUE(own);
  EXPECT_TRUE(FileHeldElsewhere(h));  // a second handle, but of this task: the file may be emptied
  EXPECT_EQ(FileEmptyUnlessHeld(h), 0);
  EXPECT_EQ(FileSeek(h, 0, SEEK_END), 0);
  EXPECT_EQ(FileClose(own), 0);
  EXPECT_EQ(FileClose(h), 0);
  WriteWholeFile(path, "old contents");
  FileHandle t = FileOpenPath(path.c_str(), O_RDWR | O_TRUNC, 0666);
  ASSERT_TRUE(t);
  EXPECT_EQ(FileSeek(t, 0, SEEK_END), 0);
  EXPECT_EQ(FileClose(t), 0);
  errno = 0;
  EXPECT_FALSE(FileOpenPath((dir / "missing").c_str(), O_RDONLY, 0666));
  EXPECT_EQ(errno, ENOENT);
}

// The private form (a process per client): a truncating open refuses a file on which another process holds the
// open-mode lock, and empties it once that lock is gone.
TEST(FileHandle, PrivateTruncatingOpenRefusesAFileAnotherProcessHolds) {
  ScratchDir dir;
  std::string path = dir / "held.dat";
  WriteWholeFile(path, "old contents");
  FileHandle held = PrivateFileOpen(path.c_str(), O_RDWR, 0666);
  ASSERT_TRUE(held);
  ASSERT_EQ(PrivateLockFileShared(held, FileDescriptor(held), F_SETLK, 0, SEEK_SET), 0);
  auto truncateInChild = [&] {
    return RunInChild([&] {
      FileHandle t = PrivateFileOpen(path.c_str(), O_RDWR | O_TRUNC, 0666);
      if (t) return FileClose(t) == 0 ? 0 : 3;
      return errno == EACCES ? 1 : 2;
    });
  };
  EXPECT_EQ(truncateInChild(), 1);
  EXPECT_EQ(ReadWholeFile(path), "old contents");
  EXPECT_EQ(FileClose(held), 0);
  EXPECT_EQ(truncateInChild(), 0);
  EXPECT_EQ(ReadWholeFile(path), "");
}

TEST(FileHandle, ReadOnlyOpenFallsBackAndSharesReadOnly) {
  ScratchDir dir;
  std::string path = dir / "ro.dat";
  WriteWholeFile(path, "read only");
  chmod(path.c_str(), 0444);
  // An unprivileged process: root would be allowed to open the file read-write.
  int status = RunInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    FileHandle a = FileOpenPath(path.c_str(), O_RDONLY, 0666);
    if (!a) return 10;
    FileHandle b = FileOpenPath(path.c_str(), O_RDONLY, 0666);
    if (!b) return 11;
    errno = 0;
    if (FileOpenPath(path.c_str(), O_RDWR, 0) || errno != EACCES) return 12;
    char buf[4];
    if (FileRead(b, buf, 4) != 4 || std::memcmp(buf, "read", 4) != 0) return 13;
    if (FileClose(a) != 0 || FileClose(b) != 0) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(FileHandle, WritesAndTruncatesAreRefusedOnAReplica) {
  ScratchDir dir;
  std::string path = dir / "rep.dat";
  WriteWholeFile(path, "abc");
  FileHandle shared = FileOpenPath(path.c_str(), O_RDWR, 0);
  FileHandle privileged = FileOpenPath((dir / "log").c_str(), O_RDWR | O_CREAT, kPrivilegedOpenMode);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(privileged);
  SetFileLayerReplica(true);
  errno = 0;
  EXPECT_EQ(FileWrite(shared, "x", 1), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(FileTruncate(shared, 0), -1);
  EXPECT_EQ(FileWrite(privileged, "log", 3), 3);
  EXPECT_EQ(FileTruncate(privileged, 1), 0);
  SetFileLayerReplica(false);
  EXPECT_EQ(FileWrite(shared, "x", 1), 1);
  EXPECT_EQ(FileClose(shared), 0);
  EXPECT_EQ(FileClose(privileged), 0);
}

TEST(FileHandle, HeaderCacheServesOnlyWhatFitsAndFollowsWritesAndTruncates) {
  ScratchDir dir;
  std::string path = dir / "cache.isi";
  WriteWholeFile(path, std::string(4096, 'a'));
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(h);
  FileEnableHeaderCache(h, false);
  // Change the file behind the table: only reads that the cache serves still see the old bytes.
  int raw = open(path.c_str(), O_RDWR);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(pwrite(raw, std::string(4096, 'b').data(), 4096, 0), 4096);
  close(raw);
  char buf[64];
  ASSERT_EQ(FileSeek(h, 2000, SEEK_SET), 2000);
  ASSERT_EQ(FileRead(h, buf, 48), 48);
  EXPECT_EQ(std::string(buf, 48), std::string(48, 'a'));  // 2000 + 48 = 2048: from the cache
  ASSERT_EQ(FileSeek(h, 2000, SEEK_SET), 2000);
  ASSERT_EQ(FileRead(h, buf, 49), 49);
  EXPECT_EQ(std::string(buf, 49), std::string(49, 'b'));  // 2049 > 2048: from the file

  // A write of 100 bytes at 2000 changes cache bytes 2000-2047 only.
  ASSERT_EQ(FileSeek(h, 2000, SEEK_SET), 2000);
  ASSERT_EQ(FileWrite(h, std::string(100, 'c').data(), 100), 100);
  ASSERT_EQ(FileSeek(h, 1990, SEEK_SET), 1990);
  ASSERT_EQ(FileRead(h, buf, 58), 58);
  EXPECT_EQ(std::string(buf, 58), std::string(10, 'a') + std::string(48, 'c'));

  // After a truncate the cache never serves bytes past the new end of file.
  ASSERT_EQ(FileTruncate(h, 100), 0);
  ASSERT_EQ(FileSeek(h, 50, SEEK_SET), 50);
  EXPECT_EQ(FileRead(h, buf, 60), 50);
  ASSERT_EQ(FileSeek(h, 0, SEEK_SET), 0);
  EXPECT_EQ(FileRead(h, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), std::string(10, 'a'));
  EXPECT_EQ(FileClose(h), 0);
}

// The copy of a whole file in memory follows every write and truncate made through the table (holes and growth
// read as zeros, a shorter file ends it), serves the reads, and tells a reader of its bytes when a change ran
// beside it; a file past the size limit has none, one that grows past it loses it, and so does a file the
// replication receiver holds.
TEST(FileHandle, MirrorFollowsWritesAndTruncatesAndGivesUpWhereItCannot) {
  ScratchDir dir;
  std::string path = dir / "mirror.dat";
  WriteWholeFile(path, std::string(1000, 'a'));
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
  FileHandle other = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(h && other);
  uint64_t available = 0, ticket = 0;
  EXPECT_EQ(FileMirrorView(h, 0, &available, &ticket), nullptr);
  ASSERT_TRUE(FileEnableMirror(h));
  EXPECT_TRUE(FileEnableMirror(other));  // one copy for the file
  auto mirrored = [&](uint64_t offset) {
    const uint8_t* m = FileMirrorView(h, offset, &available, &ticket);
    return m ? std::string(reinterpret_cast<const char*>(m), available) : std::string("<none>");
  };
  EXPECT_EQ(mirrored(0), std::string(1000, 'a'));
  EXPECT_EQ(mirrored(1000), "");
  EXPECT_EQ(mirrored(1001), "<none>");
  // A write through another handle, with a hole before it, far past the first buffer's end.
  const uint64_t far = 300000;
  ASSERT_EQ(FileSeek(other, far, SEEK_SET), static_cast<int64_t>(far));
  ASSERT_EQ(FileWrite(other, "xyz", 3), 3);
  std::string expected = std::string(1000, 'a') + std::string(far - 1000, '\0') + "xyz";
  EXPECT_EQ(mirrored(0), expected);
  EXPECT_EQ(ReadWholeFile(path), expected);
  // Truncates: shorter ends the copy, longer reads as zeros.
  ASSERT_EQ(FileTruncate(other, 10), 0);
  EXPECT_EQ(mirrored(0), std::string(10, 'a'));
  ASSERT_EQ(FileTruncate(other, 20), 0);
  EXPECT_EQ(mirrored(0), std::string(10, 'a') + std::string(10, '\0'));
  // Reads are served from the copy: a change behind the table is not seen by them.
  int raw = open(path.c_str(), O_RDWR);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(pwrite(raw, "bbbb", 4, 0), 4);
  char buf[4];
  ASSERT_EQ(FileSeek(h, 0, SEEK_SET), 0);
  ASSERT_EQ(FileRead(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "aaaa");
  // A ticket is good until the next change of the file.
  ASSERT_NE(FileMirrorView(h, 0, &available, &ticket), nullptr);
  EXPECT_TRUE(FileMirrorStillGood(h, ticket));
  ASSERT_EQ(FileSeek(other, 0, SEEK_SET), 0);
  ASSERT_EQ(FileWrite(other, "c", 1), 1);
  EXPECT_FALSE(FileMirrorStillGood(h, ticket));
  EXPECT_EQ(mirrored(0).substr(0, 2), "ca");
  // Growing past the limit gives the copy up; reads go to the file again.
  ASSERT_EQ(FileSeek(other, kMirrorMaxBytes, SEEK_SET), static_cast<int64_t>(kMirrorMaxBytes));
  ASSERT_EQ(FileWrite(other, "z", 1), 1);
  EXPECT_EQ(mirrored(0), "<none>");
  ASSERT_EQ(FileSeek(h, 1, SEEK_SET), 1);
  ASSERT_EQ(FileRead(h, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "bbb");  // the file's bytes: the copy served "aaa"
  EXPECT_FALSE(FileEnableMirror(h));       // not made again for this open
  EXPECT_EQ(FileClose(other), 0);
  EXPECT_EQ(FileClose(h), 0);
  close(raw);
  // A file past the limit gets none.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kMirrorMaxBytes + 1)), 0);
  h = FileOpenPath(path.c_str(), O_RDWR, 0);
  EXPECT_FALSE(FileEnableMirror(h));
  ASSERT_EQ(FileTruncate(h, 100), 0);
  EXPECT_EQ(FileClose(h), 0);
  // The replication receiver writes through its own descriptor: its hold gives the copy up.
  h = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(FileEnableMirror(h));
  SharedFile* held = nullptr;
  ASSERT_GE(SharedFileOpenHeld(path.c_str(), 0, &held), 0);
  SharedFileReleaseHeld(held);
  EXPECT_EQ(mirrored(0), "<none>");
  EXPECT_EQ(FileClose(h), 0);
  // With the open-once cache switched off no copy is made.
  SetFileHeaderCacheEnabled(false);
  h = FileOpenPath(path.c_str(), O_RDWR, 0);
  EXPECT_FALSE(FileEnableMirror(h));
  EXPECT_EQ(FileClose(h), 0);
  SetFileHeaderCacheEnabled(true);
}

TEST(FileHandle, HeaderCacheOfANewFileHoldsWhatTheCreatorWrote) {
  ScratchDir dir;
  std::string path = dir / "new.isi";
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_TRUE(h);
  FileEnableHeaderCache(h, true);
  char buf[16];
  EXPECT_EQ(FileRead(h, buf, 16), 0);  // nothing written yet: nothing to serve
  ASSERT_EQ(FileSeek(h, 10, SEEK_SET), 10);
  ASSERT_EQ(FileWrite(h, "header", 6), 6);
  ASSERT_EQ(FileSeek(h, 0, SEEK_SET), 0);
  ASSERT_EQ(FileRead(h, buf, 16), 16);
  EXPECT_EQ(std::string(buf, 16), std::string(10, '\0') + "header");
  EXPECT_EQ(FileClose(h), 0);
}

// Hook calls seen by the fake replicator.
struct HookLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back(s);
  }
};
HookLog g_hookLog;

TEST(FileHandle, ReplicationHooksSeeOpensWritesTruncatesDeletesAndTheLastClose) {
  ScratchDir dir;
  std::string path = dir / "hooked.dat";
  FileChangeHooks hooks;
  hooks.Open = [](const char*) -> uint32_t {
    g_hookLog.Add("open");
    return 7;
  };
  hooks.Write = [](uint32_t id, uint64_t offset, uint32_t length, const uint8_t*) {
    g_hookLog.Add("write " + std::to_string(id) + " " + std::to_string(offset) + " " + std::to_string(length));
  };
  hooks.Truncate = [](uint32_t id, uint64_t size) { g_hookLog.Add("truncate " + std::to_string(size)); };
  hooks.Close = [](uint32_t id, uint32_t, uint64_t size) { g_hookLog.Add("close " + std::to_string(size)); };
  hooks.Delete = [](const char*) { g_hookLog.Add("delete"); };
  g_hookLog.calls.clear();
  InstallFileChangeHooks(hooks);
  FileHandle a = FileOpenPath(path.c_str(), O_RDWR | O_CREAT, 0666);
  FileHandle b = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(FileWrite(a, "hello", 5), 5);
  EXPECT_EQ(FileWrite(a, "", 0), 0);
  EXPECT_EQ(FileSeek(b, 3, SEEK_SET), 3);
  EXPECT_EQ(FileWrite(b, "p!", 2), 2);
  EXPECT_EQ(FileTruncate(b, 4), 0);
  EXPECT_EQ(FileClose(a), 0);
  EXPECT_EQ(FileClose(b), 0);
  EXPECT_EQ(FileUnlink(path.c_str()), 0);
  EXPECT_EQ(FileUnlink((dir / "nothing").c_str()), -1);  // already gone: the replica may delete too
  InstallFileChangeHooks(FileChangeHooks{});
  std::vector<std::string> expected = {"open", "open", "write 7 0 5", "write 7 3 2", "truncate 4", "close 4",
                                       "delete", "delete"};
  EXPECT_EQ(g_hookLog.calls, expected);
}

TEST(FileHandle, DeleteHookRunsOnlyWhenTheFileIsGone) {
  ScratchDir dir;
  std::string sub = dir / "sub";
  mkdir(sub.c_str(), 0755);
  std::string path = sub + "/kept";
  WriteWholeFile(path, "x");
  FileChangeHooks hooks;
  hooks.Delete = [](const char*) { g_hookLog.Add("delete"); };
  g_hookLog.calls.clear();
  InstallFileChangeHooks(hooks);
  // Unlinking a directory fails (EISDIR or EPERM) and the file stays: the replica must keep it too.
  EXPECT_EQ(FileUnlink(sub.c_str()), -1);
  InstallFileChangeHooks(FileChangeHooks{});
  EXPECT_TRUE(g_hookLog.calls.empty());
}

class FileCopySizes : public ::testing::TestWithParam<size_t> {};

TEST_P(FileCopySizes, CopiesEveryByte) {
  ScratchDir dir;
  std::string data;
  for (size_t i = 0; i < GetParam(); ++i) data.push_back(static_cast<char>('a' + i % 23));
  WriteWholeFile(dir / "src", data);
  WriteWholeFile(dir / "dst", std::string(20000, 'z'));  // an older, longer destination is replaced
  ASSERT_EQ(FileCopy((dir / "src").c_str(), (dir / "dst").c_str()), 0);
  EXPECT_EQ(ReadWholeFile(dir / "dst"), data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileCopySizes, ::testing::Values(0, 4095, 4096, 8192, 10000));

TEST(FileCopy, RefusesSelfCopyAndMissingSource) {
  ScratchDir dir;
  WriteWholeFile(dir / "self", "keep me");
  EXPECT_EQ(FileCopy((dir / "self").c_str(), (dir / "self").c_str()), -1);
  EXPECT_EQ(ReadWholeFile(dir / "self"), "keep me");
  EXPECT_EQ(FileCopy((dir / "missing").c_str(), (dir / "dst").c_str()), -1);
  EXPECT_NE(access((dir / "dst").c_str(), F_OK), 0);
  EXPECT_EQ(FileCopy("", (dir / "dst").c_str()), 0);
}

TEST(FileHandle, UnlockRangeCutsOnlyTheOwnersLocks) {
  ScratchDir dir;
  std::string path = dir / "ranges.dat";
  WriteWholeFile(path, "");
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(h);
  struct Case {
    uint64_t start, length;
    std::vector<uint64_t> stillLocked, nowFree;
  };
  const Case cases[] = {
      {40, 20, {0, 39, 60, 99}, {40, 59}},
      {0, 50, {50, 99}, {0, 49}},
      {50, 151, {0, 49}, {50, 99}},
      {0, 100, {}, {0, 50, 99}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(LockRange(h, 0, 100, true), 1);
    EXPECT_EQ(UnlockRange(h, c.start, c.length), 0);
    std::thread([&] {
      // Another task sees what is still locked.
      for (uint64_t b : c.stillLocked) EXPECT_EQ(LockRange(h, b, 1, false), 0) << c.start << " byte " << b;
      for (uint64_t b : c.nowFree) {
        EXPECT_EQ(LockRange(h, b, 1, false), 1) << c.start << " byte " << b;
        UnlockRange(h, b, 1);
      }
    }).join();
    UnlockRange(h, 0, 100);
  }
  EXPECT_EQ(FileClose(h), 0);
}

// A ticket of a read that takes no lock is good only when no exclusive lock over the change byte was held while it
// was out: such locks held at its start close it, one granted meanwhile spoils it; shared locks over the byte and
// exclusive locks beside it (the update lock's region) do neither.
TEST(FileHandle, QuietReadTicketsSeeEveryExclusiveLockOverTheChangeByte) {
  ScratchDir dir;
  std::string path = dir / "quiet.dat";
  WriteWholeFile(path, "");
  FileHandle h = FileOpenPath(path.c_str(), O_RDWR, 0);
  FileHandle other = FileOpenPath(path.c_str(), O_RDWR, 0);
  ASSERT_TRUE(h && other);
  constexpr uint64_t b = kChangeLockByte;
  struct Case {
    const char* what;
    uint64_t start, length;
    bool exclusive;
    bool closes;  // held at the ticket's start: the ticket is not open
  };
  const Case cases[] = {
      {"shared lock of the byte", b, 1, false, false},
      {"exclusive lock of the byte", b, 1, true, true},
      {"exclusive lock before the byte (the update lock's region)", 0, b, true, false},
      {"exclusive lock after the byte", b + 1, 1, true, false},
      {"exclusive lock of the whole file", 0, 0xFFFFFFFFFFFFFFFFull, true, true},
      {"exclusive lock from the byte on", b, 100, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held while a ticket is taken.
    ASSERT_EQ(LockRange(other, c.start, c.length, c.exclusive), 1);
    QuietReadTicket held = QuietReadBegin(h);
    EXPECT_EQ(held.open, !c.closes);
    EXPECT_EQ(QuietReadStillGood(h, held), !c.closes);
    UnlockRange(other, c.start, c.length);
    // Granted and given back while a ticket was out.
    QuietReadTicket before = QuietReadBegin(h);
    ASSERT_TRUE(before.open);
    ASSERT_EQ(LockRange(other, c.start, c.length, c.exclusive), 1);
    UnlockRange(other, c.start, c.length);
    EXPECT_EQ(QuietReadStillGood(h, before), !c.closes);
    EXPECT_TRUE(QuietReadBegin(h).open);
  }
  // An unlock that cuts a lock leaves the byte held as long as a part over it stays.
  ASSERT_EQ(LockRange(other, b - 10, 20, true), 1);
  UnlockRange(other, b - 10, 5);
  EXPECT_FALSE(QuietReadBegin(h).open);
  UnlockRange(other, b + 5, 5);
  EXPECT_FALSE(QuietReadBegin(h).open);
  UnlockRange(other, b, 1);  // the middle piece goes: the byte is free
  EXPECT_TRUE(QuietReadBegin(h).open);
  UnlockRange(other, b - 10, 20);
  // The close of a handle gives back what it held over the byte.
  ASSERT_EQ(LockRange(other, b, 1, true), 1);
  EXPECT_FALSE(QuietReadBegin(h).open);
  EXPECT_EQ(FileClose(other), 0);
  EXPECT_TRUE(QuietReadBegin(h).open);
  // A wait awake for the byte ends when it is given back, or after its time.
  ASSERT_EQ(LockRange(h, b, 1, true), 1);
  EXPECT_FALSE(QuietReadAwait(h, 1'000'000));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    UnlockRange(h, b, 1);
  });
  EXPECT_TRUE(QuietReadAwait(h, 10'000'000'000));
  release.join();
  EXPECT_EQ(FileClose(h), 0);
  // A handle that is not open has no ticket.
  EXPECT_FALSE(QuietReadBegin(h).open);
}

// The file table's mutex: recursive for its holder, refused to others while held, and no update made under it is
// lost when many threads take it at once.
TEST(FileMutex, RecursiveExclusiveAndLosesNothingUnderContention) {
  FileMutex m;
  m.lock();
  m.lock();
  EXPECT_TRUE(m.try_lock());
  std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
  m.unlock();
  m.unlock();
  std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
  m.unlock();
  std::thread([&] {
    ASSERT_TRUE(m.try_lock());
    m.unlock();
  }).join();
  constexpr int kThreads = 8, kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<FileMutex> outer(m);
        std::lock_guard<FileMutex> inner(m);
        long seen = counter;
        if (i % 97 == 0) std::this_thread::yield();  // a holder that loses its processor: others sleep
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace talfm
