// End to end against a running talfm: hello, logon and the inline requests of a child session.
#include <gtest/gtest.h>

#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using namespace testing_support;

class ChildSession : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    ASSERT_TRUE(server_->Start("FM_KEEPALIVE=5\n"));
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* ChildSession::server_ = nullptr;

TEST_F(ChildSession, HelloCarriesVersionCapabilitiesAndIdentity) {
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  auto hello = c.Start();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->version, 9106u);
  EXPECT_EQ(hello->word4, 109u);
  // Base flags, connection key, keepalive and recovery (FM_KEEPALIVE 5 minutes); no user key file.
  EXPECT_EQ(hello->flags, 0xF951u | 0x2u | 0x80u | 0x200u);
  EXPECT_EQ(hello->keepalive, 300u);
  // The identity words come from the random source: neither a task number nor the start time, and two sessions
  // started one after the other share neither word.
  EXPECT_TRUE(hello->taskId != 0 || hello->startTime != 0);
  EXPECT_GT(std::abs(static_cast<double>(hello->startTime) - static_cast<double>(time(nullptr))), 1000.0);
  TestClient second;
  ASSERT_TRUE(second.Connect(server_->port()));
  auto other = second.Start();
  ASSERT_TRUE(other);
  EXPECT_NE(other->taskId, hello->taskId);
  EXPECT_NE(other->startTime, hello->startTime);
  EXPECT_GT(std::abs(static_cast<double>(other->taskId) - static_cast<double>(hello->taskId)), 1000.0);
}

TEST_F(ChildSession, LogonNoopAndLogoff) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression);
    TestClient c;
    LogonOptions o;
    o.compression = compression;
    ASSERT_TRUE(c.Open(server_->port(), o));
    auto reply = c.Request(Message(12, 0x500A));
    ASSERT_TRUE(reply);
    EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
    EXPECT_EQ(GetU32(*reply, 0), 12u);
    EXPECT_TRUE(c.Logoff());
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_F(ChildSession, ReplyCarriesTheRequestTag) {
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  std::vector<uint8_t> noop = Message(12, 0x500A);
  PutU32(noop, 8, 0xA1B2C3D4);
  auto reply = c.Request(noop);
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 8), 0xA1B2C3D4u);
}

TEST_F(ChildSession, CompressedLargeRequestsAndReplies) {
  TestClient c;
  LogonOptions o;
  o.compression = true;
  ASSERT_TRUE(c.Open(server_->port(), o));
  // A long, repetitive program name goes compressed; its MsgOk (12 bytes) cannot be compressed.
  std::vector<uint8_t> name = Message(12, 0x5009);
  name.resize(1500, 'x');
  name.push_back(0);
  auto reply = c.Request(name);
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  EXPECT_FALSE(c.LastFrameCompressed());
  // An error reply (356 bytes, mostly zeros) goes compressed.
  reply = c.Request(Message(12, 0x5000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeError);
  EXPECT_EQ(GetU32(*reply, 0), 356u);
  EXPECT_TRUE(c.LastFrameCompressed());
}

TEST_F(ChildSession, UnknownCodesGiveI81Errno4AndTheSessionGoesOn) {
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  for (uint32_t code : {0x5000u, 0x5005u, 0x5027u, 0x5069u, 0x5512u, 0x9999u}) {
    SCOPED_TRACE(code);
    auto reply = c.Request(Message(12, code));
    ASSERT_TRUE(reply);
    ASSERT_EQ(GetU32(*reply, 4), kCodeError);
    ErrorReply e = ParseError(*reply);
    EXPECT_EQ(e.result, 0x4981u);
    EXPECT_EQ(e.errnoValue, 4u);
  }
  auto reply = c.Request(Message(12, 0x500A));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
}

TEST_F(ChildSession, TooShortRequestsGiveI81Errno22) {
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  // A buffer-size request without its size word, and a logon without its fixed fields.
  for (uint32_t code : {0x5104u, 0x5007u}) {
    SCOPED_TRACE(code);
    auto reply = c.Request(Message(12, code));
    ASSERT_TRUE(reply);
    ASSERT_EQ(GetU32(*reply, 4), kCodeError);
    EXPECT_EQ(ParseError(*reply).result, 0x4981u);
    EXPECT_EQ(ParseError(*reply).errnoValue, 22u);
  }
  EXPECT_TRUE(c.Logoff());
}

TEST_F(ChildSession, LogonNameLengthsBeyondTheFrameAreCut) {
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.Start());
  LogonOptions o;
  std::vector<uint8_t> logon = TestClient::LogonMessage(o);
  PutU32(logon, 24, 0x7FFFFFFF);
  PutU32(logon, 28, 0xFFFFFFFF);
  PutU32(logon, 40, 1);  // a default-extension block that is not there
  ASSERT_TRUE(c.Send(logon));
  auto reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  EXPECT_TRUE(c.Logoff());
}

