/*
 * Reads, writes, updates and deletes records of text files through one window of the file that
 * each descriptor keeps in memory. BufferPosition is the window's file offset, BufferOffset the
 * place inside it, and CurrentPosition the matching place in the file. A record operation checks
 * its entry conditions, takes the locks it needs, positions the window and hands over to the
 * task's read-list or write-list callback; the character-level calls move single bytes through the
 * window. Changes stay in the window until a flush, which has to come before the window moves and
 * before a shared file is unlocked. Outcomes travel partly as error codes and partly as the task's
 * condition bytes.
 */
#include "fileio/text_records.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_locks.h"
#include "fileio/filepi.h"
#include "fileio/record_locks.h"
#include "fileio/transactions.h"

namespace talfm {

namespace {

// The high byte is the ASCII letter and the low byte holds the two digits, one per hex digit: 0x49
// is 'I', so 0x4926 reads I26, and 0x55 is 'U', so 0x5533 reads U33.
constexpr ErrorCode kErrNoHandle = 0x4905;      // I05
constexpr ErrorCode kErrReadOnly = 0x4926;      // I26
constexpr ErrorCode kErrTransaction = 0x4927;   // I27
constexpr ErrorCode kErrWriteInto = 0x4912;     // I12
constexpr ErrorCode kErrNothingRead = 0x4934;   // I34
constexpr ErrorCode kErrCompressed = 0x4935;    // I35
constexpr ErrorCode kErrDeleted = 0x4944;       // I44
constexpr ErrorCode kErrWindow = 0x4947;        // I47
constexpr ErrorCode kErrNoRecord = 0x4953;      // I53
constexpr ErrorCode kErrVariableDelete = 0x4966;  // I66
constexpr ErrorCode kErrDeletePosition = 0x4968;  // I68
constexpr ErrorCode kErrRecordLocked = 0x4969;    // I69
constexpr ErrorCode kErrShortWrite = 0x4980;      // I80
constexpr ErrorCode kErrReposition = 0x4900;      // I00
constexpr ErrorCode kErrLockMemory = 0x5533;      // U33

// The largest value of a signed 64-bit file offset; RecordOffset refuses record starts beyond it.
constexpr uint64_t kMaxOffset = 0x7FFFFFFFFFFFFFFFull;
// The largest file size while the task checks the 2 GB limit.
constexpr uint64_t kLimit2GB = 0x7FFFFFFFull;
// Blanks for a gap are written from a stack block of this size, so a long gap needs no allocation.
constexpr uint32_t kGapBlock = 1024;

// A call from a thread that no task is bound to: nothing of the call is done. Every entry below that reaches the
// task's state checks Bound() first, so State() is only ever taken for a bound task.
constexpr ErrorCode kErrUnbound = kErrNoHandle;

bool Bound() { return CurrentFileHandlerState() != nullptr; }

FileHandlerState& State() { return *CurrentFileHandlerState(); }

TaskContext* Context() { return CurrentTaskContext(); }

// kCondEnd has two uses: end of file for a read, end of the space in the record for a write.
// TxtBuildRecord and TxtStoreRecordEx therefore clear it before their write list runs; left over
// from a read, it would make PutRaw drop bytes while kFlagEStopAtTerminator is on.
uint8_t& Cond(int index) { return State().ConditionBytes[index]; }

bool InclTerm() { return State().RecordLengthHasTerminator != 0; }

// Files of these two kinds hold one record per window. The put calls stop at the window's end
// instead of going on to the next window, and no blank gap is filled for them.
bool HasIndex(const DataFileDesc* d) {
  uint8_t kind = d->FlagsC & kFlagCKindMask;
  return kind == kFlagCKindIsi || kind == kFlagCKindAam;
}

bool IsExclusive(const DataFileDesc* d) { return (d->OpenMode & kModeExclusive) != 0; }
bool IsReadOnly(const DataFileDesc* d) { return (d->OpenMode & kModeReadOnly) != 0; }
bool RecordLocking(const DataFileDesc* d) { return (d->FlagsF & kFlagFRecordLocking) != 0; }

uint8_t* Data(DataFileDesc* d) { return d->RecordData; }

// Number of data characters a record takes before further characters are dropped (0: no limit).
uint32_t RecordCharLimit(const DataFileDesc* d) {
  if (HasIndex(d)) return d->RecordLength;
  if (!TxtIsFixed(d)) return 0;
  // Both settings lead to the same data space. With a window of 82 and CR LF, a record length of
  // 80 that leaves the terminator out gives 80, and a length of 82 that counts it gives 82 - 2 =
  // 80.
  if (!InclTerm()) return d->RecordLength;
  // The record length counts the terminator: the data stop before it so that a field never runs into the next
  // record.
  return d->RecordLength > d->TerminatorLength ? d->RecordLength - d->TerminatorLength : 0;
}


// ErrorCode of a failed transaction-layer call: I27 for the transaction's own error numbers.
ErrorCode IoError() {
  // errno is copied first, before another call can change it.
  int e = errno;
  SetTaskErrno(e);
  return MapErrno();
}

// CommonEntry points ErrorDesc to the file at the start, so operations that use it return through
// here: a success that skipped this step would still look like a failure of that file. Without a
// bound task the code is passed on untouched.
ErrorCode Finish(DataFileDesc* d, ErrorCode rc) {
  if (!Bound()) return rc;
  if (rc == 0) State().ErrorDesc = nullptr;
  else State().ErrorDesc = d;
  return rc;
}

// Whether a gap of the given bytes that ends at end can be written to the handle's file: the process's file-size
// limit must allow the end and the file system must have room for the gap. A gap that cannot be held would only
// fill the disk, other clients' files with it, or the file up to the limit, and keep the session writing blanks
// for nothing; when the room cannot be learnt the writes themselves decide.
bool GapFits(FileHandle handle, uint64_t gap, uint64_t end) {
  struct rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) return false;
  struct statvfs fs{};
  int fd = FileDescriptor(handle);
  if (fd < 0 || fstatvfs(fd, &fs) != 0 || fs.f_frsize == 0) return true;
  // Dividing the gap avoids an overflow that multiplying the free blocks could cause. The strict
  // comparison leaves room for a partly used block: a gap of 10000 bytes in blocks of 4096 gives
  // 2, so at least 3 blocks must be free.
  return gap / fs.f_frsize < fs.f_bavail;
}

// u64 record number N times the window length, refused when the offset would reach 2^63.
// Whether a file may reach end: always, unless the task checks the 2 GB limit and end passes it.
bool WithinSizeLimit(uint64_t end) {
  // The end is the size the file would have, and the limit itself is allowed: 2147483647 passes,
  // one byte more does not.
  TaskContext* c = Context();
  return !(c && (c->EngineOptions & kEngineCheck2GB)) || end <= kLimit2GB;
}

// The offset of record n; false when it lies past every possible offset or its window passes the size limit.
bool RecordOffset(const DataFileDesc* d, uint64_t n, uint64_t* offset) {
  // Record numbers start at 0: with a window of 82, record 3 lies at 246 and its window ends at
  // 328, which is the value held against the size limit. The zero test must come before the
  // division below. On false the offset is left unset, so callers may not use it.
  if (n > kMaxOffset || d->WindowLength == 0) return false;
  // Tests by division what the product would give, because the product itself could wrap around
  // and look like a small, valid offset.
  if (n > kMaxOffset / d->WindowLength) return false;
  if (!WithinSizeLimit(n * d->WindowLength + d->WindowLength)) return false;
  *offset = n * d->WindowLength;
  return true;
}

// The special numbers sit at the top of the 64-bit range, so one comparison separates them from
// real records. Those that are neither kRecPrevious nor kRecEnd mean the current position.
bool IsSpecial(uint64_t n) { return n >= kRecPrevious; }

// CommonEntry treats kRead and kPosition alike; kChange is the kind it refuses on read-only files
// and on files that have not joined a running transaction.
enum class Entry { kRead, kPosition, kChange };

// The error fields are set before the checks, so that even a refused call names its file. Inside a
// transaction, a file that is neither joined nor exempt joins on a read or a positioning call,
// while a change to it is refused.
ErrorCode CommonEntry(DataFileDesc* d, Entry kind) {
  if (!Bound()) return kErrUnbound;
  FileHandlerState& st = State();
  st.ErrorDesc = d;
  st.ErrorNameMarker = 0;
  st.ErrorNameLength = 0;
  if (!d || !d->Handle) return kErrNoHandle;
  if (kind == Entry::kChange && IsReadOnly(d)) return kErrReadOnly;
  TaskContext* c = Context();
  if (c && c->TxLevel && !(d->FlagsF & (kFlagFJoined | kFlagFNoTransaction))) {
    if (kind == Entry::kChange) return kErrTransaction;
    if (TxJoinFile(d) != 0) return kErrTransaction;
  }
  // This must come before the lock request below, since it clears kFlagFLockForOperation; in the
  // other order the operation would run without its record lock.
  TxtClearReadState(d);
  // Any operation that passes the checks, even a read, marks a prepared file as used, and a close
  // will then keep it.
  d->FlagsC &= static_cast<uint8_t>(~kFlagCPreparedUntouched);
  if (TxtIsShared(d) && !UnderFilepi(d) && RecordLocking(d)) d->FlagsF |= kFlagFLockForOperation;
  return 0;
}

// Moves the window offset and the file position together. Code that changes one of them alone has
// to bring the other back in line before the next byte is handled.
void AdvanceBy(DataFileDesc* d, uint16_t n) {
  d->BufferOffset = static_cast<uint16_t>(d->BufferOffset + n);
  d->CurrentPosition += n;
}

// Reads one byte of the file at a position without touching the window: -1 when there is none.
int PeekFileByte(DataFileDesc* d, uint64_t position) {
  // The window is asked first because it may hold bytes that are not in the file yet. The fallback
  // moves the OS file position, which is no loss, as the reads and writes here seek first. A
  // failed read counts as no byte.
  if (position >= d->BufferPosition && position < d->BufferPosition + d->BufferValid)
    return Data(d)[position - d->BufferPosition];
  if (position >= d->EndOfFile) return -1;
  uint8_t byte = 0;
  if (TxSeek(d->Handle, position, SEEK_SET) < 0) return -1;
  if (TxRead(d->Handle, &byte, 1) != 1) return -1;
  return byte;
}

// Stores a byte at the current offset, without the record-length limit.
void StoreByte(DataFileDesc* d, uint8_t ch) {
  // The caller has already made sure that the offset lies inside the window. FirstChanged keeps
  // the lowest offset touched, from which the flush starts, and BufferValid grows when the byte
  // lands at or past the old end of data.
  uint16_t off = d->BufferOffset;
  Data(d)[off] = ch;
  if (off < d->FirstChanged) d->FirstChanged = off;
  AdvanceBy(d, 1);
  if (d->BufferOffset > d->BufferValid) d->BufferValid = d->BufferOffset;
  d->FlagsB |= kFlagBBufferChanged;
}

// Puts a byte through the window logic (next window when full, stop at the terminator) without the limit.
ErrorCode PutRaw(DataFileDesc* d, uint8_t ch) {
  // A full window of an indexed file swallows the byte and still reports success.
  if (d->BufferOffset >= d->WindowLength) {
    if (HasIndex(d)) return 0;
    ErrorCode rc = TxtNextBuffer(d);
    if (rc) return rc;
  }
  if (d->FlagsE & kFlagEStopAtTerminator) {
    // The condition byte is tested first, so once the old terminator has been met further bytes
    // are dropped and the terminator stays in place.
    if (Cond(kCondEnd) || (d->BufferOffset < d->BufferValid && TxtAtTerminator(d, d->BufferOffset))) {
      Cond(kCondEnd) = 1;
      return 0;
    }
  }
  StoreByte(d, ch);
  return 0;
}

// Through PutRaw a two-byte terminator may be split over two windows, with CR as the last byte of
// one and LF as the first of the next. Without it, bytes that do not fit in the window are
// dropped. In an update that has reached the old terminator, PutRaw drops these bytes too and the
// old ones remain.
ErrorCode PutTerminator(DataFileDesc* d, bool throughPut) {
  uint8_t bytes[2] = {d->TerminatorByte1, d->TerminatorByte2};
  for (int i = 0; i < d->TerminatorLength; ++i) {
    if (throughPut) {
      ErrorCode rc = PutRaw(d, bytes[i]);
      if (rc) return rc;
    } else if (d->BufferOffset < d->WindowLength) {
      StoreByte(d, bytes[i]);
    }
  }
  return 0;
}

// A record of zero bytes is a deleted one, as TxtDeleteCurrent writes it. An empty range counts as
// all zero, so callers check for missing data themselves.
bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The window start that holds a position.
uint64_t WindowStartFor(const DataFileDesc* d, uint64_t position) {
  // Position 200 with a window of 82 gives 200 - 36 = 164. In a variable file the window may start
  // anywhere, so it starts at the position itself.
  if (TxtIsFixed(d) && d->WindowLength) return position - position % d->WindowLength;
  return position;
}

// The start of the record after the one that starts at start: past a fixed record's window, or past the
// terminator of a variable record.
uint64_t NextRecordStart(DataFileDesc* d, uint64_t start) {
  // A fixed record at 164 with a window of 82 is followed by 246. In a variable file holding ab,
  // CR LF, cd, the search from 0 meets CR at 2 and LF at 3 and returns 4. A CR without its LF is
  // data and is passed over; without any terminator the end of the data is returned.
  if (TxtIsFixed(d)) return WindowStartFor(d, start) + d->WindowLength;
  for (uint64_t p = start;; ++p) {
    int byte = PeekFileByte(d, p);
    if (byte < 0) return p;
    if (byte != d->TerminatorByte1) continue;
    if (d->TerminatorLength < 2) return p + 1;
    if (PeekFileByte(d, p + 1) == d->TerminatorByte2) return p + 2;
  }
}

// Loads the window that holds the current position.
ErrorCode LoadAtCurrent(DataFileDesc* d) {
  // The flush has to come first, because filling overwrites the window and drops its changed mark.
  ErrorCode rc = TxtFlushDirty(d);
  if (rc) return rc;
  d->BufferPosition = WindowStartFor(d, d->CurrentPosition);
  rc = TxtFillBufferAt(d, 0);
  d->BufferOffset = static_cast<uint16_t>(d->CurrentPosition - d->BufferPosition);
  return rc;
}

ErrorCode RefreshEofFromFile(DataFileDesc* d) {
  int64_t size = TxSeek(d->Handle, 0, SEEK_END);
  if (size < 0) return IoError();
  // A size other than the known one means that the file grew or shrank since, so an earlier
  // finding that its end was reached no longer holds.
  if (static_cast<uint64_t>(size) != d->EndOfFile) d->FlagsB &= static_cast<uint8_t>(~kFlagBAtEof);
  d->EndOfFile = static_cast<uint64_t>(size);
  return 0;
}

// The record lock taken when a read reaches a record (only with record locking, once per read, before end of
// file). Sets *busy when another task holds it and the read must give up.
ErrorCode LockAtRead(DataFileDesc* d, uint64_t position, bool* busy) {
  *busy = false;
  // A busy record is not an error here: the function returns 0 and sets the flag, so callers have
  // to test both. Positions at or past the end of file take no lock.
  if (!RecordLocking(d) || (d->FlagsG & kFlagGLockTakenForRead) || position >= d->EndOfFile) return 0;
  if (d->FlagsF & kFlagFLockForOperation) {
    int rc = RecLock(d, position, 1);
    if (rc == -2) return kErrLockMemory;
    if (rc == -1) *busy = true;
    return 0;
  }
  if (d->ReadLockState == 1 || d->ReadLockState == 2) {
    if (RecLockAtRead(d, position) != 0) *busy = true;
  }
  return 0;
}

// What a read must put back when it gives up on a busy record, so that the next attempt starts at
// the same place.
struct SavedPositions {
  uint64_t current, recordStart, bufferPosition;
  uint16_t offset;
};

SavedPositions SavePositions(const DataFileDesc* d) {
  return {d->CurrentPosition, d->RecordStart, d->BufferPosition, d->BufferOffset};
}

void RestorePositions(DataFileDesc* d, const SavedPositions& s) {
  d->CurrentPosition = s.current;
  d->RecordStart = s.recordStart;
  // The window was filled from another place meanwhile, and its bytes do not belong to the
  // restored position. Without this the next read would take them for the right ones.
  if (d->BufferPosition != s.bufferPosition) d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferHoldsRecord);
  d->BufferPosition = s.bufferPosition;
  d->BufferOffset = s.offset;
}

