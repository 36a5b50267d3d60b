// talfm_odbc: the SQL driver entry points over the ODBC API (odbc/talfm_odbc.h tells what this driver chose).
//
// Every connection has an ODBC environment and connection of its own, and every handle (a connection runs
// statements too) an ODBC statement of its own, so that no state is shared between handles: calls of different
// client tasks never meet here, and the driver manager is safe for calls on different handles at once. No C++
// exception leaves an entry point.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <new>
#include <string>
#include <vector>

#include "odbc/talfm_odbc.h"
#include "services/sql_connection_string.h"

namespace {

// Parameter numbers are 16-bit in the ODBC API.
constexpr int kMaxParams = 32767;
// The longest field text read: longer than any reply the server sends, short enough that a huge value cannot
// exhaust the server's memory.
constexpr size_t kMaxFieldText = 32u << 20;

enum class Kind : uint8_t { kConnection = 'c', kStatement = 's' };

struct Connection;

// The cursor of a handle and its current row.
struct Cursor {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool scrollable = false;
  bool prepared = false;  // the handle's text is prepared on stmt
  SQLSMALLINT columns = 0;  // of the open result; 0: none
  SQLLEN rowCount = 0;
  std::vector<std::string> values;
  std::vector<bool> nulls;
};

struct Handle {
  SqlHandle h{};  // first: the server's part
  Kind kind;
  Connection* connection = nullptr;
  Cursor cursor;
  bool pending = false;
  std::string error;
  explicit Handle(Kind k) : kind(k) {}
};

struct Connection : Handle {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  bool inTransaction = false;
  SqlInfoRecord info{};
  std::string driverText;
  Connection() : Handle(Kind::kConnection) { connection = this; }
};

struct Statement : Handle {
  bool forwardOnly = false;
  Statement() : Handle(Kind::kStatement) {}
};

static_assert(offsetof(Handle, h) == 0);

Handle* Of(SqlHandle* h) { return reinterpret_cast<Handle*>(h); }
Connection* ConnectionOf(SqlHandle* h) { return Of(h)->connection; }

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A driver message without the bracketed component names in front ("[unixODBC][Driver]...").
std::string Message(const char* text) {
  while (*text == '[') {
    const char* close = std::strchr(text, ']');
    if (!close) break;
    text = close + 1;
  }
  std::string m = text;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// The diagnostic records of an ODBC handle as the handle's pending error; the first message into errorText.
void Record(Handle* x, SQLSMALLINT type, SQLHANDLE handle, char* errorText = nullptr) {
  x->pending = true;
  x->error.clear();
  std::string first;
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[2048] = {};
    SQLSMALLINT length = 0;
    if (!Ok(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &length))) break;
    std::string m = Message(reinterpret_cast<char*>(text));
    if (first.empty()) first = m;
    if (!x->error.empty()) x->error += '\n';
    x->error += m + " (SQLSTATE " + reinterpret_cast<char*>(state) + ")";
  }
  if (x->error.empty()) x->error = first = "the database gave no message";
  if (errorText) {
    size_t n = std::min(first.size(), static_cast<size_t>(kSqlDriverErrorTextSize - 1));
    std::memcpy(errorText, first.data(), n);
    errorText[n] = '\0';
  }
}

// A failure of the driver itself, with its text.
int Fail(Handle* x, int code, const char* text, char* errorText = nullptr) {
  x->pending = true;
  x->error = text;
  if (errorText) std::snprintf(errorText, kSqlDriverErrorTextSize, "%s", text);
  return code;
}

void Clear(Handle* x) {
  x->pending = false;
  x->error.clear();
}

int StmtFailed(Handle* x, char* errorText = nullptr) {
  Record(x, SQL_HANDLE_STMT, x->cursor.stmt, errorText);
  return kOdbcErrFailed;
}

// Ends the open result of a handle.
void CloseResult(Cursor& c) {
  if (c.stmt != SQL_NULL_HSTMT) SQLFreeStmt(c.stmt, SQL_CLOSE);
  c.columns = 0;
  c.values.clear();
  c.nulls.clear();
}

