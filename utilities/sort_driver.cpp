// The SORT and INDEX driver: one run from its command to its result, with the run record's lifetime.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "fileio/file_names.h"
#include "utilities/sort_index.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

namespace {

// Atomic because ProgressInterval() may read the value on one thread while SetProgressInterval()
// stores it on another.
std::atomic<uint32_t> g_progressInterval{0};
// Only the pointer is kept, not a copy of the text, so the string given to SetSortIndexBanner()
// has to outlive the runs that print it. Null means no banner line.
const char* g_bannerVersion = nullptr;

// Returns null for a code without a sentence of its own; the caller has to handle that before
// printing.
const char* FixedText(int code) {
  switch (code) {
    case -104: return "The command line is incomplete.  Use -? option.";
    case -107: return "One of the filenames is too long.";
    case -108: return "Invalid record length specification.";
    case -109: return "Temporary file name creation failed. (system)";
    case -110: return "One of the temporary files could not be opened.";
    case -111: return "A key specification is too large.";
    case -112: return "Invalid key specification syntax.";
    case -113: return "Overlapping keys are not allowed.";
    case -114: return "Too many key bytes have been selected in each record.";
    case -115: return "Cannot use more than 32 key specifications!";
    case -118: return "Invalid primary key information.";
    case -122: return "Filename+Extension size limited to 255 characters with 'z' option!";
    case -123: return "Full Path+Filename+Extension size limited to 255 characters without 'z' option!";
    case -124: return "Conflicting utility options specified. (f, s, & v).";
    case -126: return "The Output file name can not be same as Input name.";
    case -127: return "Record size not valid for file length found.";
    case -128: return "Conflicting key options.";
    case -129: return "Invalid Max sector fill percent specification";
    case -130: return "Invalid reformat specification syntax!";
    case -131: return "Insufficient memory to support Reformat option!";
    case -132: return "Output file not specified for tag file specification.";
    case -133: return "Options '-f or -g' require record length specification.";
    case -134: return "Output file not specified for reformat file specification!";
    case -135: return "Cannot use more than 10 'P' option parameters!";
    case -136: return "Uppercase option must be given prior to key specifications.";
    case -137: return "Conflicting record length specifications.";
    case -138: return "File too large to use space compression or variable length records.";
    case -159: return "Invalid 'O' option value!";
    case -161: return "A record longer than 65533 bytes was found.";
    default: return nullptr;
  }
}

void ReportParseFailure(UtilityWork& w, int code) {
  // A code outside the table falls back to w.Message, so whoever returns such a code must have
  // filled that text first.
  const char* text = FixedText(code);
  UtlMessagef("%s\n", text ? text : w.Message);
}

// Finds the name by comparing the failed handle with the two temporary files, and falls back to
// the output name when neither matches. It reads TmpName, so it has to run before
// SortFreeBuffers() releases those strings.
const char* FailedFileName(UtilityWork& w) {
  FileHandle failed = w.Buffer.FailedHandle;
  for (int i = 0; i < 2; ++i) {
    // The null test on the handle matters: closed temporary files hold a null handle too, and
    // would otherwise match when no failure was recorded.
    if (failed && failed == w.Files.Tmp[i] && w.Files.TmpName[i]) return w.Files.TmpName[i];
  }
  return w.Files.OutName;
}

// Turns a negative engine result into messages. It needs the file names and the failed handle
// still in the record, so callers run it before they clear OutName or free the buffers.
void EngineMessages(UtilityWork& w, int r) {
  switch (r) {
    case -3:
      UtlMessagef("WARNING!  %s failed reading temporary work file.\n", w.RunName);
      break;
    case -4:
    case -5:
      UtlMessagef("WARNING!  %s failed reading input file %s.\n", w.RunName, w.Files.InName);
      // Code -5 shares the input file warning with -4 and adds the place of the bad record end.
      if (r == -5) {
        UtlMessagef("Invalid EOR found for record starting at byte offset: %d.\n",
                    static_cast<int>(static_cast<uint32_t>(w.Sort.RecordOffset)));
      }
      break;
    case -6:
    case -7:
      if (w.Cmd.IsIndex) {
        UtlMessagef("WARNING!  %s record size invalid for %s.\n", w.RunName, w.Files.InName);
        // The length is reported without its record end: 81 given with a 1-byte end prints 80.
        // When the given length is not larger than the end, it is printed as it stands, since the
        // unsigned subtraction would wrap or give 0.
        uint32_t given = w.Rec.GivenLength > w.Rec.EorLength ? w.Rec.GivenLength - w.Rec.EorLength : w.Rec.GivenLength;
        UtlMessagef(r == -6 ? "\bRecord length found was %i and specified record length was %i.\n"
                            : "\bRecord length found was %i and maximum record length was %i.\n",
                    static_cast<int>(w.Sort.FoundLength), static_cast<int>(given));
        w.Sort.FlagBadFormat = 1;
      }
      break;
  }
  if (r == -161) {
    UtlMessage("A record longer than 65533 bytes was found.\n");
  } else if (!(w.Cmd.IsIndex && r == -9)) {
    UtlReportWriteError(w.RunName, FailedFileName(w), w.Buffer.OutErrno);
  }
}

// Closes the error file; deletes it when no duplicate key was met.
void CloseErrorFile(UtilityWork& w) {
  if (!w.Files.ErrFile) return;
  FileClose(w.Files.ErrFile);
  // Clearing the handle makes a second call return at once.
  w.Files.ErrFile = kNoFileHandle;
  // The counters and ErrName are still usable after SortFreeBuffers(), which does not touch them;
  // the index path relies on that.
  if (w.Builder.DupEntered + w.Builder.DupSkipped == 0 && w.Files.ErrName[0]) FileUnlink(w.Files.ErrName);
}

// Lets an exit free the work buffers and return in one statement. It closes no file and no log, so
// callers do that first.
int FinishEarly(UtilityWork& w, int result) {
  SortFreeBuffers(w);
  return result;
}

}  // namespace

