/*
 * Drives the message transport end to end over a Unix socket pair and checks what it leaves
 * behind. A test builds raw frames as a client would, writes them to fds_[1], then calls the
 * receive functions on fds_[0] and looks at the message buffer, the traffic counters and the
 * failure fields; replies go the opposite way and are taken apart by hand. Both directions work on
 * the state behind Task(), so the order is fill the buffer or socket, call, then compare. Tests of
 * the guarded waits also set flags in Process(), often from a second thread. The last two tests
 * need no socket and check compression and the hex dump alone.
 */
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "admin/admin_slots.h"
#include "core/key_context.h"
#include "core/process_state.h"
#include "fileio/bytes.h"
#include "server/byte_order.h"
#include "server/transport.h"

namespace talfm {
namespace {

uint32_t Word(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v = 0;
  ByteView(b.data(), b.size()).GetU32(offset, v);
  return v;
}

// Builds a message whose word 0 is its own total length and whose word 1 is the code. A fill of 0
// selects the i % 23 pattern, so a body of zero bytes cannot be asked for. The length must be at
// least 4, and from 4 to 7 the code is left out.
std::vector<uint8_t> Message(uint32_t length, uint32_t code, uint8_t fill = 0) {
  std::vector<uint8_t> m(length);
  for (size_t i = 0; i < length; ++i) m[i] = fill ? fill : static_cast<uint8_t>(i % 23);
  MutableByteView v(m.data(), m.size());
  v.PutU32(0, length);
  if (length >= 8) v.PutU32(4, code);
  return m;
}

// Sized for the worst case of LZO, where data that does not compress grows by n / 16 + 67 bytes.
// The work memory is made of 64-bit elements to give it the alignment LZO needs, and the + 1
// covers the remainder of the division by 8.
std::vector<uint8_t> Lzo(const uint8_t* src, size_t n) {
  std::vector<uint8_t> out(n + n / 16 + 67);
  std::vector<uint64_t> work(LZO1X_1_MEM_COMPRESS / 8 + 1);
  lzo_uint outLength = 0;
  lzo1x_1_compress(src, n, out.data(), &outLength, work.data());
  out.resize(outLength);
  return out;
}

// A client's compressed frame of a message.
std::vector<uint8_t> CompressedFrame(const std::vector<uint8_t>& message, uint32_t statedLength = 0) {
  // Word 0 of the message is not compressed, since the receiver can rebuild it from the length in
  // word 1 of the frame. A message of 1500 bytes gives 1496 bytes of input and a word 1 of 1500.
  std::vector<uint8_t> data = Lzo(message.data() + 4, message.size() - 4);
  std::vector<uint8_t> frame(8 + data.size());
  MutableByteView v(frame.data(), frame.size());
  v.PutU32(0, kFrameCompressed | static_cast<uint32_t>(frame.size()));
  // A non-zero statedLength puts a wrong length into the frame on purpose; 0 means the true one.
  v.PutU32(4, statedLength ? statedLength : static_cast<uint32_t>(message.size()));
  std::memcpy(frame.data() + 8, data.data(), data.size());
  return frame;
}

// The task and process state outlives a test, so SetUp resets the task fields and TearDown clears
// the process flags and frees the buffers. A new test that changes another global must put it back
// too, or the tests after it depend on their order.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    TaskLocals& task = Task();
    task.MessageBuffer.assign(kInitialMessageSize, 0);
    task.Connection.socket = fds_[0];
    // Points at the vector itself, not at its bytes, so tests may assign or resize MessageBuffer
    // later without setting this again.
    task.Connection.buffer = &task.MessageBuffer;
    task.Context.MaxMessageSize = kInitialMessageSize;
    task.Context.OptionFlags = 0;
    std::memset(task.Context.TrafficCounters, 0, sizeof task.Context.TrafficCounters);
    task.ByteSwap = 0;
    task.ConnectionFailed = 0;
    task.SocketErrorNumber = 0;
    task.SocketFailureType = -1;
    task.SizeAtFailure = 0;
    task.StopRequested = 0;
    task.StartedAsReplica = 0;
    task.KeepaliveSeconds = 0;
    task.RecoveryEnabled = 0;
    task.SequenceIn = task.SequenceOut = 0;
    task.LastReplyLength = 0;
    task.DebugPeer = 0;
    task.AdminSlot = 0;
    task.ConnectionKeys = KeyContext{};
    task.AdminKeys = KeyContext{};
    // Gives the task a work buffer of 8347 bytes. Frames are limited by this size as well as by
    // MaxMessageSize.
    ASSERT_EQ(0, GrowRecvBuffer(8347, false));
    GetTransportHooks() = TransportHooks{};
    // Far below the 2000 that TearDown restores, so that the tests of the stop checks do not have
    // to wait long.
    SetReceiveCheckInterval(50);
  }
  void TearDown() override {
    TaskLocals& task = Task();
    std::free(task.Context.WorkBuffer);
    // The pointer and the size are cleared together, so that the GrowRecvBuffer call of the next
    // SetUp starts from no buffer instead of a freed one.
    task.Context.WorkBuffer = nullptr;
    task.Context.WorkBufferSize = 0;
    std::free(task.Context.CompressBuffer);
    task.Context.CompressBuffer = nullptr;
    task.Context.CompressBufferSize = 0;
    task.Connection.socket = -1;
    close(fds_[0]);
    // A test that closes the client end itself sets fds_[1] to -1, which keeps the descriptor from
    // being closed twice.
    if (fds_[1] >= 0) close(fds_[1]);
    // SetUp does not touch these flags. A force left at 1 would end the guarded waits of the next
    // test at once.
    Process().quit = 0;
    Process().force = 0;
    Process().replica = 0;
    GetTransportHooks() = TransportHooks{};
    SetReceiveCheckInterval(2000);
  }
  // Sends before the server side reads, on the same thread, so the bytes must fit into the
  // socket's buffer. A failed ASSERT here leaves just this helper; the test itself goes on.
  void ClientSend(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fds_[1], bytes.data(), bytes.size(), 0));
  }
  // Loops because recv may return fewer bytes than asked for. A closed or failed socket gives a
  // shorter vector, which callers notice by its size, but a reply that never comes blocks the
  // test.
  std::vector<uint8_t> ClientReceive(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fds_[1], b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    b.resize(got);
    return b;
  }
  // A frame as sent: word 0 first, then the rest of its length.
  std::vector<uint8_t> ClientReceiveFrame() {
    std::vector<uint8_t> head = ClientReceive(4);
    if (head.size() < 4) return head;
    // The mask removes the flag and sequence bits, and the length counts word 0, which has been
    // read already. A 4-byte frame therefore reads 0 more bytes, while a length below 4 would wrap
    // round. Word 0 must be in the server's byte order.
    std::vector<uint8_t> rest = ClientReceive((Word(head, 0) & kFrameLengthMask) - 4);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  // The tests encipher the client's bytes with the same key context the server uses. SetUp clears
  // that context, so frames travel unenciphered unless a test calls this first.
  void UseConnectionKey() {
    uint8_t block[16];
    MakeKeyBlock(0x1234567890ABCDEFull, 0x0F0E0D0C0B0A0908ull, block);
    LoadKeySet(Task().ConnectionKeys, 1, block);
    Task().ConnectionKeys.mode = kKeyModeSet1;
  }
  // Cuts the message out of the larger buffer by the length in word 0, so a comparison also proves
  // that the receiver restored that word.
  std::vector<uint8_t> Received() {
    std::vector<uint8_t>& m = Task().MessageBuffer;
    return std::vector<uint8_t>(m.begin(), m.begin() + (Word(m, 0) & kFrameLengthMask));
  }
  int fds_[2] = {-1, -1};
};

