#include "fileio/record_locks.h"

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "fileio/filepi.h"
#include "fileio/tests/record_test_support.h"

namespace talfm {
namespace {

using testing::DescPtr;
using testing::Items;
using testing::OpenData;
using testing::OpenOptions;
using testing::ReadAt;
using testing::ReadWholeFile;
using testing::RecordTask;
using testing::RunInChild;
using testing::ScratchDir;
using testing::TaskThread;
using testing::WriteAt;
using testing::WriteWholeFile;

constexpr uint64_t kW = 6;  // window of the test files: 4 characters and CR LF

std::string FourRecords() { return "rec0\r\nrec1\r\nrec2\r\nrec3\r\n"; }

OpenOptions Locking(uint8_t flagsG = 0, uint32_t timeout = 0) {
  return {.fixed = true, .recordLength = 4, .flagsF = kFlagFRecordLocking, .flagsG = flagsG, .lockTimeout = timeout};
}

// Whether another task could take record n's lock just now (it gives it back at once).
bool Free(TaskThread& other, const std::string& path, uint64_t n) {
  bool free = false;
  other.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, Locking());
    free = RecLockNoWait(d.get(), n * kW, 1) == 0;
    RecUnlockAll(d.get());
  });
  return free;
}

TEST(RecordLocks, SingleLockModeKeepsOnlyTheNewestLock) {
  ScratchDir dir;
  std::string path = dir / "single.txt";
  WriteWholeFile(path, FourRecords());
  TaskThread a, b;
  DescPtr da, db;
  a.Run([&](RecordTask&) { da = OpenData(path, Locking(kFlagGSingleLock)); });
  b.Run([&](RecordTask&) { db = OpenData(path, Locking()); });
  std::string got;
  a.Run([&](RecordTask&) {
    ASSERT_EQ(ReadAt(da.get(), 1, &got), 0);
    ASSERT_EQ(ReadAt(da.get(), 2, &got), 0);
  });
  EXPECT_TRUE(Free(b, path, 1));
  EXPECT_FALSE(Free(b, path, 2));
  // Another task holds record 3: the busy read gives back record 2 as well.
  b.Run([&](RecordTask&) { ASSERT_EQ(RecLockNoWait(db.get(), 3 * kW, 1), 0); });
  a.Run([&](RecordTask& task) {
    task.state.ConditionBytes[1] = 0;
    ASSERT_EQ(ReadAt(da.get(), 3, &got), 0);
    EXPECT_EQ(task.state.ConditionBytes[1], 1);
    EXPECT_EQ(da->HeldLocks, nullptr);
    // The busy read left nothing to update.
    EXPECT_EQ(FormatErrorCode(TxtUpdate(da.get(), Items("new"), 1)), "I34");
  });
  EXPECT_TRUE(Free(a, path, 2));
  // Without single-lock mode a busy record can be answered with empty fields.
  a.Run([&](RecordTask& task) {
    da->FlagsG = 0;
    task.state.SendEmptyWhenBusy = 1;
    ASSERT_EQ(ReadAt(da.get(), 3, &got), 0);
    EXPECT_EQ(got, "<empty>");
    da.reset();
  });
  b.Run([&](RecordTask&) { db.reset(); });
}

// A sequential read that passes over a deleted record takes the lock again at each zero byte; when one of them is
// busy, the next read starts where the busy one did, not inside the deleted record, which may hold a new record
// by then. The lock of task b on a byte inside the deleted record stands for any lock that covers it for a moment
// (such as the update lock of a writer without record locking). The read callback takes the record start as the
// read position at its start, as the server's does: after the busy read there is still nothing to update, so the
// other task's new record stays.
ErrorCode ReadTakingTheReadPosition(DataFileDesc* d, ItemListRef items) {
  if (d->FlagsD & kFlagDRecordStartIsReadPos) {
    d->LastReadPosition = d->RecordStart;
    d->FlagsD &= static_cast<uint8_t>(~kFlagDRecordStartIsReadPos);
  }
  return testing::ReadWholeRecord(d, items);
}

