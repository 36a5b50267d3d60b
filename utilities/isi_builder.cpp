// The ISI builder of INDEX: the keys arrive in key order from the final merge pass and fill fixed-size blocks
// level by level from the bottom; a key that no longer fits goes one level up as a separator whose less-than
// child is the block just written. Full blocks are appended as they fill; at the end the partial blocks are
// written bottom-up, the top block becomes the root at its fixed place, then the deleted-record head and the
// header follow. Also the buffered output that SORT's callbacks share.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileio/bytes.h"
#include "fileio/file_names.h"
#include "index/isi_fd.h"
#include "index/isi_format.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

namespace {

constexpr uint32_t kSectorBytes = 512;

uint8_t* LevelBlock(UtilityWork& w, int level) { return w.LevelBuffers + static_cast<size_t>(level) * kSectorBytes; }
uint8_t* DeletedBlock(UtilityWork& w) { return w.LevelBuffers + static_cast<size_t>(w.LevelCount) * kSectorBytes; }

// Levels for keys keys at capacity entries per block: a tree of n levels holds (capacity + 1)^n - 1 keys. At
// most the depth that the engine reads.
int LevelsFor(uint32_t capacity, uint64_t keys) {
  int levels = 1;
  uint64_t held = capacity;
  while (held < keys && levels < kIsiStackDepth) {
    held = held * (capacity + 1) + capacity;
    ++levels;
  }
  return levels;
}

void WriteFailure(UtilityWork& w) {
  UtlMessagef("\n%s%d\n", "Unable to write segment of index file. Errno=", w.OutErrno ? w.OutErrno : errno);
}

// The level blocks and the deleted-record block, for as many keys as the data file can hold records (never more
// than the 4,294,967,296 records a run may index).
int IndexAllocLevels(UtilityWork& w) {
  uint64_t keys = w.InputSize < 4294967296ull ? w.InputSize + 1 : 4294967296ull;
  // The placeholder control area is the first four level blocks.
  w.LevelCount = std::max(LevelsFor(w.Capacity, keys), 4);
  size_t bytes = static_cast<size_t>(w.LevelCount + 1) * kSectorBytes;
  if (w.LevelBuffers) HookFree(w.LevelBuffers);
  w.LevelBuffers = static_cast<uint8_t*>(HookAlloc(bytes));
  if (!w.LevelBuffers) return 1;
  std::memset(w.LevelBuffers, 0, bytes);
  for (int i = 0; i < w.LevelCount; ++i) IsiPut16(LevelBlock(w, i), kSectorBytes, kTreeLevel, static_cast<uint16_t>(i));
  return 0;
}

// Appends the block of the current level: its id, or -2.
int64_t IndexWriteBlock(UtilityWork& w, int level) {
  uint8_t* b = LevelBlock(w, level);
  if (OutWrite(w, w.Out, b, kSectorBytes)) {
    WriteFailure(w);
    return -2;
  }
  std::memset(b, 0, kSectorBytes);
  IsiPut16(b, kSectorBytes, kTreeLevel, static_cast<uint16_t>(level));
  w.LastBlockId += w.NumberMode ? 1 : kSectorBytes;
  return w.LastBlockId;
}

void DuplicateLine(UtilityWork& w, const uint8_t* item, bool ignored) {
  char line[400];
  int n = std::snprintf(line, sizeof line, "%s%16llX Key:", ignored ? "Duplicate Key ignored at:" : "Duplicate Key at:",
                        static_cast<unsigned long long>(ItemOffset(item)));
  if (n < 0) return;
  size_t at = static_cast<size_t>(n);
  for (uint32_t i = 0; i < w.KeyLength && at + 4 < sizeof line; ++i) line[at++] = static_cast<char>(item[kItemKey + i]);
  line[at++] = ' ';
  if (w.ErrFile) {
    line[at] = '\r';
    line[at + 1] = '\n';
    FileWrite(w.ErrFile, line, at + 2);
  }
  if (w.NoDuplicates && !w.QuietDuplicates) {
    line[at] = '\n';
    line[at + 1] = 0;
    UtlMessage(line);
  }
}

bool SameAsLast(UtilityWork& w, const uint8_t* item) {
  return w.HaveLastEntry && std::memcmp(w.LastEntry + kEntryKey, item + kItemKey, w.KeyLength) == 0;
}

}  // namespace

