// File lists: one record change carried out in a data file and every index of a list of ISI and AAM files.
#include "index/file_lists.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_names.h"
#include "fileio/record_locks.h"
#include "fileio/text_records.h"
#include "fileio/txt_open.h"
#include "index/aam_engine.h"
#include "index/aam_io.h"
#include "index/aam_ops.h"
#include "index/isam_keys.h"
#include "index/isi_fd.h"
#include "index/isi_record_keys.h"
#include "index/isi_records.h"

namespace talfm {

namespace {

constexpr ErrorCode kErrNotOpen = MakeError('I', 0x05);
constexpr ErrorCode kErrListCheck = MakeError('I', 0x23);
constexpr ErrorCode kErrReadOnly = MakeError('I', 0x26);
constexpr ErrorCode kErrTransaction = MakeError('I', 0x27);
constexpr ErrorCode kErrNoCurrent = MakeError('I', 0x40);
constexpr ErrorCode kErrChanged = MakeError('I', 0x57);
constexpr ErrorCode kErrTooLarge = MakeError('I', 0x99);
constexpr ErrorCode kErrNoMemory = MakeError('U', 0x09);

// Offset of the last byte of an ISI header's selection table: 0xFF marks an index built with an extended
// selection, which a list cannot keep up to date.
constexpr size_t kIsiExtendedSelectionMark = 103;

FileHandlerState& State() {
  static thread_local FileHandlerState unbound;
  FileHandlerState* s = CurrentFileHandlerState();
  return s ? *s : unbound;
}

int TaskErrno() {
  TaskContext* c = CurrentTaskContext();
  return (c && c->Callbacks.ErrnoPtr) ? *c->Callbacks.ErrnoPtr : errno;
}

ErrorCode Extended(ErrorCode code, int extended) {
  SetTaskErrno(extended);
  return code;
}

bool IsAam(const DataFileDesc* d) { return (d->FlagsC & kFlagCKindMask) == kFlagCKindAam; }
bool IsIsi(const DataFileDesc* d) { return (d->FlagsC & kFlagCKindMask) == kFlagCKindIsi; }
IsiFd& Isi(DataFileDesc* d) { return *static_cast<IsiFd*>(d->IndexDesc); }
AamDescriptor& Aam(DataFileDesc* d) { return *static_cast<AamDescriptor*>(d->IndexDesc); }
bool Fixed(const DataFileDesc* d) { return (d->FlagsA & kFlagAFixedRecords) != 0; }
bool AamFixedSlots(DataFileDesc* d) { return IsAam(d) && Aam(d).Fixed(); }

bool Open(DataFileDesc* d) {
  if (!d || !d->Handle || !d->IndexDesc) return false;
  if (IsIsi(d)) return static_cast<bool>(Isi(d).IsiHandle);
  if (IsAam(d)) return Aam(d).Handle.valid();
  return false;
}

// Window of a file's records: ISI the record and terminator; AAM fixed its slot, variable its longest record and
// terminator.
uint32_t WindowOf(DataFileDesc* d) {
  if (IsIsi(d)) return Isi(d).cbTxtOpSize;
  AamDescriptor& a = Aam(d);
  return a.Fixed() ? a.SlotSize : uint32_t{a.Header.RecordLength} + d->TerminatorLength;
}

uint32_t RecordLengthOf(DataFileDesc* d) {
  return IsIsi(d) ? Isi(d).H16(isih::kTxtRecLen) : Aam(d).Header.RecordLength;
}

// Where the file's current record starts.
uint64_t PositionOf(DataFileDesc* d) {
  if (IsAam(d)) {
    AamDescriptor& a = Aam(d);
    return a.CachedPosition != kAamNoPosition ? a.CachedPosition : d->TargetPosition;
  }
  return d->BufferPosition;
}

// The bytes of the current record the file holds.
const uint8_t* HeldBytes(DataFileDesc* d, uint32_t* n) {
  if (IsAam(d)) {
    AamDescriptor& a = Aam(d);
    if (!a.RecordBuffer || a.RecordOffset >= a.RecordBufferSize) {
      *n = 0;
      return nullptr;
    }
    uint32_t want = a.RecordLen + a.Rules.TerminatorLength;
    uint32_t room = a.RecordBufferSize - a.RecordOffset;
    *n = want < room ? want : room;
    return a.RecordBuffer + a.RecordOffset;
  }
  if (!d->RecordData) {
    *n = 0;
    return nullptr;
  }
  uint32_t room = d->RecordBufferSize - static_cast<uint32_t>(d->RecordData - d->RecordBuffer);
  *n = d->BufferValid < room ? d->BufferValid : room;
  return d->RecordData;
}

// The record's length on disk, terminator included.
uint32_t SpanOf(DataFileDesc* d) {
  if (Fixed(d)) return WindowOf(d);
  if (IsAam(d)) return Aam(d).RecordLen + d->TerminatorLength;
  return uint32_t{d->RecordLength} + d->TerminatorLength;
}

void SetLast(DataFileDesc* d, uint64_t position, uint32_t length) {
  auto& last = State().LastRecord;
  last.Valid = 1;
  last.Inode = d->Inode;
  last.Device = d->Device;
  last.Desc = d;
  last.Position = position;
  last.Length = length;
}

uint32_t DrnOf(IsiFd& fd, uint64_t position, uint16_t recordLength) {
  if (fd.NumberMode()) return static_cast<uint32_t>(recordLength ? position / recordLength : 0);
  return static_cast<uint32_t>(position);
}

// Puts a file on the record at position: its buffer, positions and record length (ISI: also Prev's record number
// and length; AAM: the slot).
ErrorCode LoadAt(DataFileDesc* d, uint64_t position) {
  d->FlagsC &= static_cast<uint8_t>(~kFlagCOpened);
  if (IsAam(d)) {
    AamDescriptor& a = Aam(d);
    d->TargetPosition = position;
    a.RecordLoaded = false;
    d->FlagsB |= kFlagBCurrentRecord;
    ErrorCode rc = AamPositionRecord(*d, a);
    d->RecordStart = position;
    d->RecordLength = static_cast<uint16_t>(a.Fixed() ? a.Header.RecordLength : a.RecordLen);
    return rc;
  }
  IsiFd& fd = Isi(d);
  if (ErrorCode rc = TxtFlushBuffer(d)) return rc;
  d->FlagsB &= static_cast<uint8_t>(~(kFlagBEndOfRecord | kFlagBBufferChanged));
  d->FlagsE &= static_cast<uint8_t>(~kFlagEDeletedRecord);
  d->RecordChars = 0;
  d->WindowLength = fd.cbTxtOpSize;
  d->TargetPosition = d->BufferPosition = d->CurrentPosition = d->RecordStart = position;
  d->BufferOffset = 0;
  if (ErrorCode rc = TxtFillBufferAt(d, 0)) return rc;
  d->FlagsB |= kFlagBBufferHoldsRecord;
  d->RecordLength = Fixed(d) ? static_cast<uint16_t>(fd.cbTxtOpSize - d->TerminatorLength) : FlistRecordLength(d);
  fd.Prev.cRecordLength = static_cast<uint16_t>(SpanOf(d));
  fd.Prev.qDataRecordNo = DrnOf(fd, position, fd.Prev.cRecordLength);
  return 0;
}

// The search an AAM file was running survives a list operation (the operation moves its slot and group).
struct AamSearch {
  DataFileDesc* d = nullptr;
  uint64_t groupBase = 0, slotPosition = 0, cached = 0, target = 0, current = 0;
  uint8_t candidates[256] = {};
  uint16_t candByte = 0, candBit = 0;
  uint8_t slotByte = 0, slotMask = 0;
  uint32_t span = 0;

