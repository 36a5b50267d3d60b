// The System V queues of talfm-fork between real processes: requests, replies by address, size announcements,
// the replicator queue's bound and a removed queue.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/task_locals.h"
#include "core/task_queue.h"
#include "forkbuild/process_layer.h"

namespace talfm {
namespace {

// Runs body in a forked process; its exit status (body's result, 0 = success).
template <typename Body>
pid_t Fork(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class MessageQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    SetQueueBackend(&MessageQueueBackend());
    ASSERT_EQ(AdmQueueCreate(), 0);
  }
  void TearDown() override {
    AdmQueueDestroy();
    RepQueueRemove();
    SetQueueBackend(nullptr);
  }
};

TEST_F(MessageQueues, RequestsAndRepliesCrossProcessesWithTheirSizesAnnounced) {
  // Bigger than the first receive buffer on both sides: each side announces before it sends.
  std::string big(6000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  pid_t child = Fork([&] {
    Task().AdminSlot = 205;
    if (AdmQueuePost(16, "first", 0, nullptr, 0, nullptr, 0) != 0) return 1;
    if (AdmQueuePost(13, big.c_str(), 0, nullptr, 0, nullptr, 0) != 0) return 2;
    QueueRecord* reply = AdmQueueWaitReply();
    if (!reply || reply->type != 12 || reply->length != big.size() + 1) return 3;
    if (std::memcmp(reply->data.data(), big.c_str(), big.size() + 1) != 0) return 4;
    if (QueueReceiveBufferSize(kAdminQueueName) != 6144) return 5;
    return 0;
  });
  ASSERT_GT(child, 0);
  QueueRecord* first = AdmQueueGet();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->address, 205u);
  EXPECT_EQ(first->type, 16u);
  // The admin record: the text, its zero and the spare zero of the layout.
  ASSERT_EQ(first->length, 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(first->data.data()), "first");
  QueueRecord* second = AdmQueueGet();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, 13u);
  ASSERT_EQ(second->length, big.size() + 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->data.data())), big);
  // 6002 data bytes and the 20-byte head, rounded up to 1024.
  EXPECT_EQ(QueueReceiveBufferSize(kAdminQueueName), 6144u);
  AdmQueueFree(second);
  ASSERT_EQ(AdmQueueReply(205, 12, big.c_str(), 0), 0);
  EXPECT_EQ(QueueAnnouncedSize(kAdminQueueName), 6144u);
  EXPECT_EQ(ExitStatus(child), 0);
}

TEST_F(MessageQueues, RepliesReachOnlyTheirAddresseeAndSlotsZeroAndOneAreAddressable) {
  // Two waiters: each takes only the reply with its own address, whatever the order of sending.
  auto waiter = [](uint32_t slot) {
    return Fork([slot] {
      Task().AdminSlot = slot;
      QueueRecord* reply = AdmQueueWaitReply();
      if (!reply) return 1;
      return reply->type == 12 && reply->address == slot && reply->data[0] == static_cast<uint8_t>('0' + slot) ? 0 : 2;
    });
  };
  pid_t zero = waiter(0), one = waiter(1);
  ASSERT_GT(zero, 0);
  ASSERT_GT(one, 0);
  ASSERT_EQ(AdmQueueReply(1, 12, "1", 0), 0);
  ASSERT_EQ(AdmQueueReply(0, 12, "0", 0), 0);
  EXPECT_EQ(ExitStatus(zero), 0);
  EXPECT_EQ(ExitStatus(one), 0);
  // Neither reply was taken as a request.
  ASSERT_EQ(AdmQueuePost(3, "marker", 0, nullptr, 0, nullptr, 0), 0);
  QueueRecord* next = AdmQueueGet();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->type, 3u);
}

