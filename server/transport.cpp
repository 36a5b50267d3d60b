/*
 * Moves client messages between a task's buffers and its socket. Sending goes byte order,
 * compression, encipherment, then socket; receiving undoes these steps in reverse. Buffers, keys,
 * counters and the last failure live in the task's locals and context rather than in parameters,
 * so a call works on the calling task's state. The WorkBuffer is shared by both directions: it
 * holds an incoming frame or a compressed outgoing one, and the next use overwrites it. Guarded
 * waits wake at an interval to look for shutdown, an admin stop and keepalive expiry, and report
 * these as a return of 0.
 */
#include "server/transport.h"

#include <lzo/lzo1x.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "admin/admin_slots.h"
#include "admin/server_log.h"
#include "core/clock.h"
#include "core/key_context.h"
#include "core/process_state.h"
#include "fileio/file_names.h"
#include "server/byte_order.h"
#include "server/recovery.h"

namespace talfm {

namespace {

// Read without a lock by the send and receive paths, so it must be filled before tasks start their
// traffic.
TransportHooks g_hooks;
std::atomic<int> g_checkIntervalMs{2000};

// Compared with word 1 in the server's byte order. Dumps are therefore made before the conversion
// on sending and after it on receiving.
constexpr uint32_t kMsgLogon = 0x5007;
constexpr size_t kDumpLimit = 500;

// The result of the one lzo_init call is kept for the whole process. If it failed, each later
// compression or decompression returns LZO_E_ERROR without trying again.
bool LzoReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = lzo_init() == LZO_E_OK; });
  return ready;
}

// A connection without a buffer of its own shares the task's MessageBuffer, so a receive on it
// overwrites the message that was there.
std::vector<uint8_t>& MessageOf(ClientConnection& connection) {
  return connection.buffer ? *connection.buffer : Task().MessageBuffer;
}

// Does not allow for a peer of the other byte order: callers apply SwapU32 themselves when
// ByteSwap is set.
uint32_t LoadWord(const uint8_t* p) {
  uint32_t v = 0;
  ByteView(p, 4).GetU32(0, v);
  return v;
}
void StoreWord(uint8_t* p, uint32_t v) { MutableByteView(p, 4).PutU32(0, v); }

void* AllocBlock(size_t size) { return ContextAlloc(Task().Context, size); }
void FreeBlock(void* block) { ContextFree(Task().Context, block); }

// Only records the failure; the caller still has to return. An errno value must be read before
// other calls can change it, and the transport's own kSockErr codes share the same field.
void Fail(int32_t number, int32_t type) {
  TaskLocals& task = Task();
  task.ConnectionFailed = 1;
  task.SocketErrorNumber = number;
  task.SocketFailureType = type;
}

void PostTraffic() {
  if (g_hooks.PostTraffic) g_hooks.PostTraffic();
}
void AddAdminBytes(size_t bytes, bool sent) {
  if (g_hooks.AddAdminBytes) g_hooks.AddAdminBytes(static_cast<uint32_t>(bytes), sent);
}
// An unset hook counts as holding no lock, so it never delays a shutdown.
bool HoldsMultiFileLock() { return g_hooks.HoldsMultiFileLock && g_hooks.HoldsMultiFileLock(); }

// The stop conditions checked before and between the waits of a guarded receive. True: the wait ends.
bool StopConditionMet(bool beforeFirstWait) {
  TaskLocals& task = Task();
  ProcessState& process = Process();
  // Silent only when an earlier wait already requested the stop and a new receive begins;
  // otherwise each further receive would log the same stop again.
  bool log = !(beforeFirstWait && task.StopRequested);
  // Tested first and without asking for the multi-file lock: a forced shutdown does not wait for
  // it, while the two softer stops below are put off as long as the lock is held.
  if (process.force.load(std::memory_order_relaxed)) {
    // A forced shutdown: the child ends its session, and its files are closed before the server ends.
    task.StopRequested = 1;
    return true;
  }
  // Applies to a task that began while the server was a replica and now finds the process no
  // longer in that role.
  if (task.StartedAsReplica && !process.replica.load(std::memory_order_relaxed) && !HoldsMultiFileLock()) {
    if (log) ServerLog("Soft shutdown of child when switching to Primary!", kLogLevel0);
    task.StopRequested = 1;
    return true;
  }
  if (process.quit.load(std::memory_order_relaxed) && !HoldsMultiFileLock()) {
    if (log) ServerLog("Quit action detected! ", kLogLevel0);
    task.StopRequested = 1;
    return true;
  }
  return false;
}