// The callers turn RecordBusy into 0, so the condition byte is what tells the task that nothing
// was read. An error from the callback is returned in place of RecordBusy.
ErrorCode BusyRead(DataFileDesc* d, ItemListRef items, const SavedPositions& before) {
  RestorePositions(d, before);
  Cond(kCondBusyOrTab) = 1;
  TaskContext* c = Context();
  if (State().SendEmptyWhenBusy && c && c->Callbacks.EmptyList) {
    ErrorCode rc = c->Callbacks.EmptyList(d, items);
    if (rc) return rc;
  }
  return RecordBusy;
}

// A task without a callback transfers nothing, and that counts as success.
ErrorCode CallReadList(DataFileDesc* d, ItemListRef items) {
  TaskContext* c = Context();
  if (!c || !c->Callbacks.ReadList) return 0;
  return c->Callbacks.ReadList(d, items);
}

ErrorCode CallWriteList(DataFileDesc* d, ItemListRef items) {
  TaskContext* c = Context();
  if (!c || !c->Callbacks.WriteList) return 0;
  return c->Callbacks.WriteList(d, items);
}

// A blank record window for a new fixed record (blanks over the record length, then the terminator).
void BlankWindow(DataFileDesc* d) {
  // With a record length of 80 and a window of 82 this leaves 80 blanks and two zero bytes; the
  // terminator bytes are stored later, when the record is ended. A variable file gets zeros
  // throughout.
  uint8_t* p = Data(d);
  std::memset(p, 0, d->WindowLength);
  if (TxtIsFixed(d)) std::memset(p, ' ', d->RecordLength < d->WindowLength ? d->RecordLength : d->WindowLength);
}

ErrorCode ReadCoreImpl(DataFileDesc* d, ItemListRef items, bool* busyOut);

}  // namespace

// This is not the opposite of IsExclusive: a file with neither mode bit is neither. Such a file
// takes no change lock, yet TxtRead still refreshes its end of file.
bool TxtIsShared(const DataFileDesc* d) { return d && !(d->OpenMode & kModeExclusive) && (d->OpenMode & kModeShared); }
bool TxtIsFixed(const DataFileDesc* d) { return d && (d->FlagsA & kFlagAFixedRecords) != 0; }

// ---------------------------------------------------------------------------------------------------------------
// Change locks.

ErrorCode TxtLockChange(DataFileDesc* d) {
  // Of the three routes for a shared file, the filepi one takes no lock here and just learns the
  // current end of file. The record-locking one takes the lock byte alone, and the last one takes
  // the update lock and then the lock byte.
  if (!TxtIsShared(d)) return 0;
  if (UnderFilepi(d)) return TxtRefreshEof(d);
  if (RecordLocking(d)) {
    int rc = TakeLockByte(d);
    if (rc == -3) return RecordBusy;
    if (rc != 0) return IoError();
    return 0;
  }
  int rc = TxtLockForUpdate(d, kUpdateLockTake | kUpdateLockWait);
  if (rc == -3) return RecordBusy;
  if (rc) return static_cast<ErrorCode>(rc);
  // The lock byte too, as every writer without record locking takes it beside the update lock: a multi-file lock
  // of a client with record locking holds only the lock byte, and must hold this writer back as well.
  if (ErrorCode byte = TxtTakeChangeLockByte(d)) {
    // TxtWrite, for one, returns at once when this function fails and does not reach TxtEndChange,
    // so the update lock taken above has to be given back here together with its flag.
    d->FlagsE &= static_cast<uint8_t>(~kFlagEUpdateLockHeld);
    FileUnlockRegion(d, d->CurrentPosition, SEEK_SET);
    return byte;
  }
  return 0;
}

