// Operations of the associative index engine.
#include "index/aam_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_locks.h"
#include "fileio/record_locks.h"
#include "fileio/text_records.h"
#include "fileio/transactions.h"
#include "fileio/txt_open.h"
#include "index/aam_io.h"
#include "index/data_records.h"
#include "index/file_lists.h"

namespace talfm {

namespace {

// The text's length up to its record terminator (one or two characters), at most valid.
uint32_t LengthToTerminator(const AamDescriptor& aam, const uint8_t* t, uint32_t valid) {
  uint32_t len = 0;
  while (len < valid && !(t[len] == aam.Rules.Terminator1 &&
                          (aam.Rules.TerminatorLength < 2 || (len + 1 < valid && t[len + 1] == aam.Rules.Terminator2))))
    ++len;
  return len;
}

// The record of length bytes at position is the one held in the text buffer (from its offset 2).
void HoldRecord(AamDescriptor& aam, uint64_t position, uint32_t length) {
  aam.RecordOffset = 2;
  aam.RecordLen = length;
  aam.CachedPosition = position;
  aam.RecordLoaded = true;
  aam.SpanOffset = 0;
}

// The task's last record lives in its FileHandlerState; a thread without a bound task keeps its own.
AamLastRecord& LastRecord() {
  static thread_local AamLastRecord unbound;
  FileHandlerState* st = CurrentFileHandlerState();
  return st ? st->LastRecord : unbound;
}

void* HookAlloc(size_t size) {
  TaskContext* ctx = CurrentTaskContext();
  return (ctx && ctx->Callbacks.Alloc) ? ctx->Callbacks.Alloc(size) : std::malloc(size);
}

void HookFree(void* block) {
  if (!block) return;
  TaskContext* ctx = CurrentTaskContext();
  if (ctx && ctx->Callbacks.Free)
    ctx->Callbacks.Free(block);
  else
    std::free(block);
}

uint8_t* Conditions() {
  FileHandlerState* st = CurrentFileHandlerState();
  return st ? st->ConditionBytes : nullptr;
}

void SetCondition(int index) {
  if (uint8_t* c = Conditions()) c[index] = 1;
}

void ClearCondition(int index) {
  if (uint8_t* c = Conditions()) c[index] = 0;
}

ErrorCode Extended(ErrorCode code, int extended) {
  AamSetExtended(extended);
  return code;
}

uint8_t OpenModeFromOptions(uint32_t options) {
  TaskContext* ctx = CurrentTaskContext();
  uint32_t mode = options & kOpenModeMask;
  if (mode & kOpenModeReadOnly) return kModeReadOnly;
  if (mode & kOpenModeExclusive) return kModeExclusive;
  if (mode & kOpenModeShareNF) return kModeShared | kModeShareNF;
  uint8_t m = kModeShared;
  if (!ctx || ctx->OptShareExclusive() == 0) m |= kModeShareNF;
  return m;
}

// A shared file that no lock of its own (a multi-file lock) holds.
bool SharedNotHeld(const DataFileDesc& data) { return TxtIsShared(&data) && !UnderFilepi(&data); }

// Lock of the index of a shared file: the lock byte (taken shared by every read, exclusively by every change), and
// for writers without record locking also the update lock. Both wait.

void RefreshEof(DataFileDesc& data) {
  int64_t size = AamIoSize(data.Handle);
  if (size >= 0) data.EndOfFile = static_cast<uint64_t>(size);
}

struct IndexLock {
  DataFileDesc& data;
  explicit IndexLock(DataFileDesc& d) : data(d) {}
  ErrorCode TakeForRead() {
    if (SharedNotHeld(data)) {
      if (ErrorCode rc = TakeIndexReadLock(&data, held)) return rc;
    }
    RefreshEof(data);
    return kOk;
  }
  // The lock policy of every index writer (TakeIndexChangeLocks).
  ErrorCode TakeForChange() {
    if (ErrorCode rc = TakeIndexChangeLocks(&data, held)) return rc;
    RefreshEof(data);
    return kOk;
  }
  // A read never waits for a record lock while it holds the lock byte: it lets the byte go and takes it again.
  bool Pause() {
    if (!held.lockByte) return false;
    ReleaseIndexLockByte(&data, held);
    return true;
  }
  ErrorCode Resume() { return TakeIndexLockByte(&data, held); }
  // Gives back what a read took.
  ErrorCode Release() {
    ReleaseIndexLockByte(&data, held);
    return kOk;
  }
  // Gives back what a change took: the record locks of single-lock mode, the lock byte and the update lock (with
  // the buffer written).
  ErrorCode ReleaseChange() {
    if (held.lockByte && (data.FlagsG & kFlagGSingleLock)) RecUnlockAll(&data);
    return ReleaseIndexChangeLocks(&data, held);
  }
  ~IndexLock() { ReleaseChange(); }

