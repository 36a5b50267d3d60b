/* A small SQL driver for the tests: one in-memory table per connection and a handful of statements.
 *
 * Each connection starts with the table people(name, city) = (Ann, Oslo), (Bo, no city), (Cy, Rome). Statements:
 *   SELECT                  (statement handles) the whole table as the cursor's rows
 *   INSERT <name> <city>    a row; a city of "-" has no text
 *   INSERT ? ?              (dbexecex) a row of the two parameters
 *   DELETE                  every row
 *   WIDE <n>                (statement handles) one row of one field of n characters
 *   LONGERROR               fails with an error text that fills the whole error buffer
 * anything else fails with result 7 and the error text "syntax error". Transactions: 1 begin, 2 commit,
 * 3 rollback. The connection string is a list of words separated by ';': log=<path> appends every driver call to
 * that file, fail refuses the connect, nocopy leaves the server without copies, noinfo marks the handle as giving
 * no information, nobreak makes dbbreak fail, longerror refuses the connect with an error text that fills the
 * whole error buffer.
 *
 * Built in variants: FAKE_SQL_FULL every entry point; FAKE_SQL_MINIMAL only the required ones; FAKE_SQL_BROKEN
 * without dbHasError; FAKE_SQL_REFUSING whose dbinitdrv refuses. Built as C against the driver interface header
 * alone. */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "services/sql_driver_api.h"

#if defined(FAKE_SQL_FULL) || defined(FAKE_SQL_REFUSING)
#define FAKE_SQL_OPTIONAL 1
#endif

enum { kFields = 2, kTextMax = 256 };

/* A row of up to two fields; a null field has no text. */
typedef struct Row {
  int count;
  char* field[kFields];
} Row;

typedef struct Rows {
  Row* v;
  size_t n, cap;
} Rows;

typedef struct Conn {
  SqlHandle h; /* first: the server's part */
  SqlInfoRecord info;
  char driverText[64];
  char log[1024];
  int noBreak;
  Rows rows, saved;
  int state, affected, pending;
  char error[kTextMax];
  int openStatements;
} Conn;

typedef struct Stmt {
  SqlHandle h;
  struct Conn* conn;
  Rows result;
  long pos;
  int pending;
  char error[kTextMax];
  uintptr_t notify[2];
} Stmt;

static int g_inits = 0;
enum { kConnByte = 'C', kStmtByte = 'S' };

