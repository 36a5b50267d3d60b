// Reconnect recovery, crash logs, fault and stop signals, and the watchdog: the parked-socket list and the crash log
// text in this process, the rest end to end against a running talfm.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <set>

#include "core/task_locals.h"
#include "server/recovery.h"
#include "server/signals.h"
#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using namespace testing_support;

// --- Crash logs ---

TEST(CrashLog, ChildAndListenerTexts) {
  CrashLogFields f;
  f.child = true;
  f.version = "9.1.06";
  f.month = 3, f.day = 7, f.year = 2024, f.hour = 4, f.minute = 5, f.second = 9;
  f.lastCommand = 0x5042;
  f.state = 23;
  f.signal = 11;
  char text[1024];
  size_t n = FormatCrashLog(f, text, sizeof text);
  EXPECT_EQ(std::string(text, n),
            "****CHILD******************************\r\n"
            "TALFM File Manager: 9.1.06\r\n"
            "Ported Machine....: Linux Intel\r\n"
            "Date..............: 3-7-2024\r\n"
            "Time..............: 04:05:09.0\r\n"
            "Last Command Msg..: 20546\r\n"
            "Context State.....: 23\r\n"
            "Signal............: 11\r\n"
            "\r\n");
  f.child = false;
  f.state = 5;
  f.signal = 15;
  n = FormatCrashLog(f, text, sizeof text);
  EXPECT_EQ(std::string(text, n),
            "****LOGON******************************\r\n"
            "TALFM File Manager Logon: 9.1.06\r\n"
            "Ported Machine..........: Linux Intel\r\n"
            "Date..............: 3-7-2024\r\n"
            "Time..............: 04:05:09.0\r\n"
            "Context State.....: 5\r\n"
            "Signal............: 15\r\n"
            "\r\n");
  // A small buffer gets a cut, terminated text.
  char small[16];
  n = FormatCrashLog(f, small, sizeof small);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(std::string(small), "****LOGON******");
}

TEST(CrashLog, NamesAndDates) {
  char name[32];
  struct { uint32_t id; const char* name; } names[] = {
      {1, "FM_0001.gpf"}, {0xABC, "FM_0abc.gpf"}, {0x12345, "FM_12345.gpf"}, {0xFFFFFFFF, "FM_ffffffff.gpf"}};
  for (const auto& c : names) {
    CrashLogName(c.id, name, sizeof name);
    EXPECT_STREQ(name, c.name);
  }
  // This test process never noted a UTC offset: the times are UTC.
  struct { int64_t t; int month, day, year, hour, minute, second; } dates[] = {
      {0, 1, 1, 1970, 0, 0, 0},
      {951782400, 2, 29, 2000, 0, 0, 0},
      {1709251199, 2, 29, 2024, 23, 59, 59},
      {4102444800, 1, 1, 2100, 0, 0, 0},
  };
  for (const auto& d : dates) {
    CrashLogFields f;
    CrashLogTime(d.t, f);
    EXPECT_EQ(f.month, d.month) << d.t;
    EXPECT_EQ(f.day, d.day) << d.t;
    EXPECT_EQ(f.year, d.year) << d.t;
    EXPECT_EQ(f.hour, d.hour) << d.t;
    EXPECT_EQ(f.minute, d.minute) << d.t;
    EXPECT_EQ(f.second, d.second) << d.t;
  }
}

TEST(CrashLog, FileOfATaskHoldsOnlyItsStateFields) {
  char dir[] = "/tmp/talfm-crash-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  char previous[4096];
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  ASSERT_EQ(chdir(dir), 0);
  TaskLocals task;
  task.TaskId = 0x2F;
  task.CurrentCommand = 0x5007;
  task.UserKey = 0x1122334455667788ull;
  std::snprintf(task.ClientAddress, sizeof task.ClientAddress, "10.1.2.3");
  char name[32];
  ASSERT_TRUE(WriteCrashLog(task, true, 21, 11, name, sizeof name));
  EXPECT_STREQ(name, "FM_002f.gpf");
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  EXPECT_EQ(text.rfind("****CHILD***", 0), 0u);
  EXPECT_NE(text.find("Last Command Msg..: 20487\r\nContext State.....: 21\r\nSignal............: 11\r\n\r\n"),
            std::string::npos);
  // Nothing but the named fields: no key material, no client address.
  EXPECT_EQ(text.find("1122334455667788"), std::string::npos);
  EXPECT_EQ(text.find("11223344"), std::string::npos);
  EXPECT_EQ(text.find("10.1.2.3"), std::string::npos);
  // A second fault of the same task replaces the file.
  ASSERT_TRUE(WriteCrashLog(task, false, 4, 6, name, sizeof name));
  std::ifstream again(name, std::ios::binary);
  std::stringstream s2;
  s2 << again.rdbuf();
  EXPECT_EQ(s2.str().rfind("****LOGON***", 0), 0u);
  EXPECT_EQ(s2.str().find("CHILD"), std::string::npos);
  ASSERT_EQ(chdir(previous), 0);
  std::filesystem::remove_all(dir);
}