TEST_F(TransportTest, PlainFrameAndCounters) {
  std::vector<uint8_t> m = Message(100, 0x5017);
  ClientSend(m);
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(m, Received());
  const TaskContext& c = Task().Context;
  EXPECT_EQ(1u, c.TrafficCounters[kMessagesReceived]);
  EXPECT_EQ(100u, c.TrafficCounters[kBytesRecvOriginal]);
  EXPECT_EQ(100u, c.TrafficCounters[kBytesRecvUncompressed]);
}

// The limit is inclusive: a frame of exactly kInitialMessageSize passes and one byte more fails.
// SizeAtFailure then holds the limit that was hit, not the length of the frame.
TEST_F(TransportTest, LengthLimitIsMaxMessageSize) {
  std::vector<uint8_t> m = Message(kInitialMessageSize, 0x5017);
  ClientSend(m);
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(m, Received());

  std::vector<uint8_t> over = Message(kInitialMessageSize + 1, 0x5017);
  ClientSend(over);
  EXPECT_EQ(0, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(1, Task().ConnectionFailed);
  EXPECT_EQ(kSockErrFrameTooLong, Task().SocketErrorNumber);
  EXPECT_EQ(kFailSize, Task().SocketFailureType);
  EXPECT_EQ(kInitialMessageSize, Task().SizeAtFailure);
}

TEST_F(TransportTest, LengthLimitIsTheSmallerReceiveBuffer) {
  // The work buffer is smaller than MaxMessageSize: the limit is the buffer's real size.
  ASSERT_EQ(0, GrowRecvBuffer(8347, false));
  // Both the maximum and the message buffer are raised to 20000, which leaves the work buffer as
  // the one thing that can refuse a frame of 9000 bytes.
  Task().Context.MaxMessageSize = 20000;
  Task().MessageBuffer.assign(20000, 0);
  ClientSend(Message(9000, 0x5017));
  EXPECT_EQ(0, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(kSockErrFrameTooLong, Task().SocketErrorNumber);
  EXPECT_EQ(8347u, Task().SizeAtFailure);
}

// A compressed frame has two header words, so 7 is one byte short; sealed and plain frames need
// word 0, so 3 is one short. Lengths that are too small report the same error as those that are
// too large.
TEST_F(TransportTest, FramesTooShortForTheirForm) {
  struct {
    uint32_t word0;
  } cases[] = {{kFrameCompressed | 7}, {kFrameSealed | 3}, {3}, {0}};
  for (auto& c : cases) {
    Task().ConnectionFailed = 0;
    std::vector<uint8_t> f(8, 0);
    MutableByteView(f.data(), f.size()).PutU32(0, c.word0);
    ClientSend(f);
    EXPECT_EQ(0, RecvClientMsg(Task().Connection, 1)) << std::hex << c.word0;
    EXPECT_EQ(kSockErrFrameTooLong, Task().SocketErrorNumber);
    // Drop what is left of the frame in the socket.
    uint8_t junk[8];
    // Bytes left here would be read as word 0 of the next case. MSG_DONTWAIT keeps the call from
    // blocking when nothing is left.
    recv(fds_[0], junk, sizeof junk, MSG_DONTWAIT);
  }
}

// The three frames go out in a single write, so each receive has to stop exactly at the end of its
// own frame and leave the next one in the socket.
TEST_F(TransportTest, BackToBackFramesAreServedInOrder) {
  UseConnectionKey();
  std::vector<uint8_t> first = Message(37, 0x5017, 0x41), second = Message(300, 0x5066, 0x42);
  std::vector<uint8_t> third = Message(1000, 0x5090, 0x43);
  std::vector<uint8_t> wire;
  for (auto* m : {&first, &second}) {
    std::vector<uint8_t> f = *m;
    // Word 0 stays in clear, because the receiver needs the length before it can decipher the
    // rest. The first message enciphers 37 - 4 = 33 bytes, which also covers a length that is no
    // multiple of 8.
    CipherBuffer(f.data() + 4, f.size() - 4, kEncipher, Task().ConnectionKeys, false);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> f3 = CompressedFrame(third);
  // Compression comes first and the cipher second, and word 1 with the message length is
  // enciphered along with the data.
  CipherBuffer(f3.data() + 4, f3.size() - 4, kEncipher, Task().ConnectionKeys, false);
  wire.insert(wire.end(), f3.begin(), f3.end());
  ClientSend(wire);
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(first, Received());
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(second, Received());
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(third, Received());
  // Counts bytes as they came over the socket, with the 8 header bytes, and leaves out the two
  // plain frames.
  EXPECT_EQ(f3.size(), Task().Context.TrafficCounters[kBytesRecvCompressed]);
}

TEST_F(TransportTest, WordZeroInTwoPieces) {
  std::vector<uint8_t> m = Message(64, 0x5017);
  // The pauses make the server see 2 bytes of word 0, then the other 2 with part of the body, then
  // the rest. The client needs its own thread because the receive blocks in between.
  std::thread client([&] {
    send(fds_[1], m.data(), 2, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(fds_[1], m.data() + 2, 30, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(fds_[1], m.data() + 32, m.size() - 32, 0);
  });
  // EXPECT and not ASSERT: an early return would destroy a thread that has not been joined, which
  // ends the whole program.
  EXPECT_EQ(1, RecvClientMsg(Task().Connection, 1));
  client.join();
  EXPECT_EQ(m, Received());
}

// With 0 as the second argument the receive has to work without a work buffer, for a plain frame
// and also for a compressed one.
TEST_F(TransportTest, ReceiveIntoTheMessageBufferWithoutWorkBuffer) {
  std::free(Task().Context.WorkBuffer);
  Task().Context.WorkBuffer = nullptr;
  Task().Context.WorkBufferSize = 0;
  std::vector<uint8_t> plain = Message(50, 0x5017), packed = Message(1500, 0x5017, 0x55);
  ClientSend(plain);
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 0));
  EXPECT_EQ(plain, Received());
  ClientSend(CompressedFrame(packed));
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 0));
  EXPECT_EQ(packed, Received());
}

TEST_F(TransportTest, CompressedFrameFailures) {
  std::vector<uint8_t> m = Message(1500, 0x5017, 0x66);
  struct {
    const char* name;
    std::vector<uint8_t> frame;
    int32_t error;
  } cases[] = {
      {"stated length differs", CompressedFrame(m, 1400), kSockErrUnpack},
      {"result beyond the message buffer", CompressedFrame(Message(4000, 0x5017, 0x66)), kSockErrPlainTooLong},
      {"corrupt data", [&] {
         auto f = CompressedFrame(m);
         // Starts at byte 8 so that both header words stay valid and the fault is found by the
         // decompression, not by the length checks.
         for (size_t i = 8; i < f.size(); ++i) f[i] ^= 0x5A;
         return f;
       }(), kSockErrUnpack},
  };
  for (auto& c : cases) {
    Task().ConnectionFailed = 0;
    // Nothing is drained between the cases, unlike in the test of short frames: these frames have
    // to be taken from the socket whole even though they fail, or the next case would start inside
    // the old one.
    ClientSend(c.frame);
    EXPECT_EQ(0, RecvClientMsg(Task().Connection, 1)) << c.name;
    EXPECT_EQ(c.error, Task().SocketErrorNumber) << c.name;
    EXPECT_EQ(kFailSize, Task().SocketFailureType) << c.name;
  }
}

// A sealed frame has no word 1, so the message length must come from the decompression: 696 bytes
// of data plus word 0 give 700. It is enciphered with the admin keys and not with those of the
// connection.
TEST_F(TransportTest, SealedFrame) {
  ASSERT_EQ(1, SetAdminKey("0123456789ABCDEF", 1));
  std::vector<uint8_t> m = Message(700, 4003, 0x21);
  std::vector<uint8_t> data = Lzo(m.data() + 4, m.size() - 4);
  std::vector<uint8_t> f(4 + data.size());
  MutableByteView(f.data(), f.size()).PutU32(0, kFrameSealed | static_cast<uint32_t>(f.size()));
  std::memcpy(f.data() + 4, data.data(), data.size());
  SessionCipher(kSessionEncipher, f.data() + 4, f.size() - 4, Task().AdminKeys);
  ClientSend(f);
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(m, Received());
}

TEST_F(TransportTest, ShortReplyGoesPlainAndLongReplyCompressed) {
  UseConnectionKey();
  Task().Context.OptionFlags = kOptCompression;
  std::vector<uint8_t> ok = Message(12, 0x5100);
  Task().MessageBuffer.assign(ok.begin(), ok.end());
  // The assign has shrunk the buffer to 12 bytes; this brings it back to full size, as the next
  // reply of 2000 bytes is copied into it. SendClientMsg goes by word 0, not by the size of the
  // vector.
  Task().MessageBuffer.resize(kInitialMessageSize);
  ASSERT_EQ(1, SendClientMsg(Task().Connection));
  std::vector<uint8_t> f = ClientReceiveFrame();
  ASSERT_EQ(12u, f.size());
  EXPECT_EQ(12u, Word(f, 0));
  CipherBuffer(f.data() + 4, 8, kDecipher, Task().ConnectionKeys, false);
  EXPECT_EQ(ok, f);

  std::vector<uint8_t> big = Message(2000, 0x5131, 0x77);
  std::copy(big.begin(), big.end(), Task().MessageBuffer.begin());
  ASSERT_EQ(1, SendClientMsg(Task().Connection));
  f = ClientReceiveFrame();
  ASSERT_LT(f.size(), 2000u);
  EXPECT_EQ(kFrameCompressed | f.size(), Word(f, 0));
  CipherBuffer(f.data() + 4, f.size() - 4, kDecipher, Task().ConnectionKeys, false);
  EXPECT_EQ(2000u, Word(f, 4));
  std::vector<uint8_t> out(2000);
  // Holds the room on entry and the number of bytes produced on return. The output starts at byte
  // 4, so 2000 - 4 = 1996 is expected.
  lzo_uint n = out.size() - 4;
  ASSERT_EQ(LZO_E_OK, lzo1x_decompress_safe(f.data() + 8, f.size() - 8, out.data() + 4, &n, nullptr));
  ASSERT_EQ(1996u, n);
  EXPECT_TRUE(std::equal(out.begin() + 4, out.end(), big.begin() + 4));
  const TaskContext& c = Task().Context;
  EXPECT_EQ(2u, c.TrafficCounters[kMessagesSent]);
  // The original count covers both replies, 12 + 2000 = 2012. The next two split the bytes
  // actually sent by form: 12 plain, and the compressed frame with its header.
  EXPECT_EQ(2012u, c.TrafficCounters[kBytesSentOriginal]);
  EXPECT_EQ(12u, c.TrafficCounters[kBytesSentUncompressed]);
  EXPECT_EQ(f.size(), c.TrafficCounters[kBytesSentCompressed]);
}

TEST_F(TransportTest, RecoverySequenceNumbers) {
  Task().RecoveryEnabled = 1;
  // Word 0 carries a sequence number in bits 24 and 25. The server strips it from the request and
  // answers with the next one modulo 4, so a request with 2 gets 0x03000010 for a 16-byte reply
  // and one with 3 gets 0x00000010. The final 0 checks that it goes on after the wrap.
  for (uint32_t sequenceIn : {0u, 1u, 2u, 3u, 0u}) {
    std::vector<uint8_t> request = Message(20, 0x5017);
    MutableByteView(request.data(), 4).PutU32(0, 20 | sequenceIn << 24);
    ClientSend(request);
    ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
    EXPECT_EQ(20u, Word(Task().MessageBuffer, 0));
    std::vector<uint8_t> reply = Message(16, 0x5100);
    std::copy(reply.begin(), reply.end(), Task().MessageBuffer.begin());
    ASSERT_EQ(1, SendClientMsg(Task().Connection));
    std::vector<uint8_t> f = ClientReceiveFrame();
    EXPECT_EQ(16u | ((sequenceIn + 1) % 4) << 24, Word(f, 0));
    EXPECT_EQ(16u, Task().LastReplyLength);
    // The kept copy is stored in a buffer larger than the reply, so LastReplyLength and not the
    // size of the vector tells how much of it counts.
    EXPECT_EQ(1024u, Task().LastReply.size());
  }
  // A 4-byte reply is neither numbered nor kept.
  std::vector<uint8_t> tiny = Message(4, 0);
  std::copy(tiny.begin(), tiny.end(), Task().MessageBuffer.begin());
  ASSERT_EQ(1, SendClientMsg(Task().Connection));
  // The last request had number 0, so a numbered reply would read 0x01000004 here.
  EXPECT_EQ(4u, Word(ClientReceiveFrame(), 0));
  EXPECT_EQ(16u, Task().LastReplyLength);
}

TEST_F(TransportTest, OtherByteOrderClient) {
  Task().ByteSwap = 1;
  UseConnectionKey();
  // MsgTxBegin with 2 file words, sent in the client's (other) order and enciphered by the client.
  std::vector<uint8_t> logical = Message(32, 0x5020);
  // Must be set before the conversion below. Without it the i % 23 pattern would leave 0x0F0E0D0C
  // as the number of file words.
  MutableByteView(logical.data(), logical.size()).PutU32(12, 2);
  std::vector<uint8_t> wire = logical;
  ConvertMessageByteOrder(wire.data(), wire.size(), kBeforeSend);
  // The order is convert, then encipher. The receiver has to undo these in reverse, and its result
  // is compared with the message as it was before either step.
  CipherBuffer(wire.data() + 4, wire.size() - 4, kEncipher, Task().ConnectionKeys, true);
  ClientSend(wire);
  ASSERT_EQ(1, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(logical, Received());

  // The reply goes back in the client's order.
  std::vector<uint8_t> reply = Message(20, 0x5160);
  std::copy(reply.begin(), reply.end(), Task().MessageBuffer.begin());
  ASSERT_EQ(1, SendClientMsg(Task().Connection));
  std::vector<uint8_t> head = ClientReceive(4);
  EXPECT_EQ(SwapU32(20), Word(head, 0));
  std::vector<uint8_t> f = head;
  // The length is written out because ClientReceiveFrame would read the swapped word 0, 0x14000000
  // instead of 20, as a wrong length.
  std::vector<uint8_t> rest = ClientReceive(16);
  f.insert(f.end(), rest.begin(), rest.end());
  CipherBuffer(f.data() + 4, 16, kDecipher, Task().ConnectionKeys, true);
  ConvertMessageByteOrder(f.data(), f.size(), kAfterReceive);
  EXPECT_EQ(reply, f);
}

TEST_F(TransportTest, PeerClosed) {
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(0, RecvClientMsg(Task().Connection, 1));
  EXPECT_EQ(kSockErrPeerClosed, Task().SocketErrorNumber);
  EXPECT_EQ(kFailMsgClosed, Task().SocketFailureType);
}

// Each section sets one reason to stop and clears it afterwards together with StopRequested, so
// that the next wait can end for its own reason only.
TEST_F(TransportTest, StopChecksOfTheGuardedWait) {
  uint8_t b[16];
  // Quit: the wait ends at once.
  Process().quit = 1;
  EXPECT_EQ(0, ChildReceive(fds_[0], b, sizeof b, 1));
  EXPECT_EQ(1, Task().StopRequested);
  Task().StopRequested = 0;

  // Quit while a multi-file lock is held: the wait ends at the first check after the lock is released.
  static std::atomic<bool> locked;
  locked = true;
  GetTransportHooks().HoldsMultiFileLock = [] { return locked.load(); };
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    locked = false;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, ChildReceive(fds_[0], b, sizeof b, 1));
  release.join();
  // The thread may begin its 200 ms before start is taken, hence the margin of 10 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  Process().quit = 0;
  Task().StopRequested = 0;

  // A replica switched to primary ends a child that started as a replica.
  Task().StartedAsReplica = 1;
  Process().replica = 0;
  EXPECT_EQ(0, ChildReceive(fds_[0], b, sizeof b, 1));
  EXPECT_EQ(1, Task().StopRequested);
  Task().StartedAsReplica = 0;
  Task().StopRequested = 0;

  // Admin soft stop in the task's slot.
  AdmSlotTableReset(true);
  Task().AdminSlot = 101;
  SetSlotControlWord(101, kSlotInUse | kSlotSoftStop);
  EXPECT_EQ(0, ChildReceive(fds_[0], b, sizeof b, 1));
  EXPECT_EQ(1, Task().StopRequested);
  AdmSlotTableReset(false);
  Task().AdminSlot = 0;

  // Data that arrives during the wait is returned.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    send(fds_[1], "abc", 3, 0);
  });
  // No reason to stop is left, so the wait lasts until the bytes come. It returns the 3 that are
  // there and does not wait to fill all 16.
  EXPECT_EQ(3, ChildReceive(fds_[0], b, sizeof b, 1));
  late.join();
}

