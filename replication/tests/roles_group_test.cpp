// End to end: the roles of a replication group across restarts, with real talfm processes (the test build, whose
// least FAIL_TIME is one second). A server that starts looks for one already running as primary before it decides
// its role, so that no two primaries ever serve clients at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "replication/tests/support/group_fixture.h"
#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using namespace group_test;
using services_test::kOk;
using testing_support::FreeLoopbackPort;
using testing_support::TestClient;
using testing_support::TestServer;

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A primary, a secondary and a backup (hosts 0, 1 and 2); the replicated directory has an alternate name on each.
class RoleGroup : public TakeOverGroup {
 protected:
  void SetUp() override {
    TakeOverGroup::SetUp();
    backup_ = std::make_unique<TestServer>(Binary());
    repBackup_ = FreeLoopbackPort();
    while (repBackup_ == repPrimary_ || repBackup_ == repSecondary_) repBackup_ = FreeLoopbackPort();
    fs::create_directories(backup_->dir() / "data");
    extraPrimary_ = "FAIL_TIME=2\n";
  }
  void TearDown() override {
    backup_->Stop();
    services_test::ExpectSanitizerClean(*backup_);
    TakeOverGroup::TearDown();
  }

  std::string ThreeConfig() const {
    return "[replication]\nTYPE=PRIMARY\nHOST00=PRIMARY:127.0.0.1:" + std::to_string(repPrimary_) +
           "\nHOST01=SECOND1:127.0.0.1:" + std::to_string(repSecondary_) + "\nHOST02=BACKUP1:127.0.0.1:" +
           std::to_string(repBackup_) + "\nLOGON_HOST=127.0.0.1:" + std::to_string(repPrimary_) +
           "\nFAIL_TIME=2\nUNMANAGED_RECURS_DIR01=" + (primary_->dir() / "data").string() + "|" +
           (secondary_->dir() / "data").string() + "|" + (backup_->dir() / "data").string() + "\n";
  }
  std::string BackupConfig() const {
    return "[replication]\nTYPE=BACKUP\nPEER_ID=BACKUP1\nHOST00=PRIMARY:127.0.0.1:" + std::to_string(repPrimary_) +
           "\nLOGON_HOST=127.0.0.1:" + std::to_string(repBackup_) + "\n";
  }

