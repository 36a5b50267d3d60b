/*
 * Checks the records that file changes leave in the replicator's queue, and what the calling task
 * gets back. The fixture creates the queue and installs the replication hooks; the tests then
 * change files through the file layer's hook calls and take the records off the queue themselves.
 * Posts that need no answer are drained on the test's own thread. An open and the wait for the
 * secondary block for a reply, so a helper thread must play the replicator meanwhile. The process
 * state, the shared synchronised flag and the task's change counters decide what is posted, so the
 * fixture resets them around each test.
 */
#include "replication/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/process_state.h"
#include "core/task_locals.h"
#include "core/task_queue.h"
#include "fileio/bytes.h"
#include "fileio/file_change_hooks.h"

namespace talfm {
namespace {

// Takes nothing off the queue, so the records stay there for the test to inspect.
void IdleReplicator() {}

struct Taken {
  uint32_t type;
  uint32_t sender;
  std::vector<uint8_t> data;
};

uint32_t Word(const std::vector<uint8_t>& data, size_t offset) {
  uint32_t v = 0;
  EXPECT_TRUE(ByteView(data.data(), data.size()).GetU32(offset, v));
  return v;
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepQueueStartDelay(0);
    ASSERT_EQ(RepQueueCreate(IdleReplicator), 0);
    InstallReplicationHooks();
    // State 100 with replica 0 lets the hooks post; tests that need silence or a wait change these
    // values themselves.
    Process().replicationState.store(100);
    Process().replica.store(0);
    // The tests run on one thread, so counts left by an earlier test would otherwise make a commit
    // or a wait appear here.
    Task().ReplicatedChangeCount = 0;
    Task().ReplicationPosted = 0;
    Shared().replicationSynced.store(0);
  }
  void TearDown() override {
    InstallFileChangeHooks(FileChangeHooks{});
    // OpenGivesZeroWhenTheQueueIsGone has already destroyed the queue when it gets here, so a
    // second destroy must stay harmless.
    RepQueueDestroy();
    Process().replicationState.store(0);
    Process().replica.store(0);
    Task().ReplicatedChangeCount = 0;
    Task().ReplicationPosted = 0;
    Shared().replicationSynced.store(0);
  }
  // Every request posted so far, in order.
  static std::vector<Taken> Drain() {
    std::vector<Taken> taken;
    while (QueueRecord* r = RepQueueGet()) {
      // Copied before the record is freed, and only up to its length, which is what the size
      // checks in the tests rely on.
      taken.push_back({r->type, r->address, std::vector<uint8_t>(r->data.begin(), r->data.begin() + r->length)});
      RepQueueFree(r);
    }
    return taken;
  }
};

// The next request posted, as the replicator takes it.
QueueRecord* NextRequest() {
  // Spins without a time limit: if the expected record is never posted, the helper thread and the
  // join on it hang.
  for (;;) {
    if (QueueRecord* r = RepQueueGet()) return r;
    std::this_thread::yield();
  }
}

// Answers one open request the way the replicator does, with a reply of the given type.
std::thread AnswerOneOpen(uint32_t replyType, uint32_t fileId, std::string* seenPath) {
  // Captures by value, so only the pointer to the path is shared: the string must outlive the
  // thread and may be read only after the join.
  return std::thread([=] {
    QueueRecord* r = NextRequest();
    EXPECT_EQ(r->type, static_cast<uint32_t>(kRepRecOpen));
    *seenPath = reinterpret_cast<const char*>(r->data.data());
    uint8_t word[4];
    ByteWriter(MutableByteView(word, 4)).U32(fileId);
    // The reply goes to the task that posted the open, whose address is in the record, so the
    // record is freed only afterwards.
    EXPECT_EQ(RepQueueReply(r->address, replyType, word, 4), 0);
    RepQueueFree(r);
  });
}

TEST_F(HooksTest, OpenPostsOnlyWhileAPrimaryRuns) {
  struct Case {
    uint8_t state;
    uint8_t replica;
    bool posts;
  } cases[] = {{0, 0, false}, {99, 0, false}, {100, 0, true}, {101, 0, true}, {100, 1, false}, {101, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " replica " << int(c.replica));
    Process().replicationState.store(c.state);
    Process().replica.store(c.replica);
    std::string seen;
    std::thread replicator;
    // Started before the hook, which blocks this thread until the reply arrives. In the silent
    // cases no helper runs, as it would wait forever for a record.
    if (c.posts) replicator = AnswerOneOpen(kRepRecOpenReply, 77, &seen);
    EXPECT_EQ(FileHookOpen("/data/file.txt"), c.posts ? 77u : 0u);
    if (c.posts) {
      replicator.join();
      EXPECT_EQ(seen, "/data/file.txt");
    }
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(Task().ReplicatedChangeCount, 0u);  // opens do not count
  }
}

// The reply carries a usable id, 77, so the zero can only come from the check of its type.
TEST_F(HooksTest, OpenWithAnotherReplyTypeGivesZero) {
  std::string seen;
  std::thread replicator = AnswerOneOpen(kRepRecOpenReply + 1, 77, &seen);
  EXPECT_EQ(RepHookOpen("/data/x"), 0u);
  replicator.join();
}

TEST_F(HooksTest, OpenGivesZeroWhenTheQueueIsGone) {
  RepQueueDestroy();
  EXPECT_EQ(RepHookOpen("/data/x"), 0u);
}

TEST_F(HooksTest, WriteOf2500BytesPostsThreePiecesAndOneCommit) {
  std::vector<uint8_t> data(2500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  // The pieces start at 0xFFFFFC18, 0x100000018 and 0x100000418, so the high word goes from 0 to 1
  // after the first.
  const uint64_t p = 0x100000000ull - 1000;  // the second piece crosses into the high offset word
  FileHookWrite(9, p, static_cast<uint32_t>(data.size()), data.data());
  // The counter rises per posted piece, not per write call.
  EXPECT_EQ(Task().ReplicatedChangeCount, 3u);
  auto taken = Drain();
  ASSERT_EQ(taken.size(), 3u);
  const uint32_t lengths[] = {1024, 1024, 452};
  uint64_t at = p;
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(taken[i].type, static_cast<uint32_t>(kRepRecWrite));
    EXPECT_EQ(taken[i].sender, CurrentTaskId());
    ASSERT_EQ(taken[i].data.size(), 16u + lengths[i]);
    // A write record is the file id, the low and high offset words and the length, then the bytes
    // from offset 16.
    EXPECT_EQ(Word(taken[i].data, 0), 9u);
    EXPECT_EQ(Word(taken[i].data, 4), static_cast<uint32_t>(at));
    EXPECT_EQ(Word(taken[i].data, 8), static_cast<uint32_t>(at >> 32));
    EXPECT_EQ(Word(taken[i].data, 12), lengths[i]);
    EXPECT_TRUE(std::equal(taken[i].data.begin() + 16, taken[i].data.end(), data.begin() + from));
    at += lengths[i];
    from += lengths[i];
  }
  RepHookCommit();
  RepHookCommit();  // nothing changed since the first: no second record
  taken = Drain();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, static_cast<uint32_t>(kRepRecCommit));
  EXPECT_TRUE(taken[0].data.empty());
  EXPECT_EQ(Task().ReplicatedChangeCount, 0u);
}