ErrorCode TxtEndChange(DataFileDesc* d) {
  if (!d) return 0;
  // The flush comes before any unlocking, since another task may read or change the same bytes as
  // soon as the lock is gone. Under filepi the lock is left in place. The other route frees the
  // lock byte and then the update lock, the reverse of TxtLockChange, and an unlock error is
  // reported just when the flush succeeded.
  ErrorCode rc = TxtFlushDirty(d);
  if (!(d->FlagsE & kFlagEUpdateLockHeld)) return rc;
  if (RecordLocking(d)) {
    ReleaseLockByte(d);
    return rc;
  }
  if (UnderFilepi(d)) return rc;
  d->FlagsE &= static_cast<uint8_t>(~kFlagEUpdateLockHeld);
  TxtReleaseChangeLockByte(d);
  if (FileUnlockRegion(d, d->CurrentPosition, SEEK_SET) != 0 && rc == 0) return IoError();
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// Buffer calls.

void TxtClearReadState(DataFileDesc* d) {
  // Left-over marks would spoil the next operation: with kFlagBEndOfRecord still set, for
  // instance, TxtGetChar would report an end of record before the first byte. Zeroing RecordChars
  // restarts both the length limit and the tab columns.
  d->FlagsB &= static_cast<uint8_t>(~kFlagBEndOfRecord);
  d->FlagsE &= static_cast<uint8_t>(~(kFlagEDeletedRecord | kFlagEReadHoldsLock));
  d->FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
  d->FlagsG &= static_cast<uint8_t>(~kFlagGLockTakenForRead);
  d->ReadLockState = 0;
  d->RecordChars = 0;
}

ErrorCode TxtFillBufferAt(DataFileDesc* d, uint8_t flagEof) {
  if (!Bound()) return kErrUnbound;
  // No offset is changed in a fresh window, which 0xFFFF stands for. Changes not yet written are
  // lost at this point, so callers flush beforehand.
  d->FirstChanged = 0xFFFF;
  // At or past the known end the file is asked for its size again, as another task may have
  // appended since.
  if (d->BufferPosition >= d->EndOfFile) {
    ErrorCode rc = RefreshEofFromFile(d);
    if (rc) return rc;
  }
  uint32_t size = d->WindowLength;
  ErrorCode result = 0;
  if (d->RecordBufferSize < 2u + size) {
    size = d->RecordBufferSize > 2 ? d->RecordBufferSize - 2 : 0;
    SetTaskErrno(100);
    result = kErrWindow;
  }
  int64_t n = 0;
  if (TxSeek(d->Handle, d->BufferPosition, SEEK_SET) < 0) return IoError();
  n = TxRead(d->Handle, Data(d), size);
  if (n < 0) return IoError();
  // No bytes before the known end mean that the end is out of date. If the file still claims to
  // reach beyond this position after the refresh, the read is reported as EIO.
  if (n == 0 && d->BufferPosition < d->EndOfFile) {
    // The file may have been cut by another task since the end of file was known.
    ErrorCode rc = RefreshEofFromFile(d);
    if (rc) return rc;
    if (d->BufferPosition < d->EndOfFile) {
      SetTaskErrno(EIO);
      return MapErrno();
    }
  }
  // With 30 bytes left in the file and a window of 82, BufferValid becomes 30 and bytes 30 to 81
  // are zero, so nothing of an earlier record shows through.
  if (static_cast<uint64_t>(n) < d->WindowLength) std::memset(Data(d) + n, 0, d->WindowLength - n);
  d->BufferValid = static_cast<uint16_t>(n);
  d->FlagsB |= kFlagBBufferHoldsRecord;
  d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferChanged);
  // The file flags are set in either case; flagEof decides merely whether the task's condition
  // byte is raised too. Calls that load a window in order to write pass 0.
  if (n == 0) {
    d->FlagsB |= kFlagBAtEof | kFlagBEndOfRecord;
    if (flagEof) Cond(kCondEnd) = 1;
  }
  return result;
}

ErrorCode TxtFillBuffer(DataFileDesc* d) { return TxtFillBufferAt(d, 1); }

// Leaves kCondEnd alone at the end of the file, whereas TxtReloadBuffer raises it. Both go to the
// first byte of the window without touching CurrentPosition, which the caller has to keep in line.
ErrorCode TxtLoadBuffer(DataFileDesc* d) {
  d->BufferOffset = 0;
  return TxtFillBufferAt(d, 0);
}

ErrorCode TxtReloadBuffer(DataFileDesc* d) {
  d->BufferOffset = 0;
  return TxtFillBufferAt(d, 1);
}

ErrorCode TxtWriteBuffer(DataFileDesc* d) {
  if (!Bound()) return kErrUnbound;
  // Writing starts at the first changed byte. A window marked as changed without a stored byte, as
  // TxtSkipChar does, has no such offset and is written from 0. With FirstChanged 10 and a fixed
  // window of 82 that leaves the terminator out of its length, bytes 10 to 81 go out, 72 in all.
  uint32_t start = d->FirstChanged < d->BufferValid ? d->FirstChanged : 0;
  d->FirstChanged = 0xFFFF;
  uint32_t length;
  if (InclTerm()) length = (TxtIsFixed(d) && HasIndex(d)) ? d->WindowLength : d->BufferValid;
  else length = TxtIsFixed(d) ? d->WindowLength : d->BufferValid;
  // The mark is dropped before writing, so a failure is reported by this call and a later flush
  // does not attempt the same bytes again.
  d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferChanged);
  if (length <= start) return 0;
  uint64_t writePos = d->BufferPosition + start;
  if (!WithinSizeLimit(writePos + (length - start))) {
    SetTaskErrno(EFBIG);
    return MapErrno();
  }
  if (writePos > 0 && !HasIndex(d)) {
    // Fill the gap after the end of the file with blanks. The known end of file of an exclusive file already
    // counts its unwritten window, so the file's own size decides.
    int64_t diskEnd = TxSeek(d->Handle, 0, SEEK_END);
    if (diskEnd < 0) return IoError();
    // The system would fill a skipped range with zero bytes, and zero records read as deleted
    // ones, so blanks are written instead. With one 82-byte record in the file, writing record 3
    // at 246 needs 246 - 82 = 164 blanks.
    if (writePos > static_cast<uint64_t>(diskEnd)) {
      uint8_t blanks[kGapBlock];
      std::memset(blanks, ' ', sizeof blanks);
      if (TxSeek(d->Handle, static_cast<uint64_t>(diskEnd), SEEK_SET) < 0) return IoError();
      uint64_t gap = writePos - static_cast<uint64_t>(diskEnd);
      // Checked before the first blank is written, so a gap that cannot fit leaves the file as it
      // was.
      if (!GapFits(d->Handle, gap, writePos + (length - start))) {
        errno = ENOSPC;
        return IoError();
      }
      while (gap > 0) {
        uint32_t piece = gap < kGapBlock ? static_cast<uint32_t>(gap) : kGapBlock;
        int64_t n = TxWrite(d->Handle, blanks, piece);
        if (n < 0) return IoError();
        if (static_cast<uint32_t>(n) != piece) return kErrShortWrite;
        gap -= piece;
      }
    }
  }
  if (TxSeek(d->Handle, writePos, SEEK_SET) < 0) return IoError();
  int64_t n = TxWrite(d->Handle, Data(d) + start, length - start);
  if (n < 0) return IoError();
  if (static_cast<uint32_t>(n) != length - start) return kErrShortWrite;
  // The known end can just grow here; a write inside the file does not move it.
  if (writePos + (length - start) > d->EndOfFile) d->EndOfFile = writePos + (length - start);
  return 0;
}

// Does nothing for an unchanged window, so it can stand before any step that moves or refills the
// window.
ErrorCode TxtFlushDirty(DataFileDesc* d) {
  if (!(d->FlagsB & kFlagBBufferChanged)) return 0;
  return TxtWriteBuffer(d);
}

ErrorCode TxtFlushBuffer(DataFileDesc* d) { return d ? TxtFlushDirty(d) : 0; }

// TxtEndRecord uses this for shared files to put a finished record on disk while staying at the
// same offset in the window.
ErrorCode TxtSetBufferOffset(DataFileDesc* d, uint16_t offset) {
  ErrorCode rc = TxtFlushDirty(d);
  d->BufferOffset = offset;
  d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferChanged);
  return rc;
}

ErrorCode TxtNextBuffer(DataFileDesc* d) {
  ErrorCode rc = TxtFlushDirty(d);
  if (rc) return rc;
  d->BufferPosition += d->WindowLength;
  d->BufferOffset = 0;
  // While TxtBuildRecord or TxtStoreRecordEx runs a write list, the following window is loaded, so
  // that old bytes beyond the new data survive. Otherwise it starts blank with no valid bytes and
  // is not marked as holding a record. CurrentPosition needs no change, as the last stored byte
  // has already brought it to this window's start.
  if (d->FlagsA & kFlagAWriteBuffer) return TxtFillBufferAt(d, 0);
  BlankWindow(d);
  d->BufferValid = 0;
  d->FirstChanged = 0xFFFF;
  d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferHoldsRecord);
  return 0;
}

ErrorCode TxtFindEof(DataFileDesc* d) {
  ErrorCode rc = TxtFlushDirty(d);
  if (rc) return rc;
  int64_t size = TxSeek(d->Handle, 0, SEEK_END);
  if (size < 0) {
    TxtEndChange(d);
    return kErrShortWrite;
  }
  uint64_t eof = static_cast<uint64_t>(size);
  d->EndOfFile = eof;
  d->CurrentPosition = eof;
  // A file of 200 bytes with a window of 82 gives a window at 164 and an offset of 36, so appended
  // bytes follow the existing ones inside the last window.
  d->BufferPosition = d->WindowLength ? eof - eof % d->WindowLength : eof;
  rc = TxtFillBufferAt(d, 0);
  if (rc) return rc;
  d->BufferOffset = static_cast<uint16_t>(eof - d->BufferPosition);
  d->FlagsB |= kFlagBAtEof | kFlagBEndOfRecord;
  d->RecordStart = eof;
  return 0;
}

