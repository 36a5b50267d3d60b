/* talfm_odbc: the SQL driver library of talfm over ODBC (unixODBC). It exports every entry point of
 * services/sql_driver_api.h; this header gives the values that are this driver's own choice.
 *
 * Connect: a connection string that holds '=' is an ODBC connection string and goes to the driver manager as it
 * is (DSN=name;UID=..;PWD=.. or DRIVER=..;DATABASE=.., without a data source); any other text names a data source,
 * connected with the second connect text as the user and the third as the password. A number above 0 (the fifth
 * connect text) is the login timeout in seconds. The fourth text is not used. A connection string names ODBC
 * drivers only by their names registered with the driver manager (DRIVER=SQLite3, never a path), and holds no
 * FILEDSN, SAVEFILE, SETUP or LOADEXT item: the connect fails, saying which item it refused. The driver's own text (information
 * code 307) is the database system's name and version.
 *
 * Statements: a connection and each of its statements runs its statement texts; a statement opened with option 0
 * asks for a scrollable (static) cursor and reads backward too where the database gives one, option
 * kOdbcOpenForwardOnly asks for a forward-only cursor. A prepared text (dbprep) runs again on dbexec or dbexecex
 * with an empty statement text; a new text is prepared or run anew.
 *
 * No statement text may name load_extension (in any case): SQLite's ODBC driver leaves the loading of extension
 * libraries open to SQL, and a client can write files on this machine.
 *
 * Parameters of dbexecex, in the order of the text's '?' marks: type kSqlParamValue a 32-bit signed integer in
 * value; type kOdbcParamText a text of value bytes at data; type kOdbcParamNull an SQL NULL.
 *
 * Rows: every field is read as text (the database's conversion to characters: decimal numbers, dates as
 * YYYY-MM-DD, binary data in hexadecimal). dbGetFieldLen is the length of that text; a NULL field answers the
 * null pointer from dbGetField (an empty text in the row reply) and kOdbcNullLength as its length, so that an empty
 * text (length 0) and NULL stay apart. At the end of the result (either direction) the fetch answers 0 with no
 * row (flags 0).
 *
 * Errors: a failed call answers one of the codes below; the database's message is the pending error (dbHasError,
 * dbErrorMsg: each diagnostic record's message with its SQLSTATE, one a line), and the first message goes into
 * the error text buffer of dbconn, dbexec and dbexecex. Every call on a handle clears the error it had pending.
 */
#ifndef TALFM_ODBC_H
#define TALFM_ODBC_H

#include "services/sql_driver_api.h"

enum {
  /* Results. */
  kOdbcErrFailed = 1,      /* the database refused: its message is the pending error */
  kOdbcErrNoResult = 2,    /* a fetch without a result set */
  kOdbcErrForwardOnly = 3, /* a backward fetch on a forward-only cursor */
  kOdbcErrParameter = 4,   /* a parameter of an unknown type */
  kOdbcErrOperation = 5,   /* an unknown transaction operation or information code */
  kOdbcErrNoMemory = 6,  /* also a field whose text is longer than 32 MB */
  kOdbcErrRefused = 7, /* a statement text that names code loading (load_extension) */

  /* dbstate. */
  kOdbcStateIdle = 1,        /* connected; no result set open */
  kOdbcStateResult = 3,      /* the handle has a result set open */
  kOdbcStateTransaction = 4, /* a connection in a transaction begun with dbtrans */

  /* dbtrans operations. */
  kOdbcTransBegin = 1,    /* statements from now on form one transaction */
  kOdbcTransCommit = 2,   /* commit it; each statement commits by itself again */
  kOdbcTransRollback = 3, /* roll it back; each statement commits by itself again */

  /* dbopen option. */
  kOdbcOpenForwardOnly = 1,

  /* Parameter types (besides kSqlParamValue). */
  kOdbcParamText = 2,
  kOdbcParamNull = 3
};

#define kOdbcNullLength 0xFFFFFFFFu

#endif