TEST_F(ChildSession, GetTime) {
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  auto reply = c.Request(Message(12, 0x5014));
  ASSERT_TRUE(reply);
  ASSERT_EQ(GetU32(*reply, 4), 0x5015u);
  ASSERT_EQ(GetU32(*reply, 0), 32u);
  EXPECT_LT(GetU32(*reply, 12), 1000000u);
  EXPECT_EQ(GetU32(*reply, 16), static_cast<uint32_t>(local.tm_year));
  EXPECT_EQ((*reply)[28], local.tm_mon);
  EXPECT_LT((*reply)[24], 61);
}

TEST_F(ChildSession, BufferSizeGrowsAndRefusesTooLarge) {
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  auto reply = c.Request(Message(16, 0x5104, 16384));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  // A frame larger than the first 2048 bytes is taken now.
  std::vector<uint8_t> name = Message(12, 0x5009);
  name.resize(10000, 'y');
  name.push_back(0);
  reply = c.Request(name);
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  reply = c.Request(Message(16, 0x5104, 16777216));
  ASSERT_TRUE(reply);
  ASSERT_EQ(GetU32(*reply, 4), kCodeError);
  EXPECT_EQ(ParseError(*reply).result, 1u);
  reply = c.Request(Message(12, 0x500A));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
}

// The buffers one session may claim are capped (FM_SESSIONMEMORY, 16 MB by default): the message buffer, the
// work buffer of a compressed session and the kept reply of a recovery session together. 12 MB would take twice
// that in a compressed session.
TEST_F(ChildSession, BufferSizeBeyondTheSessionMemoryIsRefused) {
  TestClient c;
  LogonOptions o;
  o.compression = true;
  ASSERT_TRUE(c.Open(server_->port(), o));
  auto reply = c.Request(Message(16, 0x5104, 12u << 20));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeError);
  reply = c.Request(Message(16, 0x5104, 4u << 20));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  EXPECT_TRUE(c.Logoff());
}

// A block-file open asks for a work buffer of its block's size; the buffer still takes every frame the session may
// send, with and without compression, before and after the session's buffer grows.
TEST_F(ChildSession, SmallBlockOpenKeepsLargeRequestsWorking) {
  for (bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "compressed" : "plain");
    TestClient c;
    LogonOptions o;
    o.compression = compression;
    ASSERT_TRUE(c.Open(server_->port(), o));
    std::vector<uint8_t> open = Message(16, 0x5091, 16);  // a block of 16 bytes
    open.push_back(1);                                     // create
    for (char ch : std::string("small-block.bin")) open.push_back(static_cast<uint8_t>(ch));
    open.push_back(0);
    PutU32(open, 0, static_cast<uint32_t>(open.size()));
    auto reply = c.Request(open);
    ASSERT_TRUE(reply);
    ASSERT_EQ(GetU32(*reply, 4), kCodeOk);
    for (size_t length : {100u, 2000u}) {
      std::vector<uint8_t> name = Message(12, 0x5009);
      name.resize(length - 1, 'n');
      name.push_back(0);
      reply = c.Request(name);
      ASSERT_TRUE(reply) << length;
      EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
    }
    reply = c.Request(Message(16, 0x5104, 8192));
    ASSERT_TRUE(reply);
    ASSERT_EQ(GetU32(*reply, 4), kCodeOk);
    std::vector<uint8_t> name = Message(12, 0x5009);
    name.resize(8000, 'm');
    name.push_back(0);
    reply = c.Request(name);
    ASSERT_TRUE(reply);
    EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
    EXPECT_TRUE(c.Logoff());
  }
}

