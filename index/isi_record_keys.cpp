/*
 * Turns the record in a data file descriptor's buffer into an index key, or tests it against the
 * header's selection table; a key given as text takes the same place in Prev.key. Building and
 * selecting both work on tab-expanded columns, not raw bytes, and first find the furthest column
 * they need so that no more of the record is expanded. Callers set Prev's record number and length
 * themselves.
 */
#include "index/isi_record_keys.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace talfm {

namespace {

uint8_t Upper(uint8_t c) { return IsiUpperKeyByte(c); }

// The record's columns up to `columns`: TABs expanded to the next multiple of 8 unless the records are fixed and
// blank padded; the terminator or the record's end ends the data.
std::string Columns(const DataFileDesc* d, size_t columns) {
  std::string out;
  if (!d || !d->RecordData) return out;
  bool fixed = d->FlagsA & kFlagAFixedRecords;
  size_t length = d->RecordLength;
  if (d->RecordBufferSize && length > d->RecordBufferSize) length = d->RecordBufferSize;
  for (size_t i = 0; i < length && out.size() < columns; ++i) {
    uint8_t c = d->RecordData[i];
    if (!fixed && d->TerminatorLength && c == d->TerminatorByte1) break;
    if (c == '\t' && !fixed) {
      // A tab adds at least one blank: 3 columns grow to 8, and 8 grow to 16.
      do out += ' ';
      while (out.size() % 8 != 0);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void FhSetKeyI(IsiFd& fd, const uint8_t* text, uint32_t length) {
  uint32_t n = length < fd.cbKey ? length : fd.cbKey;
  std::memset(fd.Prev.key, ' ', fd.cbKey);
  if (text && n) std::memcpy(fd.Prev.key, text, n);
  if (fd.Flags1 & kIsiUpperKeys) {
    for (uint32_t i = 0; i < n; ++i) fd.Prev.key[i] = Upper(fd.Prev.key[i]);
  }
}

int FhBuildKeyI(DataFileDesc* d, IsiFd& fd) {
  size_t widest = 0;
  for (int i = 0; i < kIsiMaxKeySegments; ++i) {
    uint16_t start = fd.H16(isih::kKeySegment + 4 * i);
    uint16_t length = fd.H16(isih::kKeySegment + 4 * i + 2);
    // The first segment of length 0 ends the table, since a start of 0 is a valid first column.
    if (length == 0) break;
    widest = std::max<size_t>(widest, static_cast<size_t>(start) + length);
  }
  std::string columns = Columns(d, widest);
  std::memset(fd.Prev.key, ' ', fd.cbKey);
  size_t at = 0;
  for (int i = 0; i < kIsiMaxKeySegments && at < fd.cbKey; ++i) {
    uint16_t start = fd.H16(isih::kKeySegment + 4 * i);
    uint16_t length = fd.H16(isih::kKeySegment + 4 * i + 2);
    if (length == 0) break;
    for (uint16_t k = 0; k < length && at < fd.cbKey; ++k, ++at) {
      size_t column = static_cast<size_t>(start) + k;
      // Segments are packed end to end: (0,3) and (10,2) with cbKey 5 take columns 0-2, then
      // 10-11. Columns past the record's end give blanks.
      uint8_t c = column < columns.size() ? static_cast<uint8_t>(columns[column]) : ' ';
      fd.Prev.key[at] = (fd.Flags1 & kIsiUpperKeys) ? Upper(c) : c;
    }
  }
  return 0;
}

int IsiSelectRecord(DataFileDesc* d, IsiFd& fd) {
  size_t widest = 0;
  for (int i = 0; i < kIsiMaxSelections; ++i) {
    uint16_t position = fd.H16(isih::kSelectEntry + 4 * i);
    if (position == 0) break;
    widest = std::max<size_t>(widest, position);
  }
  if (widest == 0) return 1;
  std::string columns = Columns(d, widest);
  for (int i = 0; i < kIsiMaxSelections; ++i) {
    size_t off = isih::kSelectEntry + 4 * i;
    uint16_t position = fd.H16(off);
    if (position == 0) break;
    // Positions count from 1, and a record too short to reach one is refused even by a must-differ
    // entry.
    if (position > columns.size()) return 0;
    uint8_t kind = fd.Control[off + 2];
    uint8_t wanted = fd.Control[off + 3];
    bool equal = static_cast<uint8_t>(columns[position - 1]) == wanted;
    // Kind 0x20 needs the wanted byte, 0x10 any other byte; every entry must pass.
    if (kind == 0x20 && !equal) return 0;
    if (kind == 0x10 && equal) return 0;
  }
  return 1;
}

}  // namespace talfm
