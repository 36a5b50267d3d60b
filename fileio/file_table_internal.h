// Records of the open-file table, shared by the file layer's own sources only.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fileio/file_handle.h"

namespace talfm {

// One step of a short wait that stays awake.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The steady clock in nanoseconds: the time base of the waits.
inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits awake until done() or until the steady clock reaches untilNanos: whether done() came. A wait awake is for a
// change that takes less than a sleep and its wake-up; now and then it lets another task have the processor (the
// one it waits for may need it).
template <class Done>
bool SpinUntil(Done done, int64_t untilNanos) {
  for (int spin = 1;; ++spin) {
    if (done()) return true;
    CpuRelax();
    if (spin % 64 == 0) {
      if (SteadyNanos() >= untilNanos) return done();
      if (spin % 1024 == 0) sched_yield();
    }
  }
}

// The recursive mutex of the file table, its lock list and each shared file. Its holders keep it for a few
// microseconds; a task that finds it held tries again for a moment before it sleeps, as a sleep and its wake-up
// take longer than that (and would hand the mutex on at the pace of the wake-ups).
class FileMutex {
 public:
  void lock() {
    const void* me = Self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    for (int spin = 0; spin < kSpins; ++spin) {
      int expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
        return Owned(me);
      CpuRelax();
    }
    // Asleep until the holder lets go: 2 says that someone may sleep on it.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
    Owned(me);
  }
  bool try_lock() {
    const void* me = Self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
    Owned(me);
    return true;
  }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  static constexpr int kSpins = 400;
  static const void* Self() {
    static thread_local const char token = 0;
    return &token;
  }
  void Owned(const void* me) {
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and perhaps slept on
  std::atomic<const void*> owner_{nullptr};
  int depth_ = 0;  // the owner's own
};

enum class HandleState : uint8_t { kFree = 0, kPrivate = 1, kShared = 2 };

// Flags of a shared file.
constexpr uint32_t kSharedInUse = 1;
constexpr uint32_t kSharedReadWrite = 2;
constexpr uint32_t kSharedHeaderCache = 8;

constexpr uint32_t kSharedFileBuckets = 100;

struct RangeLock {
  RangeLock* next = nullptr;
  FileHandle owner;
  uint32_t ownerTask = 0;  // LockOwnerTask of the task that took it
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  bool exclusive = false;
};

struct SharedFile;

// A task that waits for a range of a shared file. Its try registers it with the file when the range is refused,
// under the file mutex, behind the waiters before it; a release that overlaps the range marks it and wakes the
// task, so a wait sleeps through no release that concerns it and is woken by none that does not. Of the tasks that
// wait for the same range exclusively only the first is woken: they cannot all have it, and the next release wakes
// the next.
struct RangeWaiter {
  RangeWaiter* next = nullptr;
  SharedFile* file = nullptr;  // registered with this file
  uint64_t first = 0, last = 0;
  bool exclusive = false;  // waits for an exclusive lock
  uint32_t ownerTask = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> released{false};  // set under mutex and the file mutex while registered
  // Next in line for an exclusive lock that was just handed to the waiter before it: the holder's release comes
  // soon, so the task stays awake for it a moment (a wake-up from sleep costs more than a short change takes).
  std::atomic<bool> standby{false};  // set like released
};

// The calling thread's waiter while one of its lock waits tries (null otherwise).
RangeWaiter* ArmedRangeWaiter();
// Takes the thread's waiter off its file. wakeBehind: the wait ends, and the shared requests that stood behind it
// try again; a wait that only tries once more (and then holds the range, or waits again) wakes none.
void UnregisterRangeWaiter(RangeWaiter* w, bool wakeBehind);

struct SharedFile {
  SharedFile* next = nullptr;  // bucket chain, or free list
  uint32_t flags = 0;
  int fd = -1;
  std::atomic<uint32_t> repId{0};  // replication file id from the open hook of the last opener
  uint32_t handleCount = 0;
  // Guards the range locks and their waiters, the hook tickets and the header cache's set-up; every change of the
  // file's bytes runs under it, one at a time. Reads and size checks do not take it.
  FileMutex mutex;
  uint64_t inode = 0;
  uint64_t device = 0;
  RangeLock* locks = nullptr;
  RangeWaiter* waiters = nullptr;  // tasks waiting for a range (file mutex)
  // The exclusive range locks that cover kChangeLockByte: how many are held now and how many were ever granted.
  // Changed under mutex with the lock list (held first when one is granted), read without it by quiet readers.
  std::atomic<uint32_t> changeByteHeld{0};
  std::atomic<uint64_t> changeByteGrants{0};
  // First 2048 bytes of the file, and how many of them mirror the file (its size, at most 2048). Changed under
  // mutex inside a change window (changeSeq), read by the readers without a lock.
  std::atomic<uint8_t*> headerCache{nullptr};
  std::atomic<uint32_t> cacheValid{0};
  // A copy of the whole file for readers that scan most of it (FileEnableMirror): the file's bytes from its start,
  // as many as mirrorValid says (the file's size). Kept in step with every write and truncate under mutex inside a
  // change window, read without a lock by the change-count rule. A buffer that the growing file outgrew stays until
  // the file is closed, as a reader may still be looking at it; a mirror given up (too large, no memory, the
  // replication receiver's hold) is not made again for this open.
  std::atomic<uint8_t*> mirror{nullptr};
  std::atomic<uint64_t> mirrorValid{0};
  uint64_t mirrorCapacity = 0;  // guarded by mutex, like the two below
  std::vector<uint8_t*> mirrorRetired;
  bool mirrorGivenUp = false;
  // The file's change count: odd while a change of its bytes (a write, a truncate, the header cache, the
  // replication receiver's hold) is on its way, under mutex. Readers read without the mutex and look at the count
  // before and after: when a change overlapped their read (a pread beside a pwrite may see part of it) they read
  // again under the mutex, where no change runs.
  std::atomic<uint64_t> changeSeq{0};
  // Change hooks of writes and truncates are called after the file mutex is released (a hook may wait for room in
  // the replicator's queue, and the replicator takes this mutex to read the file), yet in the order the changes
  // reached the disk: each change takes a ticket under the file mutex and calls its hook when its turn comes.
  uint64_t hookTicket = 0;  // guarded by mutex
  std::mutex hookMutex;
  std::condition_variable hookTurnArrived;
  uint64_t hookTurn = 0;  // guarded by hookMutex
};

struct HandleRecord {
  std::atomic<uint32_t> generation{1};
  std::atomic<HandleState> state{HandleState::kFree};
  uint32_t slot = 0;
  // Private form.
  int fd = -1;
  uint32_t repId = 0;
  bool privileged = false;
  uint32_t ownerTask = 0;  // LockOwnerTask of the task that opened it
  // Shared form.
  SharedFile* shared = nullptr;
  std::atomic<uint64_t> position{0};  // the handle's own; its task moves it
  HandleRecord* nextFree = nullptr;
};

FileMutex& TableMutex();
FileMutex& LockListMutex();
// The live record of a handle, or null with errno EBADF.
HandleRecord* ResolveHandle(FileHandle handle);

}  // namespace talfm
