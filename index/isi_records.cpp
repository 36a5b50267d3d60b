// Record operations of ISI pairs.
#include "index/isi_records.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fileio/file_handle.h"
#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_locks.h"
#include "fileio/file_names.h"
#include "fileio/index_hooks.h"
#include "fileio/index_info_hooks.h"
#include "fileio/record_locks.h"
#include "fileio/text_records.h"
#include "fileio/transactions.h"
#include "fileio/txt_open.h"
#include "index/aam_engine.h"
#include "index/data_records.h"
#include "index/isam_keys.h"
#include "index/isi_file.h"
#include "index/isi_log.h"
#include "index/isi_record_keys.h"
#include "index/file_lists.h"
#include "index/index_info.h"

namespace talfm {

namespace {

constexpr ErrorCode kErrOpenIndex = MakeError('I', 0x04);
constexpr ErrorCode kErrNoHandle = MakeError('I', 0x05);
constexpr ErrorCode kErrNameLength = MakeError('I', 0x07);
constexpr ErrorCode kErrCreateIndex = MakeError('I', 0x10);
constexpr ErrorCode kErrSameFile = MakeError('I', 0x11);
constexpr ErrorCode kErrNoKey = MakeError('I', 0x16);
constexpr ErrorCode kErrTerminator = MakeError('I', 0x19);
constexpr ErrorCode kErrFileList = MakeError('I', 0x23);
constexpr ErrorCode kErrReadOnly = MakeError('I', 0x26);
constexpr ErrorCode kErrTransaction = MakeError('I', 0x27);
constexpr ErrorCode kErrNoLastRecord = MakeError('I', 0x38);
constexpr ErrorCode kErrOtherFile = MakeError('I', 0x39);
constexpr ErrorCode kErrNoCurrent = MakeError('I', 0x40);
constexpr ErrorCode kErrDeleted = MakeError('I', 0x44);
constexpr ErrorCode kErrLength = MakeError('I', 0x47);
constexpr ErrorCode kErrZeroRecord = MakeError('I', 0x53);
constexpr ErrorCode kErrRecordLocked = MakeError('I', 0x69);
constexpr ErrorCode kErrTooLarge = MakeError('I', 0x99);
constexpr ErrorCode kErrNoMemory = MakeError('U', 0x09);
constexpr ErrorCode kErrLockMemory = MakeError('U', 0x33);
constexpr ErrorCode kErrLockRegion = MakeError('I', 0x01);

FileHandlerState& State() {
  static thread_local FileHandlerState unbound;
  FileHandlerState* s = CurrentFileHandlerState();
  return s ? *s : unbound;
}
uint8_t& Cond(int index) { return State().ConditionBytes[index]; }
TaskContext* Ctx() { return CurrentTaskContext(); }

IsiFd* FdOf(DataFileDesc* d) {
  if (!d || (d->FlagsC & kFlagCKindMask) != kFlagCKindIsi) return nullptr;
  return static_cast<IsiFd*>(d->IndexDesc);
}

bool SharedUnlocked(const DataFileDesc* d) { return TxtIsShared(d) && !UnderFilepi(d); }
bool RecordLocking(const DataFileDesc* d) { return (d->FlagsF & kFlagFRecordLocking) != 0; }
bool LockForOperation(const DataFileDesc* d) { return (d->FlagsF & kFlagFLockForOperation) != 0; }
bool SingleLock(const DataFileDesc* d) { return (d->FlagsG & kFlagGSingleLock) != 0; }
bool HasSegments(IsiFd& fd) { return fd.H16(isih::kKeySegment + 2) != 0; }
bool HasSelections(IsiFd& fd) { return fd.H16(isih::kSelectEntry) != 0; }
bool KeyGiven(const uint8_t* text, uint32_t length) { return text && length; }

// An entry of the diagnostic log, appended to the entry a lower layer began or starting one; the log is closed
// after it.
void Diag(IsiFd* fd, const char* text) {
  if (IsiLogWrite(fd, text, 0) < 0) IsiLogReport(fd, text, kIsiLogEntryNoDump);
}
void DiagEnd() { IsiLogClose(true); }

ErrorCode EngineError(int code) {
  if (code == kIsiNotFound) return static_cast<ErrorCode>(0x4901);
  return IsiCodeToError(code);
}

// Empties the caller's field list when the client asked for empty fields.
ErrorCode EmptyIfAsked(DataFileDesc* d, ItemListRef items) {
  TaskContext* c = Ctx();
  if (State().SendEmptyWhenBusy && c && c->Callbacks.EmptyList) return c->Callbacks.EmptyList(d, items);
  return 0;
}

uint64_t DrnPosition(IsiFd& fd, uint32_t drn, uint16_t recordLength) {
  return fd.NumberMode() ? static_cast<uint64_t>(drn) * recordLength : drn;
}

// The window of an entry's record: never wider than the record buffer provides for.
uint16_t EntryLength(IsiFd& fd, uint16_t recordLength) {
  return (recordLength == 0 || recordLength > fd.cbTxtOpSize) ? fd.cbTxtOpSize : recordLength;
}

void SetLastRecord(DataFileDesc* d, uint64_t position, uint32_t length) {
  auto& lr = State().LastRecord;
  lr.Valid = 1;
  lr.Inode = d->Inode;
  lr.Device = d->Device;
  lr.Desc = d;
  lr.Position = position;
  lr.Length = length;
}
void ClearLastRecord() { State().LastRecord = FileHandlerState::LastRecordInfo{}; }

// The locks of one operation: the lock byte (shared for a read), and for writers without record locking the update
// lock too (the policy of every index reader and writer, TakeIndexReadLock and TakeIndexChangeLocks).
class OpLocks {
 public:
  explicit OpLocks(DataFileDesc* d) : d_(d) {}
  ~OpLocks() { ReleaseByte(); }

  // The lock byte of a read (shared), and the lock byte again after a pause (of the kind it was taken as).
  ErrorCode TakeForRead() { return TakeIndexReadLock(d_, held_); }
  ErrorCode TakeByte() { return TakeIndexLockByte(d_, held_); }
  ErrorCode TakeUpdate() {
    int rc = TxtLockForUpdate(d_, kUpdateLockTake | kUpdateLockWait);
    if (rc == -3) return RecordBusy;
    if (rc != 0) return static_cast<ErrorCode>(rc);
    held_.updateLock = true;
    return 0;
  }
  ErrorCode TakeForChange() { return TakeIndexChangeLocks(d_, held_); }
  // The lock byte goes; an update lock held beside it stays for the end of the operation.
  void ReleaseByte() { ReleaseIndexLockByte(d_, held_); }
  bool HoldsByte() const { return held_.lockByte; }
  // Writes the data file's buffer and the index's dirty parts and gives back the lock byte and the update lock:
  // the header and root that a change left dirty reach the file before another task may read it.
  ErrorCode FlushUnlock(ErrorCode result) {
    if (!SharedUnlocked(d_)) {
      ReleaseByte();
      return result;
    }
    ErrorCode flushed = TxtFlushChanges(d_);
    LockWakeDeferral wakes;  // the next writer first, then the readers
    ReleaseByte();
    ErrorCode rc = TxtFlushUnlock(d_, 0);
    if (rc == 0) rc = flushed;
    held_.updateLock = false;
    if (result == 0 && rc != 0) {
      State().ErrorDesc = d_;
      return rc;
    }
    return result;
  }

