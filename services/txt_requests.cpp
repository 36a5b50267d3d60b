// Request handlers of text data files.
#include "services/txt_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "admin/admin_task.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/record_locks.h"
#include "fileio/text_records.h"
#include "fileio/txt_open.h"
#include "server/request_buffers.h"
#include "services/open_files.h"
#include "services/request_view.h"

namespace talfm {

namespace {

// Turns client requests on text data files into calls of the Txt file functions. Open and prepare
// share one path that creates an entry, opens the file and links the entry into the task's list;
// close takes it out again. The handlers in between find the descriptor by id through OnFile, read
// their fields at fixed offsets, refuse a request that is too short and pass on the error code.
// Request and reply share the task's MessageBuffer, so the fields must be read before a reply is
// built.
constexpr uint32_t kItemOpenFile = 22;  // admin item: a file the task has open
// The options start at 336, so the name has the 300 bytes from offset 36 to 335.
constexpr size_t kOpenNameFieldEnd = kOpenOptionsOffset;

// The view holds the buffer's address and size as they are now. Take a new one after any step that
// may resize MessageBuffer.
MutableByteView Reply() {
  std::vector<uint8_t>& m = Task().MessageBuffer;
  return MutableByteView(m.data(), m.size());
}

// Must run before the entry that holds the descriptor is freed, or ErrorDesc would point to freed
// memory. An ErrorDesc for another file is kept.
void ForgetErrorDesc(const DataFileDesc* d) {
  FileHandlerState& state = Task().FileState;
  if (state.ErrorDesc == d) state.ErrorDesc = nullptr;
}

// Copies the options of the open layout into the new descriptor.
bool CopyOpenOptions(const RequestView& request, DataFileDesc& d) {
  uint16_t recordLength = 0;
  uint32_t timeout = 0;
  uint8_t o[10] = {};
  if (!request.U16(12, recordLength) || !request.U32(16, timeout)) return false;
  for (size_t i = 0; i < sizeof o; ++i)
    if (!request.U8(kOpenOptionsOffset + i, o[i])) return false;
  // Every field has been read by now, so a refused request leaves the descriptor untouched.
  d.RecordLength = recordLength;
  d.LockTimeout = timeout;
  // Only the lowest bit of a flag byte counts: 1 or 3 sets the flag, 2 does not. Terminator and
  // file type are taken as whole bytes.
  if (o[0] & 1) d.FlagsA |= kFlagASpaceCompressedFile;
  if (o[1] & 1) d.FlagsA |= kFlagAAppend;
  if (o[2] & 1) d.FlagsD |= kFlagDIsiCreate20;
  d.Terminator = o[3];
  d.ClientFileType = o[4];
  if (o[5] & 1) d.FlagsA |= kFlagAFixedRecords;
  if (o[6] & 1) d.FlagsF |= kFlagFRecordLocking;
  if (o[7] & 1) d.FlagsG |= kFlagGWaitWhenLocked;
  if (o[8] & 1) d.FlagsG |= kFlagGReadReleasesLock;
  if (o[9] & 1) d.FlagsG |= kFlagGSingleLock;
  return true;
}

// Until PushOpenFileEntry the entry belongs to this function, so each failure after its creation
// must free it.
ErrorCode OpenOrPrepare(int create) {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t openFlags = 0;
  const char* name = nullptr;
  // The name must end inside its field of the open layout.
  RequestView nameField(task.MessageBuffer.data(), std::min(request.length(), kOpenNameFieldEnd));
  if (!request.U32(20, openFlags) || !nameField.Text(kOpenNameOffset, name)) return RequestView::Refuse();

  OpenFileEntry* e = NewOpenFileEntry(OpenFileKind::kTxt);
  if (!e) return kErrNoMemory;
  DataFileDesc& d = e->desc;
  d.FlagsC = static_cast<uint8_t>((d.FlagsC & ~kFlagCKindMask) | kFlagCKindTxt | kFlagCOpened);
  if (!CopyOpenOptions(request, d)) {
    FreeOpenFileEntry(e);
    return RequestView::Refuse();
  }
  SetChildStatusText(name);
  ErrorCode rc = TxtOpenPrep(&d, name, openFlags, create);
  // The record buffer is only ever grown here: a record length of 80 needs 82 bytes, and a larger
  // buffer stays as it is. A result of 0 from the reallocation means failure.
  if (rc == 0 && RecordBufferCapacity() < static_cast<uint32_t>(d.RecordLength) + 2 &&
      ReallocRecordBuffer(static_cast<uint32_t>(d.RecordLength) + 2, false) == 0) {
    // The file is open at this point, so it is closed before the common failure path releases the
    // descriptor.
    TxtClose(&d, kCloseNormal);
    rc = kErrNoMemory;
  }
  if (rc != 0) {
    ForgetErrorDesc(&d);
    TxtReleaseFd(&d);
    FreeOpenFileEntry(e);
    return rc;
  }
  if (d.Name) AdmAddItem(kItemOpenFile, d.Name, nullptr);
  PushOpenFileEntry(e);

  // The reply overwrites the request, so name and the option fields must not be used from here on.
  BuildShortReply(kTxtOpenReplyLength, create ? kMsgTxtPrepReply : kMsgTxtOpenReply);
  MutableByteView reply = Reply();
  reply.PutU32(12, e->id);
  reply.PutU32(16, d.RecordLength);
  reply.PutU8(20, d.Terminator);
  // Marks that the handler has built its own reply; handlers that leave this field alone have
  // none.
  task.ReplyStandard = 0;
  return 0;
}

// Closes a TXT entry; with the suspend flag of the close in progress the entry stays for a reopen.
ErrorCode CloseTxtEntry(OpenFileEntry* e, uint32_t mode) {
  TaskLocals& task = Task();
  DataFileDesc& d = e->desc;
  bool suspend = task.FileState.SuspendClose != 0;
  if (d.Name) AdmRemoveItem(kItemOpenFile, d.Name, nullptr);
  ErrorCode rc;
  if ((d.OpenMode & kModeSuspended) && !d.Handle) {
    // Suspended earlier: its OS file is closed already. A final close only releases the descriptor.
    rc = 0;
    if (!suspend) TxtReleaseFd(&d);
  } else {
    rc = TxtClose(&d, static_cast<int>(mode));
  }
  // A suspended entry stays linked with its descriptor, even when the close returned an error.
  if (suspend) return rc;
  if (d.Handle || d.Name || d.RecordBuffer) TxtReleaseFd(&d);  // a failed close still frees what it holds
  ForgetErrorDesc(&d);
  // Unlinking comes before freeing, and it happens even after a failed close; CloseAllTxtFiles
  // depends on that to reach the end of its list.
  UnlinkOpenFileEntry(e);
  FreeOpenFileEntry(e);
  return rc;
}


bool Swapped() { return Task().ByteSwap != 0; }

}  // namespace

ErrorCode TxtCmdOpen() { return OpenOrPrepare(0); }
ErrorCode TxtCmdPrep() { return OpenOrPrepare(1); }

// Does not go through OnFile, because closing needs the entry itself and its kind, not just the
// descriptor.
ErrorCode TxtCmdClose() {
  RequestView request;
  uint32_t id = 0, mode = 0;
  if (!request.U32(12, id)) return RequestView::Refuse();
  request.U32(16, mode);  // absent: a normal close
  OpenFileEntry* e = TxtFindFromId(id);
  // A close names a TXT entry; the data file of an ISI or AAM entry is closed with its index.
  if (!e || e->kind != OpenFileKind::kTxt) return kErrUnknownFile;
  return CloseTxtEntry(e, mode);
}

ErrorCode TxtCmdRead() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    TaskLocals& task = Task();
    uint8_t lock = 0;
    uint64_t record = 0;
    uint32_t words = 0;
    ItemListRef items;
    if (!request.U8(16, lock) || !request.U64(20, record) || !request.U32(28, words) ||
        !request.Items(32, words, false, Swapped(), items))
      return RequestView::Refuse();
    // Cleared before the read so that a length left by an earlier request cannot end up in this
    // reply.
    task.ReplyDataLength = 0;
    // TxtRead takes no record number; it is handed over in the descriptor.
    d.RecordNumber = record;
    ErrorCode rc = TxtRead(&d, items, lock);
    if (rc) return rc;
    return BuildRecordReadReply(kMsgTxtReadReply);
  });
}