// The handle's ODBC statement, made at its first use: scrollable unless asked otherwise or the database has none.
int EnsureStmt(Handle* x, char* errorText = nullptr) {
  if (x->cursor.stmt != SQL_NULL_HSTMT) return 0;
  Connection* c = x->connection;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &x->cursor.stmt))) {
    x->cursor.stmt = SQL_NULL_HSTMT;
    Record(x, SQL_HANDLE_DBC, c->dbc, errorText);
    return kOdbcErrFailed;
  }
  bool forwardOnly = x->kind == Kind::kStatement && static_cast<Statement*>(x)->forwardOnly;
  if (!forwardOnly &&
      Ok(SQLSetStmtAttr(x->cursor.stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0))) {
    SQLULEN type = SQL_CURSOR_FORWARD_ONLY;
    SQLGetStmtAttr(x->cursor.stmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr);
    x->cursor.scrollable = type != SQL_CURSOR_FORWARD_ONLY;
  }
  return 0;
}

// After a statement ran: its result set and the rows it changed.
void AfterRun(Handle* x) {
  Cursor& c = x->cursor;
  c.columns = 0;
  SQLNumResultCols(c.stmt, &c.columns);
  c.rowCount = 0;
  SQLRowCount(c.stmt, &c.rowCount);
  if (c.columns < 0) c.columns = 0;
}

bool RunOk(SQLRETURN rc) { return Ok(rc) || rc == SQL_NO_DATA; }

const char* TextOf(Handle* x) { return x->h.text ? x->h.text : ""; }

// The handle's text prepared on its statement, unless that is done and no new text came since.
int Prepare(Handle* x, char* errorText) {
  Cursor& c = x->cursor;
  if (c.prepared && !x->h.textMark) return 0;
  c.prepared = false;
  if (!Ok(SQLPrepare(c.stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(TextOf(x))), SQL_NTS)))
    return StmtFailed(x, errorText);
  c.prepared = true;
  x->h.textMark = nullptr;  // taken: the next copy of a text sets it again
  return 0;
}

// True when a statement text names SQLite's load_extension (in any case): its ODBC driver leaves the function
// enabled, and it loads a library the text names into this process. (SQLite itself refuses it in a database's own
// views and triggers.)
bool NamesCodeLoading(const char* text) {
  static const char kWord[] = "load_extension";
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, kWord, sizeof kWord - 1) == 0) return true;
  return false;
}

// Starts a call that runs a statement: no error pending, no result open, the statement made.
int BeginRun(Handle* x, char* errorText, bool runsText = true) {
  Clear(x);
  if (runsText && NamesCodeLoading(TextOf(x)))
    return Fail(x, kOdbcErrRefused, "statement refused: it names code loading", errorText);
  if (int rc = EnsureStmt(x, errorText)) return rc;
  CloseResult(x->cursor);
  SQLFreeStmt(x->cursor.stmt, SQL_RESET_PARAMS);
  return 0;
}

// Reads every field of the current row as text. A text longer than the first read is read in one more piece of
// the length the driver tells (or in growing pieces when it cannot tell).
int ReadRow(Handle* x) {
  Cursor& c = x->cursor;
  size_t n = static_cast<size_t>(c.columns);
  c.values.assign(n, std::string());
  c.nulls.assign(n, false);
  std::vector<char> piece(4096);
  for (size_t i = 0; i < n; ++i) {
    std::string& v = c.values[i];
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN rc = SQLGetData(c.stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, piece.data(),
                                static_cast<SQLLEN>(piece.size()), &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return StmtFailed(x);
      if (indicator == SQL_NULL_DATA) {
        c.nulls[i] = true;
        break;
      }
      // A piece that did not fit fills the buffer but for its NUL; the indicator is what was left before it.
      bool more = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(piece.size()));
      if (!more) {
        // A driver's length never takes the copy past the piece it filled.
        v.append(piece.data(), indicator >= 0 ? std::min(static_cast<size_t>(indicator), piece.size() - 1)
                                              : std::strlen(piece.data()));
        break;
      }
      size_t got = piece.size() - 1;
      v.append(piece.data(), got);
      size_t left = indicator == SQL_NO_TOTAL ? piece.size() : static_cast<size_t>(indicator) - got;
      if (v.size() + left > kMaxFieldText) {
        c.values.assign(n, std::string());
        return Fail(x, kOdbcErrNoMemory, "a field is longer than 32 MB");
      }
      piece.resize(std::max(piece.size(), left + 1));
    }
  }
  return 0;
}

