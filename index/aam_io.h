// Positioned reads and writes of the associative index engine, for the index file and its data file alike.
// They go through the transaction-aware calls of the file layer, so that changes inside a client transaction are
// buffered and rolled back with the data file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/file_handle.h"

namespace talfm {

// Bytes moved (a short count at the end of the file), or -1 with errno set.
int64_t AamIoReadAt(FileHandle handle, uint64_t offset, void* buffer, uint64_t length);
int64_t AamIoWriteAt(FileHandle handle, uint64_t offset, const void* buffer, uint64_t length);
// Size of the file (its end position), or -1.
int64_t AamIoSize(FileHandle handle);

}  // namespace talfm
