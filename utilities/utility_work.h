// The run record of the SORT, INDEX and AAMDEX utilities and the tables their command languages fill.
//
// One UtilityWork exists per task: the first run of the task allocates it through the task allocator, every run
// starts by zeroing it, and FreeUtilityWork releases it when the task ends. All state of a run lives here, so
// several tasks may run utilities at the same time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "fileio/file_handle.h"
#include "utilities/aamdex_work.h"

namespace talfm {

// KeyColumn flags.
constexpr uint16_t kColNumericLast = 0x0001;
constexpr uint16_t kColNumeric = 0x0002;
constexpr uint16_t kColCondition = 0x0004;
constexpr uint16_t kColKey = 0x0008;
constexpr uint16_t kColSelectDiffer = 0x0010;
constexpr uint16_t kColSelectEqual = 0x0020;
constexpr uint16_t kColUpper = 0x0040;
constexpr uint16_t kColDescending = 0x0080;
constexpr uint16_t kColRotate = 0x0100;

constexpr uint16_t kKeyPositionEnd = 0xFFFF;
constexpr int kMaxKeyColumns = 150;
constexpr int kMaxKeyRanges = 32;
constexpr int kMaxSelections = 10;
constexpr int kMaxConditions = 24;
constexpr int kMaxReformatFields = 254;
constexpr int kLiteralPoolSize = 1000;
constexpr uint32_t kReformatMaxOutput = 32766;
constexpr uint32_t kReformatBufferSize = 65535;
constexpr uint32_t kMaxItemSize = 160;

// One column of the key and selection table.
struct KeyColumn {
  uint16_t Column;       // 0-based record column
  uint16_t KeyPosition;  // index of the byte in the key (0 for a column that only selects; 0xFFFF end entry)
  uint16_t Flags;
  uint8_t Match;         // match character of a selection
  uint8_t Rotation;      // rotation value
};

// One condition of an extended selection.
struct Condition {
  uint32_t Connector;  // 1 first, 2 AND, 3 OR, 4 after the last
  uint32_t Column;     // 0-based
  uint32_t Length;
  const char* Literal;  // inside the run's command text
  uint32_t Operator;   // 1 <, 2 >, 3 =, 4 !=, 5 <=, 6 >=
  uint32_t Result;     // 0 not evaluated, 1 false, 2 true
};

// Output callbacks of the final merge pass.
struct UtilityWork;
using OutputCallback = int (*)(UtilityWork& w, const uint8_t* item);

// Buffer sizes.
constexpr uint32_t kWorkBufferSize = 256 * 1024;
constexpr uint32_t kBlockSize = 65536;
constexpr uint32_t kLookAhead = 320;  // room for a condition literal (up to 299 bytes) behind a block
constexpr uint32_t kInputBufferSize = kBlockSize + 1 + kLookAhead;
constexpr uint32_t kCommandTextSize = 4200;
constexpr uint32_t kArgTextSize = 4200;
constexpr int kMaxArgs = 50;
constexpr uint32_t kMessageSize = 1200;
constexpr uint32_t kNameSize = 512;
constexpr uint32_t kHeaderCommandSize = 528;

// The SORT and INDEX part of the run record, one record per phase of a run. The driver zeroes the whole run
// record at the start of every run and SortDefaults gives each phase its defaults; each comment says which step
// sets the phase's fields later and which resets them.

// What the command says: set by SortDefaults, the driver's leading options and SortParseCommand; the key and
// selection tables are cleared by IndexReadHeader before a rebuild parses the index's saved command again.
struct CommandSettings {
  char* CmdText;   // the joined command text
  char* DataPath;  // the data search path
  // Options.
  uint8_t IsSort, IsIndex, Verbose;
  uint8_t SortMethod;  // 0 Shell sort, 1 quicksort
  uint64_t SortMemRequest;
  uint32_t TrainLimit;
  uint8_t Upper, Descending, Numeric, RotationPending, RotationValue;
  uint8_t ExpandBlanks, CountProgress;
  uint32_t TagKind;
  uint8_t InPlace;
  uint8_t Variable, SpaceCompressed, WriteAtEnd, NoDrive, NoPath, QuitMissing;
  uint8_t DisplayHeader, Rebuild, NoDuplicates, ErrorFileOpt, SkipDuplicates, QuietDuplicates;
  uint8_t Fixed, FixedEor, NumberMode, OsType, FillPercent, NoSearch;
  uint8_t ParsingSaved;  // the saved command of an index is being parsed: -i and -r are refused
  char HeaderCommand[kHeaderCommandSize];
  // Key and selection tables.
  KeyColumn Columns[kMaxKeyColumns + 1];
  int ColumnCount;
  uint32_t KeyLength;
  uint16_t KeyRanges[kMaxKeyRanges][2];
  int KeyRangeCount;
  uint8_t Selections[kMaxSelections][4];
  int SelectionCount;
  uint8_t SelectionKind;
  int SelectionParams;
  Condition Conditions[kMaxConditions + 1];
  int ConditionCount;
  // Reformat layout.
  uint32_t FieldStart[256];
  uint32_t FieldLength[256];
  int FieldCount;
  char LiteralPool[kLiteralPoolSize];
  uint32_t LiteralUsed;
  uint32_t ReformatHighest;
  uint32_t ReformatLength;
};

// The records of the input: defaults from SortDefaults, given lengths from the command, the terminator and the
// record length found by DetectEor; the driver and the command language adjust them for fixed records.
struct RecordGeometry {
  uint32_t GivenLength;
  uint32_t RecordLength;
  uint32_t EorLength;
  uint8_t Eor[2];
  uint32_t FileEorLength;
  uint8_t TermBits;
  char Separator;
};

// The files of the run: opened and named by SortOpenFiles, CreateTempFile and IndexReadHeader; closed (and, for a
// failed run, deleted) by SortCloseFiles.
struct RunFiles {
  FileHandle In, Out, ErrFile, Tmp[2];
  char* TmpName[2];
  char InName[kNameSize];
  char OutName[kNameSize];
  char InPath[kNameSize];   // the input's name as opened (after the base-directory prefix)
  char OutPath[kNameSize];  // the output's name as created
  char ErrName[kNameSize];
  char TmpPath[257];
  char SeqName[257];
  uint8_t SeqTable[256];
  uint8_t SeqLoaded;
  char InDrive[3], InDir[250], InBase[60], InExt[6];
  char OutDrive[3], OutDir[250], OutBase[60], OutExt[6];
  char DataExt[8];
  char IndexExt[8];
  uint8_t CreatedData;
  uint64_t InputSize;
  // A rebuild (-r) reads the data file found beside the index and builds into a new file that replaces the
  // index only once it is complete.
  char RebuildIndex[kNameSize];  // the index as opened
  char RebuildName[kNameSize];   // its name as the run shows it
  char RebuildData[kNameSize];   // its data file
};

// The sort phase: its memory and trains from the driver and SortAllocMemory; the input block, the counters and
// the record checks are kept by SortTrains as it reads, and the train cursors by the merge passes.
struct SortTrainState {
  uint8_t* InBlock;
  uint8_t* SortMem;
  uint64_t SortMemSize;
  uint8_t** Pointers;
  uint64_t* Trains;
  uint32_t ItemsPerTrain;
  uint32_t ItemsLeft;
  uint32_t TrainWrite, TrainRead;
  uint32_t TrainCount;
  uint64_t TrainWritePos;
  uint32_t ItemSize;
  char WorkName[kNameSize];  // scratch: the end item of a train
  uint8_t LastWritten[kMaxItemSize];
  uint8_t HaveLastWritten;
  uint64_t RecordCount;
  uint32_t DeletedCount;
  uint32_t ProgressCountdown;
  uint8_t* BlockPtr;      // current byte
  int64_t BlockLeft;      // bytes left in the block
  uint64_t NextBlockOffset;
  int64_t BlockCount;     // bytes of the last block read
  uint64_t BlockOffset;   // file offset of the block in the buffer
  uint64_t RecordOffset;
  uint32_t MatchCount;
  uint8_t Negative;
  uint8_t LastSelectedKey[151];
  uint32_t LongestRecord;
  uint64_t ReadCount;      // records read by the sort phase
  uint32_t FoundLength;    // columns of the first record, for the record length messages
  uint32_t TabRemaining;   // blanks still to come from the TAB being expanded
  uint8_t TabSeen;
  uint8_t FlagVarAfterDeleted, FlagShort, FlagLong, FlagBadFormat;
  uint8_t VarAfterDeletedShown, LongShown, ShortShown;
};

// The merge: the output callback chosen by the command language (WriteTagRecord by the driver for INDEX) with
// the reformat buffers it uses; DoFancyMerge keeps the temporary file being written and the input of the final
// pass whose item the callback receives.
struct MergePhase {
  OutputCallback Output;
  uint8_t* Reformat1;
  uint8_t* Reformat2;
  int TmpWrite;  // index of the temporary file being written
  struct MergeInput* MergeInputs;
  int MergeCurrent;
};

// The buffered output of the run: allocated by the driver, filled by OutWrite and emptied by OutFlush into the
// file they are given. A failed write is kept for the rest of the run.
struct OutputBuffer {
  uint8_t* WorkBuf;
  uint32_t WorkBufSize;
  uint32_t OutUsed;
  FileHandle OutBufHandle;  // handle of the bytes in the buffer
  int OutErrno;             // errno of the first failed write; every later write of the run fails too
  FileHandle FailedHandle;  // the file of that write
};

// The ISI builder (IndexBuildIsi): block geometry from SortDefaults and the command, the level blocks and the
// key and duplicate counters of the build.
struct BuilderState {
  uint8_t* LevelBuffers;  // the level blocks and the deleted-record block
  int LevelCount;         // level blocks in LevelBuffers
  uint32_t BlockBytes;    // 512
  uint32_t DrnsPerBlock;  // 126
  uint32_t EntrySize;
  uint32_t Capacity;
  int Level;
  int HighestLevel;
  uint32_t LastBlockId;
  uint32_t NewestDeleted;
  uint8_t LastEntry[kMaxItemSize];
  uint8_t HaveLastEntry;
  uint16_t LastDup;
  uint32_t DupEntered;
  uint32_t DupSkipped;
  uint32_t KeysEntered;
  uint64_t IndexPos;  // write position of the index file
};

struct UtilityWork {
  // --- Identity and streams (every utility; set by the driver, UtlBuildArgv and UtlLogOption) ---
  char RunName[11];
  FILE* Log;
  uint8_t LogOpened;      // -l/-q opened the log
  uint8_t ProgressToLog;  // progress lines go to the log
  char* Argv[kMaxArgs + 1];
  int Argc;
  uint8_t ArgQuote[kMaxArgs + 1];
  char ArgText[kArgTextSize];  // the command text split by UtlBuildArgv
  char Message[kMessageSize];
  char IniName[257];
  uint8_t LowerCaseNames;

  // --- INI reader (UtlGetEnv) ---
  char IniLine[901];
  int IniReadPos;     // start of the buffered bytes not yet returned
  int IniLinePos;     // start of the current line
  int IniBuffered;    // bytes still buffered
  FileHandle IniHandle;
  char Lookup[4097];
  char NameWork[kNameSize];

  // --- SORT and INDEX ---
  CommandSettings Cmd;
  RecordGeometry Rec;
  RunFiles Files;
  SortTrainState Sort;
  MergePhase Merge;
  OutputBuffer Buffer;
  BuilderState Builder;

  // --- AAMDEX ---
  AamdexRun Aam;
};

// The task's run record (null before its first run).
UtilityWork* CurrentUtilityWork();

}  // namespace talfm
