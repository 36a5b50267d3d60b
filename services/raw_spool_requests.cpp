// Request handlers of raw byte-stream files and print (spool) files.
#include "services/raw_spool_requests.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "admin/admin_task.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/file_names.h"
#include "fileio/print_files.h"
#include "fileio/raw_files.h"
#include "server/request_buffers.h"
#include "services/open_files.h"
#include "services/request_view.h"
#include "services/txt_requests.h"

namespace talfm {

namespace {

// The handlers take their fields from the task's request through RequestView, call the raw or
// print file layer, and build any reply in the same MessageBuffer, so a field is read or copied
// before the reply overwrites it. A raw file is known only by the handle the client sends back,
// and a failed raw call still gets a reply, with errno in word 3 and a handler result of 0. A
// print file is an entry of the task's spool list: open pushes it, later requests find it by id,
// and close unlinks and frees it. Print failures are the handler's own result.
constexpr uint32_t kItemOpenFile = 22;   // admin item: a file the task has open
constexpr uint32_t kItemSpoolFile = 21;  // admin item: a print file the task has open

constexpr uint32_t kRawOpenReplyLength = 32;
constexpr size_t kRawOpenNameOffset = 28;
constexpr uint32_t kRawSeekReplyLength = 24;
constexpr uint32_t kRawReadReplyLength = 24;
constexpr size_t kRawReadDataOffset = 20;
constexpr uint32_t kRawWriteReplyLength = 20;
constexpr size_t kRawWriteDataOffset = 28;
constexpr uint32_t kRawCloseReplyLength = 20;
constexpr uint32_t kSpoolOpenReplyLength = 16;
// The name follows the three single-byte fields at 20, 21 and 22, so it starts off a word
// boundary.
constexpr size_t kSpoolNameOffset = 23;
constexpr size_t kSpoolWriteDataOffset = 20;

// Raw open bits of word 3.
constexpr uint32_t kRawCreate = 0x1;
constexpr uint32_t kRawExclusive = 0x2;
constexpr uint32_t kRawReadOnly = 0x4;
constexpr uint32_t kRawModeExclusive = 0x10;
constexpr uint32_t kRawModeReadOnly = 0x40;

// The view keeps the buffer's address and size of the moment, so take a new one after any call
// that may resize the buffer.
MutableByteView Reply() {
  std::vector<uint8_t>& m = Task().MessageBuffer;
  return MutableByteView(m.data(), m.size());
}

// The raw reply header: the errno of the call in word 3.
void RawReply(uint32_t length, uint32_t code) {
  TaskLocals& task = Task();
  // Taken before the reply is built, so that nothing BuildShortReply does to errno reaches word 3.
  int e = task.Errno;
  BuildShortReply(length, code);
  Reply().PutU32(12, static_cast<uint32_t>(e));
  task.ReplyStandard = 0;
}

// Positions a raw file for a read or write: word 5 0xFFFFFFFF keeps the current position, else word 4 from the
// start.
void RawPosition(uint32_t handle, uint32_t position, uint32_t mode) {
  if (mode != kRawAtCurrentPosition) RawSeek(handle, position, SEEK_SET);
}

// Gives the same error code as RequestView::Refuse, but with errno 1 and a text; the errno tells
// an oversized reply from a malformed request.
ErrorCode RefuseTooLarge() {
  TaskLocals& task = Task();
  task.Errno = 1;
  std::snprintf(task.Context.ExtendedErrorText, sizeof task.Context.ExtendedErrorText, "%s",
                "BufferSize Allocation Error!");
  return kErrRequestDoesNotFit;
}

// Releases what a spool entry holds and the entry itself (not in any list).
void DropSpoolEntry(OpenFileEntry* e) {
  DataFileDesc& d = e->desc;
  if (d.Name) HookFree(d.Name);
  if (d.RecordBuffer) HookFree(d.RecordBuffer);
  // Zeroed so that the entry holds no freed pointer when FreeOpenFileEntry gets it.
  d = DataFileDesc{};
  FreeOpenFileEntry(e);
}

// The entry is unlinked and freed even when SplTerminate fails, so the id is gone after any close
// and the client has only the returned code.
ErrorCode CloseSpoolEntry(OpenFileEntry* e, uint8_t printSlotFlag) {
  DataFileDesc& d = e->desc;
  // Must come before SplTerminate, which can release the name.
  if (d.Name) AdmRemoveItem(kItemSpoolFile, d.Name, nullptr);
  ErrorCode rc = SplTerminate(&d, 1, printSlotFlag);
  UnlinkOpenFileEntry(e);
  // A print file that was not open any more keeps its name and buffer through the terminate.
  DropSpoolEntry(e);
  return rc;
}

// Looks in the spool list only, so the id of an open TXT, ISI or AAM file is answered with
// kSplNotPrintFile. The work runs only with an entry that is in the list.
template <typename Work>
ErrorCode OnSpool(Work work) {
  RequestView request;
  uint32_t id = 0;
  if (!request.U32(12, id)) return RequestView::Refuse();
  OpenFileEntry* e = SplFindFromId(id);
  if (!e) return kSplNotPrintFile;
  return work(request, e);
}

}  // namespace

ErrorCode RawCmdOpen() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t bits = 0;
  const char* text = nullptr;
  if (!request.U32(12, bits) || !request.Text(16, text)) return RequestView::Refuse();
  std::string name(text);  // the reply is built over the request
  // Exclusive wins over read-only: bits 0x6 give mode 0x10, bits 0x4 give 0x40, and bits 0x1 give
  // mode 0 with the create argument 1.
  uint32_t mode = (bits & kRawExclusive) ? kRawModeExclusive : (bits & kRawReadOnly) ? kRawModeReadOnly : 0;
  int64_t handle = RawOpen(name.c_str(), mode, (bits & kRawCreate) ? 1 : 0);
  // Kept aside because the seeks and the name lookup below may change errno, while the reply has
  // to carry that of the open.
  int e = task.Errno;
  uint32_t size = 0;
  char resolved[1000] = {};
  if (handle != kRawOpenFailed) {
    RawHandle h = static_cast<RawHandle>(handle);
    // The size is the position of the end; the second seek puts the file back at its start for the
    // client's first read or write.
    size = static_cast<uint32_t>(RawSeek(h, 0, SEEK_END));
    RawSeek(h, 0, SEEK_SET);
    if (RawGetName(h, resolved, sizeof resolved) != 0) resolved[0] = 0;
    task.Errno = e;
  }
  size_t n = strnlen(resolved, sizeof resolved - 1);
  uint32_t length = kRawOpenReplyLength + static_cast<uint32_t>(n);
  // The extra byte is the name's NUL. A 10-character name gives length 42 and needs 43 bytes, with
  // the name at 28 to 37 and the NUL at 38. A name that does not fit is left out, and the reply
  // keeps its fixed part.
  if (length + 1 > task.MessageBuffer.size()) {
    n = 0;
    length = kRawOpenReplyLength;
  }
  RawReply(length + 1, kMsgRawOpenReply);
  MutableByteView reply = Reply();
  reply.PutU32(0, length);
  reply.PutU32(16, handle == kRawOpenFailed ? 0xFFFFFFFFu : static_cast<uint32_t>(handle));
  reply.PutU32(20, size);
  reply.PutU32(24, 0);
  reply.PutBytes(kRawOpenNameOffset, resolved, n);
  reply.PutU8(kRawOpenNameOffset + n, 0);
  if (n) AdmAddItem(kItemOpenFile, resolved, nullptr);
  return 0;
}

