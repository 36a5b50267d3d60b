// Row storage of the tables: read-ahead, record decoding, space compression, region locks, and the insert, update
// and delete of rows with the keys of the attached ISI indexes and the bits of the attached AAM indexes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fileio/file_handle.h"
#include "fileio/file_locks.h"
#include "index/isam_keys.h"
#include "index/isi_record_keys.h"
#include "services/table_access.h"

namespace talfm {

namespace {

constexpr uint8_t kTab = '\t';
constexpr uint32_t kTabStop = 8;

bool FixedLength(const OdbcTable& t) { return t.flags & kOdbcFixedNoTerminator; }
bool Compressed(const OdbcTable& t) { return t.flags & kOdbcSpaceCompressed; }

// Appends one stored byte to the work buffer: false when the record runs past the record length.
bool Take(OdbcTable& t, uint32_t& n, uint8_t b) {
  if (n >= t.recordLength) return false;
  t.work[n++] = b;
  return true;
}

// The next byte of the read-ahead (refilled as needed): 1 a byte, 0 end of file, or a negative failure.
int Peek(OdbcTable& t, uint8_t& b, int& failure) {
  if (t.readOffset >= t.readCount) {
    if (int r = OdbcReadBytes(t)) {
      failure = r;
      return -1;
    }
    if (t.readCount == 0) return 0;
  }
  b = t.readAhead[t.readOffset];
  return 1;
}

uint32_t RecordNumberOf(const IsiFd& fd, uint64_t position, uint32_t slotLength) {
  return static_cast<uint32_t>(fd.NumberMode() && slotLength ? position / slotLength : position);
}

// The length of a fixed-length table's slot in the file, or a variable record's stored bytes and terminator.
uint32_t SlotLength(const OdbcTable& t, uint32_t storedLength) {
  return (FixedLength(t) ? t.recordLength : storedLength) + t.terminatorLength;
}

int WriteAt(OdbcTable& t, uint64_t position, const uint8_t* bytes, uint32_t length) {
  if (FileSeek(t.desc.Handle, position, SEEK_SET) < 0) return kOdbcSeekFailed;
  if (length && FileWrite(t.desc.Handle, bytes, length) != static_cast<int64_t>(length)) return kOdbcShortWrite;
  return 0;
}

// The row of the row buffer in its stored form in the work buffer, with the terminator: the bytes to write.
uint32_t StoredForm(OdbcTable& t, bool withTerminator) {
  uint32_t n = t.rowLength;
  std::memcpy(t.work.data(), t.row.data(), n);
  if (Compressed(t)) n = OdbcCompressSpaces(t.work.data(), n, t.recordLength);
  if (withTerminator) {
    for (uint8_t i = 0; i < t.terminatorLength; ++i) t.work[n + i] = t.terminator[i];
    n += t.terminatorLength;
  }
  return n;
}

// Inserts the key of the row into an index at the position.
int InsertIsiKey(OdbcTable& t, OdbcIsiIndex& x, const uint8_t* row, uint32_t rowLength, uint64_t position,
                 uint32_t storedLength) {
  IsiFd& fd = x.fd;
  std::memset(fd.Prev.key, 0, sizeof fd.Prev.key);
  OdbcBuildKey(x, row, rowLength, fd.Prev.key);
  uint32_t slot = SlotLength(t, storedLength);
  fd.Prev.cRecordLength = static_cast<uint16_t>(slot);
  fd.Prev.qDataRecordNo = RecordNumberOf(fd, position, slot);
  if (Iwrite(&t.desc, fd, kIwriteErase) != 0) return kOdbcKeyInsertFailed;
  x.lastPosition = position;
  x.lastLength = slot;
  return 0;
}

// Removes the entry of the key that carries the position; with giveBack the record number goes to the index's
// deleted list (the index keeps the table's free slots).
int DeleteIsiKey(OdbcTable& t, OdbcIsiIndex& x, const uint8_t* row, uint32_t rowLength, uint64_t position,
                 uint32_t storedLength, bool giveBack) {
  IsiFd& fd = x.fd;
  std::memset(fd.Prev.key, 0, sizeof fd.Prev.key);
  OdbcBuildKey(x, row, rowLength, fd.Prev.key);
  uint32_t slot = SlotLength(t, storedLength);
  fd.Prev.cRecordLength = static_cast<uint16_t>(slot);
  fd.Prev.qDataRecordNo = RecordNumberOf(fd, position, slot);
  if (giveBack && x.deletedRecords) fd.Flags1 |= kIsiReuseDeleted;
  int r = IverifyDelete(&t.desc, fd);
  fd.Flags1 &= static_cast<uint8_t>(~kIsiReuseDeleted);
  if (r == kIsiNotFound) return kOdbcKeyMissing;
  return r ? kOdbcKeyDeleteFailed : 0;
}

// Every ISI index that follows the table's rows: the attached ones and the temporary index of the selections.
std::vector<OdbcIsiIndex*> KeptIndexes(const OdbcTable& t) {
  std::vector<OdbcIsiIndex*> out;
  for (OdbcIsiIndex* x = t.isiList; x; x = x->next) out.push_back(x);
  if (t.tempIndex) out.push_back(t.tempIndex);
  return out;
}

// The place of a running ISI selection across a row change: the key changes go through the same descriptor, so
// its entry is kept before and found again after. An entry that the change removed leaves the place before the
// entry that followed it.
class SelectionPlace {
 public:
  explicit SelectionPlace(OdbcTable& t) : index_(t.isiInUse) {
    if (index_) saved_ = index_->fd.Prev;
  }
  ~SelectionPlace() {
    if (!index_) return;
    IsiFd& fd = index_->fd;
    fd.Prev = saved_;
    bool present = IsamReadByKeyAndPosition(fd, false) == 0;
    fd.Prev = saved_;
    if (present) fd.Flags2 &= static_cast<uint8_t>(~kIsiOnNext);
    else fd.Flags2 |= kIsiOnNext;
    fd.Flags2 &= static_cast<uint8_t>(~(kIsiAtStart | kIsiAtEnd));
    // The next step finds the place again by key and duplicate id.
    fd.qSpinCntr = fd.H32(isih::kSpinCntr) - 1;
  }
  SelectionPlace(const SelectionPlace&) = delete;
  SelectionPlace& operator=(const SelectionPlace&) = delete;

