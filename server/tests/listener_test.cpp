// End to end against a running talfm: the listener's refusals, its control commands and the shutdown variants, and
// the logon security of the child.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using namespace testing_support;

// The reason word of a refusal, or -1 when the answer was not a refusal.
int64_t RefusalReason(const std::optional<std::vector<uint8_t>>& m) {
  if (!m || GetU32(*m, 4) != kCodeError || GetU32(*m, 0) != 356 || GetU32(*m, 12) != 0x4981) return -1;
  return GetU32(*m, 16);
}

std::optional<std::vector<uint8_t>> SendFirst(uint16_t port, const std::vector<uint8_t>& first) {
  TestClient c;
  if (!c.Connect(port) || !c.ReadGreeting() || !c.SendPlain(first)) return std::nullopt;
  return c.Receive(5000);
}

// Runs session(i) for n clients on threads of their own that all begin together; each may wait on hold (which
// opens when every client has passed its own step) to keep its connection while the others go on. Returns when all
// have ended.
void RunAtOnce(int n, const std::function<void(int i, std::latch& hold)>& session) {
  std::latch go(n), hold(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      session(i, hold);
    });
  }
  for (std::thread& t : threads) t.join();
}

// n connections that are greeted and then say nothing; fewer when one could not be made.
std::vector<std::unique_ptr<TestClient>> SilentConnections(uint16_t port, int n) {
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<TestClient>();
    if (!c->Connect(port) || !c->ReadGreeting()) break;
    silent.push_back(std::move(c));
  }
  return silent;
}

// Greeting, start message and its answer: true for the hello, else the refusal's reason in reason (-1: none).
bool StartChild(TestClient& c, uint16_t port, int64_t& reason) {
  reason = -1;
  if (!c.Connect(port) || !c.ReadGreeting() || !c.SendPlain(TestClient::StartMessage())) return false;
  auto answer = c.Receive(10000);
  if (answer && GetU32(*answer, 4) == kCodeHello) return true;
  reason = RefusalReason(answer);
  return false;
}

TEST(Listener, StartMessageChecks) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    int64_t reason;
  };
  const Case cases[] = {
      {"59 bytes", TestClient::StartMessage(9106, 9106, 59), 12},
      {"61 bytes", TestClient::StartMessage(9106, 9106, 61), 12},
      {"version 9000", TestClient::StartMessage(9000), 12},
      {"newest 9107", TestClient::StartMessage(9106, 9107), 12},
      {"unknown command", Message(12, 0x4444), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalReason(SendFirst(server.port(), c.message)), c.reason);
  }
  TestClient oldest;
  ASSERT_TRUE(oldest.Connect(server.port()));
  EXPECT_TRUE(oldest.Start(9001));
  EXPECT_TRUE(server.WaitForLog("Old runtime version accessing File Manager!"));
}

TEST(Listener, PauseContinueAndBadSizes) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  auto answer = server.Command(0x500C);
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetU32(*answer, 4), kCodeOk);
  EXPECT_EQ(RefusalReason(SendFirst(server.port(), TestClient::StartMessage())), 15);
  answer = server.Command(0x500D);
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetU32(*answer, 4), kCodeOk);
  TestClient c;
  EXPECT_TRUE(c.Open(server.port()));
  // A shutdown command of 11 or 25 bytes is only logged; no answer, and the server goes on.
  EXPECT_FALSE(server.Command(0x5001, 11));
  EXPECT_FALSE(server.Command(0x5001, 25));
  EXPECT_TRUE(server.WaitForLog("Logon Shutdown Invalid! size = (25)"));
  EXPECT_TRUE(c.Logoff());
  TestClient d;
  EXPECT_TRUE(d.Open(server.port()));
  // Replication update and debug dump answer MsgOk.
  for (uint32_t code : {0x5011u, 0x5013u}) {
    answer = server.Command(code);
    ASSERT_TRUE(answer);
    EXPECT_EQ(GetU32(*answer, 4), kCodeOk);
  }
}