static char* Dup(const char* s, size_t n) {
  char* d = malloc(n + 1);
  memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

static Row MakeRow(const char* a, const char* b, int count) {
  Row r = {count, {NULL, NULL}};
  if (a) r.field[0] = Dup(a, strlen(a));
  if (count > 1 && b) r.field[1] = Dup(b, strlen(b));
  return r;
}

static void Push(Rows* rows, Row r) {
  if (rows->n == rows->cap) {
    rows->cap = rows->cap ? rows->cap * 2 : 8;
    rows->v = realloc(rows->v, rows->cap * sizeof(Row));
  }
  rows->v[rows->n++] = r;
}

static void FreeRows(Rows* rows) {
  for (size_t i = 0; i < rows->n; ++i)
    for (int f = 0; f < rows->v[i].count; ++f) free(rows->v[i].field[f]);
  free(rows->v);
  rows->v = NULL;
  rows->n = rows->cap = 0;
}

static void CopyRows(Rows* to, const Rows* from) {
  FreeRows(to);
  for (size_t i = 0; i < from->n; ++i) {
    const Row* r = &from->v[i];
    Push(to, MakeRow(r->field[0], r->count > 1 ? r->field[1] : NULL, r->count));
  }
}

static Conn* ConnOf(SqlHandle* h) {
  if (h->driverByte == kConnByte) return (Conn*)h;
  return ((Stmt*)h)->conn;
}
static Stmt* StmtOf(SqlHandle* h) { return h->driverByte == kStmtByte ? (Stmt*)h : NULL; }

static void Log(Conn* c, const char* format, ...) {
  if (!c->log[0]) return;
  FILE* f = fopen(c->log, "a");
  if (!f) return;
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fputc('\n', f);
  fclose(f);
}

static void Fail(SqlHandle* h, const char* text) {
  Stmt* s = StmtOf(h);
  int* pending = s ? &s->pending : &ConnOf(h)->pending;
  char* error = s ? s->error : ConnOf(h)->error;
  *pending = 1;
  snprintf(error, kTextMax, "%s", text);
}

static void Clear(SqlHandle* h) {
  Stmt* s = StmtOf(h);
  if (s) s->pending = 0;
  else ConnOf(h)->pending = 0;
}

/* Splits text at blanks into at most max words, in copy; the number of words. */
static int Words(const char* text, char* copy, size_t size, char** words, int max) {
  snprintf(copy, size, "%s", text);
  int n = 0;
  char* save = NULL;
  for (char* w = strtok_r(copy, " \t\n", &save); w && n < max; w = strtok_r(NULL, " \t\n", &save)) words[n++] = w;
  return n;
}

static void FillError(char* errorText, char c) {
  memset(errorText, c, kSqlDriverErrorTextSize - 1);
  errorText[kSqlDriverErrorTextSize - 1] = '\0';
}

#ifdef FAKE_SQL_OPTIONAL
TALFM_SQL_EXPORT int dbinitdrv(int* ok, void* (*alloc)(size_t), void (*release)(void*)) {
  (void)alloc;
  (void)release;
#ifdef FAKE_SQL_REFUSING
  *ok = 0;
#else
  ++g_inits;
  *ok = 1;
#endif
  return 0;
}
#endif

TALFM_SQL_EXPORT int dbinit(SqlHandle** out) {
  Conn* c = calloc(1, sizeof(Conn));
  c->h.driverByte = kConnByte;
  c->h.infoPresent = 1;
  c->h.info = &c->info;
  c->state = 1;
  Push(&c->rows, MakeRow("Ann", "Oslo", 2));
  Push(&c->rows, MakeRow("Bo", NULL, 2));
  Push(&c->rows, MakeRow("Cy", "Rome", 2));
  *out = &c->h;
  return 1;
}

static void FreeConn(Conn* c) {
  FreeRows(&c->rows);
  FreeRows(&c->saved);
  free(c->h.text);
  free(c);
}

static int IsWord(const char* w, size_t n, const char* word) { return n == strlen(word) && strncmp(w, word, n) == 0; }

TALFM_SQL_EXPORT int dbconn(SqlHandle* h, SqlConnectParams* p, int number, char* errorText) {
  Conn* c = ConnOf(h);
  const char* cs = p->texts[0].text ? p->texts[0].text : "";
  int fail = 0, noCopy = 0, noInfo = 0, longError = 0;
  for (const char* w = cs; *w;) {
    const char* end = strchr(w, ';');
    size_t n = end ? (size_t)(end - w) : strlen(w);
    if (n > 4 && strncmp(w, "log=", 4) == 0 && n - 4 < sizeof c->log) {
      memcpy(c->log, w + 4, n - 4);
      c->log[n - 4] = '\0';
    }
    fail |= IsWord(w, n, "fail");
    noCopy |= IsWord(w, n, "nocopy");
    noInfo |= IsWord(w, n, "noinfo");
    c->noBreak |= IsWord(w, n, "nobreak");
    longError |= IsWord(w, n, "longerror");
    w += n;
    if (*w == ';') ++w;
  }
  static _Thread_local char line[8192];
  size_t at = (size_t)snprintf(line, sizeof line, "connect %s number=%d word12=%lu", cs, number,
                               (unsigned long)p->number);
  for (int i = 1; i < 5 && at < sizeof line; ++i) {
    const char* t = p->texts[i].text;
    if (t && p->texts[i].length != strlen(t)) at += (size_t)snprintf(line + at, sizeof line - at, " BAD LENGTH");
    if (at < sizeof line) at += (size_t)snprintf(line + at, sizeof line - at, " t%d=%s", i + 1, t ? t : "(none)");
  }
  Log(c, "%s", line);
  if (longError) {
    /* A driver that fills the whole error buffer it was promised. */
    FillError(errorText, 'E');
    FreeConn(c);
    return 0;
  }
  if (fail) {
    snprintf(errorText, kSqlDriverErrorTextSize, "login refused");
    FreeConn(c);
    return 0;
  }
  snprintf(c->driverText, sizeof c->driverText, "inits=%d number=%d", g_inits, number);
  c->info.driverText = c->driverText;
  if (!noCopy) c->h.flags &= (uint8_t)~kSqlNoCopies;
  if (noInfo) c->h.flags |= kSqlNoInfo;
  return 1;
}

TALFM_SQL_EXPORT int dbdisc(SqlHandle* h) {
  Conn* c = ConnOf(h);
  for (int i = 0; i < 5; ++i)
    if (c->info.texts[i]) Log(c, "disc with copies left");
  Log(c, c->openStatements ? "disc with open statements" : "disc");
  FreeConn(c);
  return 0;
}

static void SetResult(Stmt* s, Rows* rows) {
  FreeRows(&s->result);
  if (rows) CopyRows(&s->result, rows);
  s->pos = -1;
}

TALFM_SQL_EXPORT int dbexec(SqlHandle* h, char* errorText) {
  Conn* c = ConnOf(h);
  Stmt* s = StmtOf(h);
  const char* text = h->text ? h->text : "(no buffer)";
  Log(c, "exec [%s]%s", text, h->textMark == h->text + 1 ? "" : " BAD MARK");
  static _Thread_local char copy[65536];
  char* w[4];
  int n = Words(text, copy, sizeof copy, w, 4);
  Clear(h);
  if (n == 0) return 0;
  if (strcmp(w[0], "SELECT") == 0 && s) {
    SetResult(s, &c->rows);
    c->affected = (int)s->result.n;
    return 0;
  }
  if (strcmp(w[0], "WIDE") == 0 && s && n == 2) {
    size_t width = strtoul(w[1], NULL, 10);
    char* wide = malloc(width + 1);
    memset(wide, 'x', width);
    wide[width] = '\0';
    SetResult(s, NULL);
    Row r = {1, {wide, NULL}};
    Push(&s->result, r);
    return 0;
  }
  if (strcmp(w[0], "INSERT") == 0 && n == 3) {
    Push(&c->rows, MakeRow(w[1], strcmp(w[2], "-") == 0 ? NULL : w[2], 2));
    c->affected = 1;
    return 0;
  }
  if (strcmp(w[0], "DELETE") == 0 && n == 1) {
    c->affected = (int)c->rows.n;
    FreeRows(&c->rows);
    return 0;
  }
  if (strcmp(w[0], "LONGERROR") == 0) {
    FillError(errorText, 'L');
    return 7;
  }
  char message[kTextMax];
  snprintf(message, sizeof message, "syntax error near '%.200s'", w[0]);
  Fail(h, message);
  snprintf(errorText, kSqlDriverErrorTextSize, "syntax error");
  return 7;
}

TALFM_SQL_EXPORT int dbbreak(SqlHandle* h) {
  Conn* c = ConnOf(h);
  Log(c, "break");
  return c->noBreak ? 1 : 0;
}

TALFM_SQL_EXPORT int FetchRow(SqlFetchRecord* f, SqlHandle* h) {
  Stmt* s = StmtOf(h);
  if (!s) return 3;
  long size = (long)s->result.n;
  if (s->pos < size) ++s->pos;
  if (s->pos < size) {
    f->row = &s->result.v[s->pos];
    f->flags = kSqlRowFetched | (f->option & 0x100);
  } else {
    f->row = NULL;
    f->flags = 0x4 | (f->option & 0x100);
  }
  return 0;
}

TALFM_SQL_EXPORT int dbGetFieldCount(void* row) { return ((Row*)row)->count; }

TALFM_SQL_EXPORT const char* dbGetField(void* row, int field, SqlHandle* h) {
  (void)h;
  Row* r = row;
  if (field < 0 || field >= r->count) return NULL;
  return r->field[field];
}

/* A field's length; a field without text reports 0xFFFFFFFF. */
TALFM_SQL_EXPORT uint32_t dbGetFieldLen(void* row, int field, SqlHandle* h) {
  (void)h;
  Row* r = row;
  if (field < 0 || field >= r->count || !r->field[field]) return 0xFFFFFFFFu;
  return (uint32_t)strlen(r->field[field]);
}

TALFM_SQL_EXPORT const char* dbErrorMsg(SqlHandle* h) {
  Stmt* s = StmtOf(h);
  return s ? s->error : ConnOf(h)->error;
}

#ifndef FAKE_SQL_BROKEN
TALFM_SQL_EXPORT int dbHasError(SqlHandle* h) {
  Stmt* s = StmtOf(h);
  return s ? s->pending : ConnOf(h)->pending;
}
#endif

#ifdef FAKE_SQL_OPTIONAL
TALFM_SQL_EXPORT int dbstate(SqlHandle* h, int* state) {
  Stmt* s = StmtOf(h);
  if (s && s->result.n == 0) return 1;
  *state = s ? 5 : ConnOf(h)->state;
  return 0;
}

TALFM_SQL_EXPORT int dbopen(SqlHandle** out, SqlOpenArgs* args) {
  Conn* c = ConnOf(args->connection);
  Log(c, "open option=%lu", (unsigned long)args->option);
  if (args->option == 666) return 13;
  Stmt* s = calloc(1, sizeof(Stmt));
  s->h.driverByte = kStmtByte;
  s->conn = c;
  s->pos = -1;
  s->notify[1] = 0xABCD;
  s->h.closeNotify = s->notify;
  ++c->openStatements;
  *out = &s->h;
  return 0;
}

TALFM_SQL_EXPORT int dbclose(SqlHandle* h) {
  Stmt* s = StmtOf(h);
  Conn* c = s->conn;
  Log(c, s->notify[1] ? "close without notice" : "close");
  --c->openStatements;
  FreeRows(&s->result);
  free(s->h.text);
  free(s);
  return 0;
}

TALFM_SQL_EXPORT int dbexecex(SqlHandle* h, int count, SqlParam* params, char* errorText) {
  Conn* c = ConnOf(h);
  const char* text = h->text ? h->text : "";
  Log(c, "execex %d [%s]", count, text);
  Clear(h);
  if (strcmp(text, "INSERT ? ?") != 0 || count != 2) {
    Fail(h, "bad parameters");
    snprintf(errorText, kSqlDriverErrorTextSize, "bad parameters");
    return 8;
  }
  Row row = {count, {NULL, NULL}};
  for (int i = 0; i < count; ++i) {
    if (params[i].type == kSqlParamValue) {
      char number[32];
      snprintf(number, sizeof number, "%lu", (unsigned long)params[i].value);
      row.field[i] = Dup(number, strlen(number));
    } else {
      row.field[i] = Dup((const char*)params[i].data, params[i].value);
    }
  }
  Push(&c->rows, row);
  c->affected = 1;
  return 0;
}

TALFM_SQL_EXPORT int dbprep(SqlHandle* h) {
  Conn* c = ConnOf(h);
  const char* text = h->text ? h->text : "";
  Log(c, "prep [%s]", text);
  if (strncmp(text, "SELECT", 6) == 0) return 0;
  Fail(h, "cannot prepare");
  return 9;
}

TALFM_SQL_EXPORT int dbtrans(SqlHandle* h, int operation) {
  Conn* c = ConnOf(h);
  Log(c, "trans %d", operation);
  switch (operation) {
    case 1:
      CopyRows(&c->saved, &c->rows);
      c->state = 4;
      return 0;
    case 2:
      c->state = 1;
      return 0;
    case 3:
      CopyRows(&c->rows, &c->saved);
      c->state = 1;
      return 0;
  }
  return 12;
}

TALFM_SQL_EXPORT int FetchResult(SqlHandle* h, int* value) {
  *value = ConnOf(h)->affected;
  return 0;
}

TALFM_SQL_EXPORT int FetchRowPrev(SqlFetchRecord* f, SqlHandle* h) {
  Stmt* s = StmtOf(h);
  if (!s) return 3;
  if (s->pos >= 0) --s->pos;
  if (s->pos >= 0) {
    f->row = &s->result.v[s->pos];
    f->flags = kSqlRowFetched;
  } else {
    f->row = NULL;
    f->flags = 0x4;
  }
  return 0;
}

/* The information calls: bound by the server, never called. */
TALFM_SQL_EXPORT int dbGetDataSrcs(char* out, uint32_t size) { return snprintf(out, size, "fake\n") < 0; }
TALFM_SQL_EXPORT int dbGetConnInfo(SqlHandle* h, int code, char* out, uint32_t size) {
  (void)h;
  (void)code;
  return snprintf(out, size, "fake") < 0;
}
TALFM_SQL_EXPORT int dbGetStmtInfo(SqlHandle* h, int field, char* out, uint32_t size) {
  (void)h;
  return snprintf(out, size, "field%d", field) < 0;
}
TALFM_SQL_EXPORT int dbGetGenInfo(int code, char* out, uint32_t size) {
  (void)code;
  return snprintf(out, size, "fake") < 0;
}
TALFM_SQL_EXPORT int dbGetTableInfo(SqlHandle* h, const char* pattern) {
  (void)h;
  (void)pattern;
  return 0;
}
TALFM_SQL_EXPORT int dbGetColInfo(SqlHandle* h, const char* table) {
  (void)h;
  (void)table;
  return 0;
}
#endif
