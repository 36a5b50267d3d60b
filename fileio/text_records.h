// Record I/O of text data files.
//
// A text data file holds records ended by a terminator, fixed-length (blank-padded to the record length, record N
// at N times the window length) or variable-length (found by their terminators), optionally with runs of blanks
// compressed to TAB. A deleted record is overwritten with zero bytes, terminator included. The record operations
// work through the record buffer of the descriptor and call the task's ReadList and WriteList callbacks, which
// move the field data through the character-level calls below. All file I/O goes through the transaction layer.
//
// Shared files are re-read at every operation and written through at once, each change under the file's update
// lock (the lock byte for files with record locking); exclusive files keep their window and write it lazily.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/task_context.h"

namespace talfm {

// Special record numbers of a request (as u64).
constexpr uint64_t kRecCurrent = static_cast<uint64_t>(-1);
constexpr uint64_t kRecCurrent2 = static_cast<uint64_t>(-2);
constexpr uint64_t kRecEnd = static_cast<uint64_t>(-3);
constexpr uint64_t kRecPrevious = static_cast<uint64_t>(-4);
constexpr uint64_t kNoPosition = static_cast<uint64_t>(-1);

// Condition bytes of the request.
constexpr int kCondZeroSkipped = 0;
constexpr int kCondBusyOrTab = 1;
constexpr int kCondEnd = 3;

// Read-list mode word bit: raw characters (no terminator test, no zero-byte handling).
constexpr uint32_t kListModeRaw = 0x10;

// What TxtGetChar gives at the end of the record. Values above 255 are result codes.
constexpr int kEndOfRecordChar = 10;

// Record operations.
ErrorCode TxtRead(DataFileDesc* desc, ItemListRef items, uint8_t lockForUpdate);
ErrorCode TxtReadNext(DataFileDesc* desc, ItemListRef items);
ErrorCode TxtReadCore(DataFileDesc* desc, ItemListRef items);
ErrorCode TxtWrite(DataFileDesc* desc, ItemListRef items);
ErrorCode TxtWriteInto(DataFileDesc* desc, ItemListRef items);
ErrorCode TxtUpdate(DataFileDesc* desc, ItemListRef items, uint8_t updateMode);
ErrorCode TxtDelete(DataFileDesc* desc, uint8_t lastRead, uint64_t recordNumber);
ErrorCode TxtSetEof(DataFileDesc* desc, uint64_t recordNumber);
ErrorCode TxtPositionEof(DataFileDesc* desc);
ErrorCode TxtGetPosition(DataFileDesc* desc, int which, uint64_t* position, uint64_t* offsetInRecord);
ErrorCode TxtReposition(DataFileDesc* desc, uint64_t position, int mode);
ErrorCode TxtFlush(DataFileDesc* desc);
ErrorCode TxtStoreRecordEx(DataFileDesc* desc, ItemListRef items, uint8_t existing, uint8_t restoreOnFailure);
ErrorCode TxtStoreRecord(DataFileDesc* desc, ItemListRef items, uint8_t existing);
ErrorCode TxtTruncate(DataFileDesc* desc, uint64_t size);

// Character-level calls of the field-list callbacks.
int TxtGetChar(DataFileDesc* desc);
ErrorCode TxtPutChar(DataFileDesc* desc, int ch);
ErrorCode TxtSkipChar(DataFileDesc* desc);
ErrorCode TxtEndRecord(DataFileDesc* desc, uint8_t withTerminator);
ErrorCode TxtRefill(DataFileDesc* desc);
ErrorCode TxtFlushBuffer(DataFileDesc* desc);

// Buffer calls.
ErrorCode TxtFillBufferAt(DataFileDesc* desc, uint8_t flagEof);
ErrorCode TxtFillBuffer(DataFileDesc* desc);
ErrorCode TxtLoadBuffer(DataFileDesc* desc);
ErrorCode TxtReloadBuffer(DataFileDesc* desc);
ErrorCode TxtWriteBuffer(DataFileDesc* desc);
ErrorCode TxtSetBufferOffset(DataFileDesc* desc, uint16_t offset);
ErrorCode TxtFlushDirty(DataFileDesc* desc);
ErrorCode TxtNextBuffer(DataFileDesc* desc);
ErrorCode TxtFindEof(DataFileDesc* desc);
bool TxtBufferStale(const DataFileDesc* desc);
bool TxtAtTerminator(DataFileDesc* desc, uint16_t offset);
ErrorCode TxtScanBack(DataFileDesc* desc, uint64_t from, uint64_t* recordStart);
ErrorCode TxtPreviousRecord(DataFileDesc* desc, bool* found);
ErrorCode TxtPositionRecord(DataFileDesc* desc, uint64_t recordNumber);
ErrorCode TxtBuildRecord(DataFileDesc* desc, ItemListRef items);
ErrorCode TxtDeleteCurrent(DataFileDesc* desc);
void TxtClearReadState(DataFileDesc* desc);
ErrorCode TxtFillRecord(DataFileDesc* desc, uint8_t ch, uint8_t withTerminator);

// Takes and releases the lock around a change of a shared file that no multi-file lock of the task covers: the
// lock byte when the file has record locking (its record locks lie inside the lock region), else the update
// lock; both wait. Other files take nothing.
ErrorCode TxtLockChange(DataFileDesc* desc);
ErrorCode TxtEndChange(DataFileDesc* desc);

// Whether the descriptor's file is shared (not exclusive, not read-only alone).
bool TxtIsShared(const DataFileDesc* desc);
bool TxtIsFixed(const DataFileDesc* desc);

// Shared string and byte-order helpers.
void PathToSlashes(char* path);
int CompareIgnoreCase(const char* a, const char* b);
int ToUpperChar(int ch);
void LowerCaseStr(char* text);
void SwapWord16(void* value);
void SwapWord32(void* value);
uint64_t SwapWord64(const void* bigEndian);

}  // namespace talfm