int Fetch(SqlFetchRecord* f, SqlHandle* h, bool prior) {
  Handle* x = Of(h);
  Clear(x);
  f->row = nullptr;
  f->flags = 0;
  Cursor& c = x->cursor;
  if (c.stmt == SQL_NULL_HSTMT || c.columns == 0) return Fail(x, kOdbcErrNoResult, "no result set");
  if (prior && !c.scrollable) return Fail(x, kOdbcErrForwardOnly, "the cursor reads forward only");
  SQLRETURN rc = c.scrollable ? SQLFetchScroll(c.stmt, prior ? SQL_FETCH_PRIOR : SQL_FETCH_NEXT, 0) : SQLFetch(c.stmt);
  if (rc == SQL_NO_DATA) return 0;
  if (!Ok(rc)) return StmtFailed(x);
  if (int r = ReadRow(x)) return r;
  f->row = &c;
  f->flags = kSqlRowFetched;
  return 0;
}

// Binds the parameters of dbexecex to the handle's statement.
int BindParams(Handle* x, int count, SqlParam* params, std::vector<SQLLEN>& lengths, std::vector<SQLINTEGER>& ints,
               char* errorText) {
  lengths.assign(static_cast<size_t>(count), 0);
  ints.assign(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    const SqlParam& p = params[i];
    SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    if (p.type == kSqlParamValue) {
      ints[i] = static_cast<SQLINTEGER>(static_cast<uint32_t>(p.value));
      rc = SQLBindParameter(x->cursor.stmt, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ints[i], 0,
                            nullptr);
    } else if (p.type == kOdbcParamText) {
      lengths[i] = static_cast<SQLLEN>(p.value);
      rc = SQLBindParameter(x->cursor.stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                            std::max<SQLULEN>(p.value, 1), 0, reinterpret_cast<SQLPOINTER>(p.data),
                            static_cast<SQLLEN>(p.value), &lengths[i]);
    } else if (p.type == kOdbcParamNull) {
      lengths[i] = SQL_NULL_DATA;
      rc = SQLBindParameter(x->cursor.stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                            &lengths[i]);
    } else {
      return Fail(x, kOdbcErrParameter, "unknown parameter type", errorText);
    }
    if (!Ok(rc)) return StmtFailed(x, errorText);
  }
  return 0;
}

void FreeStmt(Cursor& c) {
  if (c.stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, c.stmt);
  c.stmt = SQL_NULL_HSTMT;
}

