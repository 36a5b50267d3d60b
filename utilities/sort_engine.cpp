// The sort phase: the input is read once in 64 KB blocks, records are recognised (terminated or fixed-length,
// deleted records, TAB-compressed blanks), selections applied, and for each record kept a sort item {offset,
// length, transformed key} is built; full memory loads are sorted and written as trains to a temporary file.
#include <fcntl.h>

#include <cstring>

#include "fileio/file_names.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

// SortTrains drives the work. It has CreateSubList fill the item memory, orders the items through
// an index array, has WriteTrain write them out, and finally calls DoFancyMerge. The reading
// functions share BlockPtr, BlockLeft and the block offsets in w.Sort: Peek loads a block when the
// last one is used up, Advance consumes a byte, and SeekInput goes back. ScanRecord passes each
// column to SortKeyByte, which walks the column entries with a cursor, and SortPadKey handles the
// entries left at the record's end. RecordOffset must be the file position of the record about to
// be read, because items and deleted records take their offset from it.
void CondEvalColumnAt(UtilityWork& w, const uint8_t* raw, const uint8_t* rawEnd, uint32_t column,
                      uint32_t pendingBlanks);

namespace {

// SortKeyByte returns key positions, distances and these two codes in one number, so ScanRecord
// must test the codes before it tests for a distance. A distance is kDistance plus the columns to
// skip: at column 5 with the next entry at column 20 the result is 32767 + 15 = 32782, and nothing
// is looked up again before column 20.
constexpr uint32_t kRejected = 65534;
constexpr uint32_t kNoEntries = 65535;
constexpr uint32_t kDistance = 32767;

// Peek returns a byte as 0 to 255, so negative codes cannot be mistaken for data.
constexpr int kByteEnd = -1;
constexpr int kByteFail = -2;

// The index is widened before the multiplication, so that item memory above 4 GB does not wrap in
// 32 bits.
uint8_t* Slot(UtilityWork& w, uint32_t index) { return w.Sort.SortMem + static_cast<size_t>(index) * w.Sort.ItemSize; }
// Sorting moves these four-byte slot numbers and leaves the items themselves in place.
uint32_t* Index(UtilityWork& w) { return reinterpret_cast<uint32_t*>(w.Sort.Pointers); }

// The bytes are stored lowest first whatever the machine's own order; ItemOffset and ItemLength
// read them back the same way. Only 16 bits of the length are kept, which is why CreateSubList
// refuses records whose stored length would pass 65535.
void PutItemHead(uint8_t* item, uint64_t offset, uint32_t length) {
  for (int i = 0; i < 8; ++i) item[i] = static_cast<uint8_t>(offset >> (8 * i));
  item[8] = static_cast<uint8_t>(length);
  item[9] = static_cast<uint8_t>(length >> 8);
}

// Looks at the current byte without consuming it. A call may load a new block over the old one, so
// pointers into InBlock must not be kept across it.
int Peek(UtilityWork& w) {
  if (w.Sort.BlockLeft <= 0) {
    int64_t n = fillInputBuffer(w, w.Files.In);
    if (n < 0) return kByteFail;
    if (n == 0) return kByteEnd;
  }
  return *w.Sort.BlockPtr;
}

// Valid only after Peek has returned a byte, since BlockLeft is not checked here.
void Advance(UtilityWork& w) {
  ++w.Sort.BlockPtr;
  --w.Sort.BlockLeft;
}

// Places the reading at a file position (inside the block in memory, or by reading the block there).
int SeekInput(UtilityWork& w, uint64_t pos) {
  // With the block at offset 65536, position 65546 is simply InBlock + 10. Positions outside the
  // block set NextBlockOffset, from which fillInputBuffer reads. A position at the end of the file
  // is no failure; the next Peek reports the end.
  if (pos >= w.Sort.BlockOffset && pos < w.Sort.BlockOffset + static_cast<uint64_t>(w.Sort.BlockCount)) {
    w.Sort.BlockPtr = w.Sort.InBlock + (pos - w.Sort.BlockOffset);
    w.Sort.BlockLeft = w.Sort.BlockCount - static_cast<int64_t>(pos - w.Sort.BlockOffset);
    return 0;
  }
  w.Sort.NextBlockOffset = pos;
  int64_t n = fillInputBuffer(w, w.Files.In);
  return n < 0 ? -4 : 0;
}

// The end of the bytes readable from the current byte on, with room for a condition literal behind the block.
const uint8_t* LookAheadEnd(UtilityWork& w) {
  // With 300 bytes or more left nothing is read. Otherwise the bytes that follow in the file are
  // placed directly behind the block, so that a comparison can run across its end. BlockCount,
  // BlockLeft and NextBlockOffset stay as they are, and the same bytes are read again as part of
  // the next block.
  if (w.Sort.BlockLeft >= 300) return w.Sort.BlockPtr + w.Sort.BlockLeft;
  uint64_t at = w.Sort.BlockOffset + static_cast<uint64_t>(w.Sort.BlockCount);
  uint8_t* dest = w.Sort.InBlock + w.Sort.BlockCount;
  uint64_t room = kInputBufferSize - static_cast<uint64_t>(w.Sort.BlockCount);
  int64_t got = 0;
  if (FileSeek(w.Files.In, at, SEEK_SET) >= 0) got = FileRead(w.Files.In, dest, room);
  // A failed read only means that the look-ahead stops at the block's end.
  if (got < 0) got = 0;
  return dest + got;
}

// The steps depend on their order: capitals are made before the sequence table is applied, and the
// complement for descending keys comes last so that it reverses the finished value.
uint8_t Transform(UtilityWork& w, const KeyColumn& e, uint8_t b) {
  if ((e.Flags & kColUpper) && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
  if (w.Cmd.IsSort && w.Files.SeqLoaded) b = w.Files.SeqTable[b];
  if (e.Flags & kColRotate) b = static_cast<uint8_t>(b - e.Rotation);
  if (e.Flags & kColNumeric) {
    // After a minus sign each byte becomes 'O' minus itself, so '0' gives 31 and '9' gives 22. All
    // digits of a negative number thus sort below a blank (32) and larger digits sort lower: -13
    // comes before -12, and both come before 12. The sign itself becomes a blank.
    if (w.Sort.Negative) {
      b = static_cast<uint8_t>('O' - b);
    } else if (b == '-') {
      w.Sort.Negative = 1;
      b = ' ';
    }
    // Negative lives across calls, from the sign to the last column of the field, and must end
    // here or it would alter the next numeric field.
    if (e.Flags & kColNumericLast) w.Sort.Negative = 0;
  }
  // 'A' (0x41) becomes 0xBE and 'B' becomes 0xBD, so an ascending comparison puts B first.
  if (e.Flags & kColDescending) b = static_cast<uint8_t>(~b);
  return b;
}

// Selection check of an entry at its column: false when the record is rejected.
// rawEnd null: the bytes readable behind the block are fetched when a condition needs them.
bool SelectionHolds(UtilityWork& w, const KeyColumn& e, uint8_t b, const uint8_t* raw, const uint8_t* rawEnd,
                    uint32_t column, uint32_t pending) {
  // A condition entry has its column evaluated in any case, but the combined result is asked for
  // only at an entry that also carries an equal or differ flag. Condition entries without one let
  // the record pass for now.
  if (e.Flags & kColCondition) {
    CondEvalColumnAt(w, raw, rawEnd ? rawEnd : LookAheadEnd(w), column, pending);
    if (e.Flags & (kColSelectEqual | kColSelectDiffer)) {
      bool list = CondCombine(w) != 0;
      if (e.Flags & kColSelectDiffer) list = !list;
      if (!list) return false;
      ++w.Sort.MatchCount;
    }
    return true;
  }
  // Entries without a selection flag fall through to true and leave MatchCount alone.
  if (e.Flags & kColSelectEqual) {
    if (b != e.Match) return false;
    ++w.Sort.MatchCount;
  } else if (e.Flags & kColSelectDiffer) {
    if (b == e.Match) return false;
    ++w.Sort.MatchCount;
  }
  return true;
}

// One column of a record: the key position stored, a distance to the next entry, rejected or no entries left.
uint32_t SortKeyByte(UtilityWork& w, int& cursor, uint8_t* key, uint32_t column, uint8_t b, const uint8_t* raw,
                     const uint8_t* rawEnd, uint32_t pending) {
  // The cursor is kept by the caller from column to column, so the entries must be in ascending
  // column order and closed by kKeyPositionEnd. Selection entries at this column are checked in
  // turn until one that also supplies a key byte ends the call.
  for (;;) {
    const KeyColumn& e = w.Cmd.Columns[cursor];
    if (e.KeyPosition == kKeyPositionEnd) return kNoEntries;
    if (e.Column < column) {
      ++cursor;
      continue;
    }
    if (e.Column > column) return kDistance + (e.Column - column);
    if (!SelectionHolds(w, e, b, raw, rawEnd, column, pending)) {
      // The counters are cleared so that a rejected record leaves nothing behind from its partial
      // match.
      w.Sort.MatchCount = 0;
      w.Sort.Negative = 0;
      return kRejected;
    }
    ++cursor;
    if (e.Flags & kColKey) {
      key[e.KeyPosition] = Transform(w, e, b);
      return e.KeyPosition;
    }
  }
}

// The entries beyond the record's end: blanks for the key bytes, selections decided against blanks.
bool SortPadKey(UtilityWork& w, int& cursor, uint8_t* key, const uint8_t* eorPtr, const uint8_t* eorEnd) {
  // Goes on from the entry where ScanRecord's cursor stopped. Each entry is tested at its own
  // column, while the raw pointer stays on the terminator.
  for (;;) {
    const KeyColumn& e = w.Cmd.Columns[cursor];
    if (e.KeyPosition == kKeyPositionEnd) return true;
    if (!SelectionHolds(w, e, ' ', eorPtr, eorEnd, e.Column, 0)) {
      w.Sort.MatchCount = 0;
      return false;
    }
    if (e.Flags & kColKey) {
      uint8_t b = ' ';
      if (w.Cmd.IsSort && (e.Flags & kColDescending)) b = static_cast<uint8_t>(-static_cast<int>(b));
      key[e.KeyPosition] = b;
    }
    ++cursor;
  }
}

int CompareIndexed(UtilityWork& w, uint32_t a, uint32_t b) { return CompareItems(w, Slot(w, a), Slot(w, b)); }

void ShellSortItems(UtilityWork& w, uint32_t* v, uint32_t n) {
  // For 10 items the gaps are 5, 2 and 1; the last pass is a plain insertion sort over nearly
  // ordered items.
  for (uint32_t gap = n / 2; gap > 0; gap /= 2) {
    for (uint32_t i = gap; i < n; ++i) {
      uint32_t t = v[i];
      uint32_t j = i;
      // CompareItems never reports equality, as equal keys are ordered by file offset. Neither
      // sort method has to be stable for duplicates to keep their input order.
      while (j >= gap && CompareIndexed(w, v[j - gap], t) > 0) {
        v[j] = v[j - gap];
        j -= gap;
      }
      v[j] = t;
    }
  }
}

void QuickSortItems(UtilityWork& w, uint32_t* v, int64_t first, int64_t last) {
  while (last - first >= 1) {
    int64_t mid = first + (last - first) / 2;
    // The middle item is taken as pivot so that input already in order splits evenly instead of
    // one item at a time.
    std::swap(v[first], v[mid]);
    int64_t front = first;
    for (int64_t i = first + 1; i <= last; ++i) {
      // Items from first + 1 up to front are those below the pivot. With 2 8 5 9 1 the pivot 5
      // moves to the front, giving 5 8 2 9 1; the loop makes it 5 2 1 9 8, and the final swap
      // gives 1 2 5 9 8 with 5 in its place.
      if (CompareIndexed(w, v[i], v[first]) < 0) std::swap(v[++front], v[i]);
    }
    std::swap(v[first], v[front]);
    // The smaller side by recursion, the larger by the loop: the depth stays logarithmic.
    if (front - first < last - front) {
      QuickSortItems(w, v, first, front - 1);
      first = front + 1;
    } else {
      QuickSortItems(w, v, front + 1, last);
      last = front - 1;
    }
  }
}

// Sorts the items of the train in memory (count real items, the end marker behind them).
void SortItems(UtilityWork& w, uint32_t count) {
  uint32_t* v = Index(w);
  // The loop includes count itself, so the end marker's slot also gets a number and Pointers needs
  // room for count + 1 entries.
  for (uint32_t i = 0; i <= count; ++i) v[i] = i;
  if (count < 2) return;
  if (w.Cmd.SortMethod == 1) {
    QuickSortItems(w, v, 0, static_cast<int64_t>(count) - 1);
  } else {
    ShellSortItems(w, v, count);
  }
}

// TrainCount is the number of the train being written; SortTrains raises it after a successful
// return.
int WriteTrain(UtilityWork& w, uint32_t count) {
  FileHandle out = w.Files.Tmp[w.Merge.TmpWrite];
  uint32_t* v = Index(w);
  if (!w.Sort.HaveLastWritten) {
    // When the last item written sorts after the first one here, the old train is closed with an
    // all-ones item and a new start is recorded. Otherwise this load simply continues the old
    // train, and the decrement cancels the caller's increment. Last key M followed by first key N
    // gives one train, M followed by A gives two.
    w.Sort.Trains[0] = 0;
  } else if (count > 0 && CompareItems(w, w.Sort.LastWritten, Slot(w, v[0])) > 0) {
    std::memset(w.Sort.WorkName, 0xFF, w.Sort.ItemSize);
    if (OutWrite(w.Buffer, out, w.Sort.WorkName, w.Sort.ItemSize)) return -1;
    w.Sort.TrainWritePos += w.Sort.ItemSize;
    w.Sort.Trains[w.Sort.TrainCount] = w.Sort.TrainWritePos;
  } else {
    --w.Sort.TrainCount;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (OutWrite(w.Buffer, out, Slot(w, v[i]), w.Sort.ItemSize)) return -1;
  }
  w.Sort.TrainWritePos += static_cast<uint64_t>(count) * w.Sort.ItemSize;
  if (OutFlush(w.Buffer, out)) return -1;
  if (count > 0) {
    // A copy is needed because the item memory is filled again before the next comparison.
    std::memcpy(w.Sort.LastWritten, Slot(w, v[count - 1]), w.Sort.ItemSize);
    w.Sort.HaveLastWritten = 1;
  }
  return 0;
}

// Skips a run of NUL bytes where a record starts; INDEX counts the deleted records in it.
int SkipDeleted(UtilityWork& w) {
  // The caller has seen a NUL at RecordOffset, so the run holds at least one byte; the rounding
  // further down relies on that.
  uint64_t runStart = w.Sort.RecordOffset;
  uint64_t run = 0;
  for (;;) {
    int b = Peek(w);
    if (b == kByteFail) return -4;
    // The end of the input also stops the loop here, as its code is not zero.
    if (b != 0) break;
    // Whole stretches of NUL bytes inside the block at once.
    uint8_t* p = w.Sort.BlockPtr;
    uint8_t* end = p + w.Sort.BlockLeft;
    while (p < end && *p == 0) ++p;
    uint64_t n = static_cast<uint64_t>(p - w.Sort.BlockPtr);
    w.Sort.BlockPtr = p;
    w.Sort.BlockLeft -= static_cast<int64_t>(n);
    run += n;
  }
  uint32_t rl = w.Rec.RecordLength;
  if (w.Cmd.Fixed) {
    // With records of 100 bytes and a run of 250 there are two deleted records. The offset moves
    // on by 200, and the reading goes back 50 bytes so that ScanRecord gets the remaining NUL
    // bytes as data. A record length of zero counts no deleted records.
    uint64_t whole = rl ? run / rl : 0;
    if (w.Cmd.IsIndex) {
      for (uint64_t i = 0; i < whole; ++i) {
        // The offset is set before each call because IndexAddDeleted is handed nothing but w.
        w.Sort.RecordOffset = runStart + i * rl;
        ++w.Sort.DeletedCount;
        if (IndexAddDeleted(w)) return -8;
      }
    }
    w.Sort.RecordOffset = runStart + whole * rl;
    if (whole * rl != run) {
      // The run ends inside a record: those NUL bytes are the record's data.
      if (SeekInput(w, w.Sort.RecordOffset) < 0) return -4;
    }
    return 0;
  }
  if (w.Cmd.IsIndex && !w.Cmd.Variable && rl > 0) {
    // The count is rounded up: at length 100 a run of 200 gives 2 and a run of 250 gives 3. In the
    // second case the remainder also marks the file as badly formed, with the message shown once.
    uint64_t count = 1 + (run - 1) / rl;
    for (uint64_t i = 0; i < count; ++i) {
      w.Sort.RecordOffset = runStart + i * rl;
      ++w.Sort.DeletedCount;
      if (IndexAddDeleted(w)) return -8;
    }
    if (run % rl != 0) {
      if (w.Cmd.Verbose && !w.Sort.VarAfterDeletedShown) {
        UtlMessage("\nCreateSubList(1): Variable record detected after deleted record!\n");
      }
      w.Sort.VarAfterDeletedShown = 1;
      w.Sort.FlagVarAfterDeleted = 1;
      w.Sort.FlagBadFormat = 1;
    }
  }
  w.Sort.RecordOffset = runStart + run;
  return 0;
}

// One record's bytes through the key extraction. Sets the record's column count and raw byte counts.
struct RecordScan {
  // Columns are counted after TAB expansion, data bytes as they stand in the file. A record that
  // is a single TAB has 8 columns and 1 data byte.
  uint32_t columns = 0;
  uint64_t dataBytes = 0;
  uint32_t eorBytes = 0;
  // A rejected record is still read to its end, because only there does the next one begin.
  bool rejected = false;
  bool ended = false;  // the file ended inside the record
};

// Leaves the reading just behind the record and its terminator. Returns -4 when reading fails and
// -5 when a fixed-length record does not end with the expected terminator.
int ScanRecord(UtilityWork& w, uint8_t* key, RecordScan& s) {
  int cursor = 0;
  bool done = false;
  uint32_t skipUntil = 0;
  const bool expand = w.Cmd.ExpandBlanks && !w.Cmd.Fixed;
  const uint64_t fixedLength = w.Rec.RecordLength;
  auto column = [&](uint8_t b, const uint8_t* raw, uint32_t pending) {
    // Saves the lookup for columns that no entry refers to.
    if (done || s.columns < skipUntil) return;
    uint32_t r = SortKeyByte(w, cursor, key, s.columns, b, raw, nullptr, pending);
    if (r == kRejected) {
      s.rejected = true;
      done = true;
    } else if (r == kNoEntries) {
      done = true;
    } else if (r > kDistance) {
      skipUntil = s.columns + (r - kDistance);
    }
  };
  for (;;) {
    // A fixed-length record ends by count alone, so terminator bytes inside it are data.
    if (w.Cmd.Fixed && s.dataBytes >= fixedLength) break;
    int b = Peek(w);
    if (b == kByteFail) return -4;
    if (b == kByteEnd) {
      s.ended = true;
      break;
    }
    // Only the first terminator byte decides; whether the second one follows is checked after the
    // key is complete.
    if (!w.Cmd.Fixed && b == w.Rec.Eor[0]) break;
    // With TAB expansion the bytes must still be looked at singly, since the column count depends
    // on where each TAB stands.
    if (done && !expand) {
      // Nothing more to extract: the rest of the record in the block at once.
      uint8_t* p = w.Sort.BlockPtr;
      int64_t n = w.Sort.BlockLeft;
      if (w.Cmd.Fixed) {
        uint64_t want = fixedLength - s.dataBytes;
        if (static_cast<uint64_t>(n) > want) n = static_cast<int64_t>(want);
      } else {
        uint8_t* eor = static_cast<uint8_t*>(std::memchr(p, w.Rec.Eor[0], static_cast<size_t>(n)));
        // The current byte is not a terminator and a fixed record still wants bytes, so n is at
        // least 1 and the loop advances on each turn.
        if (eor) n = eor - p;
      }
      w.Sort.BlockPtr += n;
      w.Sort.BlockLeft -= n;
      s.dataBytes += static_cast<uint64_t>(n);
      s.columns += static_cast<uint32_t>(n);
      continue;
    }
    if (b == '\t' && expand) {
      w.Sort.TabSeen = 1;
      // The TAB is consumed first so that the raw pointer handed on is the byte behind it, with n
      // - k blanks still standing before that byte.
      Advance(w);
      ++s.dataBytes;
      // TAB stops are every 8 columns: at column 5 the TAB gives 3 blanks, at column 8 it gives 8.
      uint32_t n = 8 - s.columns % 8;
      for (uint32_t k = 0; k < n; ++k) {
        column(' ', w.Sort.BlockPtr, n - k);
        ++s.columns;
      }
      continue;
    }
    column(static_cast<uint8_t>(b), w.Sort.BlockPtr, 0);
    Advance(w);
    ++s.dataBytes;
    ++s.columns;
  }
  // The terminator.
  const uint8_t* eorPtr = w.Rec.Eor;
  const uint8_t* eorEnd = w.Rec.Eor + (w.Rec.EorLength ? w.Rec.EorLength : 1);
  if (!w.Cmd.Fixed && !s.ended) {
    // Conditions are given the terminator as it stands in the block together with the bytes behind
    // it; otherwise the copy in w.Rec serves.
    if (w.Cmd.ConditionCount) {
      eorEnd = LookAheadEnd(w);
      eorPtr = w.Sort.BlockPtr;
    }
  }
  // Must come before the terminator is consumed, because eorPtr may point at it in the block and
  // the Peek below may load another block over it.
  if (!done) {
    if (!SortPadKey(w, cursor, key, eorPtr, eorEnd)) s.rejected = true;
  }
  if (!w.Cmd.Fixed && !s.ended) {
    Advance(w);
    s.eorBytes = 1;
    if (w.Rec.EorLength == 2) {
      int b = Peek(w);
      if (b == kByteFail) return -4;
      // When another byte follows, it belongs to the next record and eorBytes stays 1.
      if (b == w.Rec.Eor[1]) {
        Advance(w);
        s.eorBytes = 2;
      }
    }
  }
  if (w.Cmd.Fixed && w.Cmd.FixedEor && !s.ended) {
    // The record's last bytes must be its terminator.
    uint64_t at = w.Sort.RecordOffset + fixedLength - w.Rec.FileEorLength;
    uint8_t tail[2] = {};
    bool ok = false;
    // For a record of 80 bytes at offset 0 with a two-byte terminator this looks at bytes 78 and
    // 79. If they are not both in the current block they are read from the file, which does not
    // disturb the reading because fillInputBuffer seeks before each read.
    if (at >= w.Sort.BlockOffset &&
        at + w.Rec.FileEorLength <= w.Sort.BlockOffset + static_cast<uint64_t>(w.Sort.BlockCount)) {
      std::memcpy(tail, w.Sort.InBlock + (at - w.Sort.BlockOffset), w.Rec.FileEorLength);
      ok = true;
    } else if (FileSeek(w.Files.In, at, SEEK_SET) >= 0 &&
               FileRead(w.Files.In, tail, w.Rec.FileEorLength) == w.Rec.FileEorLength) {
      ok = true;
    }
    if (!ok || std::memcmp(tail, w.Rec.Eor, w.Rec.FileEorLength) != 0) return -5;
  }
  return 0;
}

}  // namespace

uint64_t ItemOffset(const uint8_t* item) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | item[i];
  return v;
}

