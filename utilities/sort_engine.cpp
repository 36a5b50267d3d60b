// The sort phase: the input is read once in 64 KB blocks, records are recognised (terminated or fixed-length,
// deleted records, TAB-compressed blanks), selections applied, and for each record kept a sort item {offset,
// length, transformed key} is built; full memory loads are sorted and written as trains to a temporary file.
#include <fcntl.h>

#include <cstring>

#include "fileio/file_names.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

void CondEvalColumnAt(UtilityWork& w, const uint8_t* raw, const uint8_t* rawEnd, uint32_t column,
                      uint32_t pendingBlanks);

namespace {

constexpr uint32_t kRejected = 65534;
constexpr uint32_t kNoEntries = 65535;
constexpr uint32_t kDistance = 32767;

constexpr int kByteEnd = -1;
constexpr int kByteFail = -2;

uint8_t* Slot(UtilityWork& w, uint32_t index) { return w.SortMem + static_cast<size_t>(index) * w.ItemSize; }
uint32_t* Index(UtilityWork& w) { return reinterpret_cast<uint32_t*>(w.Pointers); }

void PutItemHead(uint8_t* item, uint64_t offset, uint32_t length) {
  for (int i = 0; i < 8; ++i) item[i] = static_cast<uint8_t>(offset >> (8 * i));
  item[8] = static_cast<uint8_t>(length);
  item[9] = static_cast<uint8_t>(length >> 8);
}

int Peek(UtilityWork& w) {
  if (w.BlockLeft <= 0) {
    int64_t n = fillInputBuffer(w, w.In);
    if (n < 0) return kByteFail;
    if (n == 0) return kByteEnd;
  }
  return *w.BlockPtr;
}

void Advance(UtilityWork& w) {
  ++w.BlockPtr;
  --w.BlockLeft;
}

// Places the reading at a file position (inside the block in memory, or by reading the block there).
int SeekInput(UtilityWork& w, uint64_t pos) {
  if (pos >= w.BlockOffset && pos < w.BlockOffset + static_cast<uint64_t>(w.BlockCount)) {
    w.BlockPtr = w.InBlock + (pos - w.BlockOffset);
    w.BlockLeft = w.BlockCount - static_cast<int64_t>(pos - w.BlockOffset);
    return 0;
  }
  w.NextBlockOffset = pos;
  int64_t n = fillInputBuffer(w, w.In);
  return n < 0 ? -4 : 0;
}

// The end of the bytes readable from the current byte on, with room for a condition literal behind the block.
const uint8_t* LookAheadEnd(UtilityWork& w) {
  if (w.BlockLeft >= 300) return w.BlockPtr + w.BlockLeft;
  uint64_t at = w.BlockOffset + static_cast<uint64_t>(w.BlockCount);
  uint8_t* dest = w.InBlock + w.BlockCount;
  uint64_t room = kInputBufferSize - static_cast<uint64_t>(w.BlockCount);
  int64_t got = 0;
  if (FileSeek(w.In, at, SEEK_SET) >= 0) got = FileRead(w.In, dest, room);
  if (got < 0) got = 0;
  return dest + got;
}

uint8_t Transform(UtilityWork& w, const KeyColumn& e, uint8_t b) {
  if ((e.Flags & kColUpper) && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
  if (w.IsSort && w.SeqLoaded) b = w.SeqTable[b];
  if (e.Flags & kColRotate) b = static_cast<uint8_t>(b - e.Rotation);
  if (e.Flags & kColNumeric) {
    if (w.Negative) {
      b = static_cast<uint8_t>('O' - b);
    } else if (b == '-') {
      w.Negative = 1;
      b = ' ';
    }
    if (e.Flags & kColNumericLast) w.Negative = 0;
  }
  if (e.Flags & kColDescending) b = static_cast<uint8_t>(~b);
  return b;
}

// Selection check of an entry at its column: false when the record is rejected.
// rawEnd null: the bytes readable behind the block are fetched when a condition needs them.
bool SelectionHolds(UtilityWork& w, const KeyColumn& e, uint8_t b, const uint8_t* raw, const uint8_t* rawEnd,
                    uint32_t column, uint32_t pending) {
  if (e.Flags & kColCondition) {
    CondEvalColumnAt(w, raw, rawEnd ? rawEnd : LookAheadEnd(w), column, pending);
    if (e.Flags & (kColSelectEqual | kColSelectDiffer)) {
      bool list = CondCombine(w) != 0;
      if (e.Flags & kColSelectDiffer) list = !list;
      if (!list) return false;
      ++w.MatchCount;
    }
    return true;
  }
  if (e.Flags & kColSelectEqual) {
    if (b != e.Match) return false;
    ++w.MatchCount;
  } else if (e.Flags & kColSelectDiffer) {
    if (b == e.Match) return false;
    ++w.MatchCount;
  }
  return true;
}

// One column of a record: the key position stored, a distance to the next entry, rejected or no entries left.
uint32_t SortKeyByte(UtilityWork& w, int& cursor, uint8_t* key, uint32_t column, uint8_t b, const uint8_t* raw,
                     const uint8_t* rawEnd, uint32_t pending) {
  for (;;) {
    const KeyColumn& e = w.Columns[cursor];
    if (e.KeyPosition == kKeyPositionEnd) return kNoEntries;
    if (e.Column < column) {
      ++cursor;
      continue;
    }
    if (e.Column > column) return kDistance + (e.Column - column);
    if (!SelectionHolds(w, e, b, raw, rawEnd, column, pending)) {
      w.MatchCount = 0;
      w.Negative = 0;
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
  for (;;) {
    const KeyColumn& e = w.Columns[cursor];
    if (e.KeyPosition == kKeyPositionEnd) return true;
    if (!SelectionHolds(w, e, ' ', eorPtr, eorEnd, e.Column, 0)) {
      w.MatchCount = 0;
      return false;
    }
    if (e.Flags & kColKey) {
      uint8_t b = ' ';
      if (w.IsSort && (e.Flags & kColDescending)) b = static_cast<uint8_t>(-static_cast<int>(b));
      key[e.KeyPosition] = b;
    }
    ++cursor;
  }
}

int CompareIndexed(UtilityWork& w, uint32_t a, uint32_t b) { return CompareItems(w, Slot(w, a), Slot(w, b)); }

void ShellSortItems(UtilityWork& w, uint32_t* v, uint32_t n) {
  for (uint32_t gap = n / 2; gap > 0; gap /= 2) {
    for (uint32_t i = gap; i < n; ++i) {
      uint32_t t = v[i];
      uint32_t j = i;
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
    std::swap(v[first], v[mid]);
    int64_t front = first;
    for (int64_t i = first + 1; i <= last; ++i) {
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
  for (uint32_t i = 0; i <= count; ++i) v[i] = i;
  if (count < 2) return;
  if (w.SortMethod == 1) {
    QuickSortItems(w, v, 0, static_cast<int64_t>(count) - 1);
  } else {
    ShellSortItems(w, v, count);
  }
}

int WriteTrain(UtilityWork& w, uint32_t count) {
  FileHandle out = w.Tmp[w.TmpWrite];
  uint32_t* v = Index(w);
  if (!w.HaveLastWritten) {
    w.Trains[0] = 0;
  } else if (count > 0 && CompareItems(w, w.LastWritten, Slot(w, v[0])) > 0) {
    std::memset(w.WorkName, 0xFF, w.ItemSize);
    if (OutWrite(w, out, w.WorkName, w.ItemSize)) return -1;
    w.TrainWritePos += w.ItemSize;
    w.Trains[w.TrainCount] = w.TrainWritePos;
  } else {
    --w.TrainCount;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (OutWrite(w, out, Slot(w, v[i]), w.ItemSize)) return -1;
  }
  w.TrainWritePos += static_cast<uint64_t>(count) * w.ItemSize;
  if (OutFlush(w, out)) return -1;
  if (count > 0) {
    std::memcpy(w.LastWritten, Slot(w, v[count - 1]), w.ItemSize);
    w.HaveLastWritten = 1;
  }
  return 0;
}

// Skips a run of NUL bytes where a record starts; INDEX counts the deleted records in it.
int SkipDeleted(UtilityWork& w) {
  uint64_t runStart = w.RecordOffset;
  uint64_t run = 0;
  for (;;) {
    int b = Peek(w);
    if (b == kByteFail) return -4;
    if (b != 0) break;
    // Whole stretches of NUL bytes inside the block at once.
    uint8_t* p = w.BlockPtr;
    uint8_t* end = p + w.BlockLeft;
    while (p < end && *p == 0) ++p;
    uint64_t n = static_cast<uint64_t>(p - w.BlockPtr);
    w.BlockPtr = p;
    w.BlockLeft -= static_cast<int64_t>(n);
    run += n;
  }
  uint32_t rl = w.RecordLength;
  if (w.Fixed) {
    uint64_t whole = rl ? run / rl : 0;
    if (w.IsIndex) {
      for (uint64_t i = 0; i < whole; ++i) {
        w.RecordOffset = runStart + i * rl;
        ++w.DeletedCount;
        if (IndexAddDeleted(w)) return -8;
      }
    }
    w.RecordOffset = runStart + whole * rl;
    if (whole * rl != run) {
      // The run ends inside a record: those NUL bytes are the record's data.
      if (SeekInput(w, w.RecordOffset) < 0) return -4;
    }
    return 0;
  }
  if (w.IsIndex && !w.Variable && rl > 0) {
    uint64_t count = 1 + (run - 1) / rl;
    for (uint64_t i = 0; i < count; ++i) {
      w.RecordOffset = runStart + i * rl;
      ++w.DeletedCount;
      if (IndexAddDeleted(w)) return -8;
    }
    if (run % rl != 0) {
      if (w.Verbose && !w.VarAfterDeletedShown) {
        UtlMessage("\nCreateSubList(1): Variable record detected after deleted record!\n");
      }
      w.VarAfterDeletedShown = 1;
      w.FlagVarAfterDeleted = 1;
      w.FlagBadFormat = 1;
    }
  }
  w.RecordOffset = runStart + run;
  return 0;
}

// One record's bytes through the key extraction. Sets the record's column count and raw byte counts.
struct RecordScan {
  uint32_t columns = 0;
  uint64_t dataBytes = 0;
  uint32_t eorBytes = 0;
  bool rejected = false;
  bool ended = false;  // the file ended inside the record
};

int ScanRecord(UtilityWork& w, uint8_t* key, RecordScan& s) {
  int cursor = 0;
  bool done = false;
  uint32_t skipUntil = 0;
  const bool expand = w.ExpandBlanks && !w.Fixed;
  const uint64_t fixedLength = w.RecordLength;
  auto column = [&](uint8_t b, const uint8_t* raw, uint32_t pending) {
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
    if (w.Fixed && s.dataBytes >= fixedLength) break;
    int b = Peek(w);
    if (b == kByteFail) return -4;
    if (b == kByteEnd) {
      s.ended = true;
      break;
    }
    if (!w.Fixed && b == w.Eor[0]) break;
    if (done && !expand) {
      // Nothing more to extract: the rest of the record in the block at once.
      uint8_t* p = w.BlockPtr;
      int64_t n = w.BlockLeft;
      if (w.Fixed) {
        uint64_t want = fixedLength - s.dataBytes;
        if (static_cast<uint64_t>(n) > want) n = static_cast<int64_t>(want);
      } else {
        uint8_t* eor = static_cast<uint8_t*>(std::memchr(p, w.Eor[0], static_cast<size_t>(n)));
        if (eor) n = eor - p;
      }
      w.BlockPtr += n;
      w.BlockLeft -= n;
      s.dataBytes += static_cast<uint64_t>(n);
      s.columns += static_cast<uint32_t>(n);
      continue;
    }
    if (b == '\t' && expand) {
      w.TabSeen = 1;
      Advance(w);
      ++s.dataBytes;
      uint32_t n = 8 - s.columns % 8;
      for (uint32_t k = 0; k < n; ++k) {
        column(' ', w.BlockPtr, n - k);
        ++s.columns;
      }
      continue;
    }
    column(static_cast<uint8_t>(b), w.BlockPtr, 0);
    Advance(w);
    ++s.dataBytes;
    ++s.columns;
  }
  // The terminator.
  const uint8_t* eorPtr = w.Eor;
  const uint8_t* eorEnd = w.Eor + (w.EorLength ? w.EorLength : 1);
  if (!w.Fixed && !s.ended) {
    if (w.ConditionCount) {
      eorEnd = LookAheadEnd(w);
      eorPtr = w.BlockPtr;
    }
  }
  if (!done) {
    if (!SortPadKey(w, cursor, key, eorPtr, eorEnd)) s.rejected = true;
  }
  if (!w.Fixed && !s.ended) {
    Advance(w);
    s.eorBytes = 1;
    if (w.EorLength == 2) {
      int b = Peek(w);
      if (b == kByteFail) return -4;
      if (b == w.Eor[1]) {
        Advance(w);
        s.eorBytes = 2;
      }
    }
  }
  if (w.Fixed && w.FixedEor && !s.ended) {
    // The record's last bytes must be its terminator.
    uint64_t at = w.RecordOffset + fixedLength - w.FileEorLength;
    uint8_t tail[2] = {};
    bool ok = false;
    if (at >= w.BlockOffset && at + w.FileEorLength <= w.BlockOffset + static_cast<uint64_t>(w.BlockCount)) {
      std::memcpy(tail, w.InBlock + (at - w.BlockOffset), w.FileEorLength);
      ok = true;
    } else if (FileSeek(w.In, at, SEEK_SET) >= 0 && FileRead(w.In, tail, w.FileEorLength) == w.FileEorLength) {
      ok = true;
    }
    if (!ok || std::memcmp(tail, w.Eor, w.FileEorLength) != 0) return -5;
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

bool IsEndMarker(const uint8_t* item) {
  static const uint8_t kOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return std::memcmp(item, kOnes, 8) == 0;
}

int CompareItems(const UtilityWork& w, const uint8_t* a, const uint8_t* b) {
  int c = std::memcmp(a + kItemKey, b + kItemKey, w.KeyLength);
  if (c != 0) return c < 0 ? -1 : 1;
  return ItemOffset(a) <= ItemOffset(b) ? -1 : 1;
}

uint64_t SortAllocMemory(UtilityWork& w, uint64_t request) {
  while (request >= 8192) {
    w.SortMem = static_cast<uint8_t*>(HookAlloc(request));
    if (w.SortMem) {
      w.SortMemSize = request;
      return request;
    }
    request /= 2;
  }
  return 0;
}

int64_t fillInputBuffer(UtilityWork& w, FileHandle handle) {
  w.BlockPtr = w.InBlock;
  for (int retries = 3;; --retries) {
    int64_t n = -1;
    if (FileSeek(handle, w.NextBlockOffset, SEEK_SET) >= 0) n = FileRead(handle, w.InBlock, kBlockSize + 1);
    int64_t count = n;
    bool dropped = false;
    bool ok = false;
    if (n == kBlockSize + 1) {
      count = kBlockSize;
      ok = true;
    } else if (n >= 0) {
      if (n > 0 && w.InBlock[n - 1] == 26 && !w.Fixed) {
        --count;
        dropped = true;
      }
      int64_t size = FileSeek(handle, 0, SEEK_END);
      ok = size >= 0 && static_cast<uint64_t>(size) >= w.NextBlockOffset &&
           count == static_cast<int64_t>(static_cast<uint64_t>(size) - w.NextBlockOffset) - (dropped ? 1 : 0);
    }
    if (ok) {
      w.BlockOffset = w.NextBlockOffset;
      w.NextBlockOffset += static_cast<uint64_t>(count);
      w.BlockCount = count;
      w.BlockLeft = count;
      return count;
    }
    if (retries == 0) {
      if (w.Verbose) UtlMessage("\nfillInputBuffer(1): Invalid number of bytes read!\n");
      w.BlockLeft = 0;
      return -4;
    }
    if (w.Verbose) {
      UtlMessagef("\nfillInputBuffer(2):\n Retry:%d  At location:0x%.8lX  Bytes read was:%d Should be:%d\n", retries,
                  static_cast<unsigned long>(w.NextBlockOffset & 0xFFFFFFFFu), static_cast<int>(n), 65536);
    }
  }
}

// One train: 0 full (more input follows), -1 input ended, or a failure code.
static int CreateSubList(UtilityWork& w, uint32_t& count) {
  w.ItemsLeft = w.ItemsPerTrain - 1;
  count = 0;
  uint8_t* slot = Slot(w, 0);
  for (;;) {
    w.MatchCount = 0;
    w.Negative = 0;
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
      if (b == 0 && !w.Fixed) continue;
    }
    if (b == 26 && !w.Fixed) break;
    uint8_t* key = slot + kItemKey;
    std::memset(key, ' ', w.KeyLength);
    RecordScan s;
    int r = ScanRecord(w, key, s);
    if (r) return r;
    ++w.ReadCount;
    if (w.IsIndex) {
      if (w.ReadCount == 1) {
        w.FoundLength = s.columns;
        uint32_t given = w.GivenLength > w.EorLength ? w.GivenLength - w.EorLength : 0;
        if (!w.Variable) {
          if (w.GivenLength && s.columns != given) return -6;
          w.RecordLength = s.columns;
        } else {
          if (w.GivenLength && s.columns > given) return -7;
          uint32_t least = w.GivenLength ? given : 256;
          w.RecordLength = s.columns > least ? s.columns : least;
        }
        w.RecordLength += w.EorLength;
      }
      if (w.SpaceCompressed && !w.Fixed && s.columns + w.EorLength > w.RecordLength) {
        if (w.Verbose && !w.LongShown) {
          UtlMessagef("\nCreateSubList(1):\n1st Long Rec Length:%d at LFA:0x%.8lX Max Allowed RecordLength:%d!\n",
                      static_cast<int>(s.columns), static_cast<unsigned long>(w.RecordOffset & 0xFFFFFFFFu),
                      static_cast<int>(w.RecordLength));
        }
        w.LongShown = 1;
        w.FlagBadFormat = 1;
      }
    }
    if (s.dataBytes > 65535 - w.EorLength) return -161;
    // The stored length counts a terminator missing at the end of the file as if it were there.
    uint32_t stored = static_cast<uint32_t>(s.dataBytes);
    if (!w.Fixed) {
      bool full = s.ended || s.eorBytes == w.EorLength || Peek(w) == kByteEnd;
      stored += full ? w.EorLength : s.eorBytes;
    }
    PutItemHead(slot, w.RecordOffset, stored);
    bool keep;
    if (w.IsSort) {
      if (stored > w.LongestRecord) w.LongestRecord = stored;
      if (w.SelectionKind == 'p' || w.SelectionKind == 'P') {
        if (!s.rejected) {
          std::memcpy(w.LastSelectedKey, key, w.KeyLength);
        } else {
          std::memcpy(key, w.LastSelectedKey, w.KeyLength);
        }
        keep = true;
      } else {
        keep = !s.rejected;
      }
    } else {
      keep = !s.rejected;
    }
    w.RecordOffset += s.dataBytes + s.eorBytes;
    if (keep) {
      slot += w.ItemSize;
      ++count;
      if (--w.ItemsLeft == 0) {
        std::memset(slot, 0xFF, w.ItemSize);
        return 0;
      }
    }
  }
  std::memset(slot, 0xFF, w.ItemSize);
  return -1;
}

int SortTrains(UtilityWork& w) {
  if (w.IsSort) std::memset(w.LastSelectedKey, 0, sizeof w.LastSelectedKey);
  w.TrainCount = 0;
  w.TrainWritePos = 0;
  w.HaveLastWritten = 0;
  bool written = false;
  uint32_t count = 0;
  for (uint32_t turn = 1;; ++turn) {
    if (UtlStopRequested() || (turn % 6 == 0 && HookProgress(kProgressLine, "", 0))) {
      return UtlCanceled();
    }
    int r = CreateSubList(w, count);
    if (r < -1) return r;
    if (w.IsIndex && w.ReadCount > 4294967296ull) {
      UtlMessage("\nToo many records to index\n");
      return -156;
    }
    SortItems(w, count);
    if (r == 0 || written) {
      if (WriteTrain(w, count)) {
        return -158;
      }
      ++w.TrainCount;
      written = true;
      if (w.TrainCount >= w.TrainLimit) {
        UtlMessage("\nToo many sort trains\n");
        return -156;
      }
      if (UtlProgressf("Sort train %u\r", w.TrainCount)) {
        return UtlCanceled();
      }
    }
    if (r != 0) break;
  }
  w.RecordCount = 0;
  if (!written) {
    if (WriteTrain(w, count)) {
      return -158;
    }
    ++w.TrainCount;
  } else {
    UtlProgress("\n");
  }
  std::memset(w.WorkName, 0xFF, w.ItemSize);
  FileHandle out = w.Tmp[w.TmpWrite];
  if (OutWrite(w, out, w.WorkName, w.ItemSize) || OutFlush(w, out)) {
    return -158;
  }
  int r = DoFancyMerge(w);
  if (r) return r;
  if (w.IsSort) {
    UtlMessagef("%llu records\n", static_cast<unsigned long long>(w.RecordCount));
  } else {
    UtlMessagef("%llu records, %lu deleted entries\n", static_cast<unsigned long long>(w.RecordCount),
                static_cast<unsigned long>(w.DeletedCount));
  }
  return 0;
}

}  // namespace talfm
