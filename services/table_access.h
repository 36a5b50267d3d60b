// Table access: a text data file opened as a table of rows, with ISI indexes attached to it that the server keeps in
// step with every insert, update and delete of a row.
//
// A table cursor belongs to the task that opened it; its id on the wire is a 32-bit token that is resolved in the
// task's own list of tables. The table engine reads and writes the data file itself (read-ahead buffer, record
// decoding with the table's terminator, space compression) and changes index keys through the ISAM key operations.
// Results are the table-access numbers below (0 success, 1 end of data).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "index/aam_engine.h"
#include "index/isi_fd.h"

namespace talfm {

// Request and reply codes.
constexpr uint32_t kMsgOdbcOpen = 0x5200;
constexpr uint32_t kMsgOdbcCreate = 0x5201;
constexpr uint32_t kMsgOdbcSelect = 0x5202;
constexpr uint32_t kMsgOdbcNext = 0x5203;
constexpr uint32_t kMsgOdbcReadAt = 0x5204;
constexpr uint32_t kMsgOdbcWriteRow = 0x5205;
constexpr uint32_t kMsgOdbcDeleteRow = 0x5206;
constexpr uint32_t kMsgOdbcClose = 0x5207;
constexpr uint32_t kMsgOdbcSort = 0x5208;
constexpr uint32_t kMsgOdbcAttachAam = 0x5209;
constexpr uint32_t kMsgOdbcAttachIsi = 0x520A;
constexpr uint32_t kMsgOdbcOpenReply = 0x5250;
constexpr uint32_t kMsgOdbcAttachAamReply = 0x5251;
constexpr uint32_t kMsgOdbcAttachIsiReply = 0x5252;
constexpr uint32_t kMsgOdbcRow = 0x5253;

// The end of the last fixed field of each request.
constexpr uint32_t kOdbcOpenRequestLength = 34;
constexpr uint32_t kOdbcCreateRequestLength = 13;
constexpr uint32_t kOdbcTableRequestLength = 16;
constexpr uint32_t kOdbcReadAtRequestLength = 20;
constexpr uint32_t kOdbcWriteRowRequestLength = 21;
constexpr uint32_t kOdbcAttachIsiRequestLength = 28;
constexpr uint32_t kOdbcAttachAamRequestLength = 22;
constexpr uint32_t kOdbcSelectRequestLength = 20;
constexpr uint32_t kOdbcSortRequestLength = 20;

// Results of the table engine.
enum OdbcResult : ErrorCode {
  kOdbcEndOfData = 1,
  kOdbcReadAtDeleted = 10,
  kOdbcAamOpenFailed = 201,
  kOdbcNotAam = 202,
  kOdbcSortFailed = 205,
  kOdbcLockFailed = 206,
  kOdbcNotOpen = 207,
  kOdbcDeleted = 209,
  kOdbcSeekFailed = 210,
  kOdbcShortWrite = 211,
  kOdbcReadFailed = 212,
  kOdbcCloseFailed = 213,
  kOdbcOpenFailed = 214,
  kOdbcCreateFailed = 215,
  kOdbcTooLong = 216,
  kOdbcFixedLength = 217,
  kOdbcIsiOpenFailed = 219,
  kOdbcIsiControl = 220,
  kOdbcNotIsi = 221,
  kOdbcIsiNotOpen = 222,
  kOdbcEmptyKey = 223,
  kOdbcKeyReadFailed = 224,
  kOdbcKeyInsertFailed = 225,
  kOdbcKeyDeleteFailed = 226,
  kOdbcKeyMissing = 227,
  kOdbcAamNotOpen = 228,
  kOdbcAamSlotMap = 229,
  kOdbcAamExtend = 230,
  kOdbcNoRow = 235,
  kOdbcRowNotReceived = 236,
  kOdbcUnknownTable = 238,
  kOdbcIsiOtherFile = 240,
  kOdbcAamOtherFile = 241,
  kOdbcAamBitWrite = 242,
  kOdbcNoMemory = 1001,
};

// Table flags.
constexpr uint16_t kOdbcOpen = 0x1;
constexpr uint16_t kOdbcRowChanged = 0x2;
constexpr uint16_t kOdbcFixedNoTerminator = 0x4;
constexpr uint16_t kOdbcInsertPending = 0x8;
constexpr uint16_t kOdbcSpaceCompressed = 0x10;
constexpr uint16_t kOdbcNoRegionLocks = 0x20;
constexpr uint16_t kOdbcReadOnly = 0x80;
constexpr uint16_t kOdbcExclusive = 0x100;
constexpr uint16_t kOdbcSelectionUnlocked = 0x200;

constexpr size_t kOdbcMaxNameLength = 256;
constexpr size_t kOdbcMaxBaseNameLength = 50;
constexpr size_t kOdbcMaxKeyLength = 150;
constexpr uint32_t kOdbcMaxKeySegments = 32;
constexpr uint32_t kOdbcMaxRecordLength = 32767;

struct OdbcKeySegment {
  uint16_t start = 0;  // 1-based column
  uint16_t length = 0;
};

struct OdbcIsiIndex {
  OdbcIsiIndex* next = nullptr;
  IsiFd fd;
  uint16_t indexId = 0;
  bool exclusive = false;
  bool deletedRecords = false;  // this index keeps the table's free slots
  uint64_t lastPosition = 0;
  uint32_t lastLength = 0;
  std::vector<OdbcKeySegment> segments;
};

// An AAM index attached to a table: its own descriptor over the index file (the table engine sets and clears the
// bits of its rows itself) and the candidate of the running lookup.
struct OdbcAamIndex {
  OdbcAamIndex* next = nullptr;
  AamDescriptor aam;
  uint16_t indexId = 0;
  bool scanMode = false;        // variable-length records: candidates are spans to scan
  bool resynchronise = false;
  bool deletedRecords = false;  // this index keeps the table's free slots
  uint64_t candidatePosition = 0;
  uint32_t candidateLength = 0;
  uint64_t candidateEnd = 0;
  bool inSpan = false;    // scan mode: the records of the current candidate's span are being walked
  uint64_t scanNext = 0;  // scan mode: where the walk goes on
  // The lookup value, without its '%' marks, and how it matches the field.
  uint8_t lookup[152] = {};
  uint32_t lookupLength = 0;
  uint8_t lookupKind = 0;  // kOdbcAamWhole, kOdbcAamBegins, kOdbcAamEnds, kOdbcAamContains
  uint8_t lookupField = 0;
};

constexpr uint8_t kOdbcAamWhole = 0, kOdbcAamBegins = 1, kOdbcAamEnds = 2, kOdbcAamContains = 3;

// Selection conditions.
constexpr uint32_t kOdbcMaxConditions = 10;
constexpr uint32_t kOdbcMaxValueLength = 151;
constexpr uint8_t kOdbcNoCondition = 0xFF;
constexpr uint8_t kOdbcOpEqual = 1, kOdbcOpAtMost = 3, kOdbcOpBelow = 4, kOdbcOpAtLeast = 5, kOdbcOpAbove = 6,
                  kOdbcOpAam = 7, kOdbcOpKeyEqual = 8;

struct OdbcCondition {
  uint16_t offset = 0;  // 0-based column
  uint16_t length = 0;
  uint8_t op = 0;
  uint8_t valueLength = 0;  // bytes of value in use (after padding)
  uint8_t givenOp = 0;      // as the request gave them: every selection starts from these
  uint8_t givenLength = 0;
  uint8_t value[kOdbcMaxValueLength + 1] = {};  // NUL-ended
};

// Sort columns.
constexpr uint32_t kOdbcMaxSortColumns = 30;
constexpr uint32_t kOdbcSortColumnSize = 48;

struct OdbcSortColumn {
  uint32_t offset = 0;     // in the row
  uint32_t length = 0;
  uint32_t keyOffset = 0;  // in the sort key
  uint16_t type = 0;       // 4, 8 signed number; 9 date; 10 time; 11 date and time; else bytes
  uint8_t format[30] = {};
  uint8_t ascending = 1;
  uint8_t reverseNegatives = 0;
};

struct OdbcTable {
  OdbcTable* next = nullptr;
  uint32_t id = 0;
  std::string dataFileName;
  std::string baseName;
  DataFileDesc desc;  // the data file's handle and the table's lock geometry
  uint16_t flags = 0;
  uint8_t terminator[2] = {0, 0};
  uint8_t terminatorLength = 0;
  // Sort queue: row positions in sorted order; when present, reads follow it.
  std::vector<uint64_t> sortQueue;
  size_t sortNext = 0;
  bool hasSortQueue = false;
  uint64_t readBase = 0;
  uint64_t rowPosition = 0;
  bool hasRow = false;  // a current row: read, inserted or written
  uint32_t recordLength = 0;
  uint32_t storedLength = 0;
  uint32_t rowLength = 0;
  uint32_t oldRowLength = 0;
  std::vector<uint8_t> row, work, oldRow;  // record length + 2 bytes each
  std::vector<uint8_t> readAhead;
  uint32_t readCount = 0;
  uint32_t readOffset = 0;
  OdbcIsiIndex* isiList = nullptr;  // newest first
  OdbcIsiIndex* deletedIsi = nullptr;
  OdbcAamIndex* aamList = nullptr;  // newest first
  OdbcAamIndex* deletedAam = nullptr;
  // Temporary index built by a selection, and its file (removed when the table closes).
  OdbcIsiIndex* tempIndex = nullptr;
  std::string tempIndexName;
  // Selection state.
  OdbcIsiIndex* isiInUse = nullptr;
  OdbcAamIndex* aamInUse = nullptr;
  uint8_t conditionCount = 0;
  uint8_t indexCondition = 0;
  uint8_t stopCondition = kOdbcNoCondition;
  uint8_t indexId = 0;
  uint8_t aamField = 0;
  // Bytes of the index condition's value that position the ISI in use; the rest of the lookup key is the lowest
  // or the highest byte, so that every key that begins with them lies on the side that the selection reads.
  uint8_t keyPrefix = 0;
  bool tempIndexAllowed = false;
  bool selectionEnded = false;
  // Positions of the rows this client wrote since the running selection started: a selection meets each row once,
  // also one that a change moved to the end of the file or to a later place in an index.
  std::unordered_set<uint64_t> writtenInSelection;
  OdbcCondition conditions[kOdbcMaxConditions];
  // Sort columns of the last sort.
  uint32_t sortColumnCount = 0;
  OdbcSortColumn sortColumns[kOdbcMaxSortColumns];
};

// The current row was written by this client during the running selection (it was met before).
inline bool OdbcWrittenInSelection(const OdbcTable& t) { return t.writtenInSelection.count(t.rowPosition) != 0; }

// The table of the id in the calling task's list, or null.
OdbcTable* OdbcFindTable(uint32_t id);

// Row storage (table_rows.cpp).
int OdbcReadBytes(OdbcTable& t);
int OdbcDecodeRecord(OdbcTable& t);
// The record at position (0: row read; 1 nothing there; 209 a deleted record).
int OdbcReadAt(OdbcTable& t, uint64_t position);
// With a position: the record there (a deleted one: 10). Without: the next record of the sort queue, else the next
// record of the data file.
int OdbcReadNextRecord(OdbcTable& t, const uint64_t* position);
// Compresses the row in place (the stored form); returns its new length.
uint32_t OdbcCompressSpaces(uint8_t* row, uint32_t length, uint32_t recordLength);
// Expands TABs from in into out (room recordLength); returns the row length, recordLength + 1 when input is left.
uint32_t OdbcExpandTabs(const uint8_t* in, uint32_t length, uint32_t recordLength, uint8_t* out);
// The key of the index built from a row: its length (the key is NUL-ended in key).
uint32_t OdbcBuildKey(const OdbcIsiIndex& index, const uint8_t* row, uint32_t rowLength, uint8_t* key);
int OdbcLockData(OdbcTable& t, bool lock);
int OdbcWriteRow(OdbcTable& t);
int OdbcDeleteCurrent(OdbcTable& t);

// Attached AAM indexes (table_aam.cpp). Key bits of a row at a position: set (a row that the index's selection
// lets in also gets the bits of its key fields) and cleared; 0 or a table-access number.
int OdbcAamInsertKeys(OdbcTable& t, OdbcAamIndex& x, const uint8_t* row, uint32_t rowLength, uint64_t position);
int OdbcAamDeleteKeys(OdbcTable& t, OdbcAamIndex& x, const uint8_t* row, uint32_t rowLength, uint64_t position);
// The first free slot of the index's slot maps as a data file position: 0 found, 1 none (the row is appended).
int OdbcAamTakeFreeSlot(OdbcTable& t, OdbcAamIndex& x, uint64_t& position);
// A key field of the index differs between the current row and the old row.
bool OdbcKeysChanged(const OdbcAamIndex& x, const OdbcTable& t);
// The AAM lookup of the index condition: the first and the next candidate row (0, 1 end of data, or a failure).
int OdbcAamFirst(OdbcTable& t);
int OdbcAamNext(OdbcTable& t);
// Closes and frees an attached AAM.
void OdbcFreeAam(OdbcAamIndex* x);

// Selection (table_select.cpp): the first and the next selected row (0, 1 end of data, or a failure), the row at
// a position (not filtered), and the condition test of the current row.
int OdbcSelectFirst(OdbcTable& t);
int OdbcSelectNext(OdbcTable& t);
int OdbcReadRowAt(OdbcTable& t, uint64_t position);
bool OdbcTestConditions(const OdbcTable& t, bool* endsSelection);
// Closes the temporary index and removes its file.
void OdbcDropTempIndex(OdbcTable& t);

// Ordering (table_sort.cpp): sorts the rows of the current selection by the table's sort columns and leaves the
// table a queue of their positions.
int OdbcSort(OdbcTable& t);
// The key offsets and lengths lay every column (a date or time column with its digit string) inside the key.
bool OdbcSortColumnsValid(const OdbcSortColumn* columns, uint32_t count);

// Request handlers (table_requests.cpp).
ErrorCode OdbcCmdOpen();
ErrorCode OdbcCmdCreate();
ErrorCode OdbcCmdNext();
ErrorCode OdbcCmdReadAt();
ErrorCode OdbcCmdWriteRow();
ErrorCode OdbcCmdDeleteRow();
ErrorCode OdbcCmdClose();
ErrorCode OdbcCmdAttachIsi();
ErrorCode OdbcCmdAttachAam();
ErrorCode OdbcCmdSelect();
ErrorCode OdbcCmdSort();

// Closes one table (unlinked from the list first) and frees it: 0 or 213.
int OdbcCloseTable(OdbcTable* t);
// Closes every table of the task (end of session).
void OdbcCloseAllTables();

}  // namespace talfm