// Crash logs and the debug file live in the working directory, where clients create files: a name planted there as a
// symbolic or a hard link to another file is replaced, never written through, and the new file is 0640 less umask.
TEST(CrashLog, DumpFilesNeverWriteThroughLinksAndAreNotWorldReadable) {
  char dir[] = "/tmp/talfm-dump-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string victim = std::string(dir) + "/victim.cfg";
  {
    std::ofstream(victim) << "precious\n";
  }
  struct Case {
    const char* name;
    bool symbolic;
    bool fresh;
    mode_t umask;
  } cases[] = {
      {"FM_0001.gpf", true, true, 022}, {"FM_0002.gpf", false, true, 077},
      {"talfmdebug.txt", true, false, 022}, {"other.txt", false, false, 022}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string(dir) + "/" + c.name;
    ASSERT_EQ(c.symbolic ? symlink(victim.c_str(), name.c_str()) : link(victim.c_str(), name.c_str()), 0);
    mode_t old = umask(c.umask);
    int fd = OpenDumpFile(name.c_str(), c.fresh);
    umask(old);
    if (c.fresh) {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "dump\n", 5), 5);
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 0777, 0640u & ~c.umask);
      ::close(fd);
    } else if (c.symbolic) {
      EXPECT_LT(fd, 0);  // appending never follows the link
    } else if (fd >= 0) {
      ::close(fd);  // appending to a hard link of our own file is the file itself; nothing was written
    }
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "precious");
    ::unlink(name.c_str());
  }
  // The crash log of a task whose file name was planted as a link.
  char previous[4096];
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  ASSERT_EQ(chdir(dir), 0);
  ASSERT_EQ(symlink(victim.c_str(), "FM_0003.gpf"), 0);
  TaskLocals task;
  task.TaskId = 3;
  char name[32];
  EXPECT_TRUE(WriteCrashLog(task, true, 21, 11, name, sizeof name));
  struct stat st {};
  ASSERT_EQ(lstat("FM_0003.gpf", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "precious");
  ASSERT_EQ(chdir(previous), 0);
  std::filesystem::remove_all(dir);
}

// --- The parked-socket list, in this process ---

class ParkedList : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetRecoveryDelays();
    task_ = &Task();
    task_->MessageBuffer.assign(2048, 0);
    task_->RecoveryEnabled = 1;
    task_->StopRequested = 0;
    task_->AdminSlot = 0;
    task_->ReconnectIdentity[0] = 0x41;
    task_->ReconnectIdentity[1] = 0x65000000;
  }
  void TearDown() override {
    GetRecoveryDelays().parkedLifetimeSeconds = 0;
    ExpireParkedSockets();
    GetRecoveryDelays() = saved_;
    task_->RecoveryEnabled = 0;
    task_->StopRequested = 0;
    task_->ReconnectIdentity[0] = task_->ReconnectIdentity[1] = 0;
  }
  // Parks one end of a socket pair under the identity; the other end, to see when it is closed.
  int Park(uint32_t id, uint32_t start, uint32_t length = 28) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<uint8_t>& m = task_->MessageBuffer;
    std::fill(m.begin(), m.end(), 0);
    PutU32(m, 0, length);
    PutU32(m, 4, 0x500E);
    PutU32(m, 12, id);
    PutU32(m, 16, start);
    PutU32(m, 20, 2);
    PutU32(m, 24, 1);
    ParkReconnectSocket(pair[0]);
    peers_.push_back(pair[1]);
    return pair[1];
  }
  static bool Closed(int peer) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
  void TearDownPeers() {
    for (int p : peers_) ::close(p);
  }
  ~ParkedList() override { TearDownPeers(); }

  RecoveryDelays saved_;
  TaskLocals* task_ = nullptr;
  std::vector<int> peers_;
};

