// Remote file transfer requests.
#include "services/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/file_info.h"
#include "server/request_buffers.h"
#include "services/request_view.h"

namespace talfm {

namespace {

constexpr uint32_t kServerMarks = kXferSourceOpen | kXferDestOpen;

std::vector<uint8_t>& Buffer() { return Task().MessageBuffer; }
MutableByteView Reply() { return MutableByteView(Buffer().data(), Buffer().size()); }

uint64_t InfoSize(const RepFileInfo& info) { return static_cast<uint64_t>(info.SizeHigh) << 32 | info.SizeLow; }

void SetInfoSize(RepFileInfo& info, uint64_t size) {
  info.SizeLow = static_cast<uint32_t>(size);
  info.SizeHigh = static_cast<uint32_t>(size >> 32);
}

// --- Replies ---

void AnswerResult(uint32_t result) {
  BuildShortReply(kXferResultLength, kMsgXferResult);
  Reply().PutU32(12, result);
  Task().ReplyStandard = 0;
}

void AnswerOpen(uint32_t result, const RepFileInfo* info) {
  BuildShortReply(kXferOpenReplyLength, kMsgXferOpenReply);
  Reply().PutU32(12, result);
  if (result == kXferDone && info) PutFileInfo(Reply(), 16, *info);
  Task().ReplyStandard = 0;
}

// The block data reply; the data (count bytes) is already at offset 20.
void AnswerBlockData(uint32_t result, uint32_t count) {
  MutableByteView v = Reply();
  uint32_t length = count + kXferBlockDataExtra;
  v.PutU32(0, length);
  v.PutU32(4, kMsgXferBlockData);
  v.PutU32(8, 0);
  v.PutU32(12, result);
  v.PutU32(16, count);
  v.PutU32(kXferReplyDataOffset + count, 0);
  Task().ReplyStandard = 0;
}

void AnswerDigests(uint32_t result, const XferContext* x) {
  BuildShortReply(kXferDigestsLength, kMsgXferDigests);
  MutableByteView v = Reply();
  v.PutU32(12, result);
  uint32_t count = x ? x->digestCount : 0;
  v.PutU32(16, count);
  if (count) v.PutBytes(kXferReplyDataOffset, &x->digests[0][0], static_cast<size_t>(count) * kMd5DigestSize);
  Task().ReplyStandard = 0;
}

void AnswerDiffers(uint32_t result, const XferContext* x) {
  BuildShortReply(kXferDiffersLength, kMsgXferDiffers);
  MutableByteView v = Reply();
  v.PutU32(12, result);
  uint32_t count = x ? x->digestCount : 0;
  v.PutU32(16, count);
  if (count) v.PutBytes(kXferReplyDataOffset, x->differs, count);
  Task().ReplyStandard = 0;
}

// --- The context ---

XferContext* NewContext(uint32_t blockSize) {
  if (blockSize == 0 || blockSize > kXferMaxBlockSize) return nullptr;
  XferContext* x = new (std::nothrow) XferContext();
  if (!x) return nullptr;
  x->blockArea = new (std::nothrow) uint8_t[blockSize]();
  if (!x->blockArea) {
    delete x;
    return nullptr;
  }
  x->blockSize = blockSize;
  return x;
}

void FreeContext(XferContext* x) {
  if (!x) return;
  if (Task().Transfer == x) Task().Transfer = nullptr;
  delete[] x->blockArea;
  delete x;
}

// The server path of a client's name: backslashes made slashes, the base directory in front. False when the name
// is empty or does not fit.
bool ServerName(const char* clientName, char (&out)[kNameLimit]) {
  size_t n = std::strlen(clientName);
  if (n == 0 || n >= kNameLimit) {
    errno = n ? ENAMETOOLONG : ENOENT;
    return false;
  }
  std::memcpy(out, clientName, n + 1);
  for (char* p = out; *p; ++p)
    if (*p == '\\') *p = '/';
  PrefixBaseDir(out, sizeof out);
  return true;
}

void CloseSource(XferContext* x) {
  if (!(x->flags & kXferSourceOpen)) return;
  x->flags &= ~kXferSourceOpen;
  FileClose(x->source);
  x->source = kNoFileHandle;
}

// Finishes the destination once. A completed copy takes the source's mode and times; an abandoned one is deleted
// when the client asked for that. The result of a completed copy: done; 10 when its close failed (the data may
// not be on disk); 7 when its mode or times could not be applied. The errno of the failure goes to the task.
uint32_t FinishDestination(XferContext* x, bool abandoned) {
  if (!(x->flags & kXferDestOpen)) return kXferDone;
  x->flags &= ~kXferDestOpen;
  uint32_t result = kXferDone;
  int failure = 0;
  if (!abandoned) {
    if (FileChmod(x->destination, x->sourceInfo) != 0) {
      result = kXferDestInfoFailed;
      failure = errno;
    }
    if (FileClose(x->destination) != 0) {
      result = kXferWriteShort;
      failure = errno;
    } else if (SetFileTimesFromAttr(x->destinationName, x->sourceInfo) != 0 && result == kXferDone) {
      result = kXferDestInfoFailed;
      failure = errno;
    }
  } else {
    FileClose(x->destination);
    if (x->flags & kXferDeleteOnAbandon) FileUnlink(x->destinationName);
  }
  x->destination = kNoFileHandle;
  if (result != kXferDone) Task().Errno = failure;
  return result;
}

uint32_t CloseTransfer(bool abandoned) {
  XferContext* x = Task().Transfer;
  if (!x) return kXferDone;
  CloseSource(x);
  uint32_t result = FinishDestination(x, abandoned);
  FreeContext(x);
  return result;
}

// --- Block I/O ---

// Reads up to length bytes at position: the bytes read (fewer only at the end of the file), or -1.
int64_t ReadAt(FileHandle handle, uint64_t position, uint8_t* buffer, uint32_t length) {
  if (position > static_cast<uint64_t>(INT64_MAX)) return 0;
  if (FileSeek(handle, position, SEEK_SET) < 0) return -1;
  uint32_t done = 0;
  while (done < length) {
    int64_t n = FileRead(handle, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

uint64_t SourcePosition(const XferContext* x, uint64_t block) { return block * x->blockSize; }

// Destination positions are block positions after the write base; false when one would not be a file position.
bool DestinationPosition(const XferContext* x, uint64_t block, uint32_t length, uint64_t& out) {
  uint64_t offset = block * x->blockSize;
  if (offset > static_cast<uint64_t>(INT64_MAX) - x->writeBase) return false;
  out = x->writeBase + offset;
  return out <= static_cast<uint64_t>(INT64_MAX) - length;
}

// Writes byteCount bytes of data at the current block of the destination.
uint32_t WriteDestination(XferContext* x, const uint8_t* data) {
  if ((x->flags & kXferSkipWrites) || !(x->flags & kXferDestOpen)) return kXferDone;
  uint64_t position = 0;
  if (!DestinationPosition(x, x->blockNumber, x->byteCount, position)) return kXferWriteShort;
  if (FileSeek(x->destination, position, SEEK_SET) < 0) return kXferWriteShort;
  int64_t n = x->byteCount ? FileWrite(x->destination, data, x->byteCount) : 0;
  if (n != static_cast<int64_t>(x->byteCount)) return kXferWriteShort;
  ++x->blockNumber;
  return kXferDone;
}

// Digests the source's whole blocks from the digest start, at most 100 and at most the blocks remaining.
void RunSourceDigests(XferContext* x) {
  x->digestCount = 0;
  if (!(x->flags & kXferSourceOpen)) return;
  uint32_t run = x->blocksRemaining < kXferMaxDigests ? x->blocksRemaining : kXferMaxDigests;
  for (uint32_t i = 0; i < run; ++i) {
    uint64_t block = static_cast<uint64_t>(x->digestStart) + i;
    if (ReadAt(x->source, SourcePosition(x, block), x->blockArea, x->blockSize) != x->blockSize) break;
    Md5Digest(x->blockArea, x->blockSize, x->digests[i]);
    ++x->digestCount;
  }
}

// Compares the digests held with the server's own digests of the destination's blocks. A block is reported equal
// only when the destination holds it in full and its digest matches; without a comparison every block differs.
void CompareDestination(XferContext* x) {
  if ((x->flags & kXferSkipCompare) || !(x->flags & kXferDestOpen)) {
    std::memset(x->differs, 1, x->digestCount);
  } else {
    uint32_t compared = 0;
    uint8_t digest[kMd5DigestSize];
    for (; compared < x->digestCount; ++compared) {
      uint64_t position = 0;
      if (!DestinationPosition(x, static_cast<uint64_t>(x->digestStart) + compared, x->blockSize, position)) break;
      if (ReadAt(x->destination, position, x->blockArea, x->blockSize) != x->blockSize) break;
      Md5Digest(x->blockArea, x->blockSize, digest);
      x->differs[compared] = std::memcmp(digest, x->digests[compared], kMd5DigestSize) != 0;
    }
    x->digestCount = static_cast<uint8_t>(compared);
    x->digestStart += compared;
  }
  if (x->digestCount >= kXferMaxDigests)
    x->blocksRemaining -= x->blocksRemaining < x->digestCount ? x->blocksRemaining : x->digestCount;
  else
    x->blocksRemaining = 0;
}

// True when the open destination names the same file as the open source: opening it truncated would destroy
// the source.
bool SameAsSource(const XferContext* x, const char* destination) {
  if (!(x->flags & kXferSourceOpen)) return false;
  struct stat s {}, d {};
  if (FileStat(x->source, &s) != 0 || ::stat(destination, &d) != 0) return false;
  return s.st_dev == d.st_dev && s.st_ino == d.st_ino;
}

}  // namespace

ErrorCode XferCmdOpenSource() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t flags = 0, blockSize = 0;
  const char* name = nullptr;
  if (!request.U32(16, flags) || !request.U32(20, blockSize) || !request.Text(kXferSourceNameOffset, name))
    return RequestView::Refuse();
  if (task.Transfer) {
    AnswerOpen(kXferAlreadyOpen, nullptr);
    return 0;
  }
  XferContext* x = NewContext(blockSize);
  if (!x) {
    AnswerOpen(kXferNoMemory, nullptr);
    return 0;
  }
  x->flags = (flags & ~kServerMarks) | kXferSourceOpen;
  uint32_t result = kXferDone;
  if (!ServerName(name, x->sourceName)) {
    result = kXferSourceOpenFailed;
  } else {
    if (x->flags & kXferSourceReadWrite) x->source = FileOpen(x->sourceName, O_RDWR, 0, 0666);
    if (!x->source) x->source = FileOpen(x->sourceName, O_RDONLY, 0, 0666);
    if (!x->source) {
      result = kXferSourceOpenFailed;
    } else if (FileGetInfo(x->source, x->sourceInfo) != 0) {
      FileClose(x->source);
      x->source = kNoFileHandle;
      result = kXferSourceInfoFailed;
    }
  }
  if (result != kXferDone) {
    task.Errno = errno;
    FreeContext(x);
    AnswerOpen(result, nullptr);
    return 0;
  }
  task.Transfer = x;
  AnswerOpen(kXferDone, &x->sourceInfo);
  return 0;
}

ErrorCode XferCmdOpenDest() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t flags = 0, blockSize = 0, info[6] = {};
  const char* name = nullptr;
  if (!request.U32(16, flags) || !request.U32(44, blockSize) || !request.Text(kXferDestNameOffset, name))
    return RequestView::Refuse();
  for (size_t i = 0; i < 6; ++i)
    if (!request.U32(20 + 4 * i, info[i])) return RequestView::Refuse();

  XferContext* x = task.Transfer;
  if (x && (x->flags & kXferDestOpen)) {
    // One destination per transfer: a second one would lose the first one's handle.
    AnswerOpen(kXferAlreadyOpen, nullptr);
    return 0;
  }
  if (!x) {
    x = NewContext(blockSize);
    if (!x) {
      AnswerOpen(kXferNoMemory, nullptr);
      return 0;
    }
    x->flags = flags & ~kServerMarks;
    task.Transfer = x;
  }
  x->sourceInfo = RepFileInfo{info[0], info[1], info[2], info[3], info[4], info[5]};

  uint32_t result = kXferDone;
  if (!ServerName(name, x->destinationName)) {
    result = kXferDestOpenFailed;
  } else if (SameAsSource(x, x->destinationName)) {
    errno = EINVAL;
    result = kXferDestOpenFailed;
  } else {
    x->flags |= kXferDestOpen;
    int openFlags = O_RDWR;
    if (!(x->flags & (kXferNoTruncate | kXferAppend))) openFlags |= O_TRUNC;
    // A file that this open creates is told from one that was there: only a created one is made writable, on
    // its descriptor, so that the flag never changes the mode of an existing file or of a link's target.
    bool created = false;
    x->destination = FileOpen(x->destinationName, openFlags | O_CREAT | O_EXCL, 0, 0666);
    if (x->destination) created = true;
    else if (errno == EEXIST) x->destination = FileOpen(x->destinationName, openFlags | O_CREAT, 0, 0666);
    if (!x->destination) {
      result = kXferDestOpenFailed;
    } else if (created && (x->flags & kXferMakeWritable) && SetFileWritable(FileDescriptor(x->destination)) != 0) {
      result = kXferDestOpenFailed;
    } else if (FileGetInfo(x->destination, x->destinationInfo) != 0) {
      result = kXferDestInfoFailed;
    } else if (!(x->flags & kXferAppend)) {
      x->writeBase = 0;
      uint64_t sourceSize = InfoSize(x->sourceInfo);
      if (InfoSize(x->destinationInfo) > sourceSize) {
        // A destination that stayed longer than the copy is cut to it; one that cannot be cut is not a copy.
        if (FileTruncate(x->destination, sourceSize) != 0)
          result = kXferDestOpenFailed;
        else
          SetInfoSize(x->destinationInfo, sourceSize);
      }
    } else {
      x->writeBase = InfoSize(x->destinationInfo);
    }
    if (result != kXferDone && x->destination) {
      FileClose(x->destination);
      x->destination = kNoFileHandle;
    }
  }
  if (result != kXferDone) {
    task.Errno = errno;
    x->flags &= ~kXferDestOpen;
    CloseSource(x);
    FreeContext(x);
    AnswerOpen(result, nullptr);
    return 0;
  }
  AnswerOpen(kXferDone, &x->destinationInfo);
  return 0;
}

ErrorCode XferCmdReadBlock() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t block = 0;
  if (!request.U32(16, block)) return RequestView::Refuse();
  XferContext* x = task.Transfer;
  if (!x) {
    AnswerBlockData(kXferNotOpen, 0);
    return 0;
  }
  x->blockNumber = block;
  x->byteCount = 0;
  if (!(x->flags & kXferSourceOpen)) {
    AnswerBlockData(kXferDone, 0);
    return 0;
  }
  // The block goes straight into the reply; the client grows the buffer to the block size first.
  if (static_cast<uint64_t>(x->blockSize) + kXferBlockDataExtra > Buffer().size()) {
    AnswerBlockData(kXferReadFailed, 0);
    return 0;
  }
  int64_t n = ReadAt(x->source, SourcePosition(x, block), Buffer().data() + kXferReplyDataOffset, x->blockSize);
  if (n < 0) {
    task.Errno = errno;
    AnswerBlockData(kXferReadFailed, 0);
    return 0;
  }
  x->byteCount = static_cast<uint32_t>(n);
  AnswerBlockData(kXferDone, x->byteCount);
  return 0;
}

ErrorCode XferCmdCopyBlock() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t block = 0;
  if (!request.U32(16, block)) return RequestView::Refuse();
  XferContext* x = task.Transfer;
  if (!x) {
    AnswerResult(kXferNotOpen);
    return 0;
  }
  x->blockNumber = block;
  x->byteCount = 0;
  int64_t n = (x->flags & kXferSourceOpen) ? ReadAt(x->source, SourcePosition(x, block), x->blockArea, x->blockSize)
                                           : -1;
  if (n < 0) {
    // Without a source there is nothing to copy: never answered as a copied block.
    task.Errno = (x->flags & kXferSourceOpen) ? errno : EBADF;
    AnswerResult(kXferReadFailed);
    return 0;
  }
  x->byteCount = static_cast<uint32_t>(n);
  uint32_t result = WriteDestination(x, x->blockArea);
  if (result != kXferDone) task.Errno = errno;
  AnswerResult(result);
  return 0;
}

