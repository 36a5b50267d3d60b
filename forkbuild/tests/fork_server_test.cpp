// talfm-fork as a real program: a process per client, the server log written by the admin process, the children
// ended by a forced shutdown, a quit and SIGTERM, and record locks between clients in different processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/support/record_requests.h"
#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using testing_support::GetU32;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

constexpr uint32_t kOk = 0x5100;

// The parent process of a process, or -1 when it does not exist (any more).
pid_t ParentOf(pid_t pid) {
  // Read with plain calls: the process may end while its entry is read.
  std::string text;
  if (std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buffer[512];
    size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.assign(buffer, got);
    std::fclose(file);
  }
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  if (state == 'Z' || state == 'X') return -1;
  return parent;
}

bool Gone(pid_t pid, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ParentOf(pid) < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = static_cast<pid_t>(std::stol(name));
    if (ParentOf(p) == pid) out.push_back(p);
  }
  return out;
}

// True when the process has the file open.
bool HasOpen(pid_t pid, const std::filesystem::path& file) {
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target == file) return true;
  }
  return false;
}

// The targets of the process's open descriptors that start with prefix ("socket:", "anon_inode:").
int OpenOfKind(pid_t pid, const std::string& prefix) {
  int count = 0;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target.string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Task numbers (process ids) of the "Child Start" lines of the log.
std::vector<pid_t> StartedChildren(const std::string& log) {
  std::vector<pid_t> out;
  std::regex line(R"(Child Start\.+: [0-9.]+, +[0-9]+, \(([0-9a-f]+)\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(static_cast<pid_t>(std::stoul((*it)[1].str(), nullptr, 16)));
  return out;
}

class ForkServer : public ::testing::Test {
 protected:
  ForkServer() : server_(TALFM_FORK_BINARY) {}
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.Output(); }
  void TearDown() override {
    server_.Stop();
    std::string output = server_.Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  }

  // Logs two clients on and gives their child processes.
  std::vector<pid_t> TwoClients(TestClient& a, TestClient& b) {
    EXPECT_TRUE(a.Open(server_.port()));
    EXPECT_TRUE(b.Open(server_.port()));
    EXPECT_TRUE(server_.WaitForLog("Child Start", 5000));
    std::vector<pid_t> pids;
    for (int i = 0; i < 100 && pids.size() < 2; ++i) {
      pids = StartedChildren(server_.Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pids;
  }

  TestServer server_;
};

TEST_F(ForkServer, EachClientIsServedByItsOwnProcessAndTheAdminProcessWritesTheLog) {
  TestClient a, b;
  std::vector<pid_t> pids = TwoClients(a, b);
  ASSERT_EQ(pids.size(), 2u) << server_.Log();
  EXPECT_NE(pids[0], pids[1]);
  for (pid_t pid : pids) {
    EXPECT_NE(pid, server_.pid());
    EXPECT_EQ(ParentOf(pid), server_.pid()) << pid;
  }
  // The log belongs to the admin main process: a child of the server, none of the client children.
  std::filesystem::path log = std::filesystem::canonical(server_.dir() / "server.log");
  EXPECT_FALSE(HasOpen(server_.pid(), log));
  int writers = 0;
  for (pid_t pid : ChildrenOf(server_.pid()))
    if (HasOpen(pid, log)) {
      ++writers;
      EXPECT_TRUE(std::find(pids.begin(), pids.end(), pid) == pids.end());
    }
  EXPECT_EQ(writers, 1);
  EXPECT_EQ(server_.Log().find("Running in threading mode."), std::string::npos);

  // A logoff ends the child's process and gives back its count.
  ASSERT_TRUE(a.Logoff());
  EXPECT_TRUE(Gone(pids[0])) << pids[0];
  EXPECT_TRUE(server_.WaitForLog("Child Term", 5000));
  EXPECT_EQ(ParentOf(pids[1]), server_.pid());
  auto reply = b.Request(Message(16, 0x5040));  // any request: the other child still serves its client
  EXPECT_TRUE(reply.has_value());
  b.Logoff();
  EXPECT_TRUE(Gone(pids[1]));
}

// A client's child process holds no copy of the listener's other connections: greeted ones that still wait for their
// first message stay the listener's alone (a copy would keep such a connection open after the listener dropped it).
TEST_F(ForkServer, ChildProcessesHoldOnlyTheirOwnConnection) {
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(silent.back()->Connect(server_.port()));
    ASSERT_TRUE(silent.back()->ReadGreeting());
  }
  TestClient a;
  ASSERT_TRUE(a.Open(server_.port()));
  ASSERT_TRUE(server_.WaitForLog("Child Start", 5000));
  std::vector<pid_t> pids = StartedChildren(server_.Log());
  ASSERT_EQ(pids.size(), 1u) << server_.Log();
  EXPECT_EQ(OpenOfKind(pids[0], "socket:"), 1);
  EXPECT_EQ(OpenOfKind(pids[0], "anon_inode:[eventpoll]"), 0);
  EXPECT_TRUE(a.Logoff());
}

// The ways a server ends with clients logged on: every child process ends with it.
struct EndCase {
  const char* name;
  uint32_t command;  // 0: SIGTERM to the main process
  const char* childLine;
};

class ForkServerEnd : public ForkServer, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ForkServerEnd, EndsTheChildren) {
  TestClient a, b;
  std::vector<pid_t> pids = TwoClients(a, b);
  ASSERT_EQ(pids.size(), 2u) << server_.Log();
  const EndCase& c = GetParam();
  // Every process of the server: the client children and the admin main task.
  std::vector<pid_t> tasks = ChildrenOf(server_.pid());
  EXPECT_GE(tasks.size(), 3u);
  if (c.command) {
    auto answer = server_.Command(c.command);
    ASSERT_TRUE(answer.has_value());
  } else {
    ASSERT_EQ(::kill(server_.pid(), SIGTERM), 0);
  }
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid, 8000)) << pid;
  EXPECT_TRUE(a.WaitClosed(5000));
  EXPECT_TRUE(b.WaitClosed(5000));
  EXPECT_EQ(server_.Wait(15000), 0) << server_.Output();
  EXPECT_TRUE(server_.WaitForLog(c.childLine, 2000)) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog("END", 2000)) << server_.Log();
  for (pid_t pid : tasks) EXPECT_TRUE(Gone(pid, 5000)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Ends, ForkServerEnd,
                         ::testing::Values(EndCase{"ForcedShutdown", 0x5004, "Child forced shutdown:"},
                                           EndCase{"Quit", 0x5012, "Quit action detected!"},
                                           EndCase{"Sigterm", 0, "Child forced shutdown:"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Text file records between processes ---

std::vector<uint8_t> OpenText(const std::string& name) {
  std::vector<uint8_t> m = Message(346, 0x5050);
  PutU32(m, 20, 0x4);  // LF records
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;
  m[342] = 1;  // record locking
  return m;
}

// A read of a record (lock 1: held for update).
std::vector<uint8_t> ReadRequest(uint32_t id, uint64_t record, const std::vector<uint8_t>& items, uint8_t lock) {
  std::vector<uint8_t> m = Message(32, 0x5052, id);
  m[16] = lock;
  PutU32(m, 20, uint32_t(record));
  PutU32(m, 24, uint32_t(record >> 32));
  PutU32(m, 28, uint32_t(items.size() / 4));
  m.insert(m.end(), items.begin(), items.end());
  PutU32(m, 0, uint32_t(m.size()));
  return m;
}

// An update of the record last read.
std::vector<uint8_t> UpdateRequest(uint32_t id, const std::vector<uint8_t>& items) {
  std::vector<uint8_t> m = Message(24, 0x5054, id);
  PutU32(m, 20, uint32_t(items.size() / 4));
  m.insert(m.end(), items.begin(), items.end());
  PutU32(m, 0, uint32_t(m.size()));
  return m;
}

// One text field of width characters (write) or a read of n characters.
std::vector<uint8_t> TextItem(const std::string& s, uint32_t width) {
  std::vector<uint8_t> b;
  PutU32(b, 0, 0x603);
  PutU32(b, 4, uint32_t(s.size()) | width << 16);
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
  PutU32(b, b.size(), 0);
  return b;
}
std::vector<uint8_t> ReadItem(uint32_t n) {
  std::vector<uint8_t> b;
  PutU32(b, 0, 0x603);
  PutU32(b, 4, n);
  PutU32(b, 8, 0);
  return b;
}

// Opens the text file on a client with record locking: its id, or 0.
uint32_t OpenedText(TestClient& c, const std::string& name) {
  auto r = c.Request(OpenText(name));
  return r && GetU32(*r, 4) == 0x5150u ? GetU32(*r, 12) : 0;
}

// The main process killed outright (no stop message, no queue removed): every other process of the server still
// ends, the admin main process among them, which would otherwise wait on its queue for ever.
TEST_F(ForkServer, EveryTaskEndsWhenTheMainProcessIsKilled) {
  TestClient a, b;
  ASSERT_EQ(TwoClients(a, b).size(), 2u) << server_.Log();
  std::vector<pid_t> tasks = ChildrenOf(server_.pid());
  ASSERT_GE(tasks.size(), 3u);
  ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
  server_.Wait(5000);
  for (pid_t pid : tasks) EXPECT_TRUE(Gone(pid, 8000)) << pid;
}

TEST_F(ForkServer, RecordLocksExcludeClientsInOtherProcesses) {
  server_.Write("shared.txt", "one\ntwo\n");
  TestClient a, b;
  std::vector<pid_t> pids = TwoClients(a, b);
  ASSERT_EQ(pids.size(), 2u);
  uint32_t idA = OpenedText(a, "shared.txt"), idB = OpenedText(b, "shared.txt");
  ASSERT_TRUE(idA && idB);

  // A holds record 0 for update: B's read of it answers with the busy byte, its read of record 1 does not.
  auto held = a.Request(ReadRequest(idA, 0, ReadItem(3), 1));
  ASSERT_TRUE(held);
  ASSERT_EQ(GetU32(*held, 4), 0x5151u);
  EXPECT_EQ((*held)[9], 0);
  auto busy = b.Request(ReadRequest(idB, 0, ReadItem(3), 1));
  ASSERT_TRUE(busy);
  ASSERT_EQ(GetU32(*busy, 4), 0x5151u);
  EXPECT_EQ((*busy)[9], 1);
  auto other = b.Request(ReadRequest(idB, 1, ReadItem(3), 1));
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[9], 0);

  // A updates its record; then B may take it and write it again.
  auto write = a.Request(UpdateRequest(idA, TextItem("ONE", 3)));
  ASSERT_TRUE(write);
  EXPECT_EQ(GetU32(*write, 4), kOk) << GetU32(*write, 12);
  a.Logoff();
  ASSERT_TRUE(Gone(pids[0]));
  auto free = b.Request(ReadRequest(idB, 0, ReadItem(3), 1));
  ASSERT_TRUE(free);
  ASSERT_EQ(GetU32(*free, 4), 0x5151u);
  EXPECT_EQ((*free)[9], 0);
  b.Logoff();
  ASSERT_TRUE(Gone(pids[1]));
  std::ifstream in(server_.dir() / "shared.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "ONE\ntwo\n");
}

// A client's own second open and close of a file it holds records of (a copy of it) leaves its locks in place.
TEST_F(ForkServer, AClientsSecondOpenOfAFileKeepsItsLocks) {
  server_.Write("held.txt", "one\ntwo\n");
  TestClient a, b;
  std::vector<pid_t> pids = TwoClients(a, b);
  ASSERT_EQ(pids.size(), 2u);
  uint32_t idA = OpenedText(a, "held.txt"), idB = OpenedText(b, "held.txt");
  ASSERT_TRUE(idA && idB);
  auto held = a.Request(ReadRequest(idA, 0, ReadItem(3), 1));
  ASSERT_TRUE(held);
  ASSERT_EQ((*held)[9], 0);

  // COPY of the held file: its source is opened and closed once more in A's process.
  std::vector<uint8_t> copy = Message(16, 0x5090, 9);
  for (const char* name : {"held.txt", "copy.txt"}) {
    copy.insert(copy.end(), name, name + std::strlen(name) + 1);
  }
  PutU32(copy, 0, uint32_t(copy.size()));
  auto copied = a.Request(copy);
  ASSERT_TRUE(copied);
  ASSERT_EQ(GetU32(*copied, 4), kOk);
  EXPECT_TRUE(std::filesystem::exists(server_.dir() / "copy.txt"));

  auto busy = b.Request(ReadRequest(idB, 0, ReadItem(3), 1));
  ASSERT_TRUE(busy);
  ASSERT_EQ(GetU32(*busy, 4), 0x5151u);
  EXPECT_EQ((*busy)[9], 1) << "A's record lock went with the copy's close";
  // A's own second descriptor of the file does not wait for A's locks; B's still do.
  uint32_t idA2 = OpenedText(a, "held.txt");
  ASSERT_NE(idA2, 0u);
  auto own = a.Request(ReadRequest(idA2, 0, ReadItem(3), 1));
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)[9], 0) << "A's second descriptor was kept from A's own record";
  a.Logoff();
  ASSERT_TRUE(Gone(pids[0]));
  auto free = b.Request(ReadRequest(idB, 0, ReadItem(3), 1));
  ASSERT_TRUE(free);
  EXPECT_EQ((*free)[9], 0);
  b.Logoff();
}

}  // namespace
}  // namespace talfm