void SetProgressInterval(uint32_t seconds) { g_progressInterval.store(seconds); }
void SetSortIndexBanner(const char* versionText) { g_bannerVersion = versionText; }
uint32_t ProgressInterval() { return g_progressInterval.load(); }

void FreeUtilityWork() {
  UtilityWork* w = CurrentUtilityWork();
  if (!w) return;
  SortFreeBuffers(*w);
  // The current pointer is cleared before the record is freed, so CurrentUtilityWork() no longer
  // hands out the old address.
  SetCurrentUtilityWork(nullptr);
  HookFree(w);
}

// Sets just the fields listed here; the rest keep the value the record came with. It overwrites
// file handles without closing them and resets option values, so it must run before files are
// opened and before options are read.
void SortDefaults(UtilityWork& w) {
  w.Files.In = w.Files.Out = w.Files.ErrFile = w.Files.Tmp[0] = w.Files.Tmp[1] = kNoFileHandle;
  w.Cmd.SortMemRequest = 1048576;
  w.Cmd.TrainLimit = 20000;
  w.Builder.BlockBytes = 512;
  w.Builder.DrnsPerBlock = 126;
  w.Cmd.FillPercent = 100;
  w.Buffer.WorkBufSize = kWorkBufferSize;
  w.Sort.ProgressCountdown = 1000;
  std::memset(w.Sort.LastWritten, 0xFF, sizeof w.Sort.LastWritten);
  w.Rec.Separator = '.';
  w.Rec.EorLength = 1;
  w.Rec.Eor[0] = '\n';
  w.Rec.Eor[1] = 0;
  w.Rec.FileEorLength = 1;
  w.Rec.TermBits = 0x80;
  w.Cmd.ExpandBlanks = 1;
  w.Cmd.CountProgress = 1;
  w.ProgressToLog = 1;
  w.Cmd.NumberMode = 1;
  std::strcpy(w.Files.DataExt, "TXT");
  std::strcpy(w.Files.IndexExt, "ISI");
}

// Frees the buffers owned by the record, but neither the record nor its open files. Each pointer
// is set to null after its release, so repeated calls and partly finished allocations are handled.
void SortFreeBuffers(UtilityWork& w) {
  auto release = [](auto*& p) {
    if (p) HookFree(p);
    p = nullptr;
  };
  release(w.Cmd.DataPath);
  release(w.Merge.Reformat1);
  release(w.Merge.Reformat2);
  release(w.Sort.Trains);
  release(w.Files.TmpName[0]);
  release(w.Files.TmpName[1]);
  release(w.Builder.LevelBuffers);
  release(w.Sort.SortMem);
  // Pointers is an address inside SortMem, not an allocation of its own, so it is cleared and
  // never passed to HookFree().
  w.Sort.Pointers = nullptr;
  release(w.Buffer.WorkBuf);
  release(w.Sort.InBlock);
  release(w.Cmd.CmdText);
}

