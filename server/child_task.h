// The child task: one per client connection, from the listener's hand-over until the client logs off, the
// connection breaks or the server stops it.
//
// ChildTaskMain reads the per-connection settings, binds the task's engine context, sends the hello and runs the
// request loop: receive a request, call the handler of its code (request_table.h), send the reply. The reply tail
// sends MsgOk for a handler result 0, MsgError for any other result, or the handler's own reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"
#include "server/listener.h"
#include "server/request_buffers.h"

namespace talfm {

// Reply codes and layouts of the child.
constexpr uint32_t kMsgLogoff = 0x5003;
constexpr uint32_t kMsgLogon = 0x5007;
constexpr uint32_t kMsgKeepalive = 0x5008;
constexpr uint32_t kMsgSetProgramName = 0x5009;
constexpr uint32_t kMsgNoop = 0x500A;
constexpr uint32_t kMsgLongKeepalive = 0x5010;
constexpr uint32_t kMsgGetTime = 0x5014;
constexpr uint32_t kMsgTimeReply = 0x5015;
constexpr uint32_t kMsgFilepi = 0x5067;
constexpr uint32_t kMsgUnFilepi = 0x5068;
constexpr uint32_t kMsgHello = 0x5103;
constexpr uint32_t kMsgBufferSize = 0x5104;

constexpr uint32_t kMsgErrorLength = 356;
constexpr uint32_t kMsgHelloLength = 68;
constexpr uint32_t kMsgTimeReplyLength = 32;
constexpr uint32_t kMsgBufferSizeLength = 16;
constexpr size_t kErrorTextOffset = 20;
constexpr size_t kErrorFileTextOffset = 53;
constexpr size_t kErrorFileTextSize = 300;

constexpr uint32_t kHelloVersion = 9106;
constexpr uint32_t kHelloWord4 = 109;
constexpr uint32_t kHelloBaseFlags = 0xF951;
constexpr uint32_t kHelloSubstitutionOff = 0x10000;
constexpr uint32_t kHelloKeepalive = 0x80;
constexpr uint32_t kHelloRecovery = 0x200;
constexpr uint32_t kHelloLongTimeout = 0x400;
constexpr uint32_t kHelloConnectionKey = 0x2;
constexpr uint32_t kHelloUserKeyFile = 0x4;


// Defaults of FM_SESSIONMEMORY (message buffers of one session) and FM_TXMEMORY (transaction pool of one task), MB.
constexpr uint64_t kDefaultSessionMemoryMb = 16;
constexpr uint64_t kDefaultTxMemoryMb = 64;

// TaskState values of a child.
enum ChildTaskState : uint32_t {
  kStateEntered = 1,
  kStateCounted = 5,
  kStateBound = 10,
  kStateHelloSent = 20,
  kStateWaiting = 21,
  kStateStopCheck = 22,
  kStateRequestTaken = 23,
  kStateLoopLeft = 40,
  kStateClosingFiles = 50,
  kStateReleasing = 60,
  kStateEnding = 999,
};

// One entry of the child debug table (FM_DEBUGDATA). The child writes its state into its entry as it goes, so that
// the debug dump never reads another task's own records.
struct ChildStatusSlot {
  std::atomic<uint32_t> currentStart{0};  // start time of the current request; 0 = slot not in use
  std::atomic<uint32_t> previousStart{0};
  std::atomic<uint32_t> taskState{0};
  std::atomic<uint32_t> lastCommand{0};
  std::atomic<uint32_t> currentCommand{0};
  char text[260] = {};  // the file an open handler is looking for (SetChildStatusText)
};

// The debug table of MaxConnections entries (created by the start-up when FM_DEBUGDATA is present).
void CreateChildDebugTable(uint32_t entries);
bool ChildDebugTableExists();
uint32_t ChildDebugTableSize();
ChildStatusSlot* ChildDebugSlot(uint32_t index);
// Text of the calling child's debug entry, and a copy of an entry's text for the dump.
void CopyChildStatusText(uint32_t index, char* out, size_t size);

// Process-wide child settings read again at every child start (the last value read is in force for all).
uint32_t LongKeepaliveSeconds();

// The thread entry of a child: runs ChildTaskMain on the listener's start record; never returns to its caller's
// code (the thread ends).
void* ChildThreadEntry(void* startRecord);
void ChildTaskMain(const ChildStartRecord& start);

// The process's active child count, changed under the child mutex, never below 0. A new maximum is reported to the
// admin interface (field 120).
int32_t AdjustActiveChildren(int32_t delta);
int32_t ActiveChildren();

// Sets the child's TaskState (and its debug entry).
void SetTaskState(uint32_t state);

// Replaces the MessageBuffer by one of the size in word 3 of the current message: 0 ok, 1 failed.
int GrowMessageBuffer();



// Closes everything the client left open (session hooks of request_table.h).
void CloseAllFiles();

// Text of bytes 53- of MsgError: the failure's file name, and " | " with the client's address.
void FileAndClientText(char* out, size_t size);
// Logs the file and extended-error lines of a failure.
void LogFailedFile();
// Builds MsgTimeReply in the message buffer; 0.
ErrorCode SendServerTime();

// Builds MsgError in the message buffer: result, errno value, ExtendedErrorText and the file-and-client text.
// Word 3 of MsgError for a handler result: ErrorCodes as they are, small negative results (-1 .. -255) widened to
// 32 bits.
uint32_t ResultWord(ErrorCode result);
void BuildMsgError(ErrorCode result, int errnoValue);


}  // namespace talfm
