// Ordering of a table's selection: one sort record (row position and sort key) per selected row, runs sorted in
// memory, runs merged through a private run file, and the sorted row positions left as the table's sort queue.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "services/table_access.h"

namespace talfm {

namespace {

// Bytes shared by the three equal record areas. A key of 38 bytes makes records of 50, so each
// area holds 30000 / 150 = 200 of them.
constexpr uint32_t kSortBudget = 30000;
// Upper limit for short keys: with records of 32 bytes the budget alone would allow 30000 / 96 =
// 312.
constexpr uint32_t kMaxRunRecords = 300;
// Lower than a blank and than '0' to '9', so under memcmp a marked negative number comes before an
// unmarked one.
constexpr uint8_t kNegativeMarker = 0x19;
constexpr uint16_t kTypeSigned4 = 4, kTypeSigned8 = 8, kTypeDate = 9, kTypeTime = 10, kTypeDateTime = 11;

// Digits of the sortable string of a date or time column (0: not such a column).
uint32_t DigitsOf(uint16_t type) {
  switch (type) {
    case kTypeDate: return 8;
    case kTypeTime: return 6;
    case kTypeDateTime: return 14;
    default: return 0;
  }
}

// The bytes of a column's key that the comparison covers: a date or time column compares its whole digit string.
uint32_t CompareLength(const OdbcSortColumn& c) { return std::max(c.length, DigitsOf(c.type)); }

// Working state of one OdbcSort call. The three input and output pointers point into the single
// block areas, which alone is deleted. The destructor frees the block and removes the run file on
// every return path. Pass it by reference: a copy would free and close the same things twice.
struct SortWork {
  OdbcTable& t;
  uint32_t recordSize = 0;
  uint32_t capacity = 0;
  uint8_t* areas = nullptr;
  uint8_t* input1 = nullptr;  // first merge input
  uint8_t* fill = nullptr;    // records of the run being filled; second merge input
  uint8_t* output = nullptr;  // the sorted run; merge output
  std::vector<uint8_t*> pointers;
  // Stays set once the selection has run out, so a later FillRun gives 0 records without asking
  // for another row.
  bool ended = false;
  bool first = true;
  int runFile = -1;
  std::string runName;
  // Where the next WriteRun puts its bytes. It moves on only after a complete write, and each
  // merge pass resets it to the start of its target region.
  uint64_t writeAt = 0;

