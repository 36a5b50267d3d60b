// Record operations of ISI pairs: an index file together with the text data file it indexes. Open, create
// (prepare), close, read by key, read next and prior in key order, write a record with its key, insert the key
// of the record just written, update and delete.
//
// Every operation takes the data file's descriptor; its IndexDesc points at the pair's IsiFd, which the caller
// allocates (zeroed) before the open or create and frees after the close. Results are ErrorCodes; negative codes
// of the key operations arrive as 0x4900 + their absolute value. A key that is not found is success with the
// end-of-file condition byte set; a busy record is success with the record-busy condition byte set.
//
// Locking on a shared file that no multi-file lock covers: every read and change of the index takes the data
// file's lock byte, whatever the record-locking option, and writers without record locking take the update lock
// as well (before the lock byte), so that two clients never change the tree at once.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/task_context.h"
#include "index/isi_fd.h"

namespace talfm {

// ISI open flags beside the data file's.
constexpr uint32_t kIsiOpenPrealloc = 0x100;
constexpr uint32_t kIsiCreateKeepData = 0x400;
constexpr uint32_t kIsiCreateOsType2 = 0x800;
constexpr uint32_t kIsiCreateOldFormat = 0x2000;

// Options of FhDeleteI.
constexpr uint32_t kIsiDeleteKeyOnly = 0x4;

// Close modes.
constexpr int kIsiCloseNormal = 0;
constexpr int kIsiCloseDelete = 2;

ErrorCode FhOpenI(DataFileDesc* desc, const char* indexName, uint32_t openFlags);
// The key segment and selection tables are those the caller put into the IsiFd's header before the call.
// keyText null: no saved command text.
ErrorCode FhPrepI(DataFileDesc* desc, const char* dataName, const char* indexName, const uint8_t* keyText,
                  uint32_t keyTextLength, uint32_t openFlags, uint16_t keyLength);
ErrorCode FhPrepNoSpecI(DataFileDesc* desc, const char* dataName, const char* indexName, uint32_t openFlags,
                        uint16_t keyLength);
ErrorCode FhCloseI(DataFileDesc* desc, int mode);
// Closes the index file and resets the descriptor: 0 or the close's MapErrno code.
ErrorCode FhFreeI(IsiFd& fd);

// keyText null: the record at the last key read again, or with sequential the next record in file order.
ErrorCode FhReadI(DataFileDesc* desc, ItemListRef items, bool sequential, bool forUpdate, const uint8_t* keyText,
                  uint32_t keyLength);
ErrorCode FhReadKS(DataFileDesc* desc, ItemListRef items, bool forUpdate);
ErrorCode FhReadKP(DataFileDesc* desc, ItemListRef items, bool forUpdate);
// keyLength 0 (or no key text): the key is built from the record by the key segments.
ErrorCode FhWriteI(DataFileDesc* desc, const uint8_t* keyText, uint32_t keyLength, ItemListRef items);
// The file-list form: with select, a record that the selection table rejects gets no key.
ErrorCode FhBasicWriteI(DataFileDesc* desc, const uint8_t* keyText, uint32_t keyLength, ItemListRef items,
                        bool select);
ErrorCode FhInsertI(DataFileDesc* desc, const uint8_t* keyText, uint32_t keyLength);
// The insert without the checks and locks of a request (file lists): the task's last record gets the key built
// from it; with select, only when the selection table accepts it (0 then, and no key: flag C 0x80 stays clear).
ErrorCode FhBasicInsertI(DataFileDesc* desc, bool select);
ErrorCode FhUpdateI(DataFileDesc* desc, ItemListRef items);
// keyText null: the current record's key (as the last read left it) goes.
ErrorCode FhDeleteI(DataFileDesc* desc, const uint8_t* keyText, uint32_t keyLength, uint32_t options);

// Rebuilds the key segment (and selection) table from the saved index command text: 0, or -1 when there is no
// text or it does not parse (the extended error says why).
int IsiParseHeaderText(DataFileDesc* desc);
// Parses a key specification into the header's tables: the total key length, or 0 with the extended error
// (22 character, 23 bound, 24 overlap, 25 too many segments, 26 selection form, 27 selection column, 28 too many
// selections).
int IsiParseKeySpec(DataFileDesc* desc, IsiFd& fd, const char* text, size_t length);

// Registers the index engine with the file layer: the flush of an ISI descriptor's dirty parts (TxtFlushUnlock),
// the ISI log's start of a task, the index part of a data file that joins a transaction, and the index
// information of the file information items and of the reopen of a suspended file (an aamdex command line
// registered before is kept). Programs that link the index library call it once at start-up.
void InstallIndexHooks();

}  // namespace talfm