 private:
  IndexChangeLocks held;
};

// Entry checks of the write operations.
// The descriptor named in the task's error report: this file after a failure, none after success.
ErrorCode Finish(DataFileDesc& data, ErrorCode rc) {
  if (FileHandlerState* st = CurrentFileHandlerState())
    st->ErrorDesc = (rc != kOk && rc != RecordBusy) ? &data : nullptr;
  return rc;
}

ErrorCode WriteEntryChecks(DataFileDesc& data) {
  AamDescriptor* aam = AamOf(data);
  if (!aam || !aam->Handle.valid() || !data.Handle.valid()) return kAamErrNoDescriptor;
  if (data.OpenMode & kModeReadOnly) return kAamErrReadOnly;
  if (data.FlagsC & (kFlagCListHead | kFlagCListMember)) return Extended(kAamErrFileList, 38);
  TaskContext* ctx = CurrentTaskContext();
  if (ctx && ctx->TxLevel != 0 && !(data.FlagsF & kFlagFJoined)) return kAamErrTransaction;
  return kOk;
}

ErrorCode ReadEntryChecks(DataFileDesc& data) {
  AamDescriptor* aam = AamOf(data);
  if (!aam || !aam->Handle.valid() || !data.Handle.valid()) return kAamErrNoDescriptor;
  TaskContext* ctx = CurrentTaskContext();
  if (ctx && ctx->TxLevel != 0 && !(data.FlagsF & (kFlagFNoTransaction | kFlagFJoined)) && TxJoinFile(&data) != 0)
    return kAamErrTransaction;
  return kOk;
}

void SetLastRecord(DataFileDesc& data, uint64_t position, uint32_t length) {
  AamLastRecord& last = LastRecord();
  last.Valid = 1;
  last.Inode = data.Inode;
  last.Device = data.Device;
  last.Desc = &data;
  last.Position = position;
  last.Length = length;
}

// Writes the text of a record at a position of the data file: fixed records are padded with blanks to the record
// length; an update in place of a variable record keeps its length (a shorter text is padded with blanks, a
// longer one refused). written: the bytes written, terminator included.
ErrorCode StoreText(DataFileDesc& data, AamDescriptor& aam, uint64_t position, ByteView text, bool update,
                    uint32_t oldLength, uint32_t& written) {
  const uint32_t recordLength = aam.Header.RecordLength;
  uint32_t length = static_cast<uint32_t>(text.size() < recordLength ? text.size() : recordLength);
  uint32_t body = length;
  if (aam.Fixed()) {
    body = recordLength;
  } else if (update) {
    if (length > oldLength) return Extended(kAamErrInsertLength, 104);
    body = oldLength;
  }
  uint8_t* out = aam.Text();
  if (body + aam.Rules.TerminatorLength > aam.RecordBufferSize - 2) return Extended(kAamErrInsertLength, 104);
  std::memcpy(out, text.data(), length);
  std::memset(out + length, ' ', body - length);
  out[body] = aam.Rules.Terminator1;
  if (aam.Rules.TerminatorLength == 2) out[body + 1] = aam.Rules.Terminator2;
  const uint32_t total = body + aam.Rules.TerminatorLength;
  errno = 0;
  if (AamIoWriteAt(data.Handle, position, out, total) != static_cast<int64_t>(total)) {
    ErrorCode code = MapErrno();
    return code ? code : kAamErrBitWrite;
  }
  if (position + total > data.EndOfFile) data.EndOfFile = position + total;
  HoldRecord(aam, position, body);
  written = total;
  return kOk;
}

// The record of a write or update: its text, or the item list whose fields the text layer stores.
struct RecordSource {
  ByteView text;
  ItemListRef items;
  bool useItems = false;
};

// Stores the record from an item list through the text layer at the data descriptor's target position (a new
// record of an append file goes to the end of the file). position: where the record went.
ErrorCode StoreItems(DataFileDesc& data, AamDescriptor& aam, uint64_t& position, ItemListRef items, bool update,
                     uint32_t& written) {
  data.RecordData = data.RecordBuffer + 2;
  // A read or write leaves a variable record's own length in the descriptor; every store starts again from the
  // file's longest record, so a short record never cuts the ones written after it.
  if (!aam.Fixed()) data.RecordLength = aam.Header.RecordLength;
  data.TargetPosition = position;
  if (update) {
    data.UpdateMode = 1;
    if (!aam.Fixed()) data.FlagsE |= kFlagEStopAtTerminator;
  }
  ErrorCode rc = TxtStoreRecordEx(&data, items, update ? 1 : 0, 1);
  data.FlagsE &= static_cast<uint8_t>(~kFlagEStopAtTerminator);
  data.UpdateMode = 0;
  if (rc == kOk) rc = TxtFlushDirty(&data);
  if (rc != kOk) return rc;
  position = data.BufferPosition;
  const uint8_t* t = aam.Text();
  const uint32_t valid = aam.Fixed() ? aam.SlotSize : data.BufferValid;
  uint32_t len = LengthToTerminator(aam, t, valid);
  HoldRecord(aam, position, aam.Fixed() ? aam.Header.RecordLength : len);
  written = aam.Fixed() ? aam.SlotSize : len + aam.Rules.TerminatorLength;
  if (position + written > data.EndOfFile) data.EndOfFile = position + written;
  return kOk;
}

ErrorCode Store(DataFileDesc& data, AamDescriptor& aam, uint64_t& position, const RecordSource& src, bool update,
                uint32_t oldLength, uint32_t& written) {
  if (src.useItems) return StoreItems(data, aam, position, src.items, update, written);
  return StoreText(data, aam, position, src.text, update, oldLength, written);
}

// Sets the slot bit of the record at position and, when it passes the selection (select), its hash bits. The
// record's text is in the buffer at aam.RecordOffset.
ErrorCode IndexRecord(DataFileDesc& data, AamDescriptor& aam, uint64_t position, bool select) {
  AamSetSlot(aam, position);
  if (ErrorCode rc = AamExtendGroup(data, aam)) return rc;
  aam.Candidates[aam.SlotByte] |= aam.SlotMask;
  const size_t avail = size_t{aam.RecordLen} + aam.Rules.TerminatorLength;
  if (select && !AamSelect(aam, aam.RecordBuffer + aam.RecordOffset, avail)) {
    if (AamWriteSectorByte(aam, aam.GroupBase + aam.HeaderSectors, aam.Candidates) != 0) {
      TaskContext* ctx = CurrentTaskContext();
      return (ctx && ctx->TxLevel != 0 && errno > 100) ? kAamErrTransaction : kAamErrBitWrite;
    }
    return kOk;
  }
  // The slot-map bit and the hash bits go to the file in one change of the group's sectors.
  AamHashRecord(data, aam, kAamHashNew);
  return AamSetSlotAndBits(aam, kAamHashNew, kAamHashNew);
}

// The record length to deliver: fixed files the header's, variable files the record's own.
void DeliverPositions(DataFileDesc& data, AamDescriptor& aam) {
  data.TargetPosition = aam.CachedPosition;
  data.RecordStart = aam.CachedPosition;
  data.LastReadPosition = aam.CachedPosition;
  data.CurrentPosition = aam.CachedPosition + aam.RecordLen + aam.Rules.TerminatorLength;
  if (!aam.Fixed()) data.RecordLength = static_cast<uint16_t>(aam.RecordLen);
}

// With the logon option to send empty fields, a read that delivers no record empties the caller's field list.
void EmptyFields(DataFileDesc& data, ItemListRef items) {
  TaskContext* ctx = CurrentTaskContext();
  FileHandlerState* st = CurrentFileHandlerState();
  if (st && st->SendEmptyWhenBusy && ctx && ctx->Callbacks.EmptyList && items.size)
    ctx->Callbacks.EmptyList(&data, items);
}

// Record lock mode of a read (like a text read): for update the update must be allowed; otherwise a shared file
// with record locking locks the record found, or (reads that give the lock back) waits for it and releases it.
ErrorCode SetReadLockMode(DataFileDesc& data, bool forUpdate) {
  data.ReadLockState = 0;
  data.FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
  if (forUpdate) return TxtCheckUpdate(&data);
  if (TxtIsShared(&data) && (data.FlagsF & kFlagFRecordLocking) && !UnderFilepi(&data)) {
    if (data.FlagsG & kFlagGReadReleasesLock)
      data.ReadLockState = 1;
    else
      data.FlagsF |= kFlagFLockForOperation;
  }
  return kOk;
}

// Opens or allocates what an open index needs once its header is known: geometry, state flags, record buffer.
ErrorCode SetupGeometry(DataFileDesc& data, AamDescriptor& aam) {
  const AamHeader& h = aam.Header;
  aam.Rules.TerminatorLength = data.TerminatorLength;
  aam.Rules.Terminator1 = data.TerminatorByte1;
  aam.Rules.Terminator2 = data.TerminatorByte2;
  aam.Rules.OldForm = (aam.State & kAamStateOldForm) != 0;
  TaskContext* ctx = CurrentTaskContext();
  aam.Rules.UpperTable = ctx ? ctx->AamUpperTable : nullptr;
  if (h.Flags & kAamFlagFold) aam.State |= kAamStateFold;
  if (h.Flags & (kAamFlagVariable | kAamFlagCompressed | kAamFlagAppend)) {
    aam.State |= kAamStateSlotAfterWrite;
    data.FlagsA |= kFlagAAppend;
  }
  if (h.Variable())
    data.FlagsA &= static_cast<uint8_t>(~kFlagAFixedRecords);
  else
    data.FlagsA |= kFlagAFixedRecords;
  if (h.Compressed()) data.FlagsA |= kFlagASpaceCompressedFile;
  data.RecordLength = h.RecordLength;
  aam.SlotSize = uint32_t{h.RecordLength} + data.TerminatorLength;
  data.WindowLength = static_cast<uint16_t>(h.Variable() ? h.RecordLength : aam.SlotSize);
  const uint32_t size = 2 + (h.Variable() ? 2 * aam.SlotSize : aam.SlotSize);
  if (data.RecordBuffer) HookFree(data.RecordBuffer);
  data.RecordBuffer = static_cast<uint8_t*>(HookAlloc(size));
  if (!data.RecordBuffer) {
    data.RecordBufferSize = 0;
    data.RecordData = nullptr;
    return kAamErrNoMemory;
  }
  std::memset(data.RecordBuffer, 0, size);
  data.RecordBufferSize = size;
  data.RecordData = data.RecordBuffer + 2;
  aam.RecordBuffer = data.RecordBuffer;
  aam.RecordBufferSize = size;
  aam.CachedPosition = kAamNoPosition;
  data.FlagsC = static_cast<uint8_t>((data.FlagsC & ~kFlagCKindMask) | kFlagCKindAam | kFlagCOpened);
  return kOk;
}

// Resolves a client's name through the task's hook into an allocated copy: the name of the AAM file (aam set) or
// of its data file, each with the client's default extension of its kind.
ErrorCode ResolveCopy(DataFileDesc& data, const char* name, int create, char** out, bool aam = true) {
  TaskContext* ctx = CurrentTaskContext();
  const char* resolved = name;
  if (ctx && ctx->Callbacks.ResolveName) {
    if (ErrorCode rc = ctx->Callbacks.ResolveName(&data, name, 0, aam ? 1 : 0, create, 1)) return rc;
    resolved = ctx->NameBuffer;
  }
  size_t n = std::strlen(resolved);
  char* copy = static_cast<char*>(HookAlloc(n + 1));
  if (!copy) return kAamErrNoMemory;
  std::memcpy(copy, resolved, n + 1);
  *out = copy;
  return kOk;
}

// Closes and frees both descriptors after a failed open or create.
void Abandon(DataFileDesc& data, AamDescriptor& aam) {
  AamFreeDescriptor(aam);
  aam.RecordBuffer = nullptr;
  if (data.Handle.valid()) FileUnlockRegion(&data, 0, SEEK_CUR);
  TxtReleaseFd(&data);
}

// The key list text of the descriptor (grown to hold length + 1 bytes).
bool StoreKeyList(AamDescriptor& aam, const uint8_t* text, size_t length) {
  if (aam.SavedKeysCapacity < length + 1) {
    auto* grown = static_cast<uint8_t*>(HookAlloc(length + 1));
    if (!grown) return false;
    HookFree(aam.SavedKeys);
    aam.SavedKeys = grown;
    aam.SavedKeysCapacity = static_cast<uint32_t>(length + 1);
  }
  std::memcpy(aam.SavedKeys, text, length);
  aam.SavedKeys[length] = 0;
  aam.SavedKeySize = static_cast<uint32_t>(length + 1);
  return true;
}

ErrorCode ParseSaved(AamDescriptor& aam, int& count) {
  if (!aam.SavedKeys) {
    count = 0;
    return kOk;
  }
  return AamParseKeys(aam, aam.SavedKeys, strnlen(reinterpret_cast<char*>(aam.SavedKeys), aam.SavedKeySize),
                      count);
}

// The scan of one direction.
// The lock of the read in progress (the scan lets its lock byte go while it waits for a record lock).
thread_local IndexLock* t_readLock = nullptr;

struct ReadLockScope {
  explicit ReadLockScope(IndexLock* lock) { t_readLock = lock; }
  ~ReadLockScope() { t_readLock = nullptr; }
};

ErrorCode Scan(DataFileDesc& data, ItemListRef items, bool forward) {
  AamDescriptor& aam = *AamOf(data);
  ClearCondition(3);
  aam.State &= static_cast<uint8_t>(~kAamStateBeginReached);
  AamSpanBatchScope batch(aam, data.Handle);
  for (;;) {
    if (aam.SpanOffset == 0) {
      int got = forward ? AamNextCandidate(aam) : AamPriorCandidate(aam);
      if (!got) {
        if (!forward) aam.State |= kAamStateBeginReached;
        SetCondition(3);
        EmptyFields(data, items);
        return kOk;
      }
      AamReadSpan(data, aam, forward);
    }
    int found = forward ? AamNextInSpan(data, aam) : AamPriorInSpan(data, aam);
    if (!found) continue;
    aam.SlotByte = static_cast<uint8_t>(aam.CandByte);
    aam.SlotMask = static_cast<uint8_t>(1u << aam.CandBit);
    data.TargetPosition = aam.CachedPosition;
    const bool lockRecord = (data.FlagsF & kFlagFLockForOperation) != 0;
    const bool waitRecord = !lockRecord && data.ReadLockState == 1;
    if (lockRecord || waitRecord) {
      const uint64_t position = aam.CachedPosition;
      const bool heldBefore = RecLockFind(&data, position) != nullptr;
      const bool paused = t_readLock && !heldBefore && t_readLock->Pause();
      if (paused) AamSpanBatchForget();  // the file may change while the lock is let go
      int rc = lockRecord ? RecLock(&data, position, 1) : RecLockAtRead(&data, position);
      if (paused)
        if (ErrorCode again = t_readLock->Resume()) return again;
      if (lockRecord && rc == -2) return kAamErrLockPool;
      if (rc != 0) {
        // Another task holds the record: no error, the busy condition tells the caller.
        SetCondition(1);
        EmptyFields(data, items);
        return kOk;
      }
      if (paused && !AamRecheckRecord(data, aam)) {
        // The record changed while the read waited for it: give the lock back and go on with the scan.
        if (lockRecord) {
          RecUnlock(&data, position);
        } else {
          RecUndoReadLock(&data);
          data.ReadLockState = 1;
        }
        continue;
      }
    }
    return AamReadText(data, items);
  }
}

// The start of a search: the first group with candidates in the direction.
bool StartSearch(DataFileDesc& data, AamDescriptor& aam, bool forward) {
  aam.CandBit = 0;
  aam.SpanOffset = 0;
  aam.State &= static_cast<uint8_t>(~kAamStateBeginReached);
  if (forward) {
    aam.GroupBase = static_cast<uint64_t>(0) - kAamGroupSectors;
    return AamNextGroup(aam) == 0;
  }
  int64_t size = AamIoSize(aam.Handle);
  uint64_t sectors = size > 0 ? static_cast<uint64_t>(size) / kAamSectorSize : 0;
  aam.GroupBase = sectors & ~(kAamGroupSectors - 1);
  return AamPriorGroup(aam) == 0;
}

ErrorCode Deliver(DataFileDesc& data, AamDescriptor& aam, ItemListRef items);

// Sequential read: the next record after the current position, in file order.
ErrorCode ReadSequential(DataFileDesc& data, AamDescriptor& aam, ItemListRef items) {
  RefreshEof(data);
  uint64_t pos = (data.FlagsA & kFlagASequentialBegun) ? data.CurrentPosition : 0;
  data.FlagsA |= kFlagASequentialBegun;
  for (;;) {
    if (aam.Fixed() && pos % aam.SlotSize) pos += aam.SlotSize - pos % aam.SlotSize;
    if (pos >= data.EndOfFile) {
      SetCondition(3);
      EmptyFields(data, items);
      return kOk;
    }
    std::memset(aam.RecordBuffer, 0, aam.RecordBufferSize);
    int64_t n = AamIoReadAt(data.Handle, pos, aam.Text(), aam.SlotSize);
    if (n < 0) return MapErrno();
    if (n == 0) {
      SetCondition(3);
      return kOk;
    }
    const uint8_t* t = aam.Text();
    if (t[0] == 0) {  // a deleted record: skip its NUL bytes
      uint64_t skip = 0;
      while (skip < static_cast<uint64_t>(n) && t[skip] == 0) ++skip;
      pos += skip;
      continue;
    }
    uint32_t len = LengthToTerminator(aam, t, static_cast<uint32_t>(n));
    HoldRecord(aam, pos, aam.Fixed() ? aam.Header.RecordLength : len);
    AamSetSlot(aam, pos);
    const uint64_t next = aam.Fixed() ? pos + aam.SlotSize : pos + len + aam.Rules.TerminatorLength;
    data.FlagsB |= kAamCurrentFlag;
    SetLastRecord(data, pos, aam.Fixed() ? aam.SlotSize : aam.RecordLen + aam.Rules.TerminatorLength);
    ErrorCode rc = Deliver(data, aam, items);
    data.CurrentPosition = next;
    return rc;
  }
}

}  // namespace

AamLastRecord& AamTaskLastRecord() { return LastRecord(); }

ByteView AamCurrentRecord(const AamDescriptor& aam) {
  if (!aam.RecordBuffer || aam.RecordOffset + aam.RecordLen > aam.RecordBufferSize) return ByteView();
  return ByteView(aam.RecordBuffer + aam.RecordOffset, aam.RecordLen);
}

ErrorCode AamParseKeys(AamDescriptor& aam, const uint8_t* text, size_t length, int& keyCount) {
  keyCount = 0;
  aam.QueryState = kAamQueryNone;
  for (int h = 0; h < 256; ++h) aam.HashFlags[h] &= static_cast<uint8_t>(~kAamHashQuery);
  for (auto& k : aam.Keys) k = AamQueryKey{};
  const int keysDefined = aam.Header.KeyCount();
  const uint8_t* const base = aam.SavedKeys;
  size_t i = 0;
  while (i < length) {
    size_t j = i;
    while (j < length && text[j] != '\r' && text[j] != 0) ++j;
    const size_t lineLength = j - i;
    if (lineLength >= 4) {
      const uint8_t* line = text + i;
      int k = AamKeyNumber(line[0], line[1]);
      if (k < 0 || k >= kAamMaxKeys || k >= keysDefined) return kAamErrKeyNumber;
      if (keyCount == kAamMaxQueryKeys) return kAamErrTooManyKeys;
      uint8_t letter = line[2];
      if (letter >= 'a' && letter <= 'z') letter = static_cast<uint8_t>(letter - 32);
      uint16_t type;
      switch (letter) {
        case 'F': type = kAamKeyFree; break;
        case 'L': type = kAamKeyLeft; break;
        case 'R': type = kAamKeyRight; break;
        case 'X': type = kAamKeyExact; break;
        default: return kAamErrKeyType;
      }
      const uint16_t fieldStart = aam.Header.KeyColumn(k);
      const uint16_t fieldLength = aam.Header.KeyLength[k];
      uint32_t textLength = static_cast<uint32_t>(lineLength - 3);
      if (textLength >= fieldLength) {
        type = kAamKeyExact;
        textLength = fieldLength;
      }
      AamQueryKey& q = aam.Keys[keyCount++];
      q.Type = type;
      q.TextOffset = static_cast<uint32_t>((line + 3) - base);
      q.Length = static_cast<uint16_t>(textLength);
      q.Position = fieldStart;
      q.FieldStart = fieldStart;
      q.Tail = 0;
      uint8_t flags = 0;
      switch (type) {
        case kAamKeyFree:
          q.Tail = static_cast<uint16_t>(fieldLength - textLength + 1);
          break;
        case kAamKeyLeft: flags = kAamHashLeft; break;
        case kAamKeyRight:
          q.Position = static_cast<uint16_t>(fieldStart + fieldLength - textLength);
          flags = kAamHashRight;
          break;
        default:
          q.Tail = static_cast<uint16_t>(fieldLength - textLength);
          flags = textLength == fieldLength ? (kAamHashLeft | kAamHashRight) : kAamHashLeft;
          break;
      }
      aam.QueryState |= kAamQueryParsed;
      if (!aam.Header.KeyIsExcluded(k) &&
          AamHashField(flags, line + 3, textLength, q.Position, aam.Header.DontCare, aam.Fold(), kAamHashQuery,
                       aam.HashFlags, textLength, aam.Rules, k + 1) == 2)
        aam.QueryState |= kAamQueryHashed;
    }
    if (j >= length || text[j] == 0) break;
    i = j + 1;
  }
  aam.Keys[keyCount].Type = kAamKeyEnd;
  if (keyCount == 0 && length == 1 && text[0] == '\r') return kAamErrNoHash;
  return kOk;
}

namespace {

// Scans read most of the data file and of the index: their bytes are kept in memory where the file table can keep
// them.
void KeepPairInMemory(DataFileDesc& data, AamDescriptor& aam) {
  FileEnableMirror(data.Handle);
  FileEnableMirror(aam.Handle);
}

}  // namespace

ErrorCode AamOpenFile(DataFileDesc& data, const char* aamName, uint8_t dontCare, uint32_t options) {
  AamDescriptor* aamp = AamOf(data);
  if (!aamp || !aamName) return kAamErrNoDescriptor;
  AamDescriptor& aam = *aamp;
  if (options & kAamOptNoTransaction) data.FlagsF |= kFlagFNoTransaction;
  data.OpenMode = OpenModeFromOptions(options);
  aam.OpenMode = data.OpenMode;
  aam.HeaderSectors = kAamHeaderSectors;
  SetDefaultLockAttrs(&data);
  if (ErrorCode rc = ResolveCopy(data, aamName, 0, &aam.Name)) return rc;
  aam.NameLength = static_cast<uint16_t>(std::strlen(aam.Name) + 1);
  const bool readOnly = (data.OpenMode & kModeReadOnly) != 0;
  aam.Handle = FileOpenPath(aam.Name, readOnly ? O_RDONLY : O_RDWR, 0);
  if (!aam.Handle.valid()) {
    ErrorCode code = MapErrno();
    AamFreeDescriptor(aam);
    return code;
  }
  FileControl(aam.Handle, F_SETFD, FD_CLOEXEC);
  auto fail = [&](ErrorCode code) {
    Abandon(data, aam);
    return code;
  };

  uint8_t image[1024];
  errno = 0;
  int64_t got = AamIoReadAt(aam.Handle, 0, image, sizeof image);
  if (got < 0) return fail(MapErrno());
  if (got != 1024 && got != 768 && got != 512) return fail(kAamErrHeader);
  AamHeader& h = aam.Header;
  int maxKeys = kAamMaxKeys;
  if (!AamHasSignature(ByteView(image, static_cast<size_t>(got)))) {
    if (!AamHeaderFromOld(ByteView(image, static_cast<size_t>(got)), h)) return fail(kAamErrHeader);
    aam.State |= kAamStateOldForm;
    aam.HeaderSectors = kAamOldHeaderSectors;
    data.FlagsF |= kFlagFIndex8x;
    maxKeys = kAamOldMaxKeys;
  } else if (got < static_cast<int64_t>(kAamHeaderSize) ||
             !AamDecodeHeader(ByteView(image, static_cast<size_t>(got)), h)) {
    return fail(kAamErrHeader);
  }
  if (h.Marker == kAamMarkerSwapped) {
    AamSwapHeader(h);
    h.Marker = kAamMarker;
  } else if (h.Marker != kAamMarker) {
    return fail(kAamErrByteOrder);
  }
  if ((h.OsType & 3) == 1 || (h.OsType & 3) == 3) return fail(Extended(kAamErrOsType, 11));
  if (ErrorCode rc = AamValidateHeader(h, maxKeys)) return fail(rc);
  data.Terminator = h.TerminatorKind();
  if (dontCare) h.DontCare = dontCare;

  // The data file: in the index file's directory when the header names it without one (never a file of that
  // name in the server's working directory), else as the header names it.
  const char* name = h.DataName;
  bool opened = false;
  const char* slash = std::strrchr(aam.Name, '/');
  const char* colon = std::strrchr(aam.Name, ':');
  const char* cut = slash > colon ? slash : colon;
  if (!std::strchr(name, '/') && cut) {
    size_t dirLength = static_cast<size_t>(cut - aam.Name) + 1;
    size_t nameLength = std::strlen(name);
    char* path = static_cast<char*>(HookAlloc(dirLength + nameLength + 1));
    if (!path) return fail(kAamErrNoMemory);
    std::memcpy(path, aam.Name, dirLength);
    std::memcpy(path + dirLength, name, nameLength + 1);
    opened = TxtOpenFile(&data, path, options, 0) == 0;
    const int openErrno = errno;
    HookFree(path);
    errno = openErrno;
  } else {
    opened = TxtOpenFile(&data, name, options, 0) == 0;
  }
  if (!opened) {
    if (FileHandlerState* st = CurrentFileHandlerState()) st->ErrorDesc = &data;
    return fail(MapErrno());
  }
  if (ErrorCode rc = TxtLockByOpenMode(&data)) {
    AamFreeDescriptor(aam);
    return rc;  // the data descriptor is released already
  }
  if (TxtSetupTerminator(&data, 1u << data.Terminator) != 0) {
    errno = 30;
    return fail(Extended(kAamErrTerminator, 30));
  }
  RefreshEof(data);
  if (ErrorCode rc = SetupGeometry(data, aam)) return fail(rc);
  if (FileSameFile(data.Handle, aam.Handle) == 0) return fail(Extended(kAamErrSameFile, 97));
  if (SharedNotHeld(data))
    if (ErrorCode rc = TxtFlushUnlock(&data, 0)) return fail(rc);
  data.FlagsB &= static_cast<uint8_t>(~(kAamSearchFlag | kAamCurrentFlag));
  KeepPairInMemory(data, aam);
  return kOk;
}

ErrorCode AamPrepFile(DataFileDesc& data, const char* dataName, const char* aamName, uint32_t options) {
  AamDescriptor* aamp = AamOf(data);
  if (!aamp || !dataName || !aamName) return kAamErrNoDescriptor;
  AamDescriptor& aam = *aamp;
  AamHeader& h = aam.Header;
  std::memcpy(h.Signature, "TAAM", 4);
  h.Marker = kAamMarker;
  aam.HeaderSectors = kAamHeaderSectors;
  TaskContext* ctx = CurrentTaskContext();
  const bool oldForm = (options & kAamOptOldForm) || (ctx && (ctx->OptionFlags & kOptOldFormats));
  if (ErrorCode rc = AamValidateHeader(h, oldForm ? kAamOldMaxKeys : kAamMaxKeys)) return rc;
  if (options & kAamOptNoTransaction) data.FlagsF |= kFlagFNoTransaction;
  data.OpenMode = OpenModeFromOptions(options);
  aam.OpenMode = data.OpenMode;
  SetDefaultLockAttrs(&data);
  if (data.Terminator > kTermLfCr) data.Terminator = kTermCr;
  TxtSetTerminator(&data);

  // The data file, by its resolved name, created when missing, emptied unless its data is kept.
  char* dataPath = nullptr;
  if (ErrorCode rc = ResolveCopy(data, dataName, 1, &dataPath, false)) return rc;
  const int opened = TxtOpenFile(&data, dataPath, options, O_CREAT);
  const int openErrno = errno;
  HookFree(dataPath);
  if (opened != 0) {
    errno = openErrno;
    ErrorCode code = MapErrno();
    TxtReleaseFd(&data);
    return code;
  }
  bool creationLock = false;
  if (!(data.OpenMode & kModeExclusive)) {
    if (FileLockRegion(&data, F_SETLKW, 0, SEEK_CUR) != 0) {
      TxtReleaseFd(&data);
      return kAamErrCreateLock;
    }
    creationLock = true;
  }
  auto fail = [&](ErrorCode code) {
    Abandon(data, aam);
    return code;
  };
  // The AAM name is resolved before the data file is emptied: a name of the data file itself is refused first.
  if (ErrorCode rc = ResolveCopy(data, aamName, 1, &aam.Name)) return fail(rc);
  aam.NameLength = static_cast<uint16_t>(std::strlen(aam.Name) + 1);
  if (NamesDataFile(aam.Name, &data)) return fail(Extended(kAamErrSameFile, 99));
  // The open mode's lock before the data file is emptied: a file another client holds is left as it is.
  if (ErrorCode rc = TxtLockByOpenMode(&data)) {
    AamFreeDescriptor(aam);
    return rc;
  }
  // The data file's name into the header, without its directory when the client asks for base names (a name
  // that does not fit leaves the data as it is).
  const char* name = data.Name ? data.Name : dataName;
  const bool baseName = (data.FlagsD & kFlagDIsiBaseName) != 0;
  if (baseName) {
    const char* slash = std::strrchr(name, '/');
    if (slash) name = slash + 1;
  }
  size_t nameLength = std::strlen(name);
  if (nameLength > (oldForm ? kAamOldNameMax : kAamNameSize - 1))
    return fail(Extended(kAamErrName, baseName ? 20 : 21));
  std::memset(h.DataName, 0, sizeof h.DataName);
  std::memcpy(h.DataName, name, nameLength);
  if (options & kAamOptKeepData) {
    uint8_t scratch[100];
    int rc = TxtDetectTerminator(&data, scratch, sizeof scratch, 1u << data.Terminator);
    TxtSetTerminator(&data);
    if (rc == -2) {
      errno = 30;
      return fail(Extended(kAamErrTerminator, 30));
    }
    if (rc == -1) return fail(MapErrno());
  } else if (FileTruncate(data.Handle, 0) != 0) {
    return fail(MapErrno());
  }
  if (oldForm) {
    aam.State |= kAamStateOldForm;
    aam.HeaderSectors = kAamOldHeaderSectors;
    data.FlagsF |= kFlagFIndex8x;
  }

  aam.Handle = FileOpenPath(aam.Name, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!aam.Handle.valid()) return fail(MapErrno());
  FileControl(aam.Handle, F_SETFD, FD_CLOEXEC);
  if (FileSameFile(data.Handle, aam.Handle) == 0) return fail(Extended(kAamErrSameFile, 99));

  // Header flags from the data descriptor's options.
  uint8_t flags = static_cast<uint8_t>((data.Terminator << kAamFlagTerminatorShift) | (h.Flags & kAamFlagFold));
  if (data.FlagsA & kFlagASpaceCompressedFile) {
    flags |= 0x2A;
    data.FlagsA = static_cast<uint8_t>((data.FlagsA & ~kFlagAFixedRecords) | kFlagAAppend);
  } else if (!(data.FlagsA & kFlagAFixedRecords)) {
    flags |= 0x22;
    data.FlagsA |= kFlagAAppend;
  } else if (data.FlagsA & kFlagAAppend) {
    flags |= 0x20;
  }
  h.Flags = flags;
  if (options & kAamOptOsType2) h.OsType = 2;

  uint8_t image[kAamHeaderSize] = {};
  size_t headerBytes = kAamHeaderSize;
  if (oldForm) {
    AamHeaderToOld(h, MutableByteView(image, kAamOldHeaderSize));
    headerBytes = kAamOldHeaderSize;
  } else {
    AamEncodeHeader(h, MutableByteView(image, kAamHeaderSize));
  }
  errno = 0;
  int64_t wrote = AamIoWriteAt(aam.Handle, 0, image, headerBytes);
  if (wrote < 0) return fail(MapErrno());
  if (wrote != static_cast<int64_t>(headerBytes)) return fail(kAamErrHeader);
  static const uint8_t zeros[1024] = {};
  for (int i = 0; i < 64; ++i)
    if (AamIoWriteAt(aam.Handle, headerBytes + uint64_t{1024} * i, zeros, 1024) != 1024) return fail(kAamErrBitWrite);

  if (ErrorCode rc = SetupGeometry(data, aam)) return fail(rc);
  RefreshEof(data);
  if (creationLock) FileUnlockRegion(&data, 0, SEEK_CUR);
  if (SharedNotHeld(data))
    if (ErrorCode rc = TxtFlushUnlock(&data, 0)) return fail(rc);
  data.FlagsB &= static_cast<uint8_t>(~(kAamSearchFlag | kAamCurrentFlag));
  KeepPairInMemory(data, aam);
  return kOk;
}

ErrorCode AamCloseFile(DataFileDesc& data, int mode) {
  AamDescriptor* aamp = AamOf(data);
  if (!aamp) return kAamErrNoDescriptor;
  AamDescriptor& aam = *aamp;
  if (LastRecord().Desc == &data) LastRecord() = AamLastRecord{};
  ErrorCode result = kOk;
  if (mode == 2 && (data.OpenMode & kModeExclusive)) {
    if (FileUnlockRegion(&data, 0, SEEK_CUR) != 0) {
      if (FileHandlerState* st = CurrentFileHandlerState()) st->ErrorDesc = &data;
      return MapErrno();
    }
    if (data.Name) FileUnlink(data.Name);
    if (aam.Name) FileUnlink(aam.Name);
    TxtReleaseFd(&data);
  } else {
    if (aam.Handle.valid()) FileClose(aam.Handle);
    aam.Handle = FileHandle{};
    result = TxtClose(&data, 0);
    // Suspended for reconnect recovery: both descriptors stay, the files closed, for the reopen by name.
    FileHandlerState* st = CurrentFileHandlerState();
    if (st && st->SuspendClose && (data.OpenMode & kModeSuspended)) return result;
  }
  aam.RecordBuffer = nullptr;  // freed with the data descriptor
  AamFreeDescriptor(aam);
  return result;
}

namespace {

// Delivers the fields of the record the descriptor found into the item list.
ErrorCode Deliver(DataFileDesc& data, AamDescriptor& aam, ItemListRef items) {
  DeliverPositions(data, aam);
  TaskContext* ctx = CurrentTaskContext();
  if (!ctx || !ctx->Callbacks.ReadList || !items.size) return kOk;
  // The text layer delivers the fields from its window at the record; the slot walk's text is read again after.
  data.RecordData = data.RecordBuffer + 2;
  data.RecordNumber = kRecCurrent;
  data.CurrentPosition = aam.CachedPosition;
  data.FlagsB &= static_cast<uint8_t>(~(kFlagBBufferHoldsRecord | kFlagBEndOfRecord | kFlagBAtEof));
  ErrorCode rc = TxtReadCore(&data, items);
  DeliverPositions(data, aam);
  data.CurrentPosition = aam.CachedPosition + aam.RecordLen + aam.Rules.TerminatorLength;
  if (aam.SpanOffset != 0) {
    AamRefreshSpan(data, aam);
    aam.RecordLoaded = true;
  } else if (!aam.Fixed()) {
    aam.RecordLoaded = false;
  }
  return rc;
}

}  // namespace

ErrorCode AamReadText(DataFileDesc& data, ItemListRef items) {
  AamDescriptor& aam = *AamOf(data);
  data.FlagsB |= kAamSearchFlag | kAamCurrentFlag;
  data.FlagsC &= static_cast<uint8_t>(~kFlagCOpened);  // the descriptor stands on a record now
  return Deliver(data, aam, items);
}

ErrorCode AamNextMatch(DataFileDesc& data, ItemListRef items) { return Scan(data, items, true); }
ErrorCode AamPriorMatch(DataFileDesc& data, ItemListRef items) { return Scan(data, items, false); }

ErrorCode AamRead(DataFileDesc& data, uint32_t direction, ItemListRef items, bool sequential, bool forUpdate,
                  const char* keyText) {
  if (ErrorCode rc = ReadEntryChecks(data)) return rc;
  AamDescriptor& aam = *AamOf(data);
  FlistResetState(&data);
  data.FlagsB &= static_cast<uint8_t>(~kAamCurrentFlag);
  if (keyText) {
    if (!StoreKeyList(aam, reinterpret_cast<const uint8_t*>(keyText), std::strlen(keyText)))
      return kAamErrNoMemory;
  }
  if (ErrorCode rc = SetReadLockMode(data, forUpdate)) return rc;
  IndexLock lock(data);
  if (ErrorCode rc = lock.TakeForRead()) return rc;
  ReadLockScope scope(&lock);
  ErrorCode result;
  if (sequential) {
    if ((data.FlagsC & (kFlagCListHead | kFlagCListMember)) && !(data.FlagsF & kFlagFListRecordValid))
      result = FlistSaveKey(&data);
    else
      result = kOk;
    if (result == kOk) result = ReadSequential(data, aam, items);
  } else {
    data.FlagsF &= static_cast<uint8_t>(~kFlagFListRecordValid);
    data.FlagsA &= static_cast<uint8_t>(~kFlagASequentialBegun);
    aam.State &= static_cast<uint8_t>(~kAamStateBeginReached);
    int count = 0;
    result = ParseSaved(aam, count);
    if (result == kOk && count == 0) {
      if ((data.FlagsB & kAamSearchFlag) && aam.CachedPosition != kAamNoPosition) {
        data.TargetPosition = aam.CachedPosition;
        data.FlagsB |= kAamCurrentFlag;
        aam.RecordLoaded = false;
        AamPositionRecord(data, aam);
        result = AamReadText(data, items);
      } else {
        result = kAamErrNoCurrent;
      }
    } else if (result == kOk && !(aam.QueryState & kAamQueryHashed)) {
      result = kAamErrNoHash;
    } else if (result == kOk) {
      data.FlagsB &= static_cast<uint8_t>(~kAamSearchFlag);
      if (!StartSearch(data, aam, direction == kAamForward)) {
        if (direction != kAamForward) aam.State |= kAamStateBeginReached;
        SetCondition(3);
        EmptyFields(data, items);
        data.FlagsB |= kAamSearchFlag;
        result = kOk;
      } else {
        result = direction == kAamForward ? AamNextMatch(data, items) : AamPriorMatch(data, items);
      }
    }
    if (result == kOk && (data.FlagsB & kAamCurrentFlag))
      SetLastRecord(data, aam.CachedPosition, aam.RecordLen + aam.Rules.TerminatorLength);
  }
  RecUndoReadLock(&data);
  ErrorCode unlock = lock.Release();
  return Finish(data, result ? result : unlock);
}

namespace {

ErrorCode Continue(DataFileDesc& data, ItemListRef items, bool forward, bool forUpdate) {
  if (ErrorCode rc = ReadEntryChecks(data)) return rc;
  AamDescriptor& aam = *AamOf(data);
  FlistResetState(&data);
  data.FlagsF &= static_cast<uint8_t>(~kFlagFListRecordValid);
  if (!(data.FlagsB & kAamSearchFlag) || aam.QueryState == kAamQueryNone) {
    RecReleaseSingle(&data);
    return kAamErrNoCurrent;
  }
  if (ErrorCode rc = SetReadLockMode(data, forUpdate)) return rc;
  if (!forward && (aam.State & kAamStateBeginReached)) {
    SetCondition(3);
    EmptyFields(data, items);
    return kOk;
  }
  IndexLock lock(data);
  if (ErrorCode rc = lock.TakeForRead()) return rc;
  ReadLockScope scope(&lock);
  data.FlagsB &= static_cast<uint8_t>(~kAamCurrentFlag);
  ErrorCode result = forward ? AamNextMatch(data, items) : AamPriorMatch(data, items);
  data.FlagsB |= kAamSearchFlag;
  if (result == kOk && (data.FlagsB & kAamCurrentFlag))
    SetLastRecord(data, aam.CachedPosition, aam.RecordLen + aam.Rules.TerminatorLength);
  RecUndoReadLock(&data);
  ErrorCode unlock = lock.Release();
  return Finish(data, result ? result : unlock);
}

}  // namespace

ErrorCode AamReadNext(DataFileDesc& data, ItemListRef items, bool forUpdate) {
  return Continue(data, items, true, forUpdate);
}
ErrorCode AamReadPrior(DataFileDesc& data, ItemListRef items, bool forUpdate) {
  return Continue(data, items, false, forUpdate);
}

ErrorCode AamExit(DataFileDesc& data) {
  if (SharedNotHeld(data)) return TxtFlushUnlock(&data, 0);
  return kOk;
}

namespace {

ErrorCode WriteNew(DataFileDesc& data, const RecordSource& record) {
  AamDescriptor& aam = *AamOf(data);
  const bool append = (aam.Header.Flags & kAamFlagAppend) != 0 || aam.Header.Variable();
  uint64_t position;
  if (!append) {
    // First free slot, from group 0 up. Of a file held exclusively outside transactions nobody else frees slots:
    // the groups this descriptor found full are still full.
    TaskContext* ctx = CurrentTaskContext();
    const bool alone = (data.OpenMode & kModeExclusive) && !(ctx && ctx->TxLevel != 0);
    aam.GroupBase = (alone ? aam.FullBelow : 0) - kAamGroupSectors;
    for (;;) {
      aam.GroupBase += kAamGroupSectors;
      if (ErrorCode rc = AamExtendGroup(data, aam)) return rc;
      int byte = 0;
      while (byte < 256 && aam.Candidates[byte] == 0xFF) ++byte;
      if (byte == 256) {
        if (alone && aam.GroupBase == aam.FullBelow) aam.FullBelow += kAamGroupSectors;
        continue;
      }
      int bit = 0;
      while (aam.Candidates[byte] & (1u << bit)) ++bit;
      const uint64_t slot = (aam.GroupBase + static_cast<uint64_t>(byte)) * 8 + static_cast<uint64_t>(bit);
      position = slot * aam.SlotSize;
      break;
    }
  } else {
    RefreshEof(data);
    position = data.EndOfFile;
  }
  uint32_t written = 0;
  if (ErrorCode rc = Store(data, aam, position, record, false, 0, written)) {
    if (FileHandlerState* st = CurrentFileHandlerState()) st->ErrorDesc = &data;
    return rc;
  }
  const uint32_t recordLen = aam.RecordLen;
  if (ErrorCode rc = IndexRecord(data, aam, position, true)) return rc;
  SetLastRecord(data, position, written);
  data.FlagsB = static_cast<uint8_t>((data.FlagsB | kAamCurrentFlag) & ~kAamSearchFlag);
  data.TargetPosition = position;
  if (!aam.Fixed()) data.RecordLength = static_cast<uint16_t>(recordLen);
  return kOk;
}

ErrorCode Write(DataFileDesc& data, const RecordSource& record) {
  if (ErrorCode rc = WriteEntryChecks(data)) return Finish(data, rc);
  IndexLock lock(data);
  if (ErrorCode rc = lock.TakeForChange()) return rc;
  ErrorCode result = WriteNew(data, record);
  ErrorCode unlock = lock.ReleaseChange();
  return Finish(data, result ? result : unlock);
}

}  // namespace

ErrorCode AamWriteNew(DataFileDesc& data, ByteView record) { return WriteNew(data, RecordSource{record, {}, false}); }
ErrorCode AamWriteNew(DataFileDesc& data, ItemListRef items) { return WriteNew(data, RecordSource{{}, items, true}); }
ErrorCode AamWrite(DataFileDesc& data, ByteView record) { return Write(data, RecordSource{record, {}, false}); }
ErrorCode AamWrite(DataFileDesc& data, ItemListRef items) { return Write(data, RecordSource{{}, items, true}); }

ErrorCode AamAddKeys(DataFileDesc& data, bool select) {
  AamDescriptor& aam = *AamOf(data);
  const AamLastRecord last = LastRecord();
  if (aam.Fixed() && last.Length != aam.SlotSize) return Extended(kAamErrInsertLength, 103);
  if (last.Length > aam.RecordBufferSize - 2) return Extended(kAamErrInsertLength, 104);
  std::memset(aam.RecordBuffer, 0, aam.RecordBufferSize);
  int64_t n = AamIoReadAt(data.Handle, last.Position, aam.Text(), last.Length);
  if (n < 0) return MapErrno();
  HoldRecord(aam, last.Position,
             last.Length >= aam.Rules.TerminatorLength ? last.Length - aam.Rules.TerminatorLength : 0);
  return IndexRecord(data, aam, last.Position, select);
}

ErrorCode AamInsert(DataFileDesc& data) {
  if (ErrorCode rc = WriteEntryChecks(data)) return Finish(data, rc);
  const AamLastRecord& last = LastRecord();
  if (!last.Valid) return kAamErrNoLastRecord;
  if (last.Inode != data.Inode || last.Device != data.Device) return kAamErrOtherFile;
  AamDescriptor& aam = *AamOf(data);
  // The running search survives the insert.
  const uint64_t groupBase = aam.GroupBase;
  uint8_t candidates[256];
  std::memcpy(candidates, aam.Candidates, sizeof candidates);
  const uint16_t candByte = aam.CandByte, candBit = aam.CandBit;
  const uint8_t slotByte = aam.SlotByte, slotMask = aam.SlotMask;
  const uint32_t span = aam.SpanOffset;
  const uint64_t slotPosition = aam.SlotPosition, cached = aam.CachedPosition;
  const uint64_t target = data.TargetPosition, current = data.CurrentPosition;
  IndexLock lock(data);
  ErrorCode result = lock.TakeForChange();
  if (result == kOk) result = AamAddKeys(data, false);
  ErrorCode unlock = lock.ReleaseChange();
  aam.GroupBase = groupBase;
  std::memcpy(aam.Candidates, candidates, sizeof candidates);
  aam.CandByte = candByte;
  aam.CandBit = candBit;
  aam.SlotByte = slotByte;
  aam.SlotMask = slotMask;
  aam.SlotPosition = slotPosition;
  aam.CachedPosition = cached;
  aam.RecordLoaded = false;
  data.TargetPosition = target;
  data.CurrentPosition = current;
  if (span) {
    aam.SpanOffset = span;
    AamRefreshSpan(data, aam);
  }
  return Finish(data, result ? result : unlock);
}

namespace {

ErrorCode Update(DataFileDesc& data, const RecordSource& record) {
  if (ErrorCode rc = WriteEntryChecks(data)) return Finish(data, rc);
  AamDescriptor& aam = *AamOf(data);
  if (ErrorCode rc = AamPositionRecord(data, aam)) return rc;
  IndexLock lock(data);
  if (ErrorCode rc = lock.TakeForChange()) return rc;
  const uint32_t span = aam.SpanOffset;
  AamHashOldKeys(data, aam);
  uint64_t position = aam.CachedPosition;
  const uint32_t oldLength = aam.RecordLen;
  uint32_t written = 0;
  ErrorCode result = Store(data, aam, position, record, true, oldLength, written);
  if (result != kOk) {
    aam.RecordLoaded = false;
    data.FlagsB |= kAamCurrentFlag;
    AamPositionRecord(data, aam);
    lock.ReleaseChange();
    return result;
  }
  result = AamReplaceKeys(data, aam, position);
  SetLastRecord(data, position, written);
  if (span) {
    aam.SpanOffset = span;
    AamRefreshSpan(data, aam);
    aam.RecordLoaded = false;
  }
  ErrorCode unlock = lock.ReleaseChange();
  return Finish(data, result ? result : unlock);
}

}  // namespace

ErrorCode AamStoreInPlace(DataFileDesc& data, ItemListRef items) {
  AamDescriptor* aamp = AamOf(data);
  if (!aamp || aamp->CachedPosition == kAamNoPosition) return kAamErrNoCurrent;
  AamDescriptor& aam = *aamp;
  uint64_t position = aam.CachedPosition;
  uint32_t written = 0;
  ErrorCode rc = StoreItems(data, aam, position, items, true, written);
  if (rc == kOk) SetLastRecord(data, position, written);
  return rc;
}

ErrorCode AamUpdateRecord(DataFileDesc& data, ByteView record) {
  return Update(data, RecordSource{record, {}, false});
}
ErrorCode AamUpdateRecord(DataFileDesc& data, ItemListRef items) { return Update(data, RecordSource{{}, items, true}); }

ErrorCode AamDeleteRecord(DataFileDesc& data, bool deleteText) {
  if (ErrorCode rc = WriteEntryChecks(data)) return Finish(data, rc);
  AamDescriptor& aam = *AamOf(data);
  if (ErrorCode rc = AamPositionRecord(data, aam)) return rc;
  IndexLock lock(data);
  if (ErrorCode rc = lock.TakeForChange()) return rc;
  const uint32_t span = aam.SpanOffset;
  const uint64_t position = aam.CachedPosition;
  ErrorCode result = kOk;
  if (aam.Fixed()) {
    AamHashRecord(data, aam, kAamHashOld);
    AamClearBits(aam, kAamHashOld, kAamHashOld, false);
  }
  if (deleteText) {
    const uint32_t total = (aam.Fixed() ? aam.SlotSize : aam.RecordLen + aam.Rules.TerminatorLength);
    result = ZeroDataRecord(&data, aam.CachedPosition, total);
  }
  data.FlagsB = static_cast<uint8_t>((data.FlagsB & ~kAamCurrentFlag) | kAamSearchFlag);
  aam.RecordLoaded = false;
  // The record's lock goes with it: a new record that takes its slot is nobody's until it is locked anew.
  if (result == kOk && RecLockFind(&data, position)) RecUnlock(&data, position);
  if (span) {
    aam.SpanOffset = span;
    AamRefreshSpan(data, aam);
  }
  ErrorCode unlock = lock.ReleaseChange();
  return Finish(data, result ? result : unlock);
}

ErrorCode AamSaveSearch(DataFileDesc& data, uint8_t* buffer, uint32_t* size) {
  if (ErrorCode rc = ReadEntryChecks(data)) return rc;
  if (!size) return Extended(kAamErrState, 21);
  AamDescriptor& aam = *AamOf(data);
  const uint32_t listLength = aam.SavedKeySize;
  const uint32_t needed = static_cast<uint32_t>(kAamSearchStateSize) + listLength;
  if (!buffer || *size < needed) return Extended(kAamErrState, 21);
  ByteWriter w(MutableByteView(buffer, needed));
  w.U64(aam.CachedPosition);
  w.U64(aam.SpanOffset);
  w.U16(static_cast<uint16_t>(listLength));
  w.U16(0);
  w.U16(aam.CandByte < kAamPastLastByte ? aam.CandByte : 255);
  w.U16(aam.CandBit);
  if (listLength) w.Bytes(aam.SavedKeys, listLength);
  *size = needed;
  data.FlagsA &= static_cast<uint8_t>(~kFlagAWriteBuffer);
  data.FlagsC &= static_cast<uint8_t>(~(kFlagCOpened | kFlagCPreparedUntouched));
  if (FileHandlerState* st = CurrentFileHandlerState()) st->ErrorDesc = nullptr;
  return kOk;
}

ErrorCode AamRestoreSearch(DataFileDesc& data, const char* keyText, const uint8_t* state, uint32_t stateLength) {
  if (ErrorCode rc = ReadEntryChecks(data)) return rc;
  AamDescriptor& aam = *AamOf(data);
  if (!keyText) return Extended(kAamErrState, 40);
  if (!state && stateLength) return Extended(kAamErrState, 41);
  ByteView block(state, stateLength);
  uint64_t position = 0, spanOffset = 0;
  uint16_t listLength = 0, zero = 0, candByte = 0, candBit = 0;
  if (stateLength < kAamSearchStateSize) return Extended(kAamErrState, 41);
  ByteReader r(block);
  position = r.U64();
  spanOffset = r.U64();
  listLength = r.U16();
  zero = r.U16();
  candByte = r.U16();
  candBit = r.U16();
  const uint8_t* list;
  size_t length;
  if (*keyText == 0) {
    if (listLength == 0) return Extended(kAamErrState, 43);
    if (kAamSearchStateSize + listLength > stateLength) return Extended(kAamErrState, 44);
    list = state + kAamSearchStateSize;
    length = strnlen(reinterpret_cast<const char*>(list), listLength);
  } else {
    list = reinterpret_cast<const uint8_t*>(keyText);
    length = std::strlen(keyText);
  }
  // Every field must fit this file before it is used.
  RefreshEof(data);
  const bool ended = position == kAamNoPosition;
  bool fits = r.ok() && zero == 0 && candByte <= 255 && candBit <= 7;
  if (fits && !ended) {
    const uint64_t slot = AamSlotOf(position, aam.SlotSize);
    fits = position < data.EndOfFile && AamSlotByteOf(slot) == candByte && (slot & 7) == candBit;
    if (fits && aam.Fixed()) fits = position % aam.SlotSize == 0 && spanOffset == 0;
    if (fits && !aam.Fixed() && spanOffset != 0) fits = spanOffset == 2 + position % aam.SlotSize;
  } else if (fits) {
    fits = spanOffset == 0;
  }
  if (!fits) return Extended(kAamErrState, 41);
  if (!StoreKeyList(aam, list, length)) return kAamErrNoMemory;
  data.FlagsB &= static_cast<uint8_t>(~(kAamSearchFlag | kAamCurrentFlag));
  aam.State &= static_cast<uint8_t>(~kAamStateBeginReached);
  if (length == 1 && list[0] == '\r') return Extended(kAamErrState, 42);
  int count = 0;
  if (ErrorCode rc = ParseSaved(aam, count)) return rc;
  if (count == 0) return kAamErrNoCurrent;
  if (!(aam.QueryState & kAamQueryHashed)) return kAamErrNoHash;
  IndexLock lock(data);
  if (ErrorCode rc = lock.TakeForRead()) return rc;
  LastRecord() = AamLastRecord{};
  LastRecord().Desc = &data;
  if (ended) {
    // The saved search had run out: it stays at its end.
    aam.CachedPosition = kAamNoPosition;
    aam.SpanOffset = 0;
    aam.SlotMask = 0;
    int64_t size = AamIoSize(aam.Handle);
    uint64_t sectors = size > 0 ? static_cast<uint64_t>(size) / kAamSectorSize : 0;
    aam.GroupBase = sectors & ~(kAamGroupSectors - 1);  // one past the last group: both directions go on
    std::memset(aam.Candidates, 0, sizeof aam.Candidates);
    aam.CandByte = 0;
    aam.CandBit = 0;
    data.FlagsB |= kAamSearchFlag;
    SetCondition(3);
    return lock.Release();
  }
  const uint64_t slot = AamSlotOf(position, aam.SlotSize);
  const uint64_t group = AamGroupBaseOf(slot);
  aam.GroupBase = group - kAamGroupSectors;
  if (AamNextGroup(aam) != 0) {
    data.FlagsB |= kAamSearchFlag;
    return lock.Release();
  }
  data.TargetPosition = data.CurrentPosition = position;
  aam.CachedPosition = position;
  if (aam.GroupBase == group) {
    aam.CandByte = candByte;
    aam.CandBit = candBit;
    aam.SlotByte = static_cast<uint8_t>(candByte);
    aam.SlotMask = static_cast<uint8_t>(1u << candBit);
    aam.SlotPosition = slot * aam.SlotSize;
    if (spanOffset) {
      aam.SpanOffset = static_cast<uint32_t>(spanOffset);
      AamRefreshSpan(data, aam);
    } else {
      aam.SpanOffset = 0;
    }
  } else {
    // The saved group has no candidates any more: the search goes on from the start of the next one.
    aam.SpanOffset = 0;
  }
  aam.RecordLoaded = false;
  data.FlagsB |= kAamSearchFlag;
  return lock.Release();
}

}  // namespace talfm
