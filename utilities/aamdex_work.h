// The AAMDEX part of the utility run record: the header being built, the group in memory, the files and the
// options of the command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "fileio/file_handle.h"
#include "index/aam_format.h"

namespace talfm {

constexpr uint32_t kAamdexRowsSize = 255 * 256;     // hash rows of one group
constexpr uint32_t kAamdexCommandSize = 2048;
constexpr uint32_t kAamdexChunkSize = 65537;         // 64 KB and one byte
constexpr uint32_t kAamdexRecordSize = 32767;        // "temporary key storage"
constexpr uint32_t kAamdexNameMax = 250;

// Reads one continuation line of the key specifications into destination (size bytes with its NUL): the
// command-line program installs it; without one a ':' is a syntax error.
using AamdexLineReader = int (*)(char* destination, int size);

struct AamdexRun {
  AamHeader Header;
  uint8_t Presence[256];
  uint8_t* Rows;
  char* Cmd;
  uint8_t* Chunk;
  uint8_t* Record;
  char* DataPath;

  // Names as given, their parts, and the paths that were opened (for deletion).
  char DataName[256];
  char AamName[256];
  char DataDrive[3], DataDir[250], DataBase[60], DataExt[6];
  char AamDrive[3], AamDir[250], AamBase[60], AamExt[6];
  char DataFull[512];  // the data file's joined name (what the header stores)
  char DataOpened[512];
  char AamOpened[512];
  // A rebuild (-r) reads the data file found beside the index and builds into a new file that replaces the
  // index only once it is complete.
  char RebuildAam[512];   // the index as opened
  char RebuildData[512];  // its data file
  char UpperName[257];
  uint8_t UpperTable[256];
  const uint8_t* Upper;
  char DefaultDataExt[8];  // the text after the dot
  char DefaultAamExt[8];

  FileHandle DataFh;
  FileHandle AamFh;
  uint8_t Created;     // this run created the data file
  uint8_t AamCreated;  // this run created the index file
  uint8_t InServer;
  uint8_t ModeSaved;
  mode_t DataMode;

  // Record geometry.
  uint32_t GivenLength;
  uint32_t SlotSize;
  uint8_t TermBits;
  uint32_t EorLength;
  uint8_t Eor[2];

  // Options.
  uint8_t Verbose, Fold, SpaceCompressed, Variable, WriteAtEnd, NoDrive, QuitMissing, NoPath, NoSearch;
  uint8_t DisplayHeader, Rebuild, ExpandTabs, CountProgress;
  uint8_t DontCare;
  uint8_t OsType;
  char Separator;
  uint8_t BuilderFlags;
  int KeyCount;

  // Build state.
  uint64_t RecordCount;
  uint64_t RecordOffset;
  uint64_t ChunkOffset;   // file offset of the next chunk
  uint32_t ChunkUsed;     // bytes of the chunk in use
  uint32_t ChunkPos;      // next byte of the chunk
  uint8_t AtEnd;          // no further chunk
  uint32_t Deleted;
  uint32_t Countdown;
  uint64_t FirstSlot;
  uint32_t Columns;
  uint32_t Bytes;
  uint8_t SlotByte, SlotMask;
  uint8_t TabSeen, OtherLength, TooLong, Misplaced;
  time_t LastProgress;
  AamdexLineReader ReadLine;
};

}  // namespace talfm
