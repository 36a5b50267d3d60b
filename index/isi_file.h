// Opening, creating and closing the index file of an ISI pair: the control area, the version and byte-order
// tests, the header checks, the derived sizes and the fixed ids. The record operations open the data file
// beside it.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "index/isi_fd.h"

namespace talfm {

// Attributes of a new index.
struct IsiNewIndex {
  uint16_t recordLength = 0;      // data record length without terminator
  uint16_t keyLength = 0;
  uint8_t terminatorKind = kTermLf;
  uint8_t terminatorLength = 1;
  uint8_t flag1 = 0;              // kIsiF1* record and key attributes (the terminator kind is added)
  bool oldFormat = false;         // the 8.x form
  bool osType2 = false;
  bool prealloc = false;
  const char* dataFileName = "";  // stored at offset 240
  const char* commandText = "";   // saved index command text
  // Key segments {start, length} (a zero length ends them) and selections {position, kind, character}.
  uint16_t segments[kIsiMaxKeySegments][2] = {};
  uint8_t selections[kIsiMaxSelections][4] = {};
};

// Creates (truncates) the index file and writes its control area. 0 or an ErrorCode (I10 the file, I07 a name
// too long, I20 a bad key table or key length, or the write's code).
ErrorCode IsiCreateIndexFile(IsiFd& fd, const char* path, const IsiNewIndex& spec, uint8_t openMode);

// Opens the index file and reads its control area. terminatorLength gives cbTxtOpSize. 0 or an ErrorCode (I04
// the file, I15 the version, I20 OS type, sector size, key length or key tables, or the read's code).
ErrorCode IsiOpenIndexFile(IsiFd& fd, DataFileDesc* dataDesc, const char* path, uint8_t openMode,
                           uint8_t terminatorLength);

// Flushes the dirty parts and closes the index file. The file is closed also when the flush fails; the result
// is then the flush's code (I61).
ErrorCode IsiCloseIndexFile(IsiFd& fd);

// The extended error number of the last header refusal.
int IsiLastHeaderError();

}  // namespace talfm