namespace talfm {
namespace {

// The crash log files in the server's directory.
std::vector<std::string> CrashLogs(const TestServer& server) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(server.dir()))
    if (entry.path().extension() == ".gpf") {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out.push_back(entry.path().filename().string() + "\n" + text.str());
    }
  return out;
}

// The child processes of the clients logged on since the count of "Child Start" lines was known.
std::vector<pid_t> NewChildren(const TestServer& server, size_t known, size_t count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 250; ++i) {
    pids = StartedChildren(server.Log());
    if (pids.size() >= known + count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pids.size() < known + count) return {};
  return std::vector<pid_t>(pids.begin() + static_cast<long>(known), pids.begin() + static_cast<long>(known + count));
}

// Client children that are killed or crash give back their places: after rounds of deaths up to the connection
// limit, new clients are still served. A crashing child leaves its crash log.
TEST(ForkChildEnds, KilledAndCrashedChildrenNeverLockClientsOut) {
  TestServer server(TALFM_FORK_BINARY);
  ASSERT_TRUE(server.Start("FM_MAXCONNECTIONS=2\n")) << server.Output();
  size_t known = 0;
  for (int signal : {SIGKILL, SIGSEGV, SIGBUS, SIGILL}) {
    SCOPED_TRACE(signal);
    TestClient a, b;
    ASSERT_TRUE(a.Open(server.port()));
    ASSERT_TRUE(b.Open(server.port()));
    std::vector<pid_t> pids = NewChildren(server, known, 2);
    ASSERT_EQ(pids.size(), 2u) << server.Log();
    known += 2;
    for (pid_t pid : pids) ASSERT_EQ(::kill(pid, signal), 0);
    for (pid_t pid : pids) EXPECT_TRUE(Gone(pid, 5000)) << pid;
    EXPECT_TRUE(a.WaitClosed(5000));
    EXPECT_TRUE(b.WaitClosed(5000));
    if (signal != SIGKILL) {
      for (pid_t pid : pids) {
        char name[32];
        std::snprintf(name, sizeof name, "FM_%04x.gpf", static_cast<unsigned>(pid));
        std::ifstream in(server.dir() / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("****CHILD****"), std::string::npos) << name;
        EXPECT_NE(text.str().find("Signal............: " + std::to_string(signal) + "\r\n"), std::string::npos);
      }
    }
  }
  // Both places are free again.
  TestClient c, d;
  EXPECT_TRUE(c.Open(server.port())) << server.Log();
  EXPECT_TRUE(d.Open(server.port())) << server.Log();
  EXPECT_TRUE(c.Logoff());
  EXPECT_TRUE(d.Logoff());
  server.Stop();
  EXPECT_EQ(server.Wait(15000), 0);
}

