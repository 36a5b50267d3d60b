// Request handlers of table access: open, create, read next and at a position, write and delete rows, close, and
// the attachment of ISI indexes; the tables of a task are closed at the end of its session.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "admin/admin_task.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/file_handle.h"
#include "fileio/file_names.h"
#include "fileio/txt_open.h"
#include "index/isi_file.h"
#include "server/entry.h"
#include "server/request_buffers.h"
#include "server/transport.h"
#include "services/request_view.h"
#include "services/table_access.h"

namespace talfm {

namespace {

// The two item numbers go to AdmAddItem, which the handlers call before they try to open the file,
// so an open that then fails has passed through it too.
constexpr uint32_t kItemOpenTable = 22;
constexpr uint32_t kItemOpenIsiFile = 20;
// The name text starts right after the last one-byte field of the open request, the terminator
// choice at 32.
constexpr size_t kOpenNameOffset = 33;
constexpr uint32_t kDefaultReadAhead = 4096;
constexpr uint32_t kMaxReadAhead = 1u << 20;
// The marker is put together low byte first, so header bytes 04 FB give 0xFB04. Both byte orders
// are accepted.
constexpr uint16_t kAamMarker = 0xFB04, kAamMarkerSwapped = 0x04FB;
constexpr size_t kAamDataFileName = 416;
constexpr size_t kIsiDataFileName = 240;

// The view holds the buffer's address and size as they are at the call. Take a new one after any
// step that may resize MessageBuffer, as RowReply does after the size negotiation.
MutableByteView Reply() {
  std::vector<uint8_t>& m = Task().MessageBuffer;
  return MutableByteView(m.data(), m.size());
}

// The name after its last ':', '/' or '\'.
std::string BaseNameOf(const std::string& name) {
  // For example, "C:\data/x.dat" gives "x.dat". A name that ends in a separator gives an empty
  // string.
  size_t at = name.find_last_of(":/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

// A NUL-ended text of a header field (at most size bytes).
std::string HeaderText(const uint8_t* header, size_t offset, size_t size) {
  // A field filled to its last byte has no NUL, so the scan stops at size. The caller must see to
  // it that offset + size lies inside the header.
  const char* p = reinterpret_cast<const char*>(header + offset);
  return std::string(p, strnlen(p, size));
}

// Closes the index file if it is open and frees the object. An index that is already in a table's
// list must be unlinked first, as OdbcCloseTable does.
void FreeIsi(OdbcIsiIndex* x) {
  if (x->fd.IsiHandle.valid()) IsiCloseIndexFile(x->fd);
  delete x;
}

// Terminator detection from the start of the file: CR LF unless the first record shows another.
void DetectTerminator(OdbcTable& t) {
  // The default is set before anything can fail, so an empty file, a failed seek or a failed read
  // leaves CR LF.
  t.terminator[0] = '\r';
  t.terminator[1] = '\n';
  t.terminatorLength = 2;
  // Room for one full record and a two-byte terminator.
  std::vector<uint8_t> head(t.recordLength + 2);
  if (FileSeek(t.desc.Handle, 0, SEEK_SET) < 0) return;
  int64_t got = FileRead(t.desc.Handle, head.data(), head.size());
  if (got <= 0) return;
  size_t n = static_cast<size_t>(got);
  // In a fixed-length table the terminator can only stand at offset recordLength. CR or LF bytes
  // inside the record are data and are not looked at.
  if (t.flags & kOdbcFixedNoTerminator) {
    if (n < t.recordLength + 1u) return;
    uint8_t b = head[t.recordLength];
    // With a record length of 80, byte 81 may be examined only if 82 bytes were read. CR LF at 80
    // and 81 keeps the default pair, while a CR or LF at 80 without that pair becomes a one-byte
    // terminator.
    bool pairAtEnd = b == '\r' && t.recordLength + 2u == n && head[t.recordLength + 1] == '\n';
    if ((b == '\r' || b == '\n') && !pairAtEnd) {
      t.terminator[0] = b;
      t.terminatorLength = 1;
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if (head[i] == '\r' && i + 1 < n && head[i + 1] == '\n') break;
    if (head[i] == '\r' || head[i] == '\n') {
      t.terminator[0] = head[i];
      t.terminator[1] = 0;
      t.terminatorLength = 1;
    }
  }
}

// The counter belongs to the thread and the task number is mixed into the bits from 20 up: task 3
// with counter 1 gives 0x300001. Zero and ids of tables the task still has open are skipped, which
// matters once the counter wraps.
uint32_t NewTableId() {
  static thread_local uint32_t last = 0;
  TaskLocals& task = Task();
  for (;;) {
    uint32_t id = ++last ^ (task.TaskId << 20);
    if (id != 0 && !OdbcFindTable(id)) return id;
  }
}

// The decoded fields of an open request. The name is a pointer and not a copy, and OdbcCmdOpen is
// done with it before it builds the reply.
struct OpenFields {
  uint32_t recordLength = 0, readAhead = 0;
  uint8_t exclusive = 0, compressed = 0, fixed = 0, tempIndex = 0, readOnly = 0, viaIsi = 0, viaAam = 0, term = 0;
  const char* name = nullptr;
};

int OpenFlags(const OpenFields& f) { return f.readOnly ? O_RDONLY : O_RDWR; }

// Opens the table's data file: the name itself, or the data file that an index header names.
int OpenDataFile(OdbcTable& t, const OpenFields& f) {
  // On every failure return no file is left open, so the caller only has to delete the table. If
  // both index flags are set, the AAM form is taken.
  int flags = OpenFlags(f);
  std::string name = f.name;
  FileHandle h = OpenWithSearch(&t.desc, name.c_str(), flags, kNameModeNone);
  if (!h) return kOdbcOpenFailed;
  if (f.viaAam || f.viaIsi) {
    // The header is zeroed so that a short read leaves defined bytes for the marker test. The
    // length test below then refuses the file.
    uint8_t header[1024] = {};
    int64_t got = FileSeek(h, 0, SEEK_SET) < 0 ? -1 : FileRead(h, header, sizeof header);
    // The index file is opened here only to learn the data file's name. It is closed again before
    // the data file is opened through the same descriptor structure.
    FileClose(h);
    h = FileHandle();
    uint16_t marker = static_cast<uint16_t>(header[4] | header[5] << 8);
    if (f.viaAam) {
      if (got < 768 || (marker != kAamMarker && marker != kAamMarkerSwapped)) return kOdbcNotAam;
      name = HeaderText(header, kAamDataFileName, kOdbcMaxNameLength);
    } else {
      if (got < 1024 || (marker != 0xFC03 && marker != 0x03FC)) return kOdbcIsiControl;
      name = HeaderText(header, kIsiDataFileName, kOdbcMaxNameLength);
    }
    h = OpenWithSearch(&t.desc, name.c_str(), flags, kNameModeNone);
    if (!h) return kOdbcOpenFailed;
  }
  // The handle has to be in the descriptor before the lock call, which gets nothing but the
  // descriptor.
  t.desc.Handle = h;
  // The file layer's lock of the open mode: an exclusive table keeps every other opener out, a shared one keeps
  // out exclusive openers. A refused lock releases the descriptor.
  if (TxtLockByOpenMode(&t.desc) != 0) return kOdbcLockFailed;
  t.dataFileName = name;
  t.baseName = BaseNameOf(name).substr(0, kOdbcMaxBaseNameLength);
  return 0;
}

// The row reply: the current row, or the end-of-data form.
ErrorCode RowReply(OdbcTable& t, int rc, bool selection) {
  TaskLocals& task = Task();
  // The end-of-data form still carries the table's last row position. The selection argument
  // matters only here, as byte 25.
  if (rc == kOdbcEndOfData) {
    if (task.MessageBuffer.size() < 28) return kOdbcNoMemory;
    BuildShortReply(28, kMsgOdbcRow);
    MutableByteView r = Reply();
    r.PutU64(12, t.rowPosition);
    r.PutU32(20, 0);
    r.PutU8(24, 1);
    r.PutU8(25, selection ? 1 : 0);
    task.ReplyStandard = 0;
    return 0;
  }
  if (rc != 0) return static_cast<ErrorCode>(rc);
  // 27 bytes and the row, at least the 28 of the end-of-data form.
  uint32_t length = std::max<uint32_t>(28, 27 + t.rowLength);
  // A row of 100 bytes makes a reply of 127, and an empty row is raised from 27 to 28. The length
  // is put into the buffer's first four bytes before the negotiation, and the reply is built only
  // afterwards. The row itself waits in the table's own buffer, out of reach of both steps.
  Reply().PutU32(0, length);
  if (NegotiateReplySize() != 0 || task.MessageBuffer.size() < length) return kOdbcNoMemory;
  BuildShortReply(length, kMsgOdbcRow);
  MutableByteView r = Reply();
  r.PutU64(12, t.rowPosition);
  r.PutU32(20, t.rowLength);
  if (t.rowLength) r.PutBytes(26, t.row.data(), t.rowLength);
  task.ReplyStandard = 0;
  return 0;
}

// The key segments of an ISI header (1-based starts); none when the index has no key table.
std::vector<OdbcKeySegment> HeaderSegments(const IsiFd& fd) {
  std::vector<OdbcKeySegment> out;
  for (int i = 0; i < kIsiMaxKeySegments; ++i) {
    // Each entry takes four bytes, the start and then the length. An entry of length zero ends the
    // table.
    uint16_t start = fd.H16(isih::kKeySegment + 4 * static_cast<size_t>(i));
    uint16_t length = fd.H16(isih::kKeySegment + 4 * static_cast<size_t>(i) + 2);
    if (length == 0) break;
    // The header counts columns from 0 and the requests from 1: a stored start of 0 with length 5
    // becomes {1, 5}.
    out.push_back({static_cast<uint16_t>(start + 1), length});
  }
  return out;
}

// The row columns that build a key, in key order.
std::vector<uint32_t> KeyColumns(const std::vector<OdbcKeySegment>& segments) {
  // Flattening makes differently split segments comparable: {1,3},{4,2} and {1,5} both give
  // columns 1 to 5, and so the same key.
  std::vector<uint32_t> out;
  for (const OdbcKeySegment& s : segments)
    for (uint32_t i = 0; i < s.length; ++i) out.push_back(s.start + i);
  return out;
}

// Common entry of the requests that name an open table: checks the minimum length, reads the table
// id at 12 and hands the table to the work. The work may free the table, as close does, so nothing
// here touches it afterwards.
template <typename Work>
ErrorCode OnTable(size_t minimum, Work work) {
  RequestView request;
  uint32_t id = 0;
  if (request.length() < minimum || !request.U32(12, id)) return RequestView::Refuse();
  OdbcTable* t = OdbcFindTable(id);
  if (!t) return kOdbcUnknownTable;
  return work(request, *t);
}

}  // namespace

// Searches the current task's list only, so the id of a table that another task opened is not
// found.
OdbcTable* OdbcFindTable(uint32_t id) {
  for (OdbcTable* t = Task().OdbcTables; t; t = t->next)
    if (t->id == id) return t;
  return nullptr;
}

ErrorCode OdbcCmdOpen() {
  RequestView request;
  OpenFields f;
  if (!request.U32(12, f.recordLength) || !request.U32(16, f.readAhead) || !request.U8(24, f.exclusive) ||
      !request.U8(25, f.compressed) || !request.U8(26, f.fixed) || !request.U8(28, f.tempIndex) ||
      !request.U8(29, f.readOnly) || !request.U8(30, f.viaIsi) || !request.U8(31, f.viaAam) ||
      !request.U8(32, f.term) || !request.Text(kOpenNameOffset, f.name))
    return RequestView::Refuse();
  // The limits are checked before any allocation, since both lengths size the table's buffers.
  if (f.recordLength == 0 || f.recordLength > kOdbcMaxRecordLength || f.readAhead > kMaxReadAhead ||
      std::strlen(f.name) > kOdbcMaxNameLength)
    return RequestView::Refuse();
  if (f.readAhead == 0) f.readAhead = kDefaultReadAhead;
  AdmAddItem(kItemOpenTable, f.name, nullptr);

  auto* t = new (std::nothrow) OdbcTable();
  if (!t) return kOdbcNoMemory;
  // The open mode must be set before OpenDataFile, whose lock call depends on it.
  t->desc.OpenMode = f.exclusive ? kModeExclusive : kModeShared;
  if (f.readOnly) t->desc.OpenMode |= kModeReadOnly;
  if (int rc = OpenDataFile(*t, f)) {
    delete t;
    return static_cast<ErrorCode>(rc);
  }
  try {
    // The two extra bytes let StoredForm append a two-byte terminator to a work record of full
    // length.
    t->row.assign(f.recordLength + 2, ' ');
    t->work.assign(f.recordLength + 2, 0);
    t->oldRow.assign(f.recordLength + 2, ' ');
    t->readAhead.assign(f.readAhead, 0);
  } catch (const std::bad_alloc&) {
    // By now the data file is open and locked, so this failure path has to close it, unlike the
    // one above.
    FileClose(t->desc.Handle);
    delete t;
    return kOdbcNoMemory;
  }
  // The record length and the fixed-length flag must be in place before the terminator switch,
  // because DetectTerminator reads both.
  t->recordLength = f.recordLength;
  t->flags = kOdbcOpen;
  // An exclusive table has no other openers, so OdbcLockData returns at once for it.
  if (f.exclusive) t->flags |= kOdbcNoRegionLocks | kOdbcExclusive;
  if (f.fixed) t->flags |= kOdbcFixedNoTerminator;
  if (f.compressed) t->flags |= kOdbcSpaceCompressed;
  if (f.readOnly) t->flags |= kOdbcReadOnly;
  t->tempIndexAllowed = f.tempIndex != 0;
  switch (f.term) {
    // Without a terminator, OdbcDecodeRecord ends a record when it reaches the record length.
    case 1: t->terminatorLength = 0; break;
    case 2: t->terminator[0] = '\r', t->terminator[1] = '\n', t->terminatorLength = 2; break;
    case 3: t->terminator[0] = '\n', t->terminatorLength = 1; break;
    case 4: t->terminator[0] = '\r', t->terminatorLength = 1; break;
    default: DetectTerminator(*t); break;
  }
  if (!f.exclusive) SetDefaultLockAttrs(&t->desc);
  t->id = NewTableId();
  TaskLocals& task = Task();
  // The table joins the task's list only when no step can refuse the open any more. From here on
  // the list owns it, until OdbcCloseTable unlinks and frees it.
  t->next = task.OdbcTables;
  task.OdbcTables = t;
  BuildShortReply(16, kMsgOdbcOpenReply);
  Reply().PutU32(12, t->id);
  task.ReplyStandard = 0;
  return 0;
}

ErrorCode OdbcCmdCreate() {
  RequestView request;
  const char* name = nullptr;
  if (!request.Text(12, name)) return RequestView::Refuse();
  // The file is emptied only under the exclusive lock of the file layer: a file that another client has open
  // is refused with the lock's error and keeps its rows.
  DataFileDesc desc;
  desc.OpenMode = kModeExclusive;
  // There is no O_TRUNC here, because it would empty an existing file before the lock is granted.
  desc.Handle = FileOpen(name, O_RDWR | O_CREAT, 0, 0666);
  if (!desc.Handle) return kOdbcCreateFailed;
  if (ErrorCode refused = TxtLockByOpenMode(&desc)) return refused;
  bool emptied = FileTruncate(desc.Handle, 0) == 0;
  // The close stands first in the condition so that it also runs when the truncation failed.
  if (FileClose(desc.Handle) != 0 || !emptied) return kOdbcCreateFailed;
  return 0;
}

ErrorCode OdbcCmdNext() {
  return OnTable(kOdbcTableRequestLength, [](const RequestView&, OdbcTable& t) -> ErrorCode {
    return RowReply(t, OdbcSelectNext(t), true);
  });
}

// Byte 16 holds the number of conditions. Their 8-byte descriptors start at 20 and the values
// follow back to back. With two conditions the descriptors are at 20 and 28 and the first value at
// 36; if that has 5 bytes, the second starts at 41.
ErrorCode OdbcCmdSelect() {
  return OnTable(kOdbcSelectRequestLength, [](const RequestView& request, OdbcTable& t) -> ErrorCode {
    uint8_t count = 0, indexCondition = 0, indexId = 0, aamField = 0;
    if (!request.U8(16, count) || !request.U8(17, indexCondition) || !request.U8(18, indexId) ||
        !request.U8(19, aamField))
      return RequestView::Refuse();
    if (count > kOdbcMaxConditions) return RequestView::Refuse();
    // The conditions are decoded into a local array, so a request refused halfway leaves the
    // table's earlier selection as it was.
    OdbcCondition conditions[kOdbcMaxConditions];
    size_t valueAt = 20 + 8u * count;
    for (uint8_t i = 0; i < count; ++i) {
      OdbcCondition& c = conditions[i];
      uint16_t valueLength = 0;
      size_t at = 20 + 8u * i;
      if (!request.U16(at, c.offset) || !request.U16(at + 2, c.length) || !request.U16(at + 4, valueLength) ||
          !request.U8(at + 6, c.op))
        return RequestView::Refuse();
      // A column inside the row buffer, and a value (padded to the column) that fits its slot.
      if (valueLength > kOdbcMaxValueLength || c.length > kOdbcMaxValueLength ||
          uint32_t(c.offset) + c.length > t.recordLength)
        return RequestView::Refuse();
      for (uint16_t k = 0; k < valueLength; ++k)
        if (!request.U8(valueAt + k, c.value[k])) return RequestView::Refuse();
      c.valueLength = c.givenLength = static_cast<uint8_t>(valueLength);
      c.givenOp = c.op;
      c.value[valueLength] = 0;
      valueAt += valueLength;
    }
    if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
    // The conditions replace those of an earlier selection.
    t.conditionCount = count;
    t.indexCondition = indexCondition;
    t.indexId = indexId;
    t.aamField = aamField;
    for (uint8_t i = 0; i < count; ++i) t.conditions[i] = conditions[i];
    return RowReply(t, OdbcSelectFirst(t), true);
  });
}

// Decodes and checks all columns before it stores any. The bounds test compares the length with
// recordLength - offset, after the offset itself was checked, so large 32-bit values cannot wrap
// around. The reply carries no row; OdbcReadNextRecord later follows the sort queue if there is
// one.
ErrorCode OdbcCmdSort() {
  return OnTable(kOdbcSortRequestLength, [](const RequestView& request, OdbcTable& t) -> ErrorCode {
    uint32_t count = 0;
    if (!request.U32(16, count) || count > kOdbcMaxSortColumns) return RequestView::Refuse();
    OdbcSortColumn columns[kOdbcMaxSortColumns];
    for (uint32_t i = 0; i < count; ++i) {
      OdbcSortColumn& c = columns[i];
      size_t at = 20 + kOdbcSortColumnSize * i;
      if (!request.U32(at, c.offset) || !request.U32(at + 4, c.length) || !request.U32(at + 8, c.keyOffset) ||
          !request.U16(at + 12, c.type) || !request.U8(at + 46, c.ascending) ||
          !request.U8(at + 47, c.reverseNegatives))
        return RequestView::Refuse();
      for (size_t k = 0; k < sizeof c.format; ++k)
        if (!request.U8(at + 16 + k, c.format[k])) return RequestView::Refuse();
      // The column inside the row buffer.
      if (c.length == 0 || c.offset > t.recordLength || c.length > t.recordLength - c.offset)
        return RequestView::Refuse();
    }
    if (!OdbcSortColumnsValid(columns, count)) return RequestView::Refuse();
    if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
    t.sortColumnCount = count;
    for (uint32_t i = 0; i < count; ++i) t.sortColumns[i] = columns[i];
    return static_cast<ErrorCode>(OdbcSort(t));
  });
}

ErrorCode OdbcCmdReadAt() {
  return OnTable(kOdbcReadAtRequestLength, [](const RequestView& request, OdbcTable& t) -> ErrorCode {
    uint32_t position = 0;
    if (!request.U32(16, position)) return RequestView::Refuse();
    return RowReply(t, OdbcReadRowAt(t, position), false);
  });
}

// A write takes two steps: the request announces the length, the client gets an OK message, and
// only then are the raw row bytes received.
ErrorCode OdbcCmdWriteRow() {
  return OnTable(kOdbcWriteRowRequestLength, [](const RequestView& request, OdbcTable& t) -> ErrorCode {
    uint32_t length = 0;
    uint8_t insert = 0;
    if (!request.U32(16, length) || !request.U8(20, insert)) return RequestView::Refuse();
    if (t.row.empty()) return kOdbcNoRow;
    // A row longer than the record length is refused before the client sends it.
    if (length > t.recordLength) return kOdbcTooLong;
    TaskLocals& task = Task();
    BuildShortReply(kMsgOkLength, kMsgOk);
    if (!SendClientMsg(task.Connection)) return kOdbcRowNotReceived;
    // The bytes go straight into the row buffer, which the length check above makes large enough.
    // A row of length zero has nothing to receive.
    if (length && RecvRawData(t.row.data(), length) != 1) return kOdbcRowNotReceived;
    // Set only once the row has arrived. OdbcInsertRow clears the flag on success, so after a
    // failed insert the next write is still an insert; OdbcDeleteCurrent drops it.
    if (insert) t.flags |= kOdbcInsertPending;
    t.rowLength = length;
    t.flags |= kOdbcRowChanged;
    return static_cast<ErrorCode>(OdbcWriteRow(t));
  });
}

ErrorCode OdbcCmdDeleteRow() {
  // With an insert pending, OdbcDeleteCurrent just cancels it and leaves the file alone.
  return OnTable(kOdbcTableRequestLength, [](const RequestView&, OdbcTable& t) -> ErrorCode {
    return static_cast<ErrorCode>(OdbcDeleteCurrent(t));
  });
}

ErrorCode OdbcCmdClose() {
  // The table is freed even when an error comes back, so its id is unknown afterwards in either
  // case.
  return OnTable(kOdbcTableRequestLength, [](const RequestView&, OdbcTable& t) -> ErrorCode {
    return static_cast<ErrorCode>(OdbcCloseTable(&t));
  });
}

ErrorCode OdbcCmdAttachIsi() {
  return OnTable(kOdbcAttachIsiRequestLength, [](const RequestView& request, OdbcTable& t) -> ErrorCode {
    uint16_t indexId = 0;
    uint8_t deleted = 0;
    uint32_t count = 0;
    if (!request.U16(16, indexId) || !request.U8(20, deleted) || !request.U32(24, count))
      return RequestView::Refuse();
    // Index ids are one byte in a selection.
    if (indexId > 0xFF || count == 0 || count > kOdbcMaxKeySegments) return RequestView::Refuse();
    // The segments start at 28 with four bytes each and the name follows them: two segments lie at
    // 28 and 32, the name at 36.
    std::vector<OdbcKeySegment> segments(count);
    uint32_t keyLength = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (!request.U16(28 + 4 * i, segments[i].start) || !request.U16(30 + 4 * i, segments[i].length))
        return RequestView::Refuse();
      // Starts count from 1. OdbcBuildKey subtracts 1 from them without a sign, so a zero would
      // wrap to a huge column.
      if (segments[i].start == 0) return RequestView::Refuse();
      keyLength += segments[i].length;
    }
    if (keyLength == 0 || keyLength > kOdbcMaxKeyLength) return RequestView::Refuse();
    const char* name = nullptr;
    if (!request.Text(28 + 4 * count, name) || std::strlen(name) > kOdbcMaxNameLength) return RequestView::Refuse();
    if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
    AdmAddItem(kItemOpenIsiFile, name, nullptr);
    auto* x = new (std::nothrow) OdbcIsiIndex();
    if (!x) return kOdbcNoMemory;
    x->indexId = indexId;
    x->deletedRecords = deleted != 0;
    x->segments = std::move(segments);
    uint8_t mode = kIsiModeShare;
    // The index is opened in the table's own mode. Exclusive is tested first and so wins for a
    // table that is also read-only.
    if (t.flags & kOdbcExclusive) {
      mode = kIsiModeExclusive;
      x->exclusive = true;
    } else if (t.flags & kOdbcReadOnly) {
      mode = kIsiModeRead;
    }
    ErrorCode rc = IsiOpenIndexFile(x->fd, &t.desc, name, mode, t.terminatorLength);
    if (rc != 0) {
      delete x;
      if (rc == MakeError('I', 0x04)) return kOdbcIsiOpenFailed;
      if (rc == MakeError('I', 0x15)) return kOdbcNotIsi;
      return kOdbcIsiControl;
    }
    // The index header names the data file it was built for. Only the name without its directories
    // is compared, ignoring case, so the same file reached by another path still matches.
    std::string base = BaseNameOf(HeaderText(x->fd.Control, kIsiDataFileName, kOdbcMaxNameLength));
    if (strcasecmp(base.c_str(), t.baseName.c_str()) != 0) {
      FreeIsi(x);
      return kOdbcIsiOtherFile;
    }
    // The keys come from the index header's segments: segments that would build other keys are refused, so that
    // a shared index never gets keys its other users would not build.
    std::vector<OdbcKeySegment> header = HeaderSegments(x->fd);
    // Without segments in the header only the total key length can be compared. Otherwise the
    // columns must agree one by one, in key order.
    if (header.empty() ? keyLength != x->fd.cbKey : KeyColumns(header) != KeyColumns(x->segments)) {
      FreeIsi(x);
      return RequestView::Refuse();
    }
    if (!header.empty()) x->segments = std::move(header);
    // Linked only after all checks have passed. The table now owns the index and frees it when it
    // closes.
    x->next = t.isiList;
    t.isiList = x;
    // A second pointer to an index that isiList owns. The last one attached with this mark
    // replaces an earlier one, and OdbcInsertRow looks there for free slots.
    if (x->deletedRecords) t.deletedIsi = x;
    BuildShortReply(12, kMsgOdbcAttachIsiReply);
    Task().ReplyStandard = 0;
    return 0;
  });
}

int OdbcCloseTable(OdbcTable* t) {
  TaskLocals& task = Task();
  // Walking the links rather than the nodes lets the first table be unlinked in the same way as a
  // later one.
  for (OdbcTable** p = &task.OdbcTables; *p; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      break;
    }
  }
  int rc = 0;
  if (t->flags & kOdbcOpen) {
    t->flags = 0;
    while (OdbcIsiIndex* x = t->isiList) {
      t->isiList = x->next;
      FreeIsi(x);
    }
    // These pointers refer to indexes owned by the lists, so they are cleared along with them and
    // never freed on their own.
    t->deletedIsi = nullptr;
    t->aamInUse = nullptr;
    while (OdbcAamIndex* x = t->aamList) {
      t->aamList = x->next;
      OdbcFreeAam(x);
    }
    t->deletedAam = nullptr;
    OdbcDropTempIndex(*t);
    t->sortQueue.clear();
    t->hasSortQueue = false;
    if (t->desc.Handle.valid()) {
      OdbcLockData(*t, false);
      // A failed close is only noted: the table is freed all the same, and the caller gets the
      // error.
      if (FileClose(t->desc.Handle) != 0) rc = kOdbcCloseFailed;
      t->desc.Handle = FileHandle();
    }
  }
  delete t;
  return rc;
}

// Ends because each OdbcCloseTable call takes the head off the list. Close errors are dropped, so
// one failing table does not keep the others open.
void OdbcCloseAllTables() {
  while (OdbcTable* t = Task().OdbcTables) OdbcCloseTable(t);
}

}  // namespace talfm
