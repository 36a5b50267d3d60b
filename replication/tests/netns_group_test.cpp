// End to end with a real network between the servers: the primary and the secondary each run in a network
// namespace of their own, joined through a bridge namespace whose address is the group's VALIDATE_ADDR (the far
// side of the network). The tests cut a server's link, partition the two servers or drop a share of their packets
// with nftables, and see what the secondary does.
//
// The NetnsGroup cases run the test build with a FAIL_TIME of 2 seconds; the NetnsGroupLong cases run the
// server's own build with the least FAIL_TIME it takes, 20 seconds, and are registered with CTest only when the
// build is configured with TALFM_LONG_TESTS (label long).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "replication/tests/support/group_fixture.h"
#include "replication/tests/support/netns.h"

namespace talfm {
namespace {

using namespace group_test;
using netns_test::GroupNetwork;
using netns_test::NamespaceScope;
using netns_test::Side;
using Clock = std::chrono::steady_clock;

// The replication receive time-out: a secondary sees a silent primary within it (the primary answers a ready
// secondary at least every 11 seconds), and an attach attempt, a connect included, waits at most this long.
constexpr int kProbeSeconds = 20;
// The longest a primary serves a synchronised secondary that has stopped asking for changes before it takes it as
// lost: a ready secondary gets an answer within 12 seconds, and one that has not asked again more than 10 seconds
// after an answer is lost.
constexpr int kOwedRequestSeconds = 12 + 11;
// The longest a VALIDATE_ADDR echo test waits for its answer.
constexpr int kEchoSeconds = 5;
// Room for a loaded machine on top of the periods the rule allows.
constexpr int kSlackSeconds = 15;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class NetnsGroup : public ReplicationGroup {
 protected:
  std::string Binary() const override { return TALFM_TEST_BINARY; }
  virtual int FailTime() const { return 2; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReplicationGroup::SetUp());
    if (std::string why = netns_test::NamespacesUnavailable(false); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    if (!net_.Make(&error)) GTEST_SKIP() << "cannot make the network namespaces here: " << error;
    primary_->SetCommandPrefix(net_.Prefix(Side::kPrimary));
    secondary_->SetCommandPrefix(net_.Prefix(Side::kSecondary));
  }
  void TearDown() override {
    // Stopped through their own namespaces; outside them the ports may be another test's.
    for (Side side : {Side::kSecondary, Side::kPrimary}) {
      NamespaceScope in(net_.Namespace(side));
      if (in.entered()) {
        Server(side).Stop();
      } else {
        Server(side).Kill();
      }
    }
    ReplicationGroup::TearDown();
  }

  TestServer& Server(Side side) { return side == Side::kPrimary ? *primary_ : *secondary_; }

  std::string Config(Side side) const {
    const std::string primary = GroupNetwork::Address(Side::kPrimary);
    const std::string secondary = GroupNetwork::Address(Side::kSecondary);
    const std::string repP = std::to_string(repPrimary_), repS = std::to_string(repSecondary_);
    if (side == Side::kSecondary) {
      return "[replication]\nTYPE=SECONDARY\nPEER_ID=SECOND1\nHOST00=PRIMARY:" + primary + ":" + repP +
             "\nLOGON_HOST=" + secondary + ":" + repS + "\n";
    }
    return "[replication]\nTYPE=PRIMARY\nHOST00=PRIMARY:" + primary + ":" + repP + "\nHOST01=SECOND1:" + secondary +
           ":" + repS + "\nLOGON_HOST=" + primary + ":" + repP + "\nUNMANAGED_RECURS_DIR01=" +
           (primary_->dir() / "data").string() + "|" + (secondary_->dir() / "data").string() +
           "\nFAIL_TIME=" + std::to_string(FailTime()) + "\nVALIDATE_ADDR=" + GroupNetwork::kBridgeAddress + "\n";
  }

  // Starts the primary, then the secondary, each in its namespace, and waits until the primary serves clients.
  void StartGroup() {
    for (Side side : {Side::kPrimary, Side::kSecondary}) {
      NamespaceScope in(net_.Namespace(side));
      ASSERT_TRUE(in.entered());
      ASSERT_TRUE(Server(side).Start("", Config(side))) << Server(side).Output();
      const char* enabled = side == Side::kPrimary ? "Primary Replication is ENABLED!" : "Secondary Replication is ENABLED!";
      ASSERT_TRUE(Server(side).WaitForLog(enabled, 10000)) << Server(side).Log() << Server(side).Output();
    }
    ASSERT_TRUE(primary_->WaitForLog("Secondary replicator attached", 20000)) << primary_->Log() << secondary_->Log();
    ASSERT_TRUE(Open(Side::kPrimary)) << primary_->Log();
  }

  // A client of the side's server, logged on once that server takes logons; none when it never did.
  std::unique_ptr<TestClient> Open(Side side) {
    NamespaceScope in(net_.Namespace(side));
    if (!in.entered()) return nullptr;
    return OpenWhenServing(Server(side).port());
  }

  // Starts the group with data/log.txt on the primary, writes records through a client of the primary and waits
  // until the secondary's copy holds them all. The records the primary acknowledged, in order.
  std::vector<std::string> StartAndWrite(int records) {
    std::ofstream(primary_->dir() / "data" / "log.txt", std::ios::binary) << "start\n";
    std::vector<std::string> acknowledged = {"start"};
    EXPECT_NO_FATAL_FAILURE(StartGroup());
    if (HasFatalFailure()) return {};
    auto w = Open(Side::kPrimary);
    EXPECT_TRUE(w);
    if (!w) return {};
    uint32_t id = OpenText(*w, "data/log.txt", false);
    EXPECT_NE(id, 0u);
    for (int i = 0; i < records && id != 0; ++i) {
      std::string record = "acknowledged record " + std::to_string(i);
      if (WriteText(*w, id, static_cast<uint64_t>(-3), record) != kOk) break;
      acknowledged.push_back(record);
    }
    EXPECT_EQ(acknowledged.size(), static_cast<size_t>(records) + 1);
    EXPECT_EQ(Close(*w, id), kOk);
    w->Logoff();
    // The primary ships its changes after it answers its clients: they are all on the secondary before the cut.
    EXPECT_TRUE(WaitForCopies({"log.txt"})) << Differences({"log.txt"});
    return acknowledged;
  }

  // Seconds from the loss of the primary to the end of the take-over test: the attach that starts the take-over
  // timer, FAIL_TIME, then the attach and the echo test of the take-over test.
  int TakeOverTestBound() const { return 2 * kProbeSeconds + FailTime() + kEchoSeconds + kSlackSeconds; }

  enum class Fault { kPrimaryLinkDown, kPartition };

  // The fault between the primary and the secondary: the secondary takes over once FAIL_TIME has passed since
  // it lost the primary (never before), and serves every record the primary had acknowledged.
  void TakeOverAfter(Fault fault) {
    if (fault == Fault::kPartition) {
      if (std::string why = netns_test::NamespacesUnavailable(true); !why.empty()) GTEST_SKIP() << why;
    }
    std::vector<std::string> acknowledged = StartAndWrite(100);
    ASSERT_FALSE(HasFailure());
    // A client of the primary with the file open before the fault writes once more after it.
    auto late = Open(Side::kPrimary);
    ASSERT_TRUE(late) << primary_->Log();
    uint32_t lateId = OpenText(*late, "data/log.txt", false);
    ASSERT_NE(lateId, 0u) << primary_->Log();
    std::string error;
    if (fault == Fault::kPrimaryLinkDown) {
      ASSERT_TRUE(net_.SetLink(Side::kPrimary, false, &error)) << error;
    } else {
      ASSERT_TRUE(net_.Nft(Side::kPrimary, GroupNetwork::DropRules(Side::kPrimary), &error)) << error;
    }
    const std::string lateRecord = "written after the fault";
    ASSERT_TRUE(late->Send(WriteTextMessage(lateId, static_cast<uint64_t>(-3), lateRecord)));
    if (fault == Fault::kPrimaryLinkDown) {
      ASSERT_NO_FATAL_FAILURE(ExpectCutOffPrimaryStops());
      // Its answer never tells of success, unless the record is on the secondary too (checked below).
      if (Acknowledges(late->Receive(kSlackSeconds * 1000))) acknowledged.push_back(lateRecord);
      // The session that waited for the secondary ended, and with it the server.
      EXPECT_TRUE(primary_->WaitForLog("Talfm Terminating!", kSlackSeconds * 1000)) << primary_->Log();
    }
    ASSERT_TRUE(secondary_->WaitForLog("Replicator lost connection to primary.", (kProbeSeconds + kSlackSeconds) * 1000))
        << secondary_->Log();
    Clock::time_point lost = Clock::now();
    int bound = TakeOverTestBound();
    ASSERT_TRUE(secondary_->WaitForLog("Replicator switching to be primary.", bound * 1000))
        << "no take-over within " << bound << " seconds of the loss\n" << secondary_->Log();
    // The server counts whole seconds, and the test saw the loss a little after the server did.
    EXPECT_GE(MsSince(lost) + 1500, FailTime() * 1000) << "taken over before FAIL_TIME\n" << secondary_->Log();
    EXPECT_EQ(secondary_->Log().find("Remaining secondary"), std::string::npos) << secondary_->Log();

    auto r = Open(Side::kSecondary);
    ASSERT_TRUE(r) << secondary_->Log();
    // The new primary first looks for another primary: across a partition its connect to the old one waits the
    // receive time-out, and an open of a replicated file waits for the replicator.
    ASSERT_TRUE(r->Send(OpenTextMessage("data/log.txt", false)));
    auto opened = r->Receive((kProbeSeconds + kSlackSeconds) * 1000);
    ASSERT_TRUE(opened.has_value()) << secondary_->Log();
    uint32_t id = OpenedId(*opened, false);
    ASSERT_NE(id, 0u) << secondary_->Log();
    std::vector<std::string> read = ReadRecords(*r, id, acknowledged.size() + 1);
    // Across a partition the old primary goes on serving (its VALIDATE_ADDR answers): its answer to the late
    // write, had it come, counts only when the record is here.
    if (fault == Fault::kPartition && read.size() == acknowledged.size() + 1 && read.back() == lateRecord) {
      read.pop_back();
    }
    EXPECT_EQ(read, acknowledged) << secondary_->Log();
    // The new primary takes writes (its secondary is gone).
    EXPECT_EQ(WriteText(*r, id, static_cast<uint64_t>(-3), "after the take-over"), kOk);
    EXPECT_EQ(Close(*r, id), kOk);
    r->Logoff();
  }

  // The primary whose own link is down: its secondary has stopped asking for changes and VALIDATE_ADDR does not
  // answer either, so it has lost the network and stops serving clients, before the secondary takes over.
  void ExpectCutOffPrimaryStops() {
    std::string unable = std::string("Replicator unable to ping ") + GroupNetwork::kBridgeAddress;
    int bound = kOwedRequestSeconds + kEchoSeconds + kSlackSeconds;
    ASSERT_TRUE(WaitForMessage(*primary_, unable, bound * 1000))
        << "the cut-off primary did not notice within " << bound << " seconds\n" << LogMessages(primary_->Log());
    EXPECT_TRUE(WaitForMessage(*primary_, "Shutting down.", 1000)) << LogMessages(primary_->Log());
    ASSERT_TRUE(primary_->WaitForLog("Internal Logon Quit Executed!", kSlackSeconds * 1000)) << primary_->Log();
    EXPECT_EQ(secondary_->Log().find("Replicator switching to be primary."), std::string::npos)
        << "the secondary took over while the cut-off primary still served\n" << secondary_->Log();
    NamespaceScope in(net_.Namespace(Side::kPrimary));
    ASSERT_TRUE(in.entered());
    bool refused = false;
    for (Clock::time_point start = Clock::now(); !refused && MsSince(start) < kSlackSeconds * 1000;) {
      TestClient c;
      refused = !c.Open(primary_->port());
      if (!refused) {
        c.Logoff();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    EXPECT_TRUE(refused) << "the cut-off primary goes on taking logons\n" << primary_->Log();
  }

  GroupNetwork net_;
};

// The server's own build: FAIL_TIME cannot be set below 20 seconds.
class NetnsGroupLong : public NetnsGroup {
 protected:
  std::string Binary() const override { return TALFM_BINARY; }
  int FailTime() const override { return 20; }
};

TEST_F(NetnsGroup, SecondaryTakesOverWhenThePrimarysLinkIsCut) { TakeOverAfter(Fault::kPrimaryLinkDown); }

TEST_F(NetnsGroupLong, SecondaryTakesOverWhenThePrimarysLinkIsCut) { TakeOverAfter(Fault::kPrimaryLinkDown); }

// Every packet between the two servers dropped, while both still reach the rest of the network: a connect to the
// primary gets no answer at all.
TEST_F(NetnsGroupLong, SecondaryTakesOverAcrossAPartition) { TakeOverAfter(Fault::kPartition); }

// One packet in five between the two servers dropped: the connection between them goes on (and, should it
// break, the secondary attaches again), the changes made meanwhile arrive, nobody takes over, and once the loss
// is gone the copies are equal.
TEST_F(NetnsGroupLong, GroupReplicatesThroughPacketLoss) {
  if (std::string why = netns_test::NamespacesUnavailable(true); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartAndWrite(20).size(), 21u);
  ASSERT_FALSE(HasFailure());
  std::string error;
  ASSERT_TRUE(net_.Nft(Side::kPrimary, GroupNetwork::DropRules(Side::kPrimary, 20), &error)) << error;
  std::vector<std::string> names = {"log.txt", "one.txt", "two.txt", "three.txt"};
  {
    auto w = Open(Side::kPrimary);
    ASSERT_TRUE(w) << primary_->Log();
    WriteRecords(*w, "data/one.txt", 200, "one");
    WriteRecords(*w, "data/two.txt", 200, "two");
    // Records that fill several packets each (a request stays within the 2048 bytes a session starts with).
    WriteRecords(*w, "data/three.txt", 20, std::string(1800, 'x'));
    w->Logoff();
  }
  ASSERT_FALSE(HasFailure()) << "the primary's clients stalled under the loss\n" << Differences(names);
  EXPECT_TRUE(WaitForCopies(names)) << "not replicated through the loss\n" << Differences(names);
  ASSERT_TRUE(net_.Flush(Side::kPrimary, &error)) << error;
  {
    auto w = Open(Side::kPrimary);
    ASSERT_TRUE(w) << primary_->Log();
    uint32_t id = OpenText(*w, "data/log.txt", false);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(WriteText(*w, id, static_cast<uint64_t>(-3), "after the loss"), kOk);
    EXPECT_EQ(Close(*w, id), kOk);
    w->Logoff();
  }
  EXPECT_TRUE(WaitForCopies(names)) << Differences(names);
  EXPECT_EQ(secondary_->Log().find("Replicator switching to be primary."), std::string::npos) << secondary_->Log();
}

// The secondary's own link goes down: it loses the primary, and when FAIL_TIME has passed its VALIDATE_ADDR (the
// far side of the network) does not answer either. It stays secondary and takes no client logons.
TEST_F(NetnsGroupLong, SecondaryThatLosesItsOwnLinkRemainsSecondary) {
  ASSERT_EQ(StartAndWrite(20).size(), 21u);
  ASSERT_FALSE(HasFailure());
  std::string error;
  ASSERT_TRUE(net_.SetLink(Side::kSecondary, false, &error)) << error;
  ASSERT_TRUE(secondary_->WaitForLog("Replicator lost connection to primary.", (kProbeSeconds + kSlackSeconds) * 1000))
      << secondary_->Log();
  int bound = TakeOverTestBound();
  std::string remaining = std::string("Replicator unable to ping ") + GroupNetwork::kBridgeAddress;
  ASSERT_TRUE(WaitForMessage(*secondary_, remaining, bound * 1000)) << LogMessages(secondary_->Log());
  EXPECT_TRUE(WaitForMessage(*secondary_, "Remaining secondary.", 1000)) << LogMessages(secondary_->Log());
  EXPECT_EQ(secondary_->Log().find("Replicator switching to be primary."), std::string::npos) << secondary_->Log();
  NamespaceScope in(net_.Namespace(Side::kSecondary));
  ASSERT_TRUE(in.entered());
  TestClient c;
  EXPECT_FALSE(c.Open(secondary_->port())) << "a secondary took a client logon";
}

}  // namespace
}  // namespace talfm
