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

// Block ids rest on this size: with byte offsets the root stands at 1024 and the last control
// sector at 1536, which are sectors 2 and 3 in number mode.
constexpr uint32_t kSectorBytes = 512;

// The level blocks lie end to end in one allocation with level 0, the leaves, first. There is no
// range check, so level must stay below LevelCount.
uint8_t* LevelBlock(UtilityWork& w, int level) {
  return w.Builder.LevelBuffers + static_cast<size_t>(level) * kSectorBytes;
}
// The deleted-record block is the extra block that IndexAllocLevels reserves behind the last
// level.
uint8_t* DeletedBlock(UtilityWork& w) {
  return w.Builder.LevelBuffers + static_cast<size_t>(w.Builder.LevelCount) * kSectorBytes;
}

// Levels for keys keys at capacity entries per block: a tree of n levels holds (capacity + 1)^n - 1 keys. At
// most the depth that the engine reads.
int LevelsFor(uint32_t capacity, uint64_t keys) {
  // For capacity 10 and 100 keys, one level holds 10, which is too few; two hold 10 * 11 + 10 =
  // 120, so the result is 2.
  int levels = 1;
  uint64_t held = capacity;
  while (held < keys && levels < kIsiStackDepth) {
    held = held * (capacity + 1) + capacity;
    ++levels;
  }
  return levels;
}

void WriteFailure(UtilityWork& w) {
  // OutErrno keeps the first failed write. A failed seek does not set it, so errno is the
  // fallback.
  UtlMessagef("\n%s%d\n", "Unable to write segment of index file. Errno=",
              w.Buffer.OutErrno ? w.Buffer.OutErrno : errno);
}

// The level blocks and the deleted-record block, for as many keys as the data file can hold records (never more
// than the 4,294,967,296 records a run may index).
int IndexAllocLevels(UtilityWork& w) {
  // InputSize + 1 is a ceiling that stays above zero for an empty file. Capacity must be set
  // before this call, because the depth depends on it.
  uint64_t keys = w.Files.InputSize < 4294967296ull ? w.Files.InputSize + 1 : 4294967296ull;
  // The placeholder control area is the first four level blocks.
  w.Builder.LevelCount = std::max(LevelsFor(w.Builder.Capacity, keys), 4);
  size_t bytes = static_cast<size_t>(w.Builder.LevelCount + 1) * kSectorBytes;
  // A buffer left by an earlier build is released first.
  if (w.Builder.LevelBuffers) HookFree(w.Builder.LevelBuffers);
  w.Builder.LevelBuffers = static_cast<uint8_t*>(HookAlloc(bytes));
  if (!w.Builder.LevelBuffers) return 1;
  // Zeroing also sets the entry counts and the deleted-record count to zero, which the insert
  // routines take as their starting state.
  std::memset(w.Builder.LevelBuffers, 0, bytes);
  for (int i = 0; i < w.Builder.LevelCount; ++i) {
    IsiPut16(LevelBlock(w, i), kSectorBytes, kTreeLevel, static_cast<uint16_t>(i));
  }
  return 0;
}

// Appends the block of the current level: its id, or -2.
int64_t IndexWriteBlock(UtilityWork& w, int level) {
  // The block passes through the shared output buffer, so it may reach the file only at the next
  // OutFlush. The level's memory is then cleared and stamped again, ready for the next block of
  // that level.
  uint8_t* b = LevelBlock(w, level);
  if (OutWrite(w.Buffer, w.Files.Out, b, kSectorBytes)) {
    WriteFailure(w);
    return -2;
  }
  std::memset(b, 0, kSectorBytes);
  IsiPut16(b, kSectorBytes, kTreeLevel, static_cast<uint16_t>(level));
  // LastBlockId names the last block given out, so it is advanced before use. The first block
  // after the control area becomes 4 in number mode, or 1536 + 512 = 2048 as a byte offset.
  w.Builder.LastBlockId += w.Cmd.NumberMode ? 1 : kSectorBytes;
  return w.Builder.LastBlockId;
}