void FreeConnection(Connection* c) {
  FreeStmt(c->cursor);
  if (c->connected) {
    // A transaction left open ends unfinished.
    if (c->inTransaction) SQLEndTran(SQL_HANDLE_DBC, c->dbc, SQL_ROLLBACK);
    SQLDisconnect(c->dbc);
  }
  if (c->dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
  if (c->env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, c->env);
  std::free(c->h.text);
  delete c;
}

int PutText(const std::string& text, char* out, uint32_t size) {
  if (!out || size == 0) return kOdbcErrParameter;
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return 0;
}

std::string InfoText(SQLHDBC dbc, SQLUSMALLINT code) {
  char text[512] = {};
  SQLSMALLINT length = 0;
  if (!Ok(SQLGetInfo(dbc, code, text, sizeof text, &length))) return std::string();
  return text;
}

SQLCHAR* Chars(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// The first item of an ODBC connection string that would make the driver manager or a database driver load code
// or write files that the text names, or empty. The connection string may come from a client, who can also write
// files on this machine: drivers are taken only by the names registered with the driver manager, never by path,
// and no file data source, saved data source or database extension is taken.
std::string RefusedItem(const char* cs) {
  std::string refused;
  talfm::ForEachConnectionItem(cs, [&](const talfm::ConnectionItem& item) {
    if (!item.hasValue || !refused.empty()) return;
    std::string key = talfm::ConnectionItemKey(item);
    if (key == "FILEDSN" || key == "SAVEFILE" || key == "SETUP" || key == "LOADEXT" ||
        (key == "DRIVER" && std::string(item.value, item.end).find('/') != std::string::npos))
      refused = key;
  });
  return refused;
}

}  // namespace

// The body of an entry point; an exception (no memory) ends it with failure.
#define GUARDED(failure, ...) \
  try {                       \
    __VA_ARGS__               \
  } catch (...) {             \
    return failure;           \
  }

extern "C" {

int dbinitdrv(int* ok, void* (*)(size_t), void (*)(void*)) {
  *ok = 1;
  return 0;
}

int dbinit(SqlHandle** out) {
  Connection* c = new (std::nothrow) Connection();
  if (!c) return 0;
  c->h.infoPresent = 1;
  c->h.info = &c->info;
  *out = &c->h;
  return 1;
}

int dbconn(SqlHandle* h, SqlConnectParams* p, int number, char* errorText) {
  Connection* c = ConnectionOf(h);
  GUARDED(0, {
    const char* cs = p->texts[0].text ? p->texts[0].text : "";
    bool made = Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c->env)) &&
                Ok(SQLSetEnvAttr(c->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) &&
                Ok(SQLAllocHandle(SQL_HANDLE_DBC, c->env, &c->dbc));
    if (!made) {
      std::snprintf(errorText, kSqlDriverErrorTextSize, "no ODBC environment");
      FreeConnection(c);
      return 0;
    }
    if (number > 0)
      SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(number)),
                        0);
    SQLRETURN rc;
    if (std::strchr(cs, '=')) {
      std::string refused = RefusedItem(cs);
      if (!refused.empty()) {
        std::snprintf(errorText, kSqlDriverErrorTextSize, "%s refused in a connection string", refused.c_str());
        FreeConnection(c);
        return 0;
      }
      SQLCHAR out[1024];
      SQLSMALLINT outLength = 0;
      rc = SQLDriverConnect(c->dbc, nullptr, Chars(cs), SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
    } else {
      const char* user = p->texts[1].text ? p->texts[1].text : "";
      const char* password = p->texts[2].text ? p->texts[2].text : "";
      rc = SQLConnect(c->dbc, Chars(cs), SQL_NTS, Chars(user), SQL_NTS, Chars(password), SQL_NTS);
    }
    if (!Ok(rc)) {
      Record(c, SQL_HANDLE_DBC, c->dbc, errorText);
      FreeConnection(c);
      return 0;
    }
    c->connected = true;
    c->driverText = InfoText(c->dbc, SQL_DBMS_NAME) + " " + InfoText(c->dbc, SQL_DBMS_VER);
    c->info.driverText = c->driverText.c_str();
    c->h.flags &= static_cast<uint8_t>(~kSqlNoCopies);
    return 1;
  })
}

int dbdisc(SqlHandle* h) {
  FreeConnection(ConnectionOf(h));
  return 0;
}

int dbexec(SqlHandle* h, char* errorText) {
  Handle* x = Of(h);
  GUARDED(kOdbcErrNoMemory, {
    if (int rc = BeginRun(x, errorText)) return rc;
    Cursor& c = x->cursor;
    SQLRETURN rc;
    if (c.prepared && !x->h.textMark) {
      rc = SQLExecute(c.stmt);
    } else {
      c.prepared = false;
      x->h.textMark = nullptr;
      rc = SQLExecDirect(c.stmt, Chars(TextOf(x)), SQL_NTS);
    }
    if (!RunOk(rc)) return StmtFailed(x, errorText);
    AfterRun(x);
    return 0;
  })
}