ErrorCode BuildRecordReadReply(uint32_t code) {
  TaskLocals& task = Task();
  // Added in 64 bits so that a huge data length cannot wrap: 4294967280 + 18 would become 2 in 32
  // bits and pass the size check.
  uint64_t length = static_cast<uint64_t>(task.ReplyDataLength) + kTxtReadReplyExtra;
  if (length > kMaxMessageBufferSize || task.ReplyDataLength > RecordBufferCapacity()) {
    task.Errno = 1;
    std::snprintf(task.Context.ExtendedErrorText, sizeof task.Context.ExtendedErrorText, "%s",
                  "BufferSize Allocation Error!");
    return kErrI81;
  }
  // The handshake takes no argument, so the total length is put in the first word beforehand. The
  // record data is unaffected, as it waits in the record buffer.
  Reply().PutU32(0, static_cast<uint32_t>(length));
  if (NegotiateReplySize() != 0) return kErrI81;
  if (task.MessageBuffer.size() < length) return kErrI81;
  BuildShortReply(static_cast<uint32_t>(length), code);
  // Taken only now, since the handshake may have replaced the buffer.
  MutableByteView reply = Reply();
  reply.PutU32(12, task.ReplyDataLength);
  // Data starts at offset 16 and two bytes follow it: 100 bytes of data fill offsets 16 to 115 of
  // a 118-byte reply. Without data the reply is 18 bytes.
  if (task.ReplyDataLength) reply.PutBytes(16, RecordBufferData(), task.ReplyDataLength);
  task.ReplyStandard = 0;
  return 0;
}