// A forced shutdown and a stop signal end idle child processes that hold exclusively opened files with
// acknowledged writes: every record is in its file when the server has ended.
TEST(ForkChildEnds, OrderlyEndsWriteOutTheFilesOfIdleChildren) {
  for (bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "force");
    TestServer server(TALFM_FORK_BINARY);
    ASSERT_TRUE(server.Start()) << server.Output();
    testing_support::IdleWriters writers;
    ASSERT_TRUE(writers.Open(server, 3));
    if (signal) ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    else ASSERT_TRUE(server.Command(0x5004).has_value());
    EXPECT_EQ(server.Wait(15000), 0);
    EXPECT_TRUE(testing_support::IdleWriters::AllWritten(server, 3));
  }
}

// Reconnect recovery cannot hand a socket to a running child process: the hello still offers it, but the session
// identity is zero, a reconnect is closed with a reset, and the session goes on.
TEST(ForkChildEnds, ReconnectsAreAnsweredAsWithoutRecovery) {
  TestServer server(TALFM_FORK_BINARY);
  ASSERT_TRUE(server.Start("FM_KEEPALIVE=3\n")) << server.Output();
  TestClient a;
  ASSERT_TRUE(a.Connect(server.port()));
  auto hello = a.Start();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->flags & 0x280u, 0x280u);
  EXPECT_EQ(hello->taskId, 0u);
  EXPECT_EQ(hello->startTime, 0u);
  testing_support::LogonOptions o;
  o.keepalive = true;
  o.flags |= 0x2000;  // the client asks for recovery
  auto logon = a.Logon(o);
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(GetU32(*logon, 4), kOk);

  TestClient reconnect;
  ASSERT_TRUE(reconnect.Connect(server.port()));
  ASSERT_TRUE(reconnect.ReadGreeting());
  std::vector<uint8_t> m = Message(28, 0x500E, hello->taskId);
  PutU32(m, 16, hello->startTime);
  ASSERT_TRUE(reconnect.SendPlain(m));
  EXPECT_TRUE(reconnect.WaitClosed(5000));
  EXPECT_TRUE(server.WaitForLog("Child Task Reconnection requested!"));
  auto noop = a.Request(Message(12, 0x500A));
  ASSERT_TRUE(noop.has_value());
  EXPECT_EQ(GetU32(*noop, 4), kOk);
  EXPECT_TRUE(a.Logoff());
}

