// Fixtures of the end-to-end tests of the client requests: one real talfm for a whole test suite in a fresh
// directory, the files it leaves there, and a client logged on anew for each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"

namespace talfm::services_test {

using testing_support::GetU32;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

// The two replies every request may get: MsgOk and MsgError.
constexpr uint32_t kOk = 0x5100;
constexpr uint32_t kError = 0x5101;

// An item list of a record read or write, under construction: words in host order, data padded to words.
struct Items {
  std::vector<uint8_t> bytes;
  Items& Word(uint32_t w) {
    PutU32(bytes, bytes.size(), w);
    return *this;
  }
  Items& Data(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    while (bytes.size() % 4) bytes.push_back(0);
    return *this;
  }
  // Write items.
  Items& Text(const std::string& s, uint32_t width = 0) {
    return Word(0x603).Word(uint32_t(s.size()) | width << 16).Data(s);
  }
  Items& Numeric(const std::string& s) { return Word(0x602).Word(uint32_t(s.size())).Data(s); }
  Items& Literal(const std::string& s) {
    Word(0x502);
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0xFF);
    while (bytes.size() % 4) bytes.push_back(0);
    return *this;
  }
  // Read items.
  Items& ReadText(uint32_t n) { return Word(0x603).Word(n); }
  Items& ReadNumeric(uint32_t width, uint32_t point) { return Word(0x602).Word(width * 256 + point); }
  Items& ReadRaw(uint32_t n) { return Word(0x601).Word(n); }
  uint32_t words() const { return uint32_t(bytes.size() / 4); }
};

// The fields of a read reply.
inline std::vector<std::string> Fields(const std::vector<uint8_t>& reply) {
  std::vector<std::string> out;
  uint32_t length = GetU32(reply, 12);
  size_t p = 16, end = 16 + length;
  while (p + 2 <= end && end <= reply.size()) {
    size_t n = reply[p] | (reply[p + 1] << 8);
    p += 2;
    if (p + n > end) break;
    out.emplace_back(reinterpret_cast<const char*>(reply.data() + p), n);
    p += n;
  }
  return out;
}

// The server runs under the sanitizers of the build: any report of theirs is a failure of the requests it served.
inline void ExpectSanitizerClean(const TestServer& server) {
  std::string output = server.Output();
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
}

// One server for the suite. Suites run one after another, so they share the one pointer: each starts its own
// server in SetUpTestSuite and stops it in TearDownTestSuite.
class ServerSuite : public ::testing::Test {
 protected:
  // Makes the suite's server and its directory without starting it, for settings that name files in it.
  static void MakeServer() {
    if (!server_) server_ = new TestServer();
  }
  static void StartServer(const std::string& extraEnvironment = "") {
    MakeServer();
    ASSERT_TRUE(server_->Start(extraEnvironment));
  }
  static void StopServer() {
    server_->Stop();
    ExpectSanitizerClean(*server_);
    delete server_;
    server_ = nullptr;
  }

  // Paths and contents of files in the server's directory.
  static std::string PathOf(const std::string& name) { return (server_->dir() / name).string(); }
  static bool Exists(const std::string& name) { return std::filesystem::exists(PathOf(name)); }
  static std::string FileText(const std::string& name) {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline TestServer* server_ = nullptr;
};

// A server for the suite and client_ logged on for each test.
class ClientSuite : public ServerSuite {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }
  void SetUp() override { ASSERT_TRUE(client_.Open(server_->port())); }
  void TearDown() override { client_.Logoff(); }

  // One request (by client_ or c) and its reply; a request that gets no reply fails the test and reads as zeros.
  std::vector<uint8_t> Ask(const std::vector<uint8_t>& m, TestClient* c = nullptr) {
    auto reply = (c ? c : &client_)->Request(m);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(std::vector<uint8_t>(16, 0));
  }

  TestClient client_;
};

}  // namespace talfm::services_test
