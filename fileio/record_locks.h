// Record locks, the update lock and the lock byte of a data file descriptor.
//
// Clients that share a data file lock it at four grains, all kept per descriptor: the whole-file lock of the open
// mode, the update lock (an exclusive lock over the descriptor's lock region, held while a shared file is changed
// or its end of file is read), the lock byte (one byte just past the lock region, taken by the index engines, by
// multi-file locks of files with record locking and by changes of such files), and record locks (one byte at the
// start of each locked record, held by a task across requests). All of them go through the lock operations of the
// file layer: between tasks of one process they are in-process range locks, between processes fcntl locks.
//
// Every wait blocks until the holder releases (WaitForLock of the file layer); the waits without end also stop
// when the task's StopCheck callback says so (server force flag, stop request of the task) and then report the
// lock as busy.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/file_locks.h"

namespace talfm {

// The plain result of a read whose record another task has locked.
constexpr ErrorCode RecordBusy = 2048;

constexpr uint32_t kRecordLockPoolBlockRecords = 1000;

struct RecordLock {
  RecordLock* next = nullptr;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// Flags of TxtTakeUpdateLock and TxtLockForUpdate.
constexpr uint32_t kUpdateLockTake = 0x1;    // take the update lock
constexpr uint32_t kUpdateLockWait = 0x2;    // wait for it
constexpr uint32_t kUpdateLockFilepi = 0x4;  // taken for a multi-file lock (re-reads an index's control area)

// True when the task's stop callback asks a lock wait to give up.
bool LockWaitStopped();

// The task's record-lock pool.
ErrorCode RecLockPoolGrow(uint32_t records);
RecordLock* RecLockAlloc();
int RecLockFree(RecordLock* lock);
// Releases every block of the calling task's pool (task end).
void RecLockPoolRelease();

// 0 granted; non-zero refused; -1 no handle.
int RecLockTake(DataFileDesc* desc, uint64_t offset, uint64_t length, bool wait, uint32_t timeout);
RecordLock* RecLockFind(DataFileDesc* desc, uint64_t offset);
// 0 (held now or already); -1 busy; -2 no memory.
int RecLock(DataFileDesc* desc, uint64_t offset, uint64_t length);
int RecLockNoWait(DataFileDesc* desc, uint64_t offset, uint64_t length);
void RecUnlock(DataFileDesc* desc, uint64_t offset);
void RecUnlockFrom(DataFileDesc* desc, uint64_t offset);
void RecUnlockAll(DataFileDesc* desc);
// Read-time locks. RecLockAtRead gives 0, or RecordBusy when the wait was stopped.
int RecLockAtRead(DataFileDesc* desc, uint64_t offset);
void RecUndoReadLock(DataFileDesc* desc);
// 0, RecordBusy or U33.
ErrorCode RecLockAfterRead(DataFileDesc* desc, uint64_t recordStart);
ErrorCode RecReleaseShared(DataFileDesc* desc);
ErrorCode RecReleaseSharedCmd(DataFileDesc* desc);
ErrorCode RecReleaseSingle(DataFileDesc* desc);
ErrorCode RecReleaseSingleCmd(DataFileDesc* desc);
void RecReleaseAfterWrite(DataFileDesc* desc);
ErrorCode TxtUnlock(DataFileDesc* desc);

// 0, A04 (not shared or under a multi-file lock) or A05 (no record locking).
ErrorCode TxtCheckUpdate(DataFileDesc* desc);
// 0, -3 busy, or the MapErrno code.
int TxtTakeUpdateLock(DataFileDesc* desc, uint32_t flags);
int TxtLockForUpdate(DataFileDesc* desc, uint32_t flags);
ErrorCode TxtRefreshEof(DataFileDesc* desc);
// 0, or -1 when the end-of-file seek fails; -3 when the wait was stopped.
int TakeLockByte(DataFileDesc* desc);
// One try: 0, -3 busy, -1 as TakeLockByte.
int TryLockByte(DataFileDesc* desc);
// The lock byte shared, for a read: readers share it, a change holds it alone. Results as TakeLockByte.
int TakeLockByteShared(DataFileDesc* desc);
int ReleaseLockByte(DataFileDesc* desc);
int AamTakeLockByte(DataFileDesc* desc);
int AamReleaseLockByte(DataFileDesc* desc);
// The locks of one change of an index over a shared data file, the same for every writer (ISI, AAM and file
// lists), taken only when no multi-file lock of the task holds the file: without record locking the update lock
// first (it may wait long for other clients' record locks), then in every case the lock byte, which is only ever
// held for one operation. Clients with and without record locking so exclude each other, and since a task that
// holds the lock byte never waits for the update lock, they cannot wait for each other in a circle.
// A read of an index (ISI and AAM alike) takes the lock byte shared: readers share it, and no reader runs while a
// change holds it, so a read sees every change whole.
struct IndexChangeLocks {
  bool updateLock = false;
  bool lockByte = false;
  bool shared = false;  // the lock byte is taken for a read
};
// 0, RecordBusy when a wait was stopped, or the error; on a failure nothing stays held.
ErrorCode TakeIndexChangeLocks(DataFileDesc* desc, IndexChangeLocks& held);
// The lock byte of a read, shared: 0, RecordBusy or the error.
ErrorCode TakeIndexReadLock(DataFileDesc* desc, IndexChangeLocks& held);
// The lock byte alone again after a pause, of the kind it was taken as (exclusive for a change, shared for a
// read): 0, RecordBusy or the error.
ErrorCode TakeIndexLockByte(DataFileDesc* desc, IndexChangeLocks& held);
// The lock byte goes; an update lock held beside it stays.
void ReleaseIndexLockByte(DataFileDesc* desc, IndexChangeLocks& held);
// The lock byte, then the update lock with the data buffer and the index written: 0 or the failure of the flush.
ErrorCode ReleaseIndexChangeLocks(DataFileDesc* desc, IndexChangeLocks& held);

// The lock byte beside the update lock of a text writer without record locking (the policy above, for the text
// layer's change locks): taken with a wait (0, RecordBusy or the error) and given back, the update lock staying.
ErrorCode TxtTakeChangeLockByte(DataFileDesc* desc);
void TxtReleaseChangeLockByte(DataFileDesc* desc);

// Lock and unlock from the offset to the end of the lock region (cutting a file). 0, or -3 when stopped.
int TxtLockRange(DataFileDesc* desc, uint64_t offset);
int TxtUnlockRange(DataFileDesc* desc, uint64_t offset);

// Whether a multi-file lock of the task covers the descriptor (its own flags, or a chained descriptor of the
// same file).
bool UnderFilepi(const DataFileDesc* desc);

}  // namespace talfm