TEST_F(ParkedList, OnlyTheNamedSessionSeesItsSocket) {
  int other = Park(0x42, 0x65000000);
  EXPECT_EQ(IsParked(), 0);
  Park(0x41, 0x65000001);  // right task, wrong start time
  EXPECT_EQ(IsParked(), 0);
  Park(0x41, 0x65000000);
  EXPECT_EQ(IsParked(), 1);
  EXPECT_EQ(ParkedSocketCount(), 3);
  // Without recovery on, or without a reconnect identity, nothing is parked for the task.
  task_->RecoveryEnabled = 0;
  EXPECT_EQ(IsParked(), 0);
  task_->RecoveryEnabled = 1;
  task_->ReconnectIdentity[0] = task_->ReconnectIdentity[1] = 0;
  Park(0, 0);
  EXPECT_EQ(IsParked(), 0);
  EXPECT_FALSE(Closed(other));
}

TEST_F(ParkedList, ShortMessagesAreClosedNotParked) {
  int peer = Park(0x41, 0x65000000, 27);
  EXPECT_EQ(ParkedSocketCount(), 0);
  EXPECT_TRUE(Closed(peer));
  EXPECT_EQ(IsParked(), 0);
}

TEST_F(ParkedList, ExpiryClosesOldSocketsOnly) {
  GetRecoveryDelays().parkedLifetimeSeconds = 181;
  int young = Park(0x41, 0x65000000);
  ExpireParkedSockets();
  EXPECT_EQ(ParkedSocketCount(), 1);
  EXPECT_FALSE(Closed(young));
  GetRecoveryDelays().parkedLifetimeSeconds = 0;  // every record is old enough now
  AbortParkedSockets();
  EXPECT_EQ(ParkedSocketCount(), 0);
  EXPECT_TRUE(Closed(young));
}

TEST_F(ParkedList, AStoppingTaskDropsOnlyItsOwnClientsSocket) {
  int own = Park(0x41, 0x65000000);
  int other = Park(0x99, 0x65000000);
  task_->StopRequested = 1;
  ExpireParkedSockets();
  EXPECT_EQ(ParkedSocketCount(), 1);
  EXPECT_TRUE(Closed(own));
  EXPECT_FALSE(Closed(other));
}

// --- End to end ---

// Raw frames of a session, for the sequence numbers and the byte-for-byte copy of a lost reply.
struct Wire {
  int fd = -1;
  CipherKeys keys;

  Wire() { keys.Load(kClientPublicFirst, kClientPublicSecond); }

  bool SendMessage(std::vector<uint8_t> m, uint32_t sequence) {
    PutU32(m, 0, static_cast<uint32_t>(m.size()) | (sequence << 24));
    keys.Encipher(m.data() + 4, m.size() - 4);
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
  }
  bool ReadExactly(uint8_t* p, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, timeoutMs) <= 0) return false;
      ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // One frame as it came (enciphered), or nothing.
  std::optional<std::vector<uint8_t>> RawFrame(int timeoutMs = 5000) {
    std::vector<uint8_t> frame(4);
    if (!ReadExactly(frame.data(), 4, timeoutMs)) return std::nullopt;
    uint32_t length = GetU32(frame, 0) & 0xFFFFFF;
    if (length < 4) return std::nullopt;
    frame.resize(length);
    if (!ReadExactly(frame.data() + 4, length - 4, timeoutMs)) return std::nullopt;
    return frame;
  }
  // A plain (uncompressed) frame deciphered; word 0 kept as sent (length and sequence bits).
  std::vector<uint8_t> Decipher(std::vector<uint8_t> frame) const {
    keys.Decipher(frame.data() + 4, frame.size() - 4);
    return frame;
  }
};

constexpr uint32_t kCodeNoop = 0x500A;
constexpr uint32_t kCodeReconnect = 0x500E;
constexpr uint32_t kLogonRecovery = 0x2000;