uint16_t ItemLength(const uint8_t* item) { return static_cast<uint16_t>(item[8] | (item[9] << 8)); }

// Only the offset field is compared. All ones cannot be a real offset, as file positions here come
// from signed 64-bit sizes.
bool IsEndMarker(const uint8_t* item) {
  static const uint8_t kOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return std::memcmp(item, kOnes, 8) == 0;
}

int CompareItems(const UtilityWork& w, const uint8_t* a, const uint8_t* b) {
  // Keys compare as unsigned bytes, which the transformed and complemented values require.
  int c = std::memcmp(a + kItemKey, b + kItemKey, w.Cmd.KeyLength);
  if (c != 0) return c < 0 ? -1 : 1;
  return ItemOffset(a) <= ItemOffset(b) ? -1 : 1;
}

// Halves the request until it is granted: 40000 is tried, then 20000, then 10000, and 5000 is
// below the limit and gives 0. The caller must go by the size returned, not the one it asked for.
uint64_t SortAllocMemory(UtilityWork& w, uint64_t request) {
  while (request >= 8192) {
    w.Sort.SortMem = static_cast<uint8_t*>(HookAlloc(request));
    if (w.Sort.SortMem) {
      w.Sort.SortMemSize = request;
      return request;
    }
    request /= 2;
  }
  return 0;
}