int dbexecex(SqlHandle* h, int count, SqlParam* params, char* errorText) {
  Handle* x = Of(h);
  GUARDED(kOdbcErrNoMemory, {
    if (int rc = BeginRun(x, errorText)) return rc;
    if (int rc = Prepare(x, errorText)) return rc;
    std::vector<SQLLEN> lengths;
    std::vector<SQLINTEGER> ints;
    if (count < 0) count = 0;
    if (count > kMaxParams) return Fail(x, kOdbcErrParameter, "too many parameters", errorText);
    if (int rc = BindParams(x, count, params, lengths, ints, errorText)) return rc;
    SQLRETURN rc = SQLExecute(x->cursor.stmt);
    SQLFreeStmt(x->cursor.stmt, SQL_RESET_PARAMS);  // the bound data lies in the request
    if (!RunOk(rc)) return StmtFailed(x, errorText);
    AfterRun(x);
    return 0;
  })
}

int dbprep(SqlHandle* h) {
  Handle* x = Of(h);
  GUARDED(kOdbcErrNoMemory, {
    if (int rc = BeginRun(x, nullptr)) return rc;
    x->cursor.prepared = false;
    return Prepare(x, nullptr);
  })
}

int dbbreak(SqlHandle* h) {
  Handle* x = Of(h);
  if (x->cursor.stmt == SQL_NULL_HSTMT) return 0;
  return Ok(SQLCancel(x->cursor.stmt)) ? 0 : 1;
}

int dbstate(SqlHandle* h, int* state) {
  Handle* x = Of(h);
  if (x->cursor.columns > 0) *state = kOdbcStateResult;
  else if (x->kind == Kind::kConnection && x->connection->inTransaction) *state = kOdbcStateTransaction;
  else *state = kOdbcStateIdle;
  return 0;
}

int dbtrans(SqlHandle* h, int operation) {
  Handle* x = Of(h);
  Connection* c = x->connection;
  Clear(x);
  auto autocommit = [&](bool on) {
    return SQLSetConnectAttr(c->dbc, SQL_ATTR_AUTOCOMMIT,
                             reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
  };
  GUARDED(kOdbcErrNoMemory, {
    switch (operation) {
      case kOdbcTransBegin:
        if (!Ok(autocommit(false))) break;
        c->inTransaction = true;
        return 0;
      case kOdbcTransCommit:
      case kOdbcTransRollback:
        if (!Ok(SQLEndTran(SQL_HANDLE_DBC, c->dbc, operation == kOdbcTransCommit ? SQL_COMMIT : SQL_ROLLBACK)))
          break;
        c->inTransaction = false;
        if (!Ok(autocommit(true))) break;
        return 0;
      default:
        return Fail(x, kOdbcErrOperation, "unknown transaction operation");
    }
    Record(x, SQL_HANDLE_DBC, c->dbc);
    return kOdbcErrFailed;
  })
}

int dbopen(SqlHandle** out, SqlOpenArgs* args) {
  Connection* c = ConnectionOf(args->connection);
  Statement* s = new (std::nothrow) Statement();
  if (!s) return kOdbcErrNoMemory;
  s->connection = c;
  s->forwardOnly = (args->option & kOdbcOpenForwardOnly) != 0;
  Clear(c);
  if (int rc = EnsureStmt(s)) {
    c->pending = true;
    c->error = s->error;
    delete s;
    return rc;
  }
  *out = &s->h;
  return 0;
}

int dbclose(SqlHandle* h) {
  Handle* x = Of(h);
  FreeStmt(x->cursor);
  std::free(x->h.text);
  delete static_cast<Statement*>(x);
  return 0;
}

int FetchRow(SqlFetchRecord* f, SqlHandle* h) { GUARDED(kOdbcErrNoMemory, { return Fetch(f, h, false); }) }
int FetchRowPrev(SqlFetchRecord* f, SqlHandle* h) { GUARDED(kOdbcErrNoMemory, { return Fetch(f, h, true); }) }

int dbGetFieldCount(void* row) { return static_cast<Cursor*>(row)->columns; }

const char* dbGetField(void* row, int field, SqlHandle*) {
  Cursor* c = static_cast<Cursor*>(row);
  if (field < 0 || static_cast<size_t>(field) >= c->values.size() || c->nulls[field]) return nullptr;
  return c->values[field].c_str();
}

uint32_t dbGetFieldLen(void* row, int field, SqlHandle*) {
  Cursor* c = static_cast<Cursor*>(row);
  if (field < 0 || static_cast<size_t>(field) >= c->values.size() || c->nulls[field]) return kOdbcNullLength;
  return static_cast<uint32_t>(std::min<size_t>(c->values[field].size(), UINT32_MAX - 1));
}

int dbHasError(SqlHandle* h) { return Of(h)->pending ? 1 : 0; }

const char* dbErrorMsg(SqlHandle* h) { return Of(h)->error.c_str(); }

int FetchResult(SqlHandle* h, int* value) {
  SQLLEN n = Of(h)->cursor.rowCount;
  *value = static_cast<int>(std::clamp<SQLLEN>(n, INT_MIN, INT_MAX));
  return 0;
}

int dbGetDataSrcs(char* out, uint32_t size) {
  GUARDED(kOdbcErrNoMemory, {
    SQLHENV env = SQL_NULL_HENV;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return kOdbcErrFailed;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    std::string list;
    SQLCHAR name[256], description[512];
    SQLSMALLINT nameLength = 0, descriptionLength = 0;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST;
         Ok(SQLDataSources(env, direction, name, sizeof name, &nameLength, description, sizeof description,
                           &descriptionLength));
         direction = SQL_FETCH_NEXT)
      list += reinterpret_cast<char*>(name) + std::string("\n");
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return PutText(list, out, size);
  })
}

