#include "fileio/file_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "fileio/record_locks.h"

namespace talfm {

namespace {

constexpr useconds_t kLockPollMicros = 100;

int Fcntl(int fd, int command, short type, uint64_t start, uint64_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  return fcntl(fd, command, &lock);
}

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

// Repeats a lock attempt every poll interval while it is refused as busy: until it is granted or fails otherwise,
// until the time-out in seconds (kLockWaitForever: none) has passed, or until the task must stop (server forced
// down, stop asked of the task). The last attempt's result.
template <class Attempt>
int WaitForLock(Attempt attempt, int busy, uint32_t seconds) {
  const bool limited = seconds != kLockWaitForever;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limited ? seconds : 0);
  for (;;) {
    int result = attempt();
    if (result != busy) return result;
    if (LockWaitStopped() || (limited && std::chrono::steady_clock::now() >= end)) return result;
    usleep(kLockPollMicros);
  }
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
  return Fcntl(fd, F_OFD_SETLK, TypeOf(strength), first, length);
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
  if (!f->ranges.empty()) return;
  close(f->fd);
  files.erase(files.begin() + (f - files.data()));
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
}

int PrivateLock(FileHandle handle, int fd, int command, int strength, uint64_t start, uint64_t length) {
  auto attempt = [&] { return OwnLock(handle, fd, strength, start, length) == 0 ? 0 : -1; };
  if (command != F_SETLKW) return attempt();
  int rc = WaitForLock(attempt, -1, kLockWaitForever);
  if (rc != 0 && errno == 0) errno = EAGAIN;
  return rc;
}

}  // namespace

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
  int ofdCommand = command == F_SETLKW ? F_OFD_SETLKW : F_OFD_SETLK;
  return BusyOrOther(fd, Fcntl(fd, ofdCommand, F_WRLCK, desc->LockRegionStart, desc->LockRegionLength), offset,
                     whence);
}

}  // namespace talfm