// Reports one duplicate to the error file, when there is one, and to the console only under
// NoDuplicates without QuietDuplicates. The two line endings differ, so the tail of the line is
// rewritten in between.
void DuplicateLine(UtilityWork& w, const uint8_t* item, bool ignored) {
  char line[400];
  int n = std::snprintf(line, sizeof line, "%s%16llX Key:", ignored ? "Duplicate Key ignored at:" : "Duplicate Key at:",
                        static_cast<unsigned long long>(ItemOffset(item)));
  if (n < 0) return;
  size_t at = static_cast<size_t>(n);
  // The margin of 4 leaves room for the blank and the two ending bytes; a longer key is cut in the
  // report only.
  for (uint32_t i = 0; i < w.Cmd.KeyLength && at + 4 < sizeof line; ++i) {
    line[at++] = static_cast<char>(item[kItemKey + i]);
  }
  line[at++] = ' ';
  if (w.Files.ErrFile) {
    line[at] = '\r';
    line[at + 1] = '\n';
    FileWrite(w.Files.ErrFile, line, at + 2);
  }
  if (w.Cmd.NoDuplicates && !w.Cmd.QuietDuplicates) {
    line[at] = '\n';
    line[at + 1] = 0;
    UtlMessage(line);
  }
}

// Comparing with the last stored key alone is enough because keys arrive in key order, so equal
// keys are neighbours. The two sides use different layouts, hence the two offsets.
bool SameAsLast(UtilityWork& w, const uint8_t* item) {
  return w.Builder.HaveLastEntry && std::memcmp(w.Builder.LastEntry + kEntryKey, item + kItemKey, w.Cmd.KeyLength) == 0;
}

}  // namespace

// Writes straight to the file, past the buffer. The first error number is kept and makes later
// OutWrite and OutFlush calls fail.
int WriteAll(OutputBuffer& out, FileHandle handle, const void* data, uint64_t length) {
  int error = UtlWriteFully(handle, data, length);
  if (error) {
    if (!out.OutErrno) out.OutErrno = error;
    out.FailedHandle = handle;
    return -1;
  }
  return 0;
}

// Empties the buffer into the file its bytes belong to; the handle argument counts only when the
// buffer has no owner recorded.
int OutFlush(OutputBuffer& out, FileHandle handle) {
  // Once a write failed the run has lost bytes: nothing later may look like a success.
  if (out.OutErrno) return -1;
  if (out.OutUsed == 0) return 0;
  FileHandle target = out.OutBufHandle ? out.OutBufHandle : handle;
  int r = WriteAll(out, target, out.WorkBuf, out.OutUsed);
  out.OutUsed = 0;
  out.OutBufHandle = kNoFileHandle;
  return r;
}

// The buffer holds bytes for one file at a time, so a change of handle flushes the old bytes
// first. With 200 bytes of room, a 512-byte write copies 200, flushes, then copies 312. What
// remains needs a final OutFlush.
int OutWrite(OutputBuffer& out, FileHandle handle, const void* data, uint32_t length) {
  if (out.OutErrno) return -1;
  if (out.OutUsed > 0 && !(out.OutBufHandle == handle)) {
    if (OutFlush(out, out.OutBufHandle)) return -1;
  }
  out.OutBufHandle = handle;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    uint32_t room = out.WorkBufSize - out.OutUsed;
    uint32_t n = length < room ? length : room;
    std::memcpy(out.WorkBuf + out.OutUsed, p, n);
    out.OutUsed += n;
    p += n;
    length -= n;
    // Flushing as soon as the buffer is full keeps room above zero on the next turn; otherwise the
    // loop would copy nothing and never end.
    if (out.OutUsed == out.WorkBufSize) {
      if (OutFlush(out, handle)) return -1;
      // OutFlush clears the owner, so it is set again for the bytes still to come.
      out.OutBufHandle = handle;
    }
  }
  return 0;
}

// Notes the record at Sort.RecordOffset as deleted. In number mode the offset becomes a record
// number: offset 400 with length 100 gives 4.
int IndexAddDeleted(UtilityWork& w) {
  uint8_t* d = DeletedBlock(w);
  uint16_t count = IsiGet16(d, kSectorBytes, kDdrCount);
  uint64_t drn = w.Sort.RecordOffset;
  if (w.Cmd.NumberMode && w.Rec.RecordLength) drn /= w.Rec.RecordLength;
  IsiPut32(d, kSectorBytes, static_cast<size_t>(count) * 4, static_cast<uint32_t>(drn));
  IsiPut16(d, kSectorBytes, kDdrCount, static_cast<uint16_t>(count + 1));
  // A full block goes to the end of the file at once; the head keeps only the numbers after it.
  if (count + 1u >= w.Builder.DrnsPerBlock) {
    d[kDdrMark1] = kDdrMark1Value;
    d[kDdrMark2] = kDdrMark2Value;
    // Each full block links to the one filled before it, and the first to kIsiEndLink, so the
    // chain runs from newest to oldest.
    IsiPut32(d, kSectorBytes, kDdrLink, w.Builder.NewestDeleted);
    w.Builder.LastBlockId += w.Cmd.NumberMode ? 1 : kSectorBytes;
    w.Builder.NewestDeleted = w.Builder.LastBlockId;
    // This write bypasses the buffer. No tree block may be waiting there at this point, or the
    // file order would no longer match the ids.
    if (WriteAll(w.Buffer, w.Files.Out, d, kSectorBytes)) {
      WriteFailure(w);
      return -8;
    }
    std::memset(d, 0, kSectorBytes);
  }
  return 0;
}

