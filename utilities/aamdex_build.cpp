// The AAMDEX build pass: terminator detection, chunked reading of the data file, the group of slot and hash bits
// in memory, and the header written over the provisional one at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "fileio/file_names.h"
#include "index/aam_format.h"
#include "index/aam_hash.h"
#include "utilities/aamdex.h"
#include "utilities/utility_work.h"
#include "utilities/sort_index.h"
#include "utilities/utility_support.h"

namespace talfm {

namespace {

// Turns a data file into groups of bits in which a record is known by its slot, the record's byte
// offset divided by the slot size. AamdexBuild drives the pass: it writes a header to reserve the
// space, lets AamdexScan append the groups, then completes the header from what the scan learned.
// The scan pulls records through AamdexReadRecord, which takes bytes one at a time from chunks,
// and hashes the keys of selected records into the current group. All of this shares the run's Aam
// state, and the terminator must be settled before the first record is read.
constexpr const char* kSegmentWriteFailed = "Unable to write segment of aamdex file";
constexpr const char* kRecordTooLong = "A record longer than 32765 bytes was found.";

// The next byte of the data file without taking it (-1 at the end).
int Peek(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  if (a.ChunkPos >= a.ChunkUsed) {
    if (a.AtEnd) return -1;
    if (AamdexReadChunk(w, a.DataFh) == 0) {
      // The end is remembered, so later calls return -1 without reading the file again.
      a.AtEnd = 1;
      return -1;
    }
  }
  return a.Chunk[a.ChunkPos];
}

int Take(UtilityWork& w) {
  int c = Peek(w);
  if (c >= 0) ++w.Aam.ChunkPos;
  return c;
}

bool WriteAll(FileHandle h, const void* data, uint64_t length) { return UtlWriteFully(h, data, length) == 0; }

// Appends at the file's current position, presence bits before rows. Both are cleared afterwards
// because the next group is built up by OR in the same memory.
int WriteGroup(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  if (!WriteAll(a.AamFh, a.Presence, sizeof a.Presence) || !WriteAll(a.AamFh, a.Rows, kAamdexRowsSize)) {
    UtlMessagef("\n%s\n", kSegmentWriteFailed);
    return -150;
  }
  std::memset(a.Presence, 0, sizeof a.Presence);
  std::memset(a.Rows, 0, kAamdexRowsSize);
  return 0;
}

// Leaves the file position just behind the header, which is where the first WriteGroup of the scan
// continues.
int WriteHeader(UtilityWork& w) {
  uint8_t image[kAamHeaderSize] = {};
  AamEncodeHeader(w.Aam.Header, MutableByteView(image, sizeof image));
  if (FileSeek(w.Aam.AamFh, 0, SEEK_SET) != 0 || !WriteAll(w.Aam.AamFh, image, sizeof image)) {
    UtlMessagef("\n%s\n", kSegmentWriteFailed);
    return -150;
  }
  return 0;
}

// With no selection every record passes. Comparison stops at the first difference, and '#' inverts
// the outcome: for a value "A" at position 10, a record of 5 columns compares unequal, so '#'
// selects it and equality does not.
bool Selected(const UtilityWork& w) {
  const AamHeader& h = w.Aam.Header;
  if (h.SelectLength == 0) return true;
  bool equal = true;
  for (uint32_t i = 0; i < h.SelectLength; ++i) {
    uint32_t at = static_cast<uint32_t>(h.SelectPosition) + i;
    // Past the record's end the record's byte is its NUL (and then nothing more).
    uint8_t c = at < w.Aam.Columns ? w.Aam.Record[at] : 0;
    if (c != h.SelectValue[i]) {
      equal = false;
      break;
    }
  }
  return h.SelectOperator == '#' ? !equal : equal;
}

}  // namespace

// Searches backwards for the last terminator in the file. Returns 0 for CR, 1 for CR LF, 2 for LF,
// 3 for LF CR, 4 when there is none (the terminator fields are then left alone) and -1 when a seek
// or read fails.
int AamdexDetectEor(UtilityWork& w, FileHandle handle, uint8_t* buffer, uint32_t size) {
  AamdexRun& a = w.Aam;
  int64_t fileSize = FileSeek(handle, 0, SEEK_END);
  if (fileSize < 0) return -1;
  if (fileSize == 0) return 4;
  const uint64_t piece = size > 1 ? size - 1 : 1;
  uint64_t end = static_cast<uint64_t>(fileSize);
  while (end > 0) {
    uint64_t start = end > piece ? end - piece : 0;
    // The extra byte keeps a pair whole across pieces. With size 5 and a 10-byte file the first
    // read covers bytes 5 to 9 but examines only 6 to 9; an LF at 6 still finds its CR at 5.
    uint64_t readStart = start > 0 ? start - 1 : 0;  // one byte earlier: the byte before the piece
    uint64_t want = end - readStart;
    if (FileSeek(handle, readStart, SEEK_SET) < 0) return -1;
    int64_t got = FileRead(handle, buffer, want);
    if (got != static_cast<int64_t>(want)) return -1;
    for (uint64_t pos = end; pos-- > start;) {
      uint8_t b = buffer[pos - readStart];
      if (b != '\n' && b != '\r') continue;
      int prev = pos > 0 ? buffer[pos - 1 - readStart] : -1;
      int kind;
      if (b == '\n') {
        kind = prev == '\r' ? 1 : 2;
      } else {
        kind = prev == '\n' ? 3 : 0;
      }
      static const uint8_t kBytes[4][2] = {{'\r', 0}, {'\r', '\n'}, {'\n', 0}, {'\n', '\r'}};
      a.EorLength = (kind == 1 || kind == 3) ? 2 : 1;
      a.Eor[0] = kBytes[kind][0];
      a.Eor[1] = kBytes[kind][1];
      // The kind goes into the top two bits of the header flags: CR LF, kind 1, gives 0x40.
      a.TermBits = static_cast<uint8_t>(kind << 6);
      return kind;
    }
    end = start;
  }
  return 4;
}

// Seeks to its own ChunkOffset each time, so it does not depend on where the handle stands. If the
// last chunk is "ab" and Ctrl-Z, 2 bytes are used; the next call reads the Ctrl-Z alone, uses 0
// bytes and so ends the data.
uint32_t AamdexReadChunk(UtilityWork& w, FileHandle handle) {
  AamdexRun& a = w.Aam;
  a.ChunkPos = 0;
  a.ChunkUsed = 0;
  if (FileSeek(handle, a.ChunkOffset, SEEK_SET) < 0) return 0;
  int64_t got = FileRead(handle, a.Chunk, kAamdexChunkSize);
  if (got <= 0) return 0;
  uint32_t n = static_cast<uint32_t>(got);
  // A full chunk's extra byte comes again with the next chunk; a trailing Ctrl-Z is no data.
  uint32_t used = (n < kAamdexChunkSize && a.Chunk[n - 1] != 0x1A) ? n : n - 1;
  a.ChunkUsed = used;
  a.ChunkOffset += used;
  return used;
}

// Returns 0 with a record, -4 at the end of the data, or -149 for a record that is too long. Bytes
// counts what the record occupies in the file, terminator included, while Columns counts
// characters after tab expansion. A last line without a terminator is still a record.
int AamdexReadRecord(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  a.Columns = 0;
  a.Bytes = a.EorLength;
  if (Peek(w) < 0) return -4;
  // Deleted records: runs of NUL bytes.
  uint64_t run = 0;
  while (Peek(w) == 0) {
    Take(w);
    // With a slot size of 21, a run of 42 NULs counts as two deleted records, at run 0 and 21.
    // While the slot size is unknown, a whole run counts as one.
    if (a.SlotSize ? run % a.SlotSize == 0 : run == 0) ++a.Deleted;
    ++run;
    ++a.RecordOffset;
  }
  // A run that is no multiple of the slot size shifts the following records off the slot
  // boundaries. It is held against position only if no differing length was seen earlier.
  if (run && a.SlotSize && run % a.SlotSize != 0) {
    if (!a.OtherLength) a.Misplaced = 1;
    a.OtherLength = 1;
  }
  if (Peek(w) < 0) return -4;
  uint32_t bytes = 0;
  for (;;) {
    int c = Peek(w);
    if (c < 0) break;
    if (c == a.Eor[0]) {
      if (a.EorLength < 2) {
        Take(w);
        break;
      }
      Take(w);
      // With CR LF, the bytes "a", CR, "b", CR, LF form one record of three characters. The byte
      // after the lone CR is only peeked at, so the next round still sees it.
      if (Peek(w) == a.Eor[1]) {
        Take(w);
        break;
      }
      // Only the first byte of the terminator: an ordinary character.
    } else {
      Take(w);
    }
    if (++bytes + a.EorLength > kAamdexRecordSize) {
      UtlMessagef("\n%s\n", kRecordTooLong);
      return -149;
    }
    if (c == '\t' && a.ExpandTabs) {
      a.TabSeen = 1;
      // Advances to the next multiple of eight: a tab at column 3 leads to 8, one at column 8 to
      // 16.
      uint32_t next = (a.Columns | 7) + 1;
      if (next >= kAamdexRecordSize) {  // the expanded record would not fit the record buffer
        UtlMessagef("\n%s\n", kRecordTooLong);
        return -149;
      }
      while (a.Columns < next) a.Record[a.Columns++] = ' ';
    } else {
      // Keeps one byte free for the NUL stored after the loop.
      if (a.Columns + 1 >= kAamdexRecordSize) {
        UtlMessagef("\n%s\n", kRecordTooLong);
        return -149;
      }
      a.Record[a.Columns++] = static_cast<uint8_t>(c);
    }
  }
  a.Bytes += bytes;
  a.Record[a.Columns] = 0;
  uint32_t length = a.Columns + a.EorLength;
  if (a.SlotSize) {
    if (length > a.SlotSize) {
      a.TooLong = 1;
      a.OtherLength = 1;
      a.Misplaced = 0;
    } else if (length < a.SlotSize) {
      a.OtherLength = 1;
      a.Misplaced = 0;
    }
  } else {
    // Without a given length the first record fixes the slot size for the whole file. For variable
    // records it is at least 256 plus the terminator, so a 20-column first record ending in LF
    // gives 257 instead of 21.
    a.SlotSize = length;
    if (a.Variable && a.SlotSize < 256 + a.EorLength) a.SlotSize = 256 + a.EorLength;
  }
  return 0;
}

// The field must point into the run's record buffer, as its column is computed from the pointer.
// Each flagged hash value from 1 to 255 has a row of 256 bytes; value 3 with SlotByte 5 sets the
// bit in Rows[2 * 256 + 5].
void AamdexHashField(UtilityWork& w, const uint8_t* field, uint32_t available, uint32_t length, int keyNumber) {
  AamdexRun& a = w.Aam;
  AamTextRules rules;
  rules.TerminatorLength = static_cast<uint8_t>(a.EorLength);
  rules.Terminator1 = a.Eor[0];
  rules.Terminator2 = a.Eor[1];
  rules.UpperTable = a.Fold ? a.Upper : nullptr;
  uint8_t flags[256] = {};
  uint32_t column = static_cast<uint32_t>(field - a.Record);
  AamHashField(kAamHashLeft | kAamHashRight, field, available, column, kAamRecordSkip, a.Fold != 0, 1, flags, length,
               rules, keyNumber);
  for (int h = 1; h < 256; ++h) {
    if (flags[h]) a.Rows[(h - 1) * 256 + a.SlotByte] |= a.SlotMask;
  }
}

int AamdexScan(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  uint64_t records = 0;  // records since the count was last grown
  for (;;) {
    int r = AamdexReadRecord(w);
    if (r == -4) {
      a.RecordCount += records;
      UtlMessagef("%" PRIu64 " records, %lu deleted entries\n", a.RecordCount, static_cast<unsigned long>(a.Deleted));
      if (a.RecordCount) return WriteGroup(w);
      return 0;
    }
    if (r) return r;
    // With a slot size of 21, a record at offset 273 has slot 13, thus byte 1 and mask 0x20 in the
    // first group. Short variable records can share a slot, and their bits are then merged.
    uint64_t slot = a.RecordOffset / a.SlotSize;
    // A loop, since a long run of deleted records can skip whole groups; these are written empty
    // so that a group's place in the file still follows from its slot number.
    while (slot >= a.FirstSlot + kAamSlotsPerGroup) {
      if (int e = WriteGroup(w)) return e;
      a.FirstSlot += kAamSlotsPerGroup;
    }
    uint64_t inGroup = slot - a.FirstSlot;
    a.SlotByte = static_cast<uint8_t>(inGroup >> 3);
    a.SlotMask = static_cast<uint8_t>(1u << (inGroup & 7));
    // Set for unselected records too; the selection only decides whether keys are hashed.
    a.Presence[a.SlotByte] |= a.SlotMask;
    if (Selected(w)) {
      const AamHeader& h = a.Header;
      for (int k = 0; k < kAamMaxKeys && h.KeyLength[k] != 0; ++k) {
        if (h.KeyIsExcluded(k)) continue;
        uint32_t start = h.KeyColumn(k);
        if (start > a.Columns) continue;
        AamdexHashField(w, a.Record + start, a.Columns - start, h.KeyLength[k], k + 1);
      }
    }
    ++records;
    if (--a.Countdown == 0) {
      a.Countdown = 1000;
      a.RecordCount += records;
      records = 0;
      // Cancellation is looked at only when the countdown runs out, so up to 1000 more records may
      // be read after an interrupt.
      if (UtlStopRequested()) return UtlCanceled();
      if (a.CountProgress) {
        time_t now = time(nullptr);
        // As an unsigned value, a clock set back gives a huge difference, so a progress line comes
        // at once instead of staying away.
        if (static_cast<uint64_t>(now - a.LastProgress) > ProgressInterval()) {
          a.LastProgress = now;
          if (UtlProgressf("%lu records\r", static_cast<unsigned long>(a.RecordCount))) {
            return UtlCanceled();
          }
        }
      }
    }
    // Moves on only after the slot was computed from the record's start; AamdexReadRecord has
    // already added any NULs before it.
    a.RecordOffset += a.Bytes;
  }
}

// Tests a copy with the given length and an empty data name, so the run's header stays unchanged.
bool AamdexKeysFit(const UtilityWork& w, uint32_t recordLength) {
  AamHeader h = w.Aam.Header;
  h.RecordLength = static_cast<uint16_t>(recordLength);
  h.DataName[0] = 0;
  return AamValidateHeader(h, kAamMaxKeys) == kOk;
}

int AamdexBuild(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  if (int r = WriteHeader(w)) return r;
  if (int r = AamdexScan(w)) return r;
  // Reached only when no length was given and no record was read, as the first record would have
  // set the slot size.
  if (a.SlotSize == 0) {
    UtlMessage("\aNull file must have record length on command line\n");
    return -151;
  }
  // Comes after the scan because the record length may be known only from the first record.
  if (!AamdexKeysFit(w, a.SlotSize - a.EorLength)) {
    UtlMessagef("\n%s\n", "A key specification is too large.");
    return -111;
  }
  AamHeader& h = a.Header;
  std::memset(h.DataName, 0, sizeof h.DataName);
  const char* name = a.DataFull;
  // Without a path only the part after the last slash is stored; otherwise just a drive prefix
  // goes, so "C:/a" becomes "/a".
  if (a.NoPath) {
    const char* slash = std::strrchr(name, '/');
    if (slash) name = slash + 1;
  } else if (name[0] && name[1] == ':') {
    name += 2;
  }
  std::snprintf(h.DataName, sizeof h.DataName, "%.255s", name);
  h.RecordLength = static_cast<uint16_t>(a.SlotSize - a.EorLength);
  std::memcpy(h.Signature, "TAAM", 4);
  h.Marker = kAamMarker;
  h.DontCare = a.DontCare;
  uint8_t flags = a.TermBits;
  if (a.Fold) flags |= kAamFlagFold;
  // Only the first matching case applies, and each value contains the bits of the one below it:
  // 0x2A includes 0x22, which includes 0x20. Variable records ending in CR LF give 0x62 without
  // folding.
  if (a.SpaceCompressed) {
    flags |= 0x2A;
  } else if (a.Variable) {
    flags |= 0x22;
  } else if (a.WriteAtEnd) {
    flags |= 0x20;
  }
  h.Flags = flags;
  h.OsType = a.OsType;
  h.BuilderFlags = a.BuilderFlags;
  if (int r = WriteHeader(w)) return r;
  // These messages are notes on the data; the index is complete by now and the result stays 0.
  if (a.OtherLength) {
    if (a.TabSeen) {
      UtlMessage("Data file has variable length records and space compression.\n");
    } else if (a.Misplaced && !a.Variable) {
      UtlMessage("Data file record encountered with position invalid for fixed length records.\n");
    } else {
      UtlMessage("Data file has variable length records.\n");
    }
    if (a.TooLong) UtlMessage("Record longer than maximum record length was found.\n");
    if (a.SlotSize >= 32768) {
      a.TooLong = 1;
      UtlMessage(kRecordTooLong);
    }
  } else if (a.TabSeen) {
    UtlMessage("Data file has space compression.\n");
  }
  return 0;
}

}  // namespace talfm