ErrorCode RawCmdSeek() {
  RequestView request;
  uint32_t handle = 0, whence = 0, offset = 0;
  if (!request.U32(12, handle) || !request.U32(16, whence) || !request.U32(20, offset)) return RequestView::Refuse();
  int64_t position = RawSeek(handle, offset, static_cast<int>(whence));
  RawReply(kRawSeekReplyLength, kMsgRawSeekReply);
  Reply().PutU32(16, position < 0 ? kRawSeekFailed : static_cast<uint32_t>(position));
  Reply().PutU32(20, 0);
  return 0;
}

ErrorCode RawCmdRead() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t handle = 0, position = 0, mode = 0, count = 0;
  if (!request.U32(12, handle) || !request.U32(16, position) || !request.U32(20, mode) ||
      !request.U32(24, count))
    return RequestView::Refuse();
  RawPosition(handle, position, mode);
  // Summed in 64 bits: a count of 0xFFFFFFFF gives 0x100000017 and is refused, where 32 bits would
  // wrap to 23 and pass.
  uint64_t length = static_cast<uint64_t>(kRawReadReplyLength) + count;
  if (length > kMaxMessageBufferSize) return RefuseTooLarge();
  // Overwrites the request's own word 0 with the wanted reply size, so every field has to be read
  // by now.
  Reply().PutU32(0, static_cast<uint32_t>(length));
  if (NegotiateReplySize() != 0) return kErrRequestDoesNotFit;
  if (task.MessageBuffer.size() < length) return RefuseTooLarge();
  // Cleared after the positioning, so that an errno left by the seek is not reported as the
  // read's.
  task.Errno = 0;
  // Reads straight into the reply, over the request's words from 20 on. The address is taken only
  // after the negotiation, which may have moved the buffer.
  int64_t got = RawRead(handle, task.MessageBuffer.data() + kRawReadDataOffset, count);
  // The data is in place from 20: only the header words are set.
  MutableByteView reply = Reply();
  uint32_t n = got > 0 ? static_cast<uint32_t>(got) : 0;
  reply.PutU32(0, n ? kRawReadReplyLength + n : kRawReadReplyLength);
  reply.PutU32(4, kMsgRawReadReply);
  reply.PutU32(12, static_cast<uint32_t>(task.Errno));
  // Tells a failed read (0xFFFFFFFF) from one that got nothing (0); n is 0 for both.
  reply.PutU32(16, got < 0 ? 0xFFFFFFFFu : n);
  if (!n) reply.PutU32(20, 0);
  task.ReplyStandard = 0;
  return 0;
}

