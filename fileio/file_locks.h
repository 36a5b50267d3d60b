// Whole-file, region and record locks of a data file descriptor.
//
// On a shared handle (talfm) the locks are in-process range locks between tasks; the file itself is locked
// against other processes by its open. On a private handle (talfm-fork) they are open-file-description locks,
// one description per file and process.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"

namespace talfm {

// One fcntl record-lock call (F_SETLK, F_OFD_SETLK, F_OFD_SETLKW, ...) on a byte range from the file's start;
// length 0 means to the end of the file. The fcntl result.
int FcntlLock(int fd, int command, short type, uint64_t start, uint64_t length);

// A lock wait's time-out meaning none.
constexpr uint32_t kLockWaitForever = 0xFFFFFFFFu;

// The waiting between the tries of one lock wait. Prepare() comes before each try; after a try refused as busy,
// Wait() blocks until a lock that refused it may be free: an in-process lock (range locks between tasks, the
// task's own ranges of private handles) at the next release of the process's lock table, which every release
// signals; an open-file-description lock that another process holds in the kernel, as a blocking lock of the
// refused range that a timer signal of the waiting thread interrupts to look at the clock and the task's stop. A
// range lock between tasks wakes its waiter only by a release that overlaps the range it waits for. One wait of a
// thread tries at a time (a try never waits itself).
// Wait() gives false, and the wait ends, once the time-out has passed or the task must stop (server forced down,
// stop asked of the task).
class LockWaiter {
 public:
  // endAtSignal: a signal to the thread during a blocking lock ends the wait too.
  LockWaiter(uint32_t seconds, bool endAtSignal) : seconds_(seconds), endAtSignal_(endAtSignal) {}
  ~LockWaiter();
  LockWaiter(const LockWaiter&) = delete;
  LockWaiter& operator=(const LockWaiter&) = delete;
  void Prepare();
  bool Wait();

 private:
  uint32_t seconds_;
  bool endAtSignal_;
  bool started_ = false;
  int64_t endNanos_ = 0;  // steady clock
  uint64_t seen_ = 0;     // the lock table's count of releases before the try
  uint64_t ownSeen_ = 0;  // the thread's own releases before the try
};

// The one lock wait of every lock kind: tries `attempt` until its result is not `busy`, until `seconds` have
// passed (0: one try; kLockWaitForever: no time-out) or until the task must stop. The last try's result.
template <class Attempt>
int WaitForLock(Attempt&& attempt, int busy, uint32_t seconds, bool endAtSignal = false) {
  if (seconds == 0) return attempt();
  LockWaiter waiter(seconds, endAtSignal);
  for (;;) {
    waiter.Prepare();
    int result = attempt();
    if (result != busy || !waiter.Wait()) return result;
  }
}

// Signals a release of a private handle's own range to the tasks of the process that wait (under the lock table's
// mutex).
void NoteLockReleased();

// Results: 0 granted; -1 refused or no handle; -2, -3 and -4 as documented per call.
int FileLockExclusive(DataFileDesc* desc, int command, uint64_t offset, int whence);
int FileLockShared(DataFileDesc* desc, int command, uint64_t offset, int whence);
// With F_SETLKW it waits until granted, until the descriptor's lock time-out (seconds; 0 and 0xFFFFFFFF: none) has
// passed or until the task must stop (then -3); otherwise -3 when refused.
int FileLockRegion(DataFileDesc* desc, int command, uint64_t offset, int whence);
int FileUnlockRegion(DataFileDesc* desc, uint64_t offset, int whence);
// -2 when refused.
int FileLockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length);
// The same place locked shared: readers share it, an exclusive lock of another task excludes them. -2 when refused.
int FileLockRecordShared(DataFileDesc* desc, uint64_t offset, uint64_t length);
int FileUnlockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length);
// Waits until granted, until the seconds have passed or until the task must stop.
int FileLockRecordTimed(DataFileDesc* desc, uint64_t offset, uint64_t length, uint32_t seconds);
// The region lock on a plain OS descriptor (print files), held by that open file until it is closed.
int FdLockRegion(DataFileDesc* desc, int fd, int command, uint64_t offset, int whence);

// The forms of private handles (a process per task): open-file-description locks, one description per file and
// process, the handle's own ranges kept. Busy gives -3 (EACCES, EDEADLK, EAGAIN, ENOLCK), other failures -4;
// EINVAL counts as success.
int PrivateLockFile(FileHandle handle, int fd, int command, uint64_t offset, int whence);
int PrivateLockFileShared(FileHandle handle, int fd, int command, uint64_t offset, int whence);
int PrivateLockRegion(FileHandle handle, int fd, const DataFileDesc* desc, int command, uint64_t offset,
                      int whence);
// -2 on any failure.
int PrivateUnlockRegion(FileHandle handle, int fd, const DataFileDesc* desc, uint64_t offset, int whence);
int PrivateLockRecord(FileHandle handle, int fd, const DataFileDesc* desc, uint64_t offset, uint64_t length);
int PrivateUnlockRecord(FileHandle handle, int fd, const DataFileDesc* desc, uint64_t offset, uint64_t length);
// Gives back what a private handle that is being closed still holds (what no other handle of the task holds).
void ForgetPrivateLocks(FileHandle handle);

}  // namespace talfm
