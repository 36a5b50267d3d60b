/*
 * Carries the admin connection over TCP, from the first logon frame to the end of the session. A
 * listener task greets a client, reads one frame and passes the socket to a new child task, which
 * checks the user, sends a hello and then answers requests one at a time; the main port can start
 * the same kind of child. Both work on per-task state: one message buffer, a scratch buffer for
 * packing, the session keys and a failure flag. AdmAllocBuffers has to come before framing.
 * Sending packs and then enciphers, receiving undoes this in reverse, and a recorded socket
 * failure stops further traffic until the flag is reset.
 */
#include "adminwire/admin_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "admin/admin_slots.h"
#include "admin/server_log.h"
#include "adminwire/admin_query.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/key_context.h"
#include "core/key_settings.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "core/task_locals.h"
#include "fileio/task_context.h"
#include "server/listener.h"
#include "server/logon_security.h"
#include "server/net_util.h"
#include "server/signals.h"
#include "server/transport.h"

namespace talfm {

namespace {

constexpr size_t kBufferStep = 1024;
constexpr uint32_t kAdmMinFrame = 8;  // word 0 and the code
// Accept and receive failures share one count, which returns to zero as soon as a logon frame
// arrives whole, so the limit concerns failures in a row.
constexpr uint32_t kListenerErrorLimit = 2048;
constexpr unsigned kIdleTurnLimit = 100;
constexpr int kListenerReceiveMs = 10000;

// Gate for admin logons on the main port: it stays false until AdmPrepareMainPortLogon has loaded
// the key.
std::atomic<bool> g_mainPortKeyLoaded{false};

// Travels on the heap from AdmChildStart to AdminChildTask, which copies it and deletes it before
// doing anything else.
struct ChildStartData {
  uint32_t clientVersion = 0;
  int socket = -1;
  uint32_t slot = 0;
  uint64_t adminUserKey = 0;
};

// The configured value of a key, copied (the lookup's buffer is reused by the next lookup).
bool ConfigValue(const char* name, std::string& value) {
  const char* text = GetConfigValue(name);
  if (!text) return false;
  value = text;
  return true;
}

// ADMIN_PORTNUM (atol, 16 bits), default 52101.
uint16_t AdminPort() {
  std::string text;
  if (!ConfigValue("ADMIN_PORTNUM", text)) return kAdmDefaultPort;
  return static_cast<uint16_t>(std::atol(text.c_str()));
}

// SetAdminKey with ADMIN_PUBLIC (an absent setting keeps the built-in key).
int LoadAdminPublicKey() {
  std::string text;
  bool present = ConfigValue("ADMIN_PUBLIC", text);
  return SetAdminKey(present ? text.c_str() : nullptr, 1);
}

// The result of GetU32 is not looked at, so where it stores nothing the caller gets 0. Callers
// check the message size themselves where a missing word matters.
uint32_t Word(ByteView view, size_t offset) {
  uint32_t value = 0;
  view.GetU32(offset, value);
  return value;
}

// The message in the admin buffer, as long as its length word says (never beyond the buffer).
ByteView ReceivedMessage() {
  // The view points into the task's buffer. AdmAllocBuffers replaces that storage and the next
  // send or receive overwrites it, so whatever is needed later has to be copied out first.
  TaskLocals& task = Task();
  ByteView all(task.AdminMessage.data(), task.AdminMessage.size());
  size_t length = Word(all, 0) & kAdmLengthMask;
  return ByteView(task.AdminMessage.data(), std::min(length, task.AdminMessage.size()));
}

// The text of bytes [offset, offset + length) up to its first NUL.
std::string TextIn(ByteView view, size_t offset, size_t length) {
  // Tested first because view.size() - offset is unsigned and would wrap to a huge length for an
  // offset beyond the end.
  if (offset >= view.size()) return std::string();
  length = std::min(length, view.size() - offset);
  const char* p = reinterpret_cast<const char*>(view.data() + offset);
  return std::string(p, strnlen(p, length));
}

// Receives exactly length bytes with ChildReceive. 1; 0 failed (recorded).
int ReceiveAll(int socket, uint8_t* into, size_t length, int guardedWait) {
  size_t got = 0;
  while (got < length) {
    ssize_t r = ChildReceive(socket, into + got, length - got, guardedWait);
    if (r < 0) {
      AdmSocketError(errno, kFailMsgRecv);
      return 0;
    }
    if (r == 0) {
      // A receive of 0 bytes means the peer closed the connection. Recording it as a failure is
      // what makes ServeAdminClient leave its loop.
      AdmSocketError(kSockErrPeerClosed, kFailMsgClosed);
      return 0;
    }
    got += static_cast<size_t>(r);
  }
  return 1;
}

// Deciphers, counts and unpacks the frame of length bytes that lies in the admin buffer.
void FinishReceivedFrame(size_t length) {
  TaskLocals& task = Task();
  task.AdminBytesReceived += static_cast<uint32_t>(length);
  // The length word travels in clear, so the cipher starts at byte 4. It has to run before
  // AdmDecompress, because the sender packed first and enciphered afterwards.
  SessionCipher(kSessionDecipher, task.AdminMessage.data() + 4, length - 4, task.AdminKeys);
  AdmDecompress();
  AdmPostTraffic();
}

}  // namespace

AdminProtocolDelays& GetAdminProtocolDelays() {
  static AdminProtocolDelays delays;
  return delays;
}

// --- Buffers ---

int AdmAllocBuffers(size_t size) {
  if (size > kAdmMaxBufferSize) return 0;
  // Rounds up to whole steps with one step as the minimum: 1500 gives (1500 + 1023) / 1024 = 2
  // steps, so 2048 bytes, and 0 gives 1024.
  size_t rounded = std::max(kBufferStep, (size + kBufferStep - 1) / kBufferStep * kBufferStep);
  // Room for the compressor's worst case as well, so that packing a full buffer can never overrun.
  size_t compressSize = std::max(rounded + rounded / 64 + 19, CompressBound(rounded) + 8);
  TaskLocals& task = Task();
  try {
    // Both vectors are built before either is swapped in. If memory runs out the old pair stays in
    // use, so the caller can still send an error message. On success the old message is gone and
    // the new buffer is zeroed.
    std::vector<uint8_t> message(rounded, 0);
    std::vector<uint8_t> compress(compressSize, 0);
    task.AdminMessage.swap(message);
    task.AdminCompress.swap(compress);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

// Swapping with an empty vector gives the memory back, which clear() would not do. Afterwards
// AdmRecv and FetchSockMsg return 0 until new buffers are allocated.
void AdmFreeBuffers() {
  TaskLocals& task = Task();
  std::vector<uint8_t>().swap(task.AdminMessage);
  std::vector<uint8_t>().swap(task.AdminCompress);
}

MutableByteView AdmMessage() {
  TaskLocals& task = Task();
  return MutableByteView(task.AdminMessage.data(), task.AdminMessage.size());
}

// --- Framing ---

size_t AdmCompress() {
  // Returns the number of bytes to send, or 0 when the length word is below the minimum or beyond
  // the buffer. When packing fails or does not pay, the message is left as it was and its plain
  // length is returned.
  TaskLocals& task = Task();
  std::vector<uint8_t>& m = task.AdminMessage;
  uint32_t length = Word(ByteView(m.data(), m.size()), 0) & kAdmLengthMask;
  if (length < kAdmMinFrame || length > m.size()) return 0;
  if (task.AdminCompress.size() < CompressBound(length) + 4) return length;
  size_t packed = 0;
  if (MsgCompress(m.data() + 4, length - 4, task.AdminCompress.data() + 4, task.AdminCompress.size() - 4, packed) != 0)
    return length;
  // Packing has to save at least one byte. A 100-byte frame packed to 96 bytes would again be 100
  // with its length word and goes out plain; packed to 95 it goes out as 99 with the compressed
  // flag set.
  if (packed + 4 >= length) return length;
  std::memcpy(m.data() + 4, task.AdminCompress.data() + 4, packed);
  uint32_t frame = static_cast<uint32_t>(packed + 4);
  MutableByteView(m.data(), m.size()).PutU32(0, kAdmFrameCompressed | frame);
  return frame;
}

void AdmDecompress() {
  TaskLocals& task = Task();
  std::vector<uint8_t>& m = task.AdminMessage;
  MutableByteView view(m.data(), m.size());
  uint32_t word0 = 0;
  view.GetU32(0, word0);
  uint32_t length = word0 & kAdmLengthMask;
  if (!(word0 & kAdmFrameCompressed)) {
    // Word 0 is written back without its flag bits, as on the packed path below, so later readers
    // find a plain length there.
    view.PutU32(0, length);
    return;
  }
  size_t produced = 0;
  bool ok = length >= 4 && length <= m.size() && task.AdminCompress.size() >= length;
  if (ok) {
    // The packed bytes move to the scratch buffer first, because the unpacked text is written over
    // the place where they lay.
    std::memcpy(task.AdminCompress.data(), m.data(), length);
    ok = MsgDecompress(task.AdminCompress.data() + 4, length - 4, m.data() + 4, m.size() - 4, produced) == 0 &&
         produced + 4 >= kAdmMinFrame;
  }
  if (!ok) {
    // The bad frame becomes a 12-byte error message instead of a failed receive. The stream is
    // still in step, so a child drops this one message and reads on, while the listener refuses it
    // as an unknown logon.
    view.PutU32(0, 12);
    view.PutU32(4, kMsgAdmError);
    view.PutU32(8, kAdmErrDecompress);
    return;
  }
  view.PutU32(0, static_cast<uint32_t>(produced + 4));
}

// Marks the connection as failed for the current task; AdmSend and AdmRecv then return 0 at once.
// The socket is not closed here, it stays with the caller.
void AdmSocketError(int number, int type) {
  TaskLocals& task = Task();
  task.ConnectionFailed = 1;
  task.SocketErrorNumber = number;
  task.SocketFailureType = type;
  LogPrintf(kLogLevel0, "Admin Child fsocketErr: (%d) Type: (%d) ThreadID: (%8x)...", number, type, CurrentTaskId());
}

int AdmSend(int socket) {
  TaskLocals& task = Task();
  if (task.ConnectionFailed) return 0;
  // Packing has to come before the cipher, since enciphered bytes hardly compress. Both work in
  // place, so after a send the buffer holds the bytes as sent, and a message has to be built anew
  // before it can be sent again.
  size_t length = AdmCompress();
  if (length == 0) return 0;  // a message that does not fit its buffer is never sent
  SessionCipher(kSessionEncipher, task.AdminMessage.data() + 4, length - 4, task.AdminKeys);
  // Counts the bytes as they go on the wire, after packing, and before the send, so a send that
  // fails is counted too.
  task.AdminBytesSent += static_cast<uint32_t>(length);
  if (SendAll(socket, MutableByteView(task.AdminMessage.data(), length)) != 0) {
    AdmSocketError(errno, kFailSend);
    return 0;
  }
  AdmPostTraffic();
  return 1;
}

int AdmSendShort(int socket, uint32_t length, uint32_t code, uint32_t word2) {
  TaskLocals& task = Task();
  if (task.AdminMessage.size() < length || length < kAdmMinFrame) return 0;
  // Clears what an earlier message left behind, so words not set below go out as zero. With length
  // 8 there is no room for word2 and it is ignored.
  std::fill(task.AdminMessage.begin(), task.AdminMessage.begin() + length, 0);
  MutableByteView view = AdmMessage();
  view.PutU32(0, length);
  view.PutU32(4, code);
  if (length >= 12) view.PutU32(8, word2);
  return AdmSend(socket);
}

int AdmRecv(int socket, int guardedWait) {
  TaskLocals& task = Task();
  // A result of 0 has two meanings: the connection failed, which ConnectionFailed shows, or a
  // frame was read past and the connection goes on. Loops over this method have to test the flag
  // to tell them apart.
  if (task.ConnectionFailed || task.AdminMessage.size() < kAdmMinFrame) return 0;
  uint8_t* m = task.AdminMessage.data();
  if (!ReceiveAll(socket, m, 4, guardedWait)) return 0;
  uint32_t length = Word(ByteView(m, 4), 0) & kAdmLengthMask;
  if (length < 4) {
    // Nothing can follow a frame that does not cover its own length word.
    AdmSocketError(kSockErrUnpack, kFailSize);
    return 0;
  }
  if (length > task.AdminMessage.size() || length < kAdmMinFrame) {
    // The frame is read past and dropped, so that the next frame starts where the client put it.
    size_t left = length - 4;
    while (left > 0) {
      size_t piece = std::min(left, task.AdminMessage.size());
      if (!ReceiveAll(socket, m, piece, guardedWait)) return 0;
      left -= piece;
    }
    return 0;
  }
  if (!ReceiveAll(socket, m + 4, length - 4, guardedWait)) return 0;
  FinishReceivedFrame(length);
  return 1;
}

int FetchSockMsg(int socket) {
  TaskLocals& task = Task();
  if (task.AdminMessage.size() < kAdmMinFrame) return 0;
  // A single timed receive has to bring the whole frame, unlike AdmRecv, which collects pieces.
  // This limits how long one client can hold up the listener.
  ssize_t got = RecvWithTimeout(socket, task.AdminMessage.data(), task.AdminMessage.size(), kListenerReceiveMs);
  if (got < 0) {
    AdmSocketError(errno, 5);
    return 0;
  }
  if (got == 0) {
    AdmSocketError(kSockErrPeerClosed, 50);
    return 0;
  }
  if (got < static_cast<ssize_t>(kAdmMinFrame)) return 0;
  uint32_t length = Word(ByteView(task.AdminMessage.data(), 4), 0) & kAdmLengthMask;
  // The length word must equal the number of bytes received, so a partial frame or one with bytes
  // after it is refused. No socket error is recorded then, and the listener logs the number 0.
  if (length != static_cast<size_t>(got)) return 0;
  FinishReceivedFrame(length);
  return 1;
}

// --- The admin child ---

namespace {

// Ends an admin child that was not registered.
void AdmChildAbort(const ChildStartData& start, const char* text) {
  TaskLocals& task = Task();
  // The child has not gone through AdmTaskStarted yet, so the slot is given back by clearing its
  // control word instead of through AdmAdminChildEnded.
  SetSlotControlWord(start.slot, 0);
  if (start.socket >= 0) ::close(start.socket);
  LogPrintf(kLogLevel0, "%s", text);
  AdmFreeBuffers();
  ReleaseContextNames(task.Context);
}

// The admin user logon: the key is checked with the ADMIN_PUBLIC value keyed into set 1 of the connection context.
int AdminUserLogon(uint64_t& userKey) {
  TaskLocals& task = Task();
  // ChildUserLogon works with the task's connection keys. The admin key is lent to it for this one
  // call and the saved context is put back whole afterwards, whether the user is admitted or
  // refused.
  KeyContext saved = task.ConnectionKeys;
  uint8_t block[16];
  MakeKeyBlock(KeyFirstHalf(KeyRole::kAdminPublic), KeySecondHalf(KeyRole::kClientPublic), block);
  LoadKeySet(task.ConnectionKeys, 1, block);
  std::memset(block, 0, sizeof block);
  task.ConnectionKeys.mode = kKeyModeSet1;
  int result = ChildUserLogon(userKey, kAdminSecurity);
  task.ConnectionKeys = saved;
  return result;
}

void AnswerQuery(int socket) {
  TaskLocals& task = Task();
  ByteView m = ReceivedMessage();
  // The fixed part is six words: length, code, selector, field and the lengths of the two texts
  // that follow. A message that is too short, or whose texts do not fit, gets no answer.
  if (m.size() < 24) return;
  uint32_t selector = Word(m, 8), field = Word(m, 12), listLength = Word(m, 16), filterLength = Word(m, 20);
  // Both texts must lie inside the message.
  if (listLength > m.size() - 24 || filterLength > m.size() - 24 - listLength) return;
  std::string fieldList = TextIn(m, 24, listLength);
  std::string filter = TextIn(m, 24 + listLength, filterLength);
  QueueRecord* reply = AdmQuery(selector, static_cast<int32_t>(field), fieldList.c_str(), fieldList.size(),
                                filter.c_str(), filter.size());
  std::string text;
  if (reply) {
    const char* p = reinterpret_cast<const char*>(reply->data.data());
    // The text ends at its first NUL or at the record's length, whichever comes first. It is
    // copied so that the record can be freed here, before the paths below that return early.
    text.assign(p, strnlen(p, std::min<size_t>(reply->length, reply->data.size())));
    AdmQueueFree(reply);
  }
  // Twelve bytes of header, the text and four zero bytes after it: a text of 100 bytes gives a
  // 116-byte frame, with the text in bytes 12 to 111 and a NUL behind it.
  size_t need = text.size() + 16;
  if (need > task.AdminMessage.size()) {
    if (!AdmSendShort(socket, 12, kMsgAdmBufferSize, static_cast<uint32_t>(std::min<size_t>(need, 0xFFFFFFFFu))))
      return;
    // The client has to agree to the larger frame before it is sent; with another answer the
    // result is dropped. The exchange reuses the message buffer, which does no harm because the
    // text is already a separate copy.
    if (!AdmRecv(socket, 1) || Word(ReceivedMessage(), 4) != kMsgAdmOk) return;
    if (!AdmAllocBuffers(need)) {
      AdmSendShort(socket, 12, kMsgAdmError, kAdmErrNoMemory);
      return;
    }
  }
  std::fill(task.AdminMessage.begin(), task.AdminMessage.begin() + need, 0);
  MutableByteView out = AdmMessage();
  out.PutU32(0, static_cast<uint32_t>(need));
  out.PutU32(4, kMsgAdmData);
  out.PutU32(8, static_cast<uint32_t>(text.size()));
  out.PutBytes(12, text.data(), text.size());
  AdmSend(socket);
}

void PostCommand(int socket) {
  ByteView m = ReceivedMessage();
  if (m.size() < 24) return;
  uint32_t command = Word(m, 8), field = Word(m, 12), filterLength = Word(m, 16), argumentLength = Word(m, 20);
  // Each length is compared with the room that is left instead of being added up. The 32-bit sum
  // of 0xFFFFFFF0 and 0x20 would wrap to 0x10 and look small, but here the first comparison alone
  // refuses it.
  if (filterLength > m.size() - 24 || argumentLength > m.size() - 24 - filterLength) return;
  std::string filter = TextIn(m, 24, filterLength);
  std::string argument = TextIn(m, 24 + filterLength, argumentLength);
  AdmPostCommand(command, field, filter.c_str(), filter.size(), argument.c_str(), argument.size());
  // Confirms that the command was handed on, not that it worked; the result of AdmPostCommand is
  // not looked at here.
  AdmSendShort(socket, 8, kMsgAdmOk);
}

void TakeClientId(int socket) {
  ByteView m = ReceivedMessage();
  if (m.size() < 16) return;
  uint32_t first = Word(m, 8), second = Word(m, 12);
  // The text area has to exist just when one of the two lengths is set. A 16-byte message with
  // both at zero is valid: it adds no item and is still acknowledged.
  if ((first || second) &&
      (m.size() < kAdmClientIdTextOffset || first > m.size() - kAdmClientIdTextOffset ||
       second > m.size() - kAdmClientIdTextOffset - first))
    return;
  if (first) AdmAddItem(kItemClientComputer, TextIn(m, kAdmClientIdTextOffset, first).c_str(), nullptr);
  if (second) AdmAddItem(kItemClientUser, TextIn(m, kAdmClientIdTextOffset + first, second).c_str(), nullptr);
  AdmSendShort(socket, 8, kMsgAdmOk);
}

void ServeAdminClient(int socket) {
  TaskLocals& task = Task();
  bool ended = false;
  unsigned idleTurns = 0;
  while (!task.ConnectionFailed && !ended && !Process().force.load()) {
    if (!AdmRecv(socket, 1)) {
      // Failed connections end the loop at its next test, so what is counted here are frames that
      // AdmRecv read past. The 101st in a row makes the task sleep once, which keeps a stream of
      // such frames from using a whole processor.
      if (++idleTurns > kIdleTurnLimit) {
        PauseMs(GetAdminProtocolDelays().idleSleepMs);
        idleTurns = 0;
      }
      continue;
    }
    idleTurns = 0;
    ByteView m = ReceivedMessage();
    switch (Word(m, 4)) {
      case kMsgAdmQuery: AnswerQuery(socket); break;
      case kMsgAdmEnd: ended = true; break;
      case kMsgAdmCommand: PostCommand(socket); break;
      case kMsgAdmBufferSize:
        // The new size is read from the message before AdmAllocBuffers replaces the buffer, and m
        // must not be used after that. On failure the old buffer is still there to carry the error
        // answer.
        if (m.size() >= 12 && AdmAllocBuffers(Word(m, 8))) AdmSendShort(socket, 8, kMsgAdmOk);
        else AdmSendShort(socket, 12, kMsgAdmError, kAdmErrNoMemory);
        break;
      case kMsgAdmClientId: TakeClientId(socket); break;
      default: break;  // 4006 of a failed decompression and every unknown code: no answer
    }
  }
}

void* AdminChildTask(void* argument) {
  // Copied and freed at once, so none of the early returns below has to release the start data.
  ChildStartData start = *static_cast<ChildStartData*>(argument);
  delete static_cast<ChildStartData*>(argument);
  TaskLocals& task = Task();
  // The fault handler closes the child's socket.
  task.Connection.socket = start.socket;
  SetTaskFaultHandler(AdminChildFaultHandler);
  pthread_setname_np(pthread_self(), "adm-child");
  task.AdminSlot = start.slot;
  task.TaskId = CurrentTaskId();
  task.ClientVersion = start.clientVersion;
  task.ConnectionFailed = 0;
  task.SocketErrorNumber = 0;
  task.AdminBytesSent = task.AdminBytesReceived = 0;
  task.Context = TaskContext{};
  // The file layer reports its error numbers into this task's own field, so the address has to
  // stay valid for as long as the context is used.
  task.Context.Callbacks.ErrnoPtr = &task.Errno;
  task.Context.Callbacks.Log = ServerLog;
  if (FileSystemInit(kFileSystemInterfaceVersion, &task.Context, &task.FileState) != 0)
    return AdmChildAbort(start, "Admin Ait: Talfhsys DLL initialization Failure."), nullptr;
  if (!AdmSlotTableExists()) return AdmChildAbort(start, "Admin Ait: Unable to access shared memory"), nullptr;
  if (!AdmAllocBuffers(kAdmInitialBufferSize)) return AdmChildAbort(start, "Admin Ait: Out of memory"), nullptr;
  if (!LoadAdminPublicKey()) return AdmChildAbort(start, "Admin Ait: Invalid ADMIN_PUBLIC parameter."), nullptr;
  // Set 2: this child's own admin user key, from its start data.
  if (start.adminUserKey != 0) {
    uint8_t block[16];
    MakeKeyBlock(start.adminUserKey, KeySecondHalf(KeyRole::kAdminUser), block);
    LoadKeySet(task.AdminKeys, 2, block);
    std::memset(block, 0, sizeof block);
  }

  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  task.ClientAddress[0] = '\0';
  // Stays 0 when the peer's address cannot be read or is not IPv4, and CheckPeerIp then decides on
  // 0.
  uint32_t address = 0;
  if (getpeername(start.socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && peer.sin_family == AF_INET) {
    address = peer.sin_addr.s_addr;
    inet_ntop(AF_INET, &peer.sin_addr, task.ClientAddress, sizeof task.ClientAddress);
  }
  // Without an admin key file the built-in admin key is all a logon proves, so only this host is admitted.
  if (CheckPeerIp(address, kAdminSecurity) != 0 || (AdmSettings().keyFilePath.empty() && !PeerIsOwnHost(start.socket)))
    return AdmChildAbort(start, "Admin Ait: I/P Logon Failure."), nullptr;
  // A copy, because the logon takes the key by reference and may change it. Key set 2 was made
  // from the key in the start data.
  uint64_t checkedKey = start.adminUserKey;
  if (AdminUserLogon(checkedKey) != kUserAdmitted) return AdmChildAbort(start, "Admin Ait: Logon Key Failure."), nullptr;

  // From here on the child is registered, so its end has to go through AdmAdminChildEnded and no
  // longer through AdmChildAbort. The item calls below need the record this call sets up.
  AdmTaskStarted(kAdminChildSlot, start.socket, 0);
  AdmSetItem(kItemProgramName, "Admin Interface Task");
  // The user's name, posted again now that the record exists (the logon posted it before the start notice).
  if (checkedKey != 0) AdmSetItem(kItemUserName, UserKeyDisplayName(checkedKey).c_str());
  std::string addressText = task.ClientAddress;
  LogPrintf(kLogLevel0, "Admin Child Start.....: %s, %d", addressText.c_str(), static_cast<int>(start.slot));
  if (task.AdminMessage.size() >= kAdmHelloLength) {
    std::fill(task.AdminMessage.begin(), task.AdminMessage.begin() + kAdmHelloLength, 0);
    MutableByteView hello = AdmMessage();
    hello.PutU32(0, kAdmHelloLength);
    hello.PutU32(4, kMsgAdmHello);
    hello.PutU32(8, kAdmHelloWord2);
    hello.PutU32(12, static_cast<uint32_t>(kAdmHelloWord3));
    AdmSend(start.socket);
  }
  // The switch to set 2 comes after the hello, which still goes out under the earlier mode; later
  // frames use the user's own key. A child started without a key keeps the earlier mode for the
  // whole session.
  if (start.adminUserKey != 0) task.AdminKeys.mode = kKeyModeSet2;

  ServeAdminClient(start.socket);

  // Taken out of the task before the close. Otherwise a fault after it would make the handler
  // close the same descriptor number again, which may belong to another connection by then.
  task.Connection.socket = -1;
  ::close(start.socket);
  LogPrintf(kLogLevel0, "Admin Child Term.....: %s, %d", addressText.c_str(), static_cast<int>(start.slot));
  AdmAdminChildEnded();
  AdmFreeBuffers();
  ReleaseContextNames(task.Context);
  ReleaseTaskSignalStack();
  return nullptr;
}

// --- The admin logon listener ---

void* AdminLogonTask(void*) {
  TaskLocals& task = Task();
  task.AdminSlot = kAdmListenerSlot;
  task.TaskId = CurrentTaskId();
  task.AdminBytesSent = task.AdminBytesReceived = 0;
  int listenSocket = -1;
  std::string endText;
  SetTaskFaultHandler(AdminLogonFaultHandler);
  pthread_setname_np(pthread_self(), "adm-logon");
  // The one way out of this task. It can run before a socket exists, since listenSocket starts at
  // -1, and it writes an end line only if endText was set before the call.
  auto finish = [&]() {
    SetSlotControlWord(kAdmListenerSlot, 0);
    task.Connection.socket = -1;
    if (listenSocket >= 0) ::close(listenSocket);
    if (!endText.empty()) LogPrintf(kLogLevel0, "%s", endText.c_str());
    AdmFreeBuffers();
    ReleaseTaskSignalStack();
    return nullptr;
  };
  if (!AdmSlotTableExists()) return endText = "Admin Logon: Unable to access shared memory", finish();
  if (!AdmAllocBuffers(kAdmInitialBufferSize)) return endText = "Admin Logon: Out of memory", finish();
  if (!LoadAdminPublicKey()) return endText = "Admin Logon: Invalid ADMIN_PUBLIC parameter.", finish();

  uint16_t port = AdminPort();
  LogPrintf(kLogLevel0, "Admin PORTNUM being used is: (%u)", static_cast<unsigned>(port));
  std::string host;
  if (ConfigValue("ADMIN_HOSTNAME", host)) LogPrintf(kLogLevel0, "Admin Logon: HOSTNAME being used is: (%s)", host.c_str());
  else LogPrintf(kLogLevel0, "Admin Logon: User HOSTNAME not found!");
  sockaddr_in address{};
  if (MakeSockAddr(address, host.c_str(), nullptr, port) != 0) return finish();
  char text[200];
  int created = CreateBoundSocket(listenSocket, address);
  if (created == 1) {
    std::snprintf(text, sizeof text, "Admin Logon: Unable to create socket (%d)", errno);
    return endText = text, finish();
  }
  if (created == 2) {
    // Kept in a variable because both the number and its text go into one call, and strerror may
    // itself change errno.
    int error = errno;
    std::snprintf(text, sizeof text, "Admin Logon: Unable to bind socket (%d:%s)", error, std::strerror(error));
    return endText = text, finish();
  }
  if (::listen(listenSocket, SOMAXCONN) != 0) {
    std::snprintf(text, sizeof text, "Admin Logon: Unable to listen on socket (%d)", errno);
    return endText = text, finish();
  }

  task.Connection.socket = listenSocket;  // the fault handler closes it
  // Set only once the socket is listening. AdmLogonStop looks at this bit and does nothing while
  // it is missing.
  SetSlotControlBits(kAdmListenerSlot, kSlotInUse);
  bool stopped = false;
  uint32_t errors = 0;
  for (;;) {
    // These conditions are tested on each turn. Because poll waits no longer than acceptPollMs, a
    // soft stop or a forced end is noticed within about that time even when no client connects.
    if (stopped || !AdmSlotTableExists() || (SlotControlWord(kAdmListenerSlot) & kSlotSoftStop) ||
        Process().force.load()) {
      endText = "Admin Logon: Normal termination";
      break;
    }
    pollfd p{listenSocket, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(GetAdminProtocolDelays().acceptPollMs));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // A poll error other than an interruption takes the same path as a failed accept, so it is
    // logged and counted towards the limit.
    int s = ready > 0 ? ::accept(listenSocket, nullptr, nullptr) : -1;
    if (s < 0) {
      LogPrintf(kLogLevel0, "Admin Logon: Accept on socket failed (%d)", errno);
      if (++errors >= kListenerErrorLimit) {
        endText = "Admin Logon: Terminated by EXCESSIVE 'accept' ERRORS!";
        break;
      }
      AdmCountConnection();
      continue;
    }
    // The listener uses the same task state for one client after another. Without this reset, one
    // broken connection would make AdmSend refuse to greet the clients that follow.
    task.ConnectionFailed = 0;
    task.SocketErrorNumber = 0;
    // The listener speaks first and the client answers with its logon code. AdmLogonStop depends
    // on this order: it waits for this frame before it sends.
    AdmSendShort(s, 8, kMsgAdmOk);
    if (!FetchSockMsg(s)) {
      LogPrintf(kLogLevel0, "Admin Logon: Error in recv on logon socket (%d)", task.SocketErrorNumber);
      ::close(s);
      AdmCountConnection();
      if (++errors >= kListenerErrorLimit) {
        endText = "Admin Logon: Terminated by EXCESSIVE 'FetchSockMsg' ERRORS!";
        break;
      }
      continue;
    }
    errors = 0;
    ByteView m = ReceivedMessage();
    uint32_t code = Word(m, 4);
    if (code == kMsgAdmStartChild) {
      // The key comes as two words, high half first: 1 and 2 give 0x0000000100000002. A message of
      // less than 24 bytes carries no key and yields 0, which means no user key of its own.
      uint64_t key = m.size() >= 24 ? (uint64_t(Word(m, 16)) << 32) | Word(m, 20) : 0;
      uint32_t version = Word(m, 8);
      uint32_t slot = AdmAllocSlot(kAdminChildSlot);
      if (slot == 0) {
        // Every admin slot is taken: the client is told and the connection ends.
        LogPrintf(kLogLevel0, "Admin Logon: No admin slot free!");
        AdmSendShort(s, 12, kMsgAdmError, kAdmErrNoMemory);
        ::close(s);
        AdmCountConnection();
        continue;
      }
      // After a successful start the socket and the slot belong to the child, which gives them
      // back when it ends. Only a failed start returns them here.
      if (AdmChildStart(s, version, slot, key) != 0) {
        SetSlotControlWord(slot, 0);
        ::close(s);
      }
    } else if (code == kMsgAdmLogonStop) {
      // The stop client runs on this host; a stop from anywhere else is refused like an unknown logon.
      if (PeerIsOwnHost(s)) {
        // The loop ends at the test on its next turn, after this connection has been closed.
        stopped = true;
      } else {
        LogPrintf(kLogLevel0, "Admin Logon: Stop from another host refused!");
        AdmCountConnection();
        AdmSendShort(s, 12, kMsgAdmError, kAdmErrNotLogon);
      }
      ::close(s);
    } else {
      AdmCountConnection();
      AdmSendShort(s, 12, kMsgAdmError, kAdmErrNotLogon);
      ::close(s);
    }
  }
  return finish();
}

// A start function in the task layer takes precedence and also gets the socket, so that it can
// hand it to the new task. Without one the task runs as a detached thread.
int StartDetached(TaskKind kind, void* (*entry)(void*), void* argument, int socket) {
  if (auto start = CurrentTaskLayer().startTask) return start(kind, entry, argument, socket);
  return StartDetachedThread(entry, argument);
}

}  // namespace

int AdmLogonStart() { return StartDetached(TaskKind::kAdminLogon, AdminLogonTask, nullptr, -1); }

int AdmChildStart(int socket, uint32_t clientVersion, uint32_t slot, uint64_t adminUserKey) {
  ChildStartData* start = new (std::nothrow) ChildStartData{clientVersion, socket, slot, adminUserKey};
  if (!start) return ENOMEM;
  // When this succeeds with threads, the start data must not be touched any more: the child owns
  // it and may already have deleted it.
  int result = StartDetached(TaskKind::kAdminChild, AdminChildTask, start, socket);
  // A child process took its own copy of the start data (and of the socket).
  if (result != 0 || CurrentTaskLayer().processes) delete start;
  return result;
}

// Takes over the socket: it is closed here on each failure, so the caller must not close it as
// well. The result is 0 or an error number, EAGAIN when no admin slot is free.
int AdmStartMainPortChild(ByteView message, int socket) {
  uint32_t length = Word(message, 0) & kAdmLengthMask;
  // The caller's view may be longer than the message, so it is cut to the length word. Otherwise
  // bytes behind a short message could be taken for a key.
  ByteView m(message.data(), std::min<size_t>(length, message.size()));
  uint32_t version = Word(m, 8);
  uint64_t key = m.size() >= 24 ? (uint64_t(Word(m, 16)) << 32) | Word(m, 20) : 0;
  uint32_t slot = AdmAllocSlot(kAdminChildSlot);
  if (slot == 0) {
    LogPrintf(kLogLevel0, "Admin Logon: No admin slot free!");
    ::close(socket);
    return EAGAIN;
  }
  int result = AdmChildStart(socket, version, slot, key);
  if (result != 0) {
    SetSlotControlWord(slot, 0);
    ::close(socket);
  }
  return result;
}

bool AdmMainPortLogonEnabled() {
  return AdmSettings().mainPortLogon && AdmMainRunning() && g_mainPortKeyLoaded.load();
}

void AdmPrepareMainPortLogon() {
  // Cleared first, so the main port takes no admin logon while the key is being loaded again. If
  // loading fails, the setting itself is switched off as well.
  g_mainPortKeyLoaded.store(false);
  if (!AdmSettings().mainPortLogon) return;
  if (LoadAdminPublicKey()) g_mainPortKeyLoaded.store(true);
  else AdmSettings().mainPortLogon = false;
}

// --- The stop client ---

void AdmLogonStop() {
  if (!AdmSlotTableExists() || !(SlotControlWord(kAdmListenerSlot) & kSlotInUse)) return;
  TaskLocals& task = Task();
  bool told = false;
  uint16_t port = AdminPort();
  std::string host;
  ConfigValue("ADMIN_HOSTNAME", host);
  // LoadAdminPublicKey changes the calling task's session keys, so they are kept here and put back
  // at the end.
  KeyContext savedKeys = task.AdminKeys;
  task.ConnectionFailed = 0;
  if (AdmAllocBuffers(kAdmInitialBufferSize) && LoadAdminPublicKey()) {
    sockaddr_in local{}, remote{};
    int s = -1;
    // Port 0 lets the system choose the local port. Binding to the configured host makes the
    // connection come from that address, and the listener accepts a stop only from its own host.
    if (MakeSockAddr(local, host.c_str(), nullptr, 0) == 0 && CreateBoundSocket(s, local) == 0 &&
        MakeSockAddr(remote, host.c_str(), nullptr, port) == 0 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
      unsigned waitMs = GetAdminProtocolDelays().stopClientWaitMs;
      // Split into seconds and microseconds: 2500 ms gives 2 s and 500000 us. The limit keeps the
      // stop from waiting without end for a listener that does not speak.
      timeval wait{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>((waitMs % 1000) * 1000)};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      // Told means the stop message was sent, not that the listener has ended; the caller does not
      // wait for that here.
      if (AdmRecv(s, 0) && AdmSendShort(s, 8, kMsgAdmLogonStop)) told = true;
    }
    if (s >= 0) ::close(s);
  }
  // The calling task's message buffers are released as well, so a task in the middle of its own
  // admin exchange must not call this method.
  AdmFreeBuffers();
  task.AdminKeys = savedKeys;
  task.ConnectionFailed = 0;
  // A listener that could not be reached ends at its next check.
  if (!told) SetSlotControlBits(kAdmListenerSlot, kSlotSoftStop);
}

// The delays are shared by the whole process and read again before each wait, so a change also
// reaches tasks that are already running, from their next wait on.
void UseShortAdminTimings() {
  AdminProtocolDelays& a = GetAdminProtocolDelays();
  a.idleSleepMs = 50;
  a.acceptPollMs = 100;
  a.stopClientWaitMs = 3000;
}

// Fills in function pointers and starts nothing. Until it has run, the listener plugins do not
// lead to this code and the main port cannot start an admin child through it.
void InstallAdminProtocol() {
  AdmSetTaskHooks(AdmProtocolHooks());
  ListenerPlugins& plugins = GetListenerPlugins();
  plugins.mainPortAdminEnabled = AdmMainPortLogonEnabled;
  plugins.startMainPortAdmin = AdmStartMainPortChild;
}

AdminTaskHooks AdmProtocolHooks() {
  AdminTaskHooks hooks;
  hooks.logonStart = AdmLogonStart;
  hooks.logonStop = AdmLogonStop;
  hooks.runQuery = AdmRunQuery;
  hooks.runCommand = AdmRunCommand;
  hooks.prepareMainPortLogon = AdmPrepareMainPortLogon;
  return hooks;
}

}  // namespace talfm
