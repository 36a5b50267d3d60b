// End-to-end tests of the utility requests: a real talfm runs SORT/INDEX (0x5016) and AAMDEX (0x5019) for a
// client, sends the run's messages and progress lines as interim replies and takes the client's cancel answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using namespace talfm::testing_support;

// Drives the server as a client would and checks both its replies and the files it leaves on disk.
// A test writes generated records into the server's directory and hands a command line to Run,
// which logs on, sends one request, answers the interim replies and collects their text until the
// final reply brings the result code. The tests then compare that code, the collected text and the
// presence or size of the output files. The server is started once and shared by the whole suite.
constexpr uint32_t kUtilityText = 0x5017;

struct RunResult {
  bool finished = false;
  int32_t result = 0;
  std::vector<std::string> interims;
  std::string All() const {
    std::string s;
    for (const auto& t : interims) s += t;
    return s;
  }
};

class UtilityRequests : public ::testing::Test {
 protected:
  // Files written by one test stay in place for the next, so the tests use different file names.
  static TestServer* server;
  static void SetUpTestSuite() {
    server = new TestServer();
    ASSERT_TRUE(server->Start());
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  std::string Path(const std::string& name) const { return (server->dir() / name).string(); }
  static bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  // A missing file gives -1, which differs from an empty one and fails both an exact size check
  // and a check for more than 0.
  static off_t Size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  void WriteRecords(const std::string& name, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char line[64];
      // Lines are 23 bytes: the name in columns 1-10, two blanks, the city in columns 13-22, then
      // the newline; the key ranges in the commands rely on this. The multiplication scatters the
      // cities, so city order differs from name order: record 200 gets 1583800 % 1000000 = 583800.
      std::snprintf(line, sizeof line, "name%06d  city%06d\n", i, (i * 7919) % 1000000);
      text += line;
    }
    server->Write(name, text);
  }
  // Sends the request and answers every interim reply with cancelOn(text) (1 cancels); the final reply ends it.
  RunResult Run(uint32_t code, const std::string& command, bool progress, uint8_t sortFlag = 0,
                const std::function<bool(const std::string&)>& cancelOn = nullptr, uint32_t bufferSize = 0) {
    RunResult out;
    TestClient c;
    if (!c.Open(server->port())) {
      // Run returns a value, so the fatal ASSERT macros cannot be used here. Failures are recorded
      // and finished stays false, which the callers assert on.
      ADD_FAILURE() << "logon";
      return out;
    }
    if (bufferSize) {
      auto grown = c.Request(Message(16, 0x5104, bufferSize));
      if (!grown || GetU32(*grown, 4) != kCodeOk) ADD_FAILURE() << "buffer size";
    }
    // The text starts at offset 14, after the sort flag and the progress flag, and one more byte
    // follows it.
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(14 + command.size() + 1), code);
    m[12] = sortFlag;
    m[13] = progress ? 1 : 0;
    std::memcpy(m.data() + 14, command.data(), command.size());
    if (!c.Send(m)) return out;
    // The bound keeps a server that never sends a final reply from looping the test forever.
    for (int turns = 0; turns < 10000; ++turns) {
      auto reply = c.Receive(30000);
      if (!reply) {
        ADD_FAILURE() << "no reply";
        return out;
      }
      EXPECT_EQ(GetU32(*reply, 4), kUtilityText);
      // Byte 16 tells the replies apart: 1 marks the final one, 20 bytes long with the result at
      // offset 12; otherwise text runs from offset 17 to the end.
      if ((*reply)[16] == 1) {
        out.finished = true;
        out.result = static_cast<int32_t>(GetU32(*reply, 12));
        EXPECT_EQ(GetU32(*reply, 0), 20u);
        break;
      }
      std::string text = GetText(*reply, 17, reply->size() - 17);
      out.interims.push_back(text);
      std::vector<uint8_t> answer = Message(16, kCodeOk);
      answer[12] = (cancelOn && cancelOn(text)) ? 1 : 0;
      if (!c.Send(answer)) return out;
    }
    EXPECT_TRUE(c.Logoff());
    return out;
  }
};

TestServer* UtilityRequests::server = nullptr;

TEST_F(UtilityRequests, AamdexBuildsTheIndexWithProgressMessages) {
  WriteRecords("people.TXT", 2500);
  std::string command = Path("people") + " -1-10,13-22";
  RunResult r = Run(0x5019, command, true);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.result, 0) << r.All();
  EXPECT_NE(r.All().find("Aamdexing " + Path("people.TXT") + " into " + Path("people.AAM")), std::string::npos);
  EXPECT_NE(r.All().find("1000 records\r"), std::string::npos) << r.All();
  EXPECT_NE(r.All().find("2500 records, 0 deleted entries\n"), std::string::npos);
  EXPECT_EQ(Size(Path("people.AAM")), 768 + 2 * 65536);
}

// Only a progress line ending in a carriage return is answered with 1, so the run is under way
// when it is canceled. The 2500 records are enough to reach the line at 1000.
TEST_F(UtilityRequests, AamdexCancelDeletesTheIndex) {
  WriteRecords("cancel.TXT", 2500);
  RunResult r = Run(0x5019, Path("cancel") + " -1-10", true, 0,
                    [](const std::string& text) { return text.find(" records\r") != std::string::npos; });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.result, -21);
  EXPECT_NE(r.All().find("The operation was canceled by the user!\n"), std::string::npos);
  EXPECT_FALSE(Exists(Path("cancel.AAM")));
  EXPECT_TRUE(Exists(Path("cancel.TXT")));
}

TEST_F(UtilityRequests, AamdexWithoutProgressAnswersOnlyTheResult) {
  WriteRecords("quiet.TXT", 10);
  // The key range ends before it starts, so the run fails, and without progress even the failure
  // sends no interim text.
  RunResult r = Run(0x5019, Path("quiet") + " -10-5", false);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.result, -112);
  EXPECT_TRUE(r.interims.empty());
  EXPECT_FALSE(Exists(Path("quiet.AAM")));
}

TEST_F(UtilityRequests, IndexAndSortRunThroughTheSameRequest) {
  WriteRecords("idx.TXT", 1200);
  RunResult r = Run(0x5016, Path("idx") + "," + Path("idx.ISI") + " -1-10", true, 0);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.result, 0) << r.All();
  EXPECT_GT(Size(Path("idx.ISI")), 0);
  // Sort flag 1 turns the same request into a sort. Sorting only reorders the lines, so the output
  // must be as long as the input.
  RunResult s = Run(0x5016, Path("idx") + "," + Path("sorted.TXT") + " -13-22", false, 1);
  ASSERT_TRUE(s.finished);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(Size(Path("sorted.TXT")), Size(Path("idx.TXT")));
}

TEST_F(UtilityRequests, CommandTextLongerThanTheServerTakes) {
  // The client first grows its message buffer: the frame is then larger than the text the server takes.
  RunResult r = Run(0x5019, std::string(2100, 'a') + " -1", true, 0, nullptr, 8192);
  // The command has 2103 characters, which makes a frame of 14 + 2103 + 1 = 2118 bytes, well
  // within the 8192 asked for.
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.result, -144);
}

}  // namespace
}  // namespace talfm
