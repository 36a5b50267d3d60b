// What the file information items and the reopen of a suspended file need to know about the ISI or AAM file over
// a data file descriptor. The file layer does not depend on the index engines: the index library (and, for the
// aamdex command line, the utility library) registers these slots at start-up; an empty slot reports "no index".
#pragma once

#include <cstddef>
#include <cstdint>

namespace talfm {

struct DataFileDesc;

// Size of the ISI control area that IndexInfoHooks::IsiControlArea copies: header, root sector, DDR head.
constexpr size_t kIsiControlAreaBytes = 2048;
constexpr size_t kIsiHeaderBytes = 1024;

// Bits of IndexInfoHooks::IndexFormatBits.
constexpr uint32_t kIndexFormatOld = 0x1;     // an index in the older format
constexpr uint32_t kIndexFormatOption = 0x2;  // the further format option of the descriptor

struct IndexInfoHooks {
  // Name of the ISI or AAM file over the data file descriptor, or null.
  const char* (*IndexFileName)(const DataFileDesc* desc) = nullptr;
  // ISI: copies the descriptor's control area (host byte order, kIsiControlAreaBytes) into out, re-reading it
  // from the file first when reread is set. 0, or negative when there is no index or the re-read failed.
  int (*IsiControlArea)(DataFileDesc* desc, bool reread, uint8_t* out, size_t size) = nullptr;
  // kIndexFormat* bits of the ISI or AAM descriptor; negative when there is none.
  int (*IndexFormatBits)(const DataFileDesc* desc) = nullptr;
  // AAM: the descriptor's stored text (NUL-terminated), or null.
  const char* (*AamStoredText)(const DataFileDesc* desc) = nullptr;
  // AAM: the descriptor's extension size; negative when there is none.
  int64_t (*AamExtensionSize)(const DataFileDesc* desc) = nullptr;
  // AAM: the aamdex command line that rebuilds the AAM file, NUL-terminated in out: 0, or negative with an error
  // text in out.
  int (*AamCommandLine)(const DataFileDesc* desc, char* out, size_t size) = nullptr;
  // Reopens the index file of a suspended ISI or AAM file by its stored name (read-write unless it was opened
  // read-only): 0, or -1 with errno set, the index descriptor freed and the link cleared.
  int (*ReopenIndex)(DataFileDesc* desc) = nullptr;
};

// Replaces the registered slots (process-wide; called at start-up, before tasks run).
void SetIndexInfoHooks(const IndexInfoHooks& hooks);
// The registered slots (a copy).
IndexInfoHooks GetIndexInfoHooks();

}  // namespace talfm