int dbGetConnInfo(SqlHandle* h, int code, char* out, uint32_t size) {
  Connection* c = ConnectionOf(h);
  static const SQLUSMALLINT kCodes[] = {SQL_DBMS_NAME, SQL_DBMS_VER, SQL_DATABASE_NAME, SQL_USER_NAME};
  if (code < 1 || code > 4) return kOdbcErrOperation;
  GUARDED(kOdbcErrNoMemory, { return PutText(InfoText(c->dbc, kCodes[code - 1]), out, size); })
}

int dbGetStmtInfo(SqlHandle* h, int field, char* out, uint32_t size) {
  Handle* x = Of(h);
  Cursor& c = x->cursor;
  if (c.columns == 0) return kOdbcErrNoResult;
  if (field < 0 || field >= c.columns) return kOdbcErrParameter;
  SQLCHAR name[256] = {};
  SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN columnSize = 0;
  if (!Ok(SQLDescribeCol(c.stmt, static_cast<SQLUSMALLINT>(field + 1), name, sizeof name, &nameLength, &type,
                         &columnSize, &digits, &nullable)))
    return StmtFailed(x);
  GUARDED(kOdbcErrNoMemory, { return PutText(reinterpret_cast<char*>(name), out, size); })
}

int dbGetGenInfo(int code, char* out, uint32_t size) {
  switch (code) {
    case 1: return PutText("talfm_odbc", out, size);
    case 2: return PutText("1.0", out, size);
  }
  return kOdbcErrOperation;
}

int dbGetTableInfo(SqlHandle* h, const char* pattern) {
  Handle* x = Of(h);
  GUARDED(kOdbcErrNoMemory, {
    if (int rc = BeginRun(x, nullptr, false)) return rc;
    x->cursor.prepared = false;
    SQLCHAR* name = pattern ? Chars(pattern) : nullptr;
    if (!Ok(SQLTables(x->cursor.stmt, nullptr, 0, nullptr, 0, name, name ? SQL_NTS : 0, nullptr, 0)))
      return StmtFailed(x);
    AfterRun(x);
    return 0;
  })
}

int dbGetColInfo(SqlHandle* h, const char* table) {
  Handle* x = Of(h);
  GUARDED(kOdbcErrNoMemory, {
    if (int rc = BeginRun(x, nullptr, false)) return rc;
    x->cursor.prepared = false;
    if (!Ok(SQLColumns(x->cursor.stmt, nullptr, 0, nullptr, 0, Chars(table ? table : ""), SQL_NTS, nullptr, 0)))
      return StmtFailed(x);
    AfterRun(x);
    return 0;
  })
}

}  // extern "C"