TEST_F(HooksTest, CommitWithoutChangesPostsNothing) {
  FileHookClose(5, 1234, 10);  // a close does not count as a change
  RepHookCommit();
  auto taken = Drain();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, static_cast<uint32_t>(kRepRecClose));
}

TEST_F(HooksTest, TruncateCloseAndDeleteRecords) {
  FileHookTruncate(3, 0x500000007ull);
  FileHookClose(3, 0x61000000, 0x200000001ull);
  FileHookDelete("/data/gone");
  auto taken = Drain();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].type, static_cast<uint32_t>(kRepRecTruncate));
  ASSERT_EQ(taken[0].data.size(), 12u);
  EXPECT_EQ(Word(taken[0].data, 0), 3u);
  // The size is split low word first: 0x500000007 gives 7, then 5.
  EXPECT_EQ(Word(taken[0].data, 4), 7u);
  EXPECT_EQ(Word(taken[0].data, 8), 5u);
  EXPECT_EQ(taken[1].type, static_cast<uint32_t>(kRepRecClose));
  ASSERT_EQ(taken[1].data.size(), 16u);
  EXPECT_EQ(Word(taken[1].data, 0), 3u);
  EXPECT_EQ(Word(taken[1].data, 4), 0x61000000u);
  EXPECT_EQ(Word(taken[1].data, 8), 1u);
  EXPECT_EQ(Word(taken[1].data, 12), 2u);
  EXPECT_EQ(taken[2].type, static_cast<uint32_t>(kRepRecDelete));
  // The path travels with its terminating NUL, 10 characters and 1; the explicit length keeps that
  // NUL in the expected string.
  EXPECT_EQ(std::string(taken[2].data.begin(), taken[2].data.end()), std::string("/data/gone\0", 11));
  EXPECT_EQ(Task().ReplicatedChangeCount, 1u);  // only the truncate counts
  RepHookCommit();
  ASSERT_EQ(Drain().size(), 1u);
}

