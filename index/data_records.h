// What the ISI and AAM engines do alike to the text records of their data files.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"

namespace talfm {

// Overwrites one record of the data file with NUL bytes: span bytes at position, the record's own length on disk
// with its terminator. The length is the caller's alone: what the descriptor read or wrote before never widens it
// into the records that follow. The descriptor's window and record lengths are kept.
ErrorCode ZeroDataRecord(DataFileDesc* desc, uint64_t position, uint32_t span);

// Whether path names the data file the descriptor has open: the same device and inode, under any of its names
// (a symbolic or hard link too). A create checks it before it empties or writes anything.
bool NamesDataFile(const char* path, const DataFileDesc* desc);

}  // namespace talfm
