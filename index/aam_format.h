// The associative index file: header forms, record-slot arithmetic and sector layout.
//
// The file is an array of 256-byte sectors. The header takes the first H sectors (3 for the 768-byte header,
// 2 for the 512-byte 8.x header); behind it follow groups of 256 sectors. Slot n of the data file (its byte
// position divided by the slot size) belongs to group n >> 11, byte (n >> 3) & 255 and bit n & 7 of every sector
// of that group. Sector 0 of a group is the slot map, sector h (1..255) the bit sector of hash value h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/bytes.h"
#include "fileio/error_code.h"

namespace talfm {

constexpr size_t kAamSectorSize = 256;
constexpr size_t kAamHeaderSize = 768;
constexpr size_t kAamOldHeaderSize = 512;
constexpr uint8_t kAamHeaderSectors = 3;
constexpr uint8_t kAamOldHeaderSectors = 2;
constexpr uint64_t kAamGroupSectors = 256;
constexpr uint64_t kAamGroupBytes = kAamGroupSectors * kAamSectorSize;  // 65,536
constexpr uint64_t kAamSlotsPerGroup = 2048;
constexpr int kAamMaxKeys = 96;
constexpr int kAamOldMaxKeys = 95;
constexpr size_t kAamNameSize = 256;
constexpr size_t kAamOldNameMax = 46;

constexpr uint16_t kAamMarker = 0xFB04;
constexpr uint16_t kAamMarkerSwapped = 0x04FB;
constexpr uint16_t kAamOldMarker = 0xFC03;

// Header flags.
constexpr uint8_t kAamFlagFold = 0x01;
constexpr uint8_t kAamFlagVariable = 0x02;
constexpr uint8_t kAamFlagCompressed = 0x08;
constexpr uint8_t kAamFlagAppend = 0x20;
constexpr uint8_t kAamFlagTerminatorShift = 6;

// Bit 15 of a key start: the key is excluded from hashing.
constexpr uint16_t kAamKeyExcluded = 0x8000;

// The header image in memory (always the current form; an 8.x header is converted on reading).
struct AamHeader {
  uint8_t Signature[4] = {'T', 'A', 'A', 'M'};
  uint16_t Marker = kAamMarker;
  uint8_t Flags = 0;
  uint8_t OsType = 0;
  uint16_t RecordLength = 0;
  uint16_t SelectPosition = 0;
  uint8_t SelectLength = 0;
  uint8_t SelectOperator = 0;
  uint8_t SelectValue[8] = {};
  uint8_t BuilderFlags = 0;
  uint8_t Reserved23 = 0;
  uint8_t DontCare = '?';
  uint8_t Reserved25[7] = {};
  int16_t KeyStart[kAamMaxKeys] = {};
  uint16_t KeyLength[kAamMaxKeys] = {};
  char DataName[kAamNameSize] = {};
  uint8_t Reserved672[96] = {};

  uint8_t TerminatorKind() const { return static_cast<uint8_t>(Flags >> kAamFlagTerminatorShift); }
  bool Variable() const { return (Flags & kAamFlagVariable) != 0; }
  bool Compressed() const { return (Flags & kAamFlagCompressed) != 0; }
  // Keys in use: up to the first zero length.
  int KeyCount() const;
  // Start column of key index k (bit 15 masked) and whether it is excluded.
  uint16_t KeyColumn(int k) const { return static_cast<uint16_t>(KeyStart[k]) & 0x7FFF; }
  bool KeyIsExcluded(int k) const { return KeyStart[k] < 0; }
};

// True when the image begins with the current form's signature.
bool AamHasSignature(ByteView image);
// Current form: the 768-byte image, decoded in the machine's byte order (the marker tells whether to swap).
bool AamDecodeHeader(ByteView image, AamHeader& header);
void AamEncodeHeader(const AamHeader& header, MutableByteView image);
// Swaps the two bytes of the record length, the selection position and all key entries (the image was written
// on a machine of the other byte order).
void AamSwapHeader(AamHeader& header);
// 8.x form: converts a 512-byte image into the header (the marker becomes 0x04FB when the image is of the other
// byte order, so that a swap follows); false when the image is too short.
bool AamHeaderFromOld(ByteView oldImage, AamHeader& header);
// Builds the 512-byte 8.x image of the header (marker 0xFC03, first 95 keys, name cut to 46 characters) and sets
// the header's current-form marker.
void AamHeaderToOld(AamHeader& header, MutableByteView oldImage);

// Checks that the header's geometry keeps every scan inside its record and group: a record length, a key table
// of at most maxKeys keys each lying inside the record, a selection inside the record with a known operator, and
// a NUL-terminated data file name. 0 or an ErrorCode.
ErrorCode AamValidateHeader(const AamHeader& header, int maxKeys);

// Slot arithmetic.
inline uint64_t AamSlotOf(uint64_t position, uint32_t slotSize) { return position / slotSize; }
inline uint64_t AamGroupBaseOf(uint64_t slot) { return (slot >> 11) * kAamGroupSectors; }
inline uint8_t AamSlotByteOf(uint64_t slot) { return static_cast<uint8_t>((slot >> 3) & 255); }
inline uint8_t AamSlotMaskOf(uint64_t slot) { return static_cast<uint8_t>(1u << (slot & 7)); }

}  // namespace talfm