bool TxtBufferStale(const DataFileDesc* d) {
  if (!(d->FlagsB & kFlagBBufferHoldsRecord)) return true;
  // In a shared file another task may have changed the bytes since they were read, so an unchanged
  // window is loaded again each time. A changed one must stay, or its unwritten bytes would be
  // lost.
  if (TxtIsShared(d) && !(d->FlagsB & kFlagBBufferChanged)) return true;
  if (d->CurrentPosition < d->BufferPosition) return true;
  // The first position after the window already counts as outside.
  return d->CurrentPosition >= d->BufferPosition + d->WindowLength;
}

// A hit also raises kCondEnd, which the loops in TxtEndRecord rely on to stop; a miss leaves it as
// it was. The offset has to lie within the valid bytes.
bool TxtAtTerminator(DataFileDesc* d, uint16_t offset) {
  if (!Bound()) return false;
  uint8_t byte = Data(d)[offset];
  if (byte != d->TerminatorByte1) return false;
  if (d->TerminatorLength < 2) {
    Cond(kCondEnd) = 1;
    return true;
  }
  // The second byte may lie beyond the window: a CR at offset 81 of an 82-byte window has its LF
  // at the first byte after it, which is fetched from the file.
  int next;
  if (offset + 1 < d->BufferValid) next = Data(d)[offset + 1];
  else next = PeekFileByte(d, d->BufferPosition + offset + 1);
  if (next == d->TerminatorByte2) {
    Cond(kCondEnd) = 1;
    return true;
  }
  return false;
}

namespace {

// Reads bytes [from - n, from) of the file (window contents included when changed): the count read.
uint32_t ReadBack(DataFileDesc* d, uint64_t from, uint8_t* out, uint32_t n) {
  // Near the start of the file fewer bytes exist: a request for 512 bytes before offset 300
  // becomes one for 300. The bytes come from the file itself, so callers flush the window first. A
  // short read is padded with zeros and still counts as n; a failed one gives 0.
  if (n > from) n = static_cast<uint32_t>(from);
  uint64_t start = from - n;
  if (TxSeek(d->Handle, start, SEEK_SET) < 0) return 0;
  int64_t got = TxRead(d->Handle, out, n);
  if (got < 0) return 0;
  if (static_cast<uint32_t>(got) < n) std::memset(out + got, 0, n - got);
  return n;
}

// Whether a byte ends a terminator (its last byte) or is a zero byte: record boundary when scanning back.
bool IsBoundaryByte(const DataFileDesc* d, uint8_t b) {
  uint8_t last = d->TerminatorLength == 2 ? d->TerminatorByte2 : d->TerminatorByte1;
  return b == last || b == 0;
}

// Scans back from a position for the byte after the previous record boundary.
uint64_t ScanBackStart(DataFileDesc* d, uint64_t from) {
  uint8_t chunk[512];
  uint64_t p = from;
  while (p > 0) {
    uint32_t n = ReadBack(d, p, chunk, sizeof chunk);
    if (n == 0) return 0;
    for (uint32_t i = n; i > 0; --i) {
      // The index turns back into a file offset just after the boundary. For ab, CR LF, cd scanned
      // from 6, the LF is chunk[3], so i is 4 and the result is 6 - 6 + 4 = 4. A scan that starts
      // right behind a terminator returns its own start, so TxtPreviousRecord steps over the
      // terminator beforehand.
      if (IsBoundaryByte(d, chunk[i - 1])) return p - n + i;
    }
    p -= n;
  }
  return 0;
}

}  // namespace

ErrorCode TxtScanBack(DataFileDesc* d, uint64_t from, uint64_t* recordStart) {
  // The scan reads the file, not the window, so changes must be on disk before it starts.
  ErrorCode rc = TxtFlushDirty(d);
  if (rc) return rc;
  if (TxtIsFixed(d)) *recordStart = WindowStartFor(d, from);
  else *recordStart = ScanBackStart(d, from);
  return 0;
}

ErrorCode TxtPreviousRecord(DataFileDesc* d, bool* found) {
  *found = false;
  ErrorCode rc = TxtFlushDirty(d);
  if (rc) return rc;
  // Previous means before the record last started, not before the current byte, which usually lies
  // behind that record. At the end of the file the search starts from the end, so the last record
  // is found. At offset 0 there is none, which is reported as not found without an error.
  uint64_t from = d->RecordStart;
  if ((d->FlagsB & kFlagBAtEof) && d->CurrentPosition >= d->EndOfFile) from = d->EndOfFile;
  if (from == 0) return 0;
  if (TxtIsFixed(d)) {
    uint64_t w = d->WindowLength;
    uint64_t p = WindowStartFor(d, from);
    // From a record start of 246 with a window of 82 this goes to 164. From an end of file at 200
    // the window start is already 164, so the short last record is itself the previous one.
    if (p == from && p >= w) p -= w;
    else if (p == from) return 0;
    // Pass over deleted records.
    std::unique_ptr<uint8_t[]> rec(new uint8_t[w]);
    while (true) {
      uint32_t n = ReadBack(d, p + w, rec.get(), static_cast<uint32_t>(w));
      if (n == w && !AllZero(rec.get(), w)) break;
      // Just deleted records lie before the starting point, so nothing is found.
      if (p < w) return 0;
      p -= w;
    }
    d->RecordStart = d->CurrentPosition = p;
    *found = true;
    return 0;
  }
  // Variable records: step back over zero bytes and the terminator of the record before.
  uint8_t b[2];
  // For ab, CR LF, cd, CR LF read back from 8, the terminator at 6 and 7 is stepped over, and the
  // scan from 6 stops behind the LF at 3, which gives 4. Without that step the scan would return 8
  // again.
  uint64_t p = from;
  while (p > 0 && ReadBack(d, p, b, 1) == 1 && b[0] == 0) --p;
  if (p >= d->TerminatorLength && d->TerminatorLength > 0) {
    uint32_t n = ReadBack(d, p, b, d->TerminatorLength);
    bool term = n == d->TerminatorLength && b[0] == d->TerminatorByte1 &&
                (d->TerminatorLength == 1 || b[1] == d->TerminatorByte2);
    if (term) p -= d->TerminatorLength;
  }
  while (p > 0 && ReadBack(d, p, b, 1) == 1 && b[0] == 0) --p;
  // Tells zero bytes at the start of the file, which are no record, from an empty first record,
  // which consists of its terminator alone and does count as found.
  if (p == 0 && from > 0 && ReadBack(d, 1, b, 1) == 1 && b[0] == 0) return 0;
  uint64_t start = ScanBackStart(d, p);
  d->RecordStart = d->CurrentPosition = start;
  *found = true;
  return 0;
}

ErrorCode TxtPositionRecord(DataFileDesc* d, uint64_t recordNumber) {
  uint64_t target;
  if (!RecordOffset(d, recordNumber, &target)) return kErrDeletePosition;
  ErrorCode rc = TxtFlushDirty(d);
  if (rc) return rc;
  // This moves positions without loading anything; ReadCoreImpl takes the record's lock next and
  // fills the window after that.
  d->TargetPosition = d->BufferPosition = d->CurrentPosition = d->RecordStart = target;
  d->BufferOffset = 0;
  return 0;
}

ErrorCode TxtDeleteCurrent(DataFileDesc* d) {
  // The record and its terminator: for fixed records exactly one window (also when the record length includes
  // the terminator); for variable records the length of the record at hand, which the caller has set (the
  // window of a variable file is its longest record and would run into the records that follow).
  uint32_t n = TxtIsFixed(d) ? d->WindowLength : static_cast<uint32_t>(d->RecordLength) + d->TerminatorLength;
  std::unique_ptr<uint8_t[]> zeros(new uint8_t[n]());
  d->BufferPosition = d->TargetPosition;
  // The zeros go straight to the file and bypass the window, which still shows the old record
  // afterwards. TxtDelete therefore drops the window and loads it again.
  if (TxSeek(d->Handle, d->TargetPosition, SEEK_SET) < 0 || TxWrite(d->Handle, zeros.get(), n) != n) {
    int e = errno;
    SetTaskErrno(e);
    TaskContext* c = Context();
    return (c && c->TxLevel && e > 100) ? kErrTransaction : kErrNoRecord;
  }
  if (d->TargetPosition + n > d->EndOfFile) d->EndOfFile = d->TargetPosition + n;
  return 0;
}