class Reconnect : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    ASSERT_TRUE(server_->Start("FM_KEEPALIVE=3\n"));
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  // A session with keepalive and recovery; the hello's identity in hello_.
  bool OpenSession(TestClient& c) {
    if (!c.Connect(server_->port())) return false;
    auto hello = c.Start();
    if (!hello) return false;
    hello_ = *hello;
    LogonOptions o;
    o.keepalive = true;
    o.flags |= kLogonRecovery;
    auto reply = c.Logon(o);
    return reply && GetU32(*reply, 4) == kCodeOk && (hello_.flags & 0x200);
  }

  // A new connection that names a session: returns the status word of MsgReconnectStatus (or -1) and leaves the
  // connection in client/wire.
  int64_t ReconnectAs(TestClient& client, Wire& wire, uint32_t taskId, uint32_t startTime, uint32_t lastReceived,
                      uint32_t lastSent, int timeoutMs = 8000) {
    if (!client.Connect(server_->port()) || !client.ReadGreeting()) return -1;
    std::vector<uint8_t> m = Message(28, kCodeReconnect, taskId);
    PutU32(m, 16, startTime);
    PutU32(m, 20, lastReceived);
    PutU32(m, 24, lastSent);
    if (!client.SendPlain(m)) return -1;
    wire.fd = client.fd();
    auto frame = wire.RawFrame(timeoutMs);
    if (!frame) return -1;
    std::vector<uint8_t> status = wire.Decipher(*frame);
    if (GetU32(status, 4) != 0x500F || (GetU32(status, 0) & 0xFFFFFF) != 16) return -1;
    return GetU32(status, 12);
  }

  static TestServer* server_;
  Hello hello_;
};
TestServer* Reconnect::server_ = nullptr;

TEST_F(Reconnect, NothingLostTheChildGoesOnOnTheNewConnection) {
  TestClient c;
  ASSERT_TRUE(OpenSession(c));
  Wire old;
  old.fd = c.fd();
  // Hello and logon reply were numbered 1 (requests 0); this request 1 gets reply 2.
  ASSERT_TRUE(old.SendMessage(Message(12, kCodeNoop), 1));
  auto reply = old.RawFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 0) >> 24, 2u);
  c.Close();

  TestClient again;
  Wire wire;
  EXPECT_EQ(ReconnectAs(again, wire, hello_.taskId, hello_.startTime, 2, 1), kNothingLost);
  EXPECT_TRUE(server_->WaitForLog("Reconnection: No messages lost!"));
  char line[64];
  std::snprintf(line, sizeof line, "Child Task Reconnection succeeded! (%x)", hello_.taskId);
  EXPECT_TRUE(server_->WaitForLog(line));
  // The same child serves the new connection: request 2 gets reply 3.
  ASSERT_TRUE(wire.SendMessage(Message(12, kCodeNoop), 2));
  auto next = wire.RawFrame();
  ASSERT_TRUE(next);
  std::vector<uint8_t> m = wire.Decipher(*next);
  EXPECT_EQ(GetU32(m, 4), kCodeOk);
  EXPECT_EQ(GetU32(m, 0) >> 24, 3u);
  EXPECT_TRUE(wire.SendMessage(Message(12, kCodeLogoff), 3));
  EXPECT_TRUE(again.WaitClosed());
}

TEST_F(Reconnect, LostReplyIsSentAgainByteForByte) {
  TestClient c;
  ASSERT_TRUE(OpenSession(c));
  Wire old;
  old.fd = c.fd();
  ASSERT_TRUE(old.SendMessage(Message(12, kCodeNoop), 1));
  auto lost = old.RawFrame();  // the client "never saw" this reply
  ASSERT_TRUE(lost);
  c.Close();

  TestClient again;
  Wire wire;
  // Last reply received: 1 (the logon's); last request sent: 1.
  ASSERT_EQ(ReconnectAs(again, wire, hello_.taskId, hello_.startTime, 1, 1), kServerReplyLost);
  ASSERT_TRUE(wire.SendMessage(Message(12, kCodeNoop), 1));  // the client's answer to the status
  auto resent = wire.RawFrame();
  ASSERT_TRUE(resent);
  EXPECT_EQ(*resent, *lost);
  EXPECT_TRUE(server_->WaitForLog("Reconnection: (5100) Message lost from server!"));
  // And the session goes on.
  ASSERT_TRUE(wire.SendMessage(Message(12, kCodeNoop), 2));
  auto next = wire.RawFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(GetU32(wire.Decipher(*next), 4), kCodeOk);
  EXPECT_EQ(GetU32(*next, 0) >> 24, 3u);
}

