// A small SQL driver for the tests: one in-memory table per connection and a handful of statements.
//
// Each connection starts with the table people(name, city) = (Ann, Oslo), (Bo, no city), (Cy, Rome). Statements:
//   SELECT                  (statement handles) the whole table as the cursor's rows
//   INSERT <name> <city>    a row; a city of "-" has no text
//   INSERT ? ?              (dbexecex) a row of the two parameters
//   DELETE                  every row
//   WIDE <n>                (statement handles) one row of one field of n characters
// anything else fails with result 7 and the error text "syntax error". Transactions: 1 begin, 2 commit,
// 3 rollback. The connection string is a list of words separated by ';': log=<path> appends every driver call to
// that file, fail refuses the connect, nocopy leaves the server without copies, noinfo marks the handle as giving
// no information, nobreak makes dbbreak fail, longerror refuses the connect with an error text that fills the
// whole error buffer (so does the statement LONGERROR).
//
// Built in variants: FAKE_SQL_FULL every entry point; FAKE_SQL_MINIMAL only the required ones; FAKE_SQL_BROKEN
// without dbHasError; FAKE_SQL_REFUSING whose dbinitdrv refuses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "services/sql_driver.h"

using talfm::SqlConnectParams;
using talfm::SqlFetchRecord;
using talfm::SqlHandle;
using talfm::SqlInfoRecord;
using talfm::SqlOpenArgs;
using talfm::SqlParam;

#define EXPORT extern "C" __attribute__((visibility("default")))

#if defined(FAKE_SQL_FULL) || defined(FAKE_SQL_REFUSING)
#define FAKE_SQL_OPTIONAL 1
#endif