int WriteAll(UtilityWork& w, FileHandle handle, const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < length) {
    // A short write is followed by another: its failure tells the real error.
    int64_t n = FileWrite(handle, p + done, length - done);
    if (n <= 0) {
      if (!w.OutErrno) w.OutErrno = n < 0 && errno ? errno : EIO;
      w.FailedWrite = handle == w.Tmp[0] && handle ? 1 : handle == w.Tmp[1] && handle ? 2 : 0;
      return -1;
    }
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

int OutFlush(UtilityWork& w, FileHandle handle) {
  // Once a write failed the run has lost bytes: nothing later may look like a success.
  if (w.OutErrno) return -1;
  if (w.OutUsed == 0) return 0;
  FileHandle target = w.OutBufHandle ? w.OutBufHandle : handle;
  int r = WriteAll(w, target, w.WorkBuf, w.OutUsed);
  w.OutUsed = 0;
  w.OutBufHandle = kNoFileHandle;
  return r;
}

int OutWrite(UtilityWork& w, FileHandle handle, const void* data, uint32_t length) {
  if (w.OutErrno) return -1;
  if (w.OutUsed > 0 && !(w.OutBufHandle == handle)) {
    if (OutFlush(w, w.OutBufHandle)) return -1;
  }
  w.OutBufHandle = handle;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    uint32_t room = w.WorkBufSize - w.OutUsed;
    uint32_t n = length < room ? length : room;
    std::memcpy(w.WorkBuf + w.OutUsed, p, n);
    w.OutUsed += n;
    p += n;
    length -= n;
    if (w.OutUsed == w.WorkBufSize) {
      if (OutFlush(w, handle)) return -1;
      w.OutBufHandle = handle;
    }
  }
  return 0;
}

int IndexAddDeleted(UtilityWork& w) {
  uint8_t* d = DeletedBlock(w);
  uint16_t count = IsiGet16(d, kSectorBytes, kDdrCount);
  uint64_t drn = w.RecordOffset;
  if (w.NumberMode && w.RecordLength) drn /= w.RecordLength;
  IsiPut32(d, kSectorBytes, static_cast<size_t>(count) * 4, static_cast<uint32_t>(drn));
  IsiPut16(d, kSectorBytes, kDdrCount, static_cast<uint16_t>(count + 1));
  // A full block goes to the end of the file at once; the head keeps only the numbers after it.
  if (count + 1u >= w.DrnsPerBlock) {
    d[kDdrMark1] = kDdrMark1Value;
    d[kDdrMark2] = kDdrMark2Value;
    IsiPut32(d, kSectorBytes, kDdrLink, w.NewestDeleted);
    w.LastBlockId += w.NumberMode ? 1 : kSectorBytes;
    w.NewestDeleted = w.LastBlockId;
    if (WriteAll(w, w.Out, d, kSectorBytes)) {
      WriteFailure(w);
      return -8;
    }
    std::memset(d, 0, kSectorBytes);
  }
  return 0;
}

