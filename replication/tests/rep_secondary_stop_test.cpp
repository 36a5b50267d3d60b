// A secondary told by its primary to terminate with it (the stop of the whole group): it asks its server to shut
// down, and at its own stop marks the control information as cleanly stopped, unless it is the group's configured
// primary (host 0) serving as a secondary, which must not start again as primary on its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/task_queue.h"
#include "replication/rep_comm.h"
#include "replication/rep_main.h"
#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

void IdleReplicator() {}

enum Outcome : int { kLoopEnded = 1, kQuitAsked = 2, kMarkedClean = 4, kSetUpFailed = 64 };

// Runs the secondary's loop as host ownIndex, attached to a primary whose first answer is the order to terminate,
// with the server's stop already queued; the outcome bits.
int TerminateFromPrimary(uint32_t ownIndex) {
  RepSetPublicKey(nullptr);
  RepResetComm();
  RepContext& rep = Rep();
  rep.HostCount = 2;
  rep.OwnHostIndex = ownIndex;
  const char* ids[] = {"PRIMARY", "SECOND1"};
  for (uint32_t i = 0; i < 2; ++i) {
    rep.Hosts[i] = RepHostEntry{};
    std::memcpy(rep.Hosts[i].PeerId, ids[i], kRepPeerIdLength);
    rep.Hosts[i].Host = "127.0.0.1";
    rep.Hosts[i].Port = "1";
  }
  if (RepMakeCommTable(false) != 0) return kSetUpFailed;
  RepCommTable& table = RepComm();
  RepCommEntry& primary = table.Entries[ownIndex == 0 ? 1 : 0];
  RepCommEntry peer;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || !RepSizeBuffers(peer, kRepCommBufferSize)) return kSetUpFailed;
  primary.Socket = sv[0];
  primary.Flags |= kRepCommConnected | kRepCommAttached;
  table.Primary = &primary;
  peer.Socket = sv[1];
  peer.Flags = kRepCommConnected;
  if (RepSendShort(peer, kMsgRepLogoffTerminate) != 1) return kSetUpFailed;
  SetRepQueueStartDelay(0);
  if (RepQueueCreate(IdleReplicator) != 0 || RepQueuePost(1, nullptr, 0, nullptr, 0) != 0) return kSetUpFailed;
  Process().quit.store(0);
  Process().replicationState.store(5);
  int outcome = RepSecondaryLoop() == 0 ? kLoopEnded : 0;
  if (Process().quit.load() == 1) outcome |= kQuitAsked;
  if (rep.Header.Flags & kRepCtlCleanHandOver) outcome |= kMarkedClean;
  return outcome;
}

class SecondaryStopTest : public RepFixture {
 protected:
  void SetUp() override {
    RepFixture::SetUp();
    Config("");
  }
};

TEST_F(SecondaryStopTest, TerminateOrderMarksTheStopCleanExceptOnTheConfiguredPrimary) {
  struct Case {
    const char* name;
    uint32_t ownIndex;
    int outcome;
  };
  const Case cases[] = {
      {"host 1", 1, kLoopEnded | kQuitAsked | kMarkedClean},
      {"host 0", 0, kLoopEnded | kQuitAsked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The replicator's process-wide state stays in a child of its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(TerminateFromPrimary(c.ownIndex));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.outcome);
  }
}

}  // namespace
}  // namespace talfm