// Stores the item at the current level, with link as its less-than child. With capacity 3, keys 1
// to 3 fill the leaf; key 4 causes that block to be written and enters level 1 pointing to it.
// Level stays where the key landed; nothing here lowers it again.
int IndexInsertKey(UtilityWork& w, const uint8_t* item, uint32_t link) {
  uint8_t* b = LevelBlock(w, w.Builder.Level);
  uint32_t count = b[kTreeCount];
  bool same = SameAsLast(w, item);
  if (count >= w.Builder.Capacity) {
    // A duplicate to be skipped must be caught before the full block is written. Later, the key
    // would be dropped one level up and the link to the written block lost with it.
    if (w.Cmd.SkipDuplicates && w.Builder.Level == 0 && same) {
      if (!w.Cmd.QuietDuplicates) DuplicateLine(w, item, true);
      ++w.Builder.DupSkipped;
      return 0;
    }
    IsiPut32(b, kSectorBytes, kTreeGreater, link);
    int64_t id = IndexWriteBlock(w, w.Builder.Level);
    if (id < 0) return -2;
    // The level above must exist in the allocation before Level is raised.
    if (w.Builder.Level + 1 >= w.Builder.LevelCount) {
      UtlMessage("\nToo many records to index\n");
      return -156;
    }
    ++w.Builder.Level;
    if (w.Builder.Level > w.Builder.HighestLevel) w.Builder.HighestLevel = w.Builder.Level;
    return IndexInsertKey(w, item, static_cast<uint32_t>(id));
  }
  uint16_t dup = 0;
  if (same) {
    if (!w.Cmd.QuietDuplicates) DuplicateLine(w, item, w.Cmd.SkipDuplicates != 0);
    if (w.Cmd.SkipDuplicates) {
      ++w.Builder.DupSkipped;
      return 0;
    }
    // Equal keys are numbered in order of arrival: three of them get 0, 1 and 2, and DupEntered
    // grows by 2.
    dup = static_cast<uint16_t>(w.Builder.LastDup + 1);
    ++w.Builder.DupEntered;
  }
  uint8_t* e = b + static_cast<size_t>(count) * w.Builder.EntrySize;
  uint64_t drn = ItemOffset(item);
  if (w.Cmd.NumberMode && w.Rec.RecordLength) drn /= w.Rec.RecordLength;
  std::memset(e, 0, w.Builder.EntrySize);
  IsiPut32(b, kSectorBytes, static_cast<size_t>(count) * w.Builder.EntrySize + kEntryDrn, static_cast<uint32_t>(drn));
  IsiPut32(b, kSectorBytes, static_cast<size_t>(count) * w.Builder.EntrySize + kEntryLess, link);
  IsiPut16(b, kSectorBytes, static_cast<size_t>(count) * w.Builder.EntrySize + kEntryDup, dup);
  IsiPut16(b, kSectorBytes, static_cast<size_t>(count) * w.Builder.EntrySize + kEntryRecLen, ItemLength(item));
  std::memcpy(e + kEntryKey, item + kItemKey, w.Cmd.KeyLength);
  b[kTreeCount] = static_cast<uint8_t>(count + 1);
  // A copy is needed because the block may be written and cleared before the next key is compared.
  std::memcpy(w.Builder.LastEntry, e, w.Builder.EntrySize);
  w.Builder.HaveLastEntry = 1;
  w.Builder.LastDup = dup;
  ++w.Builder.KeysEntered;
  return 0;
}

