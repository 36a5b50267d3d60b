// The ISI descriptor and its sector layer.
//
// One IsiFd exists per open ISI file. It holds the index file's handle, the derived key sizes, the position of
// the key operations (current sector, current entry, the path of parent sectors), the working entry Prev, and
// the 2048-byte control area (header, root sector, head DDR sector) that is read at open and written back when
// dirty. The root and the DDR head are never read from or written to disk by id: the sector layer serves them
// from the control area's caches.
//
// Results: 0 for success, a negative internal code (-255..-1), or a positive ErrorCode (I27, I58, ...).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/file_handle.h"
#include "index/isi_cache.h"
#include "index/isi_format.h"

namespace talfm {

// Internal codes of the sector layer and the key operations.
constexpr int kIsiNotFound = -1;
constexpr int kIsiBadMarker = -55;     // I37
constexpr int kIsiDrnRefused = -82;    // I52
constexpr int kIsiNoGrow = -86;        // I56
constexpr int kIsiDuplicate = -85;     // I55
constexpr int kIsiNoKeyPosition = -89; // I59
constexpr int kIsiReadFailed = -96;    // I60
constexpr int kIsiWriteFailed = -97;   // I61
constexpr int kIsiStackFull = -98;     // I62
constexpr int kIsiStackEmpty = -99;    // I63
constexpr int kIsiDdrPush = -100;      // I64
constexpr int kIsiDdrCount = -101;     // I65

// ErrorCode of an internal code: 0x4900 + its absolute value (as a BCD-looking word, e.g. -97 -> 0x4997).
constexpr ErrorCode IsiCodeToError(int code) {
  return code < 0 ? static_cast<ErrorCode>(0x4900 + (-code)) : static_cast<ErrorCode>(code);
}

// Open mode bits.
constexpr uint8_t kIsiModeExclusive = 1;
constexpr uint8_t kIsiModeShare = 2;
constexpr uint8_t kIsiModeRead = 4;
constexpr uint8_t kIsiModeShareNF = 8;

// Flag byte 1.
constexpr uint8_t kIsiHeaderDirty = 0x01;
constexpr uint8_t kIsiRootDirty = 0x02;
constexpr uint8_t kIsiDdrDirty = 0x04;
constexpr uint8_t kIsiReuseDeleted = 0x08;
constexpr uint8_t kIsiRefinding = 0x10;
constexpr uint8_t kIsiAfterLast = 0x20;
constexpr uint8_t kIsiUpperKeys = 0x40;
constexpr uint8_t kIsiNoDupKey = 0x80;
// Flag byte 2.
constexpr uint8_t kIsiVariableText = 0x01;
constexpr uint8_t kIsiAtStart = 0x02;
constexpr uint8_t kIsiAtEnd = 0x04;
constexpr uint8_t kIsiOnNext = 0x08;
constexpr uint8_t kIsiSwapped = 0x10;
constexpr uint8_t kIsiPrealloc = 0x40;
constexpr uint8_t kIsiNumberMode = 0x80;
// Flag byte 3.
constexpr uint8_t kIsiOldFormat = 0x01;

// Depth of the sector path. Levels only grow by root splits, and every further level needs at least twice the
// keys of the one below it, so 64 levels hold more keys than 32-bit record numbers can name, whatever the key
// length.
constexpr int kIsiStackDepth = 64;
// Entries of the path printed by the diagnostic log.
constexpr int kIsiStackShown = 14;

struct IsiKeyEntry {
  uint32_t qDataRecordNo = 0;
  uint32_t qLessThanSector = 0;
  uint16_t duplicatID = 0;
  uint16_t cRecordLength = 0;
  uint8_t key[kIsiMaxKeyLength] = {};
};

struct IsiFd {
  FileHandle IsiHandle;
  std::string FileName;
  uint8_t OpenMode = 0;
  uint32_t qSpinCntr = 0;
  uint8_t Flags1 = 0;
  uint8_t Flags2 = 0;
  uint8_t Flags3 = 0;
  uint64_t qLFA = 0;
  uint32_t qCurrentSector = 0;
  uint32_t RootId = 0;
  uint32_t DdrId = 0;
  uint32_t SectorSize = kIsiSectorSize;
  uint8_t* Transfer = nullptr;  // buffer of the sector transfer in progress
  uint16_t ReadSize = 0;
  uint16_t WriteSize = 0;
  uint16_t CurrentIndex = 0;  // 1-based; count + 1 = after the last entry; 0 = none
  uint16_t cbKey = 0;
  uint16_t cbTotalKey = 0;
  uint16_t cKeysPerSector = 0;
  uint16_t cbTxtOpSize = 0;
  uint16_t LastRecLen = 0;
  uint16_t pStack = 0;
  uint32_t NextSeqDRN = 0;
  uint32_t qStack[kIsiStackDepth] = {};
  IsiKeyEntry Prev;
  // The current record when a read in file order found it: Prev still names the last key read, not this record.
  bool FileOrderCurrent = false;
  uint64_t FileOrderPosition = 0;
  uint16_t FileOrderLength = 0;
  uint8_t TreeBuffer[kIsiSectorSize] = {};
  uint8_t ExtraBuffer[kIsiSectorSize] = {};
  uint8_t Control[kIsiControlSize] = {};
  // Bookkeeping of a record number taken for an insert, so that a failed insert can give it back.
  uint8_t DrnTaken = 0;         // 0 none, 1 from the end (NextSeqDRN), 2 from the DDR list
  uint32_t DrnTakenValue = 0;    // 1: the header's NextSeqDRN after the take; 2: the number taken
  uint32_t DrnTakenOldNext = 0;  // 1: the header's NextSeqDRN before it
  // Tree sectors as the file holds them (host order, verified), so that keyed reads and inserts do not read them
  // again. Valid while nobody else changed the index: emptied when the change counter shows another writer and
  // inside transactions. The writes of an exclusively open index wait here for the next flush (isi_sector.cpp).
  IsiSectorCache SectorCache;
  // The control area and cached sectors may hold bytes of a change that was on while they were read (a read that
  // took no lock and was thrown away): the next check of the change counter reads them anew whatever it says.
  bool ControlSuspect = false;