// The checks after a wait without data. True: the wait ends with 0.
bool TimeoutConditionMet() {
  TaskLocals& task = Task();
  // The order of the tests matters: the slot's control word is read only once the table is known
  // to exist and the task has a slot, 0 meaning none.
  if (AdmSlotTableExists() && task.AdminSlot != 0 && (SlotControlWord(task.AdminSlot) & kSlotSoftStop)) {
    task.StopRequested = 1;
    ServerLog("Admin forced child shutdown! ", kLogLevel0);
    return true;
  }
  // Zero turns the keepalive off. With 60 seconds and a start at 1000, a check at 1060 goes on
  // waiting and one at 1061 ends the wait. StopRequested stays unset here, unlike in the admin
  // stop above.
  if (task.KeepaliveSeconds != 0 && NowSeconds() - task.ReceiveStartTime > int64_t(task.KeepaliveSeconds)) {
    ServerLog("Receive timeout keepalive expired!", kLogLevel0);
    return true;
  }
  if (g_hooks.PostIdleTime) g_hooks.PostIdleTime();
  return false;
}

// Receives exactly length bytes, each piece with the stop checks and the keepalive of a guarded wait. 1; 0 the peer
// closed or a stop condition ended the wait; -1 error.
int ReceiveExactly(int socket, uint8_t* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    // Each piece is a new guarded wait with its own start time, so the keepalive limits the
    // silence between pieces, not the time for the whole block. A length of 0 succeeds without
    // touching the socket.
    ssize_t r = ChildReceive(socket, buffer + got, length - got, 1);
    if (r < 0) return -1;
    if (r == 0) return 0;
    got += size_t(r);
  }
  return 1;
}

// Minimum length of a frame of the form.
uint32_t MinimumFrame(bool compressed, bool sealed) {
  // Sealed is tested first because a sealed frame has no outer word 1, even if the compressed flag
  // is set too. The compressed form needs 8 bytes for its two words.
  if (sealed) return 4;
  return compressed ? 8 : 4;
}

}  // namespace

TransportHooks& GetTransportHooks() { return g_hooks; }

// Zero and negative values fall back to 2000, since poll would spin on 0 and wait without end on a
// negative time-out.
void SetReceiveCheckInterval(int milliseconds) { g_checkIntervalMs.store(milliseconds > 0 ? milliseconds : 2000); }
int ReceiveCheckInterval() { return g_checkIntervalMs.load(); }