  explicit SortWork(OdbcTable& table) : t(table) {}
  ~SortWork() {
    delete[] areas;
    if (runFile >= 0) {
      close(runFile);
      unlink(runName.c_str());
    }
  }
};

// The first column that differs decides. Both records must come from BuildRecord with the same
// column list, since the key begins after the 8 position bytes and is read at each column's
// keyOffset.
int Compare(const OdbcTable& t, const uint8_t* a, const uint8_t* b) {
  for (uint32_t i = 0; i < t.sortColumnCount; ++i) {
    const OdbcSortColumn& c = t.sortColumns[i];
    const uint8_t* x = a + 8 + c.keyOffset;
    const uint8_t* y = b + 8 + c.keyOffset;
    int d = std::memcmp(x, y, CompareLength(c));
    if (d == 0) continue;
    d = d < 0 ? -1 : 1;
    if (!c.ascending) d = -d;
    // Between two negatives the larger digits mean the smaller number: "-12" and "-05" are stored
    // as marker 12 and marker 05, memcmp puts 05 first, and the flip puts -12 first. It comes on
    // top of the flip for a descending column.
    if (c.reverseNegatives && x[0] == kNegativeMarker && y[0] == kNegativeMarker) d = -d;
    return d;
  }
  return 0;
}

// Sorts the pointers in [low, high), with high exclusive, and moves no record. Records with equal
// keys may change their order.
void QuickSort(const OdbcTable& t, uint8_t** p, size_t low, size_t high) {
  while (high - low >= 2) {
    uint8_t* pivot = p[low];
    size_t i = low + 1, j = high - 1;
    for (;;) {
      while (i < high && Compare(t, p[i], pivot) < 0) ++i;
      while (j > low && Compare(t, p[j], pivot) > 0) --j;
      if (i >= j) break;
      std::swap(p[i], p[j]);
      ++i;
      --j;
    }
    // Nothing was found that belongs before the pivot, so it already stands in its place and only
    // the rest remains.
    if (j == low) {
      ++low;
      continue;
    }
    std::swap(p[low], p[j]);
    // Recursion takes the smaller part and the loop keeps the larger one, so the depth grows only
    // with the logarithm of the run length, even for input that is already sorted.
    if (j - low < high - j - 1) {
      QuickSort(t, p, low, j);
      low = j + 1;
    } else {
      QuickSort(t, p, j + 1, high);
      high = j;
    }
  }
}

// A date or time column as a digit string: 0, or 205 for a wrong character where a digit is expected.
int NormaliseDate(const OdbcSortColumn& c, const uint8_t* column, char* out, size_t room) {
  uint32_t day = 0, month = 0, hour = 0, minute = 0, second = 0;
  int year = 0;
  uint32_t i = 0;
  // One character of a field: blank (left out), or a digit within [low, high].
  auto digit = [&](uint32_t& value, char high, bool& present) -> bool {
    present = false;
    // Text that ends before its format counts as blank, so the missing fields stay 0.
    if (i >= c.length) return true;
    uint8_t ch = column[i++];
    if (ch == ' ') return true;
    if (ch < '0' || ch > high) return false;
    value = value * 10 + (ch - '0');
    present = true;
    return true;
  };
  bool present = false;
  for (uint32_t k = 0; k < sizeof c.format && i < c.length; ++k) {
    uint32_t v = 0;
    bool ok = true;
    switch (c.format[k]) {
      case 1: ok = digit(v, '3', present) && digit(v, '9', present); day = v; break;
      case 2: ok = digit(v, '1', present) && digit(v, '9', present); month = v; break;
      case 3:
        ok = digit(v, '9', present) && digit(v, '9', present);
        // Two-digit years turn at 50: 50 gives 1950 and 49 gives 2049. A blank year stays 0 and
        // does not become 2000.
        year = static_cast<int>(v) + (present ? (v > 49 ? 1900 : 2000) : 0);
        break;
      case 4:
        for (int n = 0; n < 4 && ok; ++n) ok = digit(v, '9', present);
        year = static_cast<int>(v);
        break;
      case 5: ok = digit(v, '2', present) && digit(v, '9', present); hour = v; break;
      case 6: ok = digit(v, '6', present) && digit(v, '9', present); minute = v; break;
      case 7: ok = digit(v, '6', present) && digit(v, '9', present); second = v; break;
      // Any other code stands for one character of the column that is skipped without being
      // checked.
      default: ++i; break;
    }
    if (!ok) return kOdbcSortFailed;
  }
  if (c.type == kTypeDate) std::snprintf(out, room, "%04d%02u%02u", year, month, day);
  else if (c.type == kTypeTime) std::snprintf(out, room, "%02u%02u%02u", hour, minute, second);
  else std::snprintf(out, room, "%04d%02u%02u%02u%02u%02u", year, month, day, hour, minute, second);
  return 0;
}

// The sort record of the current row.
int BuildRecord(SortWork& w, uint8_t* record) {
  OdbcTable& t = w.t;
  // Clears what an earlier run left in the area. A date column can be longer than its digit
  // string, and Compare covers the full column length, so stale bytes there would decide the
  // order.
  std::memset(record, 0, w.recordSize);
  // Lowest byte first; the take step of OdbcSort puts the position together again in the same
  // order.
  for (int b = 0; b < 8; ++b) record[b] = static_cast<uint8_t>(t.rowPosition >> (8 * b));
  uint8_t* key = record + 8;
  size_t keySize = w.recordSize - 8;
  for (uint32_t i = 0; i < t.sortColumnCount; ++i) {
    const OdbcSortColumn& c = t.sortColumns[i];
    const uint8_t* column = t.row.data() + c.offset;
    uint8_t* at = key + c.keyOffset;
    if (DigitsOf(c.type)) {
      char digits[32];
      if (int r = NormaliseDate(c, column, digits, sizeof digits)) return r;
      // The count includes the terminating NUL, which is why OdbcSortColumnsValid asks for one
      // byte more than the digits.
      std::memcpy(at, digits, std::min<size_t>(DigitsOf(c.type) + 1, keySize - c.keyOffset));
      continue;
    }
    std::memcpy(at, column, c.length);
    if (c.type == kTypeSigned4 || c.type == kTypeSigned8) {
      // The minus sign may stand after leading blanks. It becomes a '0' and the marker goes to the
      // first byte: "  -5" is stored as marker, blank, 0, 5.
      if (uint8_t* minus = static_cast<uint8_t*>(std::memchr(at, '-', c.length))) {
        *minus = '0';
        at[0] = kNegativeMarker;
      }
    }
  }
  return 0;
}

// Fills the next run from the selection and sorts it into the output area: the number of records, or -205.
int FillRun(SortWork& w, uint32_t& count) {
  count = 0;
  while (!w.ended && count < w.capacity) {
    int r = w.first ? OdbcSelectFirst(w.t) : OdbcSelectNext(w.t);
    w.first = false;
    if (r == kOdbcEndOfData) {
      w.ended = true;
      break;
    }
    if (r != 0) return kOdbcSortFailed;
    uint8_t* record = w.fill + static_cast<size_t>(count) * w.recordSize;
    if (int b = BuildRecord(w, record)) return b;
    w.pointers[count++] = record;
  }
  // The pointers are sorted first and each record is then copied once, in order. The output area
  // is overwritten here, so the caller must have written out the previous run.
  QuickSort(w.t, w.pointers.data(), 0, count);
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(w.output + static_cast<size_t>(i) * w.recordSize, w.pointers[i], w.recordSize);
  return 0;
}

int WriteRun(SortWork& w, const uint8_t* bytes, size_t length) {
  // The file is created by the first write, so a selection that fits in one unfilled run never
  // touches the disk.
  if (w.runFile < 0) {
    const char* dir = getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/odbcsortXXXXXX";
    // mkstemp replaces the X characters in place and needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    w.runFile = mkstemp(name.data());
    if (w.runFile < 0) return kOdbcSortFailed;
    w.runName = name.data();
  }
  size_t done = 0;
  // pwrite may take only part of the bytes, so the rest is tried again from where it stopped.
  while (done < length) {
    ssize_t n = pwrite(w.runFile, bytes + done, length - done, static_cast<off_t>(w.writeAt + done));
    if (n <= 0) return kOdbcSortFailed;
    done += static_cast<size_t>(n);
  }
  w.writeAt += length;
  return 0;
}

int ReadRun(SortWork& w, uint64_t offset, uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(w.runFile, bytes + done, length - done, static_cast<off_t>(offset + done));
    // A result of 0 means the file ends before the requested length, which counts as a failure
    // just like a read error.
    if (n <= 0) return kOdbcSortFailed;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// One input run of a merge, read capacity records at a time into its area.
struct RunReader {
  uint8_t* area;
  uint64_t offset;     // next unread byte in the run file
  uint64_t remaining;  // records not yet read
  uint32_t have = 0, next = 0;

  // Does nothing until the area is used up, so it can be called before every step. Once remaining
  // is 0 as well, Current gives null, which marks the end of the run.
  int Refill(SortWork& w) {
    if (next < have || remaining == 0) return 0;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, w.capacity));
    if (int r = ReadRun(w, offset, area, static_cast<size_t>(n) * w.recordSize)) return r;
    offset += static_cast<uint64_t>(n) * w.recordSize;
    remaining -= n;
    have = n;
    next = 0;
    return 0;
  }
  const uint8_t* Current(const SortWork& w) const {
    return next < have ? area + static_cast<size_t>(next) * w.recordSize : nullptr;
  }
};

// Merges two runs of the run file into one at the write position; the first run's record goes first on a tie.
int MergePair(SortWork& w, uint64_t at1, uint64_t n1, uint64_t at2, uint64_t n2) {
  // The fill area can serve as second input because merging starts only after the last FillRun. A
  // run of length 0 is never read, and the other one is then simply copied.
  RunReader a{w.input1, at1, n1}, b{w.fill, at2, n2};
  uint32_t out = 0;
  for (;;) {
    if (int r = a.Refill(w)) return r;
    if (int r = b.Refill(w)) return r;
    const uint8_t* x = a.Current(w);
    const uint8_t* y = b.Current(w);
    if (!x && !y) break;
    const uint8_t* take;
    if (x && (!y || Compare(w.t, x, y) <= 0)) {
      take = x;
      ++a.next;
    } else {
      take = y;
      ++b.next;
    }
    // Copied before the next Refill, which may overwrite the area that take points into.
    std::memcpy(w.output + static_cast<size_t>(out) * w.recordSize, take, w.recordSize);
    if (++out == w.capacity) {
      if (int r = WriteRun(w, w.output, static_cast<size_t>(out) * w.recordSize)) return r;
      out = 0;
    }
  }
  return out ? WriteRun(w, w.output, static_cast<size_t>(out) * w.recordSize) : 0;
}

}  // namespace