// A fault signal in the admin main process ends that process (it no longer spins on the fault) and takes its queue
// with it; the server goes on serving clients and still ends.
TEST(ForkChildEnds, FaultOfTheAdminMainProcessEndsIt) {
  for (int signal : {SIGBUS, SIGILL}) {
    SCOPED_TRACE(signal);
    TestServer server(TALFM_FORK_BINARY);
    ASSERT_TRUE(server.Start()) << server.Output();
    std::filesystem::path log = std::filesystem::canonical(server.dir() / "server.log");
    pid_t admin = 0;
    for (pid_t pid : ChildrenOf(server.pid()))
      if (HasOpen(pid, log)) admin = pid;
    ASSERT_NE(admin, 0);
    ASSERT_EQ(::kill(admin, signal), 0);
    EXPECT_TRUE(Gone(admin, 5000));
    TestClient c;
    EXPECT_TRUE(c.Open(server.port()));
    EXPECT_TRUE(c.Logoff());
    server.Stop();
    EXPECT_EQ(server.Wait(15000), 0);
  }
}

// A fault signal in the main process ends it with its crash log instead of spinning; its children end too.
TEST(ForkChildEnds, FaultSignalOfTheMainProcessEndsItWithItsCrashLog) {
  for (int signal : {SIGBUS, SIGILL}) {
    SCOPED_TRACE(signal);
    TestServer server(TALFM_FORK_BINARY);
    ASSERT_TRUE(server.Start()) << server.Output();
    TestClient a;
    ASSERT_TRUE(a.Open(server.port()));
    std::vector<pid_t> pids = NewChildren(server, 0, 1);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(server.pid(), signal), 0);
    EXPECT_EQ(server.Wait(10000), 128 + signal);
    EXPECT_TRUE(Gone(pids[0], 5000));
    std::vector<std::string> logs = CrashLogs(server);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("****LOGON****"), std::string::npos) << logs[0];
  }
}

}  // namespace
}  // namespace talfm
