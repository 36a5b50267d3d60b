// Whole-file, region and record locks of a data file descriptor.
//
// On a shared handle (talfm) the locks are in-process range locks between tasks; the file itself is locked
// against other processes by its open. On a private handle (talfm-fork) they are open-file-description locks,
// one description per file and process.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"

namespace talfm {

// Results: 0 granted; -1 refused or no handle; -2, -3 and -4 as documented per call.
int FileLockExclusive(DataFileDesc* desc, int command, uint64_t offset, int whence);
int FileLockShared(DataFileDesc* desc, int command, uint64_t offset, int whence);
// With F_SETLKW retried every 100 microseconds until granted, until the descriptor's lock time-out (seconds; 0 and
// 0xFFFFFFFF: none) has passed or until the task must stop (then -3); otherwise -3 when refused.
int FileLockRegion(DataFileDesc* desc, int command, uint64_t offset, int whence);
int FileUnlockRegion(DataFileDesc* desc, uint64_t offset, int whence);
// -2 when refused.
int FileLockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length);
int FileUnlockRecord(DataFileDesc* desc, uint64_t offset, uint64_t length);
// Retried until granted, until the seconds have passed or until the task must stop.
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
