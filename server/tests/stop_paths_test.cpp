// End-to-end tests of the server's orderly ends: force, terminate by a stop signal, quit, FM_TERMTIME, and clients
// that go silent in the middle of an exchange. Whatever ends the server, every record a client was told is written
// is in its file afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using testing_support::GetU32;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

constexpr uint32_t kOk = testing_support::kCodeOk;
constexpr uint32_t kPrepared = 0x5153;
constexpr uint32_t kBufferSize = 0x5104;
constexpr uint32_t kExclusiveLf = 0x10 | 0x4;

// Prepares name for exclusive use; its file id, 0 on failure.
uint32_t PrepareExclusive(TestClient& c, const std::string& name, uint32_t recordLength = 0, uint32_t code = 0x505C) {
  std::vector<uint8_t> m = Message(346, code);
  PutU32(m, 12, recordLength);
  PutU32(m, 20, kExclusiveLf);
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;  // LF
  auto r = c.Request(m);
  if (!r || GetU32(*r, 4) != (code == 0x505C ? kPrepared : 0x5150u)) return 0;
  return GetU32(*r, 12);
}

// A record request (write 0x5053, read 0x5052) at the current position with one text item.
std::vector<uint8_t> RecordMessage(uint32_t code, uint32_t id, const std::string& text, uint32_t readLength = 0) {
  std::vector<uint8_t> m = Message(32, code, id);
  PutU32(m, 20, 0xFFFFFFFFu);  // the current record
  PutU32(m, 24, 0xFFFFFFFFu);
  std::vector<uint8_t> items;
  PutU32(items, 0, 0x603);
  if (code == 0x5053) {
    PutU32(items, 4, static_cast<uint32_t>(text.size()));
    items.insert(items.end(), text.begin(), text.end());
    while (items.size() % 4) items.push_back(0);
  } else {
    PutU32(items, 4, readLength);
    PutU32(items, 8, 0);
  }
  PutU32(m, 28, static_cast<uint32_t>(items.size() / 4));
  m.insert(m.end(), items.begin(), items.end());
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

bool WriteRecord(TestClient& c, uint32_t id, const std::string& text) {
  auto r = c.Request(RecordMessage(0x5053, id, text));
  return r && GetU32(*r, 4) == kOk;
}

std::string FileText(const TestServer& server, const std::string& name) {
  std::ifstream in(server.dir() / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool HasCrashLog(const TestServer& server) {
  for (const auto& entry : std::filesystem::directory_iterator(server.dir()))
    if (entry.path().extension() == ".gpf") return true;
  return false;
}

// Idle clients that each hold an exclusively opened file with acknowledged writes in it.
struct IdleWriters {
  std::vector<std::unique_ptr<TestClient>> clients;
  bool Open(TestServer& server, int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      TestClient& c = *clients.back();
      if (!c.Open(server.port())) return false;
      uint32_t id = PrepareExclusive(c, Name(i));
      if (id == 0) return false;
      for (int r = 0; r < 3; ++r)
        if (!WriteRecord(c, id, Record(i, r))) return false;
    }
    return true;
  }
  static std::string Name(int i) { return "held" + std::to_string(i) + ".txt"; }
  static std::string Record(int i, int r) { return "client " + std::to_string(i) + " record " + std::to_string(r); }
  static std::string Expected(int i) {
    std::string text;
    for (int r = 0; r < 3; ++r) text += Record(i, r) + "\n";
    return text;
  }
};

void ExpectEveryRecordWritten(const TestServer& server, int count) {
  for (int i = 0; i < count; ++i) EXPECT_EQ(FileText(server, IdleWriters::Name(i)), IdleWriters::Expected(i)) << i;
}

// A forced shutdown ends idle children at their next check; each closes its files before the server ends.
TEST(StopPaths, ForceWritesOutTheFilesOfIdleChildren) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  IdleWriters writers;
  ASSERT_TRUE(writers.Open(server, 3));
  auto ack = server.Command(0x5004);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(server.Wait(15000), 0);
  ExpectEveryRecordWritten(server, 3);
  EXPECT_NE(server.Log().find("Child forced shutdown:"), std::string::npos);
}

// A stop signal is an orderly terminate: new clients are refused, and when FM_TERMTIME runs out the children are
// forced; no crash log is written and every acknowledged record is in its file.
TEST(StopPaths, StopSignalsTerminateInOrder) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    TestServer server;
    ASSERT_TRUE(server.Start("FM_TERMTIME=6\n"));
    IdleWriters writers;
    ASSERT_TRUE(writers.Open(server, 2));
    ASSERT_EQ(0, ::kill(server.pid(), signal));
    ASSERT_TRUE(server.WaitForLog("Logon Shutdown Executed!"));
    EXPECT_EQ(server.Wait(15000), 0);
    ExpectEveryRecordWritten(server, 2);
    EXPECT_FALSE(HasCrashLog(server));
    EXPECT_EQ(server.Log().find("GPF"), std::string::npos);
  }
}

