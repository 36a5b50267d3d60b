// End to end: the control commands that reach every server of a replication group (stop all, hand over, update),
// and a secondary that reaches its primary through the primary's client port. Both servers run the test build as
// real processes on this machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "replication/tests/support/group_fixture.h"
#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm {
namespace {

using namespace group_test;

constexpr uint32_t kShutdownAck = 0x5102;
constexpr uint32_t kRepAttach = 0x6022;
constexpr uint32_t kRepProbe = 0x6023;

using ControlGroup = TakeOverGroup;

// The commands of the whole group run with both builds of the server (the test builds: short pauses).
class BothBuildsGroup : public ReplicationGroup, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string Binary() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Builds, BothBuildsGroup, ::testing::Values(TALFM_TEST_BINARY, TALFM_FORK_TEST_BINARY),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == TALFM_TEST_BINARY ? "Threads" : "Processes";
                         });

// The hand-over command: the primary logs its secondary off with the order to take over and ends; the secondary
// becomes primary at once, although FAIL_TIME is far beyond the test's patience, and serves every record the old
// primary acknowledged. The old primary's control file is not marked clean: the group has a new primary now.
TEST_P(BothBuildsGroup, HandOverMakesTheSecondaryPrimaryAtOnceWithEveryRecord) {
  extraPrimary_ = "FAIL_TIME=3600\n";
  TestClient w;
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithLog(w, id));
  std::vector<std::string> acknowledged = {"start"};
  for (int i = 0; i < 100; ++i) {
    std::string record = "record " + std::to_string(i);
    ASSERT_EQ(WriteText(w, id, static_cast<uint64_t>(-3), record), kOk);
    acknowledged.push_back(record);
  }
  ASSERT_EQ(Close(w, id), kOk);
  w.Logoff();

  auto reply = primary_->Command(0x501B);
  ASSERT_TRUE(reply.has_value()) << primary_->Log();
  EXPECT_EQ(GetU32(*reply, 4), kShutdownAck);
  EXPECT_EQ(primary_->Wait(30000), 0) << primary_->Log();
  ASSERT_TRUE(secondary_->WaitForLog("Primary replicator logoff and secondary takeover.", 30000)) << secondary_->Log();
  ASSERT_TRUE(secondary_->WaitForLog("Replicator switching to be primary.", 30000)) << secondary_->Log();
  EXPECT_EQ(secondary_->Log().find("Remaining secondary"), std::string::npos) << secondary_->Log();
  // The stopping primary took no attach on: the secondary's look for it did not wait for an answer.
  EXPECT_EQ(secondary_->Log().find("Error receiving message 0x600b"), std::string::npos) << secondary_->Log();
  EXPECT_EQ(ControlFlags(*primary_) & kControlCleanStop, 0) << primary_->Log();

  std::unique_ptr<TestClient> r = OpenWhenServing(*secondary_);
  ASSERT_TRUE(r) << secondary_->Log();
  uint32_t readId = OpenText(*r, "data/log.txt", false);
  ASSERT_NE(readId, 0u) << secondary_->Log();
  EXPECT_EQ(ReadRecords(*r, readId, acknowledged.size() + 1), acknowledged) << secondary_->Log();
  EXPECT_EQ(WriteText(*r, readId, static_cast<uint64_t>(-3), "after the hand-over"), kOk);
  EXPECT_EQ(Close(*r, readId), kOk);
  r->Logoff();
}

// Terminate, force and quit of all file managers, sent to the primary, end both servers; each marks its control
// file as cleanly stopped, so that both start again as they were.
TEST_P(BothBuildsGroup, StopOfAllEndsEveryServerCleanly) {
  struct Case {
    const char* option;
    uint32_t code;
  };
  const Case cases[] = {{"ta", 0x501A}, {"fa", 0x501C}, {"qa", 0x501E}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_NO_FATAL_FAILURE(StartGroup());
    auto reply = primary_->Command(c.code);
    ASSERT_TRUE(reply.has_value()) << primary_->Log();
    EXPECT_EQ(GetU32(*reply, 4), kShutdownAck);
    EXPECT_EQ(primary_->Wait(30000), 0) << primary_->Log();
    EXPECT_EQ(secondary_->Wait(30000), 0) << secondary_->Log();
    EXPECT_TRUE(secondary_->WaitForLog("Primary replicator logoff and secondary terminate.", 1000))
        << secondary_->Log();
    EXPECT_NE(ControlFlags(*primary_) & kControlCleanStop, 0) << primary_->Log();
    EXPECT_NE(ControlFlags(*secondary_) & kControlCleanStop, 0) << secondary_->Log();
    // The replicator is stopped last, after the listener's own end.
    std::string log = primary_->Log();
    EXPECT_LT(log.find("Talfm Terminating!"), log.find("Replicator is Terminated.")) << log;
  }
}

// A stop-all command of a wrong size is only logged: the primary's later stop by a signal logs its secondary off
// plainly, and the secondary goes on.
TEST_F(ControlGroup, InvalidStopOfAllLeavesTheGroupAlone) {
  ASSERT_NO_FATAL_FAILURE(StartGroup());
  EXPECT_FALSE(primary_->Command(0x501A, 25).has_value());
  EXPECT_TRUE(primary_->WaitForLog("Logon Shutdown Invalid! size = (25)")) << primary_->Log();
  ASSERT_EQ(::kill(primary_->pid(), SIGTERM), 0);
  EXPECT_GE(primary_->Wait(30000), 0) << primary_->Log();
  EXPECT_TRUE(secondary_->WaitForLog("Primary replicator logoff.", 30000)) << secondary_->Log();
  EXPECT_EQ(secondary_->Log().find("secondary terminate"), std::string::npos) << secondary_->Log();
  EXPECT_FALSE(secondary_->Exited()) << secondary_->Log();
}