  void Save(DataFileDesc* f) {
    d = f;
    AamDescriptor& a = Aam(f);
    groupBase = a.GroupBase;
    std::memcpy(candidates, a.Candidates, sizeof candidates);
    candByte = a.CandByte;
    candBit = a.CandBit;
    slotByte = a.SlotByte;
    slotMask = a.SlotMask;
    span = a.SpanOffset;
    slotPosition = a.SlotPosition;
  }
  void Restore() {
    AamDescriptor& a = Aam(d);
    a.GroupBase = groupBase;
    std::memcpy(a.Candidates, candidates, sizeof candidates);
    a.CandByte = candByte;
    a.CandBit = candBit;
    if (span) {
      a.SlotByte = slotByte;
      a.SlotMask = slotMask;
      a.SlotPosition = slotPosition;
      a.SpanOffset = span;
      AamRefreshSpan(*d, a);
      a.RecordLoaded = false;
    }
  }
};

// The files of a list, head first.
std::vector<DataFileDesc*> FilesOf(DataFileDesc* head) {
  std::vector<DataFileDesc*> files{head};
  for (DataFileDesc* m = head->FlistNext; m && files.size() < 1024; m = m->FlistNext) files.push_back(m);
  return files;
}

// --- key operations of one file ---------------------------------------------------------------------------------

// What inserting a record's keys into one ISI index changed, so that it can be taken back exactly.
struct IsiInsertUndo {
  bool inserted = false;
  bool wasDeleted = false;  // the record number came off the index's deleted-record list
  uint8_t drnTaken = 0;
  uint32_t drnValue = 0, drnOldNext = 0;
  IsiKeyEntry entry;
};

// Removes the key in Prev (by key and record number). reuse: the record number goes on the deleted-record list;
// without it the record is not counted as deleted.
int IsiRemoveKey(DataFileDesc* d, IsiFd& fd, bool reuse) {
  uint8_t saved = fd.Flags1 & kIsiReuseDeleted;
  if (reuse) fd.Flags1 |= kIsiReuseDeleted;
  else fd.Flags1 &= static_cast<uint8_t>(~kIsiReuseDeleted);
  int r = Idelete_ByKeyAndPosition(d, fd);
  if (r == 0 && !reuse) {
    uint32_t deleted = fd.H32(isih::kDeletedCount);
    if (deleted > 0) fd.SetH32(isih::kDeletedCount, deleted - 1);
    fd.Flags1 |= kIsiHeaderDirty;
  }
  fd.Flags1 = static_cast<uint8_t>((fd.Flags1 & ~kIsiReuseDeleted) | saved);
  if (IsiSharedUnlocked(d) || IsiInTransaction(d)) IsamFlushBuffers(fd);
  return r;
}

// Indexes the task's last record in an ISI file (selection applied).
ErrorCode IsiAddKey(DataFileDesc* d, IsiInsertUndo* undo) {
  IsiFd& fd = Isi(d);
  if (undo) {
    *undo = IsiInsertUndo{};
    const auto& last = State().LastRecord;
    uint16_t length = static_cast<uint16_t>(last.Length);
    undo->wasDeleted = Fixed(d) && CheckDRN(fd, DrnOf(fd, last.Position, length), false) == 1;
  }
  fd.DrnTaken = 0;
  d->FlagsC &= static_cast<uint8_t>(~kFlagCKeyInserted);
  ErrorCode rc = FhBasicInsertI(d, true);
  if (undo && rc == 0 && (d->FlagsC & kFlagCKeyInserted)) {
    undo->inserted = true;
    undo->drnTaken = fd.DrnTaken;
    undo->drnValue = fd.DrnTakenValue;
    undo->drnOldNext = fd.DrnTakenOldNext;
    undo->entry = fd.Prev;
  }
  return rc;
}

void IsiUndoAdd(DataFileDesc* d, const IsiInsertUndo& undo) {
  if (!undo.inserted) return;
  IsiFd& fd = Isi(d);
  fd.Prev = undo.entry;
  if (IsiRemoveKey(d, fd, undo.wasDeleted) == 0 && !undo.wasDeleted) {
    fd.DrnTaken = undo.drnTaken;
    fd.DrnTakenValue = undo.drnValue;
    fd.DrnTakenOldNext = undo.drnOldNext;
    GiveBackDRN(fd);
    if (IsiSharedUnlocked(d) || IsiInTransaction(d)) IsamFlushBuffers(fd);
  }
}

// Takes the hash bits of the record an AAM file stands on away (fixed slots; withSlot: the slot bit too).
void AamRemoveKeys(DataFileDesc* d, bool withSlot) {
  AamDescriptor& a = Aam(d);
  if (!a.Fixed()) return;
  AamSetSlot(a, a.CachedPosition);
  AamHashRecord(*d, a, kAamHashOld);
  AamClearBits(a, kAamHashOld, kAamHashOld, !withSlot);
}

// Indexes the record the task's last record names in the file, with the file's selection, as that file's own
// record (record locking off for the moment; the last record is restored after).
ErrorCode AddKeysAsOwn(DataFileDesc* d, uint64_t position, uint32_t length) {
  auto saved = State().LastRecord;
  uint8_t flagsF = d->FlagsF;
  d->FlagsF &= static_cast<uint8_t>(~kFlagFRecordLocking);
  SetLast(d, position, length);
  ErrorCode rc = IsAam(d) ? AamAddKeys(*d, true) : IsiAddKey(d, nullptr);
  d->FlagsF = static_cast<uint8_t>((d->FlagsF & ~kFlagFRecordLocking) | (flagsF & kFlagFRecordLocking));
  State().LastRecord = saved;
  return rc;
}

// Deletes the record at the head's position from the data file (NUL bytes over it and its terminator).
ErrorCode DeleteRecordAt(DataFileDesc* head, uint64_t position, uint32_t span) {
  uint16_t window = head->WindowLength, recordLength = head->RecordLength;
  head->TargetPosition = position;
  head->WindowLength = static_cast<uint16_t>(span);
  head->RecordLength = static_cast<uint16_t>(span > head->TerminatorLength ? span - head->TerminatorLength : 0);
  head->FlagsD &= static_cast<uint8_t>(~kFlagDRecordWritten);
  head->FlagsB &= static_cast<uint8_t>(~(kFlagBBufferHoldsRecord | kFlagBBufferChanged));
  ErrorCode rc = TxtDeleteCurrent(head);
  head->WindowLength = window;
  head->RecordLength = recordLength;
  if (IsAam(head)) Aam(head).RecordLoaded = false;
  return rc;
}

// --- the common frame -----------------------------------------------------------------------------------------

enum class Op { kWrite, kUpdate, kDelete };

ErrorCode TransactionCheck(DataFileDesc* head) {
  TaskContext* c = CurrentTaskContext();
  if (!c || !c->TxLevel) return 0;
  for (DataFileDesc* f : FilesOf(head)) {
    if (!(f->FlagsF & (kFlagFJoined | kFlagFNoTransaction))) {
      State().ErrorDesc = f;
      return kErrTransaction;
    }
  }
  return 0;
}

ErrorCode WriteAll(DataFileDesc* head, ItemListRef items);
ErrorCode UpdateAll(DataFileDesc* head, ItemListRef items);
ErrorCode DeleteKeys(DataFileDesc* head);

ErrorCode Run(DataFileDesc* head, ItemListRef items, Op op) {
  State().ErrorDesc = head;
  if (!Open(head)) return kErrNotOpen;
  if (ErrorCode rc = TransactionCheck(head)) return rc;
  if (op == Op::kWrite) head->FlistOther = nullptr;
  if (ErrorCode rc = FlistValidate(head, op != Op::kDelete, op == Op::kWrite)) return rc;
  State().ErrorDesc = head;
  if (op == Op::kWrite && IsIsi(head)) {
    head->FlagsA &= static_cast<uint8_t>(~kFlagASequentialBegun);
    head->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
    head->WindowLength = Isi(head).cbTxtOpSize;
    Isi(head).Prev.cRecordLength = Isi(head).cbTxtOpSize;
  }
  // The searches of the AAM files go on after the operation.
  std::vector<AamSearch> searches;
  for (DataFileDesc* f : FilesOf(head)) {
    if (!IsAam(f)) continue;
    searches.emplace_back();
    searches.back().Save(f);
  }
  head->FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
  IndexChangeLocks locks;
  if (ErrorCode rc = FlistLock(head, locks)) return rc;
  ErrorCode rc = 0;
  switch (op) {
    case Op::kWrite: rc = WriteAll(head, items); break;
    case Op::kUpdate: rc = UpdateAll(head, items); break;
    case Op::kDelete: rc = DeleteKeys(head); break;
  }
  DataFileDesc* errorDesc = State().ErrorDesc;
  int extended = TaskErrno();
  // After a change the head stands on the record changed: later list operations start from it.
  head->FlistOther = nullptr;
  if (rc == 0) State().FlistLastRead = head;
  for (AamSearch& s : searches) s.Restore();
  if (head->FlagsF & kFlagFLockForOperation) {
    bool single = (head->FlagsG & kFlagGSingleLock) != 0;
    if (op == Op::kDelete || (op == Op::kWrite && single) || (op == Op::kUpdate && single && rc == 0))
      RecUnlockAll(head);
  }
  ErrorCode unlock = ReleaseIndexChangeLocks(head, locks);
  if (ErrorCode flushed = FlistUnlock(head); unlock == 0) unlock = flushed;
  if (rc) {
    State().ErrorDesc = errorDesc;
    SetTaskErrno(extended);
    return rc;
  }
  State().ErrorDesc = unlock ? head : nullptr;
  return unlock;
}

// --- write ------------------------------------------------------------------------------------------------------

ErrorCode WriteAll(DataFileDesc* head, ItemListRef items) {
  head->FlagsC &= static_cast<uint8_t>(~kFlagCKeyInserted);
  head->FlagsD &= static_cast<uint8_t>(~kFlagDRecordWritten);
  ErrorCode rc;
  if (IsIsi(head)) {
    rc = FhBasicWriteI(head, nullptr, 0, items, true);
    if (rc == 0) rc = TxtFlushBuffer(head);
  } else {
    rc = AamWriteNew(*head, items);
  }
  const auto last = State().LastRecord;
  if (rc) {
    // What the head's own write left behind goes again.
    int extended = TaskErrno();
    if (head->FlagsC & kFlagCKeyInserted) {
      if (IsIsi(head)) IsiRemoveKey(head, Isi(head), true);
      else AamRemoveKeys(head, true);
    }
    if (head->FlagsD & kFlagDRecordWritten) {
      if (IsIsi(head) && Fixed(head) && !(head->FlagsC & kFlagCKeyInserted)) {
        IsiFd& fd = Isi(head);
        uint32_t drn = DrnOf(fd, last.Position, fd.Prev.cRecordLength);
        if (CheckDRN(fd, drn, false) == 0) {
          fd.Prev.qDataRecordNo = drn;
          AppendDDR(fd);
        }
      }
      DeleteRecordAt(head, last.Position, last.Length);
    }
    head->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
    State().ErrorDesc = head;
    SetTaskErrno(extended);
    return rc;
  }
  IsiInsertUndo headUndo;
  if (IsIsi(head)) {
    IsiFd& fd = Isi(head);
    headUndo.inserted = (head->FlagsC & kFlagCKeyInserted) != 0;
    headUndo.entry = fd.Prev;
  }
  std::vector<DataFileDesc*> done;
  std::vector<IsiInsertUndo> undos;
  for (DataFileDesc* m = head->FlistNext; m; m = m->FlistNext) {
    m->EndOfFile = head->EndOfFile;
    State().LastRecord = last;
    IsiInsertUndo undo;
    ErrorCode mrc = IsAam(m) ? AamAddKeys(*m, true) : IsiAddKey(m, &undo);
    if (mrc == 0) {
      done.push_back(m);
      undos.push_back(undo);
      continue;
    }
    int extended = TaskErrno();
    // The members before it give their keys back, then the head, and the record goes.
    if (AamFixedSlots(m)) AamRemoveKeys(m, true);
    for (size_t i = done.size(); i-- > 0;) {
      if (IsAam(done[i])) AamRemoveKeys(done[i], true);
      else IsiUndoAdd(done[i], undos[i]);
    }
    if (IsIsi(head)) {
      if (headUndo.inserted) {
        Isi(head).Prev = headUndo.entry;
        IsiRemoveKey(head, Isi(head), true);
      }
    } else {
      AamDescriptor& a = Aam(head);
      a.CachedPosition = last.Position;
      AamRemoveKeys(head, true);
    }
    DeleteRecordAt(head, last.Position, last.Length);
    head->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
    State().LastRecord = FileHandlerState::LastRecordInfo{};
    State().ErrorDesc = m;
    SetTaskErrno(extended);
    return mrc;
  }
  State().LastRecord = last;
  head->FlagsC &= static_cast<uint8_t>(~kFlagCOpened);
  return 0;
}

// --- update -----------------------------------------------------------------------------------------------------

// The keys of one file of an update: what they were, and whether the new ones went in.
struct OldKeys {
  IsiKeyEntry isiOld;     // ISI: the old key and record number
  bool isiReplaced = false;
};

// Computes a file's old keys (the file stands on the old record).
void KeepOldKeys(DataFileDesc* d, OldKeys& keys) {
  if (IsAam(d)) {
    AamHashOldKeys(*d, Aam(d));
    return;
  }
  IsiFd& fd = Isi(d);
  FhBuildKeyI(d, fd);
  if (fd.Prev.cRecordLength == 0) fd.Prev.cRecordLength = fd.cbTxtOpSize;
  fd.Prev.qDataRecordNo = DrnOf(fd, PositionOf(d), fd.Prev.cRecordLength);
  keys.isiOld = fd.Prev;
}

// Replaces the old keys of a file by those of its new record (the file stands on it).
ErrorCode ReplaceKeys(DataFileDesc* d, OldKeys& keys) {
  uint64_t position = PositionOf(d);
  if (IsAam(d)) return AamReplaceKeys(*d, Aam(d), position);
  IsiFd& fd = Isi(d);
  FhBuildKeyI(d, fd);
  bool hasSelections = fd.H16(isih::kSelectEntry) != 0;
  if (!hasSelections && std::memcmp(fd.Prev.key, keys.isiOld.key, fd.cbKey) == 0) return 0;
  fd.Prev = keys.isiOld;
  IsiRemoveKey(d, fd, false);
  keys.isiReplaced = true;
  return AddKeysAsOwn(d, position, SpanOf(d));
}

// Gives a file its old keys back after a failed update: the new keys go, the old record returns (the head writes
// it back, whether its key changed or not; a member stands on it again), and the old keys go in again where they
// were taken out.
void UndoUpdate(DataFileDesc* head, DataFileDesc* d, const OldKeys& keys, uint64_t position, uint32_t oldSpan) {
  bool reinsert = true;
  if (IsAam(d)) {
    AamRemoveKeys(d, false);
  } else if (keys.isiReplaced) {
    IsiFd& fd = Isi(d);
    FhBuildKeyI(d, fd);
    fd.Prev.qDataRecordNo = keys.isiOld.qDataRecordNo;
    fd.Prev.cRecordLength = keys.isiOld.cRecordLength;
    IsiRemoveKey(d, fd, false);
  } else {
    reinsert = false;  // the old key never left the index
  }
  if (d == head) {
    // The old record from the work buffer, as it was.
    uint32_t n = head->FlistBufferUsed < oldSpan ? head->FlistBufferUsed : oldSpan;
    if (n) AamIoWriteAt(head->Handle, position, head->FlistBuffer, n);
  }
  LoadAt(d, position);
  if (reinsert) AddKeysAsOwn(d, position, SpanOf(d));
}

ErrorCode UpdateAll(DataFileDesc* head, ItemListRef items) {
  // Prepare: the head on the record; every file's old keys.
  if (ErrorCode rc = FlistLoadHead(head, false)) return rc;
  const uint64_t position = PositionOf(head);
  const uint32_t oldSpan = SpanOf(head);
  std::vector<DataFileDesc*> files = FilesOf(head);
  std::vector<OldKeys> keys(files.size());
  for (size_t i = 1; i < files.size(); ++i) {
    State().ErrorDesc = files[i];
    if (ErrorCode rc = FlistPositionMember(files[i])) return rc;
    KeepOldKeys(files[i], keys[i]);
  }
  State().ErrorDesc = head;
  KeepOldKeys(head, keys[0]);
  // The record is rewritten in place.
  ErrorCode rc;
  head->FlagsD |= kFlagDUpdateModeOther;
  if (IsIsi(head)) {
    head->TargetPosition = head->CurrentPosition = position;
    head->WindowLength = static_cast<uint16_t>(oldSpan);
    head->RecordLength = static_cast<uint16_t>(oldSpan - head->TerminatorLength);
    rc = TxtStoreRecord(head, items, 1);
    head->WindowLength = Isi(head).cbTxtOpSize;
    if (rc == 0) rc = TxtFlushBuffer(head);
  } else {
    rc = AamStoreInPlace(*head, items);
  }
  head->FlagsD &= static_cast<uint8_t>(~kFlagDUpdateModeOther);
  if (rc == 0) rc = LoadAt(head, position);
  if (rc == 0) rc = ReplaceKeys(head, keys[0]);
  if (rc) {
    int extended = TaskErrno();
    UndoUpdate(head, head, keys[0], position, oldSpan);
    State().ErrorDesc = head;
    SetTaskErrno(extended);
    return rc;
  }
  for (size_t i = 1; i < files.size(); ++i) {
    DataFileDesc* m = files[i];
    m->FlagsC |= kFlagCOpened;
    ErrorCode mrc = FlistPositionMember(m);
    if (mrc == 0) mrc = ReplaceKeys(m, keys[i]);
    if (mrc == 0) continue;
    int extended = TaskErrno();
    UndoUpdate(head, head, keys[0], position, oldSpan);
    head->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
    for (size_t j = 1; j <= i; ++j) {
      UndoUpdate(head, files[j], keys[j], position, oldSpan);
      files[j]->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
    }
    State().ErrorDesc = m;
    SetTaskErrno(extended);
    return mrc;
  }
  head->FlagsB |= kFlagBCurrentRecord;
  SetLast(head, position, SpanOf(head));
  return 0;
}

// --- delete -----------------------------------------------------------------------------------------------------

// Removes the keys of the record a file stands on: 0, or the failure (a missing key counts as done in a member).
int RemoveFileKeys(DataFileDesc* d, bool member) {
  if (IsAam(d)) {
    AamRemoveKeys(d, true);
    return 0;
  }
  IsiFd& fd = Isi(d);
  FhBuildKeyI(d, fd);
  fd.Prev.qDataRecordNo = DrnOf(fd, PositionOf(d), fd.Prev.cRecordLength);
  int r = IsiRemoveKey(d, fd, true);
  if (member && (r == kIsiNoKeyPosition || r == kIsiNotFound)) return 0;
  if (r == kIsiNotFound) r = kIsiNoKeyPosition;
  return r;
}

// A deleted record's locks go with it, whichever file of the list took them (a read through a member locks it
// through that member): a new record that takes its place is nobody's until it is locked anew.
void UnlockDeleted(DataFileDesc* head, uint64_t position) {
  for (DataFileDesc* f : FilesOf(head))
    if (RecLockFind(f, position)) RecUnlock(f, position);
}

ErrorCode DeleteKeys(DataFileDesc* head) {
  ErrorCode rc = FlistLoadHead(head, true);
  if (rc == kErrChanged && TaskErrno() == 99) {
    // Deleted meanwhile: nothing left to do.
    SetTaskErrno(0);
    State().ConditionBytes[kCondEnd] = 1;
    head->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
    UnlockDeleted(head, PositionOf(head->FlistOther ? head->FlistOther : head));
    return 0;
  }
  if (rc) return rc;
  const uint64_t position = PositionOf(head);
  const uint32_t span = SpanOf(head);
  head->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
  std::vector<DataFileDesc*> files = FilesOf(head);
  auto reinsert = [&](size_t upTo) {
    for (size_t j = 1; j <= upTo && j < files.size(); ++j) AddKeysAsOwn(files[j], position, span);
  };
  for (size_t i = 1; i < files.size(); ++i) {
    DataFileDesc* m = files[i];
    m->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
    ErrorCode mrc = FlistPositionMember(m);
    if (mrc == 0) {
      int r = RemoveFileKeys(m, true);
      if (r) mrc = IsiCodeToError(r);
    }
    if (mrc == 0) continue;
    int extended = TaskErrno();
    reinsert(i);
    State().ErrorDesc = m;
    SetTaskErrno(extended);
    return mrc;
  }
  State().ErrorDesc = head;
  if (int r = RemoveFileKeys(head, false)) {
    int extended = TaskErrno();
    // The head's key is still there: only the members get theirs back.
    reinsert(files.size() - 1);
    State().ErrorDesc = head;
    SetTaskErrno(extended);
    return IsiCodeToError(r);
  }
  rc = DeleteRecordAt(head, position, span);
  if (rc == 0) UnlockDeleted(head, position);
  return rc;
}

}  // namespace

// --- state kept by the reads ------------------------------------------------------------------------------------

void FlistResetState(DataFileDesc* file) {
  if (file) State().FlistLastRead = file;
}

ErrorCode FlistSaveKey(DataFileDesc* file) {
  if (!file || (file->FlagsC & (kFlagCOpened | kFlagCPreparedUntouched))) return 0;
  uint32_t n = 0;
  const uint8_t* held = HeldBytes(file, &n);
  uint32_t window = file->IndexDesc ? WindowOf(file) : file->WindowLength;
  if (n > window) n = window;
  FileListRecord* lr = file->ListRecord;
  uint32_t room = file->RecordBufferSize;
  if (!lr || lr->CopySize < room) {
    auto* block = static_cast<uint8_t*>(HookAlloc(sizeof(FileListRecord) + room));
    if (!block) return kErrNoMemory;
    HookFree(lr);
    lr = new (block) FileListRecord;
    lr->Copy = block + sizeof(FileListRecord);
    lr->CopySize = room;
    file->ListRecord = lr;
  }
  if (n > lr->CopySize) n = lr->CopySize;
  if (n && held) std::memcpy(lr->Copy, held, n);
  lr->CopyLength = n;
  lr->BufferPosition = file->IndexDesc ? PositionOf(file) : file->BufferPosition;
  lr->RecordStart = file->RecordStart;
  file->FlagsF |= kFlagFListRecordValid;
  return 0;
}

// --- the steps --------------------------------------------------------------------------------------------------

ErrorCode FlistValidate(DataFileDesc* head, bool changeRecord, bool growthCheck) {
  State().ErrorDesc = head;
  if (!Open(head)) return kErrNotOpen;
  if (head->OpenMode & kModeReadOnly) return kErrReadOnly;
  const bool headFixed = Fixed(head);
  const uint32_t headWindow = WindowOf(head);
  if (IsIsi(head)) {
    IsiFd& fd = Isi(head);
    if (fd.H16(isih::kKeySegment + 2) == 0) return Extended(kErrListCheck, 36);
    if (changeRecord && fd.Control[kIsiExtendedSelectionMark] == 0xFF) return Extended(kErrListCheck, 40);
    if (growthCheck && !fd.NumberMode() &&
        static_cast<uint64_t>(fd.H32(isih::kNextSeqDRN)) + fd.cbTxtOpSize > 0xFFFFFFFFull)
      return Extended(kErrTooLarge, 31);
  }
  const uint32_t headRecordLength = RecordLengthOf(head);
  uint32_t largest = head->RecordBufferSize;
  for (DataFileDesc* m = head->FlistNext; m; m = m->FlistNext) {
    State().ErrorDesc = m;
    if (!Open(m)) return kErrNotOpen;
    if (m->OpenMode & kModeReadOnly) return kErrReadOnly;
    if (headFixed) {
      if (!Fixed(m)) return Extended(kErrListCheck, 33);
      if (WindowOf(m) != headWindow) return Extended(kErrListCheck, 32);
    } else {
      if (Fixed(m)) return Extended(kErrListCheck, 34);
      if (RecordLengthOf(m) < headRecordLength) return Extended(kErrListCheck, 35);
      if (IsIsi(m) && !Isi(m).NumberMode() &&
          static_cast<uint64_t>(Isi(m).H32(isih::kNextSeqDRN)) + headRecordLength + head->TerminatorLength >
              0xFFFFFFFFull)
        return Extended(kErrTooLarge, 31);
    }
    if (m->Inode != head->Inode || m->Device != head->Device) return Extended(kErrListCheck, 39);
    if (IsIsi(m)) {
      IsiFd& fd = Isi(m);
      if (fd.H16(isih::kKeySegment + 2) == 0) return Extended(kErrListCheck, 36);
      if (changeRecord && fd.Control[kIsiExtendedSelectionMark] == 0xFF) return Extended(kErrListCheck, 40);
    }
    if ((m->FlagsF ^ head->FlagsF) & kFlagFIndex8x) return Extended(kErrListCheck, 42);
    if (m->RecordBufferSize > largest) largest = m->RecordBufferSize;
  }
  State().ErrorDesc = head;
  if (largest > 0xFFFF) largest = 0xFFFF;
  if (!head->FlistBuffer || head->FlistBufferSize < largest) {
    auto* grown = static_cast<uint8_t*>(HookAlloc(largest));
    if (!grown) return kErrNoMemory;
    HookFree(head->FlistBuffer);
    head->FlistBuffer = grown;
    head->FlistBufferSize = static_cast<uint16_t>(largest);
    head->FlistBufferUsed = 0;
  }
  return 0;
}

ErrorCode FlistVerifyRecord(DataFileDesc* file, DataFileDesc* head, bool deletedCheck) {
  uint64_t position = PositionOf(file);
  uint32_t heldLength = 0;
  const uint8_t* held = HeldBytes(file, &heldLength);
  FileListRecord* lr = file->ListRecord;
  const bool useSaved = (file->FlagsF & kFlagFListRecordValid) && lr && lr->BufferPosition != position;
  if (useSaved) {
    position = lr->BufferPosition;
    held = lr->Copy;
    heldLength = lr->CopyLength;
  }
  if (IsIsi(file))
    if (ErrorCode rc = TxtFlushBuffer(file)) return rc;
  int64_t size = AamIoSize(file->Handle);
  uint64_t end = size >= 0 ? static_cast<uint64_t>(size) : file->EndOfFile;
  if (position >= end) return Extended(kErrChanged, 21);
  uint32_t length = WindowOf(file);
  if (length > file->RecordBufferSize) length = file->RecordBufferSize;
  if (length > head->FlistBufferSize) length = head->FlistBufferSize;
  errno = 0;
  int64_t n = AamIoReadAt(file->Handle, position, head->FlistBuffer, length);
  if (n <= 0) {
    if (errno == 0) errno = EIO;
    SetTaskErrno(errno);
    return MapErrno();
  }
  head->FlistBufferUsed = static_cast<uint16_t>(n);
  const uint8_t* read = head->FlistBuffer;
  uint32_t compare = static_cast<uint32_t>(n);
  if (Fixed(head)) {
    uint32_t window = WindowOf(file);
    if (window < compare) compare = window;
  } else {
    for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) {
      if (read[i] == file->TerminatorByte1) {
        compare = i + file->TerminatorLength;
        if (compare > n) compare = static_cast<uint32_t>(n);
        break;
      }
    }
  }
  if (held && heldLength >= compare && std::memcmp(held, read, compare) == 0) {
    if (useSaved) {
      file->FlagsF &= static_cast<uint8_t>(~kFlagFListRecordValid);
      uint64_t start = lr->RecordStart;
      if (ErrorCode rc = LoadAt(file, position)) return rc;
      file->RecordStart = start;
    }
    return 0;
  }
  if (deletedCheck) {
    bool zero = true;
    for (int64_t i = 0; i < n && zero; ++i) zero = read[i] == 0;
    if (zero) return Extended(kErrChanged, 99);
  }
  return Extended(kErrChanged, 22);
}

