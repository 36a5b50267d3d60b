#include "fileio/file_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "fileio/file_table_internal.h"
#include "fileio/record_locks.h"

namespace talfm {

int FcntlLock(int fd, int command, short type, uint64_t start, uint64_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  return fcntl(fd, command, &lock);
}

namespace {

// Result of a lock call of the fcntl forms that take a position, and the positioning after success.
int BusyOrOther(int fd, int rc, uint64_t offset, int whence) {
  if (rc != 0) {
    if (errno != EINVAL) {
      return (errno == EACCES || errno == EDEADLK || errno == EAGAIN || errno == ENOLCK) ? -3 : -4;
    }
  }
  if (offset == 0 || whence != SEEK_SET) lseek(fd, static_cast<off_t>(offset), whence);
  return 0;
}

// The private record lock position: offset OR the record-lock base, both halves alike.
uint64_t PrivateRecordPosition(const DataFileDesc* desc, uint64_t offset) { return offset | desc->RecordLockBase; }

// --- Locks of private handles ----------------------------------------------------------------------------------
//
// A process serves one task. Every private handle of one file in the process locks through one open file
// description of that file (an open-file-description lock): the task's own handles never hold each other back
// (as one task's handles do not with in-process locks), other processes are excluded, and another descriptor of
// the file that the task opens and closes (a copy, an erase attempt, the block channel, an index over the file)
// cannot drop the locks as it would drop process-owned locks. Each handle's ranges are kept, so that an unlock or
// a handle's close gives back only what no other handle of the task still holds.

constexpr uint64_t kLastByte = static_cast<uint64_t>(INT64_MAX);

struct OwnRange {
  FileHandle owner;
  uint64_t first = 0, last = 0;
  int strength = 0;  // 1 shared, 2 exclusive
};

struct LockedFile {
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;  // a descriptor of the file's lock description, the process's own
  std::vector<OwnRange> ranges;
  int waiting = 0;  // waits of the task blocked on the description: it stays while they last
};

struct PrivateLockTable {
  std::mutex mutex;
  pid_t process = 0;
  std::vector<LockedFile> files;
};

PrivateLockTable& Table() {
  static PrivateLockTable table;
  return table;
}

// The table of this process: one inherited over a fork belongs to the parent (its descriptions are the parent's).
std::vector<LockedFile>& FilesOfProcess(PrivateLockTable& t) {
  if (t.process != getpid()) {
    for (LockedFile& f : t.files) close(f.fd);
    t.files.clear();
    t.process = getpid();
  }
  return t.files;
}

uint64_t LastOf(uint64_t start, uint64_t length) {
  if (start > kLastByte) start = kLastByte;
  if (length == 0 || length - 1 > kLastByte - start) return kLastByte;
  return start + length - 1;
}

short TypeOf(int strength) { return strength == 2 ? F_WRLCK : strength == 1 ? F_RDLCK : F_UNLCK; }

int SetOfd(int fd, int strength, uint64_t first, uint64_t last) {
  uint64_t length = last == kLastByte ? 0 : last - first + 1;
  return FcntlLock(fd, F_OFD_SETLK, TypeOf(strength), first, length);
}

// The pieces of [first, last] and the strongest lock the task's handles hold on each.
struct Piece {
  uint64_t first, last;
  int strength;
};
std::vector<Piece> PiecesOf(const LockedFile& f, uint64_t first, uint64_t last) {
  std::vector<uint64_t> cuts{first};
  for (const OwnRange& r : f.ranges) {
    if (r.last < first || r.first > last) continue;
    if (r.first > first) cuts.push_back(r.first);
    if (r.last < last) cuts.push_back(r.last + 1);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<Piece> pieces;
  for (size_t i = 0; i < cuts.size(); ++i) {
    uint64_t a = cuts[i], b = i + 1 < cuts.size() ? cuts[i + 1] - 1 : last;
    int strength = 0;
    for (const OwnRange& r : f.ranges)
      if (r.first <= a && a <= r.last && r.strength > strength) strength = r.strength;
    if (!pieces.empty() && pieces.back().strength == strength) pieces.back().last = b;
    else pieces.push_back({a, b, strength});
  }
  return pieces;
}

// Puts the description's locks over [first, last] back to what the handles' ranges hold (downgrades and unlocks
// never wait).
void Settle(LockedFile& f, uint64_t first, uint64_t last) {
  for (const Piece& p : PiecesOf(f, first, last)) SetOfd(f.fd, p.strength, p.first, p.last);
}

LockedFile* FileFor(std::vector<LockedFile>& files, int fd, bool make) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  for (LockedFile& f : files)
    if (f.device == st.st_dev && f.inode == st.st_ino) return &f;
  if (!make) return nullptr;
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  files.push_back(LockedFile{st.st_dev, st.st_ino, own, {}});
  return &files.back();
}

void DropIfUnused(std::vector<LockedFile>& files, LockedFile* f) {
  if (!f->ranges.empty() || f->waiting > 0) return;
  close(f->fd);
  files.erase(files.begin() + (f - files.data()));
}

// The range of the description that the kernel refused in the calling thread's last try (another process holds
// it), for the wait that follows.
struct KernelRefusal {
  bool set = false;
  bool direct = false;  // a lock of the descriptor's own description (print files), not of the task's
  int fd = -1;          // the handle's descriptor, open while its lock waits
  dev_t device = 0;
  ino_t inode = 0;
  int strength = 0;
  uint64_t first = 0, last = 0;
};
thread_local KernelRefusal t_refusal;

void NoteKernelRefusal(int fd, const LockedFile& f, int strength, uint64_t first, uint64_t last) {
  t_refusal = {true, false, fd, f.device, f.inode, strength, first, last};
}

// Takes a lock for the handle: 0, or -1 with errno (EAGAIN: another process holds it).
int OwnLock(FileHandle handle, int fd, int strength, uint64_t start, uint64_t length) {
  PrivateLockTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  std::vector<LockedFile>& files = FilesOfProcess(t);
  LockedFile* f = FileFor(files, fd, true);
  if (!f) return -1;
  uint64_t last = LastOf(start, length);
  std::vector<Piece> before = PiecesOf(*f, start, last);
  // As between one task's handles with in-process locks: a shared lock is refused under the task's own exclusive.
  for (const Piece& p : before) {
    if (strength == 1 && p.strength == 2) {
      DropIfUnused(files, f);
      errno = EAGAIN;
      return -1;
    }
  }
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].strength >= strength) continue;
    if (SetOfd(f->fd, strength, before[i].first, before[i].last) != 0) {
      int e = errno;
      NoteKernelRefusal(fd, *f, strength, before[i].first, before[i].last);
      for (size_t j = 0; j < i; ++j) SetOfd(f->fd, before[j].strength, before[j].first, before[j].last);
      DropIfUnused(files, f);
      errno = e;
      return -1;
    }
  }
  f->ranges.push_back({handle, start > kLastByte ? kLastByte : start, last, strength});
  return 0;
}