TEST_F(Reconnect, LostRequestIsAskedForAgain) {
  TestClient c;
  ASSERT_TRUE(OpenSession(c));
  c.Close();  // the request with number 1 "never left" the client
  TestClient again;
  Wire wire;
  ASSERT_EQ(ReconnectAs(again, wire, hello_.taskId, hello_.startTime, 1, 1), kClientMessageLost);
  EXPECT_TRUE(server_->WaitForLog("Reconnection: Message lost from client!"));
  ASSERT_TRUE(wire.SendMessage(Message(12, kCodeNoop), 1));
  auto reply = wire.RawFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(wire.Decipher(*reply), 4), kCodeOk);
  EXPECT_EQ(GetU32(*reply, 0) >> 24, 2u);
}

TEST_F(Reconnect, WrongIdentityIsNeverHandedToASessionAndExpires) {
  TestClient a, b;
  ASSERT_TRUE(OpenSession(a));
  Hello first = hello_;
  ASSERT_TRUE(OpenSession(b));
  Hello second = hello_;
  b.Close();  // b's child now waits for its client

  // Wrong start time of a live session, and a task that does not exist: neither gets a status.
  struct Case { uint32_t id, start; } cases[] = {{first.taskId, first.startTime + 1}, {0x7FFFFFF0, second.startTime}};
  std::vector<std::unique_ptr<TestClient>> strangers;
  for (const Case& k : cases) {
    strangers.push_back(std::make_unique<TestClient>());
    Wire wire;
    EXPECT_EQ(ReconnectAs(*strangers.back(), wire, k.id, k.start, 1, 0, 1500), -1);
  }
  // The sessions are untouched: a still answers on its own connection.
  auto reply = a.Request(Message(12, kCodeNoop));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  // The parked strangers are dropped after their lifetime (3 seconds here) with a reset (by the listener, which
  // logs it, or silently by a child that looks for its own socket).
  for (auto& s : strangers) EXPECT_TRUE(s->WaitClosed(8000));
  // b's session can still be resumed by its own client.
  TestClient back;
  Wire wire;
  EXPECT_EQ(ReconnectAs(back, wire, second.taskId, second.startTime, 1, 0), kNothingLost);
  EXPECT_TRUE(a.Logoff());
}

// Even a stranger who names the right identity never takes a session whose connection works: the child keeps its
// client, and the stranger's connection is dropped when its parking time is over.
TEST_F(Reconnect, AWorkingSessionIsNeverTakenOver) {
  TestClient a;
  ASSERT_TRUE(OpenSession(a));
  Hello own = hello_;
  TestClient stranger;
  Wire wire;
  EXPECT_EQ(ReconnectAs(stranger, wire, own.taskId, own.startTime, 1, 0, 2500), -1);
  auto reply = a.Request(Message(12, kCodeNoop));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  EXPECT_TRUE(stranger.WaitClosed(8000));
  EXPECT_TRUE(a.Logoff());
}

// A flood of reconnects parks no more sockets than FM_MAXCONNECTIONS: the oldest are dropped first.
TEST(ReconnectLimits, ParkedSocketsAreCappedOldestDroppedFirst) {
  TestServer server;
  ASSERT_TRUE(server.Start("FM_KEEPALIVE=3\nFM_MAXCONNECTIONS=2\n"));
  std::vector<std::unique_ptr<TestClient>> flood;
  for (uint32_t i = 0; i < 5; ++i) {
    flood.push_back(std::make_unique<TestClient>());
    TestClient& c = *flood.back();
    ASSERT_TRUE(c.Connect(server.port()) && c.ReadGreeting());
    std::vector<uint8_t> m = Message(28, kCodeReconnect, 0x1000 + i);
    PutU32(m, 16, 0x2000 + i);
    ASSERT_TRUE(c.SendPlain(m));
    char line[64];
    std::snprintf(line, sizeof line, "Child Task Reconnection requested! (%x)", 0x1000 + i);
    ASSERT_TRUE(server.WaitForLog(line));
  }
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(flood[i]->WaitClosed(3000)) << i;
  for (uint32_t i = 3; i < 5; ++i) EXPECT_FALSE(flood[i]->WaitClosed(300)) << i;
  TestClient c;
  EXPECT_TRUE(c.Open(server.port()));
  EXPECT_TRUE(c.Logoff());
}