// A forced shutdown ends every guarded wait, a multi-file lock or not: the child then closes its files.
TEST_F(TransportTest, ForceEndsTheGuardedWait) {
  uint8_t b[16];
  // The lock is never released here, so a quit would be held back for good; force has to end the
  // wait regardless.
  GetTransportHooks().HoldsMultiFileLock = [] { return true; };
  std::thread force([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Process().force = 1;
  });
  EXPECT_EQ(0, ChildReceive(fds_[0], b, sizeof b, 1));
  force.join();
  EXPECT_EQ(1, Task().StopRequested);
}

// Bulk data blocks are received with the keepalive and the stop checks: a client that goes silent before or inside
// a block no longer holds its child for ever.
TEST_F(TransportTest, BulkBlockWaitsAreGuarded) {
  // Without compression a block has no header, so the 5 bytes sent count as half of its 10 data
  // bytes. With compression, 2 bytes stop in the middle of word 0, and 6 give the whole word and 2
  // data bytes.
  struct Case {
    const char* name;
    bool compression;
    size_t sent;       // bytes of the block sent before the client goes silent
    bool force;        // the stop comes from a forced shutdown (else the keepalive expires)
  };
  const Case cases[] = {
      {"plain, nothing sent, keepalive", false, 0, false},
      {"plain, part sent, keepalive", false, 5, false},
      {"headered, inside word 0, force", true, 2, true},
      {"headered, after word 0, keepalive", true, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task().Context.OptionFlags = c.compression ? kOptCompression : 0;
    Task().ConnectionFailed = 0;
    Task().StopRequested = 0;
    // The keepalive is off in the force case, so the wait cannot end for the wrong reason.
    Task().KeepaliveSeconds = c.force ? 0 : 1;
    std::vector<uint8_t> block(4 + 10, 0x44);
    MutableByteView(block.data(), 4).PutU32(0, 10);
    if (c.sent) ASSERT_EQ(static_cast<ssize_t>(c.sent), send(fds_[1], block.data(), c.sent, 0));
    std::thread stop;
    if (c.force)
      stop = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Process().force = 1;
      });
    std::vector<uint8_t> out(10);
    EXPECT_EQ(0, RecvRawData(out.data(), out.size()));
    if (stop.joinable()) stop.join();
    // A silent client and a forced stop are reported in the same way as a closed connection; the
    // failure type tells that it happened in bulk data.
    EXPECT_EQ(kSockErrPeerClosed, Task().SocketErrorNumber);
    EXPECT_EQ(kFailBulkClosed, Task().SocketFailureType);
    Process().force = 0;
    // What the client sent of the block is thrown away with the connection; the next case starts afresh.
    close(fds_[0]);
    close(fds_[1]);
    // The new pair goes into fds_ so that TearDown closes it, and the connection must then be
    // pointed at the new server end.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    Task().Connection.socket = fds_[0];
  }
}

