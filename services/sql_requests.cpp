// SQL pass-through requests.
#include "services/sql_requests.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "server/request_buffers.h"
#include "services/request_view.h"
#include "services/sql_connection_string.h"
#include "services/sql_driver.h"

namespace talfm {

namespace {

std::vector<uint8_t>& Buffer() { return Task().MessageBuffer; }
MutableByteView Reply() { return MutableByteView(Buffer().data(), Buffer().size()); }

char* ErrorText() { return Task().Context.ExtendedErrorText; }

// The buffer a driver writes its error text into: far larger than the task's error text, so that a driver that
// writes more than that harms nothing. Keep() takes as much of it as the task's error text holds.
struct DriverErrorText {
  char text[kSqlDriverErrorTextSize] = {};
  void Keep() {
    text[sizeof text - 1] = '\0';
    size_t n = strnlen(text, kSqlErrorTextSize - 1);
    std::memcpy(ErrorText(), text, n);
    ErrorText()[n] = '\0';
  }
};

// A driver's own result as the request's result. A non-zero value stays non-zero in the 16-bit result word.
ErrorCode DriverResult(int rc) {
  if (rc == 0) return 0;
  ErrorCode code = static_cast<ErrorCode>(rc);
  return code ? code : static_cast<ErrorCode>(0xFFFF);
}


const char* LookupEnvironment(const char* name) {
  TaskContext& c = Task().Context;
  return c.Callbacks.GetEnv ? c.Callbacks.GetEnv(name) : GetConfigValue(name);
}

// --- The task's records ---

SqlRecord* FindRecord(uint32_t id) {
  if (id == 0) return nullptr;
  for (SqlRecord* r = Task().SqlRecords; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

// A record with a fresh id, not yet in the list; null when no memory is available.
SqlRecord* NewRecord() {
  SqlRecord* r = new (std::nothrow) SqlRecord();
  if (!r) return nullptr;
  TaskLocals& task = Task();
  do {
    ++task.SqlLastId;
  } while (task.SqlLastId == 0 || FindRecord(task.SqlLastId));
  r->id = task.SqlLastId;
  return r;
}

void PushRecord(SqlRecord* r) {
  TaskLocals& task = Task();
  r->next = task.SqlRecords;
  task.SqlRecords = r;
}

void UnlinkRecord(SqlRecord* r) {
  for (SqlRecord** p = &Task().SqlRecords; *p; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      r->next = nullptr;
      return;
    }
  }
}

const SqlDriverCalls& Calls(const SqlRecord* r) { return SqlDriverSlot(r->slot)->calls; }

// The record that word 3 names, or null. kind: -1 either, 0 a connection only, 1 a statement only.
SqlRecord* RecordOfRequest(const RequestView& request, int kind, bool& malformed) {
  uint32_t id = 0;
  malformed = !request.U32(12, id);
  if (malformed) return nullptr;
  SqlRecord* r = FindRecord(id);
  if (!r || !SqlDriverSlot(r->slot)) return nullptr;
  if (kind >= 0 && r->statement != kind) return nullptr;
  return r;
}

// The record of a request that names one in word 3 (kind as RecordOfRequest), with word 4 when word16 is given:
// 0, the refusal of a malformed request, or unknown id.
ErrorCode RequestRecord(const RequestView& request, int kind, SqlRecord*& r, uint32_t* word16 = nullptr) {
  bool malformed = false;
  r = RecordOfRequest(request, kind, malformed);
  if (malformed || (word16 && !request.U32(16, *word16))) return RequestView::Refuse();
  return r ? 0 : kSqlErrUnknownId;
}

// --- Statements and connections ---

// Takes a statement out of its connection's list, tells the driver, closes it.
void CloseStatementHandle(const SqlDriverCalls& calls, SqlHandle* connection, SqlHandle* s) {
  if (connection) {
    for (SqlHandle** p = &connection->nextStatement; *p; p = &(*p)->nextStatement) {
      if (*p == s) {
        *p = s->nextStatement;
        break;
      }
    }
    if (!connection->nextStatement) connection->flags &= static_cast<uint8_t>(~kSqlHasStatements);
  }
  s->nextStatement = nullptr;
  if (s->closeNotify) s->closeNotify[1] = 0;
  if (calls.dbclose) calls.dbclose(s);
}

void FreeInfoCopies(SqlRecord* r) {
  if (!r->ownsInfoCopies) return;
  r->ownsInfoCopies = 0;
  SqlInfoRecord* info = r->handle->info;
  if (!info) return;
  for (char*& t : info->texts) {
    if (t) TaskFree(t);
    t = nullptr;
  }
}

// Closes the connection's statements (their records go too), then disconnects it and frees its record.
void Disconnect(SqlRecord* connection) {
  const SqlDriverCalls& calls = Calls(connection);
  SqlHandle* h = connection->handle;
  // The statements of the connection: closed first, whatever the driver says in byte 0, so that no record is left
  // naming a handle the driver has released.
  while (SqlHandle* s = h->nextStatement) CloseStatementHandle(calls, h, s);
  for (SqlRecord** p = &Task().SqlRecords; *p;) {
    SqlRecord* r = *p;
    if (r->statement && r->connection == h) {
      *p = r->next;
      delete r;
    } else {
      p = &r->next;
    }
  }
  FreeInfoCopies(connection);
  calls.dbdisc(h);
  UnlinkRecord(connection);
  delete connection;
}

// Puts a statement text into the handle's text buffer (an empty text reuses the buffer's text).
ErrorCode SetStatementText(SqlHandle* h, const char* text) {
  size_t n = std::strlen(text);
  if (n == 0 && h->text) return 0;
  if (n > kSqlStatementTextMax) return kSqlErrNoMemory;
  if (!h->text || h->textSize <= n) {
    size_t size = (n + 1 + 1023) / 1024 * 1024;
    char* buffer = static_cast<char*>(std::malloc(size));
    if (!buffer) return kSqlErrNoMemory;
    std::free(h->text);
    h->text = buffer;
    h->textSize = static_cast<uint16_t>(size);
  }
  std::memcpy(h->text, text, n + 1);
  h->textMark = h->text + 1;
  return 0;
}

// A reply {length, code} with word 3 a value.
void AnswerValue(uint32_t length, uint32_t code, uint32_t value) {
  BuildShortReply(length, code);
  Reply().PutU32(12, value);
  Task().ReplyStandard = 0;
}

// A text reply: word 3 the value, the text and its NUL from 16, length 20 + the text length.
void AnswerText(uint32_t code, uint32_t value, const char* text, size_t length) {
  BuildShortReply(static_cast<uint32_t>(20 + length), code);
  MutableByteView v = Reply();
  v.PutU32(12, value);
  if (length) v.PutBytes(16, text, length);
  Task().ReplyStandard = 0;
}

// A setting name selects a configured setting only: letters, digits and "_.-".
bool PlainSettingName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// A connection string key whose value is a secret: PWD, PASSWORD and their kin, in any case.
bool SecretKey(const ConnectionItem& item) {
  std::string key = ConnectionItemKey(item);
  for (const char* word : {"PWD", "PASS", "SECRET", "TOKEN"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string MaskConnectionSecrets(const char* text) {
  std::string out;
  ForEachConnectionItem(text, [&](const ConnectionItem& item) {
    out.append(item.begin, item.value);
    if (item.hasValue && SecretKey(item) && item.end > item.value) out += kSqlMaskedValue;
    else out.append(item.value, item.end);
    if (*item.end == ';') out += ';';
  });
  return out;
}

namespace {

// The connect texts, the driver and its library of a connect request.
struct ConnectPlan {
  std::string driverName;
  std::string library;
  std::string connection;
  const char* texts[5] = {};  // texts[0] points at connection
  std::string fifth;
  bool fifthFromSetting = false;
};

ErrorCode PlanConnect(ConnectPlan& plan) {
  const char* cs = plan.texts[0];
  const char* prefix = std::strstr(cs, ";;");
  if (!prefix) {
    plan.connection = cs;
    const char* library = LookupEnvironment("KOB_SQL");
    if (!library) return kSqlErrNotBound;
    plan.library = library;
    return 0;
  }
  size_t nameLength = static_cast<size_t>(prefix - cs);
  if (nameLength > kSqlDriverNameMax) return kSqlErrBadConnect;
  plan.driverName.assign(cs, nameLength);
  plan.connection = prefix + 2;
  if (!PlainSettingName(plan.driverName)) return kSqlErrBadConnect;
  // A client names the setting: only the configuration's [sql] section answers, never another key or the
  // process environment.
  const char* value = GetSqlValue(plan.driverName.c_str());
  if (!value || std::strlen(value) > kSqlSettingMax) return kSqlErrBadConnect;
  std::string setting = value;  // the lookup's buffer is reused by the next lookup
  size_t comma = setting.find(',');
  plan.library = setting.substr(0, comma);
  if (comma != std::string::npos) {
    size_t second = setting.find(',', comma + 1);
    plan.connection = setting.substr(comma + 1, second == std::string::npos ? std::string::npos : second - comma - 1);
    if (second != std::string::npos) {
      size_t third = setting.find(',', second + 1);
      plan.fifth = setting.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
      plan.fifthFromSetting = true;
    }
  }
  return 0;
}

char* CopyText(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(TaskAlloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// Statement requests share this: the record of word 3 and the text at textOffset.
ErrorCode StatementRequest(size_t textOffset, SqlRecord*& r, const char*& text) {
  RequestView request;
  bool malformed = false;
  r = RecordOfRequest(request, -1, malformed);
  if (malformed || !request.Text(textOffset, text)) return RequestView::Refuse();
  return r ? 0 : kSqlErrUnknownId;
}

}  // namespace

ErrorCode SqlCmdConnect() {
  RequestView request;
  ConnectPlan plan;
  uint32_t offsets[4] = {};
  uint32_t number = 0;
  if (!request.Text(kSqlConnectTextOffset, plan.texts[0]) || !request.U32(28, number)) return RequestView::Refuse();
  for (int i = 0; i < 4; ++i) {
    if (!request.U32(12 + 4 * i, offsets[i])) return RequestView::Refuse();
    if (offsets[i] && !request.Text(kSqlConnectTextOffset + offsets[i], plan.texts[i + 1]))
      return RequestView::Refuse();
  }
  SqlRecord* r = NewRecord();
  if (!r) return kSqlErrNoMemory;
  ErrorCode rc = PlanConnect(plan);
  plan.texts[0] = plan.connection.c_str();
  if (plan.fifthFromSetting) plan.texts[4] = plan.fifth.c_str();
  for (const char* t : plan.texts)
    if (rc == 0 && t && std::strlen(t) > kSqlConnectTextMax) rc = kSqlErrBadConnect;
  int slot = 0;
  if (rc == 0) rc = LoadSqlDriver(plan.driverName.c_str(), plan.library.c_str(), slot);
  if (rc != 0) {
    delete r;
    return rc;
  }
  const SqlDriverCalls& calls = SqlDriverSlot(slot)->calls;
  SqlHandle* h = nullptr;
  if (calls.dbinit(&h) == 0 || !h) {
    delete r;
    return kSqlErrNoMemory;
  }
  h->flags |= kSqlNoCopies;
  SqlConnectParams params{};
  for (int i = 0; i < 5; ++i) {
    params.texts[i].text = plan.texts[i];
    params.texts[i].length = plan.texts[i] ? std::strlen(plan.texts[i]) : 0;
  }
  params.number = number;
  long fifthNumber = plan.texts[4] ? LeadingNumber(plan.texts[4]) : 0;
  fifthNumber = std::clamp<long>(fifthNumber, INT_MIN, INT_MAX);
  DriverErrorText error;
  int connected = calls.dbconn(h, &params, static_cast<int>(fifthNumber), error.text);
  error.Keep();
  if (connected == 0) {
    delete r;
    return kSqlErrBadConnect;
  }
  r->handle = h;
  r->slot = slot;
  if (!(h->flags & kSqlNoCopies) && h->info) {
    for (int i = 0; i < 5; ++i) h->info->texts[i] = CopyText(plan.texts[i]);
    r->ownsInfoCopies = 1;
  }
  h->flags = static_cast<uint8_t>((h->flags & ~kSqlSlotMask) | slot);
  PushRecord(r);
  AnswerValue(16, kMsgSqlConnectReply, r->id);
  return 0;
}

ErrorCode SqlCmdBreak() {
  RequestView request;
  SqlRecord* r = nullptr;
  if (ErrorCode rc = RequestRecord(request, -1, r)) return rc;
  return Calls(r).dbbreak(r->handle) ? kSqlErrBreakFailed : 0;
}

ErrorCode SqlCmdDisconnect() {
  RequestView request;
  SqlRecord* r = nullptr;
  if (ErrorCode rc = RequestRecord(request, 0, r)) return rc;
  Disconnect(r);
  return 0;
}

ErrorCode SqlCmdExec() {
  SqlRecord* r = nullptr;
  const char* text = nullptr;
  if (ErrorCode rc = StatementRequest(kSqlStatementTextOffset, r, text)) return rc;
  if (ErrorCode rc = SetStatementText(r->handle, text)) return rc;
  DriverErrorText error;
  int result = Calls(r).dbexec(r->handle, error.text);
  error.Keep();
  return DriverResult(result);
}

ErrorCode SqlCmdPrepare() {
  SqlRecord* r = nullptr;
  const char* text = nullptr;
  if (ErrorCode rc = StatementRequest(kSqlStatementTextOffset, r, text)) return rc;
  const SqlDriverCalls& calls = Calls(r);
  if (!calls.dbprep) return kSqlErrNoEntryPoint;
  if (ErrorCode rc = SetStatementText(r->handle, text)) return rc;
  return DriverResult(calls.dbprep(r->handle));
}

ErrorCode SqlCmdExecParams() {
  RequestView request;
  bool malformed = false;
  SqlRecord* r = RecordOfRequest(request, -1, malformed);
  uint32_t count = 0, textOffset = 0;
  const char* text = nullptr;
  if (malformed || !request.U32(16, count) || !request.U32(20, textOffset) ||
      !request.Text(kSqlParamsOffset + static_cast<size_t>(textOffset), text) ||
      static_cast<uint64_t>(count) * kSqlParamSize > request.length() - kSqlParamsOffset || count > INT_MAX)
    return RequestView::Refuse();
  std::vector<SqlParam> params;
  try {
    params.resize(count);
  } catch (const std::bad_alloc&) {
    return kSqlErrNoMemory;
  }
  uint8_t* base = Buffer().data();
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = kSqlParamsOffset + static_cast<size_t>(i) * kSqlParamSize;
    uint32_t type = 0, value = 0, offset = 0;
    if (!request.U32(at, type) || !request.U32(at + 4, value) || !request.U32(at + 8, offset))
      return RequestView::Refuse();
    params[i].type = type;
    params[i].value = value;
    params[i].data = offset;
    if (type != kSqlParamValue) {
      // The data of a parameter, value bytes long, lies in the request.
      uint64_t data = kSqlParamsOffset + static_cast<uint64_t>(offset);
      if (data >= request.length() || data + value > request.length()) return RequestView::Refuse();
      params[i].data = reinterpret_cast<uintptr_t>(base + data);
    }
  }
  if (!r) return kSqlErrUnknownId;
  const SqlDriverCalls& calls = Calls(r);
  if (!calls.dbexecex) return kSqlErrNoEntryPoint;
  if (ErrorCode rc = SetStatementText(r->handle, text)) return rc;
  DriverErrorText error;
  int result = calls.dbexecex(r->handle, static_cast<int>(count), params.data(), error.text);
  error.Keep();
  return DriverResult(result);
}

ErrorCode SqlCmdState() {
  RequestView request;
  SqlRecord* r = nullptr;
  if (ErrorCode rc = RequestRecord(request, -1, r)) return rc;
  int state = kSqlStateWithoutEntryPoint;
  const SqlDriverCalls& calls = Calls(r);
  if (calls.dbstate && calls.dbstate(r->handle, &state) != 0) return kSqlErrStateFailed;
  AnswerValue(16, kMsgSqlValue, static_cast<uint32_t>(state));
  return 0;
}

ErrorCode SqlCmdError() {
  RequestView request;
  SqlRecord* r = nullptr;
  if (ErrorCode rc = RequestRecord(request, -1, r)) return rc;
  const SqlDriverCalls& calls = Calls(r);
  int pending = calls.dbHasError(r->handle);
  const char* text = pending ? calls.dbErrorMsg(r->handle) : nullptr;
  // The text as far as it fits the reply.
  size_t length = text ? strnlen(text, Buffer().size() - 20) : 0;
  AnswerText(kMsgSqlErrorReply, static_cast<uint32_t>(pending), text, length);
  return 0;
}

ErrorCode SqlCmdFetchRow(bool prior) {
  RequestView request;
  SqlRecord* r = nullptr;
  uint32_t option = 0;
  if (ErrorCode rc = RequestRecord(request, -1, r, &option)) return rc;
  const SqlDriverCalls& calls = Calls(r);
  SqlFetchFn fetch = prior ? calls.FetchRowPrev : calls.FetchRow;
  if (!fetch) return kSqlErrNoEntryPoint;
  SqlFetchRecord record{nullptr, 0, option};
  if (int rc = fetch(&record, r->handle)) return DriverResult(rc);
  uint32_t flags = static_cast<uint32_t>(record.flags);
  if (!(flags & kSqlRowFetched)) {
    BuildShortReply(24, kMsgSqlRow);
    Reply().PutU32(12, flags);
    Task().ReplyStandard = 0;
    return 0;
  }
  int count = calls.dbGetFieldCount(record.row);
  size_t size = Buffer().size();
  // The reply ends 4 bytes after its last text.
  if (count < 0 || 24 + 8 * static_cast<uint64_t>(count) > size) return kSqlErrNoMemory;
  size_t n = static_cast<size_t>(count);
  MutableByteView v = Reply();
  size_t at = 20 + 8 * n;
  for (size_t i = 0; i < n; ++i) {
    int field = static_cast<int>(i);
    uint32_t length = calls.dbGetFieldLen(record.row, field, r->handle);
    const char* text = calls.dbGetField(record.row, field, r->handle);
    size_t room = size - 4 - at;  // for the text and its NUL
    size_t textLength = text ? strnlen(text, room) : 0;
    if (textLength + 1 > room) return kSqlErrNoMemory;
    v.PutU32(20 + 4 * i, length);
    v.PutU32(20 + 4 * (n + i), static_cast<uint32_t>(at - 20));
    if (textLength) v.PutBytes(at, text, textLength);
    v.PutU8(at + textLength, 0);
    at += textLength + 1;
  }
  v.Fill(at, 0, 4);
  v.PutU32(0, static_cast<uint32_t>(at + 4));
  v.PutU32(4, kMsgSqlRow);
  v.PutU32(8, 0);
  v.PutU32(12, flags);
  v.PutU32(16, static_cast<uint32_t>(n));
  Task().ReplyStandard = 0;
  return 0;
}

ErrorCode SqlCmdFetchNext() { return SqlCmdFetchRow(false); }
ErrorCode SqlCmdFetchPrior() { return SqlCmdFetchRow(true); }

ErrorCode SqlCmdOpenStmt() {
  RequestView request;
  SqlRecord* connection = nullptr;
  uint32_t option = 0;
  if (ErrorCode rc = RequestRecord(request, 0, connection, &option)) return rc;
  const SqlDriverCalls& calls = Calls(connection);
  if (!calls.dbopen) return kSqlErrNoEntryPoint;
  SqlRecord* r = NewRecord();
  if (!r) return kSqlErrNoMemory;
  SqlHandle* c = connection->handle;
  SqlOpenArgs args{c, option};
  SqlHandle* s = nullptr;
  if (int rc = calls.dbopen(&s, &args)) {
    delete r;
    return DriverResult(rc);
  }
  if (!s) {
    delete r;
    return kSqlErrNoMemory;
  }
  s->connection = c;
  s->nextStatement = c->nextStatement;
  c->nextStatement = s;
  c->flags |= kSqlHasStatements;
  s->flags = static_cast<uint8_t>((s->flags & ~kSqlSlotMask) | (c->flags & kSqlSlotMask));
  s->kind |= kSqlStatementBit;
  r->handle = s;
  r->statement = 1;
  r->slot = connection->slot;
  r->connection = c;
  PushRecord(r);
  AnswerValue(16, kMsgSqlOpenStmtReply, r->id);
  return 0;
}

ErrorCode SqlCmdCloseStmt() {
  RequestView request;
  SqlRecord* r = nullptr;
  if (ErrorCode rc = RequestRecord(request, 1, r)) return rc;
  CloseStatementHandle(Calls(r), r->connection, r->handle);
  UnlinkRecord(r);
  delete r;
  return 0;
}

ErrorCode SqlCmdTrans() {
  RequestView request;
  SqlRecord* r = nullptr;
  uint32_t operation = 0;
  if (ErrorCode rc = RequestRecord(request, -1, r, &operation)) return rc;
  const SqlDriverCalls& calls = Calls(r);
  if (!calls.dbtrans) return kSqlErrNoEntryPoint;
  return DriverResult(calls.dbtrans(r->handle, static_cast<int>(operation)));
}

ErrorCode SqlCmdFetchResult() {
  RequestView request;
  SqlRecord* r = nullptr;
  if (ErrorCode rc = RequestRecord(request, -1, r)) return rc;
  const SqlDriverCalls& calls = Calls(r);
  if (!calls.FetchResult) return kSqlErrNoEntryPoint;
  int value = 0;
  if (int rc = calls.FetchResult(r->handle, &value)) return DriverResult(rc);
  AnswerValue(16, kMsgSqlValue, static_cast<uint32_t>(value));
  return 0;
}

ErrorCode SqlCmdInfo() {
  RequestView request;
  SqlRecord* r = nullptr;
  uint32_t code = 0;
  if (ErrorCode rc = RequestRecord(request, -1, r, &code)) return rc;
  SqlHandle* h = r->handle;
  const char* text = nullptr;
  std::string shown;
  if (!(h->flags & (kSqlNoInfo | kSqlNoCopies)) && h->infoPresent && h->info && code >= kSqlInfoFirstCode &&
      code <= kSqlInfoLastCode) {
    SqlInfoRecord* info = h->info;
    switch (code) {
      case 302: text = info->texts[3]; break;
      case 303:
        shown = MaskConnectionSecrets(info->texts[0]);
        text = shown.c_str();
        break;
      case 304: text = info->texts[1]; break;
      case 305: text = info->texts[2]; break;
      case 306: text = info->texts[4]; break;
      case 307: text = info->driverText; break;
    }
  }
  size_t length = text ? strnlen(text, kSqlInfoMax + 1) : 0;
  length = std::min(length, kSqlInfoMax);
  AnswerText(kMsgSqlInfoReply, static_cast<uint32_t>(length), text, length);
  return 0;
}

void SqlCloseAll() {
  TaskLocals& task = Task();
  for (SqlRecord** p = &task.SqlRecords; *p;) {
    SqlRecord* r = *p;
    if (r->statement && SqlDriverSlot(r->slot)) {
      CloseStatementHandle(Calls(r), r->connection, r->handle);
      *p = r->next;
      delete r;
    } else {
      p = &r->next;
    }
  }
  while (SqlRecord* r = task.SqlRecords) {
    if (SqlDriverSlot(r->slot)) {
      Disconnect(r);
    } else {
      task.SqlRecords = r->next;
      delete r;
    }
  }
}

size_t SqlRecordCount() {
  size_t n = 0;
  for (SqlRecord* r = Task().SqlRecords; r; r = r->next) ++n;
  return n;
}

}  // namespace talfm