// Gives back the handle's locks over a range (all of them when everything is asked).
void OwnUnlock(FileHandle handle, int fd, uint64_t start, uint64_t length) {
  PrivateLockTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  std::vector<LockedFile>& files = FilesOfProcess(t);
  LockedFile* f = FileFor(files, fd, false);
  if (!f) return;
  uint64_t first = start > kLastByte ? kLastByte : start, last = LastOf(start, length);
  std::vector<OwnRange> kept;
  for (const OwnRange& r : f->ranges) {
    if (!(r.owner == handle) || r.last < first || r.first > last) {
      kept.push_back(r);
      continue;
    }
    if (r.first < first) kept.push_back({r.owner, r.first, first - 1, r.strength});
    if (r.last > last) kept.push_back({r.owner, last + 1, r.last, r.strength});
  }
  f->ranges = std::move(kept);
  Settle(*f, first, last);
  DropIfUnused(files, f);
  NoteLockReleased();
}

int PrivateLock(FileHandle handle, int fd, int command, int strength, uint64_t start, uint64_t length) {
  auto attempt = [&] { return OwnLock(handle, fd, strength, start, length) == 0 ? 0 : -1; };
  if (command != F_SETLKW) return attempt();
  int rc = WaitForLock(attempt, -1, kLockWaitForever);
  if (rc != 0 && errno == 0) errno = EAGAIN;
  return rc;
}

