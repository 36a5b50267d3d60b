// The second per-task engine record of the file layer, beside the TaskContext. Zeroed when the task starts.
#pragma once

#include <cstdint>

namespace talfm {

struct DataFileDesc;

constexpr uint32_t kErrorNameCapacity = 240;
constexpr uint32_t kStateNameBufferSize = 500;

struct FileHandlerState {
  // Client name rules (logon): extension separator ('.' for the runtime's clients; 0 counts as '.'), drop a
  // trailing bare separator, and the 4-character default extensions of file types 1 text, 2 ISI and 3 AAM.
  uint8_t ExtensionSeparator = 0;
  uint8_t DropBareSeparator = 0;
  char DefaultExtensions[3][5] = {};
  // Names of descriptors opened in name mode 2.
  char NameBuffer[kStateNameBufferSize] = {};
  DataFileDesc* FilepiChain = nullptr;
  uint16_t WriteFieldCount = 0;  // cleared before every write
  uint32_t ReadListMode = 0;     // bit 0x10: raw characters
  // The four condition bytes of the current request: the dispatcher copies the request's bytes 8-11 here before
  // the handler runs and copies them back into the reply.
  uint8_t ConditionBytes[4] = {};
  uint8_t SendEmptyWhenBusy = 0;
  DataFileDesc* AamCurrentDesc = nullptr;  // the AAM engine's current descriptor
  // The ISI or AAM file the task read through last: a file list's update and delete act on its record when it is
  // one of the list's files. Only compared, never followed (its file may be closed since).
  const DataFileDesc* FlistLastRead = nullptr;
  // Client option: file names are folded to lower case (1); 2 suspends the folding for one directory lookup.
  uint8_t LowerCaseNames = 0;
  uint8_t SuspendClose = 0;               // the close in progress suspends the file
  uint8_t RecordLengthHasTerminator = 0;  // logon option
  uint8_t ReadModeChar = 0;               // of the current field: 0 zero bytes are data, 9 TAB passed through
  const char* SearchPath = nullptr;       // ':'-separated directories (KOB_PATH)
  void* RecordLockPool = nullptr;
  // The file name shown in the error report: marker (a blank when set, 0 when empty), 1, capacity, length, text.
  uint8_t ErrorNameMarker = 0;
  uint32_t ErrorNameOne = 1;
  uint32_t ErrorNameCapacity = kErrorNameCapacity;
  uint32_t ErrorNameLength = 0;
  char ErrorName[kErrorNameCapacity + 1] = {};
  // Descriptor named in the error report of the last failed operation (null after success); ErrorNameOnly when
  // only the name text is known.
  DataFileDesc* ErrorDesc = nullptr;
  uint8_t ErrorNameOnly = 0;
  // The record the task last read or wrote through an index: what an index insert indexes. The file is named by
  // its identity, so that another descriptor of the same file matches.
  struct LastRecordInfo {
    uint8_t Valid = 0;
    uint64_t Inode = 0;
    uint64_t Device = 0;
    DataFileDesc* Desc = nullptr;
    uint64_t Position = 0;
    uint32_t Length = 0;  // terminator included
  } LastRecord;
};

}  // namespace talfm