ErrorCode TxtFillRecord(DataFileDesc* d, uint8_t ch, uint8_t withTerminator) {
  uint8_t* p = Data(d);
  // Limited to the window, in case the record length is larger. The terminator follows just when
  // all of it fits: length 80 in a window of 82 puts it at 80 and 81. Neither the changed mark nor
  // BufferValid is set here, so that is left to the caller.
  uint32_t n = d->RecordLength < d->WindowLength ? d->RecordLength : d->WindowLength;
  std::memset(p, ch, n);
  if (withTerminator && n + d->TerminatorLength <= d->WindowLength) {
    p[n] = d->TerminatorByte1;
    if (d->TerminatorLength == 2) p[n + 1] = d->TerminatorByte2;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Character-level calls.

int TxtGetChar(DataFileDesc* d) {
  if (!Bound()) return kErrUnbound;
  FileHandlerState& st = State();
  // The result is a byte, kEndOfRecordChar or an error code, all in one int, so callers must tell
  // them apart. After the end of a record the answer stays the same until TxtClearReadState, which
  // keeps a long item list from running into the next record.
  if (d->FlagsB & kFlagBEndOfRecord) return kEndOfRecordChar;
  for (;;) {
    if (d->BufferOffset >= d->WindowLength) {
      // Random access to an indexed file ends the record with its window; once TxtReadNext has
      // begun a sequential pass, reading goes on into the next window.
      if (HasIndex(d) && !(d->FlagsA & kFlagASequentialBegun)) {
        d->FlagsB |= kFlagBEndOfRecord;
        return kEndOfRecordChar;
      }
      ErrorCode rc = TxtFlushDirty(d);
      if (rc) return rc;
      d->BufferPosition += d->WindowLength;
      // The offset may lie past the window. A CR at 81 of an 82-byte window with its LF outside
      // moves the offset to 83, and the new window then starts at offset 1, behind the LF. Setting
      // it to 0 would hand out the LF as data.
      d->BufferOffset = static_cast<uint16_t>(d->BufferOffset - d->WindowLength);
      rc = TxtFillBufferAt(d, 0);
      if (rc) return rc;
    }
    if (d->CurrentPosition >= d->EndOfFile || d->BufferOffset >= d->BufferValid) {
      if (d->CurrentPosition < d->EndOfFile) {
        // The window is short of what the file now holds: load it again.
        uint16_t off = d->BufferOffset;
        ErrorCode rc = TxtFillBufferAt(d, 0);
        if (rc) return rc;
        d->BufferOffset = off;
      }
      if (d->CurrentPosition >= d->EndOfFile || d->BufferOffset >= d->BufferValid) {
        if (d->CurrentPosition > d->EndOfFile) d->CurrentPosition = d->EndOfFile;
        d->FlagsB |= kFlagBAtEof | kFlagBEndOfRecord;
        return kEndOfRecordChar;
      }
    }
    uint8_t byte = Data(d)[d->BufferOffset];
    // Raw mode passes terminators, zero bytes and tabs through as plain data, so no end of record
    // is recognised by content.
    bool raw = (st.ReadListMode & kListModeRaw) != 0;
    if (!raw && d->TerminatorLength > 0 && byte == d->TerminatorByte1) {
      if (d->TerminatorLength == 1) {
        AdvanceBy(d, 1);
        d->FlagsB |= kFlagBEndOfRecord;
        return kEndOfRecordChar;
      }
      int next = d->BufferOffset + 1 < d->BufferValid ? Data(d)[d->BufferOffset + 1]
                                                      : PeekFileByte(d, d->CurrentPosition + 1);
      // A first terminator byte without its second falls through and is returned like any other
      // character.
      if (next == d->TerminatorByte2) {
        AdvanceBy(d, 2);
        d->FlagsB |= kFlagBEndOfRecord;
        return kEndOfRecordChar;
      }
    }
    if (raw) {
      AdvanceBy(d, 1);
      ++d->RecordChars;
      return byte;
    }
    if (d->FlagsE & kFlagEDeletedRecord) return kErrDeleted;
    if (byte == 0 && st.ReadModeChar != 0) {
      // Zero bytes at the start belong to a deleted record, so the record start moves along with
      // the position: passing over a deleted 82-byte record at 164 ends with RecordStart at 246. A
      // lock held for the read has to follow to the new start. If that place is busy, the code
      // ends the read and ReadCoreImpl puts the positions back.
      bool atStart = d->CurrentPosition == d->RecordStart;
      AdvanceBy(d, 1);
      Cond(kCondZeroSkipped) = 1;
      if (atStart) {
        d->RecordStart = d->CurrentPosition;
        if (RecordLocking(d) && (d->FlagsG & kFlagGLockTakenForRead || d->ReadLockState)) {
          ErrorCode rc = RecLockAfterRead(d, d->RecordStart);
          if (rc) return rc;
        }
      }
      continue;
    }
    if (d->FlagsD & kFlagDUpperCaseRead) byte = static_cast<uint8_t>(ToUpperChar(byte));
    // One tab is returned as several blanks, and its byte is consumed with the one that reaches a
    // multiple of 8. After two characters the tab yields blanks 3 to 8, six in all. With record
    // locking the condition byte stays untouched, because there it reports a busy record.
    if (byte == '\t' && st.ReadModeChar != 9) {
      ++d->RecordChars;
      if (d->RecordChars % 8 == 0) AdvanceBy(d, 1);
      if (!RecordLocking(d)) Cond(kCondBusyOrTab) = 1;
      return ' ';
    }
    AdvanceBy(d, 1);
    ++d->RecordChars;
    return byte;
  }
}

ErrorCode TxtPutChar(DataFileDesc* d, int ch) {
  if (!Bound()) return kErrUnbound;
  // Characters beyond the record's limit are dropped with a return of 0; the raised kCondEnd is
  // the sign that the data did not fit.
  uint32_t limit = RecordCharLimit(d);
  if (limit && d->RecordChars >= limit) {
    Cond(kCondEnd) = 1;
    return 0;
  }
  if (d->BufferOffset >= d->WindowLength) {
    if (HasIndex(d)) {
      Cond(kCondEnd) = 1;
      return 0;
    }
    ErrorCode rc = TxtNextBuffer(d);
    if (rc) return rc;
  }
  if (d->FlagsE & kFlagEStopAtTerminator) {
    if (Cond(kCondEnd) || (d->BufferOffset < d->BufferValid && TxtAtTerminator(d, d->BufferOffset))) {
      Cond(kCondEnd) = 1;
      return 0;
    }
  }
  // Kept from before the store, which may raise BufferValid; the compression below needs to know
  // whether this byte extended the data.
  uint16_t validBefore = d->BufferValid;
  uint16_t off = d->BufferOffset;
  StoreByte(d, static_cast<uint8_t>(ch));
  ++d->RecordChars;
  // For ab and six blanks the eighth character completes the column: the run goes from offset 2 to
  // 7, offset 2 becomes the tab, and the position drops back by 5 to offset 3. RecordChars stays
  // at 8, since it counts columns and not stored bytes.
  if ((d->FlagsA & kFlagASpaceCompressionOn) && ch == ' ' && d->RecordChars % 8 == 0) {
    // The run of blanks that ends on this tab stop becomes one TAB.
    uint16_t run = 1;
    // Keeps the run from reaching back into the record before, when both lie in the same window.
    uint64_t recordOff = d->RecordStart > d->BufferPosition ? d->RecordStart - d->BufferPosition : 0;
    while (run < 8 && off >= run && static_cast<uint64_t>(off - run) >= recordOff && Data(d)[off - run] == ' ') ++run;
    uint16_t first = static_cast<uint16_t>(off - (run - 1));
    Data(d)[first] = '\t';
    uint16_t back = static_cast<uint16_t>(run - 1);
    d->BufferOffset = static_cast<uint16_t>(d->BufferOffset - back);
    d->CurrentPosition -= back;
    // Data that this byte extended now end behind the tab. Valid bytes that were already there
    // beyond the offset are kept.
    if (validBefore <= off) d->BufferValid = d->BufferOffset;
    if (first < d->FirstChanged) d->FirstChanged = first;
  }
  return 0;
}

ErrorCode TxtSkipChar(DataFileDesc* d) {
  if (!Bound()) return kErrUnbound;
  if (d->BufferOffset >= d->WindowLength) {
    ErrorCode rc = TxtFlushDirty(d);
    if (rc) return rc;
    d->BufferPosition += d->WindowLength;
    d->BufferOffset = 0;
    rc = TxtFillBufferAt(d, 0);
    if (rc) return rc;
  }
  // Stops without moving at the old terminator or at the end of the valid data, so a caller's loop
  // ends on kCondEnd with the terminator still ahead.
  if (d->BufferOffset >= d->BufferValid || TxtAtTerminator(d, d->BufferOffset)) {
    Cond(kCondEnd) = 1;
    return 0;
  }
  AdvanceBy(d, 1);
  ++d->RecordChars;
  // FirstChanged is left alone although the window is marked; if no byte was stored, the flush
  // then writes the window from its start.
  d->FlagsB |= kFlagBBufferChanged;
  return 0;
}

ErrorCode TxtEndRecord(DataFileDesc* d, uint8_t withTerminator) {
  if (!Bound()) return kErrUnbound;
  ErrorCode rc = 0;
  uint8_t mode = d->UpdateMode;
  bool fixed = TxtIsFixed(d);
  // A record of an indexed file is finished inside its window and flushed at once, with no step to
  // the next window.
  if (HasIndex(d)) {
    if (withTerminator) {
      if (fixed)
        while (d->RecordChars < d->RecordLength && d->BufferOffset < d->WindowLength) {
          StoreByte(d, ' ');
          ++d->RecordChars;
        }
      PutTerminator(d, false);
    }
    uint16_t off = d->BufferOffset;
    uint64_t cur = d->CurrentPosition;
    rc = TxtFlushDirty(d);
    d->BufferOffset = off;
    d->CurrentPosition = cur;
    return rc;
  }
  if (withTerminator) {
    // Variable records end right behind their data. The other branch handles fixed ones by
    // padding: 30 characters of an 80-byte record get 50 blanks, and CR LF fills the window to 82.
    if (!fixed || (InclTerm() && mode != 1)) {
      if (mode) {
        // An update fills with blanks up to the old record's terminator.
        while (!Cond(kCondEnd) && d->BufferOffset < d->BufferValid && !TxtAtTerminator(d, d->BufferOffset)) {
          rc = PutRaw(d, ' ');
          if (rc) return rc;
        }
      }
      rc = PutTerminator(d, true);
      if (rc) return rc;
    } else {
      while (d->RecordChars < d->RecordLength && d->BufferOffset < d->WindowLength) {
        StoreByte(d, ' ');
        ++d->RecordChars;
      }
      PutTerminator(d, false);
    }
    // The rest of a new record's window is cleared, so that nothing stale goes to disk, and a
    // fixed record then counts as fully valid.
    if ((d->FlagsB & kFlagBNewRecord) && d->BufferOffset < d->WindowLength) {
      std::memset(Data(d) + d->BufferOffset, 0, d->WindowLength - d->BufferOffset);
      if (fixed) d->BufferValid = d->WindowLength;
    }
  } else if (mode == 2) {
    // Mode 2 without a terminator keeps the rest of the old record. For a fixed record at 164 with
    // a window of 82 and the position at 190, the step is 246 - 190 = 56 bytes, which leave their
    // contents alone.
    if (fixed) {
      uint64_t end = d->RecordStart + d->WindowLength;
      if (end > d->CurrentPosition) {
        uint64_t step = end - d->CurrentPosition;
        if (d->BufferOffset + step > static_cast<uint64_t>(d->WindowLength)) step = d->WindowLength - d->BufferOffset;
        AdvanceBy(d, static_cast<uint16_t>(step));
      }
    } else {
      Cond(kCondEnd) = 0;
      while (!Cond(kCondEnd)) {
        rc = TxtSkipChar(d);
        if (rc) return rc;
      }
      Cond(kCondEnd) = 0;
      uint8_t keep = d->FlagsE;
      // With the stop flag on, PutRaw would refuse to go past the old terminator. With it off, the
      // same bytes are written over themselves and the position ends up behind them; data that
      // ended without a terminator get one. The saved flags are put back before the error check.
      d->FlagsE &= static_cast<uint8_t>(~kFlagEStopAtTerminator);
      rc = PutTerminator(d, true);
      d->FlagsE = keep;
      if (rc) return rc;
    }
  }
  // A file that is not shared keeps its record in the window until that is full, so the known end
  // of file may run ahead of the size on disk. A shared file is flushed after each record, as
  // other tasks read it from disk.
  if (!TxtIsShared(d)) {
    if (d->CurrentPosition > d->EndOfFile) d->EndOfFile = d->CurrentPosition;
    if (d->BufferOffset >= d->WindowLength) return TxtNextBuffer(d);
    return 0;
  }
  if (d->BufferOffset >= d->WindowLength) return TxtNextBuffer(d);
  return TxtSetBufferOffset(d, d->BufferOffset);
}

ErrorCode TxtRefill(DataFileDesc* d) { return TxtReloadBuffer(d); }

// ---------------------------------------------------------------------------------------------------------------
// Record operations.

namespace {

ErrorCode ReadCoreImpl(DataFileDesc* d, ItemListRef items, bool* busyOut) {
  *busyOut = false;
  // Taken before any positioning, since a busy record found at any later point has to bring back
  // these values.
  SavedPositions before = SavePositions(d);
  uint64_t n = d->RecordNumber;
  bool numbered = !IsSpecial(n);
  bool busy = false;
  ErrorCode rc = 0;
  if (numbered) {
    uint64_t target;
    if (!RecordOffset(d, n, &target)) {
      // A record number past every possible offset reads as end of file.
      Cond(kCondEnd) = 1;
      d->FlagsB |= kFlagBAtEof | kFlagBEndOfRecord;
      return CallReadList(d, items);
    }
    rc = TxtPositionRecord(d, n);
    if (rc) return rc;
    // The lock comes before the fill; bytes read earlier could be replaced by the lock's holder
    // before this task gets the lock.
    rc = LockAtRead(d, target, &busy);
    if (rc) return rc;
    if (busy) {
      *busyOut = true;
      return BusyRead(d, items, before);
    }
    rc = TxtFillBufferAt(d, 1);
    if (rc) return rc;
    if (target < d->EndOfFile && d->BufferValid > 0) {
      uint32_t span = TxtIsFixed(d) ? d->WindowLength : d->BufferValid;
      if (span > d->BufferValid) span = d->BufferValid;
      // A short last record is judged by the bytes it has. In an indexed file a zero record is an
      // error at once. Elsewhere the flag makes TxtGetChar return kErrDeleted when data are asked
      // for, outside raw mode.
      if (AllZero(Data(d), span)) {
        if (HasIndex(d)) return kErrDeleted;
        d->FlagsE |= kFlagEDeletedRecord;
      }
    } else {
      Cond(kCondEnd) = 1;
      d->FlagsB |= kFlagBAtEof | kFlagBEndOfRecord;
    }
  } else if (n == kRecPrevious) {
    bool found = false;
    rc = TxtPreviousRecord(d, &found);
    if (rc) return rc;
    // The read list still runs when there is no earlier record; the end-of-record flag makes its
    // character reads come back empty.
    if (!found) {
      Cond(kCondEnd) = 1;
      d->FlagsB |= kFlagBEndOfRecord;
      return CallReadList(d, items);
    }
    rc = LockAtRead(d, d->CurrentPosition, &busy);
    if (rc) return rc;
    if (busy) {
      *busyOut = true;
      return BusyRead(d, items, before);
    }
    rc = LoadAtCurrent(d);
    if (rc) return rc;
  } else {
    if (n == kRecEnd) {
      rc = TxtFindEof(d);
      if (rc) return rc;
      Cond(kCondEnd) = 1;
    }
    d->RecordStart = d->CurrentPosition;
    // A window that still fits is used again, and then the offset alone is worked out from the
    // current position. This saves a read for each record that lies in the same window.
    if (TxtBufferStale(d)) {
      rc = LockAtRead(d, d->CurrentPosition, &busy);
      if (rc) return rc;
      if (busy) {
        *busyOut = true;
        return BusyRead(d, items, before);
      }
      rc = LoadAtCurrent(d);
      if (rc) return rc;
    } else {
      d->BufferOffset = static_cast<uint16_t>(d->CurrentPosition - d->BufferPosition);
      rc = LockAtRead(d, d->CurrentPosition, &busy);
      if (rc) return rc;
      if (busy) {
        *busyOut = true;
        return BusyRead(d, items, before);
      }
    }
    if (d->CurrentPosition >= d->EndOfFile) {
      d->FlagsB |= kFlagBAtEof | kFlagBEndOfRecord;
      Cond(kCondEnd) = 1;
    }
  }
  rc = CallReadList(d, items);
  if (rc == RecordBusy) {
    // A lock taken again while passing over a deleted record was busy: as a busy record at the start, the next
    // read starts where this one did, not inside the deleted record, which may hold a new record by then.
    *busyOut = true;
    rc = BusyRead(d, items, before);
    if (rc == RecordBusy) rc = 0;
  }
  // State 1 is a lock meant for the duration of one read, so it ends here.
  if (d->ReadLockState == 1) RecUndoReadLock(d);
  // In single-lock mode a read at the end of file reaches no new record whose lock could replace
  // the old one, so the old lock is dropped here.
  if ((d->FlagsG & kFlagGSingleLock) && (d->FlagsB & kFlagBAtEof) && d->CurrentPosition >= d->EndOfFile)
    RecUnlockAll(d);
  return rc;
}

}  // namespace

ErrorCode TxtReadCore(DataFileDesc* d, ItemListRef items) {
  if (!Bound()) return kErrUnbound;
  bool busy = false;
  ErrorCode rc = ReadCoreImpl(d, items, &busy);
  // A busy record leaves as success; callers find it in kCondBusyOrTab.
  return rc == RecordBusy ? 0 : rc;
}

ErrorCode TxtRead(DataFileDesc* d, ItemListRef items, uint8_t lockForUpdate) {
  ErrorCode rc = CommonEntry(d, Entry::kRead);
  if (rc) return Finish(d, rc);
  // Cleared up front and set again after a good read, so that an update or delete of the last read
  // record cannot hit an older record when this read fails.
  d->LastReadPosition = kNoPosition;
  if (lockForUpdate) {
    rc = TxtCheckUpdate(d);
    if (rc) return Finish(d, rc);
  } else if (TxtIsShared(d) && RecordLocking(d) && !UnderFilepi(d)) {
    // With this flag the record is locked just while it is read; otherwise the lock taken for the
    // operation is not undone at the end of the read.
    if (d->FlagsG & kFlagGReadReleasesLock) {
      d->FlagsF &= static_cast<uint8_t>(~kFlagFLockForOperation);
      d->ReadLockState = 1;
    } else {
      d->FlagsF |= kFlagFLockForOperation;
    }
  }
  // The known end of an exclusive file may count bytes that are still in the window, and the size
  // on disk would be too small for it.
  if (!IsExclusive(d)) {
    rc = RefreshEofFromFile(d);
    if (rc) return Finish(d, rc);
  }
  bool busy = false;
  rc = ReadCoreImpl(d, items, &busy);
  if (rc == RecordBusy) rc = 0;
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  if (rc == 0) rc = unlock;
  // After a busy record nothing was read, whatever position the read list took as the read position.
  if (busy) d->LastReadPosition = kNoPosition;
  else if (rc == 0) d->LastReadPosition = d->RecordStart;
  return Finish(d, rc);
}

ErrorCode TxtReadNext(DataFileDesc* d, ItemListRef items) {
  if (!Bound()) return kErrUnbound;
  Cond(kCondBusyOrTab) = 0;
  Cond(kCondEnd) = 0;
  TxtClearReadState(d);
  // The first call of a sequential pass sets the flag that lets TxtGetChar cross windows in
  // indexed files. When the window has been used up, the position moves on to the next one and the
  // old contents are disowned, so the read below loads it.
  if (!(d->FlagsA & kFlagASequentialBegun)) {
    d->FlagsA |= kFlagASequentialBegun;
    if (d->BufferOffset >= d->WindowLength) {
      d->BufferPosition += d->WindowLength;
      d->BufferOffset = 0;
      d->CurrentPosition = d->BufferPosition;
      d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferHoldsRecord);
    }
  }
  return TxtReadCore(d, items);
}

ErrorCode TxtBuildRecord(DataFileDesc* d, ItemListRef items) {
  if (!Bound()) return kErrUnbound;
  // Tells TxtNextBuffer to load following windows while the write list runs, and is cleared on
  // each way out, since later plain writes expect blank windows.
  d->FlagsA |= kFlagAWriteBuffer;
  ErrorCode rc = 0;
  if (d->BufferPosition != d->TargetPosition || !(d->FlagsB & kFlagBBufferHoldsRecord)) {
    rc = TxtFlushDirty(d);
    if (rc) {
      d->FlagsA &= static_cast<uint8_t>(~kFlagAWriteBuffer);
      return rc;
    }
    d->BufferPosition = d->CurrentPosition = d->TargetPosition;
    d->BufferOffset = 0;
    // A new record starts from a blank window with no valid bytes; an old one is loaded first, so
    // that fields the write list leaves out keep their contents.
    if (!(d->FlagsB & kFlagBNewRecord)) {
      rc = TxtFillBufferAt(d, 0);
      if (rc) {
        d->FlagsA &= static_cast<uint8_t>(~kFlagAWriteBuffer);
        return rc;
      }
    } else {
      BlankWindow(d);
      d->BufferValid = 0;
      d->FirstChanged = 0xFFFF;
      d->FlagsB |= kFlagBBufferHoldsRecord;
    }
  } else {
    d->CurrentPosition = d->BufferPosition;
    d->BufferOffset = 0;
    if (d->FlagsB & kFlagBNewRecord) BlankWindow(d);
  }
  d->RecordStart = d->CurrentPosition;
  d->RecordChars = 0;
  Cond(kCondEnd) = 0;
  rc = CallWriteList(d, items);
  d->FlagsA &= static_cast<uint8_t>(~kFlagAWriteBuffer);
  d->FlagsB &= static_cast<uint8_t>(~kFlagBNewRecord);
  return rc;
}

ErrorCode TxtWrite(DataFileDesc* d, ItemListRef items) {
  ErrorCode rc = CommonEntry(d, Entry::kChange);
  if (rc) return Finish(d, rc);
  d->LastReadPosition = kNoPosition;
  State().WriteFieldCount = 0;
  uint64_t n = d->RecordNumber;
  uint64_t target = 0;
  // A bad record number is refused before the change lock is taken, so nothing has to be undone.
  if (!IsSpecial(n) && !RecordOffset(d, n, &target)) return Finish(d, kErrWriteInto);
  rc = TxtLockChange(d);
  if (rc) return Finish(d, rc);
  if (IsSpecial(n)) {
    if (n == kRecEnd) {
      rc = TxtFindEof(d);
      Cond(kCondEnd) = 0;
    } else if (TxtBufferStale(d)) {
      rc = LoadAtCurrent(d);
    }
    if (rc == 0) {
      if (d->FlagsG & kFlagGSingleLock) {
        // In single-lock mode the lock at the write position is kept and the others go. The next
        // entry is read before the unlock, because that may take the current one out of the list.
        RecordLock* keep = RecLockFind(d, d->CurrentPosition);
        for (RecordLock* l = d->HeldLocks; l;) {
          RecordLock* next = l->next;
          if (l != keep) RecUnlock(d, l->offset);
          l = next;
        }
      }
      d->RecordStart = d->CurrentPosition;
      d->RecordChars = 0;
      d->FlagsB &= static_cast<uint8_t>(~kFlagBNewRecord);
      rc = CallWriteList(d, items);
    }
  } else {
    d->TargetPosition = target;
    bool windowChanges = d->BufferPosition != target || !(d->FlagsB & kFlagBBufferHoldsRecord);
    if (windowChanges) rc = TxtFlushDirty(d);
    bool loadOld = false;
    // Chooses whether a move to another fixed record loads what it holds or begins with blanks, as
    // OptWriteBlanks asks. Variable records and lengths that count the terminator start blank.
    if (rc == 0 && TxtIsFixed(d) && !InclTerm() && windowChanges) {
      TaskContext* c = Context();
      loadOld = !(c && c->OptWriteBlanks());
    }
    if (rc == 0) {
      if (loadOld) d->FlagsB &= static_cast<uint8_t>(~kFlagBNewRecord);
      else d->FlagsB |= kFlagBNewRecord;
      if (loadOld) d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferHoldsRecord);
      rc = TxtBuildRecord(d, items);
    }
  }
  RecReleaseAfterWrite(d);
  // The flush and unlock run after a failed write as well, or the file would stay locked for other
  // tasks. The first error is the one returned.
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  if (rc == 0) rc = unlock;
  if (rc == 0) d->LastReadPosition = d->RecordStart;
  return Finish(d, rc);
}

