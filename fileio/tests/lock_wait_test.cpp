// Lock waits block until the holder lets go: every waiter is granted once the lock is free (none sleeps through a
// release), and a wait ends at its time-out and when its task must stop. Tasks are threads of this process
// (in-process range locks) or processes of their own (open-file-description locks).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fileio/file_locks.h"
#include "fileio/filepi.h"
#include "fileio/record_locks.h"
#include "fileio/tests/record_test_support.h"

namespace talfm {
namespace {

using testing::DescPtr;
using testing::OpenData;
using testing::OpenOptions;
using testing::RecordTask;
using testing::ScratchDir;
using testing::TaskThread;
using testing::WriteWholeFile;

constexpr uint64_t kRecord = 6;  // the record lock of the tests: the second record of 4 characters and CR LF

OpenOptions Options(uint8_t flagsF = kFlagFRecordLocking, uint32_t timeout = 0) {
  return {.fixed = true, .recordLength = 4, .flagsF = flagsF, .lockTimeout = timeout};
}

// A lock kind as a task takes it waiting without end, and gives it back.
struct LockKind {
  const char* name;
  uint8_t flagsF;
  std::function<bool(DataFileDesc*)> take;
  std::function<void(DataFileDesc*)> release;
  bool shared = false;  // held beside other shared holders
};

const std::vector<LockKind>& Kinds() {
  static const std::vector<LockKind> kinds = {
      {"lock byte", kFlagFRecordLocking, [](DataFileDesc* d) { return TakeLockByte(d) == 0; },
       [](DataFileDesc* d) { ReleaseLockByte(d); }},
      {"record lock", kFlagFRecordLocking,
       [](DataFileDesc* d) { return RecLockTake(d, kRecord, 1, true, kLockWaitForever) == 0; },
       [](DataFileDesc* d) { FileUnlockRecord(d, kRecord, 1); }},
      {"update lock", 0, [](DataFileDesc* d) { return TxtTakeUpdateLock(d, kUpdateLockWait) == 0; },
       [](DataFileDesc* d) { TxtEndChange(d); }},
      {"cut range", kFlagFRecordLocking, [](DataFileDesc* d) { return TxtLockRange(d, kRecord) == 0; },
       [](DataFileDesc* d) { TxtUnlockRange(d, kRecord); }},
  };
  return kinds;
}

// What the tasks that hold a lock count, in memory that child processes share.
struct Tally {
  std::atomic<int> inside{0};   // tasks holding the lock exclusively
  std::atomic<int> readers{0};  // tasks holding it shared
  std::atomic<int> overlaps{0};
  std::atomic<int> grants{0};
  std::atomic<int> refusals{0};
  std::atomic<int> stop{0};
};

Tally* SharedTally() {
  void* p = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) Tally();
}

Tally* g_tally = nullptr;
int StopFromTally() { return g_tally && g_tally->stop.load() ? 1 : 0; }

// A file of four records and the tally of the tasks that lock it.
struct LockedFileFixture {
  ScratchDir dir;
  std::string path = dir / "locks.txt";
  LockedFileFixture() {
    WriteWholeFile(path, "rec0\r\nrec1\r\nrec2\r\nrec3\r\n");
    g_tally = SharedTally();
  }
  ~LockedFileFixture() {
    if (g_tally) munmap(g_tally, sizeof(Tally));
    g_tally = nullptr;
  }
};

// One task's rounds: take the lock, see that nobody else holds it in a way that excludes this holder, give back.
void Rounds(Tally& t, const std::string& path, uint8_t flagsF, int rounds, const std::function<bool(DataFileDesc*)>& take,
            const std::function<void(DataFileDesc*)>& release, bool shared) {
  DescPtr d = OpenData(path, Options(flagsF));
  if (!d) {
    t.refusals++;
    return;
  }
  for (int i = 0; i < rounds; ++i) {
    if (!take(d.get())) {
      t.refusals++;
      return;  // only a stop ends a wait without end
    }
    t.grants++;
    if (shared) {
      t.readers++;
      if (t.inside.load()) t.overlaps++;
      std::this_thread::yield();
      t.readers--;
    } else {
      if (t.inside.fetch_add(1) != 0 || t.readers.load()) t.overlaps++;
      std::this_thread::yield();
      t.inside--;
    }
    release(d.get());
  }
}

// Runs the workers (threads, or child processes with private handles) until all have done their rounds; should a
// waiter not be woken by a release, the watchdog stops every wait and the refusals show it.
void Race(bool processes, int workers, int rounds, const std::function<void(Tally&, int worker)>& work, Tally& t) {
  if (processes) {
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
      pid_t pid = fork();
      if (pid == 0) {
        alarm(120);
        SetFileOpenOnce(false);
        {
          RecordTask task;
          task.context.Callbacks.StopCheck = StopFromTally;
          work(t, w);
        }
        _exit(0);
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (pid_t pid : children) {
      int status = 0;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) t.stop = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker process failed";
    }
  } else {
    std::vector<std::unique_ptr<TaskThread>> threads;
    std::vector<std::future<void>> done;
    for (int w = 0; w < workers; ++w) {
      threads.push_back(std::make_unique<TaskThread>());
      done.push_back(threads.back()->Post([&, w](RecordTask& task) {
        task.context.Callbacks.StopCheck = StopFromTally;
        work(t, w);
        task.context.Callbacks.StopCheck = nullptr;
      }));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& f : done) {
      if (f.wait_until(deadline) != std::future_status::ready) t.stop = 1;
      f.get();
    }
  }
  EXPECT_EQ(t.stop.load(), 0) << "the workers were stopped: a waiter slept through a release";
  EXPECT_EQ(t.refusals.load(), 0);
  EXPECT_EQ(t.grants.load(), workers * rounds);
  EXPECT_EQ(t.overlaps.load(), 0);
}

// A task that holds a lock of the file (through private handles for the cases between processes) until the end of
// the case.
struct Holder {
  TaskThread thread;
  DescPtr held;
  Holder(const std::string& path, bool privateHandles, uint8_t flagsF, const std::function<bool(DataFileDesc*)>& take) {
    thread.Run([&](RecordTask&) {
      SetFileOpenOnce(!privateHandles);
      held = OpenData(path, Options(flagsF));
      EXPECT_TRUE(held && take(held.get()));
    });
  }
  ~Holder() {
    thread.Run([&](RecordTask&) {
      held.reset();
      SetFileOpenOnce(true);
    });
  }
};

// Many tasks race for one lock, each round waiting while another holds it: every wait is granted.
TEST(LockWait, EveryWaiterIsGrantedWhenTheHolderLetsGo) {
  for (bool processes : {false, true}) {
    for (const LockKind& kind : Kinds()) {
      SCOPED_TRACE(std::string(kind.name) + (processes ? ", processes" : ", threads"));
      LockedFileFixture f;
      ASSERT_NE(g_tally, nullptr);
      const int workers = 16, rounds = processes ? 40 : 150;
      Race(processes, workers, rounds,
           [&](Tally& t, int) { Rounds(t, f.path, kind.flagsF, rounds, kind.take, kind.release, false); }, *g_tally);
    }
  }
}

// Readers share the lock byte and a change holds it alone: readers and writers racing never overlap, and each is
// granted in turn.
TEST(LockWait, ReadersShareTheLockByteAndAChangeHoldsItAlone) {
  for (bool processes : {false, true}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    LockedFileFixture f;
    ASSERT_NE(g_tally, nullptr);
    const int workers = 16, rounds = processes ? 40 : 150;
    auto take = [](DataFileDesc* d) { return TakeLockByte(d) == 0; };
    auto takeShared = [](DataFileDesc* d) { return TakeLockByteShared(d) == 0; };
    auto release = [](DataFileDesc* d) { ReleaseLockByte(d); };
    Race(processes, workers, rounds,
         [&](Tally& t, int w) {
           bool reader = w % 4 != 0;
           Rounds(t, f.path, kFlagFRecordLocking, rounds, reader ? std::function<bool(DataFileDesc*)>(takeShared) : take,
                  release, reader);
         },
         *g_tally);
  }
}

// Two readers hold the lock byte at once: the second reader's take is granted while the first holds it, and a
// change waits for both.
TEST(LockWait, ASecondReaderIsNotKeptWaiting) {
  ScratchDir dir;
  std::string path = dir / "two.txt";
  WriteWholeFile(path, "rec0\r\n");
  TaskThread a, b, c;
  DescPtr da, db, dc;
  a.Run([&](RecordTask&) {
    da = OpenData(path, Options());
    ASSERT_EQ(TakeLockByteShared(da.get()), 0);
  });
  b.Run([&](RecordTask&) {
    db = OpenData(path, Options());
    EXPECT_EQ(TakeLockByteShared(db.get()), 0);
  });
  c.Run([&](RecordTask&) {
    dc = OpenData(path, Options());
    EXPECT_EQ(TryLockByte(dc.get()), -3);
  });
  std::future<void> change = c.Post([&](RecordTask&) { EXPECT_EQ(TakeLockByte(dc.get()), 0); });
  a.Run([&](RecordTask&) { ReleaseLockByte(da.get()); });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "b still reads";
  b.Run([&](RecordTask&) { ReleaseLockByte(db.get()); });
  change.get();
  a.Run([&](RecordTask&) {
    EXPECT_EQ(TryLockByte(da.get()), -3);
    da.reset();
  });
  b.Run([&](RecordTask&) { db.reset(); });
  c.Run([&](RecordTask&) { dc.reset(); });
}

// A wait ends when its task must stop, for every lock kind and for multi-file locks, between threads and between
// processes. The holder keeps the lock throughout; should the wait go on, the
// watchdog (threads) or an alarm (processes) fails the case.
TEST(LockWait, EndsWhenTheTaskMustStop) {
  struct Case {
    std::string name;
    uint8_t flagsF;
    std::function<bool(DataFileDesc*)> take;  // the holder's lock
    std::function<bool(DataFileDesc*)> wait;  // true when the wait ended without the lock
  };
  std::vector<Case> cases;
  for (const LockKind& k : Kinds()) cases.push_back({k.name, k.flagsF, k.take, [&k](DataFileDesc* d) { return !k.take(d); }});
  cases.push_back({"shared lock byte under a change", kFlagFRecordLocking, Kinds()[0].take,
                   [](DataFileDesc* d) { return TakeLockByteShared(d) == -3; }});
  cases.push_back({"multi-file lock", 0, Kinds()[2].take, [](DataFileDesc* d) {
                     CurrentFileHandlerState()->FilepiChain = d;
                     d->FilepiNext = nullptr;
                     return FilepiLock(1, 0) == -3 && CurrentFileHandlerState()->FilepiChain == nullptr;
                   }});
  for (bool processes : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (processes ? ", processes" : ", threads"));
      LockedFileFixture f;
      ASSERT_NE(g_tally, nullptr);
      const std::string& path = f.path;
      Holder holder(path, processes, c.flagsF, c.take);
      TaskThread waiter;
      if (processes) {
        pid_t pid = fork();
        if (pid == 0) {
          alarm(30);
          RecordTask task;
          task.context.Callbacks.StopCheck = StopFromTally;
          DescPtr d = OpenData(path, Options(c.flagsF));
          bool ended = d && c.wait(d.get());
          _exit(ended ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        // The child waits; then it is asked to stop.
        for (int i = 0; i < 10 && waitpid(pid, &status, WNOHANG) == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g_tally->stop = 1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      } else {
        bool ended = false;
        std::future<void> done = waiter.Post([&](RecordTask& task) {
          task.context.Callbacks.StopCheck = StopFromTally;
          DescPtr d = OpenData(path, Options(c.flagsF));
          ended = d && c.wait(d.get());
          task.context.Callbacks.StopCheck = nullptr;
        });
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "no wait";
        g_tally->stop = 1;
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the wait went on";
        done.get();
        EXPECT_TRUE(ended);
      }
    }
  }
}

// A wait with a time-out ends with it, between threads and between processes: record locks with a time-out and
// the update lock with the file's lock time-out.
TEST(LockWait, EndsAtItsTimeOut) {
  struct Case {
    const char* name;
    uint8_t flagsF;
    int holderKind;  // index into Kinds()
    std::function<int(DataFileDesc*)> wait;
    int busy;
  } cases[] = {
      {"record lock", kFlagFRecordLocking, 1, [](DataFileDesc* d) { return RecLockTake(d, kRecord, 1, true, 1); }, -2},
      {"update lock", 0, 2, [](DataFileDesc* d) { return TxtTakeUpdateLock(d, kUpdateLockWait); }, -3},
  };
  for (bool processes : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (processes ? ", processes" : ", threads"));
      LockedFileFixture f;
      const std::string& path = f.path;
      Holder holder(path, processes, c.flagsF, Kinds()[c.holderKind].take);
      TaskThread waiter;
      auto wait = [&] {
        DescPtr d = OpenData(path, Options(c.flagsF, 1));
        return d ? c.wait(d.get()) : 99;
      };
      if (processes) {
        int status = testing::RunInChild([&] {
          alarm(30);
          RecordTask task;
          return wait() == c.busy ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
      } else {
        int rc = 0;
        std::future<void> done = waiter.Post([&](RecordTask&) { rc = wait(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the wait went on";
        done.get();
        EXPECT_EQ(rc, c.busy);
      }
    }
  }
}

}  // namespace
}  // namespace talfm