ErrorCode TxtCmdWrite() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint8_t into = 0;
    uint64_t record = 0;
    uint32_t words = 0;
    ItemListRef items;
    if (!request.U8(16, into) || !request.U64(20, record) || !request.U32(28, words) ||
        !request.Items(32, words, true, Swapped(), items))
      return RequestView::Refuse();
    d.RecordNumber = record;
    // A nonzero byte at offset 16 selects TxtWriteInto; both calls get the record number through
    // the descriptor.
    return into ? TxtWriteInto(&d, items) : TxtWrite(&d, items);
  });
}

// The request carries no record number, so the item count and the items sit 8 bytes earlier than
// in a write, and RecordNumber keeps its value.
ErrorCode TxtCmdUpdate() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint8_t mode = 0;
    uint32_t words = 0;
    ItemListRef items;
    if (!request.U8(16, mode) || !request.U32(20, words) || !request.Items(24, words, true, Swapped(), items))
      return RequestView::Refuse();
    return TxtUpdate(&d, items, mode);
  });
}

ErrorCode TxtCmdDelete() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint64_t record = 0;
    uint8_t lastRead = 0;
    // The record number is at offset 16 here, not at 20 as in read and write, and must be present
    // even when the lastRead flag is set.
    if (!request.U64(16, record) || !request.U8(24, lastRead)) return RequestView::Refuse();
    return TxtDelete(&d, lastRead, record);
  });
}

ErrorCode TxtCmdSetEof() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint64_t record = 0;
    if (!request.U64(20, record)) return RequestView::Refuse();
    return TxtSetEof(&d, record);
  });
}

ErrorCode TxtCmdSeekEof() {
  return OnFile([](const RequestView&, DataFileDesc& d) -> ErrorCode {
    ErrorCode rc = TxtPositionEof(&d);
    if (rc) return rc;
    BuildShortReply(kTxtSeekEofReplyLength, kMsgTxtSeekEofReply);
    // The end of file is taken from the descriptor after the positioning has succeeded.
    Reply().PutU64(12, d.EndOfFile);
    Task().ReplyStandard = 0;
    return 0;
  });
}

ErrorCode TxtCmdGetPosition() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t which = 0;
    uint8_t oneValue = 0;
    if (!request.U32(20, which) || !request.U8(24, oneValue)) return RequestView::Refuse();
    uint64_t first = 0, second = 0;
    // With oneValue set, no second position is asked for. The reply keeps its 28 bytes and carries
    // 0 in the second place.
    ErrorCode rc = TxtGetPosition(&d, static_cast<int>(which), &first, oneValue ? nullptr : &second);
    if (rc) return rc;
    BuildShortReply(kTxtPositionReplyLength, kMsgTxtPositionReply);
    MutableByteView reply = Reply();
    reply.PutU64(12, first);
    reply.PutU64(20, oneValue ? 0 : second);
    Task().ReplyStandard = 0;
    return 0;
  });
}

ErrorCode TxtCmdReposition() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t mode = 0;
    uint64_t position = 0;
    if (!request.U32(16, mode) || !request.U64(20, position)) return RequestView::Refuse();
    return TxtReposition(&d, position, static_cast<int>(mode));
  });
}

ErrorCode TxtCmdFlush() {
  return OnFile([](const RequestView&, DataFileDesc& d) -> ErrorCode { return TxtFlush(&d); });
}

ErrorCode TxtCmdUnlock() {
  return OnFile([](const RequestView&, DataFileDesc& d) -> ErrorCode {
    // An unlock on a known file always answers success.
    TxtUnlock(&d);
    return 0;
  });
}

void CloseAllTxtFiles() {
  // With the suspend flag still set, CloseTxtEntry would leave the entry at the head of the list
  // and the loop below would never end.
  Task().FileState.SuspendClose = 0;
  while (OpenFileEntry* e = TaskOpenFiles().txt) CloseTxtEntry(e, kCloseNormal);
  // The data files of the session are closed (AAM and ISI entries go first): the record-lock pool of the task
  // has nothing left to hold.
  OpenFileLists& lists = TaskOpenFiles();
  if (!lists.aam && !lists.isi && !lists.txt) RecLockPoolRelease();
}

}  // namespace talfm
