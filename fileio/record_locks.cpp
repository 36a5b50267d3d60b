/*
 * Keeps a task's locks on a shared data file and the records that remember them. Record locks are
 * taken through the file layer and listed in the descriptor's HeldLocks; their RecordLock nodes
 * come from a pool of blocks that hangs on the task's file handler state. Reads either list their
 * lock there or note it only in the descriptor's read-lock fields, and the flags tell the release
 * code which it was. Index and text changes take the update lock before the lock byte and give
 * them back in the opposite order. Code that takes the lock byte or update lock also refreshes the
 * known end of file.
 */
#include "fileio/record_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_locks.h"
#include "fileio/filepi.h"
#include "fileio/task_context.h"
#include "fileio/transactions.h"
#include "fileio/txt_open.h"

namespace talfm {

namespace {

// The high byte is the ASCII letter and the low byte holds the two digits as hex digits: 0x5533 is
// 0x55 'U' and 33, so U33.
constexpr ErrorCode kErrNotShared = 0x4104;     // A04
constexpr ErrorCode kErrNoRecordLocks = 0x4105;  // A05
constexpr ErrorCode kErrPoolMemory = 0x5509;     // U09
constexpr ErrorCode kErrLockMemory = 0x5533;     // U33

// One block of the task's record-lock pool.
struct PoolBlock {
  PoolBlock* next = nullptr;
  uint32_t recordSize = sizeof(RecordLock);
  uint32_t blockBytes = 0;
  // One past the last record; RecLockFree tells by the range from records() to end which block
  // owns a record.
  RecordLock* end = nullptr;
  RecordLock* freeHead = nullptr;
  RecordLock* records() { return reinterpret_cast<RecordLock*>(this + 1); }
};

FileHandlerState* State() { return CurrentFileHandlerState(); }

// Gives a reference, so callers can replace the head as well as read it. Without a bound state the
// list is the thread's own, and blocks grown there are not seen once a state is bound.
PoolBlock*& PoolHead() {
  static thread_local PoolBlock* unbound = nullptr;
  FileHandlerState* s = State();
  return s ? reinterpret_cast<PoolBlock*&>(s->RecordLockPool) : unbound;
}

void* PoolAlloc(size_t size) {
  TaskContext* c = CurrentTaskContext();
  if (c && c->Callbacks.Alloc) return c->Callbacks.Alloc(size);
  return std::malloc(size);
}

// Must meet the same callback slots as PoolAlloc did, or a block would go back to an allocator
// that did not supply it.
void PoolFreeBlock(void* block) {
  TaskContext* c = CurrentTaskContext();
  if (c && c->Callbacks.Free) c->Callbacks.Free(block);
  else std::free(block);
}

bool SingleLock(const DataFileDesc* d) { return (d->FlagsG & kFlagGSingleLock) != 0; }
bool RecordLocking(const DataFileDesc* d) { return (d->FlagsF & kFlagFRecordLocking) != 0; }
// The exclusive bit wins: a mode with both bits set does not count as shared.
bool IsShared(const DataFileDesc* d) { return !(d->OpenMode & kModeExclusive) && (d->OpenMode & kModeShared); }

// FilepiCovers answers 0 when the descriptor is covered; it is asked only when the task has a
// chain.
bool ChainCovers(const DataFileDesc* d) {
  FileHandlerState* s = State();
  return s && s->FilepiChain && FilepiCovers(d, nullptr) == 0;
}

// Seeks to the end through the transaction layer; a size above the known end of file becomes the end of file.
int RefreshEof(DataFileDesc* d) {
  int64_t size = TxSeek(d->Handle, 0, SEEK_END);
  if (size < 0) return -1;
  // The known end only grows here: with 500 known, a size of 800 makes it 800 and clears the
  // at-end mark, while a size of 300 changes nothing.
  if (static_cast<uint64_t>(size) > d->EndOfFile) {
    d->EndOfFile = static_cast<uint64_t>(size);
    d->FlagsB &= static_cast<uint8_t>(~kFlagBAtEof);
  }
  return 0;
}

// Walks the links rather than the nodes, so the first entry needs no special case. A lock that is
// not in the list leaves it unchanged.
void Unlink(DataFileDesc* d, RecordLock* lock) {
  for (RecordLock** link = &d->HeldLocks; *link; link = &(*link)->next) {
    if (*link == lock) {
      *link = lock->next;
      lock->next = nullptr;
      return;
    }
  }
}

}  // namespace

bool LockWaitStopped() {
  TaskContext* c = CurrentTaskContext();
  return c && c->Callbacks.StopCheck && c->Callbacks.StopCheck() != 0;
}

// The descriptor's own flags answer first; the task's chain is searched only when neither is set.
bool UnderFilepi(const DataFileDesc* d) {
  if (!d) return false;
  if ((d->FlagsA & kFlagAUpdateLockFilepi) || (d->FlagsG & kFlagGLockByteFilepi)) return true;
  return ChainCovers(d);
}

// ---------------------------------------------------------------------------------------------------------------
// Pool.

ErrorCode RecLockPoolGrow(uint32_t records) {
  if (records == 0) records = kRecordLockPoolBlockRecords;
  // Header and records share one allocation, with the records starting directly behind the header,
  // so one free releases both.
  size_t bytes = sizeof(PoolBlock) + static_cast<size_t>(records) * sizeof(RecordLock);
  void* memory = PoolAlloc(bytes);
  if (!memory) return kErrPoolMemory;
  PoolBlock* block = new (memory) PoolBlock();
  block->blockBytes = static_cast<uint32_t>(bytes);
  RecordLock* first = block->records();
  block->end = first + records;
  for (uint32_t i = 0; i < records; ++i) {
    RecordLock* r = new (first + i) RecordLock();
    // Threads the free list in address order: with 3 records, 0 points to 1, 1 to 2, and 2 ends
    // the list.
    r->next = i + 1 < records ? first + i + 1 : nullptr;
  }
  block->freeHead = first;
  // The new block goes in front, so RecLockAlloc looks there before the older, used-up blocks.
  block->next = PoolHead();
  PoolHead() = block;
  return 0;
}

RecordLock* RecLockAlloc() {
  // The first round searches the existing blocks and grows the pool if all are used up; the second
  // takes a record from the new block.
  for (int round = 0; round < 2; ++round) {
    for (PoolBlock* b = PoolHead(); b; b = b->next) {
      if (RecordLock* r = b->freeHead) {
        b->freeHead = r->next;
        *r = RecordLock();
        return r;
      }
    }
    if (round == 0 && RecLockPoolGrow(kRecordLockPoolBlockRecords) != 0) return nullptr;
  }
  return nullptr;
}

// Finds the owning block by address, and gives -2 for a record of no block. Unlink the record
// first, or save its next, because the free list reuses that field.
int RecLockFree(RecordLock* lock) {
  for (PoolBlock* b = PoolHead(); b; b = b->next) {
    if (lock >= b->records() && lock < b->end) {
      lock->next = b->freeHead;
      b->freeHead = lock;
      return 0;
    }
  }
  return -2;
}

void RecLockPoolRelease() {
  PoolBlock* b = PoolHead();
  // Records still listed in a descriptor's HeldLocks lie inside these blocks, so those lists must
  // not be used after this.
  PoolHead() = nullptr;
  while (b) {
    PoolBlock* next = b->next;
    b->~PoolBlock();
    PoolFreeBlock(b);
    b = next;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Record locks.

int RecLockTake(DataFileDesc* d, uint64_t offset, uint64_t length, bool wait, uint32_t timeout) {
  if (!d || !d->Handle) return -1;
  // A timeout of 0 means one attempt, even when wait is set.
  if (!wait || timeout == 0) return FileLockRecord(d, offset, length);
  return FileLockRecordTimed(d, offset, length, timeout);
}

// Matches the exact start only: a lock of 10 bytes at 100 is found for 100, not for 105.
RecordLock* RecLockFind(DataFileDesc* d, uint64_t offset) {
  for (RecordLock* l = d ? d->HeldLocks : nullptr; l; l = l->next)
    if (l->offset == offset) return l;
  return nullptr;
}

// A lock just taken on the file, kept in the descriptor's list (in record, or a new record): 0, or -2 when no record
// can be had (the file lock is given back).
static int KeepRecordLock(DataFileDesc* d, RecordLock* record, uint64_t offset, uint64_t length) {
  RecordLock* rec = record ? record : RecLockAlloc();
  if (!rec) {
    FileUnlockRecord(d, offset, length);
    return -2;
  }
  rec->offset = offset;
  rec->length = static_cast<uint32_t>(length);
  rec->next = d->HeldLocks;
  d->HeldLocks = rec;
  return 0;
}

// Takes and lists a record lock, waiting only if the descriptor asks for it. A lock already listed
// at the offset is enough, whatever its length.
int RecLock(DataFileDesc* d, uint64_t offset, uint64_t length) {
  if (RecLockFind(d, offset)) {
    d->FlagsG |= kFlagGLockTakenForRead;
    return 0;
  }
  RecordLock* reuse = nullptr;
  if (SingleLock(d) && d->HeldLocks) {
    // Taking a lock gives up the previous one; its record is kept for the new lock.
    reuse = d->HeldLocks;
    // In single-lock mode the old locks go before the new one is asked for, so the task does not
    // wait while holding them. If the new lock is refused, the old ones are not restored.
    d->HeldLocks = nullptr;
    for (RecordLock* l = reuse; l;) {
      // RecLockFree overwrites next with the free-list link, so it is read beforehand.
      RecordLock* next = l->next;
      FileUnlockRecord(d, l->offset, l->length);
      if (l != reuse) RecLockFree(l);
      l = next;
    }
    reuse->next = nullptr;
  }
  int rc = RecLockTake(d, offset, length, (d->FlagsG & kFlagGWaitWhenLocked) != 0, d->LockTimeout);
  if (rc != 0) {
    // The reused record is already off the descriptor's list; without this it would be lost to the
    // pool.
    if (reuse) RecLockFree(reuse);
    return -1;
  }
  if (int rc = KeepRecordLock(d, reuse, offset, length); rc != 0) return rc;
  d->FlagsG |= kFlagGLockTakenForRead;
  return 0;
}

// One attempt that keeps the other locks even in single-lock mode and does not set the
// taken-for-read flag.
int RecLockNoWait(DataFileDesc* d, uint64_t offset, uint64_t length) {
  if (!d || !d->Handle) return -1;
  RecordLock* held = RecLockFind(d, offset);
  // A listed lock must be long enough: 1 byte held does not answer a request for 10. The longer
  // lock then gets its own entry at the head, where RecLockFind meets it first.
  if (held && held->length >= length) return 0;
  if (FileLockRecord(d, offset, length) != 0) return -1;
  return KeepRecordLock(d, nullptr, offset, length);
}

void RecUnlock(DataFileDesc* d, uint64_t offset) {
  if (!d) return;
  RecordLock* l = RecLockFind(d, offset);
  if (!l) {
    // A lock taken at read time is not listed.
    FileUnlockRecord(d, offset, 1);
    return;
  }
  FileUnlockRecord(d, l->offset, l->length);
  Unlink(d, l);
  RecLockFree(l);
}

// Goes by the start of each lock: with locks at 100, 200 and 300, offset 200 releases the last
// two.
void RecUnlockFrom(DataFileDesc* d, uint64_t offset) {
  if (!d) return;
  for (RecordLock* l = d->HeldLocks; l;) {
    RecordLock* next = l->next;
    if (l->offset >= offset) {
      FileUnlockRecord(d, l->offset, l->length);
      Unlink(d, l);
      RecLockFree(l);
    }
    l = next;
  }
}

void RecUnlockAll(DataFileDesc* d) {
  if (!d) return;
  RecordLock* l = d->HeldLocks;
  // The list is detached first, so the descriptor no longer points at records that go back to the
  // pool.
  d->HeldLocks = nullptr;
  while (l) {
    RecordLock* next = l->next;
    // Without a handle there is no file lock to give back, but the records still return to the
    // pool.
    if (d->Handle) FileUnlockRecord(d, l->offset, l->length);
    RecLockFree(l);
    l = next;
  }
}

// Locks one byte at the record start without listing it; ReadLockHeldPosition and the flag
// remember it for RecUndoReadLock. If the task already lists a lock there, state 2 records that
// this read took nothing.
int RecLockAtRead(DataFileDesc* d, uint64_t offset) {
  d->ReadLockPosition = offset;
  if (RecLockFind(d, offset)) {
    d->ReadLockState = 2;
    return 0;
  }
  if (SingleLock(d)) RecUnlockAll(d);
  if (RecLockTake(d, offset, 1, true, kLockWaitForever) != 0) return RecordBusy;
  d->ReadLockHeldPosition = offset;
  d->FlagsE |= kFlagEReadHoldsLock;
  d->FlagsG |= kFlagGLockTakenForRead;
  return 0;
}

// State 1 means the read's own unlisted byte, which is released. State 2 means a listed lock,
// which stays unless the descriptor is in single-lock mode.
void RecUndoReadLock(DataFileDesc* d) {
  if (d->ReadLockState == 1) {
    if (d->FlagsE & kFlagEReadHoldsLock) FileUnlockRecord(d, d->ReadLockHeldPosition, 1);
    d->FlagsE &= static_cast<uint8_t>(~kFlagEReadHoldsLock);
  } else if (d->ReadLockState == 2) {
    if (SingleLock(d)) RecUnlockAll(d);
  }
  d->ReadLockState = 0;
}

// Moves the read's lock to the record just found. With a read-time lock pending, it is undone and
// taken anew with an endless wait; otherwise the last read's lock goes and RecLock takes a listed
// one. A start at or past the end of file, such as 1000 with an end of 1000, is not locked.
ErrorCode RecLockAfterRead(DataFileDesc* d, uint64_t recordStart) {
  if (d->ReadLockState == 1 || d->ReadLockState == 2) {
    RecUndoReadLock(d);
    if (recordStart >= d->EndOfFile) return 0;
    // Set before the call, because RecLockAtRead changes it to 2 when the record is already
    // listed.
    d->ReadLockState = 1;
    return RecLockAtRead(d, recordStart) == 0 ? 0 : RecordBusy;
  }
  // ReadLockPosition still names the previous record here, so this must come before it is
  // overwritten below.
  if (d->FlagsG & kFlagGLockTakenForRead) RecUnlock(d, d->ReadLockPosition);
  d->FlagsG &= static_cast<uint8_t>(~kFlagGLockTakenForRead);
  if (recordStart >= d->EndOfFile) return 0;
  d->ReadLockPosition = recordStart;
  int rc = RecLock(d, recordStart, 1);
  if (rc == -2) return kErrLockMemory;
  if (rc == -1) {
    FileHandlerState* s = State();
    // Marks the busy record in the task's state as well as in the result.
    if (s) s->ConditionBytes[1] = 1;
    return RecordBusy;
  }
  return 0;
}

ErrorCode RecReleaseShared(DataFileDesc* d) {
  if (d && IsShared(d) && SingleLock(d) && !UnderFilepi(d)) RecUnlockAll(d);
  return 0;
}

ErrorCode RecReleaseSharedCmd(DataFileDesc* d) { return RecReleaseShared(d); }

ErrorCode RecReleaseSingle(DataFileDesc* d) {
  if (d && SingleLock(d)) RecUnlockAll(d);
  return 0;
}

ErrorCode RecReleaseSingleCmd(DataFileDesc* d) { return RecReleaseSingle(d); }

// Only for a descriptor that TxtCheckUpdate has marked to lock for the operation; the mark itself
// stays set.
void RecReleaseAfterWrite(DataFileDesc* d) {
  if (d && SingleLock(d) && (d->FlagsF & kFlagFLockForOperation) && d->HeldLocks) RecUnlockAll(d);
}

ErrorCode TxtUnlock(DataFileDesc* d) {
  RecUnlockAll(d);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Update lock and lock byte.

ErrorCode TxtCheckUpdate(DataFileDesc* d) {
  // The read-lock state is cleared even when the checks below refuse the update.
  d->ReadLockState = 0;
  if (!IsShared(d) || UnderFilepi(d)) return kErrNotShared;
  if (!RecordLocking(d)) return kErrNoRecordLocks;
  d->FlagsF |= kFlagFLockForOperation;
  return 0;
}

int TxtTakeUpdateLock(DataFileDesc* d, uint32_t flags) {
  // A chained multi-file lock already covers the file, so nothing is locked and the held mark is
  // not set.
  if (ChainCovers(d)) return 0;
  int rc = FileLockRegion(d, (flags & kUpdateLockWait) ? F_SETLKW : F_SETLK, d->CurrentPosition, SEEK_SET);
  if (rc == -3) return -3;
  if (rc != 0) {
    // EBADF stands in when the failed call left errno at 0.
    SetTaskErrno(errno ? errno : EBADF);
    return MapErrno();
  }
  d->FlagsE |= kFlagEUpdateLockHeld;
  return 0;
}

// Without kUpdateLockTake only the end of file is refreshed. The refresh follows the lock, so the
// size read includes what the previous holder appended.
int TxtLockForUpdate(DataFileDesc* d, uint32_t flags) {
  if (flags & kUpdateLockTake) {
    int rc = TxtTakeUpdateLock(d, flags);
    if (rc) return rc;
  }
  return TxtRefreshEof(d);
}

ErrorCode TxtRefreshEof(DataFileDesc* d) {
  if (RefreshEof(d) != 0) {
    SetTaskErrno(errno);
    return MapErrno();
  }
  return 0;
}

namespace {

// The lock byte, exclusive (a change) or shared (a read).
int LockByte(DataFileDesc* d, bool wait, bool exclusive) {
  if (!d || !d->Handle) return -1;
  // A multi-file lock already has the byte; only the mark is set.
  if (d->FlagsG & kFlagGLockByteFilepi) {
    d->FlagsE |= kFlagEUpdateLockHeld;
  } else if (!ChainCovers(d)) {
    auto attempt = [&] {
      return exclusive ? FileLockRecord(d, d->LockBytePosition, 1) : FileLockRecordShared(d, d->LockBytePosition, 1);
    };
    // A timeout of 0 makes this a single try. A refusal or stopped wait becomes -3, while -1 stays
    // a real failure.
    int rc = WaitForLock(attempt, -2, wait ? kLockWaitForever : 0);
    if (rc == -1) return -1;
    if (rc != 0) return -3;
    d->FlagsE |= kFlagEUpdateLockHeld;
  }
  // Read after the lock is granted, since another task may have extended the file during the wait.
  // A failed seek gives -1 with the byte still held.
  return RefreshEof(d);
}

}  // namespace

int TakeLockByte(DataFileDesc* d) { return LockByte(d, true, true); }
int TryLockByte(DataFileDesc* d) { return LockByte(d, false, true); }
int TakeLockByteShared(DataFileDesc* d) { return LockByte(d, true, false); }

int ReleaseLockByte(DataFileDesc* d) {
  if (!d) return 0;
  if (d->FlagsG & kFlagGLockByteFilepi) {
    d->FlagsE &= static_cast<uint8_t>(~kFlagEUpdateLockHeld);
    return 0;
  }
  // An update lock that belongs to a multi-file lock keeps both the byte and the mark.
  if ((d->FlagsE & kFlagEUpdateLockHeld) && !(d->FlagsA & kFlagAUpdateLockFilepi)) {
    if (d->Handle) FileUnlockRecord(d, d->LockBytePosition, 1);
    d->FlagsE &= static_cast<uint8_t>(~kFlagEUpdateLockHeld);
  }
  return 0;
}

int AamTakeLockByte(DataFileDesc* d) { return TakeLockByte(d); }
int AamReleaseLockByte(DataFileDesc* d) { return ReleaseLockByte(d); }

ErrorCode TakeIndexLockByte(DataFileDesc* d, IndexChangeLocks& held) {
  // Cleared so that an errno left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  int rc = held.shared ? TakeLockByteShared(d) : TakeLockByte(d);
  if (rc == -3) return RecordBusy;
  if (rc != 0) {
    if (errno == 0) errno = EBADF;
    return MapErrno();
  }
  held.lockByte = true;
  return 0;
}

ErrorCode TakeIndexReadLock(DataFileDesc* d, IndexChangeLocks& held) {
  held.shared = true;
  return TakeIndexLockByte(d, held);
}

ErrorCode TakeIndexChangeLocks(DataFileDesc* d, IndexChangeLocks& held) {
  held.shared = false;
  // Both marks in held stay false here, so the later release has nothing to give back.
  if (!IsShared(d) || UnderFilepi(d)) return 0;
  // Without record locking the update lock comes first; asking for it while holding the lock byte
  // would break the order that prevents circular waits.
  if (!RecordLocking(d)) {
    int rc = TxtLockForUpdate(d, kUpdateLockTake | kUpdateLockWait);
    if (rc == -3) return RecordBusy;
    if (rc != 0) return static_cast<ErrorCode>(rc);
    held.updateLock = true;
  }
  if (ErrorCode rc = TakeIndexLockByte(d, held)) {
    // The update lock may already be held and goes back here; lockByte is still false, so the byte
    // is left alone.
    ReleaseIndexChangeLocks(d, held);
    return rc;
  }
  return 0;
}

void ReleaseIndexLockByte(DataFileDesc* d, IndexChangeLocks& held) {
  if (!held.lockByte) return;
  held.lockByte = false;
  if (held.updateLock) {
    // The held mark is the update lock's too: only the byte goes.
    if (d->Handle && !(d->FlagsG & kFlagGLockByteFilepi)) FileUnlockRecord(d, d->LockBytePosition, 1);
    return;
  }
  // ReleaseLockByte unlocks only when this mark is set.
  d->FlagsE |= kFlagEUpdateLockHeld;
  ReleaseLockByte(d);
}

// The local record is dropped on return; TxtReleaseChangeLockByte builds an equal one. Its shared
// field stays false, so the byte is taken exclusively.
ErrorCode TxtTakeChangeLockByte(DataFileDesc* d) {
  IndexChangeLocks held;
  held.updateLock = true;
  return TakeIndexLockByte(d, held);
}

void TxtReleaseChangeLockByte(DataFileDesc* d) {
  IndexChangeLocks held;
  // Selects the branch that frees just the byte and leaves the held mark for the update lock.
  held.updateLock = true;
  held.lockByte = true;
  ReleaseIndexLockByte(d, held);
}

ErrorCode ReleaseIndexChangeLocks(DataFileDesc* d, IndexChangeLocks& held) {
  // What the change left unwritten reaches the file while the lock byte still keeps the readers out.
  ErrorCode flushed = held.updateLock ? TxtFlushChanges(d) : 0;
  LockWakeDeferral wakes;  // the next writer first, then the readers
  ReleaseIndexLockByte(d, held);
  if (!held.updateLock) return 0;
  held.updateLock = false;
  // Runs even if the first flush failed, so the update lock is still given back; its own error
  // takes precedence over the earlier one.
  ErrorCode rc = TxtFlushUnlock(d, 0);
  return rc ? rc : flushed;
}

int TxtLockRange(DataFileDesc* d, uint64_t offset) {
  if (UnderFilepi(d)) return 0;
  if (offset >= d->LockRegionLength) return 0;
  // With a region of 1000 and an offset of 600, the last 400 bytes are locked.
  uint64_t length = d->LockRegionLength - offset;
  int rc = WaitForLock(
      [&] {
        int tried = FileLockRecord(d, offset, length);
        // The task's own record locks in the cut-off part go first.
        if (tried == -2 && RecordLocking(d)) RecUnlockFrom(d, offset);
        return tried;
      },
      -2, kLockWaitForever);
  return rc == -2 ? -3 : rc;
}

// Uses the same tests and length as TxtLockRange, so LockRegionLength must not change between the
// two calls.
int TxtUnlockRange(DataFileDesc* d, uint64_t offset) {
  if (UnderFilepi(d)) return 0;
  if (offset >= d->LockRegionLength) return 0;
  return FileUnlockRecord(d, offset, d->LockRegionLength - offset);
}

}  // namespace talfm