TEST_F(ChildSession, OverlongFrameEndsOnlyThatSession) {
  TestClient bystander;
  ASSERT_TRUE(bystander.Open(server_->port()));
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  std::vector<uint8_t> name = Message(12, 0x5009);
  name.resize(3000, 'z');
  ASSERT_TRUE(c.Send(name));  // above the 2048-byte message buffer
  EXPECT_TRUE(c.WaitClosed());
  auto reply = bystander.Request(Message(12, 0x500A));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
}

TEST_F(ChildSession, GarbageLyingLengthAndTruncatedFrames) {
  TestClient bystander;
  ASSERT_TRUE(bystander.Open(server_->port()));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool closeAfter;
  };
  std::vector<uint8_t> garbage(64);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> lying = Message(12, 0x500A);
  PutU32(lying, 0, 1000);  // says 1000 bytes, sends 12, then goes away
  std::vector<uint8_t> truncated = {0x40, 0x00};
  std::vector<uint8_t> badCompressed(40, 0xEE);
  PutU32(badCompressed, 0, 0x10000000u | 40);
  PutU32(badCompressed, 4, 500);
  const Case cases[] = {
      {"garbage", garbage, false},
      {"lying length", lying, true},
      {"truncated", truncated, true},
      {"bad compressed", badCompressed, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestClient c;
    ASSERT_TRUE(c.Open(server_->port()));
    ASSERT_TRUE(c.SendRaw(k.bytes));
    if (k.closeAfter) shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.WaitClosed(5000));
    auto reply = bystander.Request(Message(12, 0x500A));
    ASSERT_TRUE(reply);
    EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  }
}

// After the logon a client connection takes only frames under its connection cipher. A frame marked sealed (the
// admin-key form: compressed from byte 4, no length word) would get past it, so it ends the session.
TEST_F(ChildSession, SealedFrameAfterLogonEndsTheSession) {
  TestClient bystander;
  ASSERT_TRUE(bystander.Open(server_->port()));
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  std::vector<uint8_t> noop = Message(12, 0x500A);
  std::vector<uint8_t> frame(noop.size() + 64 + 4);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint packed = 0;
  ASSERT_EQ(lzo1x_1_compress(noop.data() + 4, noop.size() - 4, frame.data() + 4, &packed, work.data()), LZO_E_OK);
  frame.resize(packed + 4);
  PutU32(frame, 0, 0x08000000u | static_cast<uint32_t>(frame.size()));
  ASSERT_TRUE(c.SendRaw(frame));
  EXPECT_FALSE(c.Receive(3000).has_value());
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_TRUE(server_->WaitForLog("Sealed frame refused on a client connection!"));
  auto reply = bystander.Request(Message(12, 0x500A));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
}

TEST_F(ChildSession, KeepaliveGetsNoReply) {
  TestClient c;
  LogonOptions o;
  o.keepalive = true;
  ASSERT_TRUE(c.Open(server_->port(), o));
  ASSERT_TRUE(c.Send(Message(12, 0x5008)));
  std::vector<uint8_t> noop = Message(12, 0x500A);
  PutU32(noop, 8, 77);
  auto reply = c.Request(noop);
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 8), 77u);  // the first reply is the noop's
  EXPECT_TRUE(c.Request(Message(12, 0x5010)));
  EXPECT_TRUE(c.Logoff());
}

TEST_F(ChildSession, ClientOfTheOtherByteOrderGetsItsHelloSwapped) {
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.ReadGreeting());
  std::vector<uint8_t> start(60, 0);
  PutU32(start, 0, 60, true);
  PutU32(start, 4, kCodeStartChild, true);
  PutU32(start, 12, 9106, true);
  PutU32(start, 16, 9106, true);
  ASSERT_TRUE(c.SendRaw(start));
  std::vector<uint8_t> head(68);
  size_t got = 0;
  while (got < head.size()) {
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    ssize_t n = recv(c.fd(), head.data() + got, head.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // (Word 0 carries the reply sequence number of the recovery on top of the length.)
  EXPECT_EQ(GetU32(head, 0, true) & ~0x3u, 68u);
  EXPECT_EQ(GetU32(head, 4, true), kCodeHello);
  EXPECT_EQ(GetU32(head, 12, true), 9106u);
}

}  // namespace
}  // namespace talfm
