// The SQL driver layer: what the server expects of an SQL driver library, and the process-wide table of the drivers
// it has bound.
//
// A driver library is a shared library outside the server, found by name and bound at run time with the dynamic
// loader. It exports the 26 entry points of SqlDriverCalls under their own names, with the signatures below. The
// connection and statement records it makes (SqlHandle) begin with the parts that the server reads and writes; the
// driver keeps its own data after them. A "word" of these records is one pointer-sized slot.
//
// Calling rules a driver keeps:
// - Handles come from dbinit (connections) and dbopen (statements); the server never frees one. dbdisc and dbclose
//   release them, together with a statement text buffer they still hold (system allocator, free()). A dbconn that
//   fails releases its handle itself: the server drops it.
// - Texts the driver returns (dbGetField, dbErrorMsg, the information text) are NUL-ended and stay valid until the
//   driver's next call on the same handle.
// - An error text buffer passed to dbconn, dbexec and dbexecex has room for kSqlDriverErrorTextSize - 1 characters
//   and its NUL; the server keeps the first kSqlErrorTextSize - 1 characters of it.
// - Field numbers of a row count from 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

// Result codes of the SQL requests.
constexpr ErrorCode kSqlErrBadConnect = 0x4401;
constexpr ErrorCode kSqlErrUnknownId = 0x4405;
constexpr ErrorCode kSqlErrStateFailed = 0x4407;
constexpr ErrorCode kSqlErrBreakFailed = 0x4408;
constexpr ErrorCode kSqlErrNoMemory = 0x4410;
constexpr ErrorCode kSqlErrNotBound = 0x4420;
constexpr ErrorCode kSqlErrInitRefused = 0x4421;
constexpr ErrorCode kSqlErrNoEntryPoint = 0x4422;

constexpr size_t kSqlErrorTextSize = 33;  // the task's ExtendedErrorText
constexpr size_t kSqlDriverErrorTextSize = 1024;  // the buffer a driver writes its error text into

// Bits of SqlHandle::flags (byte 0).
constexpr uint8_t kSqlSlotMask = 0x0F;       // the driver's slot number, added by the server
constexpr uint8_t kSqlNoInfo = 0x20;         // the handle gives no connection information
constexpr uint8_t kSqlHasStatements = 0x40;  // the connection has statements
constexpr uint8_t kSqlNoCopies = 0x80;       // set before dbconn; left set: the server keeps no connect texts

constexpr uintptr_t kSqlStatementBit = 0x1;  // SqlHandle::kind of a statement

// The driver's information record of a connection.
struct SqlInfoRecord {
  const char* driverText;  // word 0: the driver's own text
  char* texts[5];          // words 1-5: copies of the connect texts (the server's, from the task's Alloc)
};

// The server's part of a connection or statement record.
struct SqlHandle {
  uint8_t flags;               // byte 0
  uint8_t driverByte;          // byte 1: the driver's
  uint16_t textSize;           // bytes 2-3: size of the statement text buffer
  char* text;                  // word 1: the statement text buffer
  char* textMark;              // word 2: the buffer's address + 1 after each copy of a statement text
  uintptr_t infoPresent;       // word 3: non-zero when the handle answers information requests
  uintptr_t driverWords[4];    // words 4-7: the driver's
  uintptr_t kind;              // word 8: kSqlStatementBit on a statement
  SqlHandle* connection;       // word 9: a statement's connection
  SqlHandle* nextStatement;    // word 10: connection: its first statement; statement: the next of its connection
  uintptr_t* closeNotify;      // word 11: statement: the second word it points to is cleared before dbclose
  SqlInfoRecord* info;         // word 12: connection: its information record
};
static_assert(offsetof(SqlHandle, textSize) == 2);
static_assert(offsetof(SqlHandle, text) == sizeof(void*));
static_assert(offsetof(SqlHandle, kind) == 8 * sizeof(void*));
static_assert(offsetof(SqlHandle, info) == 12 * sizeof(void*));

// One connect text: its length (at most 65535) and its address (null: none).
struct SqlConnectText {
  uintptr_t length;
  const char* text;
};

// The connect parameters passed to dbconn: the connection string, then four optional texts, and the number of the
// connect request.
struct SqlConnectParams {
  uintptr_t reserved0;
  SqlConnectText texts[5];
  uintptr_t reserved11;
  uintptr_t number;
};
static_assert(sizeof(SqlConnectParams) == 13 * sizeof(void*));

// The second argument of dbopen.
struct SqlOpenArgs {
  SqlHandle* connection;
  uintptr_t option;
};

