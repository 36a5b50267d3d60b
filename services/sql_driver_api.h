/* The interface between talfm and an SQL driver library, for the writers of such a library. C; no other part of
 * the server is needed to build a driver.
 *
 * A driver library is a shared library that the server binds at run time (dlopen with RTLD_NOW, then dlsym of each
 * entry point by its name). It exports the entry points declared below under these names with C linkage.
 * Required: dbbreak, dbdisc, dbexec, dbconn, dbinit, FetchRow, dbGetField, dbGetFieldLen, dbGetFieldCount,
 * dbErrorMsg, dbHasError. The others may be missing: the requests that need them then answer that the driver
 * lacks them. The six information calls (dbGetDataSrcs .. dbGetColInfo) are bound but never called by the server.
 *
 * Handles. A connection handle comes from dbinit, a statement handle from dbopen; each is a record the driver
 * allocates, beginning with the SqlHandle part below (the server reads and writes it) and going on with whatever
 * the driver keeps. A word of SqlHandle is one pointer-sized slot (uintptr_t). The driver leaves the low 4 bits of
 * byte 0 at 0: the server puts its slot number there.
 *
 * Calling rules.
 * - Threads: the server's client tasks run at once, each on its own thread (or process), and each calls the driver
 *   only on the handles it opened. Calls on one handle never overlap; calls on different handles do. Whatever a
 *   driver shares between handles must be safe for that. dbinitdrv is called under the server's lock each time
 *   the library is bound under a new driver name (one library may serve several names), before that name's
 *   other calls; a driver that keeps state of its own makes it once.
 * - Handles: the driver allocates them and releases them in dbdisc and dbclose; a dbconn that fails releases its
 *   connection handle itself (the server drops it). The server closes every statement of a connection before it
 *   calls dbdisc on the connection.
 * - Statement texts: the server copies each statement text into the handle's text buffer (word 1, allocated by
 *   the server with malloc in a multiple of 1024 bytes, size in textSize) and sets textMark to the buffer's
 *   address + 1 after each copy; a driver may clear textMark to see whether a new text came. The buffer belongs to
 *   the handle: dbdisc and dbclose free() it.
 * - Connect texts (SqlConnectParams) and parameter data (SqlParam) are the server's, valid during the call only.
 * - The information record (word 12 of a connection) is the driver's; when dbconn clears kSqlNoCopies the server
 *   stores in its texts[] copies of the five connect texts, made and freed by the server (freed before dbdisc).
 *   driverText is the driver's own text and stays valid while the connection lives.
 * - Texts the driver returns (dbGetField, dbErrorMsg) are the driver's, NUL-ended, valid until the next call on
 *   the same handle.
 * - The error text buffer passed to dbconn, dbexec and dbexecex is the server's and has room for
 *   kSqlDriverErrorTextSize bytes with the NUL; the server shows at most its first 32 characters.
 * - Fields of a row are numbered from 0 to dbGetFieldCount(row) - 1. A field without text is answered by
 *   dbGetField with a null pointer or an empty text.
 */
#ifndef TALFM_SQL_DRIVER_API_H
#define TALFM_SQL_DRIVER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define TALFM_SQL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TALFM_SQL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* What a driver library marks its entry points with. */
#define TALFM_SQL_EXPORT __attribute__((visibility("default")))

enum {
  kSqlDriverErrorTextSize = 1024, /* the error text buffer of dbconn, dbexec and dbexecex */

  /* Bits of SqlHandle.flags (byte 0). */
  kSqlSlotMask = 0x0F,      /* the driver's slot number, put there by the server */
  kSqlNoInfo = 0x20,        /* the handle gives no connection information */
  kSqlHasStatements = 0x40, /* the connection has statements (the server keeps it) */
  kSqlNoCopies = 0x80,      /* set before dbconn; left set: the server keeps no copies of the connect texts */

  kSqlStatementBit = 0x1, /* SqlHandle.kind of a statement (set by the server) */

  kSqlRowFetched = 0x8, /* SqlFetchRecord.flags: a row came */

  kSqlParamValue = 1 /* SqlParam.type whose value is the parameter itself; every other type points at its data */
};

/* The information record of a connection. */
typedef struct SqlInfoRecord {
  const char* driverText; /* word 0: the driver's own text */
  char* texts[5];         /* words 1-5: the server's copies of the five connect texts */
} SqlInfoRecord;

