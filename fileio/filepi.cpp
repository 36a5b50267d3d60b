#include "fileio/filepi.h"

#include <fcntl.h>
#include <unistd.h>

#include "fileio/file_handler_state.h"
#include "fileio/file_locks.h"
#include "fileio/index_hooks.h"
#include "fileio/record_locks.h"
#include "fileio/task_context.h"
#include "fileio/text_records.h"

namespace talfm {

namespace {

constexpr int kErrFilepiLock = 0x4102;        // A02
constexpr int kErrFilepiRecordLocks = 0x4103;  // A03
constexpr int kErrFilepiOther = 0x5541;        // U41

bool HasIndex(const DataFileDesc* d) {
  uint8_t kind = d->FlagsC & kFlagCKindMask;
  return kind == kFlagCKindIsi || kind == kFlagCKindAam;
}

bool NeedsNoLock(const DataFileDesc* d) {
  if (d->OpenMode & kModeExclusive) return true;
  return (d->OpenMode & kModeReadOnly) && !(d->OpenMode & kModeShared);
}

// Writes what the descriptor kept back while the lock held its file (the data buffer and the dirty parts of its
// index), before the lock goes, so that no task that waited for it finds the file without them.
void FlushHeld(DataFileDesc* d) {
  TxtFlushDirty(d);
  IndexHookFlushBuffers(d);
}

// Gives back what the multi-file lock took on one descriptor.
void ReleaseOne(DataFileDesc* d) {
  if (d->FlagsG & kFlagGLockByteFilepi) {
    FlushHeld(d);
    d->FlagsG &= static_cast<uint8_t>(~kFlagGLockByteFilepi);
    d->FlagsA &= static_cast<uint8_t>(~kFlagAUpdateLockFilepi);
    ReleaseLockByte(d);
    return;
  }
  d->FlagsA &= static_cast<uint8_t>(~kFlagAUpdateLockFilepi);
  if (d->FlagsE & kFlagEUpdateLockHeld) {
    FlushHeld(d);
    d->FlagsE &= static_cast<uint8_t>(~kFlagEUpdateLockHeld);
    if (d->Handle) {
      FileUnlockRecord(d, d->LockBytePosition, 1);
      FileUnlockRegion(d, d->CurrentPosition, SEEK_SET);
    }
  }
}

}  // namespace

bool SameDataFile(const DataFileDesc* a, const DataFileDesc* b) {
  if (!a || !b) return false;
  if (a == b) return true;
  if (a->Inode && b->Inode) return a->Inode == b->Inode && a->Device == b->Device;
  if (!a->Handle || !b->Handle) return false;
  return FileSameFile(a->Handle, b->Handle) == 0;
}

int FilepiCovers(const DataFileDesc* desc, const DataFileDesc* stop) {
  FileHandlerState* s = CurrentFileHandlerState();
  if (!s || !desc) return -1;
  for (const DataFileDesc* c = s->FilepiChain; c && c != stop; c = c->FilepiNext)
    if (SameDataFile(c, desc)) return 0;
  return -1;
}

void FilepiUndo(DataFileDesc* head, DataFileDesc* stop) {
  for (DataFileDesc* d = head; d && d != stop; d = d->FilepiNext) ReleaseOne(d);
}

int FilepiLock(uint8_t wait, uint8_t indexFilesAllowed) {
  FileHandlerState* s = CurrentFileHandlerState();
  if (!s) return 0;
  // The chain is taken over while its files are locked; it becomes the task's chain when all are held.
  DataFileDesc* chain = s->FilepiChain;
  s->FilepiChain = nullptr;
  // One try over the whole chain: 0 all held, -3 busy with nothing held, or the failure.
  auto attempt = [&]() -> int {
    int failure = 0;
    DataFileDesc* failedAt = nullptr;
    DataFileDesc** link = &chain;
    while (DataFileDesc* d = *link) {
      bool recordLocking = (d->FlagsF & kFlagFRecordLocking) != 0;
      if (recordLocking && !(indexFilesAllowed && HasIndex(d))) {
        FilepiUndo(chain, d);
        s->FilepiChain = chain;
        FilepiUnlock();
        return kErrFilepiRecordLocks;
      }
      bool repeated = false;
      for (DataFileDesc* e = chain; e != d; e = e->FilepiNext)
        if (SameDataFile(e, d)) repeated = true;
      if (repeated) {
        // Its locks are those of the earlier descriptor of the same file.
        *link = d->FilepiNext;
        d->FilepiNext = nullptr;
        continue;
      }
      if (!NeedsNoLock(d)) {
        // Every index writer takes the lock byte (and so do text writers with record locking), so every file
        // holds it, in one try: the lock waits only with nothing of its chain held. A file without record locking
        // holds the update lock too.
        int rc;
        if (recordLocking) {
          rc = TryLockByte(d);
          if (rc == 0) d->FlagsG |= kFlagGLockByteFilepi;
        } else {
          rc = TxtLockForUpdate(d, kUpdateLockTake | kUpdateLockFilepi);
          if (rc == 0) {
            d->FlagsA |= kFlagAUpdateLockFilepi;
            if (FileLockRecord(d, d->LockBytePosition, 1) != 0) {
              ReleaseOne(d);
              rc = -3;
            }
          }
        }
        if (rc != 0) {
          failure = rc;
          failedAt = d;
          break;
        }
      }
      link = &d->FilepiNext;
    }
    if (!failedAt) {
      s->FilepiChain = chain;
      // The lock starts from the indexes of shared files as they are on disk: what the descriptors cached before
      // may be old.
      for (DataFileDesc* d = chain; d; d = d->FilepiNext) {
        if (d->OpenMode & kModeExclusive) continue;
        if (IndexHookFlushBuffers(d) != 0 || IndexHookReread(d) != 0) {
          FilepiUnlock();
          return kErrFilepiOther;
        }
      }
      return 0;
    }
    FilepiUndo(chain, failedAt);
    if (failure == -1 || failure != -3) {
      // Nothing stays chained after a failure.
      for (DataFileDesc* d = chain; d;) {
        DataFileDesc* next = d->FilepiNext;
        d->FilepiNext = nullptr;
        d = next;
      }
      return failure == -1 ? kErrFilepiLock : kErrFilepiOther;
    }
    return -3;
  };
  int rc = WaitForLock(attempt, -3, wait ? kLockWaitForever : 0);
  if (rc == -3) {
    s->FilepiChain = chain;
    FilepiUnlock();
  }
  return rc;
}

void FilepiUnlock() {
  FileHandlerState* s = CurrentFileHandlerState();
  if (!s) return;
  DataFileDesc* chain = s->FilepiChain;
  s->FilepiChain = nullptr;
  for (DataFileDesc* d = chain; d;) {
    DataFileDesc* next = d->FilepiNext;
    if (!(d->OpenMode & kModeExclusive) && d->Handle) ReleaseOne(d);
    d->FlagsA &= static_cast<uint8_t>(~kFlagAUpdateLockFilepi);
    d->FlagsG &= static_cast<uint8_t>(~kFlagGLockByteFilepi);
    d->FilepiNext = nullptr;
    d = next;
  }
  TaskContext* c = CurrentTaskContext();
  if (c && c->FilepiYieldInterval) {
    if (c->FilepiYieldCount > 0) --c->FilepiYieldCount;
    if (c->FilepiYieldCount == 0) {
      usleep(10);
      c->FilepiYieldCount = c->FilepiYieldInterval;
    }
  }
}

void FilepiRemove(DataFileDesc* desc) {
  FileHandlerState* s = CurrentFileHandlerState();
  if (!s || !desc) return;
  for (DataFileDesc** link = &s->FilepiChain; *link; link = &(*link)->FilepiNext) {
    if (*link == desc) {
      *link = desc->FilepiNext;
      break;
    }
  }
  desc->FilepiNext = nullptr;
  desc->FlagsA &= static_cast<uint8_t>(~kFlagAUpdateLockFilepi);
}

}  // namespace talfm