// Control commands come only from this host: from 127.0.0.2, which plays a foreign host, a pause is refused with
// reason 4 and the server goes on serving.
TEST(Listener, ControlCommandsFromAnotherHostAreRefused) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  auto answer = server.Command(0x500C, 12, "127.0.0.2");
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetU32(*answer, 4), 0x5101u);
  EXPECT_TRUE(server.WaitForLog("Logon command from 127.0.0.2 refused!"));
  TestClient c;
  EXPECT_TRUE(c.Open(server.port()));
  EXPECT_TRUE(c.Logoff());
}

// A connection that is greeted and then says nothing holds up nobody: while it still waits for its first message
// (it is dropped only after ten seconds), other clients log on, work and log off.
TEST(Listener, SilentConnectionsDoNotHoldUpOtherLogons) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<TestClient>> silent = SilentConnections(server.port(), 3);
  ASSERT_EQ(silent.size(), 3u);
  for (int i = 0; i < 5; ++i) {
    TestClient c;
    ASSERT_TRUE(c.Open(server.port())) << i;
    auto reply = c.Request(Message(12, 0x500A));
    ASSERT_TRUE(reply);
    EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
    EXPECT_TRUE(c.Logoff());
  }
  // The silent ones are still waiting: the others did not wait for them to be dropped.
  for (auto& s : silent) EXPECT_FALSE(s->WaitClosed(0));
}

// A rush of clients: every one is greeted, started and logged on while all the others are at it too, and each is
// served on its own session.
TEST(Listener, ManyClientsAtOnceAllLogOnAndAreServed) {
  constexpr int kClients = 200;
  TestServer server;
  ASSERT_TRUE(server.Start("FM_MAXCONNECTIONS=250\n"));
  std::atomic<int> loggedOn{0}, served{0}, loggedOff{0};
  std::vector<uint32_t> taskIds(kClients, 0);
  RunAtOnce(kClients, [&](int i, std::latch& hold) {
    TestClient c;
    bool open = c.Connect(server.port());
    std::optional<Hello> hello = open ? c.Start() : std::nullopt;
    auto logon = hello ? c.Logon(LogonOptions{}) : std::nullopt;
    bool passed = logon && GetU32(*logon, 4) == kCodeOk;
    if (passed) ++loggedOn;
    if (hello) taskIds[static_cast<size_t>(i)] = hello->taskId;
    hold.arrive_and_wait();  // every session is open at once before any is used
    if (!passed) return;
    std::vector<uint8_t> noop = Message(12, 0x500A);
    PutU32(noop, 8, static_cast<uint32_t>(i));  // the tag comes back in the reply
    auto reply = c.Request(noop);
    if (reply && GetU32(*reply, 4) == kCodeOk && GetU32(*reply, 8) == static_cast<uint32_t>(i)) ++served;
    if (c.Logoff()) ++loggedOff;
  });
  EXPECT_EQ(loggedOn.load(), kClients);
  EXPECT_EQ(served.load(), kClients);
  EXPECT_EQ(loggedOff.load(), kClients);
  // Each session had a child of its own.
  std::sort(taskIds.begin(), taskIds.end());
  EXPECT_EQ(std::unique(taskIds.begin(), taskIds.end()) - taskIds.begin(), kClients);
  EXPECT_NE(taskIds.front(), 0u);
}

