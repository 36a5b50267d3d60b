// End to end: a write that the primary acknowledged is on the secondary before the client sees the answer. The
// primary is killed (kill -9) right after an acknowledged write, without waiting for the copies to settle; the
// secondary that takes over must hold every acknowledged record.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "replication/tests/support/group_fixture.h"

namespace talfm {
namespace {

using namespace group_test;

constexpr int kWriters = 4;
// Records writer 0 writes before the kill; the others go on writing until the primary dies under them.
constexpr int kRecordsBeforeKill = 60;

// Sends sig to every process below pid, then to pid; false when pid could not be signalled.
bool SignalTree(pid_t pid, int sig) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) SignalTree(child, sig);
  return ::kill(pid, sig) == 0;
}

// Kills a server stopped with SIGSTOP, with every process of it, when the test ends.
struct KillTreeAtEnd {
  TestServer& server;
  ~KillTreeAtEnd() {
    if (server.pid() > 0) SignalTree(server.pid(), SIGKILL);
    server.Kill();
  }
};

template <class Group>
class AcknowledgedWrites : public Group {
 protected:
  // Writers on files of their own; the primary is killed right after writer 0's last acknowledged record, while the
  // other writers' requests are on their way. Every record a writer saw acknowledged must then be read back, in
  // order, from the secondary that took over (a record whose answer never came may be there or not).
  void KillRightAfterAcknowledgedWrites() {
    this->extraPrimary_ = "FAIL_TIME=2\nVALIDATE_ADDR=127.0.0.1\n";
    ASSERT_NO_FATAL_FAILURE(this->StartGroup());
    std::vector<std::vector<std::string>> acknowledged(kWriters);
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<uint32_t> ids;
    for (int w = 0; w < kWriters; ++w) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->Open(this->primary_->port()));
      uint32_t id = this->OpenText(*clients.back(), Name(w), true);
      ASSERT_NE(id, 0u) << Name(w);
      ids.push_back(id);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> othersWrote{0}, othersEnded{0};
    std::vector<std::thread> others;
    for (int w = 1; w < kWriters; ++w) {
      others.emplace_back([&, w] {
        for (int i = 0; !stop.load(); ++i) {
          std::string record = Name(w) + " record " + std::to_string(i);
          if (!this->WriteAcknowledged(*clients[w], ids[w], record)) break;
          acknowledged[w].push_back(record);
          othersWrote.fetch_add(1);
        }
        othersEnded.fetch_add(1);
      });
    }
    for (int i = 0; i < kRecordsBeforeKill; ++i) {
      std::string record = Name(0) + " record " + std::to_string(i);
      ASSERT_TRUE(this->WriteAcknowledged(*clients[0], ids[0], record)) << this->primary_->Log();
      acknowledged[0].push_back(record);
      // The other writers have had their share of the primary before the kill.
      while (i == kRecordsBeforeKill - 1 && othersWrote.load() < kRecordsBeforeKill &&
             othersEnded.load() < kWriters - 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Another acknowledged write, then the kill at once.
    ASSERT_TRUE(this->WriteAcknowledged(*clients[0], ids[0], Name(0) + " last record")) << this->primary_->Log();
    acknowledged[0].push_back(Name(0) + " last record");
    this->primary_->Kill();
    stop.store(true);
    for (std::thread& t : others) t.join();

    ASSERT_TRUE(this->secondary_->WaitForLog("Replicator switching to be primary.", kArrivalMs))
        << this->secondary_->Log();
    std::unique_ptr<TestClient> r;
    ASSERT_TRUE(this->OpenOnSecondary(r)) << this->secondary_->Log();
    for (int w = 0; w < kWriters; ++w) {
      uint32_t id = this->OpenText(*r, Name(w), false);
      ASSERT_NE(id, 0u) << Name(w) << " is missing on the new primary\n" << this->secondary_->Log();
      std::vector<std::string> read = this->ReadRecords(*r, id, acknowledged[w].size() + 10);
      if (read.size() > acknowledged[w].size()) read.resize(acknowledged[w].size());
      EXPECT_EQ(read, acknowledged[w]) << Name(w) << ": " << read.size() << " of " << acknowledged[w].size()
                                       << " acknowledged records read, the last acknowledged is \""
                                       << acknowledged[w].back() << "\"\n" << this->secondary_->Log();
      EXPECT_EQ(this->Close(*r, id), kOk);
    }
    r->Logoff();
  }

  // The secondary dies (kill -9) while a client writes: the primary's answers do not wait for it any more, and
  // every write goes on being acknowledged within the client's time-out.
  void PrimaryGoesOnWithoutItsSecondary() {
    ASSERT_NO_FATAL_FAILURE(this->StartGroup());
    TestClient c;
    ASSERT_TRUE(c.Open(this->primary_->port()));
    uint32_t id = this->OpenText(c, Name(0), true);
    ASSERT_NE(id, 0u);
    for (int i = 0; i < 40; ++i) {
      if (i == 20) this->secondary_->Kill();
      ASSERT_TRUE(this->WriteAcknowledged(c, id, "record " + std::to_string(i))) << i << "\n" << this->primary_->Log();
    }
    EXPECT_EQ(this->Close(c, id), kOk);
    c.Logoff();
  }

  // The secondary stops answering while its connection stays open (a hung or powered-off host): the primary,
  // whose VALIDATE_ADDR answers, takes it as lost once it has not asked for changes for a while after an answer,
  // and goes on serving and acknowledging writes, the one that was waiting for the secondary first.
  void PrimaryGoesOnWithoutAHungSecondary() {
    this->extraPrimary_ = "VALIDATE_ADDR=127.0.0.1\n";
    ASSERT_NO_FATAL_FAILURE(this->StartGroup());
    TestClient c;
    ASSERT_TRUE(c.Open(this->primary_->port()));
    uint32_t id = this->OpenText(c, Name(0), true);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(this->WriteAcknowledged(c, id, "before the hang")) << this->primary_->Log();
    // With a process per client its replicator is a process of its own.
    KillTreeAtEnd killer{*this->secondary_};
    ASSERT_TRUE(SignalTree(this->secondary_->pid(), SIGSTOP));
    ASSERT_TRUE(c.Send(this->WriteTextMessage(id, static_cast<uint64_t>(-3), "while it hangs")));
    // The secondary is lost within a little over 10 seconds of the answer it did not follow up.
    EXPECT_TRUE(this->Acknowledges(c.Receive(kArrivalMs))) << this->primary_->Log();
    // It was answered once the primary took the secondary as lost.
    EXPECT_TRUE(this->primary_->WaitForLog("Secondary replicator 1 has stopped communicating.", 5000))
        << this->primary_->Log();
    EXPECT_EQ(this->primary_->Log().find("Replicator unable to ping"), std::string::npos) << this->primary_->Log();
    EXPECT_TRUE(this->WriteAcknowledged(c, id, "after the hang")) << this->primary_->Log();
    EXPECT_EQ(this->Close(c, id), kOk);
    c.Logoff();
    TestClient other;
    EXPECT_TRUE(other.Open(this->primary_->port())) << this->primary_->Log();
  }

  static std::string Name(int writer) { return "data/w" + std::to_string(writer) + ".txt"; }
};

using ThreadPerClient = AcknowledgedWrites<TakeOverGroup>;
TEST_F(ThreadPerClient, SecondaryHoldsEveryWriteAcknowledgedBeforeAKill) { KillRightAfterAcknowledgedWrites(); }
TEST_F(ThreadPerClient, PrimaryGoesOnWithoutItsSecondary) { PrimaryGoesOnWithoutItsSecondary(); }
TEST_F(ThreadPerClient, PrimaryGoesOnWithoutAHungSecondary) { PrimaryGoesOnWithoutAHungSecondary(); }

using ProcessPerClient = AcknowledgedWrites<ForkTakeOverGroup>;
TEST_F(ProcessPerClient, SecondaryHoldsEveryWriteAcknowledgedBeforeAKill) { KillRightAfterAcknowledgedWrites(); }
TEST_F(ProcessPerClient, PrimaryGoesOnWithoutItsSecondary) { PrimaryGoesOnWithoutItsSecondary(); }
TEST_F(ProcessPerClient, PrimaryGoesOnWithoutAHungSecondary) { PrimaryGoesOnWithoutAHungSecondary(); }

}  // namespace
}  // namespace talfm
