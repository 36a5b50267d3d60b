#include "fileio/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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

}  // namespace

int PrivateLockFile(int fd, int command, uint64_t offset, int whence) {
  return BusyOrOther(fd, Fcntl(fd, command, F_WRLCK, WHOLE_FILE_LOCK_BYTE, 1), offset, whence);
}

int PrivateLockFileShared(int fd, int command, uint64_t offset, int whence) {
  return BusyOrOther(fd, Fcntl(fd, command, F_RDLCK, WHOLE_FILE_LOCK_BYTE, 1), offset, whence);
}

int PrivateLockRegion(int fd, const DataFileDesc* desc, int command, uint64_t offset, int whence) {
  return BusyOrOther(fd, Fcntl(fd, command, F_WRLCK, desc->LockRegionStart, desc->LockRegionLength), offset, whence);
}

int PrivateUnlockRegion(int fd, const DataFileDesc* desc, uint64_t offset, int whence) {
  if (Fcntl(fd, F_SETLK, F_UNLCK, desc->LockRegionStart, desc->LockRegionLength) != 0) return -2;
  if (offset == 0 || whence != SEEK_SET) lseek(fd, static_cast<off_t>(offset), whence);
  return 0;
}

int PrivateLockRecord(int fd, const DataFileDesc* desc, uint64_t offset, uint64_t length) {
  return Fcntl(fd, F_SETLK, F_WRLCK, PrivateRecordPosition(desc, offset), length) == 0 ? 0 : -2;
}

int PrivateUnlockRecord(int fd, const DataFileDesc* desc, uint64_t offset, uint64_t length) {
  return Fcntl(fd, F_SETLK, F_UNLCK, PrivateRecordPosition(desc, offset), length) == 0 ? 0 : -2;
}

int FileLockExclusive(DataFileDesc* desc, int command, uint64_t offset, int whence) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) return LockRange(desc->Handle, WHOLE_FILE_LOCK_BYTE, 1, true) ? 0 : -1;
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateLockFile(fd, command, offset, whence);
}

int FileLockShared(DataFileDesc* desc, int command, uint64_t offset, int whence) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) return LockRange(desc->Handle, WHOLE_FILE_LOCK_BYTE, 1, false) ? 0 : -1;
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateLockFileShared(fd, command, offset, whence);
}

int FileLockRegion(DataFileDesc* desc, int command, uint64_t offset, int whence) {
  if (!desc || !desc->Handle || desc->LockRegionLength == 0) return -1;
  auto attempt = [&]() -> int {
    if (FileIsShared(desc->Handle))
      return LockRange(desc->Handle, desc->LockRegionStart, desc->LockRegionLength, true) ? 0 : -3;
    int fd = FileDescriptor(desc->Handle);
    return fd < 0 ? -1 : PrivateLockRegion(fd, desc, F_SETLK, offset, whence);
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
  return fd < 0 ? -1 : PrivateUnlockRegion(fd, desc, offset, whence);
}

int FileLockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) {
    return LockRange(desc->Handle, offset + desc->LockRegionStart, length, true) ? 0 : -2;
  }
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateLockRecord(fd, desc, offset, length);
}

int FileUnlockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length) {
  if (!desc || !desc->Handle) return -1;
  if (FileIsShared(desc->Handle)) {
    UnlockRange(desc->Handle, offset + desc->LockRegionStart, length);
    return 0;
  }
  int fd = FileDescriptor(desc->Handle);
  return fd < 0 ? -1 : PrivateUnlockRecord(fd, desc, offset, length);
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