ErrorCode RawCmdWrite() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t handle = 0, position = 0, mode = 0, count = 0;
  if (!request.U32(12, handle) || !request.U32(16, position) || !request.U32(20, mode) ||
      !request.U32(24, count))
    return RequestView::Refuse();
  // Checked before the positioning, so a refused write leaves the file where it was. A frame of
  // 128 bytes admits a count of up to 100.
  if (static_cast<uint64_t>(count) + kRawWriteDataOffset > request.length()) return RequestView::Refuse();
  RawPosition(handle, position, mode);
  task.Errno = 0;
  // The data is still in the request, so the write must come before RawReply builds over it.
  int64_t written = RawWrite(handle, task.MessageBuffer.data() + kRawWriteDataOffset, count);
  RawReply(kRawWriteReplyLength, kMsgRawWriteReply);
  Reply().PutU32(16, written < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(written));
  return 0;
}

ErrorCode RawCmdClose() {
  RequestView request;
  uint32_t handle = 0;
  if (!request.U32(12, handle)) return RequestView::Refuse();
  char name[1000];
  // The name can be asked for only while the handle is open, hence before RawClose.
  if (RawGetName(handle, name, sizeof name) == 0) AdmRemoveItem(kItemOpenFile, name, nullptr);
  Task().Errno = 0;
  int rc = RawClose(handle);
  RawReply(kRawCloseReplyLength, kMsgRawCloseReply);
  Reply().PutU32(16, static_cast<uint32_t>(rc));
  return 0;
}

ErrorCode SpoolCmdOpen() {
  TaskLocals& task = Task();
  RequestView request;
  uint16_t page = 0, buffering = 0;
  uint8_t noWait = 0, printOption = 0, newFile = 0;
  const char* text = nullptr;
  if (!request.U16(12, page) || !request.U16(16, buffering) || !request.U8(20, noWait) ||
      !request.U8(21, printOption) || !request.U8(22, newFile) || !request.Text(kSpoolNameOffset, text))
    return RequestView::Refuse();
  // The entry stays out of the list until SplOpen succeeds, so a failed open needs no unlinking
  // and its id is never found.
  OpenFileEntry* e = NewOpenFileEntry(OpenFileKind::kSpool);
  if (!e) return kErrNoMemory;
  size_t n = std::strlen(text);
  // From HookAlloc because DropSpoolEntry gives it back with HookFree.
  char* name = static_cast<char*>(HookAlloc(n + 1));
  if (!name) {
    FreeOpenFileEntry(e);
    return kErrNoMemory;
  }
  std::memcpy(name, text, n + 1);
  DataFileDesc& d = e->desc;
  d.Name = name;
  ErrorCode rc = SplOpen(&d, newFile, page, buffering, noWait, printOption);
  if (rc != 0) {
    DropSpoolEntry(e);
    return rc;
  }
  AdmAddItem(kItemSpoolFile, d.Name, nullptr);
  PushOpenFileEntry(e);
  BuildShortReply(kSpoolOpenReplyLength, kMsgSpoolOpenReply);
  Reply().PutU32(12, e->id);
  task.ReplyStandard = 0;
  return 0;
}

ErrorCode SpoolCmdClose() {
  return OnSpool([](const RequestView& request, OpenFileEntry* e) -> ErrorCode {
    uint8_t printSlot = 0;
    if (!request.U8(17, printSlot)) return RequestView::Refuse();
    return CloseSpoolEntry(e, printSlot);
  });
}

ErrorCode SpoolCmdWrite() {
  return OnSpool([](const RequestView& request, OpenFileEntry* e) -> ErrorCode {
    uint32_t count = 0;
    if (!request.U32(16, count)) return RequestView::Refuse();
    if (static_cast<uint64_t>(count) + kSpoolWriteDataOffset > request.length()) return RequestView::Refuse();
    // A count of 0 is the client's way to ask for a flush.
    if (count == 0) return SplFlush(&e->desc);
    const uint8_t* text = Task().MessageBuffer.data() + kSpoolWriteDataOffset;
    // Stops at the first error; the characters before it have already been put.
    for (uint32_t i = 0; i < count; ++i)
      if (ErrorCode rc = SplPutChar(&e->desc, text[i])) return rc;
    return 0;
  });
}

ErrorCode SpoolCmdReopen() {
  return OnSpool([](const RequestView& request, OpenFileEntry* e) -> ErrorCode {
    uint8_t noWait = 0;
    if (!request.U8(16, noWait)) return RequestView::Refuse();
    return SplReopen(&e->desc, noWait);
  });
}

// Ends because CloseSpoolEntry unlinks the head entry each time, whatever the terminate returns.
void CloseAllSpoolFiles() {
  while (OpenFileEntry* e = TaskOpenFiles().spool) CloseSpoolEntry(e, 0);
}

}  // namespace talfm