TEST(RecordLocks, BusyReadOverADeletedRecordStartsAgainAtItsStart) {
  ScratchDir dir;
  std::string path = dir / "skip.txt";
  WriteWholeFile(path, FourRecords());
  TaskThread a, b;
  DescPtr da, db;
  b.Run([&](RecordTask&) {
    db = OpenData(path, Locking());
    ASSERT_EQ(TxtDelete(db.get(), 0, 1), 0);
    ASSERT_EQ(RecLockNoWait(db.get(), kW + 2, 1), 0);
  });
  a.Run([&](RecordTask& task) {
    da = OpenData(path, Locking());
    std::string got;
    ASSERT_EQ(ReadAt(da.get(), 0, &got), 0);
    ASSERT_EQ(got, "rec0");
    task.context.Callbacks.ReadList = ReadTakingTheReadPosition;
    da->FlagsD |= kFlagDRecordStartIsReadPos;
    task.state.ConditionBytes[1] = 0;
    ASSERT_EQ(ReadAt(da.get(), kRecCurrent, &got), 0);
    EXPECT_EQ(task.state.ConditionBytes[1], 1);
  });
  b.Run([&](RecordTask&) {
    RecUnlockAll(db.get());
    ASSERT_EQ(WriteAt(db.get(), 1, "new1"), 0);
    ASSERT_EQ(TxtUnlock(db.get()), 0);
  });
  a.Run([&](RecordTask& task) {
    EXPECT_EQ(FormatErrorCode(TxtUpdate(da.get(), Items("mine"), 1)), "I34");
    std::string got;
    task.state.ConditionBytes[1] = 0;
    ASSERT_EQ(ReadAt(da.get(), kRecCurrent, &got), 0);
    EXPECT_EQ(task.state.ConditionBytes[1], 0);
    EXPECT_EQ(got, "new1");
    ASSERT_EQ(ReadAt(da.get(), kRecCurrent, &got), 0);
    EXPECT_EQ(got, "rec2");
    da.reset();
  });
  b.Run([&](RecordTask&) { db.reset(); });
}

