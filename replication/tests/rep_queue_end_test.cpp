// Peers handed over from the client port sit in the replicator's queue as records that own their socket: a record
// the replicator does not act on closes its socket, so no connection is left open once the replicator has ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/task_queue.h"
#include "replication/rep_main.h"
#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

enum Outcome : int { kClosed = 1, kStillOpen = 2, kSetUpFailed = 64 };

// Queues a peer record (its socket one end of a pair) before the replicator's stop, lets the replicator end, and
// reports whether the other end of the pair saw its close.
int PeerBeforeTheStart() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return kSetUpFailed;
  uint8_t data[15] = {};
  uint32_t socket = static_cast<uint32_t>(sv[0]);
  std::memcpy(data, &socket, sizeof socket);
  SetRepQueueStartDelay(0);
  if (RepQueueCreate(RepThreadEntry) != 0) return kSetUpFailed;
  // The replicator takes its records in order: the peer while it still waits for its start request.
  if (RepQueuePost(kRepQueuePeerAttach, data, sizeof data, nullptr, 0) != 0) return kSetUpFailed;
  if (RepQueuePost(1, nullptr, 0, nullptr, 0) != 0) return kSetUpFailed;
  while (QueueRecord* reply = RepQueueWaitReply()) {
    uint32_t type = reply->type;
    RepQueueFree(reply);
    if (type == kRepStopReply) break;
  }
  // The queue's end follows the reply on the replicator's own thread.
  for (int i = 0; i < 100 && RepQueueEnabled(); ++i) usleep(20000);
  pollfd p{sv[1], POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return kStillOpen;
  char byte;
  return recv(sv[1], &byte, 1, 0) == 0 ? kClosed : kStillOpen;
}

class ReplicatorQueueEnd : public RepFixture {
 protected:
  void SetUp() override {
    RepFixture::SetUp();
    Config("");
  }
};

TEST_F(ReplicatorQueueEnd, APeerBeforeTheStartIsClosed) {
  // The replicator's process-wide state stays in a child of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(PeerBeforeTheStart());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kClosed);
}

}  // namespace
}  // namespace talfm
