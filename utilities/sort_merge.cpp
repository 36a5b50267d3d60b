// Merge passes over the sorted trains of the temporary files, and the output callbacks of the final pass.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "fileio/file_names.h"
#include "utilities/sort_index.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

// Merges the sorted trains of the temporary files until one pass can take them all, then hands
// each item of that last pass to an output callback. DoFancyMerge drives the passes: ReadBlock
// fills each input's share of the sort memory, MergeSelectMin picks the next item, and earlier
// passes write longer trains to the other temporary file. In the final pass of a SORT,
// PreLoadBuffer fetches the data records of coming items, and the callbacks reach them through
// FindRecord. Both sides share MergeInputs and MergeCurrent in the run record, so record lookups
// work only while DoFancyMerge runs.
struct MergeInput {
  uint8_t* cur;
  uint8_t* blockStart;
  uint64_t nextRead;
  // Items of the block not yet used up, the one at cur included; at 0 the next block must be read
  // before cur is used again.
  uint32_t left;
  uint8_t* rec;
  uint32_t recSize;
  // rec holds the input file's bytes from loadStart up to loadStart + loaded; loaded == 0 means
  // that nothing usable is there.
  uint64_t loadStart;
  uint32_t loaded;
};

namespace {

// Tied to the literals 30 and 900 in DoFancyMerge: 900 is 30 times 30, so the square root rule
// stays within the array. Change them together.
constexpr int kMaxFanIn = 30;

struct MergeState {
  // The extra slot keeps inputs[count] within the array when the end item is put behind 30 loaded
  // inputs.
  MergeInput inputs[kMaxFanIn + 1];
  int count = 0;
  int smallest = -1;
  int runner = -1;
};

int MergeSelectMin(UtilityWork& w, MergeState& m) {
  // Between two calls only the input returned last has moved on, so runner is still the least of
  // the others. If the new item of smallest is still below it, one comparison settles the choice.
  // A tie or a larger item leads to the full scan, where the strict comparisons let the lower
  // input index win. Both indexes must be reset to -1 whenever the inputs are loaded with new
  // trains.
  if (m.smallest >= 0 && m.runner >= 0) {
    if (CompareItems(w, m.inputs[m.smallest].cur, m.inputs[m.runner].cur) < 0) return m.smallest;
  }
  m.smallest = -1;
  m.runner = -1;
  for (int i = 0; i < m.count; ++i) {
    const uint8_t* item = m.inputs[i].cur;
    if (m.smallest < 0) {
      m.smallest = i;
    } else if (CompareItems(w, item, m.inputs[m.smallest].cur) < 0) {
      m.runner = m.smallest;
      m.smallest = i;
    } else if (m.runner < 0 || CompareItems(w, item, m.inputs[m.runner].cur) < 0) {
      m.runner = i;
    }
  }
  return m.smallest;
}

// Reads one block of a train: 0 or -3.
int ReadBlock(UtilityWork& w, FileHandle h, MergeInput& in, uint64_t pos, uint32_t blockItems, uint64_t fileSize,
              bool first) {
  uint64_t want = static_cast<uint64_t>(blockItems) * w.Sort.ItemSize;
  // Up to four attempts: retries counts 3, 2, 1, 0, and the failure at 0 gives -3. Each attempt
  // seeks again, since a partial read has moved the file position.
  for (int retries = 3;; --retries) {
    int64_t got = -1;
    if (FileSeek(h, pos, SEEK_SET) >= 0) got = FileRead(h, in.blockStart, want);
    // A short read counts as good only when it reaches the end of the file exactly: with a file
    // size of 1000, pos 900 and want 400, a result of 100 passes and 60 is retried. At least one
    // whole item must arrive, because the caller looks at cur at once.
    if (got >= 0 && (static_cast<uint64_t>(got) == want || (pos <= fileSize && static_cast<uint64_t>(got) == fileSize - pos)) &&
        got >= static_cast<int64_t>(w.Sort.ItemSize)) {
      in.cur = in.blockStart;
      in.left = static_cast<uint32_t>(static_cast<uint64_t>(got) / w.Sort.ItemSize);
      in.nextRead = pos + static_cast<uint64_t>(got);
      return 0;
    }
    if (retries == 0) {
      if (w.Cmd.Verbose) {
        UtlMessagef(first ? "\nDoFancyMerge(1): Invalid blkLgt size read! %d:%d\n"
                          : "\nDoFancyMerge(3): Invalid blkLgt size read! %d:%d\n",
                    static_cast<int>(want), static_cast<int>(got));
      }
      return -3;
    }
    if (w.Cmd.Verbose) {
      UtlMessagef(first ? "\nDoFancyMerge(2):\n Retry:%d  At location:0x%.8lX  Bytes read was:%d Should be:%d\n"
                        : "\nDoFancyMerge(4):\n Retry:%d  At location:0x%.8lX  Bytes read was:%d Should be:%d\n",
                  retries, static_cast<unsigned long>(pos & 0xFFFFFFFFu), static_cast<int>(got),
                  static_cast<int>(want));
    }
  }
}

// Loads the records of the items about to be merged from one input into its record buffer: 0, or 1 short read.
int PreLoadBuffer(UtilityWork& w, MergeInput& in) {
  in.loaded = 0;
  if (IsEndMarker(in.cur)) return 0;
  uint64_t start = ItemOffset(in.cur);
  uint64_t end = start + ItemLength(in.cur);
  uint64_t bestStart = start, bestEnd = end;
  uint64_t sum = ItemLength(in.cur);
  const uint8_t* item = in.cur + w.Sort.ItemSize;
  // Widens one span of the input file over the records of the following items while it fits the
  // record buffer. The span is kept only if it is less than 200 times the bytes needed: two
  // records of 100 bytes at offsets 0 and 30000 give 30100 against 40000 and are read together,
  // while a second offset of 50000 is not taken on its own. A later item may still make a sparse
  // span worth keeping, so the loop goes on past it.
  for (uint32_t i = 1; i < in.left; ++i, item += w.Sort.ItemSize) {
    // Items behind the end marker belong to the next train in the file.
    if (IsEndMarker(item)) break;
    uint64_t s = ItemOffset(item), e = s + ItemLength(item);
    uint64_t ns = s < start ? s : start, ne = e > end ? e : end;
    if (ne - ns > in.recSize) break;
    start = ns;
    end = ne;
    sum += ItemLength(item);
    if (end - start < 200 * sum) {
      bestStart = start;
      bestEnd = end;
    }
  }
  // The stored length of a last record can reach past the end of the file; reading that far would
  // count as a short read.
  if (bestEnd > w.Files.InputSize) bestEnd = w.Files.InputSize;
  if (bestEnd <= bestStart) return 0;
  uint64_t length = bestEnd - bestStart;
  if (length > in.recSize) length = in.recSize;
  int64_t got = -1;
  if (FileSeek(w.Files.In, bestStart, SEEK_SET) >= 0) got = FileRead(w.Files.In, in.rec, length);
  if (got != static_cast<int64_t>(length)) {
    if (w.Cmd.Verbose) UtlMessagef("\nPreLoadBuffer: Invalid buffer size read! %d:%d\n", 65536, static_cast<int>(got));
    return 1;
  }
  in.loadStart = bestStart;
  in.loaded = static_cast<uint32_t>(length);
  return 0;
}

// The record of the current item in the chosen input's buffer: its data, the bytes present (the rest of the
// stored length lies beyond the end of the file), or null.
const uint8_t* FindRecord(UtilityWork& w, const uint8_t* item, uint32_t& present) {
  // item must be the current item of input MergeCurrent, because a reload starts from that input's
  // cur and not from item.
  MergeInput& in = w.Merge.MergeInputs[w.Merge.MergeCurrent];
  uint64_t offset = ItemOffset(item);
  uint32_t length = ItemLength(item);
  uint64_t end = offset + length;
  // With an input size of 1000, a record at 990 of length 11 has 10 bytes present.
  if (end > w.Files.InputSize) end = w.Files.InputSize < offset ? offset : w.Files.InputSize;
  present = static_cast<uint32_t>(end - offset);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (offset >= in.loadStart && end <= in.loadStart + in.loaded && (in.loaded > 0 || present == 0)) {
      return in.rec + (offset - in.loadStart);
    }
    // The result is not needed: a failed load leaves loaded at 0, and the second check then
    // decides. The returned pointer holds until this input's buffer is loaded again.
    if (attempt == 0) PreLoadBuffer(w, in);
  }
  return nullptr;
}

}  // namespace