ErrorCode TxtWriteInto(DataFileDesc* d, ItemListRef items) {
  ErrorCode rc = CommonEntry(d, Entry::kChange);
  if (rc) return Finish(d, rc);
  uint64_t target;
  if (IsSpecial(d->RecordNumber) || !RecordOffset(d, d->RecordNumber, &target)) return Finish(d, kErrWriteInto);
  d->LastReadPosition = kNoPosition;
  State().WriteFieldCount = 0;
  rc = TxtLockChange(d);
  if (rc) return Finish(d, rc);
  rc = TxtFlushDirty(d);
  d->TargetPosition = target;
  // Dropping both marks makes TxtBuildRecord read the record from the file even when the window is
  // already there, so the new fields go over its present contents. This is the difference from
  // TxtWrite, which may begin with blanks.
  d->FlagsB &= static_cast<uint8_t>(~(kFlagBNewRecord | kFlagBBufferHoldsRecord));
  if (rc == 0) rc = TxtBuildRecord(d, items);
  RecReleaseAfterWrite(d);
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  if (rc == 0) rc = unlock;
  if (rc == 0) d->LastReadPosition = d->RecordStart;
  return Finish(d, rc);
}

ErrorCode TxtStoreRecordEx(DataFileDesc* d, ItemListRef items, uint8_t existing, uint8_t restoreOnFailure) {
  if (!Bound()) return kErrUnbound;
  TxtClearReadState(d);
  State().WriteFieldCount = 0;
  ErrorCode rc = TxtFlushDirty(d);
  if (rc) return rc;
  d->BufferPosition = d->TargetPosition;
  d->BufferOffset = 0;
  if (existing) {
    rc = TxtFillBufferAt(d, 0);
    if (rc) return rc;
    uint32_t span = TxtIsFixed(d) ? d->WindowLength : d->BufferValid;
    if (span > d->BufferValid) span = d->BufferValid;
    // An update needs a live record: an empty window lies past the end of file, and one of zero
    // bytes is a deleted record.
    if (span == 0 || AllZero(Data(d), span)) {
      TaskContext* c = Context();
      return (c && c->TxLevel && errno > 100) ? kErrTransaction : kErrNoRecord;
    }
    d->FlagsB &= static_cast<uint8_t>(~kFlagBNewRecord);
  } else {
    // An append ignores the target the caller has set and puts the record at the known end of
    // file.
    if (d->FlagsA & kFlagAAppend) d->TargetPosition = d->BufferPosition = d->EndOfFile;
    d->FlagsB |= kFlagBNewRecord;
    BlankWindow(d);
    d->BufferValid = 0;
    d->FlagsB |= kFlagBBufferHoldsRecord;
  }
  // Copied after the window has been set up and before the write list can move anything, so a
  // failed store can go back to this point.
  DataFileDesc saved = *d;
  d->CurrentPosition = d->RecordStart = d->TargetPosition;
  d->RecordChars = 0;
  Cond(kCondEnd) = 0;
  d->FlagsA |= kFlagAWriteBuffer;
  rc = CallWriteList(d, items);
  d->FlagsA &= static_cast<uint8_t>(~kFlagAWriteBuffer);
  d->FlagsB &= static_cast<uint8_t>(~kFlagBNewRecord);
  if (rc && restoreOnFailure) {
    RestoreDescValueState(d, saved);
    // The window may hold half of the failed record. Dropping both marks keeps it from being
    // flushed or taken for the file's contents.
    d->FlagsB &= static_cast<uint8_t>(~(kFlagBBufferHoldsRecord | kFlagBBufferChanged));
  }
  return rc;
}