// Gives the record length without its terminator: 102 with a 2-byte terminator gives 100. Under
// FixedEor the parser has set EorLength to 0, so the length comes from FileEorLength. A record no
// longer than its terminator gives 0.
uint32_t IndexTxtRecLen(const UtilityWork& w) {
  uint32_t terminator = w.Cmd.FixedEor ? w.Rec.FileEorLength : w.Rec.EorLength;
  return w.Rec.RecordLength > terminator ? w.Rec.RecordLength - terminator : 0;
}

// Runs the whole build after the command is parsed. It needs BlockBytes and FillPercent set and
// returns 0 or a negative code.
int IndexBuildIsi(UtilityWork& w, uint32_t keyLength, uint32_t entrySize) {
  w.Builder.HighestLevel = 0;
  w.Builder.Level = 0;
  w.Builder.NewestDeleted = kIsiEndLink;
  w.Cmd.KeyLength = keyLength;
  w.Builder.EntrySize = entrySize;
  // Twelve bytes of a block are not available to entries. With 512-byte blocks and 24-byte entries
  // 20 fit, and a fill of 80 percent lowers that to 16.
  w.Builder.Capacity = ((w.Builder.BlockBytes - 12) / entrySize) * w.Cmd.FillPercent / 100;
  if (IndexAllocLevels(w)) {
    UtlMessage("ISI buffer allocation failed.\n");
    return -9;
  }
  // Placeholder control area: the first four level blocks as they stand.
  if (FileSeek(w.Files.Out, 0, SEEK_SET) != 0 ||
      WriteAll(w.Buffer, w.Files.Out, w.Builder.LevelBuffers, kIsiControlSize)) {
    WriteFailure(w);
    return -157;
  }
  // The last sector of the control area, so the next id handed out is the first block behind it.
  w.Builder.LastBlockId = w.Cmd.NumberMode ? 3 : 1536;
  int r = SortTrains(w);
  if (r) return r;
  // Close the levels bottom-up.
  uint32_t link = 0;
  // Each partial block takes the block closed below it as its greater-than child. An empty level
  // is not written, and the link from below passes on to the next level up.
  for (int level = 0; level < w.Builder.HighestLevel; ++level) {
    uint8_t* b = LevelBlock(w, level);
    IsiPut32(b, kSectorBytes, kTreeGreater, link);
    if (b[kTreeCount] > 0) {
      int64_t id = IndexWriteBlock(w, level);
      if (id < 0) return -157;
      link = static_cast<uint32_t>(id);
    }
  }
  // The buffered blocks belong at the end of the file, so they must go out before the seek moves
  // the position.
  if (OutFlush(w.Buffer, w.Files.Out)) {
    WriteFailure(w);
    return -157;
  }
  if (FileSeek(w.Files.Out, 1024, SEEK_SET) != 1024) return -157;
  // If no block ever overflowed, this is the level 0 block itself, possibly empty, and link is
  // still 0.
  uint8_t* root = LevelBlock(w, w.Builder.HighestLevel);
  IsiPut32(root, kSectorBytes, kTreeGreater, link);
  if (WriteAll(w.Buffer, w.Files.Out, root, kSectorBytes)) {
    WriteFailure(w);
    return -157;
  }
  uint8_t* d = DeletedBlock(w);
  // The head follows the root without a seek, since the root ends exactly at 1536. With no numbers
  // left over, NewestDeleted stays at the newest full block or at the end link.
  if (IsiGet16(d, kSectorBytes, kDdrCount) > 0) {
    d[kDdrMark1] = kDdrMark1Value;
    d[kDdrMark2] = kDdrMark2Value;
    IsiPut32(d, kSectorBytes, kDdrLink, w.Builder.NewestDeleted);
    if (WriteAll(w.Buffer, w.Files.Out, d, kSectorBytes)) {
      WriteFailure(w);
      return -157;
    }
    w.Builder.NewestDeleted = w.Cmd.NumberMode ? 3 : 1536;
  }
  // Header.
  uint8_t h[kIsiHeaderSize] = {};
  MutableByteView v(h, sizeof h);
  if (w.Rec.RecordLength == 0) {
    UtlMessage("\aNull file must have record length on command line\n");
    return -151;
  }
  uint32_t txtRecLen = IndexTxtRecLen(w);
  std::memcpy(h, "TISI", 4);
  v.PutU16(isih::kVersion, kIsiVersion);
  uint8_t flag1 = w.Rec.TermBits;
  if (w.Cmd.Fixed && !w.Cmd.FixedEor) flag1 |= 0x10;
  if (w.Cmd.Upper) flag1 |= 0x01;
  if (w.Cmd.NoDuplicates) flag1 |= 0x04;
  // The three cases are nested: 0x2A contains the bits of 0x22, which contains 0x20, so the widest
  // is tested first.
  if (w.Cmd.SpaceCompressed) {
    flag1 |= 0x2A;
  } else if (w.Cmd.Variable) {
    flag1 |= 0x22;
  } else if (w.Cmd.SelectionParams > 0 || w.Cmd.WriteAtEnd) {
    flag1 |= 0x20;
  }
  h[isih::kFlag1] = flag1;
  h[isih::kFlag2] = static_cast<uint8_t>((w.Cmd.NumberMode ? kIsiF2NumberMode : 0) | w.Cmd.OsType);
  v.PutU16(isih::kTxtRecLen, static_cast<uint16_t>(txtRecLen));
  v.PutU16(isih::kKeyLength, static_cast<uint16_t>(keyLength));
  uint64_t next = w.Sort.RecordOffset;
  // Rounds up to a whole record: an end offset of 250 with length 100 gives 3.
  if (w.Cmd.NumberMode) next = w.Rec.RecordLength ? (next + w.Rec.RecordLength - 1) / w.Rec.RecordLength : 0;
  v.PutU32(isih::kNextSeqDRN, static_cast<uint32_t>(next));
  v.PutU32(isih::kDDRSector, w.Builder.NewestDeleted);
  v.PutU32(isih::kRootSector, w.Cmd.NumberMode ? 2 : 1024);
  v.PutU32(isih::kFreeSector, kIsiEndLink);
  // Separators are counted too, because a key moved up a level is stored there and not in a leaf
  // as well.
  v.PutU32(isih::kRecordCount, w.Builder.KeysEntered);
  v.PutU32(isih::kDeletedCount, w.Sort.DeletedCount);
  for (int i = 0; i < kMaxSelections; ++i) std::memcpy(h + isih::kSelectEntry + 4 * i, w.Cmd.Selections[i], 4);
  for (int i = 0; i < kMaxKeyRanges; ++i) {
    v.PutU16(isih::kKeySegment + 4 * static_cast<size_t>(i), w.Cmd.KeyRanges[i][0]);
    v.PutU16(isih::kKeySegment + 4 * static_cast<size_t>(i) + 2, w.Cmd.KeyRanges[i][1]);
  }
  const char* dataName = w.Files.InName;
  if (w.Cmd.NoPath) {
    const char* slash = std::strrchr(dataName, '/');
    if (slash) dataName = slash + 1;
  } else if (dataName[0] && dataName[1] == ':') {
    dataName += 2;
  }
  // Copying one byte less than the field leaves its last byte zero, as h starts zeroed.
  std::strncpy(reinterpret_cast<char*>(h + isih::kDataFileName), dataName, isih::kDataFileNameSize - 1);
  std::strncpy(reinterpret_cast<char*>(h + isih::kCommandText), w.Cmd.HeaderCommand, isih::kCommandTextSize - 1);
  // The header goes out last. Until then the start of the file holds the zeroed placeholder
  // without the TISI mark.
  if (FileSeek(w.Files.Out, 0, SEEK_SET) != 0 || WriteAll(w.Buffer, w.Files.Out, h, sizeof h)) {
    WriteFailure(w);
    return -157;
  }
  // Report.
  if (w.Builder.DupEntered) UtlMessagef("Data file has %u duplicate key entries.\n", w.Builder.DupEntered);
  bool spaces = w.Sort.TabSeen && w.Cmd.ExpandBlanks;
  // One of these flags is enough to report variable length; the messages below then tell real
  // variable data from a misplaced record.
  bool variable = w.Sort.FlagShort || w.Sort.FlagLong || w.Sort.FlagVarAfterDeleted;
  if (variable) {
    if (spaces) {
      UtlMessage("Data file has variable length records and space compression.\n");
    } else if (!w.Sort.FlagVarAfterDeleted || w.Cmd.Variable) {
      UtlMessage("Data file has variable length records.\n");
    } else {
      UtlMessage("Data file record encountered with position invalid for fixed length records.\n");
    }
    if (w.Sort.FlagLong) UtlMessage("Record longer than maximum record length was found.\n");
  } else if (spaces) {
    UtlMessage("Data file has space compression.\n");
  }
  return 0;
}

}  // namespace talfm