// Up to 30 trains go straight to the final pass if sort memory has room for an item of each.
// Otherwise k is chosen for few passes: 40 trains give k = 7, one pass down to 6 trains and then
// the final one; 901 trains give k = 10 and shrink to 91, then 10, before the final pass. Results
// are 0, -3 for memory or temporary file reads, -158 for write errors, the cancel code, or what
// the callback returned.
int DoFancyMerge(UtilityWork& w) {
  time_t lastProgress = time(nullptr);
  uint32_t trains = w.Sort.TrainCount;
  uint32_t full = w.Sort.ItemsPerTrain > 0 ? w.Sort.ItemsPerTrain - 1 : 0;
  uint32_t k;
  bool final;
  if (trains <= 30 && trains <= full) {
    k = trains;
    final = true;
  } else {
    k = 6;
    if (trains <= 900) {
      while (k * k < trains) ++k;
    } else {
      while (k * k * k < trains) ++k;
    }
    final = false;
  }
  // A run without trains arrives with k = 0, which would divide by zero when blockItems is worked
  // out.
  if (k < 1) k = 1;
  // Record buffers.
  uint32_t perInput = 65536;
  uint32_t longest = w.Sort.LongestRecord ? w.Sort.LongestRecord : 1;
  uint8_t* buffers = nullptr;
  while (!(buffers = static_cast<uint8_t*>(HookAlloc(static_cast<size_t>(k) * perInput)))) {
    // Each retry asks for less by k times the longest record per input. The check stops before
    // perInput falls below one longest record, which a buffer must be able to hold.
    uint32_t step = k * longest;
    if (perInput < step + longest) {
      UtlMessage("\nInternal Error: Unable to allocate merge buffer!\n\r");
      return -3;
    }
    perInput -= step;
  }
  if (w.Cmd.Verbose) {
    UtlMessagef("\nDoFancyMerge(0): InLength: %d maxItems:%d\n", static_cast<int>(perInput), static_cast<int>(k));
  }
  MergeState m;
  for (uint32_t i = 0; i < k; ++i) {
    m.inputs[i].rec = buffers + static_cast<size_t>(i) * perInput;
    m.inputs[i].recSize = perInput;
  }
  uint8_t endItem[kMaxItemSize];
  std::memset(endItem, 0xFF, sizeof endItem);
  int result = 0;
  // Exits after the allocation go through here: MergeInputs points into the local m and must not
  // outlive this call.
  auto finish = [&](int r) {
    HookFree(buffers);
    w.Merge.MergeInputs = nullptr;
    return r;
  };
  for (;;) {
    w.Sort.TrainRead = 0;
    w.Sort.TrainWrite = 0;
    uint64_t writePos = 0, trainStart = 0;
    // TmpWrite names the file written last, which is now the source; the other one receives this
    // pass's trains.
    int readIdx = w.Merge.TmpWrite;
    int writeIdx = 1 - readIdx;
    FileHandle rd = w.Files.Tmp[readIdx];
    FileHandle wr = w.Files.Tmp[writeIdx];
    int64_t sizeResult = FileSeek(rd, 0, SEEK_END);
    uint64_t fileSize = sizeResult < 0 ? 0 : static_cast<uint64_t>(sizeResult);
    // Splits the sort memory evenly: room for 20000 items and k = 6 gives (20000 - 1) / 6 = 3333
    // items per input.
    uint32_t blockItems = static_cast<uint32_t>((w.Sort.SortMemSize / w.Sort.ItemSize - 1) / k);
    if (blockItems < 1) blockItems = 1;
    uint32_t groups = 0;
    w.Merge.MergeInputs = m.inputs;
    while (w.Sort.TrainRead < w.Sort.TrainCount) {
      ++groups;
      if (!final && UtlProgressf("Merge pass %u\r", groups)) {
        return finish(UtlCanceled());
      }
      m.count = 0;
      m.smallest = m.runner = -1;
      while (m.count < static_cast<int>(k) && w.Sort.TrainRead < w.Sort.TrainCount) {
        MergeInput& in = m.inputs[m.count];
        in.blockStart = w.Sort.SortMem + static_cast<size_t>(m.count) * blockItems * w.Sort.ItemSize;
        in.loaded = 0;
        in.loadStart = 0;
        if (ReadBlock(w, rd, in, w.Sort.Trains[w.Sort.TrainRead], blockItems, fileSize, true)) return finish(-3);
        // A failed preload is not an error yet, as FindRecord tries again when the record is
        // needed. INDEX runs skip this because WriteTagRecord uses only the item.
        if (final && w.Cmd.IsSort) PreLoadBuffer(w, in);
        ++w.Sort.TrainRead;
        ++m.count;
      }
      m.inputs[m.count].cur = endItem;
      for (;;) {
        int i = m.count == 1 ? 0 : MergeSelectMin(w, m);
        MergeInput& in = m.inputs[i];
        // The group is done once the smallest item is an end marker, which relies on markers
        // comparing after real items. A marker is not stepped over, so an input does not run on
        // into the next train.
        if (IsEndMarker(in.cur)) break;
        if (final) {
          // Must be set before the callback, since FindRecord picks the input by it.
          w.Merge.MergeCurrent = i;
          int r = w.Merge.Output(w, in.cur);
          if (r) return finish(r);
          ++w.Sort.RecordCount;
          if (w.Sort.RecordCount % 1000 == 0 && UtlStopRequested()) return finish(UtlCanceled());
          if (w.Sort.RecordCount % 1000 == 0 && w.Cmd.CountProgress) {
            time_t now = time(nullptr);
            if (static_cast<uint64_t>(now - lastProgress) > ProgressInterval()) {
              lastProgress = now;
              if (UtlProgressf("%lu records\r", static_cast<unsigned long>(w.Sort.RecordCount & 0xFFFFFFFFu))) {
                return finish(UtlCanceled());
              }
            }
          }
        } else {
          if (OutWrite(w.Buffer, wr, in.cur, w.Sort.ItemSize)) {
            return finish(-158);
          }
          writePos += w.Sort.ItemSize;
          if (writePos % (4096ull * w.Sort.ItemSize) == 0 && UtlStopRequested()) return finish(UtlCanceled());
        }
        in.cur += w.Sort.ItemSize;
        if (--in.left == 0) {
          if (ReadBlock(w, rd, in, in.nextRead, blockItems, fileSize, false)) return finish(-3);
          if (final && w.Cmd.IsSort) PreLoadBuffer(w, in);
        }
      }
      if (!final) {
        // The marker closes the merged train, and the flush puts it in the file before the next
        // pass reads it.
        if (OutWrite(w.Buffer, wr, endItem, w.Sort.ItemSize) || OutFlush(w.Buffer, wr)) {
          return finish(-158);
        }
        // Reuses the array being read: a group takes at least one train and stores one start, so
        // only entries already used are overwritten.
        w.Sort.Trains[w.Sort.TrainWrite++] = trainStart;
        writePos += w.Sort.ItemSize;
        trainStart = writePos;
      }
    }
    if (final) {
      if (OutFlush(w.Buffer, w.Files.Out)) {
        return finish(-158);
      }
      break;
    }
    UtlProgress("\n");
    w.Sort.TrainCount = groups;
    final = k >= groups;
    // The file just read is emptied for the next pass: the run's own private file, never one made anew by name.
    if (FileTruncate(rd, 0) != 0 || FileSeek(rd, 0, SEEK_SET) != 0) {
      w.Buffer.OutErrno = errno ? errno : EIO;
      w.Buffer.FailedHandle = rd;
      return finish(-158);
    }
    w.Merge.TmpWrite = writeIdx;
  }
  return finish(result);
}