  uint8_t* HeaderBuffer() { return Control; }
  const uint8_t* HeaderBuffer() const { return Control; }
  uint8_t* RootCache() { return Control + 1024; }
  uint8_t* DdrCache() { return Control + 1536; }
  TreeSector Tree() { return TreeSector(TreeBuffer, cbTotalKey); }
  TreeSector Extra() { return TreeSector(ExtraBuffer, cbTotalKey); }
  // The current entry (CurrentIndex 1..count), or null.
  uint8_t* CurrentEntry() {
    if (CurrentIndex == 0 || CurrentIndex > TreeBuffer[kTreeCount]) return nullptr;
    return TreeBuffer + static_cast<size_t>(CurrentIndex - 1) * cbTotalKey;
  }

  // Header fields.
  uint32_t H32(size_t off) const { return IsiGet32(Control, kIsiHeaderSize, off); }
  uint16_t H16(size_t off) const { return IsiGet16(Control, kIsiHeaderSize, off); }
  void SetH32(size_t off, uint32_t v) { IsiPut32(Control, kIsiHeaderSize, off, v); }
  void SetH16(size_t off, uint16_t v) { IsiPut16(Control, kIsiHeaderSize, off, v); }

  bool NumberMode() const { return Flags2 & kIsiNumberMode; }
  bool OldFormat() const { return Flags3 & kIsiOldFormat; }
  bool Swapped() const { return Flags2 & kIsiSwapped; }
  // Both ids address the DDR head: the fixed id and the id of its place in a TISI control area.
  bool IsDdrHead(uint32_t id) const {
    return id == DdrId || (!OldFormat() && id == (NumberMode() ? 3u : 1536u));
  }
  uint64_t SectorLfa(uint32_t id) const { return NumberMode() ? static_cast<uint64_t>(id) * kIsiSectorSize : id; }
};

// Key sizes and the fixed ids from the header and the mode flags.
void IsiSetDerivedSizes(IsiFd& fd);
void IsiSetFixedIds(IsiFd& fd, bool afterCreate);

// Raw sector transfer of Transfer/ReadSize at qLFA: the bytes read or written, or -1.
int64_t SectorRead(IsiFd& fd);
int64_t SectorWrite(IsiFd& fd);

int ReadTreeSector(IsiFd& fd, uint32_t id);
int ReadSector(IsiFd& fd, uint32_t id);
int ReadExtraSector(IsiFd& fd, uint32_t id, int check);
int ReadNewDDRSector(IsiFd& fd, uint32_t id);
int WriteTreeSector(IsiFd& fd, uint32_t id);
int WriteSector(IsiFd& fd, uint32_t id);
int WriteExtraSector(IsiFd& fd, uint32_t id);
int WriteDDRSector(IsiFd& fd, uint32_t id);

int ReadControlSectors(DataFileDesc* dataDesc, IsiFd& fd, uint32_t size, uint32_t* got);
int RereadControlSectors(IsiFd& fd, uint32_t size, uint32_t* got);
int ReadControlSectorsFor87(IsiFd& fd, uint32_t size, uint32_t* got);
int WriteControlSectors(IsiFd& fd);
int FlushRootSector(IsiFd& fd);
int FlushDDRSector(IsiFd& fd);
int IsamFlushBuffers(IsiFd& fd);

// New sector id, or a negative code.
int64_t AllocateSector(IsiFd& fd);
int DeallocateSector(IsiFd& fd, uint32_t id);

void SwapIsiHeader(IsiFd& fd, uint8_t* header);
void SwapTreeSector(IsiFd& fd, uint8_t* sector);
void SwapDDRSector(IsiFd& fd, uint8_t* sector, bool toHost);

int StackPush(IsiFd& fd, uint32_t id);
int64_t StackPop(IsiFd& fd);
void StackInsertBottom(IsiFd& fd, uint32_t id);

// Shared-file re-checks through the header's change counter.
int IcheckOpen(IsiFd& fd, uint32_t size);
// Reads the whole control area again and drops what was cached from the old one (dirty marks, the change counter
// seen, the tree position), whatever the change counter says.
int IcheckReread(IsiFd& fd);
int IcheckOpenWrite(DataFileDesc* dataDesc, IsiFd& fd, uint32_t size);
int IcheckSpin(IsiFd& fd);
// After a read that took no lock and was thrown away: the cached sectors go, and the control area is read anew at
// the next check, whatever the change counter says.
void IsiDistrustReads(IsiFd& fd);
int IcheckOpenRead(DataFileDesc* dataDesc, IsiFd& fd);

// The data file descriptor's state as the index sees it.
bool IsiInTransaction(const DataFileDesc* dataDesc);
bool IsiFilepiLocked(const DataFileDesc* dataDesc);
bool IsiSharedUnlocked(const DataFileDesc* dataDesc);

// Sets the task's extended error text (at most 32 characters).
void IsiSetExtendedText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace talfm