int MsgCompress(const uint8_t* src, size_t n, uint8_t* dst, size_t room, size_t& outLength) {
  outLength = 0;
  if (!LzoReady()) return LZO_E_ERROR;
  TaskLocals& task = Task();
  // Rounds the compressor's work memory up to whole 64-bit words, which also gives it suitable
  // alignment. The vector stays with the task and is allocated only once.
  constexpr size_t kWorkWords = (LZO1X_1_MEM_COMPRESS + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  if (task.CompressWork.size() < kWorkWords) {
    try {
      task.CompressWork.assign(kWorkWords, 0);
    } catch (const std::bad_alloc&) {
      return LZO_E_OUT_OF_MEMORY;
    }
  }
  lzo_uint out = 0;
  size_t bound = CompressBound(n);
  // lzo1x_1_compress takes no output limit, so it may write straight to dst only when the worst
  // case fits. For n = 1600 that is 1600 + 100 + 67 = 1767 bytes.
  if (room >= bound) {
    int r = lzo1x_1_compress(src, n, dst, &out, task.CompressWork.data());
    if (r != LZO_E_OK) return r;
    outLength = out;
    return 0;
  }
  TaskContext& c = task.Context;
  // The old block is freed before the larger one is requested, as its content is not needed. On
  // failure the size becomes 0, so the next call tries the allocation again instead of using a
  // null buffer.
  if (c.CompressBufferSize < bound) {
    FreeBlock(c.CompressBuffer);
    c.CompressBuffer = static_cast<uint8_t*>(AllocBlock(bound));
    c.CompressBufferSize = c.CompressBuffer ? static_cast<uint32_t>(bound) : 0;
    if (!c.CompressBuffer) return LZO_E_OUT_OF_MEMORY;
  }
  int r = lzo1x_1_compress(src, n, c.CompressBuffer, &out, task.CompressWork.data());
  if (r != LZO_E_OK) return r;
  // The output is measured before the copy, so dst is untouched when the result does not fit.
  if (out > room) return LZO_E_OUTPUT_OVERRUN;  // -5
  std::memcpy(dst, c.CompressBuffer, out);
  outLength = out;
  return 0;
}

int MsgDecompress(const uint8_t* src, size_t n, uint8_t* dst, size_t room, size_t& outLength) {
  outLength = 0;
  if (!LzoReady()) return LZO_E_ERROR;
  // Goes in as the room and comes back as the number of bytes produced. After an error dst may
  // already hold part of the output, but outLength stays 0.
  lzo_uint out = room;
  int r = lzo1x_decompress_safe(src, n, dst, &out, nullptr);
  if (r != LZO_E_OK) return r;
  outLength = out;
  return 0;
}

size_t RecvBufferBytes(size_t length, bool compressed) {
  // Compressed: the message's frame is built from byte 8, with the compressor's worst case as room.
  return compressed ? CompressBound(length) + 8 : length;
}

int GrowRecvBuffer(size_t length, bool compressed) { return GrowWorkBuffer(Task().Context, RecvBufferBytes(length, compressed)); }

// Compression is optional: when it is switched off, fails or gains nothing, the message itself is
// returned as a valid plain frame. The length is a parameter because word 0 may already be in the
// client's byte order.
uint8_t* CompressClientMsg(uint8_t* message, size_t length, size_t& outLength) {
  outLength = length;
  TaskLocals& task = Task();
  TaskContext& c = task.Context;
  // The length test also keeps length - 4 below from wrapping.
  if (!(c.OptionFlags & kOptCompression) || length < 4) return message;
  if (GrowRecvBuffer(length, true) != 0) return message;
  size_t compressed = 0;
  if (MsgCompress(message + 4, length - 4, c.WorkBuffer + 8, c.WorkBufferSize - 8, compressed) != 0) return message;
  // The two header words count against the gain. For a message of 100 bytes, 91 compressed bytes
  // give a frame of 99 and are used; 92 give 100 and the plain message goes out.
  if (compressed + 8 >= length) return message;
  // For a message of 1000 bytes compressed to 492, the frame length is 500, so word 0 is
  // 0x100001F4 and word 1 is 1000.
  uint32_t word0 = kFrameCompressed | static_cast<uint32_t>(compressed + 8);
  uint32_t word1 = static_cast<uint32_t>(length);
  if (task.ByteSwap) {
    word0 = SwapU32(word0);
    word1 = SwapU32(word1);
  }
  StoreWord(c.WorkBuffer, word0);
  StoreWord(c.WorkBuffer + 4, word1);
  outLength = compressed + 8;
  // Points into the task's WorkBuffer, so the frame must be sent before that buffer is grown or
  // filled again.
  return c.WorkBuffer;
}

int UnpackClientMsg(ByteView frame, std::vector<uint8_t>& message, bool compressed, bool sealed, bool otherOrder,
                    uint32_t maxMessageSize) {
  size_t length = frame.size();
  // Both the negotiated maximum and the real buffer size bound the output, whichever is smaller.
  size_t limit = std::min<size_t>(maxMessageSize, message.size());
  if (length < MinimumFrame(compressed, sealed)) return kUnpackBadFrame;
  if (!sealed && !compressed) {
    if (length > limit) return kUnpackTooLong;
    // Flag bits in word 0 are copied along; RecvClientMsg masks them off afterwards. memmove
    // allows the two ranges to overlap.
    if (frame.data() != message.data()) std::memmove(message.data(), frame.data(), length);
    return 0;
  }
  // Word 0 of the message needs 4 bytes, and limit - 4 below would wrap without this test.
  if (limit < 4) return kUnpackTooLong;
  // A frame received into the message buffer itself is moved out of the way before it is decompressed there.
  std::vector<uint8_t> copy;
  const uint8_t* data = frame.data();
  const uint8_t* mb = message.data();
  // True when the two byte ranges share at least one byte. Decompressing over its own input would
  // destroy bytes not yet read.
  if (data < mb + message.size() && mb < data + length) {
    copy.assign(data, data + length);
    data = copy.data();
  }
  size_t start = sealed ? 4 : 8;
  size_t produced = 0;
  int r = MsgDecompress(data + start, length - start, message.data() + 4, limit - 4, produced);
  if (r == LZO_E_OUTPUT_OVERRUN) return kUnpackTooLong;
  if (r != 0) return r;
  if (sealed) {
    // Written in the server's order, unlike word 0 of the compressed form below. RecvClientMsg
    // relies on this difference when it chooses what to swap.
    StoreWord(message.data(), static_cast<uint32_t>(produced + 4));
    return 0;
  }
  uint32_t word1 = LoadWord(data + 4);
  uint32_t stated = otherOrder ? SwapU32(word1) : word1;
  // Word 1 counts the whole message including word 0: a stated 1000 requires exactly 996
  // decompressed bytes.
  if (stated != produced + 4) return kUnpackBadFrame;
  StoreWord(message.data(), word1);  // still in the client's order: the byte-order conversion turns it
  return 0;
}

// Changes the caller's frame when it numbers it. Word 0 is outside the cipher, so the number can
// be added to an already enciphered frame.
int SendAll(int socket, MutableByteView frame) {
  TaskLocals& task = Task();
  size_t length = frame.size();
  // The kept copy and the sequence numbers serve only a server that resumes connections.
  if (task.RecoveryEnabled && length >= 5 && RecoveryResumesConnections()) {
    // Grows in steps of 1024 and never shrinks on a normal send: a frame of 1500 bytes gets 2048,
    // and one of exactly 1024 also gets 2048.
    if (length > task.LastReply.size()) {
      try {
        task.LastReply.assign((length / 1024) * 1024 + 1024, 0);
      } catch (const std::bad_alloc&) {
        // Without memory for the copy the task gives up recovery, but the reply is still sent,
        // without a number.
        task.LastReply.clear();
        task.LastReply.shrink_to_fit();
        task.LastReplyLength = 0;
        task.RecoveryEnabled = 0;
      }
    }
    if (!task.LastReply.empty()) {
      // Two bits, so the number wraps: a request numbered 3 is answered with 0.
      task.SequenceOut = static_cast<uint8_t>((task.SequenceIn + 1) & 3);
      uint32_t word0 = 0;
      frame.GetU32(0, word0);
      frame.PutU32(0, word0 + (uint32_t(task.SequenceOut) << kFrameSequenceShift));
      // Copied before the first send, so that a complete frame is at hand even if the connection
      // breaks halfway.
      std::memcpy(task.LastReply.data(), frame.data(), length);
      task.LastReplyLength = static_cast<uint32_t>(length);
    }
  }
  size_t sent = 0;
  while (sent < length) {
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a broken connection
    // into an error return instead of a SIGPIPE that could end the process.
    ssize_t r = ::send(socket, frame.data() + sent, length - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    sent += size_t(r);
  }
  return 0;
}

// Length and code take bytes 0 to 7, so 8 is the smallest length that covers both words.
bool BuildShortMessage(std::vector<uint8_t>& m, uint32_t length, uint32_t code) {
  if (m.size() < length) return false;
  std::fill(m.begin(), m.begin() + length, 0);
  MutableByteView v(m.data(), m.size());
  v.PutU32(0, length);
  v.PutU32(4, code);
  return true;
}

// Works in place: byte-order conversion and, for a plain frame, encipherment change the message
// buffer, so the caller must not read its reply from there afterwards. The counters rise before
// the send and stay raised if it fails.
int SendClientMsg(ClientConnection& connection) {
  TaskLocals& task = Task();
  TaskContext& c = task.Context;
  std::vector<uint8_t>& message = MessageOf(connection);
  uint32_t word0 = 0, word1 = 0;
  ByteView view(message.data(), message.size());
  view.GetU32(0, word0);
  view.GetU32(4, word1);
  size_t length = word0 & kFrameLengthMask;
  if (length < 4 || length > message.size()) {
    // A reply whose length word does not fit its buffer is never sent.
    LogPrintf(kLogLevel0, "Invalid reply length (%zu) Cmd: (%.5u)", length, word1);
    Fail(EINVAL, kFailSend);
    return 0;
  }
  c.TrafficCounters[kMessagesSent]++;
  c.TrafficCounters[kBytesSentOriginal] += length;
  // Code and dump are taken here because the next steps change the message's byte order and may
  // encipher it.
  task.LastSentCode = word1;
  if (task.DebugPeer) DumpMsgHex(message.data(), length, " Send Msg :", 1);
  if (task.ByteSwap) ConvertMessageByteOrder(message.data(), length, kBeforeSend);
  size_t frameLength = length;
  uint8_t* frame = CompressClientMsg(message.data(), length, frameLength);
  // A pointer other than the message buffer is how CompressClientMsg tells that it built a
  // compressed frame.
  c.TrafficCounters[frame != message.data() ? kBytesSentCompressed : kBytesSentUncompressed] += frameLength;
  AddAdminBytes(frameLength, true);
  CipherBuffer(frame + 4, frameLength - 4, kEncipher, task.ConnectionKeys, task.ByteSwap != 0);
  if (SendAll(connection.socket, MutableByteView(frame, frameLength)) != 0) {
    // Saved at once, since the resume hook may change errno before Fail records it.
    int error = errno;
    if (g_hooks.ResumeAfterSendFailure && g_hooks.ResumeAfterSendFailure()) return 1;
    Fail(error, kFailSend);
    return 0;
  }
  PostTraffic();
  return 1;
}

// A return of 0 has several causes: the peer closed, a stop was requested or the keepalive
// expired. Only the stops leave StopRequested set.
ssize_t ChildReceive(int socket, uint8_t* buffer, size_t length, int guardedWait) {
  TaskLocals& task = Task();
  task.ReceiveStartTime = NowSeconds();
  if (g_hooks.PostIdleStart) g_hooks.PostIdleStart();
  bool first = true;
  for (;;) {
    if (StopConditionMet(first)) return 0;
    first = false;
    // An unguarded receive checks the stop conditions once and then blocks in recv; a shutdown
    // requested later is not noticed until recv returns.
    if (!guardedWait) return ::recv(socket, buffer, length, 0);
    pollfd p{socket, POLLIN | POLLPRI, 0};
    int ready = ::poll(&p, 1, ReceiveCheckInterval());
    // An interrupted poll is no error: it falls through to the time-out checks and then waits
    // again.
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0) {
      // Urgent data and an invalid descriptor end the receive. A hang-up or socket error is left
      // to recv, which reports it as 0 or -1.
      if (p.revents & (POLLPRI | POLLNVAL)) return -1;
      ssize_t r = ::recv(socket, buffer, length, 0);
      if (r >= 0) return r;
      if (errno != EINTR) return -1;
    }
    if (TimeoutConditionMet()) return 0;
  }
}

// Makes no stop or keepalive checks. ETIMEDOUT lets the caller tell an expired wait from other
// failures.
ssize_t RecvWithTimeout(int socket, uint8_t* buffer, size_t length, int timeoutMs) {
  pollfd p{socket, POLLIN | POLLPRI, 0};
  int ready = ::poll(&p, 1, timeoutMs);
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0 || (p.revents & (POLLPRI | POLLNVAL))) return -1;
  return ::recv(socket, buffer, length, 0);
}