ErrorCode XferCmdWriteBlock() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t block = 0, count = 0;
  if (!request.U32(16, block) || !request.U32(20, count)) return RequestView::Refuse();
  // The data must be in the frame: a count beyond it is refused before anything is written.
  if (static_cast<uint64_t>(kXferWriteDataOffset) + count > request.length()) return RequestView::Refuse();
  XferContext* x = task.Transfer;
  if (!x) {
    AnswerResult(kXferNotOpen);
    return 0;
  }
  x->blockNumber = block;
  if (count > x->blockSize) {
    // More than one block would overwrite the next one.
    x->byteCount = 0;
    task.Errno = EINVAL;
    AnswerResult(kXferWriteShort);
    return 0;
  }
  x->byteCount = count;
  uint32_t result = WriteDestination(x, Buffer().data() + kXferWriteDataOffset);
  if (result != kXferDone) task.Errno = errno;
  AnswerResult(result);
  return 0;
}

ErrorCode XferCmdSourceDigests() {
  RequestView request;
  uint32_t first = 0, count = 0;
  if (!request.U32(16, first) || !request.U32(20, count)) return RequestView::Refuse();
  XferContext* x = Task().Transfer;
  if (!x) {
    AnswerDigests(kXferNotOpen, nullptr);
    return 0;
  }
  x->digestStart = first;
  x->blocksRemaining = count;
  RunSourceDigests(x);
  AnswerDigests(kXferDone, x);
  return 0;
}