// --- Waiting ---------------------------------------------------------------------------------------------------

// How often a blocked wait looks at the task's stop (its time-out ends the block itself). A blocking lock is woken
// less often: the stop of a process comes as a signal, which ends the block at once, and every wake-up leaves a
// moment in which another signal to the task would find it outside the lock call.
constexpr int64_t kStopCheckNanos = 50'000'000;
constexpr int64_t kKernelStopCheckNanos = 1'000'000'000;

// The release signal of the process's lock tables: a count of releases and a condition variable. A waiter takes
// the count before its try and sleeps until it has changed, so a release between the try and the sleep is never
// lost.
struct ReleaseSignal {
  std::mutex mutex;
  std::condition_variable released;
  std::atomic<uint64_t> count{0};
  std::atomic<uint32_t> waiters{0};
};

ReleaseSignal& Releases() {
  static ReleaseSignal* signal = new ReleaseSignal();  // outlives every task thread
  return *signal;
}

// The releases of the calling thread (its own undoing of a refused try must not wake it).
thread_local uint64_t t_ownReleases = 0;

// Sleeps until another thread has released a lock since the count was `seen` and the thread's own count `ownSeen`.
// True when one came.
bool WaitForRelease(uint64_t seen, uint64_t ownSeen, int64_t untilNanos) {
  ReleaseSignal& r = Releases();
  std::unique_lock<std::mutex> guard(r.mutex);
  r.waiters.fetch_add(1);
  auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(untilNanos));
  bool released =
      r.released.wait_until(guard, until, [&] { return r.count.load() - seen > t_ownReleases - ownSeen; });
  r.waiters.fetch_sub(1);
  return released;
}

// The signal that interrupts a blocking lock of the waiting thread; its handler does nothing and is set without
// restart, so the lock call returns EINTR.
int WakeSignal() { return SIGRTMIN + 4; }

thread_local volatile sig_atomic_t t_woken = 0;  // the thread's timer has fired

void WakeOnly(int) { t_woken = 1; }

// Whether the wake signal is this layer's (it is set once, where nothing else handles the signal).
bool WakeSignalReady() {
  static const bool ready = [] {
    struct sigaction old {};
    if (sigaction(WakeSignal(), nullptr, &old) != 0) return false;
    if (old.sa_handler != SIG_DFL && old.sa_handler != WakeOnly) return false;
    struct sigaction action {};
    action.sa_handler = WakeOnly;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(WakeSignal(), &action, nullptr) == 0;
  }();
  return ready;
}

// The calling thread's timer, which sends it the wake signal.
struct ThreadTimer {
  bool made = false;
  timer_t id{};
  ~ThreadTimer() {
    if (made) timer_delete(id);
  }
  bool Arm(int64_t nanos) {
    if (!made) {
      struct sigevent event {};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = WakeSignal();
      event._sigev_un._tid = gettid();
      if (timer_create(CLOCK_MONOTONIC, &event, &id) != 0) return false;
      made = true;
    }
    // Repeating: a signal that comes before the lock call blocks is followed by another.
    struct itimerspec spec {};
    spec.it_value.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    if (nanos <= 0) spec.it_value.tv_nsec = 1;
    spec.it_interval = spec.it_value;
    return timer_settime(id, 0, &spec, nullptr) == 0;
  }
  void Disarm() {
    struct itimerspec off {};
    if (made) timer_settime(id, 0, &off, nullptr);
  }
};
thread_local ThreadTimer t_timer;

// How a blocking lock ended: granted, at the thread's timer, at another signal, or it could not block.
enum class Blocked { kGranted, kTimer, kSignal, kCannot };

// One blocking lock of a refused range, interrupted by the thread's timer at `untilNanos`.
Blocked BlockingLock(int fd, short type, uint64_t first, uint64_t last, int64_t untilNanos) {
  if (!WakeSignalReady()) return Blocked::kCannot;
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal());
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  t_woken = 0;
  if (!t_timer.Arm(untilNanos - SteadyNanos())) return Blocked::kCannot;
  int rc = FcntlLock(fd, F_OFD_SETLKW, type, first, last == kLastByte ? 0 : last - first + 1);
  int e = errno;
  t_timer.Disarm();
  if (rc == 0) return Blocked::kGranted;
  if (e != EINTR) return Blocked::kCannot;
  return t_woken ? Blocked::kTimer : Blocked::kSignal;
}