int RecvClientMsg(ClientConnection& connection, int guardedWait) {
  TaskLocals& task = Task();
  TaskContext& c = task.Context;
  std::vector<uint8_t>& message = MessageOf(connection);
  // The WorkBuffer is preferred because a frame there can be decompressed into the message buffer
  // without an extra copy.
  uint8_t* in = c.WorkBuffer ? c.WorkBuffer : message.data();
  size_t inSize = c.WorkBuffer ? c.WorkBufferSize : message.size();
  // The frame must fit the buffer it lands in and the message buffer.
  size_t limit = std::min<size_t>(c.MaxMessageSize, inSize);

  size_t got = 0;
  size_t length = 4;  // word 0 first, then exactly the rest of the frame: the next frame stays in the socket
  bool compressed = false, sealed = false;
  while (got < length) {
    ssize_t r = -1;
    // Once word 0 is in, the rest of the frame is mostly there already: it is taken without a wait first.
    if (got > 0) {
      // Tries the socket without blocking, which saves a clock reading and a poll for data that
      // has already arrived. Only an empty socket leads on to ChildReceive.
      do {
        r = ::recv(connection.socket, in + got, length - got, MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0 && (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK))
      r = ChildReceive(connection.socket, in + got, length - got, guardedWait);
    if (r <= 0) {
      int error = errno;
      if (r == 0) Fail(kSockErrPeerClosed, kFailMsgClosed);
      else Fail(error, kFailMsgRecv);
      return 0;
    }
    got += size_t(r);
    // Holds once, just after word 0 arrived. It fixes the true length, or ends the loop if the
    // frame is only 4 bytes long.
    if (got == 4 && length == 4) {
      uint32_t word0 = LoadWord(in);
      if (task.ByteSwap) word0 = SwapU32(word0);
      // Kept because SendAll derives the number of the reply from it.
      task.SequenceIn = static_cast<uint8_t>((word0 & kFrameSequenceMask) >> kFrameSequenceShift);
      compressed = (word0 & kFrameCompressed) != 0;
      sealed = (word0 & kFrameSealed) != 0;
      length = word0 & kFrameLengthMask;
      // Checked before the body is read, so nothing is written past the buffer. The rest of a
      // refused frame stays in the socket, and the next read would not start at a frame.
      if (length > limit || length < MinimumFrame(compressed, sealed)) {
        Fail(kSockErrFrameTooLong, kFailSize);
        task.SizeAtFailure = static_cast<uint32_t>(limit);
        return 0;
      }
    }
  }

  // Once its logon has passed, a client connection takes only frames under its own connection cipher: a sealed
  // frame would be deciphered with the admin keys, which a client child never loads, and so get past that cipher.
  if (sealed && task.LogonPassed) {
    LogPrintf(kLogLevel0, "Sealed frame refused on a client connection!");
    Fail(kSockErrUnpack, kFailSize);
    return 0;
  }
  int r;
  if (sealed) {
    SessionCipher(kSessionDecipher, in + 4, length - 4, task.AdminKeys);
    r = UnpackClientMsg(ByteView(in, length), message, true, true, task.ByteSwap != 0, c.MaxMessageSize);
    // UnpackClientMsg has already written word 0 in the server's order, so only word 1 is swapped
    // here.
    if (r == 0 && task.ByteSwap) {
      uint32_t word1 = LoadWord(message.data() + 4);
      StoreWord(message.data() + 4, SwapU32(word1));
    }
  } else {
    CipherBuffer(in + 4, length - 4, kDecipher, task.ConnectionKeys, task.ByteSwap != 0);
    r = UnpackClientMsg(ByteView(in, length), message, compressed, false, task.ByteSwap != 0, c.MaxMessageSize);
    if (r == 0 && task.ByteSwap) ConvertMessageByteOrder(message.data(), message.size(), kAfterReceive);
  }
  if (r != 0) {
    if (r == kUnpackTooLong) Fail(sealed ? kSockErrSealedTooLong : kSockErrPlainTooLong, kFailSize);
    else Fail(kSockErrUnpack, kFailSize);
    return 0;
  }
  // Word 0 of the message: its length alone.
  uint32_t messageLength = LoadWord(message.data()) & kFrameLengthMask;
  StoreWord(message.data(), messageLength);

  c.TrafficCounters[kMessagesReceived]++;
  c.TrafficCounters[kBytesRecvOriginal] += messageLength;
  // A plain frame is as long as its message; a differing length is counted as compressed.
  c.TrafficCounters[length == messageLength ? kBytesRecvUncompressed : kBytesRecvCompressed] += length;
  AddAdminBytes(length, false);
  if (task.DebugPeer) DumpMsgHex(message.data(), messageLength, " Recv Msg :", 1);
  PostTraffic();
  return 1;
}

void AbortSocket(int socket) {
  if (socket < 0) return;
  // With linger on and a time of 0, close discards unsent data and resets the connection instead
  // of ending it in the normal way.
  linger l{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(socket);
}

void CloseClientSocket() {
  TaskLocals& task = Task();
  if (task.Connection.socket >= 0) {
    AbortSocket(task.Connection.socket);
    // The descriptor number may be reused after the close, so it is forgotten; a second call then
    // closes nothing.
    task.Connection.socket = -1;
  }
  task.SocketOpen = 0;
}

// The block's form depends on the client's option. Without compression it is n bare bytes with no
// word 0, enciphered from the first byte; with it, word 0 comes first in clear and says whether
// this block is compressed.
int RecvRawData(uint8_t* buffer, size_t n) {
  TaskLocals& task = Task();
  TaskContext& c = task.Context;
  int socket = task.Connection.socket;
  bool other = task.ByteSwap != 0;
  if (!(c.OptionFlags & kOptCompression)) {
    int r = ReceiveExactly(socket, buffer, n);
    if (r <= 0) {
      if (r == 0) Fail(kSockErrPeerClosed, kFailBulkClosed);
      else Fail(errno, kFailBulkRecv);
      return 0;
    }
    CipherBuffer(buffer, n, kDecipher, task.ConnectionKeys, other);
    c.TrafficCounters[kMessagesReceived]++;
    c.TrafficCounters[kBytesRecvOriginal] += n;
    c.TrafficCounters[kBytesRecvUncompressed] += n;
    if (task.DebugPeer) DumpMsgHex(buffer, n, " Recv Data:", 0);
    PostTraffic();
    return 1;
  }

  if (GrowRecvBuffer(n, true) != 0) {
    Fail(kSockErrUnpack, kFailSize);
    errno = 1;
    return 0;
  }
  uint8_t* in = c.WorkBuffer;
  // Word 0 first, then exactly the rest of the block.
  int r = ReceiveExactly(socket, in, 4);
  uint32_t word0 = 0;
  size_t total = 0;
  bool compressed = false;
  if (r > 0) {
    word0 = LoadWord(in);
    if (other) word0 = SwapU32(word0);
    compressed = (word0 & kFrameCompressed) != 0;
    // Compressed: word 0 holds the whole block's length; plain: the data length after word 0.
    total = compressed ? (word0 & kFrameLengthMask) : 4 + size_t(word0 & kFrameLengthMask);
    // Tested before the rest is read into the WorkBuffer. A compressed block below 8 bytes would
    // make total - 8 wrap later.
    if (total > c.WorkBufferSize || (compressed && total < 8)) {
      Fail(kSockErrFrameTooLong, kFailBulkRecv);
      task.SizeAtFailure = c.WorkBufferSize;
      return 0;
    }
    r = ReceiveExactly(socket, in + 4, total - 4);
  }
  if (r <= 0) {
    if (r == 0) Fail(kSockErrPeerClosed, kFailBulkClosed);
    else Fail(errno, kFailBulkRecv);
    return 0;
  }
  CipherBuffer(in + 4, total - 4, kDecipher, task.ConnectionKeys, other);
  int result = 0;
  size_t produced = 0;
  if (compressed) {
    uint32_t word1 = LoadWord(in + 4);
    if (other) word1 = SwapU32(word1);
    // Word 1 is the data length plus 4, so for n = 1000 it may be at most 1004. The lower bound is
    // tested first to keep the subtraction from wrapping.
    if (word1 < 4 || word1 - 4 > n) {
      result = -1;
    } else {
      result = MsgDecompress(in + 8, total - 8, buffer, n, produced);
      if (result == 0 && produced != word1 - 4) result = -1;
    }
  } else {
    size_t dataLength = total - 4;
    // The WorkBuffer is larger than n, so a block can fit there and still be too long for the
    // caller's buffer.
    if (dataLength > n) {
      result = kUnpackTooLong;
    } else {
      std::memcpy(buffer, in + 4, dataLength);
      produced = dataLength;
    }
  }
  if (result != 0) {
    Fail(result == kUnpackTooLong ? kSockErrBulkTooLong : kSockErrUnpack, kFailSize);
    return 0;
  }
  c.TrafficCounters[kMessagesReceived]++;
  c.TrafficCounters[kBytesRecvOriginal] += produced;
  c.TrafficCounters[compressed ? kBytesRecvCompressed : kBytesRecvUncompressed] += total;
  if (task.DebugPeer) DumpMsgHex(buffer, produced, " Recv Data:", 0);
  PostTraffic();
  return 1;
}

std::string FormatMsgHex(const uint8_t* bytes, size_t length, const char* label, int headerFlag) {
  TaskLocals& task = Task();
  std::string text = task.ClientAddress;
  text += label ? label : "";
  size_t count = std::min(length, kDumpLimit);
  // The user key of a logon message (bytes 16-23) is never written to the log.
  bool logon = headerFlag && length >= 8 && (LoadWord(bytes + 4) == kMsgLogon);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    // The mask is tested before the other forms, so these bytes appear in neither hexadecimal nor
    // text. Two asterisks keep the width of two characters per byte.
    if (logon && i >= 16 && i < 24) {
      text += "**";
    } else if (b < 0x20 || b >= 0x7F || (headerFlag && i < 17)) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    } else {
      text += '.';
      text += static_cast<char>(b);
    }
    if ((i + 1) % 8 == 0) text += ' ';
  }
  return text;
}

void DumpMsgHex(const uint8_t* bytes, size_t length, const char* label, int headerFlag) {
  ServerLog(FormatMsgHex(bytes, length, label, headerFlag).c_str(), kLogLevel0);
}

}  // namespace talfm