ErrorCode XferCmdCompareDigests() {
  RequestView request;
  uint32_t first = 0, count = 0;
  if (!request.U32(16, first) || !request.U32(20, count)) return RequestView::Refuse();
  // At most 100 digests, all of them inside the frame.
  if (count > kXferMaxDigests ||
      static_cast<uint64_t>(kXferDigestsOffset) + static_cast<uint64_t>(count) * kMd5DigestSize > request.length())
    return RequestView::Refuse();
  XferContext* x = Task().Transfer;
  if (!x) {
    AnswerDiffers(kXferNotOpen, nullptr);
    return 0;
  }
  x->digestStart = first;
  x->digestCount = static_cast<uint8_t>(count);
  std::memcpy(x->digests, Buffer().data() + kXferDigestsOffset, static_cast<size_t>(count) * kMd5DigestSize);
  CompareDestination(x);
  AnswerDiffers(kXferDone, x);
  return 0;
}

ErrorCode XferCmdCompareBlocks() {
  RequestView request;
  uint32_t first = 0, count = 0;
  if (!request.U32(16, first) || !request.U32(20, count)) return RequestView::Refuse();
  XferContext* x = Task().Transfer;
  if (!x) {
    AnswerDiffers(kXferNotOpen, nullptr);
    return 0;
  }
  x->digestStart = first;
  x->blocksRemaining = count;
  RunSourceDigests(x);
  CompareDestination(x);
  AnswerDiffers(kXferDone, x);
  return 0;
}

ErrorCode XferCmdClose() {
  RequestView request;
  uint32_t how = 0;
  if (!request.U32(16, how)) return RequestView::Refuse();
  AnswerResult(CloseTransfer((how & 1) != 0));
  return 0;
}

void XferCloseAll() { CloseTransfer(true); }

}  // namespace talfm