 private:
  DataFileDesc* d_;
  IndexChangeLocks held_;
};

ErrorCode Finish(DataFileDesc* d, ErrorCode rc) {
  State().ErrorDesc = rc ? d : nullptr;
  return rc;
}

// Checks of the changing operations.
ErrorCode ChangeChecks(DataFileDesc* d, IsiFd*& fd) {
  State().ErrorDesc = d;
  fd = FdOf(d);
  if (!d || !d->Handle || !fd || !fd->IsiHandle) return kErrNoHandle;
  if (d->OpenMode & kModeReadOnly) return kErrReadOnly;
  if (d->FlagsC & (kFlagCListHead | kFlagCListMember)) {
    SetTaskErrno(38);
    return kErrFileList;
  }
  TaskContext* c = Ctx();
  if (c && c->TxLevel && !(d->FlagsF & (kFlagFJoined | kFlagFNoTransaction))) return kErrTransaction;
  d->FlagsA &= static_cast<uint8_t>(~kFlagASequentialBegun);
  return 0;
}

ErrorCode ReadChecks(DataFileDesc* d, IsiFd*& fd) {
  State().ErrorDesc = d;
  fd = FdOf(d);
  if (!d || !d->Handle || !fd || !fd->IsiHandle) return kErrNoHandle;
  TaskContext* c = Ctx();
  if (c && c->TxLevel && !(d->FlagsF & (kFlagFJoined | kFlagFNoTransaction)) && TxJoinFile(d) != 0)
    return kErrTransaction;
  return 0;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Loads the window of a record at position into the record buffer: 0, I53 when there is no record, I44 when it
// is a deleted (zeroed) record.
ErrorCode LoadRecord(DataFileDesc* d, uint64_t position) {
  ErrorCode rc = TxtFlushBuffer(d);
  if (rc) return rc;
  d->FlagsB &= static_cast<uint8_t>(~kFlagBEndOfRecord);
  d->FlagsE &= static_cast<uint8_t>(~kFlagEDeletedRecord);
  d->RecordChars = 0;
  d->TargetPosition = d->BufferPosition = d->CurrentPosition = d->RecordStart = position;
  d->BufferOffset = 0;
  rc = TxtFillBufferAt(d, 0);
  if (rc) return rc;
  if (d->BufferValid == 0) {
    TaskContext* c = Ctx();
    return (c && c->TxLevel && errno > 100) ? kErrTransaction : kErrZeroRecord;
  }
  uint32_t span = d->BufferValid < d->WindowLength ? d->BufferValid : d->WindowLength;
  if (AllZero(d->RecordData, span)) return kErrDeleted;
  return 0;
}

// Fills the field list from the record LoadRecord loaded at position.
ErrorCode ListLoaded(DataFileDesc* d, ItemListRef items, uint64_t position) {
  ErrorCode rc = 0;
  TaskContext* c = Ctx();
  if (c && c->Callbacks.ReadList) rc = c->Callbacks.ReadList(d, items);
  if (rc == RecordBusy) rc = 0;
  if (rc == 0) d->LastReadPosition = position;
  return rc;
}

// Reads the record at position into the field list.
ErrorCode ReadTextAt(DataFileDesc* d, ItemListRef items, uint64_t position) {
  ErrorCode rc = LoadRecord(d, position);
  return rc ? rc : ListLoaded(d, items, position);
}

// The record that Prev names (after a key search): its position and window, set in the descriptor as a read of it
// wants them.
uint64_t PlaceLocated(DataFileDesc* d, IsiFd& fd, uint16_t* length) {
  *length = EntryLength(fd, fd.Prev.cRecordLength);
  const uint64_t position = DrnPosition(fd, fd.Prev.qDataRecordNo, *length);
  d->TargetPosition = position;
  d->WindowLength = *length;
  d->RecordLength = static_cast<uint16_t>(*length > d->TerminatorLength ? *length - d->TerminatorLength : 0);
  return position;
}

// The descriptor stands on the record a keyed read found.
void StandOnLocated(DataFileDesc* d, IsiFd& fd) {
  fd.FileOrderCurrent = false;
  d->FlagsB |= kFlagBKeyPositioned | kFlagBCurrentRecord;
  d->FlagsC &= static_cast<uint8_t>(~kFlagCOpened);  // the descriptor stands on a record now
}

// Locks and reads the record that Prev names (after a key search). The lock byte, when held, goes first when the
// file has record locking, so that no task waits for a record lock while holding it.
ErrorCode ReadLocated(DataFileDesc* d, IsiFd& fd, ItemListRef items, OpLocks& locks, bool* busy) {
  *busy = false;
  uint16_t length = 0;
  const uint64_t position = PlaceLocated(d, fd, &length);
  if (RecordLocking(d)) locks.ReleaseByte();
  if (LockForOperation(d)) {
    int rc = RecLock(d, position, 1);
    if (rc == -2) return kErrLockMemory;
    if (rc == -1) {
      Cond(kCondBusyOrTab) = 1;
      *busy = true;
      return EmptyIfAsked(d, items);
    }
  } else if (d->ReadLockState == 1) {
    if (RecLockAtRead(d, position) != 0) {
      Cond(kCondBusyOrTab) = 1;
      *busy = true;
      return EmptyIfAsked(d, items);
    }
  }
  SetLastRecord(d, position, length);
  ErrorCode rc = ReadTextAt(d, items, position);
  if (rc == 0) StandOnLocated(d, fd);
  RecUndoReadLock(d);
  return rc;
}

// Quiet tries of one read, and how long a try waits awake for a change that is on to end.
constexpr int kQuietAttempts = 3;
constexpr int64_t kQuietAwaitNanos = 50'000;

// Whether a keyed read may first be made without the lock byte (QuietKeyedRead): a read whose result does not
// depend on where the descriptor stood and that leaves nothing locked or written: a shared pair outside file locks,
// transactions and file lists, no record locks and no update intent, nothing of the descriptor waiting to be
// written, and the lock byte at the place every change of the pair holds it.
bool QuietReadAllowed(DataFileDesc* d, IsiFd& fd, bool forUpdate) {
  if (forUpdate || !SharedUnlocked(d) || RecordLocking(d) || IsiInTransaction(d)) return false;
  if (d->FlagsC & (kFlagCListHead | kFlagCListMember)) return false;
  if ((d->FlagsB & kFlagBBufferChanged) || (d->FlagsG & kFlagGLockByteFilepi)) return false;
  if (fd.Flags1 & (kIsiHeaderDirty | kIsiRootDirty | kIsiDdrDirty)) return false;
  if (fd.SectorCache.DirtyCount() != 0) return false;
  if (d->LockRegionStart > kChangeLockByte || d->LockBytePosition != kChangeLockByte - d->LockRegionStart) return false;
  return FileIsShared(d->Handle);
}

// A keyed read made without the lock byte: true when it holds (its result in *out), as no change of the pair ran
// while it read (QuietReadBegin); only then is the reply made. Otherwise what it set is put back, what it may have
// read of a change is not kept, and the caller reads under the lock: a failure it met is one of a read beside a
// change, left unlogged.
bool QuietKeyedRead(DataFileDesc* d, IsiFd& fd, ItemListRef items, ErrorCode* out) {
  const QuietReadTicket ticket = QuietReadBegin(d->Handle);
  if (!ticket.open) return false;
  FileHandlerState& state = State();
  uint8_t conditions[sizeof state.ConditionBytes];
  std::memcpy(conditions, state.ConditionBytes, sizeof conditions);
  const FileHandlerState::LastRecordInfo lastRecord = state.LastRecord;
  const uint8_t flags[] = {d->FlagsA, d->FlagsB, d->FlagsC, d->FlagsD, d->FlagsE, d->FlagsF, d->FlagsG};
  int found = -1;  // 1 the record is loaded, 0 the key is not there
  uint64_t position = 0;
  {
    IsiLogQuietScope quiet;
    if (TxtRefreshEof(d) == 0) {
      const int r = Iread(d, fd);
      if (r == kIsiNotFound) {
        found = 0;
      } else if (r == 0) {
        uint16_t length = 0;
        position = PlaceLocated(d, fd, &length);
        SetLastRecord(d, position, length);
        if (LoadRecord(d, position) == 0) found = 1;
      }
    }
  }
  if (found >= 0 && QuietReadStillGood(d->Handle, ticket)) {
    // What the reads found holds: the reply is made from the record loaded (the descriptor's own copy).
    if (found == 0) {
      Cond(kCondEnd) = 1;
      *out = EmptyIfAsked(d, items);
    } else {
      *out = ListLoaded(d, items, position);
      if (*out == 0) StandOnLocated(d, fd);
    }
    return true;
  }
  IsiDistrustReads(fd);
  std::memcpy(state.ConditionBytes, conditions, sizeof conditions);
  state.LastRecord = lastRecord;
  d->FlagsA = flags[0], d->FlagsB = flags[1], d->FlagsC = flags[2], d->FlagsD = flags[3];
  d->FlagsE = flags[4], d->FlagsF = flags[5], d->FlagsG = flags[6];
  return false;
}

// Lock mode of a read: with update intent the record is locked for the operation; else, on a shared file with
// record locking, at read time (released after) or for the operation.
ErrorCode ReadLockMode(DataFileDesc* d, bool forUpdate) {
  if (forUpdate) return TxtCheckUpdate(d);
  d->FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
  d->ReadLockState = 0;
  if (SharedUnlocked(d) && RecordLocking(d)) {
    if (d->FlagsG & kFlagGReadReleasesLock) d->ReadLockState = 1;
    else d->FlagsF |= kFlagFLockForOperation;
  }
  return 0;
}

// Removes the key that the last insert put in and gives its record number back (a record write after the
// insert failed, or the record was refused).
void UndoKeyInsert(DataFileDesc* d, IsiFd& fd) {
  uint8_t drnTaken = fd.DrnTaken;
  uint32_t drnValue = fd.DrnTakenValue, drnOldNext = fd.DrnTakenOldNext;
  uint8_t reuse = fd.Flags1 & kIsiReuseDeleted;
  fd.Flags1 &= static_cast<uint8_t>(~kIsiReuseDeleted);
  if (IverifyDelete(d, fd) == 0) {
    // The record never existed: it is not counted as deleted.
    uint32_t deleted = fd.H32(isih::kDeletedCount);
    if (deleted > 0) fd.SetH32(isih::kDeletedCount, deleted - 1);
    fd.Flags1 |= kIsiHeaderDirty;
  }
  fd.Flags1 |= reuse;
  fd.DrnTaken = drnTaken;
  fd.DrnTakenValue = drnValue;
  fd.DrnTakenOldNext = drnOldNext;
  GiveBackDRN(fd);
}

// The current record's position and length: the record a read in file order found, else the one Prev names.
void CurrentRecord(IsiFd& fd, uint64_t* position, uint16_t* length) {
  if (fd.FileOrderCurrent) {
    *position = fd.FileOrderPosition;
    *length = fd.FileOrderLength;
    return;
  }
  *length = EntryLength(fd, fd.Prev.cRecordLength);
  *position = DrnPosition(fd, fd.Prev.qDataRecordNo, *length);
}

// Makes the record a read in file order found Prev's entry: its key built from its text as it is on disk, its
// record number and length. I40 when it is gone, I16 when the index builds no keys.
ErrorCode KeyOfFileOrderCurrent(DataFileDesc* d, IsiFd& fd) {
  if (!HasSegments(fd)) return kErrNoKey;
  const uint64_t position = fd.FileOrderPosition;
  const uint16_t length = fd.FileOrderLength;
  if (length == 0) return kErrNoCurrent;
  const uint16_t window = d->WindowLength;
  d->WindowLength = length;
  ErrorCode rc = LoadRecord(d, position);
  if (rc == 0) {
    d->RecordLength = length;
    FhBuildKeyI(d, fd);
    fd.Prev.qDataRecordNo = static_cast<uint32_t>(fd.NumberMode() ? position / length : position);
    fd.Prev.cRecordLength = length;
    fd.FileOrderCurrent = false;
  } else if (rc == kErrDeleted || rc == kErrZeroRecord) {
    rc = kErrNoCurrent;
  }
  d->WindowLength = window;
  return rc;
}

void SetOptWriteResult(DataFileDesc* d) {
  TaskContext* c = Ctx();
  if (c && c->OptWriteResult) c->ResultValue = reinterpret_cast<uint64_t>(d);
}

// The data file's attributes that the header gives.
void SetupDataFromHeader(DataFileDesc* d, IsiFd& fd) {
  uint8_t flag1 = fd.Control[isih::kFlag1];
  fd.cbTxtOpSize = static_cast<uint16_t>(fd.H16(isih::kTxtRecLen) + d->TerminatorLength);
  if (flag1 & kIsiF1UpperKeys) fd.Flags1 |= kIsiUpperKeys;
  if (flag1 & kIsiF1Variable) d->FlagsA &= static_cast<uint8_t>(~kFlagAFixedRecords);
  else d->FlagsA |= kFlagAFixedRecords;
  if ((flag1 & kIsiF1NoDupKeys) || (d->FlagsD & kFlagDIsiCreate08)) fd.Flags1 |= kIsiNoDupKey;
  if (flag1 & kIsiF1SpaceCompressed) d->FlagsA |= kFlagASpaceCompressedFile;
  if (flag1 & 0x2A) {
    fd.Flags2 |= kIsiVariableText;
    d->FlagsA |= kFlagAAppend;
  }
  d->WindowLength = fd.cbTxtOpSize;
  d->RecordLength = static_cast<uint16_t>(fd.cbTxtOpSize - d->TerminatorLength);
}

ErrorCode AllocateRecordBuffer(DataFileDesc* d, IsiFd& fd) {
  HookFree(d->RecordBuffer);
  // The record and its terminator, and the spare bytes the text layer expects behind the window.
  uint32_t size = static_cast<uint32_t>(fd.cbTxtOpSize) + 4;
  d->RecordBuffer = static_cast<uint8_t*>(HookAlloc(size));
  if (!d->RecordBuffer) {
    d->RecordData = nullptr;
    d->RecordBufferSize = 0;
    return kErrNoMemory;
  }
  std::memset(d->RecordBuffer, 0, size);
  d->RecordBufferSize = size;
  d->RecordData = d->RecordBuffer;
  return 0;
}

void SetOpenMode(DataFileDesc* d, uint32_t openFlags) {
  TaskContext* c = Ctx();
  if (openFlags & kOpenNoTransaction) d->FlagsF |= kFlagFNoTransaction;
  else d->FlagsF &= static_cast<uint8_t>(~kFlagFNoTransaction);
  uint32_t mode = openFlags & kOpenModeMask;
  if (mode & kOpenModeReadOnly) {
    d->OpenMode = kModeReadOnly;
  } else if (mode & kOpenModeExclusive) {
    d->OpenMode = kModeExclusive;
  } else if (mode & kOpenModeShareNF) {
    d->OpenMode = kModeShared | kModeShareNF;
  } else {
    d->OpenMode = kModeShared;
    if (!c || c->OptShareExclusive() == 0) d->OpenMode |= kModeShareNF;
  }
  d->FlagsC = static_cast<uint8_t>((d->FlagsC & ~kFlagCKindMask) | kFlagCKindIsi | kFlagCOpened);
}

// The client's name resolved into the task's name buffer.
ErrorCode ResolveClientName(DataFileDesc* d, const char* name, int isi, int create, std::string* out) {
  TaskContext* c = Ctx();
  if (!c || !name) return kErrSameFile;
  ErrorCode code;
  if (c->Callbacks.ResolveName) {
    code = c->Callbacks.ResolveName(d, name, isi, 0, create, 1);
  } else {
    code = CompleteFileName(name, nullptr, 1, c->NameBuffer, sizeof c->NameBuffer) ? 0 : kErrSameFile;
  }
  if (code == 0) *out = c->NameBuffer;
  return code;
}

// Where the data file of an index is looked for: beside the index first; the stored name as it stands only when
// it has a directory part.
std::string DirectoryOf(const std::string& indexPath) {
  std::string dir = indexPath;
  size_t colon = dir.rfind(':');
  if (colon != std::string::npos) dir = dir.substr(colon + 1);
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

ErrorCode OpenDataBesideIndex(DataFileDesc* d, IsiFd& fd, uint32_t openFlags) {
  const char* stored = reinterpret_cast<const char*>(fd.Control + isih::kDataFileName);
  std::string name(stored, strnlen(stored, isih::kDataFileNameSize - 1));
  if (name.empty()) {
    SetTaskErrno(ENOENT);
    return MapErrno();
  }
  size_t slash = name.rfind('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string beside = DirectoryOf(fd.FileName) + base;
  int osFlags = 0;
  if (TxtOpenFile(d, beside.c_str(), openFlags, osFlags) == 0) return 0;
  int saved = errno;
  if (slash != std::string::npos && name != beside) {
    if (TxtOpenFile(d, name.c_str(), openFlags, osFlags) == 0) return 0;
    saved = errno;
  }
  SetTaskErrno(saved);
  return MapErrno();
}

void ReleaseBoth(DataFileDesc* d, IsiFd& fd) {
  FhFreeI(fd);
  TxtReleaseFd(d);
}

// Name of a failing open or create in the error report.
void ReportName(DataFileDesc* d, const std::string& name) {
  SetErrorFileName(nullptr, name.c_str(), true);
  State().ErrorDesc = d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Open, create, close.

ErrorCode FhFreeI(IsiFd& fd) {
  ErrorCode result = 0;
  if (fd.IsiHandle && FileClose(fd.IsiHandle) != 0) result = MapErrno();
  fd.IsiHandle = FileHandle();
  fd.SectorCache.Release();
  fd.FileName.clear();
  fd.OpenMode = 0;
  fd.Flags1 = fd.Flags2 = fd.Flags3 = 0;
  return result;
}

ErrorCode FhOpenI(DataFileDesc* d, const char* indexName, uint32_t openFlags) {
  IsiFd* fdp = d ? static_cast<IsiFd*>(d->IndexDesc) : nullptr;
  if (!d || !fdp) return kErrNoHandle;
  IsiFd& fd = *fdp;
  SetOpenMode(d, openFlags);
  std::string path;
  ErrorCode rc = ResolveClientName(d, indexName, 1, 0, &path);
  if (rc) {
    ReportName(d, indexName ? indexName : "");
    return rc;
  }
  rc = IsiOpenIndexFile(fd, d, path.c_str(), d->OpenMode, 0);
  if (rc) {
    FhFreeI(fd);
    ReportName(d, path);
    return rc;
  }
  uint8_t flag1 = fd.Control[isih::kFlag1];
  d->Terminator = static_cast<uint8_t>(flag1 >> 6);
  d->FlagsE &= static_cast<uint8_t>(~kFlagEDetectPending);
  TxtSetTerminator(d);
  SetDefaultLockAttrs(d);
  rc = OpenDataBesideIndex(d, fd, openFlags);
  if (rc) {
    ReportName(d, reinterpret_cast<const char*>(fd.Control + isih::kDataFileName));
    ReleaseBoth(d, fd);
    return rc;
  }
  rc = TxtLockByOpenMode(d);  // releases the data descriptor when refused
  if (rc) {
    ReportName(d, fd.FileName);
    ReleaseBoth(d, fd);
    return rc;
  }
  d->Terminator = static_cast<uint8_t>(flag1 >> 6);
  if (TxtSetupTerminator(d, openFlags) != 0) {
    SetTaskErrno(30);
    ReleaseBoth(d, fd);
    return kErrTerminator;
  }
  SetupDataFromHeader(d, fd);
  int64_t end = TxSeek(d->Handle, 0, SEEK_END);
  d->EndOfFile = end > 0 ? static_cast<uint64_t>(end) : 0;
  d->TargetPosition = d->BufferPosition = d->RecordStart = d->CurrentPosition = 0;
  d->BufferValid = d->BufferOffset = d->RecordChars = 0;
  d->FirstChanged = 0xFFFF;
  d->LastReadPosition = kNoPosition;
  if ((rc = AllocateRecordBuffer(d, fd)) != 0) {
    ReleaseBoth(d, fd);
    return rc;
  }
  if (d->FlagsC & (kFlagCListHead | kFlagCListMember)) {
    if (!HasSegments(fd) && IsiParseHeaderText(d) != 0) {
      SetTaskErrno(37);
      ReleaseBoth(d, fd);
      return kErrFileList;
    }
    if ((d->FlagsC & kFlagCListHead) && HasSelections(fd)) {
      SetTaskErrno(41);
      ReleaseBoth(d, fd);
      return kErrFileList;
    }
  }
  if (FileSameFile(fd.IsiHandle, d->Handle) == 0) {
    SetTaskErrno(96);
    ReleaseBoth(d, fd);
    return kErrSameFile;
  }
  if (openFlags & kIsiOpenPrealloc) fd.Flags2 |= kIsiPrealloc;
  if (SharedUnlocked(d)) {
    rc = TxtFlushUnlock(d, 0);
    if (rc) {
      ReleaseBoth(d, fd);
      return rc;
    }
  }
  State().ErrorDesc = nullptr;
  return 0;
}

ErrorCode FhPrepI(DataFileDesc* d, const char* dataName, const char* indexName, const uint8_t* keyText,
                  uint32_t keyTextLength, uint32_t openFlags, uint16_t keyLength) {
  IsiFd* fdp = d ? static_cast<IsiFd*>(d->IndexDesc) : nullptr;
  if (!d || !fdp || !dataName || !indexName) return kErrNoHandle;
  IsiFd& fd = *fdp;
  TaskContext* c = Ctx();
  // The tables the caller preset.
  IsiNewIndex spec;
  for (int i = 0; i < kIsiMaxKeySegments; ++i) {
    spec.segments[i][0] = fd.H16(isih::kKeySegment + 4 * i);
    spec.segments[i][1] = fd.H16(isih::kKeySegment + 4 * i + 2);
  }
  for (int i = 0; i < kIsiMaxSelections; ++i) std::memcpy(spec.selections[i], fd.Control + isih::kSelectEntry + 4 * i, 4);
  d->FlagsC = static_cast<uint8_t>((d->FlagsC & ~kFlagCKindMask) | kFlagCKindIsi);
  std::string dataPath;
  ErrorCode rc = ResolveClientName(d, dataName, 0, 1, &dataPath);
  if (rc) {
    ReportName(d, dataName);
    return rc;
  }
  bool keep = openFlags & kIsiCreateKeepData;
  bool exclusive = (openFlags & kOpenModeMask) & kOpenModeExclusive;
  d->WindowLength = d->RecordLength;
  SetDefaultLockAttrs(d);
  // Opened without truncation: it is emptied only after the index name is known not to name it too.
  rc = TxtOpen(d, dataPath.c_str(), openFlags, O_CREAT);
  if (rc) {
    ReportName(d, dataPath);
    return rc;
  }
  d->FlagsC = static_cast<uint8_t>((d->FlagsC & ~kFlagCKindMask) | kFlagCKindIsi | kFlagCOpened);
  uint16_t recordLength = d->RecordLength;
  bool shared = TxtIsShared(d);
  bool regionLocked = false;
  auto fail = [&](ErrorCode code, bool indexOpen, const std::string& name) {
    if (regionLocked) FileUnlockRegion(d, 0, SEEK_SET);
    if (indexOpen) FhFreeI(fd);
    TxtReleaseFd(d);
    ReportName(d, name);
    return code;
  };
  if (shared) {
    if (FileLockRegion(d, F_SETLKW, 0, SEEK_SET) != 0) return fail(kErrLockRegion, false, dataPath);
    regionLocked = true;
  }
  std::string indexPath;
  rc = ResolveClientName(d, indexName, 1, 1, &indexPath);
  if (rc) return fail(rc, false, indexName);
  if (NamesDataFile(indexPath.c_str(), d)) {
    SetTaskErrno(98);
    return fail(kErrSameFile, false, indexPath);
  }
  if (!keep) {
    if (exclusive || shared) {
      if ((rc = TxtTruncate(d, 0)) != 0) return fail(rc, false, dataPath);
    }
    d->EndOfFile = 0;
  }
  uint8_t scratch[100];
  int detect = TxtDetectTerminator(d, scratch, sizeof scratch, openFlags);
  if (detect == -2) {
    SetTaskErrno(30);
    return fail(kErrTerminator, false, dataPath);
  }
  if (detect == -1) return fail(MapErrno(), false, dataPath);
  TxtSetTerminator(d);

  bool oldFormat = (openFlags & kIsiCreateOldFormat) || (c && (c->OptionFlags & kOptOldFormats));
  if (oldFormat) d->FlagsF |= kFlagFIndex8x;
  uint8_t flag1 = 0;
  if (d->FlagsA & kFlagASpaceCompressedFile) {
    flag1 = 0x2A;
    d->FlagsA = static_cast<uint8_t>((d->FlagsA & ~kFlagAFixedRecords) | kFlagAAppend);
  } else if (!(d->FlagsA & kFlagAFixedRecords)) {
    flag1 = 0x22;
    d->FlagsA |= kFlagAAppend;
  } else if (d->FlagsA & kFlagAAppend) {
    flag1 = 0x20;
  }
  if (d->FlagsD & kFlagDIsiCreate20) flag1 |= kIsiF1UpperKeys;
  if (d->FlagsD & kFlagDIsiCreate08) flag1 |= kIsiF1NoDupKeys;

  // The data file name as the header keeps it.
  std::string stored = dataName;
  std::string indexStored = indexPath;
  if (d->FlagsD & kFlagDIsiBaseName) {
    size_t slash = stored.rfind('/');
    if (slash != std::string::npos) stored = stored.substr(slash + 1);
    slash = indexStored.rfind('/');
    if (slash != std::string::npos) indexStored = indexStored.substr(slash + 1);
  }
  if (stored.size() >= (oldFormat ? 48u : 256u)) {
    SetTaskErrno((d->FlagsD & kFlagDIsiBaseName) ? 20 : 21);
    return fail(kErrNameLength, false, dataPath);
  }
  std::string command;
  if (keyText) {
    if (keyTextLength) {
      char length[16];
      std::snprintf(length, sizeof length, ",L%u ", static_cast<unsigned>(recordLength));
      command = stored + "," + indexStored + length;
      if (keyText[0] != '-') command += '-';
      command.append(reinterpret_cast<const char*>(keyText), strnlen(reinterpret_cast<const char*>(keyText), keyTextLength));
    }
    if (openFlags & kIsiCreateOsType2) command += ",O=2";
  }
  spec.recordLength = recordLength;
  spec.keyLength = keyLength;
  spec.terminatorKind = d->Terminator;
  spec.terminatorLength = d->TerminatorLength;
  spec.flag1 = flag1;
  spec.oldFormat = oldFormat;
  spec.osType2 = openFlags & kIsiCreateOsType2;
  spec.prealloc = openFlags & kIsiOpenPrealloc;
  spec.dataFileName = stored.c_str();
  spec.commandText = command.c_str();
  if ((d->FlagsC & kFlagCListHead) && (spec.selections[0][0] | spec.selections[0][1])) {
    SetTaskErrno(41);
    return fail(kErrFileList, false, indexPath);
  }
  rc = IsiCreateIndexFile(fd, indexPath.c_str(), spec, d->OpenMode);
  if (rc) {
    bool opened = static_cast<bool>(fd.IsiHandle);
    return fail(rc == kErrCreateIndex ? kErrCreateIndex : rc, opened, indexPath);
  }
  if (FileSameFile(fd.IsiHandle, d->Handle) == 0) {
    SetTaskErrno(98);
    return fail(kErrSameFile, true, indexPath);
  }
  if (oldFormat) fd.Flags3 |= kIsiOldFormat;
  SetupDataFromHeader(d, fd);
  if ((rc = AllocateRecordBuffer(d, fd)) != 0) return fail(rc, true, indexPath);
  d->TargetPosition = d->BufferPosition = d->RecordStart = d->CurrentPosition = 0;
  d->BufferValid = d->BufferOffset = d->RecordChars = 0;
  d->FirstChanged = 0xFFFF;
  d->LastReadPosition = kNoPosition;
  if (keep) {
    int64_t end = TxSeek(d->Handle, 0, SEEK_END);
    d->EndOfFile = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  if (regionLocked) {
    FileUnlockRegion(d, 0, SEEK_SET);
    regionLocked = false;
  }
  if (SharedUnlocked(d)) {
    rc = TxtFlushUnlock(d, 0);
    if (rc) return fail(rc, true, indexPath);
  }
  State().ErrorDesc = nullptr;
  return 0;
}

ErrorCode FhPrepNoSpecI(DataFileDesc* d, const char* dataName, const char* indexName, uint32_t openFlags,
                        uint16_t keyLength) {
  return FhPrepI(d, dataName, indexName, nullptr, 0, openFlags, keyLength);
}

ErrorCode FhCloseI(DataFileDesc* d, int mode) {
  IsiFd* fd = FdOf(d);
  if (!d || !fd) return kErrNoHandle;
  bool suspend = State().SuspendClose;
  ErrorCode result = 0;
  if (mode == kIsiCloseDelete && (d->OpenMode & kModeExclusive)) {
    result = TxtClose(d, kCloseDelete);
    if (fd->IsiHandle) {
      FileClose(fd->IsiHandle);
      fd->IsiHandle = FileHandle();
    }
    if (!fd->FileName.empty() && FileUnlink(fd->FileName.c_str()) != 0 && result == 0) result = MapErrno();
  } else {
    // Both files are closed whatever the flush of the index gives; its failure is the result.
    result = IsiCloseIndexFile(*fd);
    ErrorCode data = TxtClose(d, kCloseNormal);
    if (result == 0) result = data;
    d->FlagsA &= static_cast<uint8_t>(~kFlagAUpdateLockFilepi);
    d->FlagsG &= static_cast<uint8_t>(~kFlagGLockByteFilepi);
  }
  if (result) {
    SetErrorFileName(nullptr, fd->FileName.c_str(), true);
    State().ErrorDesc = d;
  }
  if (suspend) {
    d->OpenMode |= kModeSuspended;
  } else {
    FhFreeI(*fd);
    if (d->Handle) TxtReleaseFd(d);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Reads.

ErrorCode FhReadI(DataFileDesc* d, ItemListRef items, bool sequential, bool forUpdate, const uint8_t* keyText,
                  uint32_t keyLength) {
  IsiFd* fdp = nullptr;
  ErrorCode rc = ReadChecks(d, fdp);
  if (rc) return rc;
  IsiFd& fd = *fdp;
  FlistResetState(d);
  d->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
  if ((rc = ReadLockMode(d, forUpdate)) != 0) return Finish(d, rc);
  OpLocks locks(d);
  if (sequential) {
    // The next record of the data file in file order. A file of a file list keeps the record it stood on.
    if ((d->FlagsC & (kFlagCListHead | kFlagCListMember)) && !(d->FlagsF & kFlagFListRecordValid) &&
        (rc = FlistSaveKey(d)) != 0)
      return Finish(d, rc);
    if (!(d->OpenMode & kModeExclusive) && (rc = TxtRefreshEof(d)) != 0) return Finish(d, rc);
    Cond(kCondEnd) = 0;
    Cond(kCondBusyOrTab) = 0;
    d->RecordNumber = kRecCurrent;
    d->WindowLength = fd.cbTxtOpSize;
    d->RecordLength = static_cast<uint16_t>(fd.cbTxtOpSize - d->TerminatorLength);
    rc = TxtReadNext(d, items);
    bool busy = RecordLocking(d) && Cond(kCondBusyOrTab);
    if (rc == 0 && !Cond(kCondEnd) && !busy) {
      d->FlagsB |= kFlagBCurrentRecord;
      // The record read: where the text layer says the read began (a fixed-length read ends with its start on
      // the next record), one window of a fixed-length file, the bytes read of a variable one.
      const uint64_t start = d->LastReadPosition != kNoPosition ? d->LastReadPosition : d->RecordStart;
      const bool fixed = (d->FlagsA & kFlagAFixedRecords) != 0;
      const uint64_t span = d->CurrentPosition > start ? d->CurrentPosition - start : 0;
      const uint16_t length = static_cast<uint16_t>(fixed || span > fd.cbTxtOpSize ? fd.cbTxtOpSize : span);
      SetLastRecord(d, start, length);
      fd.FileOrderCurrent = true;
      fd.FileOrderPosition = start;
      fd.FileOrderLength = length;
    }
    RecUndoReadLock(d);
    return Finish(d, locks.FlushUnlock(rc));
  }
  if (!KeyGiven(keyText, keyLength)) {
    // The record of the last key read again.
    if (!(d->FlagsB & kFlagBKeyPositioned)) {
      Cond(kCondEnd) = 1;
      return Finish(d, EmptyIfAsked(d, items));
    }
    bool busy = false;
    rc = ReadLocated(d, fd, items, locks, &busy);
    return Finish(d, locks.FlushUnlock(rc));
  }
  d->FlagsA &= static_cast<uint8_t>(~kFlagASequentialBegun);
  d->FlagsF &= static_cast<uint8_t>(~kFlagFListRecordValid);
  d->FlagsB &= static_cast<uint8_t>(~kFlagBKeyPositioned);
  FhSetKeyI(fd, keyText, keyLength);
  if (QuietReadAllowed(d, fd, forUpdate)) {
    for (int attempt = 1;; ++attempt) {
      if (QuietKeyedRead(d, fd, items, &rc)) {
        if (rc) {
          Diag(&fd, "FhReadI: (Function.1.)\r\n");
          DiagEnd();
        }
        return Finish(d, locks.FlushUnlock(rc));
      }
      FhSetKeyI(fd, keyText, keyLength);
      if (attempt == kQuietAttempts || !QuietReadAwait(d->Handle, kQuietAwaitNanos)) break;
    }
  }
  if (SharedUnlocked(d)) {
    rc = locks.TakeForRead();
    if (rc) {
      RecReleaseSingle(d);
      return Finish(d, rc);
    }
  }
  int r = Iread(d, fd);
  if (r == kIsiNotFound) {
    Cond(kCondEnd) = 1;
    Diag(&fd, "FhReadI: (Function.1.)\r\n");
    DiagEnd();
    rc = EmptyIfAsked(d, items);
    return Finish(d, locks.FlushUnlock(rc));
  }
  if (r) {
    Diag(&fd, "FhReadI: (Function.1.)\r\n");
    DiagEnd();
    RecReleaseSingle(d);
    return Finish(d, locks.FlushUnlock(EngineError(r)));
  }
  bool busy = false;
  rc = ReadLocated(d, fd, items, locks, &busy);
  if (rc) {
    Diag(&fd, "FhReadI: (Function.1.)\r\n");
    DiagEnd();
  }
  return Finish(d, locks.FlushUnlock(rc));
}

namespace {

ErrorCode ReadStep(DataFileDesc* d, ItemListRef items, bool forUpdate, bool forward) {
  IsiFd* fdp = nullptr;
  ErrorCode rc = ReadChecks(d, fdp);
  if (rc) return rc;
  IsiFd& fd = *fdp;
  FlistResetState(d);
  d->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
  d->FlagsA &= static_cast<uint8_t>(~kFlagASequentialBegun);
  d->FlagsF &= static_cast<uint8_t>(~kFlagFListRecordValid);
  if ((rc = ReadLockMode(d, forUpdate)) != 0) return Finish(d, rc);
  OpLocks locks(d);
  if (SharedUnlocked(d) && (rc = locks.TakeForRead()) != 0) return Finish(d, rc);
  int r = forward ? IreadSeq(d, fd) : IreadPrior(d, fd);
  if (r) {
    RecReleaseSingle(d);
    if (forward) {
      fd.Prev.key[0] = 0x7F;
      fd.Flags2 |= kIsiAtEnd;
    } else {
      fd.Prev.key[0] = 0;
    }
    if (r != kIsiNotFound || !forward) {
      Diag(&fd, forward ? "FhReadKS: (Function.1.)\r\n" : "FhReadKP: (Function.1.)\r\n");
      DiagEnd();
    }
    if (r == kIsiNotFound) {
      Cond(kCondEnd) = 1;
      return Finish(d, locks.FlushUnlock(EmptyIfAsked(d, items)));
    }
    return Finish(d, locks.FlushUnlock(EngineError(r)));
  }
  bool busy = false;
  rc = ReadLocated(d, fd, items, locks, &busy);
  return Finish(d, locks.FlushUnlock(rc));
}

}  // namespace

ErrorCode FhReadKS(DataFileDesc* d, ItemListRef items, bool forUpdate) { return ReadStep(d, items, forUpdate, true); }
ErrorCode FhReadKP(DataFileDesc* d, ItemListRef items, bool forUpdate) { return ReadStep(d, items, forUpdate, false); }

// ---------------------------------------------------------------------------------------------------------------
// Changes.

ErrorCode FhBasicWriteI(DataFileDesc* d, const uint8_t* keyText, uint32_t keyLength, ItemListRef items, bool select) {
  IsiFd* fdp = FdOf(d);
  if (!fdp) return kErrNoHandle;
  IsiFd& fd = *fdp;
  fd.FileOrderCurrent = false;
  bool keyGiven = KeyGiven(keyText, keyLength);
  uint8_t term = d->TerminatorLength;
  if (!fd.NumberMode() && static_cast<uint64_t>(fd.H32(isih::kNextSeqDRN)) + fd.cbTxtOpSize > 0xFFFFFFFFull) {
    SetTaskErrno(31);
    return kErrTooLarge;
  }
  int r = 0;
  ErrorCode rc = 0;
  auto failed = [&](ErrorCode code) {
    Diag(&fd, "FhBasicWriteI: (Function.2.)\r\n");
    return code;
  };
  if (fd.Flags2 & kIsiVariableText) {
    if (keyGiven) FhSetKeyI(fd, keyText, keyLength);
    if (LockForOperation(d) && SingleLock(d)) RecUnlockAll(d);
    d->WindowLength = fd.cbTxtOpSize;
    d->RecordLength = static_cast<uint16_t>(fd.cbTxtOpSize - term);
    d->FlagsA |= kFlagAAppend;
    rc = TxtStoreRecord(d, items, 0);
    if (rc) {
      Cond(kCondEnd) = 1;
      return failed(rc);
    }
    uint64_t position = d->TargetPosition;
    uint64_t written64 = d->CurrentPosition > position ? d->CurrentPosition - position : 0;
    uint16_t written = static_cast<uint16_t>(written64 > fd.cbTxtOpSize ? fd.cbTxtOpSize : written64);
    d->FlagsD |= kFlagDRecordWritten;
    if (!keyGiven) {
      d->RecordLength = written;
      FhBuildKeyI(d, fd);
    }
    fd.Prev.cRecordLength = written;
    SetLastRecord(d, position, written);
    if (!fd.NumberMode() && position > 0xFFFFFFFFull) {
      ZeroDataRecord(d, position, written);
      SetTaskErrno(31);
      return failed(kErrTooLarge);
    }
    fd.Prev.qDataRecordNo = static_cast<uint32_t>(fd.NumberMode() && written ? position / written : position);
    if (select && !keyGiven && !IsiSelectRecord(d, fd)) {
      r = 0;
    } else {
      r = Iwrite(d, fd, kIwriteErase);
    }
    if (r) {
      ZeroDataRecord(d, position, written);
      return failed(EngineError(r));
    }
    d->FlagsB |= kFlagBCurrentRecord;
    bool endedByTerminator = written >= term && term > 0;
    d->RecordLength = static_cast<uint16_t>(endedByTerminator ? written - term : written);
    d->WindowLength = fd.cbTxtOpSize;
    return 0;
  }
  // Fixed records: record number x record length.
  uint16_t length = fd.cbTxtOpSize;
  d->WindowLength = length;
  d->RecordLength = static_cast<uint16_t>(length - term);
  fd.Prev.cRecordLength = length;
  auto storeAt = [&](uint64_t position) -> ErrorCode {
    d->TargetPosition = d->CurrentPosition = position;
    if (LockForOperation(d) && SingleLock(d) && !RecLockFind(d, position)) RecUnlockAll(d);
    d->FlagsA &= static_cast<uint8_t>(~kFlagAAppend);
    return TxtStoreRecord(d, items, 0);
  };
  if (keyGiven) {
    FhSetKeyI(fd, keyText, keyLength);
    SetOptWriteResult(d);
    r = Iwrite(d, fd, kIwriteAllocate);
    if (r) return failed(EngineError(r));
    uint64_t position = DrnPosition(fd, fd.Prev.qDataRecordNo, length);
    rc = storeAt(position);
    if (rc) {
      // The key goes again and its record number is given back: the index names no record that is not there.
      Cond(kCondEnd) = 1;
      UndoKeyInsert(d, fd);
      return failed(rc);
    }
    d->FlagsD |= kFlagDRecordWritten;
    SetLastRecord(d, position, length);
  } else {
    if (int check = IcheckOpenWrite(d, fd, kIsiControlSize)) {
      Diag(&fd, "FhBasicWriteI: (Function.1.)\r\n");
      return EngineError(check);
    }
    SetOptWriteResult(d);
    int64_t drn = AllocateDRN(fd);
    if (drn < 0) return failed(EngineError(static_cast<int>(drn)));
    uint8_t drnTaken = fd.DrnTaken;
    uint32_t drnValue = fd.DrnTakenValue, drnOldNext = fd.DrnTakenOldNext;
    auto giveBack = [&] {
      fd.DrnTaken = drnTaken;
      fd.DrnTakenValue = drnValue;
      fd.DrnTakenOldNext = drnOldNext;
      GiveBackDRN(fd);
    };
    fd.Prev.qDataRecordNo = static_cast<uint32_t>(drn);
    uint64_t position = DrnPosition(fd, fd.Prev.qDataRecordNo, length);
    rc = storeAt(position);
    if (rc) {
      Cond(kCondEnd) = 1;
      giveBack();
      return failed(rc);
    }
    d->FlagsD |= kFlagDRecordWritten;
    // The key from the record as it stands in the buffer.
    d->RecordData = d->RecordBuffer;
    FhBuildKeyI(d, fd);
    fd.Prev.qDataRecordNo = static_cast<uint32_t>(drn);
    fd.Prev.cRecordLength = length;
    SetLastRecord(d, position, length);
    if (select && !IsiSelectRecord(d, fd)) {
      r = 0;
    } else {
      r = Iwrite_Direct(d, fd, kIwriteErase, false);
    }
    if (r) {
      // A refused key (a duplicate where none are allowed) leaves no record behind.
      ZeroDataRecord(d, position, length);
      giveBack();
      if (SharedUnlocked(d) || IsiInTransaction(d)) IsamFlushBuffers(fd);
      return failed(EngineError(r));
    }
  }
  d->FlagsB |= kFlagBCurrentRecord;
  return 0;
}

ErrorCode FhWriteI(DataFileDesc* d, const uint8_t* keyText, uint32_t keyLength, ItemListRef items) {
  IsiFd* fdp = nullptr;
  ErrorCode rc = ChangeChecks(d, fdp);
  if (rc) return rc;
  IsiFd& fd = *fdp;
  d->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
  d->WindowLength = fd.cbTxtOpSize;
  fd.Prev.cRecordLength = fd.cbTxtOpSize;
  if (!KeyGiven(keyText, keyLength) && !HasSegments(fd)) return Finish(d, kErrNoKey);
  d->FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
  OpLocks locks(d);
  if (SharedUnlocked(d)) {
    if ((rc = locks.TakeForChange()) != 0) return Finish(d, rc);
    if (RecordLocking(d)) d->FlagsF |= kFlagFLockForOperation;
  } else if (TxtIsShared(d)) {
    if ((rc = TxtRefreshEof(d)) != 0) return Finish(d, rc);
  }
  rc = FhBasicWriteI(d, keyText, keyLength, items, false);
  if (rc) {
    Diag(&fd, "FhWriteI: (Function.1.)\r\n");
    DiagEnd();
  }
  if (LockForOperation(d) && SingleLock(d)) RecUnlockAll(d);
  return Finish(d, locks.FlushUnlock(rc));
}

namespace {

// Indexes the record `last` names: it is read back where it was written, its key set or built, and (with select)
// the selection table decides whether it gets one. The descriptor's buffer state is restored after.
ErrorCode InsertLastRecord(DataFileDesc* d, IsiFd& fd, const FileHandlerState::LastRecordInfo& last,
                           const uint8_t* keyText, uint32_t keyLength, bool select) {
  uint64_t position = last.Position;
  ErrorCode rc = 0;
  // The record is read back where it was written.
  struct {
    uint64_t bufferPosition, currentPosition, recordStart, targetPosition;
    uint16_t bufferOffset, windowLength, recordLength, bufferValid;
  } saved{d->BufferPosition, d->CurrentPosition, d->RecordStart, d->TargetPosition,
          d->BufferOffset,   d->WindowLength,    d->RecordLength, d->BufferValid};
  d->WindowLength = static_cast<uint16_t>(last.Length);
  rc = LoadRecord(d, position);
  if (rc == kErrDeleted) rc = kErrZeroRecord;
  if (rc == 0) {
    if (position + last.Length > d->EndOfFile) d->EndOfFile = position + last.Length;
    bool selected = true;
    if (KeyGiven(keyText, keyLength)) {
      FhSetKeyI(fd, keyText, keyLength);
    } else {
      d->RecordLength = static_cast<uint16_t>(last.Length);
      FhBuildKeyI(d, fd);
    }
    if (select) selected = IsiSelectRecord(d, fd) != 0;
    if (selected) {
      fd.Prev.qDataRecordNo = static_cast<uint32_t>(fd.NumberMode() ? position / last.Length : position);
      fd.Prev.cRecordLength = static_cast<uint16_t>(last.Length);
      int r = Iwrite(d, fd, kIwriteErase);
      if (r) rc = EngineError(r);
    }
  }
  d->BufferPosition = saved.bufferPosition;
  d->CurrentPosition = saved.currentPosition;
  d->RecordStart = saved.recordStart;
  d->TargetPosition = saved.targetPosition;
  d->BufferOffset = saved.bufferOffset;
  d->WindowLength = saved.windowLength;
  d->RecordLength = saved.recordLength;
  d->BufferValid = saved.bufferValid;
  if (TxtFillBufferAt(d, 0) == 0) d->FlagsB |= kFlagBBufferHoldsRecord;
  else d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferHoldsRecord);
  d->BufferOffset = saved.bufferOffset;
  d->FlagsA |= kFlagASequentialBegun;
  return rc;
}

}  // namespace

ErrorCode FhBasicInsertI(DataFileDesc* d, bool select) {
  IsiFd* fdp = FdOf(d);
  if (!fdp) return kErrNoHandle;
  IsiFd& fd = *fdp;
  FileHandlerState::LastRecordInfo last = State().LastRecord;
  if (!last.Valid) return kErrNoLastRecord;
  if (last.Inode != d->Inode || last.Device != d->Device) return kErrOtherFile;
  if (last.Length > fd.cbTxtOpSize) {
    SetTaskErrno(102);
    return kErrLength;
  }
  if (last.Length == 0 || ((d->FlagsA & kFlagAFixedRecords) && last.Length != fd.cbTxtOpSize)) {
    SetTaskErrno(101);
    return kErrLength;
  }
  ErrorCode rc = InsertLastRecord(d, fd, last, nullptr, 0, select);
  if (rc) Diag(&fd, "FhBasicInsertI: (Function.1.)\r\n");
  return rc;
}

ErrorCode FhInsertI(DataFileDesc* d, const uint8_t* keyText, uint32_t keyLength) {
  IsiFd* fdp = nullptr;
  ErrorCode rc = ChangeChecks(d, fdp);
  if (rc) return rc;
  IsiFd& fd = *fdp;
  d->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
  if (keyText ? keyLength == 0 : !HasSegments(fd)) return Finish(d, kErrNoKey);
  FileHandlerState::LastRecordInfo last = State().LastRecord;
  if (!last.Valid) return Finish(d, kErrNoLastRecord);
  if (last.Inode != d->Inode || last.Device != d->Device) return Finish(d, kErrOtherFile);
  if (last.Length > fd.cbTxtOpSize) {
    SetTaskErrno(102);
    return Finish(d, kErrLength);
  }
  if ((d->FlagsA & kFlagAFixedRecords) && last.Length != fd.cbTxtOpSize) {
    SetTaskErrno(101);
    return Finish(d, kErrLength);
  }
  if (last.Length == 0) {
    SetTaskErrno(101);
    return Finish(d, kErrLength);
  }
  uint64_t position = last.Position;
  // A temporary record lock, taken before the lock byte so that no task waits for a record while holding it.
  bool tempLock = false;
  DataFileDesc* lockDesc = last.Desc ? last.Desc : d;
  if (RecordLocking(lockDesc) && SharedUnlocked(d) && !RecLockFind(d, position)) {
    if (RecLockTake(d, position, 1, (d->FlagsG & kFlagGWaitWhenLocked) != 0, d->LockTimeout) != 0) {
      Cond(kCondBusyOrTab) = 1;
      return Finish(d, kErrRecordLocked);
    }
    tempLock = true;
  }
  OpLocks locks(d);
  auto done = [&](ErrorCode code) {
    if (tempLock) FileUnlockRecord(d, position, 1);
    if (code) {
      Diag(&fd, "FhBasicInsertI: (Function.1.)\r\n");
      Diag(&fd, "FhInsertI: (Function.1.)\r\n");
      DiagEnd();
    }
    return Finish(d, locks.FlushUnlock(code));
  };
  if (SharedUnlocked(d)) {
    if ((rc = locks.TakeForChange()) != 0) return done(rc);
  }
  rc = InsertLastRecord(d, fd, last, keyText, keyLength, !KeyGiven(keyText, keyLength));
  d->FlagsA |= kFlagASequentialBegun;
  return done(rc);
}

ErrorCode FhUpdateI(DataFileDesc* d, ItemListRef items) {
  IsiFd* fdp = nullptr;
  ErrorCode rc = ChangeChecks(d, fdp);
  if (rc) return rc;
  IsiFd& fd = *fdp;
  if (!(d->FlagsB & kFlagBCurrentRecord)) return Finish(d, kErrNoCurrent);
  d->FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
  OpLocks locks(d);
  if (SharedUnlocked(d)) {
    if (RecordLocking(d)) d->FlagsF |= kFlagFLockForOperation;
    else if ((rc = locks.TakeUpdate()) != 0) return Finish(d, rc);
  }
  uint16_t length = 0;
  uint64_t position = 0;
  CurrentRecord(fd, &position, &length);
  bool lockForOperation = LockForOperation(d);
  d->FlagsD |= kFlagDUpdateModeOther;
  d->TargetPosition = d->CurrentPosition = position;
  d->WindowLength = length;
  d->RecordLength = static_cast<uint16_t>(length > d->TerminatorLength ? length - d->TerminatorLength : 0);
  rc = TxtStoreRecord(d, items, 1);
  d->FlagsD &= static_cast<uint8_t>(~kFlagDUpdateModeOther);
  d->WindowLength = fd.cbTxtOpSize;
  if (rc == 0 && lockForOperation && SingleLock(d)) RecUnlockAll(d);
  return Finish(d, locks.FlushUnlock(rc));
}

ErrorCode FhDeleteI(DataFileDesc* d, const uint8_t* keyText, uint32_t keyLength, uint32_t options) {
  IsiFd* fdp = nullptr;
  ErrorCode rc = ChangeChecks(d, fdp);
  if (rc) return rc;
  IsiFd& fd = *fdp;
  bool keyOnly = options & kIsiDeleteKeyOnly;
  bool keyGiven = KeyGiven(keyText, keyLength);
  fd.Flags1 |= kIsiReuseDeleted;
  if (keyOnly) {
    fd.Flags1 &= static_cast<uint8_t>(~kIsiReuseDeleted);
    ClearLastRecord();
  }
  if (keyGiven) {
    FhSetKeyI(fd, keyText, keyLength);
  } else if (!(d->FlagsB & kFlagBCurrentRecord)) {
    return Finish(d, kErrNoCurrent);
  }
  d->FlagsB &= static_cast<uint8_t>(~kFlagBCurrentRecord);
  d->FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
  OpLocks locks(d);
  if (SharedUnlocked(d)) {
    if ((rc = locks.TakeForChange()) != 0) return Finish(d, rc);
    if (RecordLocking(d)) d->FlagsF |= kFlagFLockForOperation;
  }
  bool lockForOperation = LockForOperation(d);
  int r = 0;
  if (!keyGiven && fd.FileOrderCurrent) {
    // A record found in file order: its key and record number take Prev's place, as a read by key would set them.
    if ((rc = KeyOfFileOrderCurrent(d, fd)) != 0) return Finish(d, locks.FlushUnlock(rc));
  }
  if (!keyGiven) {
    r = IverifyDelete(d, fd);
  } else if (lockForOperation && !keyOnly) {
    r = Idelete_Read(d, fd);
    if (r == 0) {
      uint16_t length = EntryLength(fd, fd.Prev.cRecordLength);
      uint64_t position = DrnPosition(fd, fd.Prev.qDataRecordNo, length);
      if (!RecLockFind(d, position)) {
        locks.ReleaseByte();
        uint8_t flagsG = d->FlagsG;
        uint32_t timeout = d->LockTimeout;
        d->ReadLockState = 1;  // the lock is given back when the delete fails
        d->FlagsG |= kFlagGWaitWhenLocked;
        d->LockTimeout = kLockWaitForever;
        int lr = RecLockAtRead(d, position);
        d->FlagsG = static_cast<uint8_t>((d->FlagsG & ~kFlagGWaitWhenLocked) | (flagsG & kFlagGWaitWhenLocked));
        d->LockTimeout = timeout;
        if (lr != 0) {
          Diag(&fd, "DeleteRecordLock: (Function.1.)\r\n");
          DiagEnd();
          return Finish(d, locks.FlushUnlock(kErrLockMemory));
        }
        if ((rc = locks.TakeByte()) != 0) {
          RecUndoReadLock(d);
          return Finish(d, locks.FlushUnlock(rc));
        }
        // The entry is found again after the wait, by its key and record number.
        r = IverifyDelete(d, fd);
      } else {
        r = Idelete_Key(d, fd);
      }
    }
    if (r && r != kIsiNotFound) Diag(&fd, "DeleteRecordLock: (Function.1.)\r\n");
  } else {
    r = Idelete(d, fd);
  }
  if (r == kIsiNotFound) {
    Cond(kCondEnd) = 1;
    if (lockForOperation) RecUndoReadLock(d);
    DiagEnd();
    return Finish(d, locks.FlushUnlock(0));
  }
  if (r) {
    Diag(&fd, "FhDeleteI: (Function.1.)\r\n");
    DiagEnd();
    if (lockForOperation) {
      RecUndoReadLock(d);
      if (SingleLock(d) && !keyOnly) RecUnlockAll(d);
    }
    return Finish(d, locks.FlushUnlock(EngineError(r)));
  }
  uint16_t length = EntryLength(fd, fd.Prev.cRecordLength);
  uint64_t position = DrnPosition(fd, fd.Prev.qDataRecordNo, length);
  d->TargetPosition = position;
  if (keyOnly) {
    SetLastRecord(d, position, length);
    d->BufferPosition = position;
  } else {
    rc = ZeroDataRecord(d, position, length);
    d->WindowLength = fd.cbTxtOpSize;
    if (lockForOperation) {
      RecUndoReadLock(d);
      RecUnlock(d, position);
    }
  }
  return Finish(d, locks.FlushUnlock(rc));
}

// ---------------------------------------------------------------------------------------------------------------
// Key specifications of the saved command text.

int IsiParseKeySpec(DataFileDesc* d, IsiFd& fd, const char* text, size_t length) {
  (void)d;
  uint16_t recordLength = fd.H16(isih::kTxtRecLen);
  uint16_t segments[kIsiMaxKeySegments][2] = {};
  int segmentCount = 0;
  uint8_t selections[kIsiMaxSelections][4] = {};
  int selectionCount = 0;
  for (int i = 0; i < kIsiMaxSelections; ++i) {
    size_t off = isih::kSelectEntry + 4 * i;
    if (fd.H16(off) == 0) break;
    std::memcpy(selections[selectionCount++], fd.Control + off, 4);
  }
  auto fail = [](int extended) {
    SetTaskErrno(extended);
    return 0;
  };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  auto number = [&](uint32_t* value) {
    if (i >= length || !isDigit(text[i])) return false;
    uint32_t v = 0;
    while (i < length && isDigit(text[i])) {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      if (v > 0xFFFF) v = 0x10000;
      ++i;
    }
    *value = v;
    return true;
  };
  while (length > 0 && (text[length - 1] == ' ')) --length;
  if (length > 0 && (text[length - 1] == ',' || text[length - 1] == '-')) return fail(22);
  while (i < length) {
    char c = lower(text[i]);
    if (isDigit(c)) {
      uint32_t a = 0, b = 0;
      number(&a);
      b = a;
      if (i + 1 < length && text[i] == '-' && isDigit(text[i + 1])) {
        ++i;
        number(&b);
      }
      if (a == 0 || b < a || b > recordLength) return fail(23);
      for (int s = 0; s < segmentCount; ++s) {
        uint32_t start = segments[s][0] + 1u, end = segments[s][0] + static_cast<uint32_t>(segments[s][1]);
        if (a <= end && b >= start) return fail(24);
      }
      if (segmentCount >= kIsiMaxKeySegments) return fail(25);
      segments[segmentCount][0] = static_cast<uint16_t>(a - 1);
      segments[segmentCount][1] = static_cast<uint16_t>(b - a + 1);
      ++segmentCount;
      continue;
    }
    ++i;
    switch (c) {
      case 'p': {
        uint32_t column = 0;
        if (!number(&column)) return fail(27);
        if (i >= length || (text[i] != '=' && text[i] != '#')) return fail(26);
        uint8_t kind = text[i] == '=' ? 0x20 : 0x10;
        ++i;
        if (i >= length) return fail(26);
        uint8_t wanted = static_cast<uint8_t>(text[i++]);
        if (column == 0 || column > recordLength) return fail(27);
        if (selectionCount >= kIsiMaxSelections) return fail(28);
        int at = selectionCount;
        while (at > 0 && IsiGet16(selections[at - 1], 4, 0) > column) --at;
        std::memmove(selections[at + 1], selections[at], 4 * static_cast<size_t>(selectionCount - at));
        IsiPut16(selections[at], 4, 0, static_cast<uint16_t>(column));
        selections[at][2] = kind;
        selections[at][3] = wanted;
        ++selectionCount;
        break;
      }
      case 'n':
        if (i < length && text[i] == '0') ++i;
        break;
      case 'f':
      case 'g': {
        if (i < length && text[i] == '=') ++i;
        uint32_t ignored;
        number(&ignored);
        break;
      }
      // The addressing mode of an index is its header's: 'l' is accepted and changes nothing.
      case 'l':
      case 'b': case 'd': case 'e': case 'i': case 'm': case 'q': case 'r': case 's': case 'u': case 'v':
      case 'w': case 'x': case 'y': case 'z': case ' ': case '-': case ',':
        break;
      default:
        return fail(22);
    }
  }
  uint32_t total = 0;
  for (int s = 0; s < segmentCount; ++s) total += segments[s][1];
  if (total == 0) return fail(23);
  if (total != fd.cbKey) return fail(23);
  for (int s = 0; s < kIsiMaxKeySegments; ++s) {
    fd.SetH16(isih::kKeySegment + 4 * s, segments[s][0]);
    fd.SetH16(isih::kKeySegment + 4 * s + 2, segments[s][1]);
  }
  for (int s = 0; s < kIsiMaxSelections; ++s) std::memcpy(fd.Control + isih::kSelectEntry + 4 * s, selections[s], 4);
  fd.Flags1 |= kIsiHeaderDirty;
  return static_cast<int>(total);
}

int IsiParseHeaderText(DataFileDesc* d) {
  IsiFd* fd = d ? static_cast<IsiFd*>(d->IndexDesc) : nullptr;
  if (!fd) return -1;
  const char* text = reinterpret_cast<const char*>(fd->Control + isih::kCommandText);
  size_t length = strnlen(text, isih::kCommandTextSize - 1);
  if (length == 0) return -1;
  size_t i = 0;
  auto skipToken = [&] {
    while (i < length && text[i] != ',' && text[i] != ' ' && text[i] != ';') ++i;
  };
  auto skipSeparators = [&] {
    while (i < length && (text[i] == ',' || text[i] == ' ')) ++i;
  };
  skipToken();
  for (int k = 0; k < 3; ++k) {
    skipSeparators();
    if (i >= length || text[i] == '-') break;
    if (text[i] == ';') ++i;
    skipToken();
  }
  while (i < length && text[i] != '-') ++i;
  if (i >= length) {
    SetTaskErrno(22);
    return -1;
  }
  ++i;
  if (length - i <= 2) {
    SetTaskErrno(22);
    return -1;
  }
  return IsiParseKeySpec(d, *fd, text + i, length - i) > 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Hooks of the file layer.

namespace {

int FlushHook(DataFileDesc* d) {
  IsiFd* fd = FdOf(d);
  if (!fd || !fd->IsiHandle || (fd->OpenMode & kIsiModeRead)) return 0;
  return IsamFlushBuffers(*fd);
}

int RereadHook(DataFileDesc* d) {
  IsiFd* fd = FdOf(d);
  if (!fd || !fd->IsiHandle) return 0;
  return IcheckReread(*fd);
}

// The index file that takes part in a transaction with its data file: the ISI or the AAM file, whose writes the
// transaction then keeps and rolls back with the data file's.
TxIndexPart TxPartHook(DataFileDesc* d) {
  TxIndexPart part;
  if (IsiFd* fd = FdOf(d); fd && fd->IsiHandle) {
    part.handle = fd->IsiHandle;
    part.part = kTxPartIsi;
  } else if (AamDescriptor* aam = (d->FlagsC & kFlagCKindMask) == kFlagCKindAam ? AamOf(*d) : nullptr;
             aam && aam->Handle.valid()) {
    part.handle = aam->Handle;
    part.part = kTxPartAam;
  }
  return part;
}

}  // namespace

void InstallIndexHooks() {
  IndexHooks hooks;
  hooks.IsamFlushBuffers = FlushHook;
  hooks.IndexReread = RereadHook;
  hooks.IsiLogInit = IsiLogInit;
  SetIndexHooks(hooks);
  SetTxIndexPartHook(TxPartHook);
  // The aamdex command line comes from the utility library, which may have registered it already.
  IndexInfoHooks info = IndexEngineInfoHooks();
  info.AamCommandLine = GetIndexInfoHooks().AamCommandLine;
  SetIndexInfoHooks(info);
}

}  // namespace talfm