// Blocks on the range the kernel refused until it is granted (then the description goes back to what the task
// holds: the try that follows takes the lock by the rules) or until the thread's timer ends the block.
Blocked BlockOnKernelLock(const KernelRefusal& refusal, int64_t untilNanos) {
  if (refusal.direct) {
    Blocked b = BlockingLock(refusal.fd, TypeOf(refusal.strength), refusal.first, refusal.last, untilNanos);
    if (b == Blocked::kGranted) SetOfd(refusal.fd, 0, refusal.first, refusal.last);
    return b;
  }
  PrivateLockTable& t = Table();
  int fd;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    LockedFile* f = FileFor(FilesOfProcess(t), refusal.fd, true);
    if (!f || f->device != refusal.device || f->inode != refusal.inode) return Blocked::kCannot;
    f->waiting++;  // the description stays while the thread blocks on it
    fd = f->fd;
  }
  Blocked b = BlockingLock(fd, TypeOf(refusal.strength), refusal.first, refusal.last, untilNanos);
  std::lock_guard<std::mutex> guard(t.mutex);
  std::vector<LockedFile>& files = FilesOfProcess(t);
  for (LockedFile& f : files) {
    if (f.device != refusal.device || f.inode != refusal.inode) continue;
    if (b == Blocked::kGranted) Settle(f, refusal.first, refusal.last);
    f.waiting--;
    DropIfUnused(files, &f);
    break;
  }
  return b;
}

// The thread's waiter for ranges of shared files, armed while a wait of the thread tries. Waiter records are
// kept for other threads when a thread ends and never freed: a task that releases a range may wake a waiter after
// it has stopped waiting.
struct WaiterRecords {
  std::mutex mutex;
  std::vector<RangeWaiter*> free;
};
WaiterRecords& Records() {
  static WaiterRecords* records = new WaiterRecords();
  return *records;
}
struct ThreadWaiter {
  RangeWaiter* waiter = nullptr;
  RangeWaiter& Get() {
    if (!waiter) {
      WaiterRecords& r = Records();
      std::lock_guard<std::mutex> guard(r.mutex);
      if (r.free.empty()) {
        waiter = new RangeWaiter();
      } else {
        waiter = r.free.back();
        r.free.pop_back();
      }
    }
    return *waiter;
  }
  ~ThreadWaiter() {
    if (!waiter) return;
    UnregisterRangeWaiter(waiter, true);
    WaiterRecords& r = Records();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.free.push_back(waiter);
  }
};
thread_local ThreadWaiter t_threadWaiter;
thread_local bool t_rangeWaiterArmed = false;

// How long a waiter next in line stays awake for the release it expects before it sleeps again.
constexpr int64_t kStandbyNanos = 300'000;

// Sleeps until a release of the registered range or the time: true when released. A waiter put on standby (next in
// line) watches for its release awake for a moment, then sleeps again.
bool WaitForRange(RangeWaiter& w, int64_t untilNanos) {
  {
    std::unique_lock<std::mutex> guard(w.mutex);
    auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(untilNanos));
    w.wake.wait_until(guard, until, [&] { return w.released.load() || w.standby.load(); });
    if (w.released.load()) return true;
    if (!w.standby.load()) return false;
  }
  if (SpinUntil([&w] { return w.released.load(); }, std::min(untilNanos, SteadyNanos() + kStandbyNanos))) return true;
  std::lock_guard<std::mutex> guard(w.mutex);
  w.standby = false;
  return w.released.load();
}

}  // namespace

RangeWaiter* ArmedRangeWaiter() { return t_rangeWaiterArmed ? &t_threadWaiter.Get() : nullptr; }

LockWaiter::~LockWaiter() {
  UnregisterRangeWaiter(&t_threadWaiter.Get(), true);
  t_rangeWaiterArmed = false;
}