// Runs one command in order: defaults, options, command text, parsing, memory, the index build or
// sort, closing, and replacing the target file. A result of 0 is success, a negative code is a
// failure that ended the run or a rejected index, and 1 marks a command that parsed to -12 or a
// late failure such as a close or replace. The late steps test for 0 before they touch an existing
// file.
int DoSortIndex(int argc, char** argv, const char* commandText, uint32_t, FILE* log, uint8_t sortFlag) {
  // 1. The run record.
  UtilityWork* record = UtlRunRecord();
  if (!record) return -9;
  UtilityWork& w = *record;
  // 2-3.
  std::strcpy(w.RunName, sortFlag ? "SORT" : "INDEX");
  // A command given as one string replaces the caller's argc and argv entirely.
  if (commandText) {
    UtlBuildArgv(w, commandText);
    argc = w.Argc;
    argv = w.Argv;
  }
  if (sortFlag) {
    w.Cmd.IsSort = 1;
  } else {
    w.Cmd.IsIndex = 1;
  }
  SortDefaults(w);
  w.Log = log;
  // 4. Log option.
  int arg = UtlLogOption(w, argc, argv);
  // 5. A log that is no terminal gets the arguments and no progress lines.
  if (w.Log && !isatty(fileno(w.Log))) {
    w.ProgressToLog = 0;
    for (int i = 0; i < argc && argv[i]; ++i) {
      std::fputs(argv[i], w.Log);
      if (i < kMaxArgs + 1 && w.ArgQuote[i]) std::fputc('"', w.Log);
      std::fputc(' ', w.Log);
    }
    std::fputc('\n', w.Log);
    std::fflush(w.Log);
  }
  if (g_bannerVersion && w.Log) {
    std::fprintf(w.Log, "\nTALVANE %s COMMAND   %s", w.RunName, g_bannerVersion);
    std::fflush(w.Log);
  }
  // 6.
  if (argc < 2) {
    UtlUsage();
    UtlCloseLog();
    return -12;
  }
  // 7-8.
  time_t started = time(nullptr);
  char startText[9];
  UtlClockText(startText, started);
  w.Buffer.WorkBuf = static_cast<uint8_t*>(HookAlloc(kWorkBufferSize));
  w.Sort.InBlock = static_cast<uint8_t*>(HookAlloc(kInputBufferSize));
  w.Cmd.CmdText = static_cast<char*>(HookAlloc(kCommandTextSize));
  // One test serves all three allocations: FinishEarly() releases those that succeeded and skips
  // the null ones.
  if (!w.Buffer.WorkBuf || !w.Sort.InBlock || !w.Cmd.CmdText) {
    UtlMessage("Insufficient Memory for Buffers.\n");
    UtlCloseLog();
    return FinishEarly(w, -9);
  }
  // 9. Leading options.
  for (; arg < argc && argv[arg] && argv[arg][0] == '-'; ++arg) {
    const char* a = argv[arg];
    char c = a[1];
    c = UtlLower(c);
    if (c == '0') {
      w.Cmd.SortMethod = 0;
    } else if (c == '1') {
      w.Cmd.SortMethod = 1;
    } else if (c == '?') {
      UtlUsage();
      UtlCloseLog();
      return FinishEarly(w, -12);
    } else if (c == 'd') {
      w.Cmd.Verbose = 1;
    } else if (c == 'i') {
      if (!UtlIniOption(w, a, arg, argc, argv)) {
        UtlMessage("Invalid parameter for -i option!\n");
        UtlCloseLog();
        return FinishEarly(w, -11);
      }
    } else if (c == 'm') {
      uint64_t value = static_cast<uint64_t>(std::atol(a + 2));
      if (value != w.Cmd.SortMemRequest) {
        // Below 8192 the current request stays in force: -m4096 leaves the default of 1048576, and
        // so does -m without digits, which reads as 0.
        if (value < 8192) {
          UtlMessage("-m option value too small.  Default assumed.\n");
        } else {
          w.Cmd.SortMemRequest = value;
          UtlMessagef("Max memory set to %ld.\n", static_cast<long>(value));
        }
      }
    } else if (c == 't') {
      long value = std::atol(a + 2);
      // The unsigned comparison also catches negative numbers, which become very large: -t16383 is
      // accepted, while -t16384 and -t-5 both end up as 999.
      if (static_cast<unsigned long>(value) < 16384) {
        w.Cmd.TrainLimit = static_cast<uint32_t>(value);
        UtlMessagef("Max sort trains set to %ld.\n", value);
      } else {
        w.Cmd.TrainLimit = 999;
        UtlMessage("-t option value too large.  Default of 999 assumed.\n");
      }
    }
  }
  // 10. The command text.
  size_t used = 0;
  // Keeps the text a valid empty string when no arguments remain after the options.
  w.Cmd.CmdText[0] = 0;
  for (int i = arg; i < argc && argv[i]; ++i) {
    size_t n = std::strlen(argv[i]);
    bool quoted = commandText && w.ArgQuote[i];
    // The 3 spare bytes cover a separating space, a closing quote and the terminating zero. The
    // arguments "in" and "out" give "in out" with used at 6.
    if (used + n + 3 >= kCommandTextSize) {
      ReportParseFailure(w, -104);
      UtlCloseLog();
      return FinishEarly(w, -104);
    }
    if (used) w.Cmd.CmdText[used++] = ' ';
    std::memcpy(w.Cmd.CmdText + used, argv[i], n);
    used += n;
    if (quoted) w.Cmd.CmdText[used++] = '"';
    w.Cmd.CmdText[used] = 0;
  }
  // 11-12.
  if (w.Cmd.Verbose) {
    if (w.IniName[0]) {
      UtlMessagef("Using INI file: %s\n", w.IniName);
    } else {
      UtlMessage("INI file NOT USED!\n");
    }
  }
  int r = SortParseCommand(w, w.Cmd.CmdText);
  // These two codes end the run without an error sentence: -20 is returned as 0 and -12 as 1.
  if (r == -20 || r == -12) {
    SortCloseFiles(w, false);
    UtlCloseLog();
    return FinishEarly(w, r == -20 ? 0 : 1);
  }
  if (r) {
    ReportParseFailure(w, r);
    // In this function, exits that pass true to SortCloseFiles() do not call UtlCloseLog()
    // themselves, while paths that pass false do.
    SortCloseFiles(w, true);
    return FinishEarly(w, r);
  }
  // 13.
  w.Sort.ItemSize = w.Cmd.KeyLength + kItemKey;
  if (w.Cmd.IsIndex) {
    // An index run always emits tag records, whatever the command set. In a sort, TagKind 1 is
    // replaced by the item size, which the header test further down looks for.
    w.Cmd.TagKind = 1;
    w.Merge.Output = WriteTagRecord;
  } else if (w.Cmd.TagKind == 1) {
    w.Cmd.TagKind = w.Sort.ItemSize;
  }
  // 14-15.
  w.Sort.Trains = static_cast<uint64_t*>(HookAlloc((static_cast<size_t>(w.Cmd.TrainLimit) + 1) * sizeof(uint64_t)));
  if (!w.Sort.Trains) {
    UtlMessage("Sort train memory allocation failed.\n");
    SortCloseFiles(w, true);
    return FinishEarly(w, -9);
  }
  if (SortAllocMemory(w, w.Cmd.SortMemRequest) == 0) {
    UtlMessage("Memory allocation failed.\n");
    SortCloseFiles(w, true);
    return FinishEarly(w, -9);
  }
  w.Sort.ItemsPerTrain = static_cast<uint32_t>(w.Sort.SortMemSize / (w.Sort.ItemSize + 4) - 1);
  // The pointer array follows the items in the same block and is rounded up to 8 bytes for
  // alignment: 101 items of 30 bytes end at 3030, so the pointers start at 3032.
  uint64_t pointerStart = (static_cast<uint64_t>(w.Sort.ItemsPerTrain) * w.Sort.ItemSize + 7) & ~7ull;
  w.Sort.Pointers = reinterpret_cast<uint8_t**>(w.Sort.SortMem + pointerStart);
  w.Merge.TmpWrite = 0;
  // 16-17.
  if (w.Cmd.IsIndex) {
    // The last argument is the key length plus 12, rounded up to a multiple of 4: a key of 10 or
    // 12 gives 24, a key of 13 gives 28.
    r = IndexBuildIsi(w, w.Cmd.KeyLength, (w.Cmd.KeyLength + 15) & ~3u);
    // A stop request is looked at only after success, so it cannot hide a real error code.
    if (r == 0 && UtlStopRequested()) r = UtlCanceled();
    if (r) {
      if (w.Files.Out) FileClose(w.Files.Out);
      // With the handle cleared, the closing step below does not close the same file twice.
      w.Files.Out = kNoFileHandle;
      FileUnlink(w.Files.OutPath);
      EngineMessages(w, r);
      // Cleared last, because EngineMessages() may still print this name.
      w.Files.OutName[0] = 0;
    }
  } else {
    if (w.Cmd.TagKind == w.Sort.ItemSize) {
      uint8_t header[kMaxItemSize];
      std::memset(header, '0', 8);
      std::memset(header + 8, '1', 2);
      // The header fills 8 + 2 + KeyLength bytes but ItemSize bytes are written, so this layout
      // has to change together with kItemKey.
      std::memset(header + 10, 'x', w.Cmd.KeyLength);
      // The header is flushed before sorting starts, so it precedes the sorted output in the file.
      if (OutWrite(w.Buffer, w.Files.Out, header, w.Sort.ItemSize) || OutFlush(w.Buffer, w.Files.Out)) {
        UtlMessage("Tag file header record write failed.\n");
      }
    }
    r = SortTrains(w);
    if (r == 0 && UtlStopRequested()) r = UtlCanceled();
    if (r) {
      if (w.Files.Out) FileClose(w.Files.Out);
      w.Files.Out = kNoFileHandle;
      if (!w.Cmd.InPlace) FileUnlink(w.Files.OutPath);
      EngineMessages(w, r);
      w.Files.OutName[0] = 0;
    } else if (OutFlush(w.Buffer, w.Files.Out)) {
      UtlReportWriteError(w.RunName, w.Files.OutName, w.Buffer.OutErrno);
      // A positive result skips the abandon path below, so the files are still closed in the
      // normal way, but it blocks the in-place replacement and leaves the input as it was.
      r = 1;
    }
  }
  // Only negative codes abandon the run here; a result of 1 goes on to the closing steps.
  if (r < 0) {
    CloseErrorFile(w);
    SortCloseFiles(w, true);
    return FinishEarly(w, r);
  }
  // 18.
  if (w.Files.Out && FileClose(w.Files.Out) != 0) {
    UtlMessage("Close(outfile) failed.\n");
    r = 1;
  }
  w.Files.Out = kNoFileHandle;
  if (w.Files.In && FileClose(w.Files.In) != 0) {
    UtlMessage("Close(infile) failed.\n");
    r = 1;
  }
  w.Files.In = kNoFileHandle;
  SortCloseFiles(w, false);
  // 19.
  // The sorted data takes the input's place in the input's own inode: its mode, owner and hard links stay,
  // and the file layer's hooks see the change.
  if (w.Cmd.IsSort && w.Cmd.InPlace && r == 0) {
    if (w.Cmd.Verbose) UtlMessagef("Renaming %s to %s\n", w.Files.OutName, w.Files.InName);
    if (UtlReplaceContents(w.Files.InPath, w.Files.OutPath) != 0) {
      UtlReportReplaceFailure(w.RunName, w.Files.InName, w.Files.OutName, errno);
      r = 1;
    }
  }
  // 20-21.
  SortFreeBuffers(w);
  if (w.Cmd.IsIndex) {
    CloseErrorFile(w);
    // One group is enough to reject the index. For example, one duplicate entered under
    // NoDuplicates rejects it, but not when SkipDuplicates is also set; the short, long and
    // deleted-record flags count only for records that are not variable length.
    bool wrong = (w.Cmd.NoDuplicates && !w.Cmd.SkipDuplicates && w.Builder.DupEntered > 0) ||
                 (!w.Cmd.Variable && (w.Sort.FlagShort || w.Sort.FlagLong || w.Sort.FlagVarAfterDeleted)) ||
                 (!w.Cmd.SpaceCompressed && w.Sort.TabSeen && w.Cmd.ExpandBlanks) || w.Sort.FlagBadFormat;
    if (wrong) {
      FileUnlink(w.Files.OutPath);
      UtlMessage("Data file is not in the correct format.  Index file will be deleted.\n");
      // Overrides an earlier 1, so a rejected index is always reported as -10.
      r = -10;
    } else if (r == 0 && w.Files.RebuildIndex[0] && UtlReplaceContents(w.Files.RebuildIndex, w.Files.OutPath) != 0) {
      UtlReportReplaceFailure(w.RunName, w.Files.RebuildName, w.Files.OutPath, errno);
      r = 1;
    }
  }
  // 22.
  if (r == 0) {
    time_t now = time(nullptr);
    char stopText[9], elapsed[9];
    UtlClockText(stopText, now);
    // If the clock was set back during the run, the elapsed time is shown as 0; a start of 100 and
    // an end of 97 would otherwise wrap to a huge unsigned number.
    UtlFormatElapsed(static_cast<uint32_t>(now >= started ? now - started : 0), elapsed);
    UtlMessagef("Start time = %s  Stop time = %s  Elapsed time = %s\n", startText, stopText, elapsed);
  }
  UtlCloseLog();
  return r;
}

}  // namespace talfm