int64_t fillInputBuffer(UtilityWork& w, FileHandle handle) {
  w.Sort.BlockPtr = w.Sort.InBlock;
  for (int retries = 3;; --retries) {
    int64_t n = -1;
    // One byte more than a block is asked for. If it arrives, the block is full and more follows;
    // the extra byte is read again with the next block.
    if (FileSeek(handle, w.Sort.NextBlockOffset, SEEK_SET) >= 0) n = FileRead(handle, w.Sort.InBlock, kBlockSize + 1);
    int64_t count = n;
    bool dropped = false;
    bool ok = false;
    if (n == kBlockSize + 1) {
      count = kBlockSize;
      ok = true;
    } else if (n >= 0) {
      // A last byte of 26 is not counted as data in terminated files. The next read finds it
      // alone, drops it again and so reports the end.
      if (n > 0 && w.Sort.InBlock[n - 1] == 26 && !w.Cmd.Fixed) {
        --count;
        dropped = true;
      }
      int64_t size = FileSeek(handle, 0, SEEK_END);
      // A short read is accepted only when it reaches exactly to the end of the file. In a file of
      // 65546 bytes the second read, at 65536, must return 10.
      ok = size >= 0 && static_cast<uint64_t>(size) >= w.Sort.NextBlockOffset &&
           count == static_cast<int64_t>(static_cast<uint64_t>(size) - w.Sort.NextBlockOffset) - (dropped ? 1 : 0);
    }
    if (ok) {
      // The offsets move only after a good read, so each of the up to four attempts reads the same
      // position.
      w.Sort.BlockOffset = w.Sort.NextBlockOffset;
      w.Sort.NextBlockOffset += static_cast<uint64_t>(count);
      w.Sort.BlockCount = count;
      w.Sort.BlockLeft = count;
      return count;
    }
    if (retries == 0) {
      if (w.Cmd.Verbose) UtlMessage("\nfillInputBuffer(1): Invalid number of bytes read!\n");
      w.Sort.BlockLeft = 0;
      return -4;
    }
    if (w.Cmd.Verbose) {
      UtlMessagef("\nfillInputBuffer(2):\n Retry:%d  At location:0x%.8lX  Bytes read was:%d Should be:%d\n", retries,
                  static_cast<unsigned long>(w.Sort.NextBlockOffset & 0xFFFFFFFFu), static_cast<int>(n), 65536);
    }
  }
}