void NoteLockReleased() {
  ReleaseSignal& r = Releases();
  ++t_ownReleases;
  r.count.fetch_add(1);
  if (r.waiters.load() == 0) return;
  { std::lock_guard<std::mutex> guard(r.mutex); }
  r.released.notify_all();
}

void LockWaiter::Prepare() {
  ownSeen_ = t_ownReleases;
  seen_ = Releases().count.load();
  t_refusal.set = false;
  RangeWaiter& w = t_threadWaiter.Get();
  UnregisterRangeWaiter(&w, false);
  {
    std::lock_guard<std::mutex> guard(w.mutex);
    w.released = false;
    w.standby = false;
  }
  t_rangeWaiterArmed = true;
}

bool LockWaiter::Wait() {
  struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
  } keep;  // the caller reads the try's errno
  const KernelRefusal refusal = t_refusal;
  for (;;) {
    int64_t now = SteadyNanos();
    if (!started_) {
      started_ = true;
      endNanos_ = seconds_ == kLockWaitForever ? INT64_MAX : now + static_cast<int64_t>(seconds_) * 1'000'000'000;
    }
    if (now >= endNanos_ || LockWaitStopped()) return false;
    int64_t until = std::min(endNanos_, now + kStopCheckNanos);
    if (refusal.set) {
      Blocked b = BlockOnKernelLock(refusal, std::min(endNanos_, now + kKernelStopCheckNanos));
      if (b == Blocked::kGranted) return true;
      if (b == Blocked::kSignal && endAtSignal_) return false;
      if (b != Blocked::kCannot) continue;
      // No blocking lock to be had: the next release or the next check.
      WaitForRelease(seen_, ownSeen_, until);
      return true;
    }
    // Range locks between tasks: the next try follows a release of the range.
    if (RangeWaiter& w = t_threadWaiter.Get(); w.file) {
      if (WaitForRange(w, until)) return true;
      continue;
    }
    // A private handle's own ranges: the next try follows a release of the lock table.
    if (WaitForRelease(seen_, ownSeen_, until)) return true;
  }
}

void ForgetPrivateLocks(FileHandle handle) {
  PrivateLockTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  std::vector<LockedFile>& files = FilesOfProcess(t);
  for (size_t i = files.size(); i-- > 0;) {
    LockedFile& f = files[i];
    std::vector<OwnRange> kept, gone;
    for (const OwnRange& r : f.ranges) (r.owner == handle ? gone : kept).push_back(r);
    if (gone.empty()) continue;
    f.ranges = std::move(kept);
    for (const OwnRange& r : gone) Settle(f, r.first, r.last);
    DropIfUnused(files, &f);
    NoteLockReleased();
  }
}

int PrivateLockFile(FileHandle handle, int fd, int command, uint64_t offset, int whence) {
  return BusyOrOther(fd, PrivateLock(handle, fd, command, 2, WHOLE_FILE_LOCK_BYTE, 1), offset, whence);
}

int PrivateLockFileShared(FileHandle handle, int fd, int command, uint64_t offset, int whence) {
  return BusyOrOther(fd, PrivateLock(handle, fd, command, 1, WHOLE_FILE_LOCK_BYTE, 1), offset, whence);
}

int PrivateLockRegion(FileHandle handle, int fd, const DataFileDesc* desc, int command, uint64_t offset,
                      int whence) {
  return BusyOrOther(fd, PrivateLock(handle, fd, command, 2, desc->LockRegionStart, desc->LockRegionLength), offset,
                     whence);
}

int PrivateUnlockRegion(FileHandle handle, int fd, const DataFileDesc* desc, uint64_t offset, int whence) {
  OwnUnlock(handle, fd, desc->LockRegionStart, desc->LockRegionLength);
  if (offset == 0 || whence != SEEK_SET) lseek(fd, static_cast<off_t>(offset), whence);
  return 0;
}

int PrivateLockRecord(FileHandle handle, int fd, const DataFileDesc* desc, uint64_t offset, uint64_t length) {
  return PrivateLock(handle, fd, F_SETLK, 2, PrivateRecordPosition(desc, offset), length) == 0 ? 0 : -2;
}