TEST_F(TransportTest, KeepaliveExpires) {
  Task().KeepaliveSeconds = 1;
  uint8_t b[16];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, RecvClientMsg(Task().Connection, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(kSockErrPeerClosed, Task().SocketErrorNumber);
  EXPECT_EQ(kFailMsgClosed, Task().SocketFailureType);
  (void)b;
}

// A timeout gives -1. Data that is there is returned at once, even if it is less than the room
// offered.
TEST_F(TransportTest, RecvWithTimeout) {
  uint8_t b[8];
  EXPECT_EQ(-1, RecvWithTimeout(fds_[0], b, sizeof b, 30));
  send(fds_[1], "xy", 2, 0);
  EXPECT_EQ(2, RecvWithTimeout(fds_[0], b, sizeof b, 30));
}

// Without the compression option a raw block has no length word: it is enciphered from byte 0 and
// the caller must know its size.
TEST_F(TransportTest, RawDataPlain) {
  UseConnectionKey();
  std::vector<uint8_t> data(77);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> wire = data;
  CipherBuffer(wire.data(), wire.size(), kEncipher, Task().ConnectionKeys, false);
  ClientSend(wire);
  std::vector<uint8_t> out(77);
  ASSERT_EQ(1, RecvRawData(out.data(), out.size()));
  EXPECT_EQ(data, out);
}

TEST_F(TransportTest, RawDataBlocksWithHeader) {
  UseConnectionKey();
  Task().Context.OptionFlags = kOptCompression;
  std::vector<uint8_t> data(900, 0x11);
  // Compressed block: word 0 = flag + total length, word 1 = data length + 4.
  std::vector<uint8_t> packed = Lzo(data.data(), data.size());
  std::vector<uint8_t> block(8 + packed.size());
  MutableByteView v(block.data(), block.size());
  v.PutU32(0, kFrameCompressed | static_cast<uint32_t>(block.size()));
  v.PutU32(4, 904);
  std::memcpy(block.data() + 8, packed.data(), packed.size());
  CipherBuffer(block.data() + 4, block.size() - 4, kEncipher, Task().ConnectionKeys, false);
  // Plain block right behind it: word 0 = data length.
  std::vector<uint8_t> plain(4 + 10, 0x22);
  MutableByteView(plain.data(), 4).PutU32(0, 10);
  CipherBuffer(plain.data() + 4, 10, kEncipher, Task().ConnectionKeys, false);
  // Both blocks go out together, so the first receive must not take bytes of the second.
  std::vector<uint8_t> wire = block;
  wire.insert(wire.end(), plain.begin(), plain.end());
  ClientSend(wire);
  std::vector<uint8_t> out(900);
  ASSERT_EQ(1, RecvRawData(out.data(), out.size()));
  EXPECT_EQ(data, out);
  std::vector<uint8_t> small(10);
  ASSERT_EQ(1, RecvRawData(small.data(), small.size()));
  EXPECT_EQ(std::vector<uint8_t>(10, 0x22), small);

  // A plain block longer than the handler expects.
  std::vector<uint8_t> longer(4 + 20, 0x33);
  MutableByteView(longer.data(), 4).PutU32(0, 20);
  ClientSend(longer);
  // 20 bytes are announced and the caller has room for 10, so the block is refused instead of
  // being cut.
  EXPECT_EQ(0, RecvRawData(small.data(), small.size()));
  EXPECT_EQ(kSockErrBulkTooLong, Task().SocketErrorNumber);

  // A block longer than the work buffer.
  std::vector<uint8_t> huge(4, 0);
  // Only word 0 is sent, as its length of 0x100000 = 1048576 is already enough to refuse the block
  // against a work buffer of 8347.
  MutableByteView(huge.data(), 4).PutU32(0, kFrameCompressed | 0x100000);
  ClientSend(huge);
  EXPECT_EQ(0, RecvRawData(small.data(), small.size()));
  EXPECT_EQ(kSockErrFrameTooLong, Task().SocketErrorNumber);
  EXPECT_EQ(kFailBulkRecv, Task().SocketFailureType);
}

TEST(MessageCompression, RoundTripsOfMessageShapes) {
  struct {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty", {}},
      {"header only", std::vector<uint8_t>(12, 0)},
      {"record of blanks", std::vector<uint8_t>(2040, ' ')},
      {"directory page", [] {
         std::vector<uint8_t> d;
         for (int i = 0; i < 60; ++i) {
           std::string name = "CUSTOMER" + std::to_string(i) + ".DAT    2024-01-01 ";
           d.insert(d.end(), name.begin(), name.end());
         }
         return d;
       }()},
      {"incompressible", [] {
         std::vector<uint8_t> d(4096);
         uint32_t x = 12345;
         // A generator with a fixed seed gives the same bytes in each run; the top byte is taken
         // because the low bits of such a generator repeat quickly.
         for (auto& b : d) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
         return d;
       }()},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> packed(CompressBound(c.data.size()));
    size_t packedLength = 0;
    ASSERT_EQ(0, MsgCompress(c.data.data(), c.data.size(), packed.data(), packed.size(), packedLength)) << c.name;
    // One byte more than needed, so that the empty case still has a valid pointer and a result
    // that is too long shows up in the comparison.
    std::vector<uint8_t> out(c.data.size() + 1);
    size_t outLength = 0;
    ASSERT_EQ(0, MsgDecompress(packed.data(), packedLength, out.data(), out.size(), outLength)) << c.name;
    out.resize(outLength);
    EXPECT_EQ(c.data, out) << c.name;
    // Too little room: the output goes through the compress buffer and fails cleanly when it does not fit.
    std::vector<uint8_t> tight(packedLength > 0 ? packedLength - 1 : 0);
    size_t n = 0;
    // One byte too few gives -5. If the packed length is 0 there is no byte to take away, and the
    // call still succeeds.
    EXPECT_EQ(packedLength > 0 ? -5 : 0, MsgCompress(c.data.data(), c.data.size(), tight.data(), tight.size(), n))
        << c.name;
    // Decompression never writes beyond its room.
    if (outLength > 1) {
      std::vector<uint8_t> small(outLength - 1);
      EXPECT_NE(0, MsgDecompress(packed.data(), packedLength, small.data(), small.size(), n)) << c.name;
    }
  }
}

TEST(DumpMsgHex, Format) {
  // The dump starts with the client address of the task, so it is set here and cleared at the end
  // for later tests.
  std::strcpy(Task().ClientAddress, "10.0.0.9");
  std::vector<uint8_t> m = Message(600, 0x5017, 'A');
  std::string text = FormatMsgHex(m.data(), m.size(), " Recv Msg :", 1);
  std::string prefix = "10.0.0.9 Recv Msg :";
  ASSERT_EQ(0u, text.rfind(prefix, 0));
  std::string body = text.substr(prefix.size());
  // 17 hex bytes, 483 shown as '.' + char, a blank after every 8th of the 500 bytes.
  EXPECT_EQ(500u * 2 + 500 / 8, body.size());
  // Byte i is shown at 2 i + i / 8 (a blank after every 8th byte).
  auto at = [](const std::string& body, size_t i) { return body.substr(2 * i + i / 8, 2); };
  EXPECT_EQ("58", at(body, 0));   // 600 = 0x258, little-endian
  EXPECT_EQ("02", at(body, 1));
  EXPECT_EQ("17", at(body, 4));   // code 0x5017
  EXPECT_EQ("41", at(body, 16));  // 'A' in the header part: hexadecimal
  EXPECT_EQ(".A", at(body, 17));
  // Bytes 0 to 7 take up positions 0 to 15, so the first blank is at 16.
  EXPECT_EQ(' ', body[2 * 8]);
  EXPECT_EQ(".A", at(body, 499));
  // A logon message never shows its user key (bytes 16-23).
  std::vector<uint8_t> logon = Message(100, 0x5007, 'K');
  std::string l = FormatMsgHex(logon.data(), logon.size(), " Recv Msg :", 1).substr(prefix.size());
  // The header flag is set, so byte 16 would otherwise appear as hexadecimal; the mask must win
  // over that form.
  for (size_t i = 16; i < 24; ++i) EXPECT_EQ("**", at(l, i)) << i;
  EXPECT_EQ(".K", at(l, 24));
  // Without the header flag a plain text byte is never hexadecimal.
  std::string data = FormatMsgHex(logon.data() + 8, 8, "", 0);
  EXPECT_EQ(prefix.substr(0, 8) + ".K.K.K.K.K.K.K.K ", data);
  Task().ClientAddress[0] = 0;
}

}  // namespace
}  // namespace talfm