// One train: 0 full (more input follows), -1 input ended, or a failure code.
static int CreateSubList(UtilityWork& w, uint32_t& count) {
  // One slot is held back for the end marker.
  w.Sort.ItemsLeft = w.Sort.ItemsPerTrain - 1;
  count = 0;
  uint8_t* slot = Slot(w, 0);
  for (;;) {
    // Selection counts, the numeric sign and the conditions belong to a single record.
    w.Sort.MatchCount = 0;
    w.Sort.Negative = 0;
    CondReset(w);
    int b = Peek(w);
    if (b == kByteFail) return -4;
    if (b == kByteEnd) break;
    if (b == 0) {
      int r = SkipDeleted(w);
      if (r) return r;
      b = Peek(w);
      if (b == kByteFail) return -4;
      if (b == kByteEnd) break;
      // Only a fixed-length record can still begin with NUL here, when the run ended inside it; it
      // is scanned as data.
      if (b == 0 && !w.Cmd.Fixed) continue;
    }
    if (b == 26 && !w.Cmd.Fixed) break;
    uint8_t* key = slot + kItemKey;
    // Key positions that no column fills stay blank.
    std::memset(key, ' ', w.Cmd.KeyLength);
    RecordScan s;
    int r = ScanRecord(w, key, s);
    if (r) return r;
    ++w.Sort.ReadCount;
    if (w.Cmd.IsIndex) {
      // The first record settles the length for an index. A fixed length must match the given one;
      // a variable length is at least the given one, or 256 without one. With a two-byte
      // terminator and no given length, a first record of 300 columns gives 302 and one of 100
      // gives 258.
      if (w.Sort.ReadCount == 1) {
        w.Sort.FoundLength = s.columns;
        uint32_t given = w.Rec.GivenLength > w.Rec.EorLength ? w.Rec.GivenLength - w.Rec.EorLength : 0;
        if (!w.Cmd.Variable) {
          if (w.Rec.GivenLength && s.columns != given) return -6;
          w.Rec.RecordLength = s.columns;
        } else {
          if (w.Rec.GivenLength && s.columns > given) return -7;
          uint32_t least = w.Rec.GivenLength ? given : 256;
          w.Rec.RecordLength = s.columns > least ? s.columns : least;
        }
        w.Rec.RecordLength += w.Rec.EorLength;
      }
      if (w.Cmd.SpaceCompressed && !w.Cmd.Fixed && s.columns + w.Rec.EorLength > w.Rec.RecordLength) {
        if (w.Cmd.Verbose && !w.Sort.LongShown) {
          UtlMessagef("\nCreateSubList(1):\n1st Long Rec Length:%d at LFA:0x%.8lX Max Allowed RecordLength:%d!\n",
                      static_cast<int>(s.columns), static_cast<unsigned long>(w.Sort.RecordOffset & 0xFFFFFFFFu),
                      static_cast<int>(w.Rec.RecordLength));
        }
        w.Sort.LongShown = 1;
        w.Sort.FlagBadFormat = 1;
      }
    }
    // Keeps the length with its terminator within the item's 16 bits.
    if (s.dataBytes > 65535 - w.Rec.EorLength) return -161;
    // The stored length counts a terminator missing at the end of the file as if it were there.
    uint32_t stored = static_cast<uint32_t>(s.dataBytes);
    if (!w.Cmd.Fixed) {
      // With a two-byte terminator, 80 data bytes cut off by the end of the file are stored as 82.
      // If just the first terminator byte is found and other data follows, 81 is stored.
      bool full = s.ended || s.eorBytes == w.Rec.EorLength || Peek(w) == kByteEnd;
      stored += full ? w.Rec.EorLength : s.eorBytes;
    }
    PutItemHead(slot, w.Sort.RecordOffset, stored);
    bool keep;
    if (w.Cmd.IsSort) {
      if (stored > w.Sort.LongestRecord) w.Sort.LongestRecord = stored;
      // Here rejected records are kept and take the key of the last selected one, so they travel
      // with it, in input order through the offset. Those before the first selected record get the
      // zeros set in SortTrains.
      if (w.Cmd.SelectionKind == 'p' || w.Cmd.SelectionKind == 'P') {
        if (!s.rejected) {
          std::memcpy(w.Sort.LastSelectedKey, key, w.Cmd.KeyLength);
        } else {
          std::memcpy(key, w.Sort.LastSelectedKey, w.Cmd.KeyLength);
        }
        keep = true;
      } else {
        keep = !s.rejected;
      }
    } else {
      keep = !s.rejected;
    }
    // Uses the bytes really read, not the stored length, which may count a terminator that is not
    // in the file.
    w.Sort.RecordOffset += s.dataBytes + s.eorBytes;
    // A record not kept leaves slot unchanged, and the next record overwrites its item.
    if (keep) {
      slot += w.Sort.ItemSize;
      ++count;
      if (--w.Sort.ItemsLeft == 0) {
        std::memset(slot, 0xFF, w.Sort.ItemSize);
        return 0;
      }
    }
  }
  std::memset(slot, 0xFF, w.Sort.ItemSize);
  return -1;
}

