/*
 * Creates, opens and closes the index file behind an IsiFd. Creation builds the header in the
 * control area, validates it, and only then truncates the file and writes the area out. Opening
 * goes the other way: it reads the control area, brings it to host byte order, validates it and
 * derives flags, sizes and the starting position from it. Both leave the handle empty when a later
 * step fails, and closing flushes pending changes before the sector cache is released.
 */
#include "index/isi_file.h"

#include <fcntl.h>

#include <cstring>

#include "fileio/file_info.h"
#include "index/isam_keys.h"

namespace talfm {

namespace {

// Kept per thread and not reset by a success, so it is meaningful only after a call that reported
// a refused header.
thread_local int t_headerError = 0;

// The caller gets one general error code; the specific reason goes to the task errno and to
// IsiLastHeaderError.
ErrorCode Refuse(int extended) {
  t_headerError = extended;
  SetTaskErrno(extended);
  return MakeError('I', 0x20);
}

// Translates the caller's open mode bits into the descriptor's own; bits without a counterpart are
// dropped.
void SetModeFlags(IsiFd& fd, uint8_t openMode) {
  fd.OpenMode = 0;
  if (openMode & kModeExclusive) fd.OpenMode |= kIsiModeExclusive;
  if (openMode & kModeShared) fd.OpenMode |= kIsiModeShare;
  if (openMode & kModeReadOnly) fd.OpenMode |= kIsiModeRead;
  if (openMode & kModeShareNF) fd.OpenMode |= kIsiModeShareNF;
}

}  // namespace

int IsiLastHeaderError() { return t_headerError; }

ErrorCode IsiCreateIndexFile(IsiFd& fd, const char* path, const IsiNewIndex& spec, uint8_t openMode) {
  size_t nameLength = std::strlen(spec.dataFileName);
  // The length must stay below the field size, so that the zeroed control area supplies the
  // terminating zero.
  if (nameLength >= (spec.oldFormat ? 48u : 256u)) {
    SetTaskErrno(21);
    return MakeError('I', 0x07);
  }
  std::memset(fd.Control, 0, sizeof fd.Control);
  uint8_t* h = fd.HeaderBuffer();
  std::memcpy(h + isih::kSignature, "TISI", 4);
  fd.SetH16(isih::kVersion, kIsiVersion);
  // The terminator kind takes the top two bits: kind 2 gives 0x80, whatever spec.flag1 had there.
  uint8_t flag1 = static_cast<uint8_t>((spec.flag1 & 0x3F) | ((spec.terminatorKind & 3) << 6));
  h[isih::kFlag1] = flag1;
  // In byte mode a sector id is a byte offset, otherwise a sector number: id 1536 and id 3 name
  // the same place.
  bool byteMode = (flag1 & kIsiF1Variable) || spec.oldFormat;
  h[isih::kFlag2] = static_cast<uint8_t>((byteMode ? 0 : kIsiF2NumberMode) | (spec.osType2 ? kIsiF2OsType2 : 0));
  fd.SetH16(isih::kTxtRecLen, spec.recordLength);
  fd.SetH16(isih::kKeyLength, spec.keyLength);
  fd.SetH32(isih::kNextSeqDRN, 0);
  fd.SetH32(isih::kDDRSector, kIsiEndLink);
  fd.SetH32(isih::kFreeSector, kIsiEndLink);
  for (int i = 0; i < kIsiMaxKeySegments; ++i) {
    fd.SetH16(isih::kKeySegment + 4 * i, spec.segments[i][0]);
    fd.SetH16(isih::kKeySegment + 4 * i + 2, spec.segments[i][1]);
  }
  for (int i = 0; i < kIsiMaxSelections; ++i) std::memcpy(h + isih::kSelectEntry + 4 * i, spec.selections[i], 4);
  std::memcpy(h + isih::kDataFileName, spec.dataFileName, nameLength);
  size_t textLength = std::strlen(spec.commandText);
  // Unlike the file name, a long text is cut rather than refused: in the old format 300 characters
  // become 255.
  if (textLength >= (spec.oldFormat ? 256u : isih::kCommandTextSize)) textLength = (spec.oldFormat ? 255 : 527);
  std::memcpy(h + isih::kCommandText, spec.commandText, textLength);
  bool fixed = !(flag1 & kIsiF1Variable);
  // Validation comes before FileOpen with O_TRUNC, so a refused specification leaves an existing
  // file untouched.
  if (int bad = IsiValidateHeader(h, fixed)) return Refuse(bad);
  fd.Flags1 = 0;
  fd.Flags2 = 0;
  fd.Flags3 = spec.oldFormat ? kIsiOldFormat : 0;
  // These flags are derived again from the header byte in IsiOpenIndexFile, so a change to the
  // mapping belongs in both places.
  if (!byteMode) fd.Flags2 |= kIsiNumberMode;
  if (flag1 & 0x2A) fd.Flags2 |= kIsiVariableText;
  if (flag1 & kIsiF1UpperKeys) fd.Flags1 |= kIsiUpperKeys;
  if (flag1 & kIsiF1NoDupKeys) fd.Flags1 |= kIsiNoDupKey;
  if (spec.prealloc) fd.Flags2 |= kIsiPrealloc;
  // The ids and sizes depend on the mode flags and the header fields, so both must be set by now.
  // The root id then goes into the header before it is written.
  IsiSetFixedIds(fd, true);
  fd.SetH32(isih::kRootSector, fd.RootId);
  IsiSetDerivedSizes(fd);
  fd.cbTxtOpSize = static_cast<uint16_t>(spec.recordLength + spec.terminatorLength);
  fd.SectorSize = kIsiSectorSize;
  SetModeFlags(fd, openMode);
  fd.FileName = path;
  fd.IsiHandle = FileOpen(path, O_RDWR | O_CREAT | O_TRUNC, 0, 0666);
  if (!fd.IsiHandle) return MakeError('I', 0x10);
  FileEnableHeaderCache(fd.IsiHandle, true);
  // A zeroed sector has an entry count of 0, which makes it an empty root, matching the root cache
  // cleared above.
  std::memset(fd.TreeBuffer, 0, sizeof fd.TreeBuffer);
  fd.qCurrentSector = fd.RootId;
  fd.Flags1 |= kIsiHeaderDirty | kIsiRootDirty | kIsiDdrDirty;
  // An empty index is at its start and its end at once.
  fd.Flags2 |= kIsiAtStart | kIsiAtEnd;
  if (int r = WriteControlSectors(fd)) {
    FileClose(fd.IsiHandle);
    fd.IsiHandle = FileHandle();
    return IsiCodeToError(r);
  }
  fd.qSpinCntr = 0;
  return 0;
}

ErrorCode IsiOpenIndexFile(IsiFd& fd, DataFileDesc* dataDesc, const char* path, uint8_t openMode,
                           uint8_t terminatorLength) {
  SetModeFlags(fd, openMode);
  bool readOnly = openMode & kModeReadOnly;
  fd.IsiHandle = FileOpen(path, readOnly ? O_RDONLY : O_RDWR, 0, 0666);
  if (!fd.IsiHandle) return MakeError('I', 0x04);
  fd.FileName = path;
  fd.SectorSize = kIsiSectorSize;
  FileEnableHeaderCache(fd.IsiHandle, false);
  fd.Flags1 = 0;
  fd.Flags2 = 0;
  fd.Flags3 = 0;
  uint32_t got = 0;
  int r = ReadControlSectors(dataDesc, fd, kIsiControlSize, &got);
  // Closes the handle on every refusal from here on, so that the caller never keeps a half-opened
  // descriptor.
  auto fail = [&](ErrorCode code) {
    FileClose(fd.IsiHandle);
    fd.IsiHandle = FileHandle();
    return code;
  };
  if (r != 0) {
    uint16_t word = fd.H16(isi8::kVersion);
    // One failed read is accepted: exactly 1536 bytes, which is the header and root without the
    // DDR head, and a version word whose high byte is the complement of its low byte, such as
    // 0x12ED.
    bool complement = static_cast<uint8_t>(word >> 8) == static_cast<uint8_t>(~word & 0xFF);
    if (!(got == 1536 && complement)) return fail(IsiCodeToError(r));
  }
  uint16_t version = fd.H16(isih::kVersion);
  if (version != kIsiVersion && version != kIsiVersionSwapped) return fail(MakeError('I', 0x15));
  // The header must be in host order before its other words are used. The Swapped test prevents a
  // second swap that would undo the first.
  if (version == kIsiVersionSwapped && !fd.Swapped()) {
    fd.Flags2 |= kIsiSwapped;
    SwapIsiHeaderBytes(fd.Control);
  }
  uint8_t osType = fd.Control[isih::kFlag2] & kIsiF2OsTypeMask;
  if (osType != 0 && osType != kIsiF2OsType2) return fail(Refuse(10));
  uint8_t flag1 = fd.Control[isih::kFlag1];
  if (int bad = IsiValidateHeader(fd.Control, !(flag1 & kIsiF1Variable))) return fail(Refuse(bad));
  // Texts are read only within their fields.
  fd.Control[isih::kDataFileName + isih::kDataFileNameSize - 1] = 0;
  fd.Control[isih::kCommandText + isih::kCommandTextSize - 1] = 0;
  if (fd.Control[isih::kFlag2] & kIsiF2NumberMode) fd.Flags2 |= kIsiNumberMode;
  // The swap of the root below needs the entry size and capacity computed here, and these need the
  // swapped header.
  IsiSetDerivedSizes(fd);
  if (fd.Swapped()) {
    SwapTreeSectorBytes(fd.RootCache(), fd.cbTotalKey, fd.cKeysPerSector);
    if (fd.H32(isih::kDDRSector) != kIsiEndLink) SwapDDRSectorBytes(fd.DdrCache(), true);
  }
  // Entry addresses are computed from this count, so a value above the capacity would lead outside
  // the 512-byte buffer.
  if (fd.RootCache()[kTreeCount] > fd.cKeysPerSector) return fail(Refuse(15));
  // The counter seen now is the baseline against which later checks recognise another writer's
  // change.
  fd.qSpinCntr = fd.H32(isih::kSpinCntr);
  fd.NextSeqDRN = fd.H32(isih::kNextSeqDRN);
  fd.Flags2 |= kIsiAtStart;
  fd.cbTxtOpSize = static_cast<uint16_t>(fd.H16(isih::kTxtRecLen) + terminatorLength);
  if (flag1 & kIsiF1UpperKeys) fd.Flags1 |= kIsiUpperKeys;
  // Duplicates can be barred by the header or by the data file descriptor; either is enough, and a
  // null descriptor adds nothing.
  if ((flag1 & kIsiF1NoDupKeys) || (dataDesc && (dataDesc->FlagsD & kFlagDIsiCreate08))) fd.Flags1 |= kIsiNoDupKey;
  if (flag1 & 0x2A) fd.Flags2 |= kIsiVariableText;
  IsiSetFixedIds(fd, false);
  fd.qCurrentSector = fd.RootId;
  std::memcpy(fd.TreeBuffer, fd.RootCache(), kIsiSectorSize);
  // Starts at the first root entry with an empty parent path. In an empty root, index 1 already
  // means after the last entry, and CurrentEntry gives null.
  fd.CurrentIndex = 1;
  fd.pStack = 0;
  // The repair changes the index, so it is left out when the handle was opened read-only.
  if (!readOnly) {
    if (int repair = IsiRepairDdrHead(fd)) return fail(IsiCodeToError(repair));
  }
  return 0;
}

// The file is closed even when the flush fails, and the first error is the one returned. The flush
// must precede Release, which would discard dirty sectors. Without an open handle only the cache
// is released and the result is 0.
ErrorCode IsiCloseIndexFile(IsiFd& fd) {
  ErrorCode result = 0;
  if (fd.IsiHandle && !(fd.OpenMode & kIsiModeRead)) {
    if (int r = IsamFlushBuffers(fd)) result = IsiCodeToError(r);
  }
  if (fd.IsiHandle) {
    if (FileClose(fd.IsiHandle) != 0 && result == 0) result = MapErrno();
  }
  fd.IsiHandle = FileHandle();
  fd.SectorCache.Release();
  return result;
}

}  // namespace talfm