TEST_F(HooksTest, DeletePostsOnlyWhileAPrimaryRuns) {
  Process().replicationState.store(99);
  FileHookDelete("/data/a");
  EXPECT_TRUE(Drain().empty());
  Process().replicationState.store(101);
  FileHookDelete("/data/b");
  EXPECT_EQ(Drain().size(), 1u);
}

// The replicator's side of one answer's wait: takes the records up to the wait record and, unless the queue is to
// end instead, answers it with the token it carried; the other records' types are given.
std::thread AnswerTheWait(bool endQueue, std::vector<uint32_t>* types) {
  return std::thread([=] {
    for (;;) {
      QueueRecord* r = NextRequest();
      // Taken out before the record is freed. The token is read from whatever record comes, but
      // used only for a wait record.
      uint32_t type = r->type, sender = r->address, token = 0;
      ByteView(r->data.data(), r->length).GetU32(0, token);
      RepQueueFree(r);
      if (type != kRepRecAwait) {
        types->push_back(type);
        continue;
      }
      if (endQueue) {
        // Destroys the queue while the other task is still waiting, which must end its wait with a
        // failure.
        RepQueueDestroy();
        return;
      }
      uint8_t word[4];
      MutableByteView(word, 4).PutU32(0, token);
      EXPECT_EQ(RepQueueReply(sender, kRepRecAwaitReply, word, 4), 0);
      return;
    }
  });
}

// The answer to a request waits only for changes it posted, only while a synchronised secondary is attached; a
// wait that ends without the replicator's answer must not be taken as safe.
TEST_F(HooksTest, AnswerWaitsForTheSecondaryAfterChanges) {
  Process().replicationState.store(101);
  Shared().replicationSynced.store(1);
  EXPECT_TRUE(RepHookAwaitSecondary());  // nothing posted
  EXPECT_TRUE(Drain().empty());
  // The ending case must come last, because it leaves no queue; it is created anew below.
  for (bool endQueue : {false, true}) {
    SCOPED_TRACE(endQueue ? "the replicator ends" : "the replicator answers");
    std::vector<uint32_t> types;
    std::thread replicator = AnswerTheWait(endQueue, &types);
    FileHookTruncate(3, 10);
    RepHookCommit();
    EXPECT_EQ(RepHookAwaitSecondary(), !endQueue);
    replicator.join();
    EXPECT_EQ(types, (std::vector<uint32_t>{kRepRecTruncate, kRepRecCommit}));
    // No helper is left to answer, so this returns only because the earlier wait, even the failed
    // one, cleared what was outstanding.
    EXPECT_TRUE(RepHookAwaitSecondary());  // answered once
  }
  SetRepQueueStartDelay(0);
  ASSERT_EQ(RepQueueCreate(IdleReplicator), 0);
  struct Case {
    // Each case breaks one condition: no synchronised secondary, then state 100 instead of 101.
    uint8_t state;
    uint8_t synced;
  } quiet[] = {{101, 0}, {100, 1}};
  for (const Case& c : quiet) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " synced " << int(c.synced));
    Process().replicationState.store(c.state);
    Shared().replicationSynced.store(c.synced);
    FileHookTruncate(3, 10);
    EXPECT_TRUE(RepHookAwaitSecondary());
    auto taken = Drain();
    // The truncate is still posted, but no wait record follows it.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].type, static_cast<uint32_t>(kRepRecTruncate));
  }
}

// Id 0 is what an open gives for a file that is not replicated. The state would allow posting
// here, so the id alone keeps the queue empty.
TEST_F(HooksTest, UnreplicatedHandlesPostNothing) {
  uint8_t byte = 1;
  FileHookWrite(0, 0, 1, &byte);
  FileHookTruncate(0, 0);
  FileHookClose(0, 0, 0);
  RepHookCommit();
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(Task().ReplicatedChangeCount, 0u);
}

}  // namespace
}  // namespace talfm
