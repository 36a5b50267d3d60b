/*
 * Converts index headers and sectors between the two byte orders and between the 8.x and TISI
 * header forms, and checks a header's key tables. The routines work on raw buffers at the layout's
 * offsets, so the caller must hand over a whole header or sector. The form conversions copy
 * multi-byte fields as they stand and the check reads them in host order, so a foreign header is
 * swapped first.
 */
#include "index/isi_format.h"

#include <cstring>
#include <utility>

namespace talfm {

namespace {

void Swap16At(uint8_t* p, size_t off) { std::swap(p[off], p[off + 1]); }
void Swap32At(uint8_t* p, size_t off) {
  std::swap(p[off], p[off + 3]);
  std::swap(p[off + 1], p[off + 2]);
}

}  // namespace

// The version word is left unswapped, so the caller has to deal with it.
void SwapIsiHeaderBytes(uint8_t* h) {
  Swap16At(h, isih::kTxtRecLen);
  Swap16At(h, isih::kKeyLength);
  // Ten 32-bit fields, from NextSeqDRN at 12 to the deleted count at 48.
  for (size_t off = isih::kNextSeqDRN; off < 52; off += 4) Swap32At(h, off);
  for (int i = 0; i < kIsiMaxSelections; ++i) Swap16At(h, isih::kSelectEntry + 4 * i);
  for (int i = 0; i < kIsiMaxKeySegments; ++i) {
    size_t off = isih::kKeySegment + 4 * i;
    // A zero length reads the same in both orders.
    if (h[off + 2] == 0 && h[off + 3] == 0) break;
    Swap16At(h, off);
    Swap16At(h, off + 2);
  }
}

void SwapTreeSectorBytes(uint8_t* s, uint16_t cbTotalKey, uint16_t cKeysPerSector) {
  Swap32At(s, kTreeGreater);
  Swap16At(s, kTreeLevel);
  // The count is a single byte and reads the same in either order, so no direction is needed here.
  int count = s[kTreeCount];
  // Keeps a damaged count inside the sector: a 20-byte key gives 32-byte entries, 15 per sector,
  // while a count of 200 would reach byte 6400.
  if (count > cKeysPerSector) count = cKeysPerSector;
  for (int i = 0; i < count; ++i) {
    size_t off = static_cast<size_t>(i) * cbTotalKey;
    Swap32At(s, off + kEntryDrn);
    Swap32At(s, off + kEntryLess);
    Swap16At(s, off + kEntryDup);
    Swap16At(s, off + kEntryRecLen);
  }
}

void SwapFreeSectorBytes(uint8_t* s) { Swap32At(s, 0); }

void SwapDDRSectorBytes(uint8_t* s, bool toHost) {
  uint16_t count = 0;
  // The count must be read while it is in host order: before the swap when writing, after it when
  // reading. A foreign 3 read too early would look like 768.
  if (!toHost) count = IsiGet16(s, kIsiSectorSize, kDdrCount);
  Swap32At(s, kDdrLink);
  Swap16At(s, kDdrCount);
  if (toHost) count = IsiGet16(s, kIsiSectorSize, kDdrCount);
  if (count > kDdrMaxCount) count = kDdrMaxCount;
  for (int i = 0; i < count; ++i) Swap32At(s, 4 * static_cast<size_t>(i));
}

void ConvertHeaderFrom87(const uint8_t* o, uint8_t* t) {
  std::memset(t, 0, kIsiHeaderSize);
  std::memcpy(t + isih::kSignature, "TISI", 4);
  std::memcpy(t + isih::kTxtRecLen, o + isi8::kTxtRecLen, 2);
  std::memcpy(t + isih::kKeyLength, o + isi8::kKeyLength, 2);
  t[isih::kFlag1] = o[isi8::kFlag1];
  t[isih::kFlag2] = o[isi8::kFlag2];
  std::memcpy(t + isih::kNextSeqDRN, o + isi8::kNextSeqDRN, 24);  // NextSeqDRN .. SpinCntr
  std::memcpy(t + isih::kEofSector, o + isi8::kEofSector, 4);
  std::memcpy(t + isih::kReserved, o + isi8::kReserved, 4);
  std::memcpy(t + isih::kSelectEntry, o + isi8::kSelectEntry, 40);
  // The last segment stays zero from the memset, so the table has an end mark.
  std::memcpy(t + isih::kKeySegment, o + isi8::kKeySegment, 31 * 4);
  std::memcpy(t + isih::kDataFileName, o + isi8::kDataFileName, 47);
  std::memcpy(t + isih::kCommandText, o + isi8::kCommandText, 255);
}

// The record and deleted counts are dropped, as the 8.x form has no fields for them.
void ConvertHeaderTo87(const uint8_t* t, uint8_t* o, uint16_t versionWord) {
  std::memset(o, 0, kIsiSectorSize);
  std::memcpy(o + isi8::kDataFileName, t + isih::kDataFileName, 47);
  std::memcpy(o + isi8::kTxtRecLen, t + isih::kTxtRecLen, 2);
  std::memcpy(o + isi8::kKeyLength, t + isih::kKeyLength, 2);
  IsiPut16(o, kIsiSectorSize, isi8::kVersion, versionWord);
  o[isi8::kFlag1] = t[isih::kFlag1];
  o[isi8::kFlag2] = t[isih::kFlag2];
  std::memcpy(o + isi8::kNextSeqDRN, t + isih::kNextSeqDRN, 24);
  std::memcpy(o + isi8::kSelectEntry, t + isih::kSelectEntry, 40);
  std::memcpy(o + isi8::kEofSector, t + isih::kEofSector, 4);
  std::memcpy(o + isi8::kReserved, t + isih::kReserved, 4);
  std::memcpy(o + isi8::kCommandText, t + isih::kCommandText, 255);
  std::memcpy(o + isi8::kKeySegment, t + isih::kKeySegment, 32 * 4);
}

int IsiValidateHeader(const uint8_t* h, bool fixedRecords) {
  if (h[isih::kFlag2] & kIsiF2SectorSizeMask) return 14;
  uint16_t keyLength = IsiGet16(h, kIsiHeaderSize, isih::kKeyLength);
  uint16_t recLen = IsiGet16(h, kIsiHeaderSize, isih::kTxtRecLen);
  if (keyLength < 1 || keyLength > kIsiMaxKeyLength) return 11;
  uint32_t sum = 0;
  int segments = 0;
  for (; segments < kIsiMaxKeySegments; ++segments) {
    size_t off = isih::kKeySegment + 4 * segments;
    uint16_t start = IsiGet16(h, kIsiHeaderSize, off);
    uint16_t length = IsiGet16(h, kIsiHeaderSize, off + 2);
    if (length == 0) break;
    // Starts count from 0: with 80-byte records, start 75 and length 5 just fit, length 6 is
    // refused.
    if (fixedRecords && static_cast<uint32_t>(start) + length > recLen) return 12;
    sum += length;
  }
  // An empty segment table passes; otherwise the lengths must add up to the key length.
  if (segments > 0 && sum != keyLength) return 12;
  for (int i = 0; i < kIsiMaxSelections; ++i) {
    size_t off = isih::kSelectEntry + 4 * i;
    uint16_t position = IsiGet16(h, kIsiHeaderSize, off);
    if (position == 0) break;
    uint8_t kind = h[off + 2];
    if (kind != 0x10 && kind != 0x20) return 13;
    // Positions count from 1, since 0 ends the table, so a position equal to the record length is
    // still valid.
    if (fixedRecords && position > recLen) return 13;
  }
  return 0;
}

}  // namespace talfm
