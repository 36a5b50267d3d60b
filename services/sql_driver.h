// The SQL driver layer: the process-wide table of the SQL driver libraries the server has bound.
//
// What a driver library is and does (its entry points, the handle layout, the calling rules) is in
// services/sql_driver_api.h, the C header that every driver is built against.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"
#include "services/sql_driver_api.h"

namespace talfm {

// The memory a driver and the SQL requests give each other: the task's allocator (the C library's when unbound).
void* TaskAlloc(size_t size);
void TaskFree(void* block);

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