int IndexInsertKey(UtilityWork& w, const uint8_t* item, uint32_t link) {
  uint8_t* b = LevelBlock(w, w.Level);
  uint32_t count = b[kTreeCount];
  bool same = SameAsLast(w, item);
  if (count >= w.Capacity) {
    if (w.SkipDuplicates && w.Level == 0 && same) {
      if (!w.QuietDuplicates) DuplicateLine(w, item, true);
      ++w.DupSkipped;
      return 0;
    }
    IsiPut32(b, kSectorBytes, kTreeGreater, link);
    int64_t id = IndexWriteBlock(w, w.Level);
    if (id < 0) return -2;
    if (w.Level + 1 >= w.LevelCount) {
      UtlMessage("\nToo many records to index\n");
      return -156;
    }
    ++w.Level;
    if (w.Level > w.HighestLevel) w.HighestLevel = w.Level;
    return IndexInsertKey(w, item, static_cast<uint32_t>(id));
  }
  uint16_t dup = 0;
  if (same) {
    if (!w.QuietDuplicates) DuplicateLine(w, item, w.SkipDuplicates != 0);
    if (w.SkipDuplicates) {
      ++w.DupSkipped;
      return 0;
    }
    dup = static_cast<uint16_t>(w.LastDup + 1);
    ++w.DupEntered;
  }
  uint8_t* e = b + static_cast<size_t>(count) * w.EntrySize;
  uint64_t drn = ItemOffset(item);
  if (w.NumberMode && w.RecordLength) drn /= w.RecordLength;
  std::memset(e, 0, w.EntrySize);
  IsiPut32(b, kSectorBytes, static_cast<size_t>(count) * w.EntrySize + kEntryDrn, static_cast<uint32_t>(drn));
  IsiPut32(b, kSectorBytes, static_cast<size_t>(count) * w.EntrySize + kEntryLess, link);
  IsiPut16(b, kSectorBytes, static_cast<size_t>(count) * w.EntrySize + kEntryDup, dup);
  IsiPut16(b, kSectorBytes, static_cast<size_t>(count) * w.EntrySize + kEntryRecLen, ItemLength(item));
  std::memcpy(e + kEntryKey, item + kItemKey, w.KeyLength);
  b[kTreeCount] = static_cast<uint8_t>(count + 1);
  std::memcpy(w.LastEntry, e, w.EntrySize);
  w.HaveLastEntry = 1;
  w.LastDup = dup;
  ++w.KeysEntered;
  return 0;
}

uint32_t IndexTxtRecLen(const UtilityWork& w) {
  uint32_t terminator = w.FixedEor ? w.FileEorLength : w.EorLength;
  return w.RecordLength > terminator ? w.RecordLength - terminator : 0;
}