ErrorCode TxtStoreRecord(DataFileDesc* d, ItemListRef items, uint8_t existing) {
  return TxtStoreRecordEx(d, items, existing, 0);
}

ErrorCode TxtUpdate(DataFileDesc* d, ItemListRef items, uint8_t updateMode) {
  ErrorCode rc = CommonEntry(d, Entry::kChange);
  if (rc) return Finish(d, rc);
  // An update goes to the record last read, so it needs a successful read before it; writes,
  // deletes and failed or busy reads clear that position.
  if (d->LastReadPosition == kNoPosition) return Finish(d, kErrNothingRead);
  if (d->FlagsA & kFlagASpaceCompressedFile) return Finish(d, kErrCompressed);
  bool lockedHere = false;
  // A record that this task has not locked yet is tried without waiting, and one held elsewhere
  // gives I69 right away. lockedHere remembers that the lock belongs to this call, so that
  // single-lock mode can drop it after success.
  if ((d->FlagsF & kFlagFLockForOperation) && !RecLockFind(d, d->LastReadPosition)) {
    int lr = RecLockNoWait(d, d->LastReadPosition, 1);
    if (lr == -2) return Finish(d, kErrLockMemory);
    if (lr != 0) return Finish(d, kErrRecordLocked);
    lockedHere = true;
  }
  rc = TxtLockChange(d);
  if (rc) return Finish(d, rc);
  // Where a record can be shorter than its window or counts its terminator, writing must stop at
  // the old terminator; longer text would otherwise run over the following record.
  if (!(TxtIsFixed(d) && !InclTerm())) d->FlagsE |= kFlagEStopAtTerminator;
  if (updateMode != 1) d->FlagsD |= kFlagDUpdateModeOther;
  d->UpdateMode = updateMode;
  d->TargetPosition = d->CurrentPosition = d->LastReadPosition;
  rc = TxtStoreRecord(d, items, 1);
  if (rc == 0) {
    // Whatever the mode left of the old record, the next sequential read starts at the next record.
    d->CurrentPosition = NextRecordStart(d, d->LastReadPosition);
    // When the next record lies outside the window, the offset stays as it is: the next read finds
    // the position outside and loads a new window.
    if (d->CurrentPosition >= d->BufferPosition && d->CurrentPosition < d->BufferPosition + d->WindowLength)
      d->BufferOffset = static_cast<uint16_t>(d->CurrentPosition - d->BufferPosition);
  }
  if (rc == 0 && lockedHere && (d->FlagsG & kFlagGSingleLock)) RecUnlockAll(d);
  // These settings hold for one update and are reset after a failure too, or the next write would
  // stop at an old terminator.
  d->FlagsE &= static_cast<uint8_t>(~kFlagEStopAtTerminator);
  d->FlagsD &= static_cast<uint8_t>(~kFlagDUpdateModeOther);
  d->UpdateMode = 0;
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  if (rc == 0) rc = unlock;
  return Finish(d, rc);
}