int SortTrains(UtilityWork& w) {
  if (w.Cmd.IsSort) std::memset(w.Sort.LastSelectedKey, 0, sizeof w.Sort.LastSelectedKey);
  w.Sort.TrainCount = 0;
  w.Sort.TrainWritePos = 0;
  w.Sort.HaveLastWritten = 0;
  bool written = false;
  uint32_t count = 0;
  for (uint32_t turn = 1;; ++turn) {
    if (UtlStopRequested() || (turn % 6 == 0 && HookProgress(kProgressLine, "", 0))) {
      return UtlCanceled();
    }
    int r = CreateSubList(w, count);
    if (r < -1) return r;
    if (w.Cmd.IsIndex && w.Sort.ReadCount > 4294967296ull) {
      UtlMessage("\nToo many records to index\n");
      return -156;
    }
    SortItems(w, count);
    // If the first load already holds the whole input, nothing is written here and the single
    // train is written after the loop without progress output.
    if (r == 0 || written) {
      if (WriteTrain(w, count)) {
        return -158;
      }
      ++w.Sort.TrainCount;
      written = true;
      // Stopping at the limit keeps TrainCount, which WriteTrain uses as an index into Trains,
      // below TrainLimit.
      if (w.Sort.TrainCount >= w.Cmd.TrainLimit) {
        UtlMessage("\nToo many sort trains\n");
        return -156;
      }
      if (UtlProgressf("Sort train %u\r", w.Sort.TrainCount)) {
        return UtlCanceled();
      }
    }
    if (r != 0) break;
  }
  w.Sort.RecordCount = 0;
  if (!written) {
    if (WriteTrain(w, count)) {
      return -158;
    }
    ++w.Sort.TrainCount;
  } else {
    UtlProgress("\n");
  }
  // WriteTrain puts a marker only between trains, so the last one is closed here before
  // DoFancyMerge reads them.
  std::memset(w.Sort.WorkName, 0xFF, w.Sort.ItemSize);
  FileHandle out = w.Files.Tmp[w.Merge.TmpWrite];
  if (OutWrite(w.Buffer, out, w.Sort.WorkName, w.Sort.ItemSize) || OutFlush(w.Buffer, out)) {
    return -158;
  }
  int r = DoFancyMerge(w);
  if (r) return r;
  if (w.Cmd.IsSort) {
    UtlMessagef("%llu records\n", static_cast<unsigned long long>(w.Sort.RecordCount));
  } else {
    UtlMessagef("%llu records, %lu deleted entries\n", static_cast<unsigned long long>(w.Sort.RecordCount),
                static_cast<unsigned long>(w.Sort.DeletedCount));
  }
  return 0;
}

}  // namespace talfm