// The connection limit holds when more clients than it allows start at once: exactly the limit's number of children
// start, every other client is refused with reason 11, and after they end the places are free again.
TEST(Listener, SessionLimitHoldsInARush) {
  constexpr int kLimit = 10, kClients = 40;
  TestServer server;
  ASSERT_TRUE(server.Start("FM_MAXCONNECTIONS=10\n"));
  std::atomic<int> started{0}, refused{0}, other{0};
  RunAtOnce(kClients, [&](int, std::latch& hold) {
    TestClient c;
    int64_t reason = -1;
    if (StartChild(c, server.port(), reason)) ++started;
    else if (reason == 11) ++refused;
    else ++other;
    hold.arrive_and_wait();  // the started ones keep their children until every client has had its answer
  });
  EXPECT_EQ(started.load(), kLimit);
  EXPECT_EQ(refused.load(), kClients - kLimit);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(server.WaitForLog("File Manager Maximum connections exceeded!"));
  // The closed sessions give their places back.
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    TestClient c;
    int64_t reason = -1;
    again = StartChild(c, server.port(), reason);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
}

// A stop while greeted connections still wait for their first message ends the server cleanly: it exits with 0 and
// closes every one of them; none is left open behind it.
TEST(Listener, StopWithLogonsPendingEndsCleanly) {
  const std::pair<const char*, uint32_t> stops[] = {{"terminate", 0x5001}, {"force", 0x5004}, {"quit", 0x5012}};
  for (auto [name, code] : stops) {
    SCOPED_TRACE(name);
    TestServer server;
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<TestClient>> silent = SilentConnections(server.port(), 5);
    ASSERT_EQ(silent.size(), 5u);
    auto ack = server.Command(code);
    ASSERT_TRUE(ack);
    EXPECT_EQ(GetU32(*ack, 4), kCodeShutdownAck);
    EXPECT_EQ(server.Wait(10000), 0) << server.Output();
    for (auto& s : silent) EXPECT_TRUE(s->WaitClosed(1000));
  }
}

TEST(Listener, MaximumConnections) {
  TestServer server;
  ASSERT_TRUE(server.Start("FM_MAXCONNECTIONS=1\n"));
  TestClient first;
  ASSERT_TRUE(first.Open(server.port()));
  EXPECT_EQ(RefusalReason(SendFirst(server.port(), TestClient::StartMessage())), 11);
  EXPECT_TRUE(first.Logoff());
  first.Close();
  // The slot comes free when the child has ended.
  bool started = false;
  for (int i = 0; i < 50 && !started; ++i) {
    TestClient again;
    started = again.Open(server.port());
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(started);
}

TEST(Listener, TerminateWaitsForChildrenAndRefusesNewOnes) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  TestClient a, b;
  ASSERT_TRUE(a.Open(server.port()));
  ASSERT_TRUE(b.Open(server.port()));
  auto ack = server.Command(0x5001);
  ASSERT_TRUE(ack);
  EXPECT_EQ(GetU32(*ack, 4), kCodeShutdownAck);
  EXPECT_EQ(GetU32(*ack, 12), 2u);  // active children
  EXPECT_EQ(RefusalReason(SendFirst(server.port(), TestClient::StartMessage())), 17);
  // The running children are still served.
  auto reply = a.Request(Message(12, 0x500A));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  EXPECT_TRUE(a.Logoff());
  EXPECT_EQ(server.Wait(500), -1);
  EXPECT_TRUE(b.Logoff());
  EXPECT_EQ(server.Wait(10000), 0) << server.Output();
  EXPECT_NE(server.Output().find("File Manager Terminated"), std::string::npos);
}

TEST(Listener, QuitEndsIdleChildren) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  TestClient a;
  ASSERT_TRUE(a.Open(server.port()));
  auto ack = server.Command(0x5012);
  ASSERT_TRUE(ack);
  EXPECT_EQ(GetU32(*ack, 4), kCodeShutdownAck);
  EXPECT_TRUE(a.WaitClosed(5000));
  EXPECT_EQ(server.Wait(10000), 0) << server.Output();
  EXPECT_TRUE(server.WaitForLog("Quit action detected!"));
}

