// End-to-end tests of the server's orderly ends: force, terminate by a stop signal, quit, FM_TERMTIME, and clients
// that go silent in the middle of an exchange. Whatever ends the server, every record a client was told is written
// is in its file afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/tests/support/record_requests.h"
#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using testing_support::GetU32;
using testing_support::IdleWriters;
using testing_support::Message;
using testing_support::PrepareExclusive;
using testing_support::PutU32;
using testing_support::RecordMessage;
using testing_support::ServerFileText;
using testing_support::TestClient;
using testing_support::TestServer;
using testing_support::WriteRecord;

constexpr uint32_t kOk = testing_support::kCodeOk;
constexpr uint32_t kBufferSize = 0x5104;

void ExpectEveryRecordWritten(const TestServer& server, int count) {
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(ServerFileText(server, IdleWriters::Name(i)), IdleWriters::Expected(i)) << i;
}

bool HasCrashLog(const TestServer& server) {
  for (const auto& entry : std::filesystem::directory_iterator(server.dir()))
    if (entry.path().extension() == ".gpf") return true;
  return false;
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
  EXPECT_EQ(ServerFileText(server, "quit.txt"), "held through the quit\n");
}

// A client that goes silent at any step of an exchange no longer holds its child: a quit ends the child at its
// next check (and a forced shutdown likewise), and the server ends.
TEST(StopPaths, SilentClientsAtEachStageSeeTheEnd) {
  enum Stage { kBeforeLogon, kInsideAFrame, kReplySizeNegotiation };
  struct Case {
    const char* name;
    Stage stage;
    uint32_t command;
  };
  const Case cases[] = {
      {"before the logon, quit", kBeforeLogon, 0x5012},
      {"inside a request frame, quit", kInsideAFrame, 0x5012},
      {"inside a request frame, force", kInsideAFrame, 0x5004},
      {"reply-size negotiation, quit", kReplySizeNegotiation, 0x5012},
      {"reply-size negotiation, force", kReplySizeNegotiation, 0x5004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    ASSERT_TRUE(server.Start());
    TestClient silent;
    if (c.stage == kBeforeLogon) {
      ASSERT_TRUE(silent.Connect(server.port()));
      ASSERT_TRUE(silent.Start().has_value());
    } else {
      ASSERT_TRUE(silent.Open(server.port()));
    }
    if (c.stage == kInsideAFrame) {
      // Word 0 of a 100-byte frame, and nothing more.
      std::vector<uint8_t> head;
      PutU32(head, 0, 100);
      ASSERT_TRUE(silent.SendRaw(head));
    }
    if (c.stage == kReplySizeNegotiation) {
      server.Write("big.txt", std::string(3000, 'x') + "\n");
      uint32_t id = PrepareExclusive(silent, "big.txt", 3000, 0x5050);
      ASSERT_NE(id, 0u);
      auto ask = silent.Request(RecordMessage(0x5052, id, "", 3000));
      ASSERT_TRUE(ask.has_value());
      ASSERT_EQ(GetU32(*ask, 4), kBufferSize);
      // The client never answers.
    }
    ASSERT_TRUE(server.Command(c.command).has_value());
    EXPECT_TRUE(silent.WaitClosed(10000));
    EXPECT_EQ(server.Wait(15000), 0);
    EXPECT_NE(server.Log().find(c.command == 0x5012 ? "Quit action detected!" : "Child forced shutdown:"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace talfm
