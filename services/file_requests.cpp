// Request handlers of file settings and information, reopen, the file-level commands and the block channel.
#include "services/file_requests.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/file_commands.h"
#include "fileio/file_handle.h"
#include "fileio/file_names.h"
#include "server/request_buffers.h"
#include "services/open_files.h"
#include "services/request_view.h"
#include "services/txt_requests.h"

namespace talfm {

namespace {

constexpr uint32_t kInfoReplyHeader = 16;
constexpr uint32_t kFileListReplyExtra = 20;
constexpr uint32_t kBlockDataOffset = 16;
constexpr uint32_t kBlockReplyTail = 20;  // a block reply needs its data from 16 and the length word's slack

MutableByteView Reply() {
  std::vector<uint8_t>& m = Task().MessageBuffer;
  return MutableByteView(m.data(), m.size());
}

// A reply of length bytes that the message buffer must hold; false (I81, errno 22) when it cannot.
bool ReplyFits(uint64_t length) { return length <= Task().MessageBuffer.size(); }

// Reads the two names of a rename or copy: the first at 16, the second at 16 + word 3.
bool TwoNames(const RequestView& request, const char*& first, const char*& second) {
  uint32_t offset = 0;
  if (!request.U32(12, offset) || !request.Text(16, first)) return false;
  return request.Text(16 + static_cast<size_t>(offset), second);
}

void CloseBlockFile() {
  TaskLocals& task = Task();
  if (task.BlockFileOpen && task.BlockFile) FileClose(task.BlockFile);
  task.BlockFile = kNoFileHandle;
  task.BlockFileOpen = 0;
}

ErrorCode BlockFailure(int errnoValue) {
  Task().Errno = errnoValue;
  return kErrBlockFile;
}

}  // namespace

ErrorCode TxtCmdSetTerminator() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t kind = 0;
    if (!request.U32(16, kind)) return RequestView::Refuse();
    SetTerminatorCommand(&d, static_cast<uint8_t>(kind));
    return 0;
  });
}

ErrorCode TxtCmdGetInfo() {
  return OnFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    TaskLocals& task = Task();
    uint32_t item = 0;
    if (!request.U32(16, item)) return RequestView::Refuse();
    bool older = !(task.Context.OptionFlags & kOptionNewInfoItems);
    uint32_t asked = item;
    if (older && item == 290) asked = 316;
    if (older && item == 384) asked = 313;
    char* names = task.Context.NameBuffer;
    constexpr size_t kNames = sizeof task.Context.NameBuffer;
    names[0] = 0;
    uint32_t value = 0;
    ErrorCode rc = FileInfoQuery(&d, asked, &value);
    if (rc) return rc;
    names[kNames - 1] = 0;

    if (item == 309 || (older && item == 290)) {
      // The value is the length of the block the query left in the name buffer.
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(value, kNames));
      if (!ReplyFits(n + kInfoReplyHeader)) return RequestView::Refuse();
      BuildShortReply(n + kInfoReplyHeader, item == 309 ? kMsgInfoBlock309 : kMsgInfoBlock290);
      Reply().PutU32(12, value);
      Reply().PutBytes(16, names, n);
    } else if (names[0]) {
      uint32_t n = static_cast<uint32_t>(strnlen(names, kNames - 1));
      if (!ReplyFits(n + 1 + kInfoReplyHeader)) return RequestView::Refuse();
      BuildShortReply(n + 1 + kInfoReplyHeader, kMsgInfoText);
      Reply().PutU32(0, n + kInfoReplyHeader);
      Reply().PutU32(12, value);
      Reply().PutBytes(16, names, n + 1);
    } else {
      BuildShortReply(kInfoReplyHeader, kMsgInfoValue);
      Reply().PutU32(12, value);
    }
    task.ReplyStandard = 0;
    return 0;
  });
}

ErrorCode TxtCmdReopen() {
  return OnFile([](const RequestView&, DataFileDesc& d) -> ErrorCode {
    // Only a suspended file is reopened: reopening an open one would leak its handle.
    if (!(d.OpenMode & kModeSuspended) || d.Handle) return 0;
    return TxtReopen(&d);
  });
}

ErrorCode FileCmdErase() {
  RequestView request;
  uint8_t flags = 0;
  const char* name = nullptr;
  if (!request.U8(12, flags) || !request.Text(13, name)) return RequestView::Refuse();
  return EraseCommand(name, flags);
}

ErrorCode FileCmdRename() {
  RequestView request;
  const char *from = nullptr, *to = nullptr;
  if (!TwoNames(request, from, to)) return RequestView::Refuse();
  return RenameCommand(from, to);
}

