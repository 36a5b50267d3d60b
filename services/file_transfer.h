// Remote file transfer: whole files copied block by block to, from or on the server, with the blocks that are
// already equal found by comparing MD5 digests instead of sending them.
//
// A transfer has at most one source and one destination file per client, kept in one XferContext
// (TaskLocals::Transfer). Either side, or both (a copy on the server), may be a server file. Every request answers
// with its own reply whose word 3 is a small result number (below); a request whose fields do not lie inside its
// frame is answered I81 with errno 22 like every other request of the services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"
#include "fileio/file_handle.h"
#include "fileio/file_info.h"
#include "fileio/file_names.h"
#include "server/md5.h"

namespace talfm {

constexpr uint32_t kMsgXferReadBlock = 0x5500;
constexpr uint32_t kMsgXferCopyBlock = 0x5501;
constexpr uint32_t kMsgXferBlockData = 0x5502;
constexpr uint32_t kMsgXferWriteBlock = 0x5503;
constexpr uint32_t kMsgXferResult = 0x5504;
constexpr uint32_t kMsgXferClose = 0x5505;
constexpr uint32_t kMsgXferOpenSource = 0x5506;
constexpr uint32_t kMsgXferOpenDest = 0x5507;
constexpr uint32_t kMsgXferOpenReply = 0x5508;
constexpr uint32_t kMsgXferSourceDigests = 0x5509;
constexpr uint32_t kMsgXferCompareDigests = 0x550A;
constexpr uint32_t kMsgXferCompareBlocks = 0x550B;
constexpr uint32_t kMsgXferDigests = 0x550C;
constexpr uint32_t kMsgXferDiffers = 0x550D;

constexpr uint32_t kXferOpenReplyLength = 40;
constexpr uint32_t kXferResultLength = 16;
constexpr uint32_t kXferBlockDataExtra = 24;  // reply length = byte count + 24
constexpr uint32_t kXferDigestsLength = 1620;
constexpr uint32_t kXferDiffersLength = 120;
constexpr size_t kXferReplyDataOffset = 20;
constexpr size_t kXferWriteDataOffset = 24;
constexpr size_t kXferDigestsOffset = 24;  // client digests of MsgXferCompareDigests
constexpr size_t kXferSourceNameOffset = 24;
constexpr size_t kXferDestNameOffset = 48;

// Smallest frames: the end of the fixed fields each handler reads.
constexpr uint32_t kXferOpenSourceRequestLength = 24;
constexpr uint32_t kXferOpenDestRequestLength = 48;
constexpr uint32_t kXferBlockRequestLength = 20;
constexpr uint32_t kXferWriteRequestLength = 24;
constexpr uint32_t kXferRunRequestLength = 24;
constexpr uint32_t kXferCloseRequestLength = 20;

// Flags of a transfer: the client's flag word and the two open marks set by the server.
constexpr uint32_t kXferSourceOpen = 0x1;
constexpr uint32_t kXferDestOpen = 0x10;
constexpr uint32_t kXferSkipCompare = 0x100;
constexpr uint32_t kXferSkipWrites = 0x200;
constexpr uint32_t kXferNoTruncate = 0x10000;
constexpr uint32_t kXferSourceReadWrite = 0x20000;
constexpr uint32_t kXferDeleteOnAbandon = 0x40000;
constexpr uint32_t kXferMakeWritable = 0x100000;
constexpr uint32_t kXferAppend = 0x200000;

// Result numbers (word 3 of every transfer reply).
enum XferResult : uint32_t {
  kXferDone = 0,
  kXferSourceOpenFailed = 1,
  kXferDestOpenFailed = 2,
  kXferAlreadyOpen = 3,
  kXferNoMemory = 4,
  kXferNotOpen = 5,
  kXferSourceInfoFailed = 6,
  kXferDestInfoFailed = 7,
  kXferReadFailed = 9,
  kXferWriteShort = 10,
};

constexpr uint32_t kXferMaxDigests = 100;
// A block travels in one message: block size + 24 must stay within the largest frame.
constexpr uint32_t kXferMaxBlockSize = 0xFFFFFF - kXferBlockDataExtra;

struct XferContext {
  FileHandle source;
  FileHandle destination;
  uint32_t flags = 0;
  uint32_t blockSize = 0;
  uint32_t byteCount = 0;     // bytes moved by the last block read, or to be written by the next block write
  uint32_t blockNumber = 0;   // block of the next read or write; a block write advances it
  RepFileInfo sourceInfo;     // read at source open; the client's words at destination open
  RepFileInfo destinationInfo;
  uint64_t writeBase = 0;     // added to every destination position (the old size in append mode)
  uint32_t digestStart = 0;   // first block of the next digest run
  uint32_t blocksRemaining = 0;
  uint8_t digestCount = 0;
  uint8_t digests[kXferMaxDigests][kMd5DigestSize] = {};
  uint8_t differs[kXferMaxDigests] = {};
  char sourceName[kNameLimit] = {};
  char destinationName[kNameLimit] = {};
  uint8_t* blockArea = nullptr;  // blockSize bytes, owned
};

ErrorCode XferCmdOpenSource();
ErrorCode XferCmdOpenDest();
ErrorCode XferCmdReadBlock();
ErrorCode XferCmdCopyBlock();
ErrorCode XferCmdWriteBlock();
ErrorCode XferCmdSourceDigests();
ErrorCode XferCmdCompareDigests();
ErrorCode XferCmdCompareBlocks();
ErrorCode XferCmdClose();

// End of session: a transfer still open is closed as abandoned (its destination is deleted when the client asked
// for that), so that a broken session never leaves a partial copy with the source's mode and times.
void XferCloseAll();

}  // namespace talfm