  // True once a client can log on to the server (the replicator runs as primary, or replication is off).
  static bool Serves(TestServer& server) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
    while (std::chrono::steady_clock::now() < deadline) {
      TestClient c;
      if (c.Open(server.port())) {
        c.Logoff();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static bool RefusesLogon(TestServer& server) {
    TestClient c;
    return !c.Open(server.port());
  }
  // Appends one record to data/log.txt through a client of the server.
  static void Append(TestServer& server, const std::string& record) {
    TestClient c;
    ASSERT_TRUE(c.Open(server.port()));
    uint32_t id = OpenText(c, "data/log.txt", false);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(WriteText(c, id, static_cast<uint64_t>(-3), record), kOk);
    ASSERT_EQ(Close(c, id), kOk);
    c.Logoff();
  }
  // Waits until the file is byte for byte the same in both servers' directories.
  static bool SameCopy(TestServer& a, TestServer& b, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadAll(a.dir() / "data" / name) == ReadAll(b.dir() / "data" / name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static std::string Logs(std::initializer_list<TestServer*> servers) {
    std::string out;
    for (TestServer* s : servers) out += "--- " + s->dir().string() + "\n" + s->Log() + s->Output();
    return out;
  }
  // Kills the primary and waits until the secondary has taken over and serves clients.
  void KillPrimaryAndAwaitTakeOver() {
    primary_->Kill();
    ASSERT_TRUE(secondary_->WaitForLog("Replicator switching to be primary.", kArrivalMs)) << secondary_->Log();
    ASSERT_TRUE(Serves(*secondary_)) << secondary_->Log();
  }
  // A start that the replicator refuses: the server ends with status 1 and prints the text.
  static void ExpectRefusedStart(TestServer& server, const std::string& config, const std::string& text) {
    EXPECT_FALSE(server.Start("", config));
    EXPECT_EQ(server.Wait(20000), 1);
    EXPECT_NE(server.Output().find(text), std::string::npos) << server.Output() << server.Log();
  }

  std::unique_ptr<TestServer> backup_;
  uint16_t repBackup_ = 0;
};

// The old primary, killed and started again while the secondary that took over runs, finds it and becomes its
// secondary: it takes no client and receives the changes made meanwhile into its own directory. Its later stop
// does not mark its control file clean, so with no primary running it refuses to start as primary.
TEST_F(RoleGroup, OldPrimaryRestartedBecomesTheSecondaryOfTheServerThatTookOver) {
  TestClient w;
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithLog(w, id));
  ASSERT_NO_FATAL_FAILURE(KillPrimaryAndAwaitTakeOver());
  ASSERT_NO_FATAL_FAILURE(Append(*secondary_, "written on the new primary"));

  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Secondary Replication Startup", 10000)) << primary_->Log();
  EXPECT_TRUE(secondary_->WaitForLog("Secondary replicator attached", 20000)) << secondary_->Log();
  EXPECT_TRUE(SameCopy(*primary_, *secondary_, "log.txt")) << Differences({"log.txt"});
  EXPECT_NE(ReadAll(primary_->dir() / "data" / "log.txt").find("written on the new primary"), std::string::npos);
  EXPECT_TRUE(RefusesLogon(*primary_)) << primary_->Log();

  primary_->Stop();
  ASSERT_EQ(primary_->Wait(20000), 0) << primary_->Log();
  secondary_->Kill();
  ExpectRefusedStart(*primary_, PrimaryConfig(), "Primary Replication Control File was not terminated properly!");
}

// A primary that crashed (its control file was not closed by a clean stop) and finds no primary running refuses
// to start; with option b it starts as primary and takes clients at once.
TEST_F(RoleGroup, PrimaryStartAfterACrashNeedsOptionB) {
  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
  primary_->Kill();
  ExpectRefusedStart(*primary_, PrimaryConfig(), "No roll over master detected - TALFM terminated!");
  primary_->SetStartOption("-b");
  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  EXPECT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
  EXPECT_TRUE(Serves(*primary_)) << primary_->Log();
}

// A backup never takes over: when the primary of a group of three is killed, the secondary takes over and the
// backup follows it, with every change the new primary takes. A backup started again after a crash while the old
// primary is still down looks for the running primary among all host entries and follows it too.
TEST_F(RoleGroup, BackupNeverTakesOverAndFollowsTheSecondaryThatDid) {
  std::ofstream(primary_->dir() / "data" / "log.txt", std::ios::binary) << "start\n";
  ASSERT_TRUE(primary_->Start("", ThreeConfig())) << primary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
  ASSERT_TRUE(secondary_->Start("", SecondaryConfig())) << secondary_->Output();
  ASSERT_TRUE(backup_->Start("", BackupConfig())) << backup_->Output();
  ASSERT_TRUE(backup_->WaitForLog("Backup Replication is ENABLED!", 10000)) << backup_->Log();
  ASSERT_TRUE(Serves(*primary_)) << primary_->Log();
  ASSERT_TRUE(SameCopy(*primary_, *secondary_, "log.txt")) << Logs({primary_.get(), secondary_.get()});
  ASSERT_TRUE(SameCopy(*primary_, *backup_, "log.txt")) << Logs({primary_.get(), backup_.get()});

  ASSERT_NO_FATAL_FAILURE(KillPrimaryAndAwaitTakeOver());
  ASSERT_NO_FATAL_FAILURE(Append(*secondary_, "on the primary that took over"));
  EXPECT_TRUE(SameCopy(*secondary_, *backup_, "log.txt")) << Logs({secondary_.get(), backup_.get()});
  EXPECT_GE(Count(backup_->Log(), "Primary replicator connected"), 2u) << backup_->Log();
  EXPECT_EQ(backup_->Log().find("switching to be primary"), std::string::npos) << backup_->Log();
  EXPECT_TRUE(RefusesLogon(*backup_));

  backup_->Kill();
  ASSERT_NO_FATAL_FAILURE(Append(*secondary_, "while the backup was away"));
  ASSERT_TRUE(backup_->Start("", BackupConfig())) << backup_->Output();
  ASSERT_TRUE(backup_->WaitForLog("Primary replicator connected", 20000)) << backup_->Log();
  EXPECT_TRUE(SameCopy(*secondary_, *backup_, "log.txt")) << Logs({secondary_.get(), backup_.get()});
  EXPECT_EQ(backup_->Log().find("switching to be primary"), std::string::npos) << backup_->Log();
}

// A secondary that took over is a roll-over primary until it hands back. Started again as SECONDARY: after a
// crash it needs option b when no primary runs; after a clean stop it runs as primary again when none runs, and
// follows a running one.
TEST_F(RoleGroup, RollOverPrimaryStartedAgainAsSecondary) {
  TestClient w;
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithLog(w, id));
  ASSERT_NO_FATAL_FAILURE(KillPrimaryAndAwaitTakeOver());

  secondary_->Kill();
  ExpectRefusedStart(*secondary_, SecondaryConfig(), "Secondary Replication Control File was not terminated properly!");
  secondary_->SetStartOption("-b");
  ASSERT_TRUE(secondary_->Start("", SecondaryConfig())) << secondary_->Output();
  ASSERT_TRUE(secondary_->WaitForLog("Primary Replication Startup", 10000)) << secondary_->Log();
  ASSERT_TRUE(Serves(*secondary_)) << secondary_->Log();

  secondary_->Stop();
  ASSERT_EQ(secondary_->Wait(20000), 0) << secondary_->Log();
  secondary_->SetStartOption("-s");
  ASSERT_TRUE(secondary_->Start("", SecondaryConfig())) << secondary_->Output();
  ASSERT_TRUE(secondary_->WaitForLog("Starting as rollover primary.", 10000)) << secondary_->Log();
  ASSERT_TRUE(Serves(*secondary_)) << secondary_->Log();
  ASSERT_NO_FATAL_FAILURE(Append(*secondary_, "on the roll-over primary"));

  secondary_->Stop();
  ASSERT_EQ(secondary_->Wait(20000), 0) << secondary_->Log();
  primary_->SetStartOption("-b");
  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  ASSERT_TRUE(Serves(*primary_)) << primary_->Log();
  ASSERT_TRUE(secondary_->Start("", SecondaryConfig())) << secondary_->Output();
  ASSERT_TRUE(secondary_->WaitForLog("Primary found. Switching from rollover to secondary!", 10000))
      << secondary_->Log();
  EXPECT_TRUE(primary_->WaitForLog("Secondary replicator attached", 20000)) << primary_->Log();
  EXPECT_TRUE(RefusesLogon(*secondary_));
  // It takes the running primary's copy in place of the record it wrote while it ran as primary.
  EXPECT_TRUE(WaitForCopies({"log.txt"})) << Differences({"log.txt"});
}

}  // namespace
}  // namespace talfm