 private:
  OdbcIsiIndex* index_;
  IsiKeyEntry saved_;
};

bool KeysDiffer(const OdbcIsiIndex& x, const OdbcTable& t) {
  uint8_t a[kIsiMaxKeyLength] = {}, b[kIsiMaxKeyLength] = {};
  uint32_t na = OdbcBuildKey(x, t.row.data(), t.rowLength, a);
  uint32_t nb = OdbcBuildKey(x, t.oldRow.data(), t.oldRowLength, b);
  return na != nb || std::memcmp(a, b, na) != 0;
}

// The row becomes the current one as stored: old row, lengths and position.
void RowStored(OdbcTable& t, uint64_t position, uint32_t storedLength) {
  t.rowPosition = position;
  t.storedLength = storedLength;
  std::memcpy(t.oldRow.data(), t.row.data(), t.rowLength);
  t.oldRowLength = t.rowLength;
  t.hasRow = true;
}

// Inserts the row of the row buffer as a new record.
int OdbcInsertRow(OdbcTable& t) {
  int64_t position = -1;
  OdbcIsiIndex* fromList = nullptr;
  uint32_t drn = 0;
  if (t.deletedIsi && !(t.deletedIsi->fd.Flags2 & kIsiVariableText)) {
    IsiFd& fd = t.deletedIsi->fd;
    fd.Prev.cRecordLength = static_cast<uint16_t>(SlotLength(t, t.recordLength));
    int64_t n = AllocateDRN(fd);
    if (n < 0) return kOdbcSeekFailed;
    if (fd.DrnTaken == 2) {
      // A free slot of the deleted list; a number from the end of the index is not used: new rows are appended.
      fromList = t.deletedIsi;
      drn = static_cast<uint32_t>(n);
      position = fd.NumberMode() ? static_cast<int64_t>(drn) * fd.Prev.cRecordLength : drn;
    }
    GiveBackDRN(fd);
  }
  if (FixedLength(t)) {
    if (t.rowLength < t.recordLength) std::memset(t.row.data() + t.rowLength, ' ', t.recordLength - t.rowLength);
    t.rowLength = t.recordLength;
  }
  uint32_t stored = StoredForm(t, false);
  bool isiSlots = t.deletedIsi && !(t.deletedIsi->fd.Flags2 & kIsiVariableText);
  if (!isiSlots && t.deletedAam) {
    // A free slot of the deleted-record AAM, when the row fits in it.
    uint64_t at = 0;
    if (stored <= t.deletedAam->aam.Header.RecordLength && OdbcAamTakeFreeSlot(t, *t.deletedAam, at) == 0)
      position = static_cast<int64_t>(at);
  }
  if (position < 0) {
    position = FileSeek(t.desc.Handle, 0, SEEK_END);
    if (position < 0) return kOdbcSeekFailed;
  }
  // Keys first; the first failure stops and takes the keys already inserted out again.
  int rc = 0;
  std::vector<OdbcIsiIndex*> indexes = KeptIndexes(t);
  size_t keyed = 0;  // indexes that got the key
  for (; keyed < indexes.size(); ++keyed) {
    OdbcIsiIndex* x = indexes[keyed];
    if ((rc = InsertIsiKey(t, *x, t.row.data(), t.rowLength, static_cast<uint64_t>(position), stored)) != 0) break;
  }
  bool allKeyed = keyed == indexes.size();
  OdbcAamIndex* aamFailedAt = nullptr;
  if (rc == 0) {
    for (OdbcAamIndex* x = t.aamList; x; x = x->next) {
      if ((rc = OdbcAamInsertKeys(t, *x, t.row.data(), t.rowLength, static_cast<uint64_t>(position))) != 0) {
        aamFailedAt = x;
        break;
      }
    }
  }
  if (rc == 0) {
    uint32_t n = StoredForm(t, true);
    rc = WriteAt(t, static_cast<uint64_t>(position), t.work.data(), n);
  }
  if (rc != 0) {
    for (size_t i = 0; i < keyed; ++i)
      DeleteIsiKey(t, *indexes[i], t.row.data(), t.rowLength, static_cast<uint64_t>(position), stored, false);
    if (allKeyed) {
      for (OdbcAamIndex* x = t.aamList; x && x != aamFailedAt; x = x->next)
        OdbcAamDeleteKeys(t, *x, t.row.data(), t.rowLength, static_cast<uint64_t>(position));
    }
    return rc;
  }
  if (fromList) {
    EraseDRN(fromList->fd, drn);
  } else if (t.deletedIsi && !(t.deletedIsi->fd.Flags2 & kIsiVariableText)) {
    // An appended slot: the index's next record number follows the end of the data file, so that the slot can
    // go to its deleted list later.
    IsiFd& fd = t.deletedIsi->fd;
    uint32_t slot = SlotLength(t, stored);
    uint64_t end = static_cast<uint64_t>(position) + slot;
    uint32_t next = RecordNumberOf(fd, end, slot);
    if (fd.H32(isih::kNextSeqDRN) < next) {
      fd.SetH32(isih::kNextSeqDRN, next);
      fd.Flags1 |= kIsiHeaderDirty;
    }
  }
  t.flags &= static_cast<uint16_t>(~kOdbcInsertPending);
  RowStored(t, static_cast<uint64_t>(position), stored);
  return 0;
}

// Rewrites the current row in place: its stored length is unchanged.
int OdbcUpdateRow(OdbcTable& t) {
  std::vector<OdbcIsiIndex*> changed;
  int rc = 0;
  for (OdbcIsiIndex* x : KeptIndexes(t)) {
    if (!KeysDiffer(*x, t)) continue;
    if ((rc = InsertIsiKey(t, *x, t.row.data(), t.rowLength, t.rowPosition, t.storedLength)) != 0) break;
    changed.push_back(x);
  }
  if (rc == 0) {
    uint32_t n = StoredForm(t, false);
    rc = WriteAt(t, t.rowPosition, t.work.data(), n);
  }
  if (rc != 0) {
    for (OdbcIsiIndex* x : changed)
      DeleteIsiKey(t, *x, t.row.data(), t.rowLength, t.rowPosition, t.storedLength, false);
    return rc;
  }
  int last = 0;
  for (OdbcIsiIndex* x : changed) {
    if (int r = DeleteIsiKey(t, *x, t.oldRow.data(), t.oldRowLength, t.rowPosition, t.storedLength, false)) last = r;
  }
  for (OdbcAamIndex* x = t.aamList; x; x = x->next) {
    if (!OdbcKeysChanged(*x, t)) continue;
    if (int r = OdbcAamDeleteKeys(t, *x, t.oldRow.data(), t.oldRowLength, t.rowPosition)) last = r;
    if (int r = OdbcAamInsertKeys(t, *x, t.row.data(), t.rowLength, t.rowPosition)) last = r;
  }
  RowStored(t, t.rowPosition, t.storedLength);
  return last;
}

// Deletes the current row's keys and zeroes its record. The lock is the caller's.
int OdbcDeleteRow(OdbcTable& t) {
  int last = 0;
  for (OdbcIsiIndex* x : KeptIndexes(t)) {
    if (int r = DeleteIsiKey(t, *x, t.oldRow.data(), t.oldRowLength, t.rowPosition, t.storedLength, true)) last = r;
  }
  for (OdbcAamIndex* x = t.aamList; x; x = x->next) {
    if (int r = OdbcAamDeleteKeys(t, *x, t.oldRow.data(), t.oldRowLength, t.rowPosition)) last = r;
  }
  uint32_t n = SlotLength(t, t.storedLength);
  std::vector<uint8_t> zeros(n, 0);
  if (int r = WriteAt(t, t.rowPosition, zeros.data(), n)) return r;
  return last;
}

}  // namespace

int OdbcReadBytes(OdbcTable& t) {
  t.readBase += t.readCount;
  t.readCount = 0;
  t.readOffset = 0;
  if (FileSeek(t.desc.Handle, t.readBase, SEEK_SET) < 0) return kOdbcSeekFailed;
  int64_t n = FileRead(t.desc.Handle, t.readAhead.data(), t.readAhead.size());
  if (n < 0) return kOdbcReadFailed;
  t.readCount = static_cast<uint32_t>(n);
  return 0;
}

int OdbcDecodeRecord(OdbcTable& t) {
  std::fill(t.row.begin(), t.row.begin() + t.recordLength, ' ');
  int failure = 0;
  uint8_t b = 0;
  // Deleted records are zero bytes.
  for (;;) {
    int p = Peek(t, b, failure);
    if (p < 0) return failure;
    if (p == 0) return kOdbcEndOfData;
    if (b != 0) break;
    ++t.readOffset;
  }
  uint64_t start = t.readBase + t.readOffset;
  uint32_t n = 0;
  bool ended = false;  // by its terminator or its length
  for (;;) {
    if (t.terminatorLength == 0 && n == t.recordLength) {
      ended = true;
      break;
    }
    int p = Peek(t, b, failure);
    if (p < 0) return failure;
    if (p == 0) break;
    ++t.readOffset;
    if (t.terminatorLength == 1 && b == t.terminator[0]) {
      ended = true;
      break;
    }
    if (t.terminatorLength == 2 && b == t.terminator[0]) {
      uint8_t second = 0;
      p = Peek(t, second, failure);
      if (p < 0) return failure;
      if (p == 1 && second == t.terminator[1]) {
        ++t.readOffset;
        ended = true;
        break;
      }
      // A first terminator byte without the second is data.
    }
    if (!Take(t, n, b)) return kOdbcTooLong;
  }
  // The end of the file after no byte of a record is the end of the data; a terminator alone is an empty row.
  if (n == 0 && !ended) return kOdbcEndOfData;
  if (FixedLength(t) && n != t.recordLength) return kOdbcFixedLength;
  t.storedLength = n;
  if (Compressed(t)) {
    uint32_t length = OdbcExpandTabs(t.work.data(), n, t.recordLength, t.row.data());
    if (length > t.recordLength) {
      t.rowLength = 0;
      return kOdbcTooLong;
    }
    t.rowLength = length;
  } else {
    std::memcpy(t.row.data(), t.work.data(), n);
    t.rowLength = n;
  }
  std::memcpy(t.oldRow.data(), t.row.data(), t.rowLength);
  t.oldRowLength = t.rowLength;
  t.rowPosition = start;
  t.hasRow = true;
  return 0;
}

int OdbcReadAt(OdbcTable& t, uint64_t position) {
  t.readBase = position;
  t.readCount = 0;
  t.readOffset = 0;
  if (int r = OdbcReadBytes(t)) return r;
  if (t.readCount == 0) return kOdbcEndOfData;
  if (t.readAhead[0] == 0) return kOdbcDeleted;
  return OdbcDecodeRecord(t);
}

int OdbcReadNextRecord(OdbcTable& t, const uint64_t* position) {
  if (position) {
    int r = OdbcReadAt(t, *position);
    return r == kOdbcDeleted ? kOdbcReadAtDeleted : r;
  }
  if (!t.hasSortQueue) return OdbcDecodeRecord(t);
  for (;;) {
    if (t.sortNext >= t.sortQueue.size()) return kOdbcEndOfData;
    int r = OdbcReadAt(t, t.sortQueue[t.sortNext++]);
    if (r != kOdbcDeleted) return r;
  }
}

uint32_t OdbcCompressSpaces(uint8_t* row, uint32_t length, uint32_t recordLength) {
  // The output never gets ahead of the input, so the row is rewritten in place.
  uint32_t out = 0, column = 0, i = 0;
  while (i < length && out < recordLength) {
    uint8_t c = row[i];
    if (c == kTab) {
      row[out++] = c;
      column = 0;
      ++i;
      continue;
    }
    if (c == ' ') {
      uint32_t toStop = kTabStop - column % kTabStop;
      uint32_t run = 0;
      while (run < toStop && i + run < length && row[i + run] == ' ') ++run;
      if (run == toStop && run >= 2) {
        row[out++] = kTab;
        column = 0;
        i += run;
        continue;
      }
    }
    row[out++] = c;
    ++column;
    ++i;
  }
  return out;
}

uint32_t OdbcExpandTabs(const uint8_t* in, uint32_t length, uint32_t recordLength, uint8_t* out) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (n >= recordLength) return recordLength + 1;
    if (in[i] == kTab) {
      uint32_t blanks = kTabStop - n % kTabStop;
      blanks = std::min(blanks, recordLength - n);
      std::memset(out + n, ' ', blanks);
      n += blanks;
    } else {
      out[n++] = in[i];
    }
  }
  return n;
}

