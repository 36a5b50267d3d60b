// Operations of the associative index engine on an open data file and its index: open, create, close, reads by
// key list, next and prior matches, writes, inserts, updates and deletes, and saved searches.
//
// Every operation works on the data file's descriptor; its index link must point at the AamDescriptor that the
// caller keeps beside it. Results are ErrorCode words (0 = success); not found is no error: the end-of-file
// condition byte of the request is set instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/bytes.h"
#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/file_handler_state.h"
#include "fileio/task_context.h"
#include "index/aam_engine.h"

namespace talfm {

// Options of open and create.
constexpr uint32_t kAamOptKeepData = 0x400;      // create: use the existing data file
constexpr uint32_t kAamOptOsType2 = 0x800;       // create: operating-system type 2
constexpr uint32_t kAamOptNoTransaction = 0x1000;
constexpr uint32_t kAamOptOldForm = 0x2000;      // create: the 8.x form

// Directions of AamRead.
constexpr uint32_t kAamForward = 2;
constexpr uint32_t kAamBackward = 0;

// The size of the saved search block before its key list.
constexpr size_t kAamSearchStateSize = 24;

// Read-state flags on the data descriptor (flag byte B).
constexpr uint8_t kAamSearchFlag = kFlagBKeyPositioned;
constexpr uint8_t kAamCurrentFlag = kFlagBCurrentRecord;

// The record the task last read or wrote (what AamInsert indexes): the task's one last record, shared with the
// ISI engine, so that file lists of ISI and AAM files see the same record.
using AamLastRecord = FileHandlerState::LastRecordInfo;
AamLastRecord& AamTaskLastRecord();

ErrorCode AamOpenFile(DataFileDesc& data, const char* aamName, uint8_t dontCare, uint32_t options);
// The caller has filled aam.Header beforehand: record length, selection, don't-care character, fold flag, key
// tables. The data descriptor's options (fixed records, space compression, append, terminator kind) are preset.
ErrorCode AamPrepFile(DataFileDesc& data, const char* dataName, const char* aamName, uint32_t options);
// Mode 2 on an exclusive open deletes both files.
ErrorCode AamCloseFile(DataFileDesc& data, int mode);

// First match of a key list (keyText null: the saved key list is used again). sequential: the data file is read
// in file order instead.
ErrorCode AamRead(DataFileDesc& data, uint32_t direction, ItemListRef items, bool sequential, bool forUpdate,
                  const char* keyText);
ErrorCode AamReadNext(DataFileDesc& data, ItemListRef items, bool forUpdate);
ErrorCode AamReadPrior(DataFileDesc& data, ItemListRef items, bool forUpdate);

// Writes a new record from the item list (or from its text, given without terminator) and indexes it.
ErrorCode AamWrite(DataFileDesc& data, ItemListRef items);
ErrorCode AamWrite(DataFileDesc& data, ByteView record);
ErrorCode AamWriteNew(DataFileDesc& data, ItemListRef items);
ErrorCode AamWriteNew(DataFileDesc& data, ByteView record);
// Indexes the task's last written record.
ErrorCode AamInsert(DataFileDesc& data);
ErrorCode AamAddKeys(DataFileDesc& data, bool select);
// Rewrites the current record in place and indexes the change.
ErrorCode AamUpdateRecord(DataFileDesc& data, ItemListRef items);
ErrorCode AamUpdateRecord(DataFileDesc& data, ByteView record);
// Removes the current record from the index; deleteText also overwrites it with NUL bytes.
ErrorCode AamDeleteRecord(DataFileDesc& data, bool deleteText);

// *size: in the buffer's size, out the block's size.
ErrorCode AamSaveSearch(DataFileDesc& data, uint8_t* buffer, uint32_t* size);
// keyText null: refused; empty: the key list comes from the state.
ErrorCode AamRestoreSearch(DataFileDesc& data, const char* keyText, const uint8_t* state, uint32_t stateLength);

// Lower layers shared with the file lists.
ErrorCode AamNextMatch(DataFileDesc& data, ItemListRef items);
ErrorCode AamPriorMatch(DataFileDesc& data, ItemListRef items);
ErrorCode AamReadText(DataFileDesc& data, ItemListRef items);
ErrorCode AamExit(DataFileDesc& data);
// Rewrites the current record (at the descriptor's cached position) in place from the item list, without touching
// the index: the file lists' rewrite, which replaces the keys itself.
ErrorCode AamStoreInPlace(DataFileDesc& data, ItemListRef items);

// Parses a key list into the descriptor's query table and hashes its fragments: 0, I43, I54, I42 or I46 (a list
// that is a single CR). The text must stay in the saved key list.
ErrorCode AamParseKeys(AamDescriptor& aam, const uint8_t* text, size_t length, int& keyCount);

// The text of the record the descriptor found or positioned on (without terminator).
ByteView AamCurrentRecord(const AamDescriptor& aam);

}  // namespace talfm