TEST(Listener, ForceStopsAcceptingAtOnce) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  TestClient a;
  ASSERT_TRUE(a.Open(server.port()));
  auto ack = server.Command(0x5004);
  ASSERT_TRUE(ack);
  EXPECT_EQ(GetU32(*ack, 4), kCodeShutdownAck);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TestClient late;
  EXPECT_FALSE(late.Connect(server.port()) && late.ReadGreeting());
  // The child leaves its loop at its next request.
  a.Send(Message(12, 0x500A));
  EXPECT_EQ(server.Wait(10000), 0) << server.Output();
}

TEST(Listener, TermTimeForcesTheEnd) {
  TestServer server;
  ASSERT_TRUE(server.Start("FM_TERMTIME=6\n"));
  TestClient a;
  ASSERT_TRUE(a.Open(server.port()));
  ASSERT_TRUE(server.Command(0x5001));
  // Three ticks per accept wait: the limit of 6 is passed after the third wait; the idle child then ends with the
  // process after the end's wait for children.
  EXPECT_GE(server.Wait(20000), 0);
}

// A configuration named by a path with a directory in it is still read after FM_DEFAULTCWD moved the server to
// another working directory: the server serves the configured port and writes its log there.
TEST(Listener, ConfigurationPathWithADirectorySurvivesTheChangeOfDirectory) {
  TestServer server;
  std::filesystem::create_directory(server.dir() / "conf");
  std::filesystem::create_directory(server.dir() / "work");
  ASSERT_TRUE(server.Start("FM_DEFAULTCWD=" + (server.dir() / "work").string() + "\nFM_KEEPALIVE=3\n", "",
                           "conf/srv.cfg"));
  TestClient c;
  ASSERT_TRUE(c.Connect(server.port()));
  auto hello = c.Start();
  ASSERT_TRUE(hello.has_value());
  // A key read by each new child, after the change of directory.
  EXPECT_EQ(hello->keepalive, 180u);
  c.Close();
  auto ack = server.Command(0x5004);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(server.Wait(15000), 0);
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "work" / "server.log"));
}

TEST(Listener, LoopbackPeerCountsAsThisHost) {
  // Control commands are taken only from this host; a peer on a loopback address is this host. (A peer on another
  // host cannot be made on one machine: its own addresses count as this host too.)
  TestServer server;
  ASSERT_TRUE(server.Start());
  auto answer = server.Command(0x500C);
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetU32(*answer, 4), kCodeOk);
  EXPECT_EQ(server.Log().find("refused!"), std::string::npos);
}

class LogonSecurityEndToEnd : public testing::Test {
 protected:
  static constexpr uint64_t kEnabled = 0x0102030405060708ull;
  static constexpr uint64_t kDisabled = 0x1111;
  static constexpr uint64_t kUnknown = 0x2222;
};

TEST_F(LogonSecurityEndToEnd, UserKeyFile) {
  TestServer server;
  server.Write("users.ini", "[user]\n" + UserEntryKey(kEnabled) + "=1\n" + UserEntryKey(kDisabled) + "=0\n");
  ASSERT_TRUE(server.Start("FM_KEYFILE=users.ini\n"));
  {
    TestClient c;
    ASSERT_TRUE(c.Connect(server.port()));
    auto hello = c.Start();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->flags & 0x4);  // a user key file is configured
    LogonOptions o;
    o.userKey = kEnabled;
    auto reply = c.Logon(o);
    ASSERT_TRUE(reply);
    ASSERT_EQ(GetU32(*reply, 4), kCodeOk);
    // From here the session runs under the user key.
    reply = c.Request(Message(12, 0x500A));
    ASSERT_TRUE(reply);
    EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
    EXPECT_TRUE(c.Logoff());
  }
  for (uint64_t key : {kDisabled, kUnknown, uint64_t{0}}) {
    SCOPED_TRACE(key);
    TestClient c;
    ASSERT_TRUE(c.Connect(server.port()));
    ASSERT_TRUE(c.Start());
    LogonOptions o;
    o.userKey = key;
    auto reply = c.Logon(o);
    ASSERT_TRUE(reply);
    ASSERT_EQ(GetU32(*reply, 4), kCodeError);
    ErrorReply e = ParseError(*reply);
    EXPECT_EQ(e.result, 0x4982u);
    EXPECT_EQ(e.errnoValue, 22u);
    EXPECT_EQ(e.text, "Security Error!");
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_TRUE(server.WaitForLog("Disabled!"));
  EXPECT_TRUE(server.WaitForLog("Not Found!"));
  EXPECT_TRUE(server.WaitForLog("User LOGON REQUIRED!"));
  // The key itself never reaches the log.
  EXPECT_EQ(server.Log().find("102030405060708"), std::string::npos);
}