namespace {

using Field = std::optional<std::string>;
using Row = std::vector<Field>;

int g_inits = 0;

struct Conn {
  SqlHandle h{};  // first: the server's part
  SqlInfoRecord info{};
  std::string driverText;
  std::string log;
  bool noBreak = false;
  std::vector<Row> rows;
  std::vector<Row> saved;
  int state = 1;
  int affected = 0;
  int pending = 0;
  std::string error;
  int openStatements = 0;
};

struct Stmt {
  SqlHandle h{};
  Conn* conn = nullptr;
  std::vector<Row> result;
  long pos = -1;
  int pending = 0;
  std::string error;
  uintptr_t notify[2] = {0, 0};
};

constexpr uint8_t kConnByte = 'C', kStmtByte = 'S';

Conn* ConnOf(SqlHandle* h) {
  if (h->driverByte == kConnByte) return reinterpret_cast<Conn*>(h);
  return reinterpret_cast<Stmt*>(h)->conn;
}
Stmt* StmtOf(SqlHandle* h) { return h->driverByte == kStmtByte ? reinterpret_cast<Stmt*>(h) : nullptr; }

void Log(Conn* c, const std::string& line) {
  if (c->log.empty()) return;
  if (FILE* f = std::fopen(c->log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Fail(SqlHandle* h, const char* text) {
  if (Stmt* s = StmtOf(h)) {
    s->pending = 1;
    s->error = text;
  } else {
    Conn* c = ConnOf(h);
    c->pending = 1;
    c->error = text;
  }
}

void Clear(SqlHandle* h) {
  if (Stmt* s = StmtOf(h)) s->pending = 0;
  else ConnOf(h)->pending = 0;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

Field CityOf(const std::string& w) { return w == "-" ? Field() : Field(w); }

}  // namespace

#ifdef FAKE_SQL_OPTIONAL
EXPORT int dbinitdrv(int* ok, void* (*)(size_t), void (*)(void*)) {
#ifdef FAKE_SQL_REFUSING
  *ok = 0;
#else
  ++g_inits;
  *ok = 1;
#endif
  return 0;
}
#endif

EXPORT int dbinit(SqlHandle** out) {
  Conn* c = new Conn();
  c->h.driverByte = kConnByte;
  c->h.infoPresent = 1;
  c->h.info = &c->info;
  c->rows = {{Field("Ann"), Field("Oslo")}, {Field("Bo"), Field()}, {Field("Cy"), Field("Rome")}};
  *out = &c->h;
  return 1;
}

EXPORT int dbconn(SqlHandle* h, SqlConnectParams* p, int number, char* errorText) {
  Conn* c = ConnOf(h);
  std::string cs = p->texts[0].text ? p->texts[0].text : "";
  bool fail = false, noCopy = false, noInfo = false, longError = false;
  std::istringstream in(cs);
  for (std::string w; std::getline(in, w, ';');) {
    if (w.rfind("log=", 0) == 0) c->log = w.substr(4);
    if (w == "fail") fail = true;
    if (w == "nocopy") noCopy = true;
    if (w == "noinfo") noInfo = true;
    if (w == "nobreak") c->noBreak = true;
    if (w == "longerror") longError = true;
  }
  std::string line = "connect " + cs + " number=" + std::to_string(number) +
                     " word12=" + std::to_string(p->number);
  for (int i = 1; i < 5; ++i) {
    const char* t = p->texts[i].text;
    if (t && p->texts[i].length != std::strlen(t)) line += " BAD LENGTH";
    line += " t" + std::to_string(i + 1) + "=" + (t ? t : "(none)");
  }
  Log(c, line);
  if (longError) {
    // A driver that fills the whole error buffer it was promised.
    std::memset(errorText, 'E', talfm::kSqlDriverErrorTextSize - 1);
    errorText[talfm::kSqlDriverErrorTextSize - 1] = '\0';
    delete c;
    return 0;
  }
  if (fail) {
    std::snprintf(errorText, talfm::kSqlErrorTextSize, "login refused");
    delete c;
    return 0;
  }
  c->driverText = "inits=" + std::to_string(g_inits) + " number=" + std::to_string(number);
  c->info.driverText = c->driverText.c_str();
  if (!noCopy) c->h.flags &= static_cast<uint8_t>(~talfm::kSqlNoCopies);
  if (noInfo) c->h.flags |= talfm::kSqlNoInfo;
  return 1;
}

EXPORT int dbdisc(SqlHandle* h) {
  Conn* c = ConnOf(h);
  for (char* t : c->info.texts)
    if (t) Log(c, "disc with copies left");
  Log(c, c->openStatements ? "disc with open statements" : "disc");
  std::free(c->h.text);
  delete c;
  return 0;
}

EXPORT int dbexec(SqlHandle* h, char* errorText) {
  Conn* c = ConnOf(h);
  Stmt* s = StmtOf(h);
  std::string text = h->text ? h->text : "(no buffer)";
  Log(c, "exec [" + text + "]" + (h->textMark == h->text + 1 ? "" : " BAD MARK"));
  std::vector<std::string> w = Words(text);
  Clear(h);
  if (w.empty()) return 0;
  if (w[0] == "SELECT" && s) {
    s->result = c->rows;
    s->pos = -1;
    c->affected = static_cast<int>(s->result.size());
    return 0;
  }
  if (w[0] == "WIDE" && s && w.size() == 2) {
    s->result = {{Field(std::string(std::strtoul(w[1].c_str(), nullptr, 10), 'x'))}};
    s->pos = -1;
    return 0;
  }
  if (w[0] == "INSERT" && w.size() == 3) {
    c->rows.push_back({Field(w[1]), CityOf(w[2])});
    c->affected = 1;
    return 0;
  }
  if (w[0] == "DELETE" && w.size() == 1) {
    c->affected = static_cast<int>(c->rows.size());
    c->rows.clear();
    return 0;
  }
  if (w[0] == "LONGERROR") {
    std::memset(errorText, 'L', talfm::kSqlDriverErrorTextSize - 1);
    errorText[talfm::kSqlDriverErrorTextSize - 1] = '\0';
    return 7;
  }
  Fail(h, ("syntax error near '" + w[0] + "'").c_str());
  std::snprintf(errorText, talfm::kSqlErrorTextSize, "syntax error");
  return 7;
}

EXPORT int dbbreak(SqlHandle* h) {
  Conn* c = ConnOf(h);
  Log(c, "break");
  return c->noBreak ? 1 : 0;
}

EXPORT int FetchRow(SqlFetchRecord* f, SqlHandle* h) {
  Stmt* s = StmtOf(h);
  if (!s) return 3;
  long size = static_cast<long>(s->result.size());
  if (s->pos < size) ++s->pos;
  if (s->pos < size) {
    f->row = &s->result[s->pos];
    f->flags = talfm::kSqlRowFetched | (f->option & 0x100);
  } else {
    f->row = nullptr;
    f->flags = 0x4 | (f->option & 0x100);
  }
  return 0;
}

EXPORT int dbGetFieldCount(void* row) { return static_cast<int>(static_cast<Row*>(row)->size()); }

EXPORT const char* dbGetField(void* row, int field, SqlHandle*) {
  Row& r = *static_cast<Row*>(row);
  if (field < 0 || field >= static_cast<int>(r.size()) || !r[field]) return nullptr;
  return r[field]->c_str();
}

// A field's length; a field without text reports 0xFFFFFFFF.
EXPORT uint32_t dbGetFieldLen(void* row, int field, SqlHandle*) {
  Row& r = *static_cast<Row*>(row);
  if (field < 0 || field >= static_cast<int>(r.size()) || !r[field]) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(r[field]->size());
}

EXPORT const char* dbErrorMsg(SqlHandle* h) {
  if (Stmt* s = StmtOf(h)) return s->error.c_str();
  return ConnOf(h)->error.c_str();
}

#ifndef FAKE_SQL_BROKEN
EXPORT int dbHasError(SqlHandle* h) {
  if (Stmt* s = StmtOf(h)) return s->pending;
  return ConnOf(h)->pending;
}
#endif

#ifdef FAKE_SQL_OPTIONAL
EXPORT int dbstate(SqlHandle* h, int* state) {
  Stmt* s = StmtOf(h);
  if (s && s->result.empty()) return 1;
  *state = s ? 5 : ConnOf(h)->state;
  return 0;
}

EXPORT int dbopen(SqlHandle** out, SqlOpenArgs* args) {
  Conn* c = ConnOf(args->connection);
  Log(c, "open option=" + std::to_string(args->option));
  if (args->option == 666) return 13;
  Stmt* s = new Stmt();
  s->h.driverByte = kStmtByte;
  s->conn = c;
  s->notify[1] = 0xABCD;
  s->h.closeNotify = s->notify;
  ++c->openStatements;
  *out = &s->h;
  return 0;
}

EXPORT int dbclose(SqlHandle* h) {
  Stmt* s = StmtOf(h);
  Conn* c = s->conn;
  Log(c, s->notify[1] ? "close without notice" : "close");
  --c->openStatements;
  std::free(s->h.text);
  delete s;
  return 0;
}

EXPORT int dbexecex(SqlHandle* h, int count, SqlParam* params, char* errorText) {
  Conn* c = ConnOf(h);
  std::string text = h->text ? h->text : "";
  Log(c, "execex " + std::to_string(count) + " [" + text + "]");
  Clear(h);
  if (text != "INSERT ? ?" || count != 2) {
    Fail(h, "bad parameters");
    std::snprintf(errorText, talfm::kSqlErrorTextSize, "bad parameters");
    return 8;
  }
  Row row;
  for (int i = 0; i < count; ++i) {
    if (params[i].type == talfm::kSqlParamValue) row.push_back(Field(std::to_string(params[i].value)));
    else row.push_back(Field(std::string(reinterpret_cast<const char*>(params[i].data), params[i].value)));
  }
  c->rows.push_back(row);
  c->affected = 1;
  return 0;
}

EXPORT int dbprep(SqlHandle* h) {
  Conn* c = ConnOf(h);
  std::string text = h->text ? h->text : "";
  Log(c, "prep [" + text + "]");
  if (text.rfind("SELECT", 0) == 0) return 0;
  Fail(h, "cannot prepare");
  return 9;
}

EXPORT int dbtrans(SqlHandle* h, int operation) {
  Conn* c = ConnOf(h);
  Log(c, "trans " + std::to_string(operation));
  switch (operation) {
    case 1:
      c->saved = c->rows;
      c->state = 4;
      return 0;
    case 2:
      c->state = 1;
      return 0;
    case 3:
      c->rows = c->saved;
      c->state = 1;
      return 0;
  }
  return 12;
}

EXPORT int FetchResult(SqlHandle* h, int* value) {
  *value = ConnOf(h)->affected;
  return 0;
}

EXPORT int FetchRowPrev(SqlFetchRecord* f, SqlHandle* h) {
  Stmt* s = StmtOf(h);
  if (!s) return 3;
  if (s->pos >= 0) --s->pos;
  if (s->pos >= 0) {
    f->row = &s->result[s->pos];
    f->flags = talfm::kSqlRowFetched;
  } else {
    f->row = nullptr;
    f->flags = 0x4;
  }
  return 0;
}

EXPORT void dbGetDataSrcs() {}
EXPORT void dbGetConnInfo() {}
EXPORT void dbGetStmtInfo() {}
EXPORT void dbGetGenInfo() {}
EXPORT void dbGetTableInfo() {}
EXPORT void dbGetColInfo() {}
#endif