// The update command: the primary reads its configuration again and logs its secondary off; the secondary attaches
// again and fetches the new control information, so that a directory pair added to the primary's configuration
// replicates. The command also reaches the secondary's own replicator, which goes on serving.
TEST_F(ControlGroup, UpdateReachesEveryServerOfTheGroup) {
  ASSERT_NO_FATAL_FAILURE(StartGroup());
  auto answer = secondary_->Command(0x5011);
  ASSERT_TRUE(answer.has_value()) << secondary_->Log();
  EXPECT_EQ(GetU32(*answer, 4), kOk);
  EXPECT_TRUE(secondary_->WaitForLog("Replication configuration update requested!")) << secondary_->Log();

  fs::create_directories(primary_->dir() / "more");
  fs::create_directories(secondary_->dir() / "more");
  primary_->Write("talfm.cfg", ReadAll(primary_->dir() / "talfm.cfg") + "UNMANAGED_RECURS_DIR02=" +
                                   (primary_->dir() / "more").string() + "|" + (secondary_->dir() / "more").string() +
                                   "\n");
  auto reply = primary_->Command(0x5011);
  ASSERT_TRUE(reply.has_value()) << primary_->Log();
  EXPECT_EQ(GetU32(*reply, 4), kOk);
  ASSERT_TRUE(secondary_->WaitForLog("Primary replicator logoff.", 30000)) << secondary_->Log();

  TestClient a;
  ASSERT_TRUE(a.Open(primary_->port())) << primary_->Log();
  WriteRecords(a, "more/added.txt", 5, "added");
  a.Logoff();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
  std::string want = ReadAll(primary_->dir() / "more" / "added.txt");
  while (ReadAll(secondary_->dir() / "more" / "added.txt") != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadAll(secondary_->dir() / "more" / "added.txt"), want)
      << "--- primary\n" << primary_->Log() << "--- secondary\n" << secondary_->Log();
  primary_->Stop();
}

// A secondary whose HOST00 entry names the primary's client port attaches through it: the listener hands the
// connection to the replicator, which takes the secondary on as from its own port.
TEST_F(ControlGroup, SecondaryAttachesThroughThePrimarysClientPort) {
  std::ofstream(primary_->dir() / "data" / "before.txt", std::ios::binary) << "made before the start\n";
  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
  std::string config = "[replication]\nTYPE=SECONDARY\nPEER_ID=SECOND1\nHOST00=PRIMARY:127.0.0.1:" +
                       std::to_string(primary_->port()) + "\nLOGON_HOST=127.0.0.1:" + std::to_string(repSecondary_) +
                       "\n";
  ASSERT_TRUE(secondary_->Start("", config)) << secondary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Secondary Replicator is requesting connection!", 20000)) << primary_->Log();
  ASSERT_TRUE(primary_->WaitForLog("Secondary replicator attached", 20000)) << primary_->Log();
  ASSERT_TRUE(WaitForPrimaryToServe()) << primary_->Log();
  EXPECT_TRUE(WaitForCopies({"before.txt"})) << Differences({"before.txt"});
  // Stopped first, the primary logs its secondary off, which then need not wait for its next answer.
  primary_->Stop();
}

// A peer message on the client port that is not a whole attach or probe of a known peer is closed; the server goes
// on serving.
TEST_F(ControlGroup, ClientPortClosesPeerMessagesItCannotHandOver) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t length;
    const char* peer;
    const char* logged;  // what the server logs of it, beside the request line
  };
  const Case cases[] = {
      {"attach too short", kRepAttach, 12, "", nullptr},
      {"probe too long", kRepProbe, 24, "SECOND1", nullptr},
      {"attach of an unknown peer", kRepAttach, 15, "NOBODY1", "not in communications list"},
  };
  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient peer;
    ASSERT_TRUE(peer.Connect(primary_->port()));
    ASSERT_TRUE(peer.ReadGreeting());
    std::vector<uint8_t> m = Message(c.length, c.code);
    std::memcpy(m.data() + 8, c.peer, std::min<size_t>(std::strlen(c.peer), c.length - 8));
    ASSERT_TRUE(peer.SendPlain(m));
    EXPECT_TRUE(peer.WaitClosed(10000));
    if (c.logged) {
      EXPECT_TRUE(primary_->WaitForLog(c.logged)) << primary_->Log();
    }
  }
  // A client still gets its answer (the primary waits for its secondary: it refuses with that reason).
  TestClient client;
  ASSERT_TRUE(client.Connect(primary_->port()));
  EXPECT_TRUE(client.ReadGreeting());
}

// talfm-fork's replicator is a process of its own, which a connection accepted by the listener cannot reach: the
// client port refuses replication peers, which use the replicator's own port.
class ForkControlGroup : public ReplicationGroup {
 protected:
  std::string Binary() const override { return TALFM_FORK_TEST_BINARY; }
};

TEST_F(ForkControlGroup, ClientPortRefusesReplicationPeers) {
  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
  TestClient peer;
  ASSERT_TRUE(peer.Connect(primary_->port()));
  ASSERT_TRUE(peer.ReadGreeting());
  std::vector<uint8_t> m = Message(15, kRepAttach);
  std::memcpy(m.data() + 8, "SECOND1", 7);
  ASSERT_TRUE(peer.SendPlain(m));
  EXPECT_TRUE(peer.WaitClosed(10000));
  EXPECT_TRUE(primary_->WaitForLog("Unable to perform this action through main logon!")) << primary_->Log();
  EXPECT_EQ(primary_->Log().find("Secondary replicator attached"), std::string::npos) << primary_->Log();
}

}  // namespace
}  // namespace talfm