// A client's force flag (0x10000) does not switch on the recovery that FM_CHILDRECOVERY "off" switched off.
TEST(ReconnectLimits, ForceFlagDoesNotOverrideRecoveryOff) {
  TestServer server;
  ASSERT_TRUE(server.Start("FM_KEEPALIVE=3\nFM_CHILDRECOVERY=off\n"));
  TestClient c;
  ASSERT_TRUE(c.Connect(server.port()));
  auto hello = c.Start();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->flags & 0x200u, 0u);
  LogonOptions o;
  o.keepalive = true;
  o.flags |= kLogonRecovery | 0x10000;
  auto reply = c.Logon(o);
  ASSERT_TRUE(reply);
  ASSERT_EQ(GetU32(*reply, 4), kCodeOk);
  c.Close();
  TestClient again;
  ASSERT_TRUE(again.Connect(server.port()) && again.ReadGreeting());
  std::vector<uint8_t> m = Message(28, kCodeReconnect, hello->taskId);
  PutU32(m, 16, hello->startTime);
  PutU32(m, 20, 1);
  ASSERT_TRUE(again.SendPlain(m));
  Wire wire;
  wire.fd = again.fd();
  EXPECT_FALSE(wire.RawFrame(2500).has_value());
}

// --- Signals and the watchdog: one server each ---

// The threads of the process, without those kept ready for the next child (named "talfm-ready" while they wait).
std::set<std::string> ThreadsOf(pid_t pid) {
  std::set<std::string> ids;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(path + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name != "talfm-ready") ids.insert(e->d_name);
    }
    closedir(d);
  }
  return ids;
}

std::string CrashLogOf(const TestServer& server, const std::string& head) {
  for (const auto& entry : std::filesystem::directory_iterator(server.dir())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("FM_", 0) != 0 || name.size() < 11 || name.substr(name.size() - 4) != ".gpf") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().rfind(head, 0) == 0) return name + "\n" + s.str();
  }
  return {};
}

TEST(FaultSignals, ChildFaultWritesItsCrashLogAndEndsOnlyThatChild) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  TestClient other;
  ASSERT_TRUE(other.Open(server.port()));
  std::set<std::string> before = ThreadsOf(server.pid());
  TestClient victim;
  ASSERT_TRUE(victim.Open(server.port()));
  std::set<std::string> after = ThreadsOf(server.pid());
  std::vector<std::string> added;
  for (const auto& t : after)
    if (!before.count(t)) added.push_back(t);
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(syscall(SYS_tgkill, server.pid(), std::stoi(added[0]), SIGSEGV), 0);

  EXPECT_TRUE(victim.WaitClosed(5000));
  ASSERT_TRUE(server.WaitForLog("Child Term.(GPF): 127.0.0.1, 1  See: 'FM_"));
  std::string crash = CrashLogOf(server, "****CHILD****");
  ASSERT_FALSE(crash.empty());
  // The child was waiting for a request (21), or still finishing the logon's reply (23, logon 0x5007).
  bool waiting = crash.find("Last Command Msg..: 0\r\nContext State.....: 21\r\n") != std::string::npos;
  bool replying = crash.find("Last Command Msg..: 20487\r\nContext State.....: 23\r\n") != std::string::npos;
  EXPECT_TRUE(waiting || replying) << crash;
  EXPECT_NE(crash.find("\r\nSignal............: 11\r\n\r\n"), std::string::npos) << crash;
  EXPECT_NE(crash.find("Ported Machine....: Linux Intel\r\n"), std::string::npos);
  // The server and the other session go on; new sessions start.
  auto reply = other.Request(Message(12, kCodeNoop));
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetU32(*reply, 4), kCodeOk);
  TestClient fresh;
  EXPECT_TRUE(fresh.Open(server.port()));
  EXPECT_TRUE(fresh.Logoff());
  EXPECT_TRUE(other.Logoff());
  server.Stop();
  EXPECT_EQ(server.Wait(100), 0);
}

TEST(Watchdog, ListeningSocketIsMadeAgainWhenNobodyWasGreeted) {
  TestServer server;
  ASSERT_TRUE(server.Start("FM_WATCHDOG=1\n"));  // one "minute" is a second in the test timing
  ASSERT_TRUE(server.WaitForLog("WATCHTIME being used is: (1)"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t created = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = server.Log();
    created = 0;
    for (size_t at = log.find("Logon socket is being created."); at != std::string::npos;
         at = log.find("Logon socket is being created.", at + 1))
      ++created;
    if (created >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(created, 2u);
  // The new socket serves clients.
  bool opened = false;
  for (int attempt = 0; attempt < 40 && !opened; ++attempt) {
    TestClient c;
    opened = c.Open(server.port()) && c.Logoff();
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(server.Log().find("TALFM terminated by logon recreation failure!"), std::string::npos);
}

}  // namespace
}  // namespace talfm