int CopyRecordOut(UtilityWork& w, const uint8_t* item) {
  uint32_t present = 0;
  const uint8_t* record = FindRecord(w, item, present);
  if (!record) return -2;
  uint32_t length = ItemLength(item);
  if (OutWrite(w.Buffer, w.Files.Out, record, present)) {
    return -158;
  }
  if (present < length) {
    // A last record without its terminator gets the file's terminator.
    uint32_t missing = length - present;
    uint32_t eor = w.Rec.EorLength ? w.Rec.EorLength : w.Rec.FileEorLength;
    if (missing > eor) missing = eor;
    // Writes only the tail of the terminator: with two bytes and one missing, eor - missing is 1,
    // so just the second byte is added.
    if (missing && OutWrite(w.Buffer, w.Files.Out, w.Rec.Eor + (eor - missing), missing)) {
      return -158;
    }
  }
  return 0;
}

int ReformatRecordOut(UtilityWork& w, const uint8_t* item) {
  uint32_t present = 0;
  const uint8_t* record = FindRecord(w, item, present);
  if (!record) return -2;
  uint32_t dataLength = ItemLength(item) > w.Rec.EorLength ? ItemLength(item) - w.Rec.EorLength : 0;
  if (dataLength > present) dataLength = present;
  const uint8_t* data = record;
  // Expansion comes before the fields are cut, so field starts count columns with tabs already
  // turned into blanks.
  if (w.Sort.TabSeen && w.Cmd.ExpandBlanks) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < dataLength && n < kReformatBufferSize; ++i) {
      if (record[i] == '\t') {
        // Fills up to the next multiple of 8: at n = 3 a tab gives 5 blanks, at n = 8 it gives 8.
        uint32_t blanks = 8 - n % 8;
        while (blanks-- && n < kReformatBufferSize) w.Merge.Reformat2[n++] = ' ';
      } else {
        w.Merge.Reformat2[n++] = record[i];
      }
    }
    data = w.Merge.Reformat2;
    dataLength = n;
  }
  uint32_t out = 0;
  for (int f = 0; f < w.Cmd.FieldCount && w.Cmd.FieldStart[f] != 65535; ++f) {
    uint32_t start = w.Cmd.FieldStart[f], length = w.Cmd.FieldLength[f];
    // The high bit marks a literal: 0x8003 copies 3 bytes from LiteralPool at start. Other fields
    // come from the record and are padded with blanks, so start 8 and length 4 over 10 data bytes
    // give 2 bytes and 2 blanks.
    if (length & 0x8000u) {
      length &= 0x7FFFu;
      std::memcpy(w.Merge.Reformat1 + out, w.Cmd.LiteralPool + start, length);
    } else {
      for (uint32_t c = 0; c < length; ++c) w.Merge.Reformat1[out + c] = start + c < dataLength ? data[start + c] : ' ';
    }
    out += length;
  }
  // Fixed output has no terminator unless FixedEor asks for one, and then the file's own length
  // applies.
  if (!w.Cmd.Fixed || w.Cmd.FixedEor) {
    uint32_t eor = w.Cmd.FixedEor ? w.Rec.FileEorLength : w.Rec.EorLength;
    if (eor == 1 || eor == 2) {
      std::memcpy(w.Merge.Reformat1 + out, w.Rec.Eor, eor);
      out += eor;
    }
  }
  if (OutWrite(w.Buffer, w.Files.Out, w.Merge.Reformat1, out)) {
    return -158;
  }
  return 0;
}