// Without FM_TERMTIME a stop signal waits for the clients: a new client is refused, and the server ends when the
// last client logs off.
TEST(StopPaths, StopSignalWaitsForClientsToLogOff) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  TestClient staying;
  ASSERT_TRUE(staying.Open(server.port()));
  ASSERT_EQ(0, ::kill(server.pid(), SIGTERM));
  ASSERT_TRUE(server.WaitForLog("Logon Shutdown Executed!"));
  TestClient late;
  ASSERT_TRUE(late.Connect(server.port()));
  ASSERT_TRUE(late.ReadGreeting());
  ASSERT_TRUE(late.SendPlain(TestClient::StartMessage()));
  auto refusal = late.Receive(5000);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(testing_support::ParseError(*refusal).reason, 17u);
  auto noop = staying.Request(Message(12, 0x500A));
  ASSERT_TRUE(noop.has_value());
  EXPECT_EQ(GetU32(*noop, 4), kOk);
  EXPECT_FALSE(server.Exited());
  EXPECT_TRUE(staying.Logoff());
  EXPECT_EQ(server.Wait(15000), 0);
  EXPECT_FALSE(HasCrashLog(server));
}

// A quit with a client that does not let go (it holds a multi-file lock) ends when FM_TERMTIME runs out; the
// client's records are written.
TEST(StopPaths, QuitHonoursTermTime) {
  TestServer server;
  ASSERT_TRUE(server.Start("FM_TERMTIME=6\n"));
  TestClient holder;
  ASSERT_TRUE(holder.Open(server.port()));
  uint32_t id = PrepareExclusive(holder, "quit.txt");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WriteRecord(holder, id, "held through the quit"));
  std::vector<uint8_t> filepi = Message(20, 0x5067, 1);
  PutU32(filepi, 16, id);
  auto locked = holder.Request(filepi);
  ASSERT_TRUE(locked && GetU32(*locked, 4) == kOk);
  ASSERT_TRUE(server.Command(0x5012).has_value());
  EXPECT_EQ(server.Wait(15000), 0);
  EXPECT_EQ(FileText(server, "quit.txt"), "held through the quit\n");
}

// A client that goes silent instead of answering the reply-size negotiation no longer holds its child: a quit ends
// the child at its next check, and the server ends.
TEST(StopPaths, SilentClientInTheReplySizeNegotiationSeesTheQuit) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  server.Write("big.txt", std::string(3000, 'x') + "\n");
  TestClient silent;
  ASSERT_TRUE(silent.Open(server.port()));
  uint32_t id = PrepareExclusive(silent, "big.txt", 3000, 0x5050);
  ASSERT_NE(id, 0u);
  auto ask = silent.Request(RecordMessage(0x5052, id, "", 3000));
  ASSERT_TRUE(ask.has_value());
  ASSERT_EQ(GetU32(*ask, 4), kBufferSize);
  // The client never answers.
  ASSERT_TRUE(server.Command(0x5012).has_value());
  EXPECT_TRUE(silent.WaitClosed(10000));
  EXPECT_EQ(server.Wait(15000), 0);
  EXPECT_NE(server.Log().find("Quit action detected!"), std::string::npos);
}

}  // namespace
}  // namespace talfm