/* The server's part of a connection or statement record. */
typedef struct SqlHandle {
  uint8_t flags;            /* byte 0 */
  uint8_t driverByte;       /* byte 1: the driver's */
  uint16_t textSize;        /* bytes 2-3: size of the statement text buffer */
  char* text;               /* word 1: the statement text buffer */
  char* textMark;           /* word 2: the buffer's address + 1 after each copy of a statement text */
  uintptr_t infoPresent;    /* word 3: non-zero when the handle answers information requests */
  uintptr_t driverWords[4]; /* words 4-7: the driver's */
  uintptr_t kind;           /* word 8: kSqlStatementBit on a statement */
  struct SqlHandle* connection;    /* word 9: a statement's connection */
  struct SqlHandle* nextStatement; /* word 10: connection: its first statement; statement: the next of it */
  uintptr_t* closeNotify;   /* word 11: statement: the second word it points to is cleared before dbclose */
  SqlInfoRecord* info;      /* word 12: connection: its information record */
} SqlHandle;
TALFM_SQL_STATIC_ASSERT(offsetof(SqlHandle, textSize) == 2, "u16 at byte 2");
TALFM_SQL_STATIC_ASSERT(offsetof(SqlHandle, text) == sizeof(void*), "word 1");
TALFM_SQL_STATIC_ASSERT(offsetof(SqlHandle, kind) == 8 * sizeof(void*), "word 8");
TALFM_SQL_STATIC_ASSERT(offsetof(SqlHandle, info) == 12 * sizeof(void*), "word 12");

/* One connect text: its length (at most 65535) and its address (null: none). */
typedef struct SqlConnectText {
  uintptr_t length;
  const char* text;
} SqlConnectText;

/* The second argument of dbconn: the connection string, then four optional texts, and the number of the connect
 * request (word 7 of the client's message). */
typedef struct SqlConnectParams {
  uintptr_t reserved0;
  SqlConnectText texts[5];
  uintptr_t reserved11;
  uintptr_t number;
} SqlConnectParams;
TALFM_SQL_STATIC_ASSERT(sizeof(SqlConnectParams) == 13 * sizeof(void*), "13 words");

/* The second argument of dbopen. */
typedef struct SqlOpenArgs {
  SqlHandle* connection;
  uintptr_t option; /* word 4 of the client's request */
} SqlOpenArgs;

/* The first argument of FetchRow and FetchRowPrev. */
typedef struct SqlFetchRecord {
  void* row;        /* out: the row reference for dbGetFieldCount, dbGetField and dbGetFieldLen */
  uintptr_t flags;  /* out: row flags (kSqlRowFetched when a row came) */
  uintptr_t option; /* in: the fetch option of the request */
} SqlFetchRecord;

/* One parameter of dbexecex, as the client sent it: a descriptor of type kSqlParamValue carries its value in
 * value and its request offset unchanged in data; every other one carries in data the address of its bytes in the
 * request, value bytes long (the server has checked that they lie inside the request). */
typedef struct SqlParam {
  uintptr_t type;
  uintptr_t value;
  uintptr_t data;
} SqlParam;

/* The entry points, in the order of the server's table. Results: 0 is success unless said otherwise; a driver's
 * non-zero result goes to the client as the request's result code. */