uint32_t OdbcBuildKey(const OdbcIsiIndex& index, const uint8_t* row, uint32_t rowLength, uint8_t* key) {
  const bool upper = index.fd.Flags1 & kIsiUpperKeys;
  uint32_t n = 0;
  for (const OdbcKeySegment& s : index.segments) {
    for (uint32_t i = 0; i < s.length && n < kOdbcMaxKeyLength; ++i) {
      uint32_t column = static_cast<uint32_t>(s.start) - 1 + i;
      uint8_t b = column < rowLength ? row[column] : ' ';
      key[n++] = upper ? IsiUpperKeyByte(b) : b;
    }
  }
  key[n] = 0;
  return n;
}

int OdbcLockData(OdbcTable& t, bool lock) {
  // A selection without locks (0x200) skips its own step locks; row changes always lock.
  if (t.flags & kOdbcNoRegionLocks) return 0;
  if (t.desc.LockRegionLength == 0) return 0;
  if (lock) return FileLockRegion(&t.desc, F_SETLKW, 0, SEEK_SET) == 0 ? 0 : kOdbcLockFailed;
  FileUnlockRegion(&t.desc, 0, SEEK_SET);
  return 0;
}

int OdbcWriteRow(OdbcTable& t) {
  if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
  if (!(t.flags & kOdbcInsertPending) && !t.hasRow) return kOdbcNoRow;
  if (OdbcLockData(t, true)) return kOdbcLockFailed;
  int rc = 0;
  {
    SelectionPlace place(t);
    if (t.flags & kOdbcInsertPending) {
      rc = OdbcInsertRow(t);
    } else {
      if (FixedLength(t) && t.rowLength < t.recordLength) {
        std::memset(t.row.data() + t.rowLength, ' ', t.recordLength - t.rowLength);
        t.rowLength = t.recordLength;
      }
      uint32_t stored = t.rowLength;
      if (Compressed(t)) {
        std::memcpy(t.work.data(), t.row.data(), t.rowLength);
        stored = OdbcCompressSpaces(t.work.data(), t.rowLength, t.recordLength);
      }
      if (!FixedLength(t) && stored != t.storedLength) {
        // Another length: the old record goes and the row is stored as a new one.
        uint64_t oldPosition = t.rowPosition;
        rc = OdbcDeleteRow(t);
        if (rc == 0) rc = OdbcInsertRow(t);
        if (rc != 0) {
          // The old row goes back in as a new record.
          t.rowPosition = oldPosition;
          std::memcpy(t.row.data(), t.oldRow.data(), t.oldRowLength);
          t.rowLength = t.oldRowLength;
          OdbcInsertRow(t);
        }
      } else {
        rc = OdbcUpdateRow(t);
      }
    }
  }
  OdbcLockData(t, false);
  if (t.hasRow) t.writtenInSelection.insert(t.rowPosition);
  if (rc == 0) t.flags &= static_cast<uint16_t>(~kOdbcRowChanged);
  return rc;
}

int OdbcDeleteCurrent(OdbcTable& t) {
  if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
  if (t.flags & kOdbcInsertPending) {
    t.flags &= static_cast<uint16_t>(~(kOdbcInsertPending | kOdbcRowChanged));
    return 0;
  }
  if (!t.hasRow) return kOdbcNoRow;
  if (OdbcLockData(t, true)) return kOdbcLockFailed;
  int rc;
  {
    SelectionPlace place(t);
    rc = OdbcDeleteRow(t);
  }
  OdbcLockData(t, false);
  t.rowLength = 0;
  t.oldRowLength = 0;
  t.storedLength = 0;
  t.hasRow = false;
  return rc;
}

}  // namespace talfm