ErrorCode FlistLoadHead(DataFileDesc* head, bool deletedCheck) {
  // The record the task read last, through whichever file of the list it read it; the head's otherwise.
  DataFileDesc* from = head;
  for (DataFileDesc* f : FilesOf(head))
    if (f == State().FlistLastRead) from = f;
  head->FlistOther = from != head ? from : nullptr;
  if (!(from->FlagsB & kFlagBCurrentRecord)) {
    State().ErrorDesc = from;
    return kErrNoCurrent;
  }
  if (ErrorCode rc = FlistVerifyRecord(from, head, deletedCheck)) {
    State().ErrorDesc = from;
    return rc;
  }
  uint64_t position = PositionOf(from);
  if (ErrorCode rc = LoadAt(head, position)) return rc;
  head->FlagsB |= kFlagBCurrentRecord;
  return 0;
}

ErrorCode FlistPositionMember(DataFileDesc* file) {
  DataFileDesc* head = file->FlistOther;
  if (!head) return kErrNotOpen;
  ErrorCode rc = LoadAt(file, PositionOf(head));
  file->FlagsC &= static_cast<uint8_t>(~kFlagCOpened);
  file->FlagsF &= static_cast<uint8_t>(~kFlagFListRecordValid);
  return rc;
}

ErrorCode FlistLock(DataFileDesc* head, IndexChangeLocks& held) {
  if (ErrorCode rc = TakeIndexChangeLocks(head, held)) return rc;
  if (held.lockByte && (head->FlagsF & kFlagFRecordLocking)) head->FlagsF |= kFlagFLockForOperation;
  return 0;
}

ErrorCode FlistUnlock(DataFileDesc* head) {
  if (!TxtIsShared(head) || UnderFilepi(head)) return 0;
  return TxtFlushUnlock(head, 0);
}

uint16_t FlistRecordLength(DataFileDesc* file) {
  if (IsAam(file)) return static_cast<uint16_t>(Aam(file).RecordLen);
  uint32_t n = 0;
  const uint8_t* p = HeldBytes(file, &n);
  if (n > file->WindowLength) n = file->WindowLength;
  for (uint32_t i = 0; p && i < n; ++i)
    if (file->TerminatorLength && p[i] == file->TerminatorByte1) return static_cast<uint16_t>(i);
  return static_cast<uint16_t>(n);
}

// --- the operations ---------------------------------------------------------------------------------------------

ErrorCode FlistWrite(DataFileDesc* head, ItemListRef items) { return Run(head, items, Op::kWrite); }
ErrorCode FlistUpdate(DataFileDesc* head, ItemListRef items) { return Run(head, items, Op::kUpdate); }
ErrorCode FlistDelete(DataFileDesc* head) { return Run(head, {}, Op::kDelete); }

}  // namespace talfm