ErrorCode TxtDelete(DataFileDesc* d, uint8_t lastRead, uint64_t recordNumber) {
  ErrorCode rc = CommonEntry(d, Entry::kChange);
  if (rc) return Finish(d, rc);
  if (!TxtIsFixed(d)) return Finish(d, kErrVariableDelete);
  rc = TxtFlushDirty(d);
  if (rc) return Finish(d, rc);
  uint64_t target;
  if (lastRead) {
    if (d->LastReadPosition == kNoPosition) return Finish(d, kErrDeletePosition);
    // Rounded down to the window start, since the zeros have to cover exactly one record: a
    // position of 200 with a window of 82 becomes 164.
    target = WindowStartFor(d, d->LastReadPosition);
  } else if (IsSpecial(recordNumber) || !RecordOffset(d, recordNumber, &target)) {
    return Finish(d, kErrDeletePosition);
  }
  // Wait for the record's lock before the change lock, so that no task waits for a record while holding the
  // file's lock.
  bool readLock = false;
  if ((d->FlagsF & kFlagFLockForOperation) && !RecLockFind(d, target)) {
    d->ReadLockState = 1;
    if (RecLockAtRead(d, target) != 0) {
      d->ReadLockState = 0;
      return Finish(d, RecordBusy);
    }
    readLock = true;
  }
  rc = TxtLockChange(d);
  // Compared once the lock is held, because another task can move the end of a shared file until
  // then. A record that starts at or past the end does not exist.
  if (rc == 0 && target >= d->EndOfFile) rc = kErrDeletePosition;
  if (rc == 0) {
    d->TargetPosition = target;
    rc = TxtDeleteCurrent(d);
  }
  if (readLock) RecUndoReadLock(d);
  if (rc == 0) {
    // The window may still show the deleted record, so it is read again. CurrentPosition is not
    // moved, and a sequential read goes on where it was.
    d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferHoldsRecord);
    ErrorCode load = LoadAtCurrent(d);
    if (load && rc == 0) rc = load;
  }
  d->LastReadPosition = kNoPosition;
  if (d->FlagsG & kFlagGSingleLock) RecUnlockAll(d);
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  if (rc == 0) rc = unlock;
  return Finish(d, rc);
}

ErrorCode TxtTruncate(DataFileDesc* d, uint64_t size) {
  if (FileTruncate(d->Handle, size) != 0) return IoError();
  return 0;
}

ErrorCode TxtSetEof(DataFileDesc* d, uint64_t recordNumber) {
  ErrorCode rc = CommonEntry(d, Entry::kChange);
  if (rc) return Finish(d, rc);
  d->LastReadPosition = kNoPosition;
  uint64_t newEnd;
  if (!IsSpecial(recordNumber) && !RecordOffset(d, recordNumber, &newEnd)) return Finish(d, kErrDeletePosition);
  rc = TxtLockChange(d);
  if (rc) return Finish(d, rc);
  if (IsSpecial(recordNumber)) {
    if (d->FlagsB & kFlagBBufferChanged) {
      // For the current position as the new end, bytes behind it are to be dropped, so the valid
      // count is cut back before the window is written.
      if (d->BufferValid > d->BufferOffset) d->BufferValid = d->BufferOffset;
      rc = TxtWriteBuffer(d);
    }
    newEnd = d->CurrentPosition;
  } else {
    rc = TxtFlushDirty(d);
    d->TargetPosition = d->BufferPosition = newEnd;
    d->BufferOffset = 0;
  }
  TaskContext* c = Context();
  if (rc == 0 && newEnd < d->EndOfFile && c && c->TxLevel && (d->FlagsF & kFlagFJoined)) {
    // A transaction holds its changes in memory and cannot take a cut back: the file would lose the bytes at
    // once, whatever the transaction's end.
    rc = kErrTransaction;
  }
  if (rc == 0) {
    // With a window of 82, record number 3 cuts the file to 246 bytes: records 0 to 2 stay, and
    // record 3 goes with what follows. The range from the new end on is locked for the cut, and if
    // that fails the call reports a busy record.
    if (newEnd < d->EndOfFile) {
      if (TxtLockRange(d, newEnd) != 0) {
        rc = RecordBusy;
      } else {
        rc = TxtTruncate(d, newEnd);
        TxtUnlockRange(d, newEnd);
      }
      if (rc == 0) {
        d->EndOfFile = d->CurrentPosition = d->BufferPosition = newEnd;
        d->BufferOffset = 0;
        d->BufferValid = 0;
        // The window's bytes may lie behind the new end, so its marks are all dropped and nothing
        // of it can be written back or reused.
        d->FlagsB = 0;
      }
    } else {
      d->EndOfFile = newEnd;
      d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferChanged);
    }
  }
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  if (rc == 0) rc = unlock;
  return Finish(d, rc);
}

ErrorCode TxtPositionEof(DataFileDesc* d) {
  ErrorCode rc = CommonEntry(d, Entry::kPosition);
  if (rc) return Finish(d, rc);
  // Nothing is written, but for a shared file the change lock orders this lookup with the appends
  // of other tasks that take it.
  rc = TxtLockChange(d);
  if (rc) return Finish(d, rc);
  rc = TxtFindEof(d);
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  if (rc == 0) rc = unlock;
  return Finish(d, rc);
}

ErrorCode TxtGetPosition(DataFileDesc* d, int which, uint64_t* position, uint64_t* offsetInRecord) {
  if (!d || !d->Handle) return Finish(d, kErrNoHandle);
  TxtClearReadState(d);
  // Zero asks for the current position, other values for the record's start. With offsetInRecord
  // the answer is split into a record number from 0 and an offset from 1: position 200 with a
  // window of 82 gives record 2, offset 37. Without it, a value of 2 gives the record number for
  // fixed files and a byte position otherwise.
  uint64_t base = which ? d->RecordStart : d->CurrentPosition;
  uint64_t w = d->WindowLength ? d->WindowLength : 1;
  if (offsetInRecord) {
    *position = base / w;
    *offsetInRecord = base % w + 1;
  } else {
    *position = (which == 2 && TxtIsFixed(d)) ? base / w : base;
  }
  return Finish(d, 0);
}

ErrorCode TxtReposition(DataFileDesc* d, uint64_t position, int mode) {
  ErrorCode rc = CommonEntry(d, Entry::kPosition);
  if (rc) return Finish(d, rc);
  if (mode == 2 && TxtIsFixed(d)) {
    uint64_t offset;
    // A number that RecordOffset refuses becomes -1, which the test for negative positions further
    // down turns into a place just past the end of file.
    position = RecordOffset(d, position, &offset) ? offset : static_cast<uint64_t>(-1);
  }
  if (TxtIsShared(d) || !(d->FlagsB & kFlagBBufferChanged)) {
    if (TxSeek(d->Handle, 0, SEEK_END) < 0) return Finish(d, kErrReposition);
    rc = RefreshEofFromFile(d);
    if (rc) return Finish(d, kErrReposition);
  }
  // One byte past the end is how an impossible position is expressed; the condition bytes set
  // below then report it as beyond the end and not as the end itself.
  if (static_cast<int64_t>(position) < 0) position = d->EndOfFile + 1;
  bool inWindow = (d->FlagsB & kFlagBBufferHoldsRecord) && position >= d->BufferPosition &&
                  position < d->BufferPosition + d->WindowLength;
  // Staying in the same window of an unshared file needs no reload, and unwritten changes remain
  // there. Otherwise the window is flushed and read again.
  if (!inWindow || TxtIsShared(d) || (d->FlagsE & kFlagEUpdateLockHeld)) {
    d->CurrentPosition = position;
    rc = LoadAtCurrent(d);
    if (rc) return Finish(d, kErrReposition);
  }
  d->CurrentPosition = position;
  d->BufferOffset = static_cast<uint16_t>(position - d->BufferPosition);
  d->RecordStart = position;
  // Record locks go by the start of a record, so a position in the middle of one needs the start
  // looked up. If the scan fails, the position itself stands as the start.
  if (RecordLocking(d) && position > 0 && position <= d->EndOfFile) {
    uint64_t start;
    if (TxtScanBack(d, position, &start) == 0) d->RecordStart = start;
  }
  Cond(kCondEnd) = position == d->EndOfFile;
  Cond(kCondZeroSkipped) = position > d->EndOfFile;
  ErrorCode unlock = TxtIsShared(d) ? TxtEndChange(d) : 0;
  return Finish(d, unlock);
}

ErrorCode TxtFlush(DataFileDesc* d) {
  if (!d || !d->Handle) return 0;
  // Exclusive files are the ones that keep changes between operations; for shared files
  // TxtEndChange has written them before unlocking. A missing or closed file counts as flushed.
  if (IsExclusive(d) && !IsReadOnly(d) && (d->FlagsB & kFlagBBufferChanged)) return TxtWriteBuffer(d);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// String and byte-order helpers.

void PathToSlashes(char* path) {
  if (!path) return;
  for (; *path; ++path)
    if (*path == '\\') *path = '/';
}

// Just the ASCII letters a to z change, whatever the locale; bytes above 127 pass through as they
// are.
int ToUpperChar(int ch) { return (ch >= 'a' && ch <= 'z') ? ch - 'a' + 'A' : ch; }

int CompareIgnoreCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // The unsigned casts keep bytes above 127 positive, so they sort after ASCII. The loop ends at
    // the first difference or at the common end: "a" against "B" gives 65 - 66 = -1.
    int ca = ToUpperChar(static_cast<unsigned char>(*a));
    int cb = ToUpperChar(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

void LowerCaseStr(char* text) {
  if (!text) return;
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

// Swaps in place without asking for the host's byte order, so a second call restores the value;
// SwapWord32 works the same way.
void SwapWord16(void* value) {
  uint8_t* p = static_cast<uint8_t*>(value);
  std::swap(p[0], p[1]);
}

void SwapWord32(void* value) {
  uint8_t* p = static_cast<uint8_t*>(value);
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

// Unlike the two above, this leaves its source alone and builds the value by shifting, which gives
// the same result on any host and needs no alignment. Six zero bytes followed by 1 and 2 give 258.
uint64_t SwapWord64(const void* bigEndian) {
  const uint8_t* p = static_cast<const uint8_t*>(bigEndian);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace talfm