ErrorCode FileCmdCopy() {
  RequestView request;
  const char *from = nullptr, *to = nullptr;
  if (!TwoNames(request, from, to)) return RequestView::Refuse();
  return CopyFileCommand(from, to);
}

ErrorCode FileCmdList() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t flags = 0;
  const char* pattern = nullptr;
  if (!request.U32(12, flags) || !request.Text(16, pattern)) return RequestView::Refuse();
  // The pattern lies in the message buffer that the reply is built over: it is copied first.
  std::string name(pattern);
  // Room for the longest record: with long names and directory fields it is longer than the name buffer.
  uint8_t record[kDirEntryRecordLimit];
  int n = DirectoryCommand(name.c_str(), record, sizeof record, flags);
  if (n == 0) return 0;
  if (n < -1) {
    task.Errno = 0;
    return static_cast<ErrorCode>(-n);
  }
  if (n == -1) {
    BuildShortReply(kFileListReplyExtra, kMsgFileListReply);
    Reply().PutU32(12, 0xFFFFFFFFu);
  } else {
    uint32_t length = static_cast<uint32_t>(n) + kFileListReplyExtra;
    if (static_cast<size_t>(n) > sizeof record || !ReplyFits(length)) return RequestView::Refuse();
    BuildShortReply(length, kMsgFileListReply);
    Reply().PutU32(12, static_cast<uint32_t>(n));
    Reply().PutBytes(16, record, static_cast<size_t>(n));
  }
  task.ReplyStandard = 0;
  return 0;
}

ErrorCode FileCmdBlockOpen() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t blockSize = 0;
  uint8_t create = 0;
  const char* text = nullptr;
  if (!request.U32(12, blockSize) || !request.U8(16, create) || !request.Text(17, text)) return RequestView::Refuse();
  CloseBlockFile();
  // A block is read into the message buffer from 16: a size the buffer cannot take is refused (the client grows
  // the buffer with MsgBufferSize first).
  if (static_cast<uint64_t>(blockSize) + kBlockReplyTail > task.MessageBuffer.size()) return BlockFailure(EINVAL);
  task.BlockSize = blockSize;
  // Room for compressing a full block reply.
  uint64_t room = static_cast<uint64_t>(blockSize) + 30;
  room += room / 64 + 27;
  if (task.Context.WorkBufferSize < room && SetWorkBuffer(static_cast<uint32_t>(room)) == 0)
    return BlockFailure(ENOMEM);
  std::string name(text);
  std::replace(name.begin(), name.end(), '\\', '/');
  FileHandle h = create ? FileOpen(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0, 0666)
                        : FileOpen(name.c_str(), O_RDONLY, 0, 0666);
  if (!h) return BlockFailure(errno);
  if (FileSeek(h, 0, SEEK_SET) < 0) {
    int e = errno;
    FileClose(h);
    return BlockFailure(e);
  }
  task.BlockFile = h;
  task.BlockFileOpen = 1;
  return 0;
}

ErrorCode FileCmdBlockRead() {
  TaskLocals& task = Task();
  if (!task.BlockFileOpen) return BlockFailure(EBADF);
  std::vector<uint8_t>& m = task.MessageBuffer;
  // The buffer may have shrunk since the open: a block never runs past it.
  uint64_t room = m.size() > kBlockReplyTail ? m.size() - kBlockReplyTail : 0;
  uint64_t want = std::min<uint64_t>(task.BlockSize, room);
  int64_t got = FileRead(task.BlockFile, m.data() + kBlockDataOffset, want);
  if (got < 0) return BlockFailure(errno);
  uint32_t count = static_cast<uint32_t>(got);
  MutableByteView reply = Reply();
  reply.PutU32(0, count <= 1 ? 20u : count + 19u);
  reply.PutU32(4, kMsgFileBlockData);
  reply.PutU32(12, count);
  if (count == 0) reply.PutU32(16, 0);
  task.ReplyStandard = 0;
  return 0;
}

ErrorCode FileCmdBlockWrite() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t count = 0;
  if (!request.U32(12, count)) return RequestView::Refuse();
  if (static_cast<uint64_t>(count) + kBlockDataOffset > request.length()) return RequestView::Refuse();
  if (!task.BlockFileOpen) return 0;
  int64_t written = FileWrite(task.BlockFile, task.MessageBuffer.data() + kBlockDataOffset, count);
  if (written < 0) return BlockFailure(errno);
  if (static_cast<uint64_t>(written) < count) return BlockFailure(EIO);
  return 0;
}

ErrorCode FileCmdBlockClose() {
  CloseBlockFile();
  return 0;
}

void FileBlockCloseAll() { CloseBlockFile(); }

}  // namespace talfm