TEST(RecordLocks, WaitsTimeOutOrStop) {
  ScratchDir dir;
  std::string path = dir / "wait.txt";
  WriteWholeFile(path, FourRecords());
  TaskThread a, b;
  DescPtr db;
  b.Run([&](RecordTask&) {
    db = OpenData(path, Locking());
    ASSERT_EQ(RecLockNoWait(db.get(), 0, 1), 0);
  });
  // A finite time-out gives up after about that many seconds (counted on the seconds clock).
  a.Run([&](RecordTask& task) {
    DescPtr d = OpenData(path, Locking(kFlagGWaitWhenLocked, 2));
    auto start = std::chrono::steady_clock::now();
    std::string got;
    ASSERT_EQ(ReadAt(d.get(), 0, &got), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(task.state.ConditionBytes[1], 1);
  });
  // Waiting without end: granted when the holder lets go.
  std::string got;
  std::future<void> reading = a.Post([&](RecordTask&) {
    DescPtr d = OpenData(path, Locking(kFlagGWaitWhenLocked, kLockWaitForever));
    ASSERT_EQ(ReadAt(d.get(), 0, &got), 0);
  });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  b.Run([&](RecordTask&) { RecUnlockAll(db.get()); });
  reading.get();
  EXPECT_EQ(got, "rec0");
  // A read-time wait (reads release their lock) ends when the task is asked to stop.
  static std::atomic<int> stop{0};
  b.Run([&](RecordTask&) { ASSERT_EQ(RecLockNoWait(db.get(), kW, 1), 0); });
  reading = a.Post([&](RecordTask& task) {
    task.context.Callbacks.StopCheck = [] { return stop.load(); };
    DescPtr d = OpenData(path, Locking(kFlagGReadReleasesLock));
    got = "?";
    ASSERT_EQ(ReadAt(d.get(), 1, &got), 0);
    task.context.Callbacks.StopCheck = nullptr;
  });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stop = 1;
  reading.get();
  EXPECT_NE(got, "rec1");
  b.Run([&](RecordTask&) { db.reset(); });
}

TEST(RecordLocks, ReadForUpdateAndUpdateRules) {
  ScratchDir dir;
  std::string path = dir / "upd.txt";
  WriteWholeFile(path, FourRecords());
  TaskThread a, b;
  a.Run([&](RecordTask&) {
    struct Case {
      OpenOptions options;
      const char* result;
    };
    const Case cases[] = {
        {{.fixed = true, .recordLength = 4, .openFlags = kOpenAskCrLf | kOpenModeExclusive,
          .flagsF = kFlagFRecordLocking},
         "A04"},
        {{.fixed = true, .recordLength = 4}, "A05"},
    };
    for (const Case& c : cases) {
      DescPtr d = OpenData(path, c.options);
      std::string got;
      EXPECT_EQ(FormatErrorCode(ReadAt(d.get(), 0, &got, 1)), c.result);
    }
  });
  DescPtr da, db;
  a.Run([&](RecordTask&) {
    da = OpenData(path, Locking());
    std::string got;
    ASSERT_EQ(ReadAt(da.get(), 1, &got, 1), 0);
    EXPECT_NE(RecLockFind(da.get(), kW), nullptr);
  });
  // The other task may read the record (without locking) but not update it.
  b.Run([&](RecordTask&) {
    db = OpenData(path, {.fixed = true, .recordLength = 4, .flagsF = kFlagFRecordLocking,
                         .flagsG = kFlagGReadReleasesLock});
    db->FlagsG = 0;
    std::string got;
    ASSERT_EQ(ReadAt(db.get(), 0, &got), 0);
    db->LastReadPosition = kW;
    EXPECT_EQ(FormatErrorCode(TxtUpdate(db.get(), Items("XXXX"), 1)), "I69");
  });
  a.Run([&](RecordTask&) {
    ASSERT_EQ(TxtUpdate(da.get(), Items("NEW1"), 1), 0);
    ASSERT_EQ(TxtUnlock(da.get()), 0);
  });
  EXPECT_EQ(ReadWholeFile(path), "rec0\r\nNEW1\r\nrec2\r\nrec3\r\n");
  a.Run([&](RecordTask&) { da.reset(); });
  b.Run([&](RecordTask&) { db.reset(); });
}

TEST(RecordLocks, NoMemoryForALockGivesU33) {
  ScratchDir dir;
  std::string path = dir / "mem.txt";
  WriteWholeFile(path, FourRecords());
  TaskThread a;
  a.Run([&](RecordTask& task) {
    DescPtr d = OpenData(path, Locking());
    auto alloc = task.context.Callbacks.Alloc;
    task.context.Callbacks.Alloc = [](size_t) -> void* { return nullptr; };
    std::string got;
    EXPECT_EQ(FormatErrorCode(ReadAt(d.get(), 0, &got)), "U33");
    task.context.Callbacks.Alloc = alloc;
    EXPECT_EQ(ReadAt(d.get(), 0, &got), 0);
    EXPECT_EQ(got, "rec0");
  });
}

TEST(RecordLocks, ExcludeOtherProcesses) {
  ScratchDir dir;
  std::string path = dir / "proc.txt";
  WriteWholeFile(path, FourRecords());
  TaskThread a;
  a.Run([&](RecordTask&) {
    SetFileOpenOnce(false);  // the process-per-connection form: private handles and fcntl locks
    struct Restore {
      ~Restore() { SetFileOpenOnce(true); }
    } restore;
    DescPtr d = OpenData(path, Locking());
    ASSERT_EQ(RecLockNoWait(d.get(), kW, 1), 0);
    int status = RunInChild([&] {
      RecordTask child;
      DescPtr c = OpenData(path, Locking());
      if (!c) return 10;
      int busy = RecLockNoWait(c.get(), kW, 1);
      int other = RecLockNoWait(c.get(), 2 * kW, 1);
      return (busy == -1 ? 0 : 1) | (other == 0 ? 0 : 2);
    });
    EXPECT_EQ(status, 0);
    RecUnlockAll(d.get());
    status = RunInChild([&] {
      RecordTask child;
      DescPtr c = OpenData(path, Locking());
      return c && RecLockNoWait(c.get(), kW, 1) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    d.reset();
  });
}

// A writer without record locking that waits for the update lock while another task holds a record lock stops
// waiting at the file's lock time-out and when its task must stop, in both lock forms. The waiter is a second task
// of this process (in-process locks) or a child process (fcntl locks); should its wait go on, the holder lets go
// after a while (or an alarm ends the child) and the case fails.
TEST(UpdateLock, AWaitEndsWithTheLockTimeOutAndWhenTheTaskMustStop) {
  struct Case {
    const char* name;
    bool privateHandles;
    uint32_t timeout;
    bool stop;
  } cases[] = {
      {"time-out, in-process locks", false, 1, false},
      {"stop, in-process locks", false, 0, true},
      {"time-out, fcntl locks", true, 1, false},
      {"stop, fcntl locks", true, kLockWaitForever, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir / "wait.txt";
    WriteWholeFile(path, FourRecords());
    auto wait = [&](RecordTask& waiter) {
      if (c.stop) waiter.context.Callbacks.StopCheck = [] { return 1; };
      DescPtr w = OpenData(path, {.fixed = true, .recordLength = 4, .lockTimeout = c.timeout});
      int rc = w ? TxtTakeUpdateLock(w.get(), kUpdateLockWait) : 10;
      waiter.context.Callbacks.StopCheck = nullptr;
      return rc;
    };
    TaskThread holder, other;
    DescPtr d;
    holder.Run([&](RecordTask&) {
      SetFileOpenOnce(!c.privateHandles);
      d = OpenData(path, Locking());
      ASSERT_EQ(RecLockNoWait(d.get(), kW, 1), 0);
    });
    if (c.privateHandles) {
      int status = RunInChild([&] {
        alarm(20);
        RecordTask waiter;
        return wait(waiter) == -3 ? 0 : 1;
      });
      EXPECT_EQ(status, 0) << "-1: the wait went on until the alarm";
    } else {
      int rc = 0;
      auto done = other.Post([&](RecordTask& waiter) { rc = wait(waiter); });
      bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the wait went on";
      holder.Run([&](RecordTask&) { RecUnlockAll(d.get()); });
      done.get();
      EXPECT_EQ(rc, -3);
    }
    holder.Run([&](RecordTask&) {
      d.reset();
      SetFileOpenOnce(true);
    });
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Multi-file locks.

// Whether another task could take the file's update lock just now.
bool UpdateLockFree(TaskThread& other, const std::string& path) {
  bool free = false;
  other.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, {.fixed = true, .recordLength = 4});
    free = TxtTakeUpdateLock(d.get(), 0) == 0;
    TxtEndChange(d.get());
  });
  return free;
}

struct FilepiFiles {
  ScratchDir dir;
  std::string one = dir / "one.txt", two = dir / "two.txt";
  FilepiFiles() {
    WriteWholeFile(one, FourRecords());
    WriteWholeFile(two, FourRecords());
  }
};

void Chain(std::initializer_list<DataFileDesc*> descs) {
  DataFileDesc** link = &CurrentFileHandlerState()->FilepiChain;
  for (DataFileDesc* d : descs) {
    *link = d;
    link = &d->FilepiNext;
  }
  *link = nullptr;
}

// Every close that releases a descriptor takes it out of the FILEPI chain, also the one that deletes an untouched
// PREPARE: the chain never names a freed descriptor.
TEST(Filepi, ReleasingCloseLeavesTheChain) {
  FilepiFiles f;
  TaskThread a;
  a.Run([&](RecordTask& task) {
    DescPtr kept = OpenData(f.one, {.fixed = true, .recordLength = 4});
    DescPtr prepared = OpenData(f.two, {.fixed = true, .recordLength = 4}, 1);
    ASSERT_TRUE(kept && prepared);
    prepared->FlagsC |= kFlagCPreparedUntouched;
    Chain({kept.get(), prepared.get()});
    ASSERT_EQ(FilepiLock(0, 0), 0);
    ASSERT_EQ(TxtClose(prepared.get(), kCloseNormal), 0);
    EXPECT_EQ(task.state.FilepiChain, kept.get());
    EXPECT_EQ(kept->FilepiNext, nullptr);
    FilepiUnlock();
    EXPECT_EQ(task.state.FilepiChain, nullptr);
  });
}

TEST(Filepi, TwoDescriptorsOfOneFileLockItOnce) {
  FilepiFiles f;
  TaskThread a, b;
  DescPtr d1, d2, d3;
  a.Run([&](RecordTask& task) {
    d1 = OpenData(f.one, {.fixed = true, .recordLength = 4});
    d2 = OpenData(f.one, {.fixed = true, .recordLength = 4});
    d3 = OpenData(f.two, {.fixed = true, .recordLength = 4});
    Chain({d1.get(), d2.get(), d3.get()});
    ASSERT_EQ(FilepiLock(0, 0), 0);
    EXPECT_EQ(task.state.FilepiChain, d1.get());
    EXPECT_EQ(d1->FilepiNext, d3.get());  // the second descriptor of the same file left the chain
    EXPECT_TRUE(d1->FlagsA & kFlagAUpdateLockFilepi);
    // Changes under the multi-file lock take no lock of their own and keep the multi-file lock.
    ASSERT_EQ(WriteAt(d2.get(), 0, "CHG0"), 0);
  });
  EXPECT_FALSE(UpdateLockFree(b, f.one));
  EXPECT_FALSE(UpdateLockFree(b, f.two));
  a.Run([&](RecordTask& task) {
    FilepiUnlock();
    EXPECT_EQ(task.state.FilepiChain, nullptr);
    EXPECT_FALSE(d1->FlagsA & kFlagAUpdateLockFilepi);
  });
  EXPECT_TRUE(UpdateLockFree(b, f.one));
  EXPECT_TRUE(UpdateLockFree(b, f.two));
  EXPECT_EQ(ReadWholeFile(f.one).substr(0, 4), "CHG0");
  a.Run([&](RecordTask&) {
    d1.reset();
    d2.reset();
    d3.reset();
  });
}

TEST(Filepi, AllOrNothingAndWaiting) {
  FilepiFiles f;
  TaskThread a, b;
  DescPtr holder, d1, d2;
  b.Run([&](RecordTask&) {
    holder = OpenData(f.two, {.fixed = true, .recordLength = 4});
    ASSERT_EQ(TxtTakeUpdateLock(holder.get(), 0), 0);
  });
  a.Run([&](RecordTask& task) {
    d1 = OpenData(f.one, {.fixed = true, .recordLength = 4});
    d2 = OpenData(f.two, {.fixed = true, .recordLength = 4});
    Chain({d1.get(), d2.get()});
    EXPECT_EQ(FilepiLock(0, 0), -3);
    EXPECT_EQ(task.state.FilepiChain, nullptr);
    EXPECT_FALSE(d1->FlagsA & kFlagAUpdateLockFilepi);
  });
  TaskThread c;
  EXPECT_TRUE(UpdateLockFree(c, f.one));  // nothing stays locked after the refusal
  // With wait: nothing is held while waiting, and the lock completes when the other task lets go.
  std::future<void> locking = a.Post([&](RecordTask&) {
    Chain({d1.get(), d2.get()});
    EXPECT_EQ(FilepiLock(1, 0), 0);
  });
  EXPECT_EQ(locking.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Between its tries the waiting task holds nothing (a try itself may hold the first file for an instant).
  bool seenFree = false;
  for (int probe = 0; probe < 200 && !seenFree; ++probe) {
    seenFree = UpdateLockFree(c, f.one);
    if (!seenFree) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(seenFree);
  b.Run([&](RecordTask&) { TxtEndChange(holder.get()); });
  locking.get();
  EXPECT_FALSE(UpdateLockFree(c, f.one));
  a.Run([&](RecordTask&) {
    FilepiUnlock();
    d1.reset();
    d2.reset();
  });
  b.Run([&](RecordTask&) { holder.reset(); });
}

TEST(Filepi, WaitsGiveUpWhenTheTaskMustStop) {
  FilepiFiles f;
  TaskThread a, b;
  DescPtr held;
  b.Run([&](RecordTask&) {
    held = OpenData(f.one, Locking());
    ASSERT_EQ(TxtTakeUpdateLock(held.get(), 0), 0);
    ASSERT_EQ(TakeLockByte(held.get()), 0);
    ASSERT_EQ(RecLockNoWait(held.get(), kW, 1), 0);
  });
  a.Run([&](RecordTask& task) {
    task.context.Callbacks.StopCheck = [] { return 1; };
    DescPtr plain = OpenData(f.one, {.fixed = true, .recordLength = 4});
    DescPtr locking = OpenData(f.one, Locking());
    struct Case {
      const char* wait;
      std::function<int()> run;
    };
    const Case cases[] = {
        {"multi-file lock", [&] {
           Chain({plain.get()});
           return FilepiLock(1, 0);
         }},
        {"lock byte", [&] { return TakeLockByte(locking.get()); }},
        {"cut range", [&] { return TxtLockRange(plain.get(), 0); }},
        {"read-time record lock", [&] { return RecLockAtRead(locking.get(), kW); }},
    };
    for (const Case& c : cases) EXPECT_NE(c.run(), 0) << c.wait;
    EXPECT_EQ(task.state.FilepiChain, nullptr);
    task.context.Callbacks.StopCheck = nullptr;
  });
  b.Run([&](RecordTask&) { held.reset(); });
}

TEST(Filepi, RecordLockingFileIsRefused) {
  FilepiFiles f;
  TaskThread a, b;
  a.Run([&](RecordTask& task) {
    DescPtr d1 = OpenData(f.one, {.fixed = true, .recordLength = 4});
    DescPtr d2 = OpenData(f.two, Locking());
    Chain({d1.get(), d2.get()});
    EXPECT_EQ(FormatErrorCode(static_cast<ErrorCode>(FilepiLock(1, 0))), "A03");
    EXPECT_EQ(task.state.FilepiChain, nullptr);
    EXPECT_TRUE(UpdateLockFree(b, f.one));
    // Reading for update under a multi-file lock is refused.
    Chain({d1.get()});
    ASSERT_EQ(FilepiLock(0, 0), 0);
    std::string got;
    DescPtr d3 = OpenData(f.one, Locking());
    EXPECT_EQ(FormatErrorCode(ReadAt(d3.get(), 0, &got, 1)), "A04");
    FilepiUnlock();
  });
}

}  // namespace
}  // namespace talfm
