// The fixture of the end-to-end replication tests: a primary and a secondary talfm as real processes on this
// machine, each with its own port, replication port and directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/server_log.h"
#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm {
namespace group_test {

using services_test::Items;
using services_test::kOk;
using testing_support::FreeLoopbackPort;
using testing_support::GetU32;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

namespace fs = std::filesystem;

// Long enough for the primary's quiet answer (every 11 seconds) and a recovery.
constexpr int kArrivalMs = 60000;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server log's messages, one a line, without their stamps: a message that the log wrapped onto continuation
// lines is joined again.
inline std::string LogMessages(const std::string& log) {
  std::string out, message, line;
  bool open = false;
  auto flush = [&] {
    while (!message.empty() && (message.back() == ' ' || message.back() == '\r')) message.pop_back();
    if (open) out += message + "\n";
    message.clear();
    open = false;
  };
  std::istringstream in(log);
  const std::string blanks(kLogStampColumns, ' ');
  while (std::getline(in, line)) {
    if (line.compare(0, kLogStampColumns, blanks) != 0) flush();
    if (line.size() > kLogStampColumns) message += line.substr(kLogStampColumns, kLogTextColumns);
    open = true;
  }
  flush();
  return out;
}
// Waits until the server has logged a message that holds text (also across the log's line breaks).
inline bool WaitForMessage(const TestServer& server, const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (LogMessages(server.Log()).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class ReplicationGroup : public ::testing::Test {
 protected:
  // The program both servers run.
  virtual std::string Binary() const { return TALFM_BINARY; }
  void SetUp() override {
    primary_ = std::make_unique<TestServer>(Binary());
    secondary_ = std::make_unique<TestServer>(Binary());
    repPrimary_ = FreeLoopbackPort();
    repSecondary_ = FreeLoopbackPort();
    while (repSecondary_ == repPrimary_) repSecondary_ = FreeLoopbackPort();
    fs::create_directories(primary_->dir() / "data");
    fs::create_directories(secondary_->dir() / "data");
  }
  void TearDown() override {
    secondary_->Stop();
    primary_->Stop();
    services_test::ExpectSanitizerClean(*primary_);
    services_test::ExpectSanitizerClean(*secondary_);
  }

  std::string PrimaryConfig() const {
    return "[replication]\nTYPE=PRIMARY\nHOST00=PRIMARY:127.0.0.1:" + std::to_string(repPrimary_) +
           "\nHOST01=SECOND1:127.0.0.1:" + std::to_string(repSecondary_) + "\nLOGON_HOST=127.0.0.1:" +
           std::to_string(repPrimary_) + "\nUNMANAGED_RECURS_DIR01=" + (primary_->dir() / "data").string() + "|" +
           (secondary_->dir() / "data").string() + "\n" + extraPrimary_;
  }
  std::string SecondaryConfig() const {
    return "[replication]\nTYPE=SECONDARY\nPEER_ID=SECOND1\nHOST00=PRIMARY:127.0.0.1:" +
           std::to_string(repPrimary_) + "\nLOGON_HOST=127.0.0.1:" + std::to_string(repSecondary_) + "\n";
  }
  // Starts the primary and the secondary, and waits until the primary serves clients (after the secondary has
  // caught up and said it is ready).
  void StartGroup() {
    ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
    ASSERT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
    ASSERT_TRUE(secondary_->Start("", SecondaryConfig())) << secondary_->Output();
    ASSERT_TRUE(secondary_->WaitForLog("Secondary Replication is ENABLED!", 10000)) << secondary_->Log();
    ASSERT_TRUE(primary_->WaitForLog("Secondary replicator attached", 20000)) << primary_->Log();
    ASSERT_TRUE(WaitForPrimaryToServe()) << primary_->Log();
  }
  // The primary refuses client logons until its first secondary is ready.
  bool WaitForPrimaryToServe() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
    while (std::chrono::steady_clock::now() < deadline) {
      TestClient c;
      if (c.Open(primary_->port())) {
        c.Logoff();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits until every named file of the secondary's copy equals the primary's (a missing file on both sides is
  // equal); true when they did within the time.
  bool WaitForCopies(const std::vector<std::string>& names) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
    while (std::chrono::steady_clock::now() < deadline) {
      bool equal = true;
      for (const std::string& name : names) {
        if (ReadAll(primary_->dir() / "data" / name) != ReadAll(secondary_->dir() / "data" / name)) equal = false;
      }
      if (equal) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string Differences(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
      std::string p = ReadAll(primary_->dir() / "data" / name), s = ReadAll(secondary_->dir() / "data" / name);
      if (p != s) out += name + ": primary " + std::to_string(p.size()) + " bytes, secondary " + std::to_string(s.size()) + "\n";
    }
    return out + "--- primary log\n" + primary_->Log() + "--- secondary log\n" + secondary_->Log() +
           "--- secondary output\n" + secondary_->Output();
  }

  // Starts the group with data/log.txt holding the record "start", waits for its copy and opens it on the
  // primary through w (its id).
  void StartWithLog(TestClient& w, uint32_t& id) {
    std::ofstream(primary_->dir() / "data" / "log.txt", std::ios::binary) << "start\n";
    ASSERT_NO_FATAL_FAILURE(StartGroup());
    ASSERT_TRUE(WaitForCopies({"log.txt"})) << Differences({"log.txt"});
    ASSERT_TRUE(w.Open(primary_->port()));
    id = OpenText(w, "data/log.txt", false);
    ASSERT_NE(id, 0u);
  }

  // Client requests.
  static std::vector<uint8_t> Ask(TestClient& c, const std::vector<uint8_t>& m) {
    auto reply = c.Request(m);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(std::vector<uint8_t>(16, 0));
  }
  // Prepares (creates anew) or opens a variable LF text file: its id, 0 on failure.
  static uint32_t OpenText(TestClient& c, const std::string& name, bool prepare) {
    return OpenedId(Ask(c, OpenTextMessage(name, prepare)), prepare);
  }
  static std::vector<uint8_t> OpenTextMessage(const std::string& name, bool prepare) {
    std::vector<uint8_t> m = Message(346, prepare ? 0x505C : 0x5050);
    PutU32(m, 20, 0x4);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[339] = 2;
    return m;
  }
  // The file id of the answer to OpenTextMessage, 0 when it did not open.
  static uint32_t OpenedId(const std::vector<uint8_t>& reply, bool prepare) {
    return GetU32(reply, 4) == (prepare ? 0x5153u : 0x5150u) ? GetU32(reply, 12) : 0;
  }
  // A write of text as the record of an open text file (-3: at its end).
  static std::vector<uint8_t> WriteTextMessage(uint32_t id, uint64_t record, const std::string& text) {
    Items items = Items().Text(text).Word(0);
    std::vector<uint8_t> m = Message(32, 0x5053, id);
    PutU32(m, 20, static_cast<uint32_t>(record));
    PutU32(m, 24, static_cast<uint32_t>(record >> 32));
    PutU32(m, 28, items.words());
    m.insert(m.end(), items.bytes.begin(), items.bytes.end());
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return m;
  }
  static uint32_t WriteText(TestClient& c, uint32_t id, uint64_t record, const std::string& text) {
    return GetU32(Ask(c, WriteTextMessage(id, record, text)), 4);
  }
  // True when reply is a write's answer of success.
  static bool Acknowledges(const std::optional<std::vector<uint8_t>>& reply) {
    return reply.has_value() && reply->size() >= 8 && GetU32(*reply, 4) == kOk;
  }
  static uint32_t Close(TestClient& c, uint32_t id) { return GetU32(Ask(c, Message(24, 0x5051, id)), 4); }
  static uint32_t TwoNames(TestClient& c, uint32_t code, const std::string& a, const std::string& b) {
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(16 + a.size() + 1 + b.size() + 1), code,
                                     static_cast<uint32_t>(a.size() + 1));
    std::memcpy(m.data() + 16, a.data(), a.size());
    std::memcpy(m.data() + 16 + a.size() + 1, b.data(), b.size());
    return GetU32(Ask(c, m), 4);
  }
  static uint32_t Erase(TestClient& c, const std::string& name) {
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(13 + name.size() + 1), 0x5064);
    std::memcpy(m.data() + 13, name.data(), name.size());
    return GetU32(Ask(c, m), 4);
  }
  // The records of an open variable text file from its start, trailing blanks cut; at most most records.
  static std::vector<std::string> ReadRecords(TestClient& c, uint32_t id, size_t most) {
    std::vector<std::string> read;
    for (size_t i = 0; i < most; ++i) {
      std::vector<uint8_t> m = Message(32, 0x5052, id);
      PutU32(m, 20, 0xFFFFFFFFu);
      PutU32(m, 24, 0xFFFFFFFFu);
      Items items = Items().ReadText(100).Word(0);
      PutU32(m, 28, items.words());
      m.insert(m.end(), items.bytes.begin(), items.bytes.end());
      PutU32(m, 0, static_cast<uint32_t>(m.size()));
      std::vector<uint8_t> reply = Ask(c, m);
      if (GetU32(reply, 4) != 0x5151u || reply[10] == 1) break;  // byte 10: the read ended at the end of the file
      std::vector<std::string> fields = services_test::Fields(reply);
      EXPECT_EQ(fields.size(), 1u);
      if (fields.size() != 1) break;
      std::string text = fields[0];
      while (!text.empty() && text.back() == ' ') text.pop_back();
      read.push_back(text);
    }
    return read;
  }
  // A client logged on to the server at port, tried until the server takes logons (kArrivalMs); none when it
  // never did.
  static std::unique_ptr<TestClient> OpenWhenServing(uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
    for (;;) {
      auto c = std::make_unique<TestClient>();
      if (c->Open(port)) return c;
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static std::unique_ptr<TestClient> OpenWhenServing(const TestServer& server) { return OpenWhenServing(server.port()); }

  // A text file of n records written by one client.
  static void WriteRecords(TestClient& c, const std::string& name, int n, const std::string& tag) {
    uint32_t id = OpenText(c, name, true);
    ASSERT_NE(id, 0u) << name;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(WriteText(c, id, static_cast<uint64_t>(-3), tag + " record " + std::to_string(i)), kOk);
    }
    ASSERT_EQ(Close(c, id), kOk);
  }

  // A record written at the end of a text file, without an expectation: true only when the server answered it
  // with success (a server that died before answering gives false).
  static bool WriteAcknowledged(TestClient& c, uint32_t id, const std::string& text) {
    return Acknowledges(c.Request(WriteTextMessage(id, static_cast<uint64_t>(-3), text)));
  }
  // Logs c on to the secondary once it has taken over and serves clients; false when it did not in time.
  bool OpenOnSecondary(std::unique_ptr<TestClient>& c) {
    c = OpenWhenServing(secondary_->port());
    return c != nullptr;
  }

  std::unique_ptr<TestServer> primary_, secondary_;
  uint16_t repPrimary_ = 0, repSecondary_ = 0;
  std::string extraPrimary_;  // more [replication] lines of the primary (the group's control information)
};

// The flags word of a server's control file (talfmrep.fm in its directory), or -1 when it has none.
inline int64_t ControlFlags(const TestServer& server) {
  std::string file = ReadAll(server.dir() / "talfmrep.fm");
  if (file == "<missing>" || file.size() < 12) return -1;
  std::vector<uint8_t> bytes(file.begin(), file.begin() + 12);
  return GetU32(bytes, 8);
}
constexpr uint32_t kControlCleanStop = 2;  // the control file's flag of a run that ended with a clean stop

// Both servers run the test build, whose least FAIL_TIME is one second instead of twenty.
class TakeOverGroup : public ReplicationGroup {
 protected:
  std::string Binary() const override { return TALFM_TEST_BINARY; }
};

#ifdef TALFM_FORK_TEST_BINARY
// The same with a process per client: the test build of talfm-fork.
class ForkTakeOverGroup : public ReplicationGroup {
 protected:
  std::string Binary() const override { return TALFM_FORK_TEST_BINARY; }
};
#endif

}  // namespace group_test
}  // namespace talfm