// The first argument of FetchRow and FetchRowPrev.
struct SqlFetchRecord {
  void* row;         // out: the row reference for the field calls
  uintptr_t flags;   // out: row flags (kSqlRowFetched when a row came)
  uintptr_t option;  // in: the fetch option of the request
};
constexpr uint32_t kSqlRowFetched = 0x8;

// One parameter descriptor of dbexecex. A descriptor of type kSqlParamValue carries its request offset unchanged;
// every other one carries the address of its data in the request.
struct SqlParam {
  uintptr_t type;
  uintptr_t value;
  uintptr_t data;
};
constexpr uint32_t kSqlParamValue = 1;

// Entry point signatures.
using SqlInitDrvFn = int (*)(int* ok, void* (*alloc)(size_t), void (*release)(void*));
using SqlInitFn = int (*)(SqlHandle** out);
using SqlConnFn = int (*)(SqlHandle* connection, SqlConnectParams* params, int number, char* errorText);
using SqlHandleFn = int (*)(SqlHandle* handle);
using SqlStateFn = int (*)(SqlHandle* handle, int* state);
using SqlExecFn = int (*)(SqlHandle* handle, char* errorText);
using SqlExecExFn = int (*)(SqlHandle* handle, int count, SqlParam* params, char* errorText);
using SqlTransFn = int (*)(SqlHandle* handle, int operation);
using SqlOpenFn = int (*)(SqlHandle** out, SqlOpenArgs* args);
using SqlFetchFn = int (*)(SqlFetchRecord* fetch, SqlHandle* handle);
using SqlFieldCountFn = int (*)(void* row);
using SqlFieldFn = const char* (*)(void* row, int field, SqlHandle* handle);
using SqlFieldLenFn = uint32_t (*)(void* row, int field, SqlHandle* handle);
using SqlFetchResultFn = int (*)(SqlHandle* handle, int* value);
using SqlErrorMsgFn = const char* (*)(SqlHandle* handle);
using SqlAnyFn = void (*)();  // the information entry points: bound, never called

// The entry points of one driver, in the order of their names in kSqlEntryPointNames.
struct SqlDriverCalls {
  SqlInitDrvFn dbinitdrv;
  SqlHandleFn dbbreak;
  SqlHandleFn dbdisc;
  SqlExecFn dbexec;
  SqlStateFn dbstate;
  SqlConnFn dbconn;
  SqlInitFn dbinit;
  SqlFetchFn FetchRow;
  SqlFieldFn dbGetField;
  SqlFieldLenFn dbGetFieldLen;
  SqlFieldCountFn dbGetFieldCount;
  SqlErrorMsgFn dbErrorMsg;
  SqlHandleFn dbHasError;
  SqlOpenFn dbopen;
  SqlHandleFn dbclose;
  SqlExecExFn dbexecex;
  SqlHandleFn dbprep;
  SqlTransFn dbtrans;
  SqlFetchResultFn FetchResult;
  SqlFetchFn FetchRowPrev;
  SqlAnyFn dbGetDataSrcs;
  SqlAnyFn dbGetConnInfo;
  SqlAnyFn dbGetStmtInfo;
  SqlAnyFn dbGetGenInfo;
  SqlAnyFn dbGetTableInfo;
  SqlAnyFn dbGetColInfo;
};

constexpr size_t kSqlEntryPointCount = 26;
extern const char* const kSqlEntryPointNames[kSqlEntryPointCount];

constexpr int kSqlDriverSlots = 16;
constexpr size_t kSqlDriverNameMax = 39;

// One bound driver. A slot is filled once, under the table's lock, and never changes afterwards.
struct SqlDriver {
  char name[kSqlDriverNameMax + 1];
  void* library;
  SqlDriverCalls calls;
};

// True when libraryName may be bound: an absolute path, or a bare name that the dynamic loader looks up in its
// system directories only (every directory of the process's library search path is absolute). Never a path
// relative to the working directory.
bool SqlLibraryNameAllowed(const char* libraryName);

// The slot of the driver named driverName (compared ignoring case), binding libraryName into the next free slot
// when no slot has that name yet. A library name that SqlLibraryNameAllowed refuses gives kSqlErrNotBound. 0 with slot set, or kSqlErrNotBound (not found, a required entry point missing,
// the table full; the loader's text goes to ExtendedErrorText), kSqlErrInitRefused or the non-zero result of
// dbinitdrv.
ErrorCode LoadSqlDriver(const char* driverName, const char* libraryName, int& slot);

// The driver of a slot in use, or null.
const SqlDriver* SqlDriverSlot(int slot);

// Number of slots in use.
int SqlDriverCount();

}  // namespace talfm