TEST_F(MessageQueues, ReplicatorQueueIsBoundedAndNeverWaitsWhenEmpty) {
  const QueueBackend& backend = MessageQueueBackend();
  ASSERT_EQ(backend.create(kReplicatorQueueName), 0);
  EXPECT_EQ(RepQueueGet(), nullptr);  // empty: no wait
  // A poster fills the 50 places and is held at the 51st until one request is taken.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t poster = Fork([&] {
    for (int i = 0; i < kReplicatorQueueLimit + 1; ++i) {
      uint8_t word[4] = {static_cast<uint8_t>(i), 0, 0, 0};
      if (RepQueuePost(40, word, sizeof word, nullptr, 0) != 0) return 1;
    }
    char c = 'x';
    return write(done[1], &c, 1) == 1 ? 0 : 2;
  });
  ASSERT_GT(poster, 0);
  close(done[1]);
  usleep(200 * 1000);
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the 51st post did not wait";
  QueueRecord* first = RepQueueGet();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->address, static_cast<uint32_t>(poster));
  EXPECT_EQ(first->data[0], 0);
  EXPECT_EQ(ExitStatus(poster), 0);
  for (int i = 1; i <= kReplicatorQueueLimit; ++i) {
    QueueRecord* r = RepQueueGet();
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->data[0], i);
  }
  EXPECT_EQ(RepQueueGet(), nullptr);
  close(done[0]);
}

// The queues and the replicator's semaphore belong to the server's user alone: nobody else may post or take.
TEST_F(MessageQueues, QueuesAndSemaphoreAreOpenOnlyToTheServersUser) {
  ASSERT_EQ(MessageQueueBackend().create(kReplicatorQueueName), 0);
  for (int queue : {kAdminQueueName, kReplicatorQueueName}) {
    SCOPED_TRACE(queue);
    msqid_ds info{};
    ASSERT_EQ(msgctl(QueueMessageQueueId(queue), IPC_STAT, &info), 0);
    EXPECT_EQ(info.msg_perm.mode & 0777, 0600u);
  }
  semid_ds sem{};
  union {
    int val;
    semid_ds* buf;
    unsigned short* array;
  } arg{};
  arg.buf = &sem;
  ASSERT_EQ(semctl(QueueSemaphoreId(kReplicatorQueueName), 0, IPC_STAT, arg), 0);
  EXPECT_EQ(sem.sem_perm.mode & 0777, 0600u);
}

// Messages longer than the kernel's limit (msgmax): a reply reaches its addressee whole, in pieces; a request is
// refused; neither ends the queue for the process.
TEST_F(MessageQueues, MessagesLongerThanTheKernelLimitLeaveTheQueueUsable) {
  std::string huge(40000, ' ');
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('A' + i % 23);
  pid_t child = Fork([&] {
    Task().AdminSlot = 207;
    if (AdmQueuePost(11, "query", 0, nullptr, 0, nullptr, 0) != 0) return 1;
    QueueRecord* reply = AdmQueueWaitReply();
    if (!reply || reply->type != 12 || reply->length != huge.size() + 1) return 2;
    if (std::memcmp(reply->data.data(), huge.c_str(), huge.size() + 1) != 0) return 3;
    // A request that long is refused; the queue stays.
    if (AdmQueuePost(13, huge.c_str(), 0, nullptr, 0, nullptr, 0) == 0) return 4;
    if (!AdmQueueEnabled()) return 5;
    if (AdmQueuePost(16, "after", 0, nullptr, 0, nullptr, 0) != 0) return 6;
    reply = AdmQueueWaitReply();
    return reply && reply->type == 12 && std::strcmp(reinterpret_cast<const char*>(reply->data.data()), "short") == 0
               ? 0
               : 7;
  });
  ASSERT_GT(child, 0);
  QueueRecord* query = AdmQueueGet();
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->type, 11u);
  ASSERT_EQ(AdmQueueReply(207, 12, huge.c_str(), 0), 0);
  EXPECT_TRUE(AdmQueueEnabled());
  QueueRecord* after = AdmQueueGet();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->type, 16u);
  EXPECT_STREQ(reinterpret_cast<const char*>(after->data.data()), "after");
  ASSERT_EQ(AdmQueueReply(207, 12, "short", 0), 0);
  EXPECT_EQ(ExitStatus(child), 0);
}

TEST_F(MessageQueues, RemovedQueueEndsWaitersAndRefusesPosts) {
  pid_t waiter = Fork([] {
    Task().AdminSlot = 300;
    return AdmQueueWaitReply() == nullptr && !AdmQueueEnabled() ? 0 : 1;
  });
  ASSERT_GT(waiter, 0);
  usleep(100 * 1000);
  AdmQueueDestroy();
  EXPECT_EQ(ExitStatus(waiter), 0);
  EXPECT_FALSE(AdmQueueEnabled());
  EXPECT_EQ(AdmQueuePost(3, "late", 0, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(AdmQueueGet(), nullptr);
}

}  // namespace
}  // namespace talfm
