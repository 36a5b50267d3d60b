// On-disk layout of ISI index files: the 1024-byte TISI header (and the 512-byte header of the older 8.x form),
// tree sectors with their key entries, free-sector links and deleted-record (DDR) sectors.
//
// In memory every header and sector is kept little-endian (the host order); files written on a machine of the
// other byte order are converted when read and converted back when written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/bytes.h"

namespace talfm {

constexpr uint32_t kIsiSectorSize = 512;
constexpr uint32_t kIsiEndLink = 0xFFFFFFFFu;  // end of the free chain or the DDR chain; "no DDR list"
constexpr uint16_t kIsiVersion = 0xFC03;
constexpr uint16_t kIsiVersionSwapped = 0x03FC;
constexpr uint16_t kIsiMaxKeyLength = 152;
constexpr int kIsiMaxKeySegments = 32;
constexpr int kIsiMaxSelections = 10;
constexpr uint32_t kIsiHeaderSize = 1024;
constexpr uint32_t kIsiControlSize = 2048;
constexpr uint32_t kIsiFreeMarker = 0xFEFEFEFEu;

// TISI header fields.
namespace isih {
constexpr size_t kSignature = 0;
constexpr size_t kVersion = 4;
constexpr size_t kFlag1 = 6;
constexpr size_t kFlag2 = 7;
constexpr size_t kTxtRecLen = 8;
constexpr size_t kKeyLength = 10;
constexpr size_t kNextSeqDRN = 12;
constexpr size_t kDDRSector = 16;
constexpr size_t kRootSector = 20;
constexpr size_t kFreeSector = 24;
constexpr size_t kFirstMapSector = 28;
constexpr size_t kSpinCntr = 32;
constexpr size_t kEofSector = 36;
constexpr size_t kReserved = 40;
constexpr size_t kRecordCount = 44;
constexpr size_t kDeletedCount = 48;
constexpr size_t kSelectEntry = 64;   // 10 x {u16 position, u8 kind, u8 character}
constexpr size_t kKeySegment = 112;   // 32 x {u16 start, u16 length}
constexpr size_t kDataFileName = 240;  // 256 bytes
constexpr size_t kCommandText = 496;   // 528 bytes
constexpr size_t kDataFileNameSize = 256;
constexpr size_t kCommandTextSize = 528;
}  // namespace isih

// 8.x header fields.
namespace isi8 {
constexpr size_t kDataFileName = 0;  // 48 bytes
constexpr size_t kTxtRecLen = 48;
constexpr size_t kKeyLength = 50;
constexpr size_t kVersion = 52;
constexpr size_t kFlag1 = 54;
constexpr size_t kFlag2 = 55;
constexpr size_t kNextSeqDRN = 56;
constexpr size_t kDDRSector = 60;
constexpr size_t kRootSector = 64;
constexpr size_t kFreeSector = 68;
constexpr size_t kFirstMapSector = 72;
constexpr size_t kSpinCntr = 76;
constexpr size_t kSelectEntry = 80;
constexpr size_t kEofSector = 120;
constexpr size_t kReserved = 124;
constexpr size_t kCommandText = 128;  // 256 bytes
constexpr size_t kKeySegment = 384;   // 32 x 4 bytes
constexpr uint16_t kVersionLf = 0xFE01;
constexpr uint16_t kVersionCurrent = 0xFD02;
}  // namespace isi8

// Flag1 bits.
constexpr uint8_t kIsiF1UpperKeys = 0x01;
constexpr uint8_t kIsiF1Variable = 0x02;
constexpr uint8_t kIsiF1NoDupKeys = 0x04;
constexpr uint8_t kIsiF1SpaceCompressed = 0x08;
constexpr uint8_t kIsiF1StoreAtEnd = 0x20;
// Flag2 bits.
constexpr uint8_t kIsiF2NumberMode = 0x01;
constexpr uint8_t kIsiF2SectorSizeMask = 0x06;
constexpr uint8_t kIsiF2OsTypeMask = 0x18;
constexpr uint8_t kIsiF2OsType2 = 0x10;

// Tree sector.
constexpr size_t kTreeCount = 500;
constexpr size_t kTreeLevel = 506;
constexpr size_t kTreeGreater = 508;
// Key entry.
constexpr size_t kEntryDrn = 0;
constexpr size_t kEntryLess = 4;
constexpr size_t kEntryDup = 8;
constexpr size_t kEntryRecLen = 10;
constexpr size_t kEntryKey = 12;
// DDR sector.
constexpr uint16_t kDdrMaxCount = 126;
constexpr size_t kDdrLink = 504;
constexpr size_t kDdrCount = 508;
constexpr size_t kDdrMark1 = 510;
constexpr size_t kDdrMark2 = 511;
constexpr uint8_t kDdrMark1Value = 0xF9;
constexpr uint8_t kDdrMark2Value = 0xFD;

// Derived sizes of a key length.
constexpr uint16_t IsiTotalKeySize(uint16_t cbKey) { return static_cast<uint16_t>((cbKey + 15) & ~3u); }
constexpr uint16_t IsiKeysPerSector(uint16_t cbKey) { return static_cast<uint16_t>(500 / IsiTotalKeySize(cbKey)); }

// Little-endian field access of in-memory (host-order) buffers. Offsets are the layout's own constants; the
// buffers are the fixed 512- and 2048-byte areas, so an access outside them reads 0 and writes nothing.
inline uint16_t IsiGet16(const uint8_t* p, size_t size, size_t off) {
  uint16_t v = 0;
  ByteView(p, size).GetU16(off, v);
  return v;
}
inline uint32_t IsiGet32(const uint8_t* p, size_t size, size_t off) {
  uint32_t v = 0;
  ByteView(p, size).GetU32(off, v);
  return v;
}
inline void IsiPut16(uint8_t* p, size_t size, size_t off, uint16_t v) { MutableByteView(p, size).PutU16(off, v); }
inline void IsiPut32(uint8_t* p, size_t size, size_t off, uint32_t v) { MutableByteView(p, size).PutU32(off, v); }

// A tree sector in memory, with its entries of cbTotalKey bytes.
class TreeSector {
 public:
  TreeSector(uint8_t* data, uint16_t cbTotalKey) : p_(data), tk_(cbTotalKey) {}
  uint8_t* data() const { return p_; }
  uint8_t Count() const { return p_[kTreeCount]; }
  void SetCount(uint8_t n) const { p_[kTreeCount] = n; }
  uint16_t Level() const { return IsiGet16(p_, kIsiSectorSize, kTreeLevel); }
  void SetLevel(uint16_t v) const { IsiPut16(p_, kIsiSectorSize, kTreeLevel, v); }
  uint32_t Greater() const { return IsiGet32(p_, kIsiSectorSize, kTreeGreater); }
  void SetGreater(uint32_t v) const { IsiPut32(p_, kIsiSectorSize, kTreeGreater, v); }
  // i is 0-based.
  uint8_t* Entry(int i) const { return p_ + static_cast<size_t>(i) * tk_; }
  size_t EntryOffset(int i) const { return static_cast<size_t>(i) * tk_; }
  uint32_t Drn(int i) const { return IsiGet32(p_, kIsiSectorSize, EntryOffset(i) + kEntryDrn); }
  uint32_t Less(int i) const { return IsiGet32(p_, kIsiSectorSize, EntryOffset(i) + kEntryLess); }
  uint16_t Dup(int i) const { return IsiGet16(p_, kIsiSectorSize, EntryOffset(i) + kEntryDup); }
  uint16_t RecLen(int i) const { return IsiGet16(p_, kIsiSectorSize, EntryOffset(i) + kEntryRecLen); }
  const uint8_t* Key(int i) const { return p_ + EntryOffset(i) + kEntryKey; }
  void SetDrn(int i, uint32_t v) const { IsiPut32(p_, kIsiSectorSize, EntryOffset(i) + kEntryDrn, v); }
  void SetLess(int i, uint32_t v) const { IsiPut32(p_, kIsiSectorSize, EntryOffset(i) + kEntryLess, v); }
  void SetDup(int i, uint16_t v) const { IsiPut16(p_, kIsiSectorSize, EntryOffset(i) + kEntryDup, v); }

 private:
  uint8_t* p_;
  uint16_t tk_;
};

// In-place byte-order conversions (the table engine uses them on headers and sectors it reads itself).
// The DDR count is a u16 taken in host order, so its conversion needs the direction (toHost: the buffer holds
// the file's order).
void SwapIsiHeaderBytes(uint8_t* header);
void SwapTreeSectorBytes(uint8_t* sector, uint16_t cbTotalKey, uint16_t cKeysPerSector);
void SwapFreeSectorBytes(uint8_t* sector);
void SwapDDRSectorBytes(uint8_t* sector, bool toHost);

// Converts a 512-byte 8.x header image (host order) to a TISI header, and back. The 8.x image's version word is
// written as given.
void ConvertHeaderFrom87(const uint8_t* old87, uint8_t* tisi);
void ConvertHeaderTo87(const uint8_t* tisi, uint8_t* old87, uint16_t versionWord);

// Checks the key segment table, the selection table and the key length of a host-order header: 0 when sound,
// else an extended error number (11 key length, 12 segments, 13 selections, 14 sector size code).
int IsiValidateHeader(const uint8_t* header, bool fixedRecords);

}  // namespace talfm