int WriteTagRecord(UtilityWork& w, const uint8_t* item) {
  if (w.Cmd.IsSort) {
    // Tag kind 4 keeps only the first 4 bytes of the item, which lie within its record offset;
    // other kinds write the whole item.
    uint32_t length = w.Cmd.TagKind == 4 ? 4 : w.Sort.ItemSize;
    if (OutWrite(w.Buffer, w.Files.Out, item, length)) {
      return -1;
    }
    return 0;
  }
  uint32_t length = ItemLength(item);
  if (w.Rec.RecordLength == 0) {
    // The first item to arrive, in merge order and not file order, settles the length if none was
    // given. For variable records it is at least 256: a first length of 80 gives 256, one of 300
    // stays 300.
    w.Rec.RecordLength = w.Rec.GivenLength ? w.Rec.GivenLength : (w.Cmd.Variable && length < 256 ? 256 : length);
  }
  if (length > w.Rec.RecordLength) {
    if (w.Cmd.Verbose && !w.Sort.LongShown) {
      UtlMessagef("\nWriteTagRecord(2):\n1st Long Rec Length:%d at LFA:0x%.8lX Max Allowed RecordLength:%d!\n",
                  static_cast<int>(length), static_cast<unsigned long>(ItemOffset(item) & 0xFFFFFFFFu),
                  static_cast<int>(w.Rec.RecordLength));
    }
    w.Sort.LongShown = 1;
    w.Sort.FlagLong = 1;
    // Only a record that is too long marks the format as bad; a short one just sets its own flag.
    // Either way the key is still inserted below.
    w.Sort.FlagBadFormat = 1;
  } else if (length < w.Rec.RecordLength) {
    if (w.Cmd.Verbose && !w.Sort.ShortShown) {
      UtlMessagef("\nWriteTagRecord(1):\n1st Short Rec Length:%d at LFA:0x%.8lX Max Allowed RecordLength:%d!\n",
                  static_cast<int>(length), static_cast<unsigned long>(ItemOffset(item) & 0xFFFFFFFFu),
                  static_cast<int>(w.Rec.RecordLength));
    }
    w.Sort.ShortShown = 1;
    w.Sort.FlagShort = 1;
  }
  w.Builder.Level = 0;
  return IndexInsertKey(w, item, 0) ? -1 : 0;
}

}  // namespace talfm
