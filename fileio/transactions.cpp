#include "fileio/transactions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_locks.h"
#include "fileio/index_hooks.h"
#include "fileio/record_locks.h"
#include "fileio/task_context.h"
#include "fileio/text_records.h"

namespace talfm {

// ---------------------------------------------------------------------------------------------------------------
// Records of a transaction. All of them come from the process-wide pool.

struct TxVersion {
  TxVersion* next;  // older version
  TxVersion* prev;
  uint32_t length;
  uint32_t capacity;
  uint8_t level;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  // One mark per byte of the piece, set where the transaction wrote the byte (at this level or below): the bytes
  // between two writes in one piece stay the disk's, for reads, the commit's checks and its writes.
  uint8_t* written() { return bytes() + capacity; }
};

// A write piece: the bytes written over [offset, offset + length), one version per savepoint level (newest first),
// and the base image: what the disk held over [offset, offset + capacity) when the piece was made.
struct TxBuffer {
  TxBuffer* next;
  TxBuffer* prev;
  uint64_t offset;
  uint32_t capacity;
  uint32_t length;
  TxVersion* versions;
  uint8_t* base() { return reinterpret_cast<uint8_t*>(this + 1); }
  uint64_t end() const { return offset + length; }
};

struct TxReadImage {
  TxReadImage* next;
  TxReadImage* prev;
  uint64_t offset;
  uint32_t capacity;
  uint32_t length;
  uint8_t level;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct TxSnapshot {
  TxSnapshot* next;
  uint32_t size;  // bytes of the record buffer copy
  uint8_t level;
  DataFileDesc desc;
  uint8_t* buffer() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct TxFile {
  TxFile* next;
  TxFile* prev;
  TxFile* primary;  // holds pieces, read images and sizes of the file part
  TxBuffer* pieces;
  TxReadImage* images;
  TxSnapshot* snapshots;
  DataFileDesc* desc;
  uint64_t inode;
  uint64_t device;
  FileHandle handle;
  uint64_t position;
  uint64_t currentSize;
  uint64_t seenSize;
  uint8_t part;
  uint8_t joinLevel;
  uint8_t verify;
  uint8_t commitLock;
};

struct TransactionRecord {
  TxFile* files = nullptr;
};

namespace {

constexpr uint32_t kMaxMergePieces = 20;
constexpr uint32_t kPieceGrain = 256;
constexpr uint32_t kCompareGrain = 1024;

TxIndexPart (*g_indexHook)(DataFileDesc*) = nullptr;

// ---------------------------------------------------------------------------------------------------------------
// The pool: first fit over an address-sorted free list, neighbours joined, chunks of 32 KB multiples that are
// never given back.

constexpr size_t kChunk = 32768;
constexpr size_t kHeader = 8;
constexpr size_t kSplitRest = 68;

struct FreeBlock {
  uint64_t size;  // including the header
  FreeBlock* next;
};

std::recursive_mutex& PoolMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
FreeBlock* g_free = nullptr;
std::vector<void*>* g_chunks = nullptr;  // every chunk taken from the system

void PoolInsert(FreeBlock* block) {
  FreeBlock** link = &g_free;
  FreeBlock* prev = nullptr;
  while (*link && *link < block) {
    prev = *link;
    link = &(*link)->next;
  }
  block->next = *link;
  *link = block;
  if (block->next && reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(block->next)) {
    block->size += block->next->size;
    block->next = block->next->next;
  }
  if (prev && reinterpret_cast<uint8_t*>(prev) + prev->size == reinterpret_cast<uint8_t*>(block)) {
    prev->size += block->size;
    prev->next = block->next;
  }
}

TaskContext* Ctx() { return CurrentTaskContext(); }

void SetErr(int value) { SetTaskErrno(value); }

uint32_t RoundPiece(uint64_t n) { return static_cast<uint32_t>((n + kPieceGrain - 1) / kPieceGrain * kPieceGrain); }

template <typename T>
T* PoolNew(size_t extra) {
  void* p = TxPoolAlloc(sizeof(T) + extra);
  if (!p) return nullptr;
  std::memset(p, 0, sizeof(T) + extra);
  return static_cast<T*>(p);
}

TransactionRecord* Record() {
  TaskContext* c = Ctx();
  return c ? c->Transaction : nullptr;
}

bool Running() {
  TaskContext* c = Ctx();
  return c && c->TxLevel && c->Transaction;
}

TxFile* FindPart(FileHandle handle) {
  if (!Running() || !handle) return nullptr;
  for (TxFile* f = Record()->files; f; f = f->next)
    if (f->handle == handle) return f;
  return nullptr;
}

uint8_t Level() { return Ctx()->TxLevel; }

// Reads disk bytes [offset, offset + length) through the part's own handle; bytes past the end read as zeros.
bool ReadDisk(FileHandle handle, uint64_t offset, uint8_t* out, uint64_t length) {
  std::memset(out, 0, length);
  if (length == 0) return true;
  if (FileSeek(handle, offset, SEEK_SET) < 0) return false;
  uint64_t done = 0;
  while (done < length) {
    int64_t n = FileRead(handle, out + done, length - done);
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

int64_t DiskSize(FileHandle handle) { return FileSeek(handle, 0, SEEK_END); }

// The task's compare buffer, grown in steps of 1024 bytes.
uint8_t* CompareBuffer(uint64_t size) {
  TaskContext* c = Ctx();
  if (c->TxCompareBufferSize < size) {
    uint64_t grown = (size + kCompareGrain - 1) / kCompareGrain * kCompareGrain;
    void* p = std::realloc(c->TxCompareBuffer, grown);
    if (!p) return nullptr;
    c->TxCompareBuffer = static_cast<uint8_t*>(p);
    c->TxCompareBufferSize = static_cast<uint32_t>(grown);
  }
  return c->TxCompareBuffer;
}

// 0 when the disk holds bytes over [offset, offset + length) (only the part below limit is compared), 105 when
// they differ, 101 when no buffer can be had.
int CompareWithDisk(FileHandle handle, uint64_t offset, const uint8_t* bytes, uint64_t length, uint64_t limit) {
  if (offset >= limit) return 0;
  if (offset + length > limit) length = limit - offset;
  uint8_t* buffer = CompareBuffer(length);
  if (!buffer) return kTxErrNoMemory;
  if (!ReadDisk(handle, offset, buffer, length)) return kTxErrDiskChanged;
  return std::memcmp(buffer, bytes, length) == 0 ? 0 : kTxErrDiskChanged;
}

// The size check of a file in verify mode: 103 when it grew inside the transaction and the disk size moved.
int CheckGrowth(TxFile* p, FileHandle handle) {
  if (p->currentSize == p->seenSize) return 0;
  int64_t disk = DiskSize(handle);
  if (disk < 0 || static_cast<uint64_t>(disk) != p->seenSize) return kTxErrSizeChanged;
  return 0;
}

void RecomputeSize(TxFile* p) {
  uint64_t size = p->seenSize;
  for (TxBuffer* b = p->pieces; b; b = b->next) size = std::max(size, b->end());
  p->currentSize = size;
}

// ---------------------------------------------------------------------------------------------------------------
// Pieces and images.

void FreePiece(TxBuffer* b) {
  for (TxVersion* v = b->versions; v;) {
    TxVersion* next = v->next;
    TxPoolFree(v);
    v = next;
  }
  TxPoolFree(b);
}

void UnlinkPiece(TxFile* p, TxBuffer* b) {
  if (b->prev) b->prev->next = b->next;
  else p->pieces = b->next;
  if (b->next) b->next->prev = b->prev;
  b->next = b->prev = nullptr;
}

// Inserts a piece into the offset-sorted list.
void InsertPiece(TxFile* p, TxBuffer* b) {
  TxBuffer* prev = nullptr;
  TxBuffer* cur = p->pieces;
  while (cur && cur->offset < b->offset) {
    prev = cur;
    cur = cur->next;
  }
  b->prev = prev;
  b->next = cur;
  if (prev) prev->next = b;
  else p->pieces = b;
  if (cur) cur->prev = b;
}

// A version of capacity bytes copied from from; its written marks are copied from writtenFrom, or clear.
TxVersion* NewVersion(uint32_t capacity, uint8_t level, const uint8_t* from, const uint8_t* writtenFrom,
                      uint32_t length) {
  TxVersion* v = PoolNew<TxVersion>(2 * static_cast<size_t>(capacity));
  if (!v) return nullptr;
  v->level = level;
  v->length = length;
  v->capacity = capacity;
  std::memcpy(v->bytes(), from, capacity);
  if (writtenFrom) std::memcpy(v->written(), writtenFrom, capacity);
  return v;
}

// Calls run(from, to) for each stretch [from, to) of piece-relative offsets in [begin, end) that the newest
// version wrote; the first nonzero result of run ends the walk and is returned.
template <typename Run>
int ForEachWrittenRun(TxBuffer* b, uint64_t begin, uint64_t end, Run run) {
  TxVersion* v = b->versions;
  if (!v) return 0;
  end = std::min<uint64_t>(end, v->length);
  const uint8_t* mark = v->written();
  uint64_t i = begin;
  while (i < end) {
    if (!mark[i]) {
      ++i;
      continue;
    }
    uint64_t from = i;
    while (i < end && mark[i]) ++i;
    int rc = run(from, i);
    if (rc) return rc;
  }
  return 0;
}

// 0 when the disk still holds a piece's base image wherever the transaction wrote (below limit), else as
// CompareWithDisk.
int CompareWritten(FileHandle handle, TxBuffer* b, uint64_t limit) {
  if (b->offset >= limit) return 0;
  return ForEachWrittenRun(b, 0, limit - b->offset, [&](uint64_t from, uint64_t to) {
    return CompareWithDisk(handle, b->offset + from, b->base() + from, to - from, limit);
  });
}

void FreeImages(TxFile* p) {
  for (TxReadImage* i = p->images; i;) {
    TxReadImage* next = i->next;
    TxPoolFree(i);
    i = next;
  }
  p->images = nullptr;
}

void FreePieces(TxFile* p) {
  for (TxBuffer* b = p->pieces; b;) {
    TxBuffer* next = b->next;
    FreePiece(b);
    b = next;
  }
  p->pieces = nullptr;
}

void FreeSnapshots(TxFile* f) {
  for (TxSnapshot* s = f->snapshots; s;) {
    TxSnapshot* next = s->next;
    TxPoolFree(s);
    s = next;
  }
  f->snapshots = nullptr;
}

// Records disk bytes read in verify mode at the current level, merged with an overlapping image of that level.
int RecordImage(TxFile* p, uint64_t offset, const uint8_t* bytes, uint64_t length) {
  if (length == 0) return 0;
  uint8_t level = Level();
  uint64_t start = offset, end = offset + length;
  std::vector<TxReadImage*> merged;
  for (TxReadImage* i = p->images; i; i = i->next) {
    if (i->level != level) continue;
    if (i->offset <= end && offset <= i->offset + i->length) {
      merged.push_back(i);
      start = std::min(start, i->offset);
      end = std::max(end, i->offset + i->length);
    }
  }
  uint32_t capacity = RoundPiece(end - start);
  TxReadImage* image = PoolNew<TxReadImage>(capacity);
  if (!image) return kTxErrNoMemory;
  image->offset = start;
  image->length = static_cast<uint32_t>(end - start);
  image->capacity = capacity;
  image->level = level;
  for (TxReadImage* i : merged) {
    std::memcpy(image->bytes() + (i->offset - start), i->bytes(), i->length);
    if (i->prev) i->prev->next = i->next;
    else p->images = i->next;
    if (i->next) i->next->prev = i->prev;
    TxPoolFree(i);
  }
  std::memcpy(image->bytes() + (offset - start), bytes, length);
  image->next = p->images;
  if (p->images) p->images->prev = image;
  p->images = image;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Snapshots and descriptor state.

// Puts back the value state of a descriptor (positions, counters, flags, geometry, buffer bytes) and keeps its
// live links.
void RestoreDesc(DataFileDesc* d, const DataFileDesc& saved, const uint8_t* buffer, uint32_t size) {
  DataFileDesc live = *d;
  RestoreDescValueState(d, saved);
  // Lock and transaction state belong to the present, not to the snapshot.
  d->FlagsF = static_cast<uint8_t>((saved.FlagsF & ~(kFlagFJoined | kFlagFLockForOperation)) |
                                   (live.FlagsF & (kFlagFJoined | kFlagFLockForOperation)));
  d->FlagsE = static_cast<uint8_t>((saved.FlagsE & ~kFlagEUpdateLockHeld) | (live.FlagsE & kFlagEUpdateLockHeld));
  d->FlagsA = static_cast<uint8_t>((saved.FlagsA & ~kFlagAUpdateLockFilepi) | (live.FlagsA & kFlagAUpdateLockFilepi));
  d->FlagsG = static_cast<uint8_t>((saved.FlagsG & ~kFlagGLockByteFilepi) | (live.FlagsG & kFlagGLockByteFilepi));
  if (buffer && d->RecordBuffer && size == d->RecordBufferSize) std::memcpy(d->RecordBuffer, buffer, size);
}

int TakeSnapshot(TxFile* f, uint8_t level) {
  DataFileDesc* d = f->desc;
  uint32_t size = d->RecordBuffer ? d->RecordBufferSize : 0;
  TxSnapshot* s = PoolNew<TxSnapshot>(size);
  if (!s) return kTxErrNoMemory;
  new (&s->desc) DataFileDesc(*d);
  s->size = size;
  s->level = level;
  if (size) std::memcpy(s->buffer(), d->RecordBuffer, size);
  // Newest first.
  s->next = f->snapshots;
  f->snapshots = s;
  return 0;
}

TxSnapshot* OldestAbove(TxFile* f, uint8_t level) {
  TxSnapshot* found = nullptr;
  for (TxSnapshot* s = f->snapshots; s; s = s->next)
    if (s->level > level) found = s;
  return found;
}

void RestoreFromSnapshot(TxFile* f, TxSnapshot* s) {
  if (!s || s->size != (f->desc->RecordBuffer ? f->desc->RecordBufferSize : 0)) return;
  RestoreDesc(f->desc, s->desc, s->size ? s->buffer() : nullptr, s->size);
}

void DropSnapshotsAbove(TxFile* f, uint8_t level) {
  TxSnapshot** link = &f->snapshots;
  while (*link) {
    TxSnapshot* s = *link;
    if (s->level > level) {
      *link = s->next;
      TxPoolFree(s);
    } else {
      link = &s->next;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Parts.

void RemoveFromJoined(DataFileDesc* d) {
  TaskContext* c = Ctx();
  for (DataFileDesc** link = &c->TxJoinedFiles; *link; link = &(*link)->TxNext) {
    if (*link == d) {
      *link = d->TxNext;
      break;
    }
  }
  d->TxNext = nullptr;
  d->FlagsF &= static_cast<uint8_t>(~kFlagFJoined);
}

bool OnJoinedList(const DataFileDesc* d) {
  for (DataFileDesc* j = Ctx()->TxJoinedFiles; j; j = j->TxNext)
    if (j == d) return true;
  return false;
}

void ReleaseCommitLock(TxFile* f) {
  if (!f->commitLock) return;
  f->commitLock = 0;
  DataFileDesc* d = f->desc;
  if (!d->Handle) return;
  if (d->FlagsF & kFlagFRecordLocking) {
    FileUnlockRecord(d, d->LockBytePosition, 1);
    RecUnlockAll(d);
  } else {
    FileUnlockRegion(d, d->CurrentPosition, SEEK_SET);
  }
}

// Takes an entry out of the list; a primary hands its shared state to another entry of the same file part.
void RemovePart(TxFile* f) {
  TransactionRecord* r = Record();
  ReleaseCommitLock(f);
  if (f->primary == f) {
    TxFile* heir = nullptr;
    for (TxFile* g = r->files; g; g = g->next)
      if (g != f && g->primary == f) {
        heir = g;
        break;
      }
    if (heir) {
      heir->pieces = f->pieces;
      heir->images = f->images;
      heir->currentSize = f->currentSize;
      heir->seenSize = f->seenSize;
      f->pieces = nullptr;
      f->images = nullptr;
      for (TxFile* g = r->files; g; g = g->next)
        if (g->primary == f) g->primary = heir;
    } else {
      FreePieces(f);
      FreeImages(f);
    }
  }
  FreeSnapshots(f);
  if (f->prev) f->prev->next = f->next;
  else r->files = f->next;
  if (f->next) f->next->prev = f->prev;
  TxPoolFree(f);
}

int AddPart(DataFileDesc* d, uint8_t part, FileHandle handle, uint8_t verify) {
  TransactionRecord* r = Record();
  TxFile* last = nullptr;
  for (TxFile* f = r->files; f; f = f->next) {
    if (f->desc == d && f->part == part) return 0;
    last = f;
  }
  TxFile* f = PoolNew<TxFile>(0);
  if (!f) return kTxErrNoMemory;
  f->part = part;
  f->handle = handle;
  f->joinLevel = Ctx()->TxLevel;
  f->verify = verify;
  f->desc = d;
  if (part == kTxPartData) {
    f->inode = d->Inode;
    f->device = d->Device;
  } else {
    struct stat st;
    if (FileStat(handle, &st) == 0) {
      f->inode = st.st_ino;
      f->device = st.st_dev;
    }
  }
  TxFile* primary = nullptr;
  for (TxFile* g = r->files; g; g = g->next) {
    bool same = g->part == part && (g->inode && f->inode ? (g->inode == f->inode && g->device == f->device)
                                                         : FileSameFile(g->handle, handle) == 0);
    if (same) {
      primary = g->primary;
      break;
    }
  }
  if (primary) {
    f->primary = primary;
    f->verify = primary->verify;
  } else {
    f->primary = f;
    int64_t size = DiskSize(handle);
    if (size < 0) {
      TxPoolFree(f);
      return kTxErrJoinSeek;
    }
    f->currentSize = f->seenSize = static_cast<uint64_t>(size);
  }
  f->prev = last;
  if (last) last->next = f;
  else r->files = f;
  if (part == kTxPartData) {
    int rc = TakeSnapshot(f, Ctx()->TxLevel);
    if (rc) {
      RemovePart(f);
      return rc;
    }
  }
  return 0;
}

// What the file's descriptors hold unwritten goes to disk before it joins: the data buffer and the index's dirty
// parts, which would otherwise be written inside the transaction and be lost with its rollback.
int FlushForJoin(DataFileDesc* d) {
  if (TxtFlushBuffer(d) != 0) return kTxErrJoinFlush;
  if (d->IndexDesc && IndexHookFlushBuffers(d) < 0) return kTxErrJoinFlush;
  return 0;
}

int AddParts(DataFileDesc* d, uint8_t verify) {
  int rc = AddPart(d, kTxPartData, d->Handle, verify);
  if (rc) return rc;
  if (g_indexHook && d->IndexDesc) {
    TxIndexPart index = g_indexHook(d);
    if (index.handle) rc = AddPart(d, index.part, index.handle, verify);
  }
  return rc;
}

void EnsureRecord() {
  TaskContext* c = Ctx();
  if (!c->Transaction) c->Transaction = new TransactionRecord();
}

// Frees everything and ends the transaction; descriptors are put back to their state at the join when restore is
// set.
void EndAll(bool restore) {
  TaskContext* c = Ctx();
  TransactionRecord* r = c->Transaction;
  if (r) {
    if (restore) {
      for (TxFile* f = r->files; f; f = f->next) {
        if (f->part != kTxPartData || !f->snapshots) continue;
        TxSnapshot* oldest = f->snapshots;
        while (oldest->next) oldest = oldest->next;
        RestoreFromSnapshot(f, oldest);
        f->desc->FlagsB &= static_cast<uint8_t>(~kFlagBBufferChanged);
      }
    }
    while (r->files) RemovePart(r->files);
    delete r;
    c->Transaction = nullptr;
  }
  std::vector<DataFileDesc*> joined;
  for (DataFileDesc* d = c->TxJoinedFiles; d;) {
    DataFileDesc* next = d->TxNext;
    d->TxNext = nullptr;
    d->FlagsF &= static_cast<uint8_t>(~kFlagFJoined);
    joined.push_back(d);
    d = next;
  }
  c->TxJoinedFiles = nullptr;
  c->TxLevel = 0;
  // What an index cached inside the transaction is the transaction's view: it starts again from the disk.
  for (DataFileDesc* d : joined) IndexHookReread(d);
}

// Writes back the base images of every piece of a part and cuts a grown file back to its size at the join.
int UndoPart(TxFile* p) {
  int rc = 0;
  if (p->currentSize > p->seenSize && FileTruncate(p->handle, p->seenSize) != 0) rc = kTxErrUndoFailed;
  for (TxBuffer* b = p->pieces; b; b = b->next) {
    if (b->offset >= p->seenSize) continue;
    ForEachWrittenRun(b, 0, p->seenSize - b->offset, [&](uint64_t from, uint64_t to) {
      if (FileSeek(p->handle, b->offset + from, SEEK_SET) < 0 ||
          FileWrite(p->handle, b->base() + from, to - from) != static_cast<int64_t>(to - from))
        rc = kTxErrUndoFailed;
      return 0;
    });
  }
  return rc;
}

void Yield() {
  TaskContext* c = Ctx();
  if (c && c->FilepiYieldInterval) {
    if (c->FilepiYieldCount > 0) --c->FilepiYieldCount;
    if (c->FilepiYieldCount == 0) {
      usleep(10);
      c->FilepiYieldCount = c->FilepiYieldInterval;
    }
  }
}

void ReleaseAllCommitLocks() {
  TransactionRecord* r = Record();
  if (!r) return;
  bool any = false;
  for (TxFile* f = r->files; f; f = f->next) {
    any |= f->commitLock != 0;
    ReleaseCommitLock(f);
  }
  if (any) Yield();
}

// A failed commit: nothing stays on disk and no transaction stays.
int FailCommit(int error) {
  ReleaseAllCommitLocks();
  EndAll(true);
  Ctx()->TxCommitted = 0;
  SetErr(error);
  return error;
}

bool NeedsCommitLock(TxFile* p) {
  DataFileDesc* d = p->desc;
  return p->pieces && TxtIsShared(d) && !UnderFilepi(d);
}

// The record ranges that a part of a record-locking file changed, locked for the commit (one try each): 0, or
// 104 when another task holds one of them, 101 without memory.
int LockChangedRecords(TxFile* f) {
  for (TxBuffer* b = f->pieces; b; b = b->next) {
    int rc = ForEachWrittenRun(b, 0, b->length, [&](uint64_t from, uint64_t to) {
      int lr = RecLockNoWait(f->desc, b->offset + from, to - from);
      if (lr == -2) return kTxErrNoMemory;
      return lr != 0 ? kTxErrLockTimeout : 0;
    });
    if (rc) return rc;
  }
  return 0;
}

// Every commit lock, and every changed range of a record-locking file, in rounds: when one of them is refused
// (another task's lock, or the short update lock of a writer without record locking), all are given back and the
// round starts again until the time-out.
int LockAll(uint32_t timeoutSeconds) {
  TransactionRecord* r = Record();
  // One try over every file: all held (0), or none held (-1); without memory for a record lock nothing is held and
  // the wait ends with that failure.
  int fatal = 0;
  auto attempt = [&] {
    bool refused = false;
    for (TxFile* f = r->files; f && !refused; f = f->next) {
      if (f->primary != f || !NeedsCommitLock(f) || f->commitLock) continue;
      DataFileDesc* d = f->desc;
      int rc;
      if (d->FlagsF & kFlagFRecordLocking) {
        RecUnlockAll(d);
        rc = FileLockRecord(d, d->LockBytePosition, 1);
      } else {
        rc = FileLockRegion(d, F_SETLK, d->CurrentPosition, SEEK_SET);
      }
      if (rc == 0) f->commitLock = 1;
      else refused = true;
    }
    for (TxFile* f = r->files; f && !refused; f = f->next) {
      if (f->primary != f || !f->commitLock || !(f->desc->FlagsF & kFlagFRecordLocking)) continue;
      int rc = LockChangedRecords(f);
      if (rc == kTxErrNoMemory) {
        fatal = rc;
        refused = true;
        break;
      }
      refused = rc != 0;
    }
    if (!refused) return 0;
    for (TxFile* f = r->files; f; f = f->next) ReleaseCommitLock(f);
    return fatal ? 0 : -1;
  };
  int result = WaitForLock(attempt, -1, timeoutSeconds);
  if (fatal) return fatal;
  return result != 0 ? kTxErrLockTimeout : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Pool.

namespace {

// Takes a block of need bytes (header included) from the free list, growing the pool by a chunk when none fits.
void* PoolTake(size_t need) {
  std::lock_guard<std::recursive_mutex> guard(PoolMutex());
  for (int round = 0; round < 2; ++round) {
    for (FreeBlock** link = &g_free; *link; link = &(*link)->next) {
      FreeBlock* b = *link;
      if (b->size < need) continue;
      if (b->size - need > kSplitRest) {
        FreeBlock* rest = reinterpret_cast<FreeBlock*>(reinterpret_cast<uint8_t*>(b) + need);
        rest->size = b->size - need;
        rest->next = b->next;
        *link = rest;
      } else {
        need = b->size;
        *link = b->next;
      }
      uint64_t* header = reinterpret_cast<uint64_t*>(b);
      *header = need;
      return reinterpret_cast<uint8_t*>(b) + kHeader;
    }
    if (round == 1) break;
    size_t chunk = (need + kHeader + kChunk - 1) / kChunk * kChunk;
    void* memory = std::malloc(chunk);
    if (!memory) return nullptr;
    if (!g_chunks) g_chunks = new std::vector<void*>();
    g_chunks->push_back(memory);
    FreeBlock* b = static_cast<FreeBlock*>(memory);
    b->size = chunk;
    PoolInsert(b);
  }
  return nullptr;
}

}  // namespace

void* TxPoolAlloc(size_t size) {
  size_t need = ((size + 7) & ~static_cast<size_t>(7)) + kHeader;
  if (need < sizeof(FreeBlock)) need = sizeof(FreeBlock);
  TaskContext* owner = Ctx();
  if (owner && owner->TxPoolLimit && owner->TxPoolBytes + need > owner->TxPoolLimit) return nullptr;
  void* block = PoolTake(need);
  if (block && owner) owner->TxPoolBytes += *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(block) - kHeader);
  return block;
}

void TxPoolFree(void* block) {
  if (!block) return;
  std::lock_guard<std::recursive_mutex> guard(PoolMutex());
  uint8_t* start = static_cast<uint8_t*>(block) - kHeader;
  uint64_t size = *reinterpret_cast<uint64_t*>(start);
  if (TaskContext* owner = Ctx()) owner->TxPoolBytes = owner->TxPoolBytes > size ? owner->TxPoolBytes - size : 0;
  FreeBlock* b = reinterpret_cast<FreeBlock*>(start);
  b->size = size;
  PoolInsert(b);
}

int TxPoolMutex(int) {
  PoolMutex();  // the mutex lives as long as the process; nothing to create or destroy
  return 0;
}

void SetTxIndexPartHook(TxIndexPart (*hook)(DataFileDesc*)) { g_indexHook = hook; }

// ---------------------------------------------------------------------------------------------------------------
// File I/O through the transaction.

int64_t TxRead(FileHandle handle, void* buffer, uint64_t length) {
  TxFile* f = FindPart(handle);
  if (!f) return FileRead(handle, buffer, length);
  TxFile* p = f->primary;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t pos = f->position;
  if (!f->verify) {
    for (TxBuffer* b = p->pieces; b; b = b->next) {
      const uint8_t* mark = b->versions->written();
      if (pos >= b->offset && pos + length <= b->end() &&
          std::all_of(mark + (pos - b->offset), mark + (pos - b->offset + length), [](uint8_t m) { return m != 0; })) {
        std::memcpy(out, b->versions->bytes() + (pos - b->offset), length);
        f->position += length;
        return static_cast<int64_t>(length);
      }
    }
  } else if (p->currentSize != p->seenSize) {
    if (CheckGrowth(p, handle)) {
      SetErr(kTxErrSizeChanged);
      return -1;
    }
  } else if (pos + length > p->seenSize) {
    int64_t disk = DiskSize(handle);
    if (disk < 0) return -1;
    p->seenSize = static_cast<uint64_t>(disk);
    RecomputeSize(p);
  }
  if (pos >= p->currentSize) return 0;
  uint64_t n = std::min(length, p->currentSize - pos);
  uint64_t diskEnd = std::min(pos + n, p->seenSize);
  uint64_t diskLength = diskEnd > pos ? diskEnd - pos : 0;
  if (!ReadDisk(handle, pos, out, n < diskLength ? n : diskLength)) return -1;
  if (n > diskLength) std::memset(out + diskLength, 0, n - diskLength);
  if (f->verify && f->part == kTxPartData && diskLength) {
    int rc = RecordImage(p, pos, out, diskLength);
    if (rc) {
      SetErr(rc);
      return -1;
    }
  }
  for (TxBuffer* b = p->pieces; b; b = b->next) {
    uint64_t from = std::max(pos, b->offset);
    uint64_t to = std::min(pos + n, b->end());
    if (from >= to) continue;
    int rc = ForEachWrittenRun(b, from - b->offset, to - b->offset, [&](uint64_t runFrom, uint64_t runTo) {
      uint64_t at = b->offset + runFrom, n = runTo - runFrom;
      if (f->verify && at < diskEnd) {
        uint64_t check = std::min(n, diskEnd - at);
        if (std::memcmp(out + (at - pos), b->base() + runFrom, check) != 0) return kTxErrDiskChanged;
      }
      std::memcpy(out + (at - pos), b->versions->bytes() + runFrom, n);
      return 0;
    });
    if (rc) {
      SetErr(rc);
      return -1;
    }
  }
  f->position += n;
  return static_cast<int64_t>(n);
}

int64_t TxWrite(FileHandle handle, const void* buffer, uint64_t length) {
  TxFile* f = FindPart(handle);
  if (!f) return FileWrite(handle, buffer, length);
  TxFile* p = f->primary;
  if (f->verify && CheckGrowth(p, handle)) {
    SetErr(kTxErrSizeChanged);
    return -1;
  }
  if (length == 0) return 0;
  uint64_t pos = f->position, end = pos + length;
  uint8_t level = Level();
  // A piece whose room holds the range, with no other piece in it.
  TxBuffer* target = nullptr;
  for (TxBuffer* b = p->pieces; b; b = b->next) {
    if (pos >= b->offset && end <= b->offset + b->capacity) {
      bool clear = true;
      for (TxBuffer* o = p->pieces; o; o = o->next)
        if (o != b && o->offset < end && pos < o->end()) clear = false;
      if (clear) target = b;
      break;
    }
  }
  if (!target) {
    std::vector<TxBuffer*> merge;
    uint64_t start = pos, stop = end;
    for (TxBuffer* b = p->pieces; b; b = b->next) {
      if (b->offset < end && pos < b->offset + b->capacity) {
        merge.push_back(b);
        start = std::min(start, b->offset);
        stop = std::max(stop, b->end());
      }
    }
    if (merge.size() > kMaxMergePieces) {
      SetErr(kTxErrTooManyPieces);
      return -1;
    }
    if (stop - start > 0xFFFFFFFFull - kPieceGrain) {
      SetErr(kTxErrTooManyPieces);
      return -1;
    }
    if (f->verify) {
      for (TxBuffer* b : merge) {
        if (b->offset < end && pos < b->end()) {
          int rc = CompareWritten(handle, b, p->seenSize);
          if (rc) {
            SetErr(rc);
            return -1;
          }
        }
      }
    }
    uint32_t capacity = RoundPiece(stop - start);
    TxBuffer* piece = PoolNew<TxBuffer>(capacity);
    if (!piece) {
      SetErr(kTxErrNoMemory);
      return -1;
    }
    piece->offset = start;
    piece->capacity = capacity;
    // Base image: the old pieces' base images over their ranges, the disk elsewhere (zeros past its end).
    if (!ReadDisk(handle, start, piece->base(), start < p->seenSize ? std::min<uint64_t>(capacity, p->seenSize - start)
                                                                    : 0)) {
      TxPoolFree(piece);
      return -1;
    }
    for (TxBuffer* b : merge) std::memcpy(piece->base() + (b->offset - start), b->base(), b->length);
    // One version per level that any merged piece has, each built from the newest versions up to that level.
    std::vector<uint8_t> levels;
    for (TxBuffer* b : merge)
      for (TxVersion* v = b->versions; v; v = v->next) levels.push_back(v->level);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    bool failed = false;
    for (uint8_t l : levels) {
      TxVersion* v = NewVersion(capacity, l, piece->base(), nullptr, 0);
      if (!v) {
        failed = true;
        break;
      }
      uint64_t vEnd = start;
      for (TxBuffer* b : merge) {
        TxVersion* use = b->versions;
        while (use && use->level > l) use = use->next;
        if (!use) continue;
        std::memcpy(v->bytes() + (b->offset - start), use->bytes(), use->length);
        std::memcpy(v->written() + (b->offset - start), use->written(), use->length);
        vEnd = std::max(vEnd, b->offset + use->length);
      }
      v->length = static_cast<uint32_t>(vEnd - start);
      v->next = piece->versions;
      if (piece->versions) piece->versions->prev = v;
      piece->versions = v;
    }
    if (!failed && !piece->versions) {
      piece->versions = NewVersion(capacity, level, piece->base(), nullptr, 0);
      failed = !piece->versions;
    }
    if (failed) {
      FreePiece(piece);
      SetErr(kTxErrNoMemory);
      return -1;
    }
    for (TxBuffer* b : merge) {
      UnlinkPiece(p, b);
      FreePiece(b);
    }
    piece->length = piece->versions->length;
    InsertPiece(p, piece);
    target = piece;
  }
  TxVersion* top = target->versions;
  if (top->level < level) {
    TxVersion* v = NewVersion(target->capacity, level, top->bytes(), top->written(), top->length);
    if (!v) {
      SetErr(kTxErrNoMemory);
      return -1;
    }
    v->next = top;
    top->prev = v;
    target->versions = v;
    top = v;
  }
  std::memcpy(top->bytes() + (pos - target->offset), buffer, length);
  std::memset(top->written() + (pos - target->offset), 1, length);
  top->length = std::max<uint32_t>(top->length, static_cast<uint32_t>(end - target->offset));
  target->length = top->length;
  f->position = end;
  if (end > p->currentSize) p->currentSize = end;
  return static_cast<int64_t>(length);
}

int64_t TxSeek(FileHandle handle, uint64_t offset, int whence) {
  TxFile* f = FindPart(handle);
  if (!f) return FileSeek(handle, offset, whence);
  TxFile* p = f->primary;
  switch (whence) {
    case SEEK_SET:
      f->position = offset;
      break;
    case SEEK_CUR: {
      int64_t moved = static_cast<int64_t>(f->position) + static_cast<int64_t>(offset);
      if (moved < 0) {
        errno = EINVAL;
        return -1;
      }
      f->position = static_cast<uint64_t>(moved);
      break;
    }
    case SEEK_END:
      if (f->verify && p->currentSize == p->seenSize) {
        int64_t disk = DiskSize(handle);
        if (disk < 0) return -1;
        p->seenSize = static_cast<uint64_t>(disk);
        RecomputeSize(p);
      }
      f->position = p->currentSize;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  return static_cast<int64_t>(f->position);
}

// ---------------------------------------------------------------------------------------------------------------
// Operations.

int TxBegin(DataFileDesc* chain) {
  TaskContext* c = Ctx();
  if (!c) return kTxRefused;
  if (c->TxLevel) return kTxRefused;
  EnsureRecord();
  c->TxCommitted = 0;
  c->TxLevel = 1;
  // The chain (linked through the transaction links) joins the list of joined descriptors.
  DataFileDesc** tail = &c->TxJoinedFiles;
  while (*tail) tail = &(*tail)->TxNext;
  *tail = chain;
  for (DataFileDesc* d = chain; d; d = d->TxNext) {
    int rc = FlushForJoin(d);
    if (rc == 0) rc = AddParts(d, 0);
    if (rc) {
      SetErr(rc);
      EndAll(true);
      return rc;
    }
    d->FlagsF |= kFlagFJoined;
  }
  return 0;
}

int TxJoinFile(DataFileDesc* desc) {
  TaskContext* c = Ctx();
  if (!c || !c->TxLevel || !desc) return kTxRefused;
  EnsureRecord();
  if (OnJoinedList(desc)) return 0;
  int rc = FlushForJoin(desc);
  if (rc == 0) rc = AddParts(desc, 1);
  if (rc) {
    SetErr(rc);
    return rc;
  }
  desc->TxNext = c->TxJoinedFiles;
  c->TxJoinedFiles = desc;
  return 0;
}

int TxSavepoint() {
  TaskContext* c = Ctx();
  if (!Running()) return kTxRefused;
  if (c->TxLevel == 255) return kTxRefused;
  // The buffered bytes belong to the level they were written at.
  for (TxFile* f = c->Transaction->files; f; f = f->next)
    if (f->part == kTxPartData) TxtFlushBuffer(f->desc);
  ++c->TxLevel;
  for (TxFile* f = c->Transaction->files; f; f = f->next) {
    if (f->part != kTxPartData) continue;
    int rc = TakeSnapshot(f, c->TxLevel);
    if (rc) {
      SetErr(rc);
      return rc;
    }
  }
  return 0;
}

int TxRollback(uint32_t level) {
  TaskContext* c = Ctx();
  if (!Running() || level < 1 || level > c->TxLevel) return kTxRefused;
  uint8_t to = static_cast<uint8_t>(level);
  TransactionRecord* r = c->Transaction;
  for (TxFile* f = r->files; f; f = f->next) {
    if (f->part != kTxPartData) continue;
    RestoreFromSnapshot(f, OldestAbove(f, to));
    DropSnapshotsAbove(f, to);
  }
  for (TxFile* f = r->files; f;) {
    TxFile* next = f->next;
    if (f->joinLevel > to) {
      DataFileDesc* d = f->desc;
      RemovePart(f);
      bool stillIn = false;
      for (TxFile* g = r->files; g; g = g->next) stillIn |= g->desc == d;
      if (!stillIn) RemoveFromJoined(d);
    }
    f = next;
  }
  for (TxFile* p = r->files; p; p = p->next) {
    if (p->primary != p) continue;
    for (TxBuffer* b = p->pieces; b;) {
      TxBuffer* next = b->next;
      while (b->versions && b->versions->level > to) {
        TxVersion* v = b->versions;
        b->versions = v->next;
        if (b->versions) b->versions->prev = nullptr;
        TxPoolFree(v);
      }
      if (!b->versions) {
        UnlinkPiece(p, b);
        FreePiece(b);
      } else {
        b->length = b->versions->length;
      }
      b = next;
    }
    TxReadImage* i = p->images;
    while (i) {
      TxReadImage* next = i->next;
      if (i->level > to) {
        if (i->prev) i->prev->next = i->next;
        else p->images = i->next;
        if (i->next) i->next->prev = i->prev;
        TxPoolFree(i);
      }
      i = next;
    }
    RecomputeSize(p);
  }
  c->TxLevel = to;
  return 0;
}

int TxCommit(uint32_t flags, uint32_t lockTimeoutSeconds) {
  TaskContext* c = Ctx();
  if (!Running()) return kTxRefused;
  TransactionRecord* r = c->Transaction;
  for (TxFile* f = r->files; f; f = f->next)
    if (f->part == kTxPartData && TxtFlushBuffer(f->desc) != 0) return FailCommit(kTxErrCommitWrite);
  int rc = LockAll(lockTimeoutSeconds);
  if (rc) return FailCommit(rc);
  // Verify what the transaction overwrote and, when asked, what it read.
  for (TxFile* p = r->files; p; p = p->next) {
    if (p->primary != p) continue;
    bool included = p->verify || (flags & 1);
    if (included && p->pieces) {
      if (CheckGrowth(p, p->handle)) return FailCommit(kTxErrSizeChanged);
      for (TxBuffer* b = p->pieces; b; b = b->next) {
        rc = CompareWritten(p->handle, b, p->seenSize);
        if (rc) return FailCommit(rc);
      }
    }
    if (flags & 3) {
      for (TxReadImage* i = p->images; i; i = i->next) {
        rc = CompareWithDisk(p->handle, i->offset, i->bytes(), i->length, UINT64_MAX);
        if (rc) return FailCommit(rc);
      }
    }
  }
  // Write every part that has pieces.
  std::vector<TxFile*> written;
  int failure = 0;
  for (TxFile* p = r->files; p && !failure; p = p->next) {
    if (p->primary != p || !p->pieces) continue;
    if (CheckGrowth(p, p->handle)) {
      failure = kTxErrSizeChanged;
      break;
    }
    written.push_back(p);
    for (TxBuffer* b = p->pieces; b && !failure; b = b->next) {
      // Only the bytes the transaction wrote: another task's record between two of them stays as it is.
      const uint8_t* bytes = b->versions->bytes();
      failure = ForEachWrittenRun(b, 0, b->length, [&](uint64_t from, uint64_t to) {
        uint64_t n = to - from;
        if (FileSeek(p->handle, b->offset + from, SEEK_SET) < 0 ||
            FileWrite(p->handle, bytes + from, n) != static_cast<int64_t>(n))
          return kTxErrCommitWrite;
        return 0;
      });
    }
  }
  if (failure) {
    for (auto it = written.rbegin(); it != written.rend(); ++it)
      if (UndoPart(*it)) failure = kTxErrUndoFailed;
    return FailCommit(failure);
  }
  c->TxCommitted = 1;
  return 0;
}

int TxEnd(uint8_t undo) {
  TaskContext* c = Ctx();
  if (!c) return 0;
  TransactionRecord* r = c->Transaction;
  bool committed = c->TxCommitted != 0;
  if (undo && committed && r) {
    for (TxFile* p = r->files; p; p = p->next)
      if (p->primary == p && p->pieces) UndoPart(p);
  }
  c->TxCommitted = 0;
  ReleaseAllCommitLocks();
  // Without a commit nothing reached the files: the descriptors go back to their state at the join as well.
  EndAll(undo || !committed);
  return 0;
}

int TxDiscard() {
  TaskContext* c = Ctx();
  if (!c) return 0;
  // Locks of a commit that is discarded instead of ended are given back too.
  ReleaseAllCommitLocks();
  c->TxCommitted = 0;
  EndAll(true);
  return 0;
}

void TxForgetFile(DataFileDesc* desc) {
  TaskContext* c = Ctx();
  if (!c || !desc) return;
  if (TransactionRecord* r = c->Transaction) {
    for (TxFile* f = r->files; f;) {
      TxFile* next = f->next;
      if (f->desc == desc) RemovePart(f);
      f = next;
    }
  }
  if (OnJoinedList(desc)) RemoveFromJoined(desc);
}

void TxFreeCompareBuffer() {
  TaskContext* c = Ctx();
  if (!c) return;
  std::free(c->TxCompareBuffer);
  c->TxCompareBuffer = nullptr;
  c->TxCompareBufferSize = 0;
}

uint32_t TxPieceCount(FileHandle handle) {
  TxFile* f = FindPart(handle);
  uint32_t n = 0;
  if (f)
    for (TxBuffer* b = f->primary->pieces; b; b = b->next) ++n;
  return n;
}

bool TxPieceRange(FileHandle handle, uint32_t index, uint64_t* offset, uint32_t* length) {
  TxFile* f = FindPart(handle);
  if (!f) return false;
  for (TxBuffer* b = f->primary->pieces; b; b = b->next, --index) {
    if (index == 0) {
      *offset = b->offset;
      *length = b->length;
      return true;
    }
  }
  return false;
}

}  // namespace talfm