TEST_F(LogonSecurityEndToEnd, RequestsBeforeTheLogonAreRefused) {
  TestServer server;
  server.Write("users.ini", "[user]\n" + UserEntryKey(kEnabled) + "=1\n");
  ASSERT_TRUE(server.Start("FM_KEYFILE=users.ini\n"));
  TestClient c;
  ASSERT_TRUE(c.Connect(server.port()));
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.Send(Message(12, 0x5008)));  // keepalive: no answer, still allowed
  auto reply = c.Request(Message(12, 0x500A));
  ASSERT_TRUE(reply);
  ASSERT_EQ(GetU32(*reply, 4), kCodeError);
  EXPECT_EQ(ParseError(*reply).result, 0x4982u);
  EXPECT_EQ(ParseError(*reply).text, "Security Error!");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(LogonSecurityEndToEnd, AddressFilter) {
  TestServer server;
  std::string allowLoopback = IpFilterEntry(kAllowedWord, "127.0.0.1", "255.255.255.255");
  std::string refuseLoopback = IpFilterEntry(kNotAllowedWord, "127.0.0.0", "255.0.0.0");
  server.Write("filter.ini", "[IP_NotAllowed]\n[IP_Allowed]\n" + allowLoopback + "\n");
  ASSERT_TRUE(server.Start("FM_IPFILE=filter.ini\n"));
  EXPECT_NE(server.Output().find("IP Filtering is ENABLED!"), std::string::npos);
  TestClient c;
  ASSERT_TRUE(c.Connect(server.port()));
  ASSERT_TRUE(c.Start());
  auto admitted = c.Logon(LogonOptions{});
  ASSERT_TRUE(admitted);
  ASSERT_EQ(GetU32(*admitted, 4), kCodeOk) << ParseError(*admitted).text << " " << ParseError(*admitted).errnoValue;
  EXPECT_TRUE(c.Logoff());

  // The file is read again at every logon.
  struct Case {
    const char* name;
    std::string file;
    uint32_t flags;
    const char* text;
  };
  const Case cases[] = {
      {"listed as not allowed", "[IP_NotAllowed]\n" + refuseLoopback + "\n[IP_Allowed]\n" + allowLoopback + "\n",
       kLogonRuntime | 0x2, "IP Security Error!"},
      {"in neither section", "[IP_NotAllowed]\n[IP_Allowed]\n" + IpFilterEntry(kAllowedWord, "10.0.0.1",
                                                                              "255.255.255.255") + "\n",
       kLogonRuntime, "IP Security Error (see I82)!"},
      {"section removed", "[IP_NotAllowed]\n", kLogonRuntime, "IP Security Error (see I82)!"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server.Write("filter.ini", k.file);
    TestClient r;
    ASSERT_TRUE(r.Connect(server.port()));
    ASSERT_TRUE(r.Start());
    LogonOptions o;
    o.flags = k.flags;
    auto reply = r.Logon(o);
    ASSERT_TRUE(reply);
    ASSERT_EQ(GetU32(*reply, 4), kCodeError);
    EXPECT_EQ(ParseError(*reply).result, 0x4982u);
    EXPECT_EQ(ParseError(*reply).text, k.text);
    EXPECT_TRUE(r.WaitClosed());
  }
}

}  // namespace
}  // namespace talfm