// Checks that every column's key, with the NUL of a digit string, lies inside the key area that
// OdbcSort allocates. The 4 here matches the 12 there (8 position bytes and 4 spare). A single
// 6-byte date column needs 9 bytes and has 6 + 4 = 10.
bool OdbcSortColumnsValid(const OdbcSortColumn* columns, uint32_t count) {
  uint64_t keySize = 4;
  for (uint32_t i = 0; i < count; ++i) keySize += columns[i].length;
  for (uint32_t i = 0; i < count; ++i) {
    const OdbcSortColumn& c = columns[i];
    uint64_t span = std::max<uint64_t>(c.length, DigitsOf(c.type) ? DigitsOf(c.type) + 1 : 0);
    if (c.keyOffset + span > keySize) return false;
  }
  return true;
}

// Fills and sorts runs, merges them in pairs until one is left, then turns its records into the
// queue. With a capacity of 300, 1000 rows give runs of 300, 300, 300 and 100, then 600 and 400,
// then one of 1000. The table's queue is replaced only at the end, so a failed read, write or row
// selection returns before this function changes it.
int OdbcSort(OdbcTable& t) {
  SortWork w(t);
  uint64_t keyLength = 0;
  for (uint32_t i = 0; i < t.sortColumnCount; ++i) keyLength += t.sortColumns[i].length;
  w.recordSize = static_cast<uint32_t>(keyLength + 12);
  // At least one record, even when a record is larger than a third of the budget.
  w.capacity = std::max<uint32_t>(1, std::min<uint32_t>(kMaxRunRecords, kSortBudget / (3 * w.recordSize)));
  size_t areaSize = static_cast<size_t>(w.capacity) * w.recordSize;
  w.areas = new (std::nothrow) uint8_t[3 * areaSize];
  if (!w.areas) return kOdbcNoMemory;
  try {
    w.pointers.assign(w.capacity, nullptr);
  } catch (const std::bad_alloc&) {
    return kOdbcNoMemory;
  }
  w.input1 = w.areas;
  w.fill = w.areas + areaSize;
  w.output = w.areas + 2 * areaSize;

  uint32_t count = 0;
  if (int r = FillRun(w, count)) return r;
  uint64_t runs = 0, lastCount = count, total = count;
  // A full run means that more rows may follow. If the selection ends exactly there, the next fill
  // gives 0 records and the last run is a full one.
  while (count == w.capacity) {
    if (int r = WriteRun(w, w.output, areaSize)) return r;
    ++runs;
    if (int r = FillRun(w, count)) return r;
    total += count;
  }
  if (runs) {
    if (count) {
      if (int r = WriteRun(w, w.output, static_cast<size_t>(count) * w.recordSize)) return r;
      ++runs;
      lastCount = count;
    } else {
      lastCount = w.capacity;
    }
  }

  // Merge passes between the two regions of the run file.
  uint64_t regionSize = total * w.recordSize;
  uint64_t source = 0;
  uint64_t fullRun = w.capacity;
  while (runs > 1) {
    // Passes alternate between offset 0 and regionSize. Each pass writes exactly total records, so
    // source and target never overlap.
    uint64_t target = source == 0 ? regionSize : 0;
    w.writeAt = target;
    uint64_t merged = 0, newLast = 0;
    for (uint64_t k = 0; k < runs; k += 2) {
      auto lengthOf = [&](uint64_t run) { return run == runs - 1 ? lastCount : fullRun; };
      uint64_t at1 = source + k * fullRun * w.recordSize;
      uint64_t n1 = lengthOf(k);
      // With an odd number of runs the last has no partner and is copied, since the next pass
      // reads only the target region.
      uint64_t n2 = k + 1 < runs ? lengthOf(k + 1) : 0;
      if (int r = MergePair(w, at1, n1, at1 + n1 * w.recordSize, n2)) return r;
      newLast = n1 + n2;
      ++merged;
    }
    runs = merged;
    lastCount = newLast;
    fullRun *= 2;
    source = target;
  }

  // The queue: the positions of the single sorted run.
  std::vector<uint64_t> queue;
  try {
    queue.reserve(std::max<uint64_t>(total, 8));
  } catch (const std::bad_alloc&) {
    // Here the table loses its earlier queue too, and that memory is released.
    t.sortQueue.clear();
    t.sortQueue.shrink_to_fit();
    t.hasSortQueue = false;
    return kOdbcNoMemory;
  }
  auto take = [&](const uint8_t* records, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* r = records + i * w.recordSize;
      uint64_t position = 0;
      for (int b = 0; b < 8; ++b) position |= static_cast<uint64_t>(r[b]) << (8 * b);
      queue.push_back(position);
    }
  };
  if (runs == 0) {
    // No run was written, so the sorted records are still in the output area.
    take(w.output, count);
  } else {
    // Merging is over, so all three areas together serve as one read buffer.
    uint64_t chunk = 3ull * w.capacity;
    for (uint64_t done = 0; done < total;) {
      uint64_t n = std::min(chunk, total - done);
      if (int r = ReadRun(w, source + done * w.recordSize, w.areas, static_cast<size_t>(n) * w.recordSize))
        return r;
      take(w.areas, n);
      done += n;
    }
  }
  t.sortQueue = std::move(queue);
  t.sortNext = 0;
  t.hasSortQueue = true;
  return 0;
}

}  // namespace talfm