int IndexBuildIsi(UtilityWork& w, uint32_t keyLength, uint32_t entrySize) {
  w.HighestLevel = 0;
  w.Level = 0;
  w.NewestDeleted = kIsiEndLink;
  w.KeyLength = keyLength;
  w.EntrySize = entrySize;
  w.Capacity = ((w.BlockBytes - 12) / entrySize) * w.FillPercent / 100;
  if (IndexAllocLevels(w)) {
    UtlMessage("ISI buffer allocation failed.\n");
    return -9;
  }
  // Placeholder control area: the first four level blocks as they stand.
  if (FileSeek(w.Out, 0, SEEK_SET) != 0 || WriteAll(w, w.Out, w.LevelBuffers, kIsiControlSize)) {
    WriteFailure(w);
    return -157;
  }
  w.LastBlockId = w.NumberMode ? 3 : 1536;
  int r = SortTrains(w);
  if (r) return r;
  // Close the levels bottom-up.
  uint32_t link = 0;
  for (int level = 0; level < w.HighestLevel; ++level) {
    uint8_t* b = LevelBlock(w, level);
    IsiPut32(b, kSectorBytes, kTreeGreater, link);
    if (b[kTreeCount] > 0) {
      int64_t id = IndexWriteBlock(w, level);
      if (id < 0) return -157;
      link = static_cast<uint32_t>(id);
    }
  }
  if (OutFlush(w, w.Out)) {
    WriteFailure(w);
    return -157;
  }
  if (FileSeek(w.Out, 1024, SEEK_SET) != 1024) return -157;
  uint8_t* root = LevelBlock(w, w.HighestLevel);
  IsiPut32(root, kSectorBytes, kTreeGreater, link);
  if (WriteAll(w, w.Out, root, kSectorBytes)) {
    WriteFailure(w);
    return -157;
  }
  uint8_t* d = DeletedBlock(w);
  if (IsiGet16(d, kSectorBytes, kDdrCount) > 0) {
    d[kDdrMark1] = kDdrMark1Value;
    d[kDdrMark2] = kDdrMark2Value;
    IsiPut32(d, kSectorBytes, kDdrLink, w.NewestDeleted);
    if (WriteAll(w, w.Out, d, kSectorBytes)) {
      WriteFailure(w);
      return -157;
    }
    w.NewestDeleted = w.NumberMode ? 3 : 1536;
  }
  // Header.
  uint8_t h[kIsiHeaderSize] = {};
  MutableByteView v(h, sizeof h);
  if (w.RecordLength == 0) {
    UtlMessage("\aNull file must have record length on command line\n");
    return -151;
  }
  uint32_t txtRecLen = IndexTxtRecLen(w);
  std::memcpy(h, "TISI", 4);
  v.PutU16(isih::kVersion, kIsiVersion);
  uint8_t flag1 = w.TermBits;
  if (w.Fixed && !w.FixedEor) flag1 |= 0x10;
  if (w.Upper) flag1 |= 0x01;
  if (w.NoDuplicates) flag1 |= 0x04;
  if (w.SpaceCompressed) {
    flag1 |= 0x2A;
  } else if (w.Variable) {
    flag1 |= 0x22;
  } else if (w.SelectionParams > 0 || w.WriteAtEnd) {
    flag1 |= 0x20;
  }
  h[isih::kFlag1] = flag1;
  h[isih::kFlag2] = static_cast<uint8_t>((w.NumberMode ? kIsiF2NumberMode : 0) | w.OsType);
  v.PutU16(isih::kTxtRecLen, static_cast<uint16_t>(txtRecLen));
  v.PutU16(isih::kKeyLength, static_cast<uint16_t>(keyLength));
  uint64_t next = w.RecordOffset;
  if (w.NumberMode) next = w.RecordLength ? (next + w.RecordLength - 1) / w.RecordLength : 0;
  v.PutU32(isih::kNextSeqDRN, static_cast<uint32_t>(next));
  v.PutU32(isih::kDDRSector, w.NewestDeleted);
  v.PutU32(isih::kRootSector, w.NumberMode ? 2 : 1024);
  v.PutU32(isih::kFreeSector, kIsiEndLink);
  v.PutU32(isih::kRecordCount, w.KeysEntered);
  v.PutU32(isih::kDeletedCount, w.DeletedCount);
  for (int i = 0; i < kMaxSelections; ++i) std::memcpy(h + isih::kSelectEntry + 4 * i, w.Selections[i], 4);
  for (int i = 0; i < kMaxKeyRanges; ++i) {
    v.PutU16(isih::kKeySegment + 4 * static_cast<size_t>(i), w.KeyRanges[i][0]);
    v.PutU16(isih::kKeySegment + 4 * static_cast<size_t>(i) + 2, w.KeyRanges[i][1]);
  }
  const char* dataName = w.InName;
  if (w.NoPath) {
    const char* slash = std::strrchr(dataName, '/');
    if (slash) dataName = slash + 1;
  } else if (dataName[0] && dataName[1] == ':') {
    dataName += 2;
  }
  std::strncpy(reinterpret_cast<char*>(h + isih::kDataFileName), dataName, isih::kDataFileNameSize - 1);
  std::strncpy(reinterpret_cast<char*>(h + isih::kCommandText), w.HeaderCommand, isih::kCommandTextSize - 1);
  if (FileSeek(w.Out, 0, SEEK_SET) != 0 || WriteAll(w, w.Out, h, sizeof h)) {
    WriteFailure(w);
    return -157;
  }
  // Report.
  if (w.DupEntered) UtlMessagef("Data file has %u duplicate key entries.\n", w.DupEntered);
  bool spaces = w.TabSeen && w.ExpandBlanks;
  bool variable = w.FlagShort || w.FlagLong || w.FlagVarAfterDeleted;
  if (variable) {
    if (spaces) {
      UtlMessage("Data file has variable length records and space compression.\n");
    } else if (!w.FlagVarAfterDeleted || w.Variable) {
      UtlMessage("Data file has variable length records.\n");
    } else {
      UtlMessage("Data file record encountered with position invalid for fixed length records.\n");
    }
    if (w.FlagLong) UtlMessage("Record longer than maximum record length was found.\n");
  } else if (spaces) {
    UtlMessage("Data file has space compression.\n");
  }
  return 0;
}

}  // namespace talfm
