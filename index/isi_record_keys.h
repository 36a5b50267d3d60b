// Keys and selections of ISI records: a key given by the client, a key built from a record by the header's key
// segment table, and the header's record selection table.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "index/isi_fd.h"

namespace talfm {

// A key byte of an index with upper-case keys.
inline uint8_t IsiUpperKeyByte(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

// Prev.key = the first min(length, cbKey) bytes of text (upper-cased with UpperKeys), blank padded to cbKey.
void FhSetKeyI(IsiFd& fd, const uint8_t* text, uint32_t length);
// Prev.key from the record in the data file descriptor's buffer (RecordData, RecordLength bytes) by the key
// segments. 0.
int FhBuildKeyI(DataFileDesc* dataDesc, IsiFd& fd);
// 1 when the record in the buffer passes the selection table (or there is none), else 0.
int IsiSelectRecord(DataFileDesc* dataDesc, IsiFd& fd);

}  // namespace talfm