/* Once per process before any other call: *ok = 1 accepts; alloc and release are the server's allocator. */
TALFM_SQL_EXPORT int dbinitdrv(int* ok, void* (*alloc)(size_t), void (*release)(void*));
/* Cancels what the handle runs. Non-zero: it could not. */
TALFM_SQL_EXPORT int dbbreak(SqlHandle* handle);
/* Disconnects and releases a connection handle. */
TALFM_SQL_EXPORT int dbdisc(SqlHandle* connection);
/* Runs the statement text of the handle (word 1). */
TALFM_SQL_EXPORT int dbexec(SqlHandle* handle, char* errorText);
/* The handle's state into *state; non-zero: no state. */
TALFM_SQL_EXPORT int dbstate(SqlHandle* handle, int* state);
/* Connects; non-zero = connected. On 0 the driver has released the handle. */
TALFM_SQL_EXPORT int dbconn(SqlHandle* connection, SqlConnectParams* params, int number, char* errorText);
/* A new connection handle into *out; non-zero = made. */
TALFM_SQL_EXPORT int dbinit(SqlHandle** out);
/* The next row of the handle's result. */
TALFM_SQL_EXPORT int FetchRow(SqlFetchRecord* fetch, SqlHandle* handle);
/* A field's NUL-ended text, or null. */
TALFM_SQL_EXPORT const char* dbGetField(void* row, int field, SqlHandle* handle);
/* A field's length. */
TALFM_SQL_EXPORT uint32_t dbGetFieldLen(void* row, int field, SqlHandle* handle);
/* The number of fields of a row. */
TALFM_SQL_EXPORT int dbGetFieldCount(void* row);
/* The text of the pending error. */
TALFM_SQL_EXPORT const char* dbErrorMsg(SqlHandle* handle);
/* Non-zero when an error is pending on the handle. */
TALFM_SQL_EXPORT int dbHasError(SqlHandle* handle);
/* A new statement handle of args->connection into *out. */
TALFM_SQL_EXPORT int dbopen(SqlHandle** out, SqlOpenArgs* args);
/* Closes and releases a statement handle. */
TALFM_SQL_EXPORT int dbclose(SqlHandle* statement);
/* Runs the handle's statement text with count parameters. */
TALFM_SQL_EXPORT int dbexecex(SqlHandle* handle, int count, SqlParam* params, char* errorText);
/* Prepares the handle's statement text. */
TALFM_SQL_EXPORT int dbprep(SqlHandle* handle);
/* A transaction operation of the driver's numbering. */
TALFM_SQL_EXPORT int dbtrans(SqlHandle* handle, int operation);
/* A value of the last statement (0 in *value before the call). */
TALFM_SQL_EXPORT int FetchResult(SqlHandle* handle, int* value);
/* The row before the current one. */
TALFM_SQL_EXPORT int FetchRowPrev(SqlFetchRecord* fetch, SqlHandle* handle);

/* Information calls (never called by the server; for the driver's other users). Texts go into out, size bytes
 * with the NUL. */
/* The data sources the driver knows, one a line. */
TALFM_SQL_EXPORT int dbGetDataSrcs(char* out, uint32_t size);
/* Information of a connection: code 1 the database system's name, 2 its version, 3 the database, 4 the user. */
TALFM_SQL_EXPORT int dbGetConnInfo(SqlHandle* connection, int code, char* out, uint32_t size);
/* The name of a field (from 0) of the statement's result. */
TALFM_SQL_EXPORT int dbGetStmtInfo(SqlHandle* statement, int field, char* out, uint32_t size);
/* Information of the driver: code 1 its name, 2 its version. */
TALFM_SQL_EXPORT int dbGetGenInfo(int code, char* out, uint32_t size);
/* Makes the statement's result the tables whose names match pattern (null: all), read with FetchRow. */
TALFM_SQL_EXPORT int dbGetTableInfo(SqlHandle* statement, const char* pattern);
/* Makes the statement's result the columns of a table, read with FetchRow. */
TALFM_SQL_EXPORT int dbGetColInfo(SqlHandle* statement, const char* table);

/* The same entry points as the server binds them. */
typedef int (*SqlInitDrvFn)(int* ok, void* (*alloc)(size_t), void (*release)(void*));
typedef int (*SqlInitFn)(SqlHandle** out);
typedef int (*SqlConnFn)(SqlHandle* connection, SqlConnectParams* params, int number, char* errorText);
typedef int (*SqlHandleFn)(SqlHandle* handle);
typedef int (*SqlStateFn)(SqlHandle* handle, int* state);
typedef int (*SqlExecFn)(SqlHandle* handle, char* errorText);
typedef int (*SqlExecExFn)(SqlHandle* handle, int count, SqlParam* params, char* errorText);
typedef int (*SqlTransFn)(SqlHandle* handle, int operation);
typedef int (*SqlOpenFn)(SqlHandle** out, SqlOpenArgs* args);
typedef int (*SqlFetchFn)(SqlFetchRecord* fetch, SqlHandle* handle);
typedef int (*SqlFieldCountFn)(void* row);
typedef const char* (*SqlFieldFn)(void* row, int field, SqlHandle* handle);
typedef uint32_t (*SqlFieldLenFn)(void* row, int field, SqlHandle* handle);
typedef int (*SqlFetchResultFn)(SqlHandle* handle, int* value);
typedef const char* (*SqlErrorMsgFn)(SqlHandle* handle);
typedef void (*SqlAnyFn)(void); /* the information calls: bound, never called */

#undef TALFM_SQL_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
