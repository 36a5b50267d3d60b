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

using testing_support::TestClient;
using testing_support::TestServer;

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
  static void StartServer(const std::string& extraEnvironment = "") {
    server_ = new TestServer();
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