int PrivateUnlockRecord(FileHandle handle, int fd, const DataFileDesc* desc, uint64_t offset, uint64_t length) {
  OwnUnlock(handle, fd, PrivateRecordPosition(desc, offset), length);
  return 0;
}

int FileLockExclusive(DataFileDesc* desc, int command, uint64_t offset, int whence) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) return LockRange(desc->Handle, WHOLE_FILE_LOCK_BYTE, 1, true) ? 0 : -1;
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateLockFile(desc->Handle, fd, command, offset, whence);
}

int FileLockShared(DataFileDesc* desc, int command, uint64_t offset, int whence) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) return LockRange(desc->Handle, WHOLE_FILE_LOCK_BYTE, 1, false) ? 0 : -1;
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateLockFileShared(desc->Handle, fd, command, offset, whence);
}

int FileLockRegion(DataFileDesc* desc, int command, uint64_t offset, int whence) {
  if (!desc || !desc->Handle || desc->LockRegionLength == 0) return -1;
  auto attempt = [&]() -> int {
    if (FileIsShared(desc->Handle))
      return LockRange(desc->Handle, desc->LockRegionStart, desc->LockRegionLength, true) ? 0 : -3;
    int fd = FileDescriptor(desc->Handle);
    return fd < 0 ? -1 : PrivateLockRegion(desc->Handle, fd, desc, F_SETLK, offset, whence);
  };
  // A wait polls, so that it ends with the file's lock time-out and when the task must stop. A time-out of 0 (the
  // client set none) waits as long as the lock is held.
  if (command != F_SETLKW) return attempt();
  return WaitForLock(attempt, -3, desc->LockTimeout == 0 ? kLockWaitForever : desc->LockTimeout);
}

int FileUnlockRegion(DataFileDesc* desc, uint64_t offset, int whence) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) {
    UnlockRange(desc->Handle, desc->LockRegionStart, desc->LockRegionLength);
    return 0;
  }
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateUnlockRegion(desc->Handle, fd, desc, offset, whence);
}

int FileLockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) {
    return LockRange(desc->Handle, offset + desc->LockRegionStart, length, true) ? 0 : -2;
  }
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateLockRecord(desc->Handle, fd, desc, offset, length);
}

int FileLockRecordShared(DataFileDesc* desc, uint64_t offset, uint64_t length) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) {
    return LockRange(desc->Handle, offset + desc->LockRegionStart, length, false) ? 0 : -2;
  }
  int fd = FileDescriptor(desc->Handle);
  if (fd < 0) return -1;
  return PrivateLock(desc->Handle, fd, F_SETLK, 1, PrivateRecordPosition(desc, offset), length) == 0 ? 0 : -2;
}

int FileUnlockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) {
    UnlockRange(desc->Handle, offset + desc->LockRegionStart, length);
    return 0;
  }
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateUnlockRecord(desc->Handle, fd, desc, offset, length);
}

int FileLockRecordTimed(DataFileDesc* desc, uint64_t offset, uint64_t length, uint32_t seconds) {
  return WaitForLock([&] { return FileLockRecord(desc, offset, length); }, -2, seconds);
}

int FdLockRegion(DataFileDesc* desc, int fd, int command, uint64_t offset, int whence) {
  if (!desc || fd < 0) return -1;
  // An open-file-description lock: it excludes the other tasks of this process as well as other processes, and
  // no other descriptor's close in this process can drop it.
  const uint64_t first = desc->LockRegionStart, last = LastOf(first, desc->LockRegionLength);
  auto attempt = [&] {
    int rc = FcntlLock(fd, F_OFD_SETLK, F_WRLCK, desc->LockRegionStart, desc->LockRegionLength);
    if (rc != 0 && (errno == EAGAIN || errno == EACCES)) t_refusal = {true, true, fd, 0, 0, 2, first, last};
    return BusyOrOther(fd, rc, offset, whence);
  };
  if (command != F_SETLKW) return attempt();
  // A signal to the task ends the wait, as it ends a stopped one.
  int rc = WaitForLock(attempt, -3, kLockWaitForever, true);
  if (rc == -3) errno = EINTR;
  return rc;
}

}  // namespace talfm
