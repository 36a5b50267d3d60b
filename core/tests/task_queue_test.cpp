/*
 * Drives two queues through their public functions with real threads. Each has requests that one
 * side posts and the other gets, and replies that a task waits for by address. RepQueue requests
 * are bounded, so a post to a full queue blocks, and their address is the poster's task id;
 * AdmQueue requests are not bounded and carry the poster's AdminSlot. The fixtures create a queue
 * before a test and destroy it afterwards. A record obtained from a get or a wait belongs to the
 * caller, who hands it to the matching free function.
 */
#include "core/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/task_locals.h"

namespace talfm {
namespace {

using namespace std::chrono_literals;

// Atomic because the queue's task raises it while the test reads it. It is not reset between
// tests, so a check can only ask for at least one run.
std::atomic<int> g_entryRuns{0};
void CountingEntry() { g_entryRuns.fetch_add(1); }

// Copies by length, not up to the first zero, so embedded zeros stay visible. The vector itself is
// longer than length and would bring in padding.
std::string DataOf(const QueueRecord* r) { return std::string(reinterpret_cast<const char*>(r->data.data()), r->length); }

class RepQueueTest : public ::testing::Test {
 protected:
  // The delay is set before the create so that the started task finds it already at zero.
  void SetUp() override {
    SetRepQueueStartDelay(0);
    ASSERT_EQ(RepQueueCreate(CountingEntry), 0);
  }
  void TearDown() override { RepQueueDestroy(); }
};

TEST_F(RepQueueTest, StartsTaskAndKeepsRequestsInOrderWithTheirLayout) {
  // Polls for up to 200 sleeps of 1 ms and stops as soon as the entry has run, so a slow thread
  // start does not fail the test.
  for (int i = 0; i < 200 && g_entryRuns.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(g_entryRuns.load(), 1);
  EXPECT_EQ(RepQueueGet(), nullptr);  // empty: at once

  const uint8_t tail[3] = {1, 2, 3};
  // Length 0 with a text means its characters and its zero: 3 + 1 bytes, plus the 3 of tail, make
  // the length of 7 checked below.
  ASSERT_EQ(RepQueuePost(6, "abc", 0, tail, 3), 0);  // text with its zero, then 3 bytes
  ASSERT_EQ(RepQueuePost(37, nullptr, 0, nullptr, 0), 0);
  QueueRecord* first = RepQueueGet();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, 6u);
  EXPECT_EQ(first->address, CurrentTaskId());
  ASSERT_EQ(first->length, 7u);
  EXPECT_EQ(DataOf(first), std::string("abc\0\1\2\3", 7));
  // Four zero bytes follow the 7 counted ones, and length does not include them.
  ASSERT_EQ(first->data.size(), 11u);
  for (size_t i = 7; i < 11; ++i) EXPECT_EQ(first->data[i], 0);
  QueueRecord* second = RepQueueGet();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, 37u);
  EXPECT_EQ(second->length, 0u);
  EXPECT_EQ(RepQueueGet(), nullptr);
  RepQueueFree(first);
  RepQueueFree(second);
}

TEST_F(RepQueueTest, FiftyFirstPostBlocksUntilARecordIsTaken) {
  // Takes up every place without blocking, so the next post has to wait.
  for (int i = 0; i < kReplicatorQueueLimit; ++i) ASSERT_EQ(RepQueuePost(4, &i, sizeof i, nullptr, 0), 0);
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    int n = 50;
    EXPECT_EQ(RepQueuePost(4, &n, sizeof n, nullptr, 0), 0);
    posted.store(true);
  });
  // Gives the poster time to reach the blocking post. A post that did not block would have set the
  // flag by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(posted.load());
  QueueRecord* r = RepQueueGet();
  ASSERT_NE(r, nullptr);
  RepQueueFree(r);
  poster.join();
  EXPECT_TRUE(posted.load());
  int count = 0;
  // Starting below zero lets any posted number pass the first comparison. Number 0 was already
  // taken above, so the drain begins with 1.
  int last = -1;
  while ((r = RepQueueGet()) != nullptr) {
    int v;
    std::memcpy(&v, r->data.data(), sizeof v);
    EXPECT_GT(v, last);
    last = v;
    ++count;
    RepQueueFree(r);
  }
  // The limit was filled, one record was taken and the blocked one came in, so the count is the
  // limit again, with 50 at the end.
  EXPECT_EQ(count, kReplicatorQueueLimit);
  EXPECT_EQ(last, 50);
}

TEST_F(RepQueueTest, ManyPostersThroughTheBoundKeepEachPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(RepQueuePost(4, &i, sizeof i, nullptr, 0), 0);
    });
  }
  // Maps a poster's address to the number expected from it next; a new address starts at 0.
  // Records of different posters may interleave, but each poster's own must arrive as 0, 1, 2 and
  // so on.
  std::map<uint32_t, int> next;
  int total = 0;
  while (total < kPosters * kEach) {
    QueueRecord* r = RepQueueGet();
    if (r == nullptr) {
      std::this_thread::yield();
      continue;
    }
    int v;
    std::memcpy(&v, r->data.data(), sizeof v);
    EXPECT_EQ(v, next[r->address]++);
    RepQueueFree(r);
    ++total;
  }
  // Joining is possible only after the drain: a poster blocked on the full queue needs the loop
  // above to make room.
  for (auto& t : posters) t.join();
  EXPECT_EQ(next.size(), static_cast<size_t>(kPosters));
  EXPECT_EQ(RepQueueGet(), nullptr);
}

TEST_F(RepQueueTest, RepliesReachOnlyTheirAddresseeWhateverTheOrder) {
  constexpr int kWaiters = 3;
  std::atomic<uint32_t> ids[kWaiters] = {};
  std::atomic<int> ready{0};
  std::string got[kWaiters];
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    waiters.emplace_back([&, w] {
      ids[w].store(CurrentTaskId());
      ready.fetch_add(1);
      QueueRecord* r = RepQueueWaitReply();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->address, ids[w].load());
      got[w] = DataOf(r);
      RepQueueFree(r);
    });
  }
  while (ready.load() < kWaiters) std::this_thread::yield();
  ASSERT_EQ(RepQueueReply(12345, 7, "nobody", 0), 0);  // stays in the list
  // Replies go out in the reverse of the thread numbering, so a waiter that simply took the oldest
  // record would end up with another's text, or with the one for 12345.
  for (int w = kWaiters - 1; w >= 0; --w) {
    std::string text = "for " + std::to_string(w);
    ASSERT_EQ(RepQueueReply(ids[w].load(), 7, text.c_str(), 0), 0);
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : waiters) t.join();
  for (int w = 0; w < kWaiters; ++w) EXPECT_EQ(got[w], "for " + std::to_string(w) + std::string(1, '\0'));
}

TEST_F(RepQueueTest, DisabledQueueRefusesAndReleasesAWaiter) {
  std::atomic<bool> done{false};
  // A non-null marker that is never dereferenced; finding nullptr later proves that the wait
  // returned and stored it.
  QueueRecord* seen = reinterpret_cast<QueueRecord*>(1);
  std::thread waiter([&] {
    seen = RepQueueWaitReply();
    done.store(true);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  // TearDown destroys the queue once more, so a second destroy has to be harmless.
  RepQueueDestroy();
  waiter.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_FALSE(RepQueueEnabled());
  EXPECT_EQ(RepQueuePost(4, "x", 0, nullptr, 0), 1);
  EXPECT_EQ(RepQueueReply(1, 7, "x", 0), 1);
  EXPECT_EQ(RepQueueGet(), nullptr);
  EXPECT_EQ(RepQueueWaitReply(), nullptr);
}

// Uses no fixture because it ends and recreates the queue itself.
TEST(RepQueueLifecycle, BlockedPosterFailsWhenTheQueueEnds) {
  SetRepQueueStartDelay(0);
  ASSERT_EQ(RepQueueCreate(CountingEntry), 0);
  for (int i = 0; i < kReplicatorQueueLimit; ++i) ASSERT_EQ(RepQueuePost(4, &i, sizeof i, nullptr, 0), 0);
  // -1 means the post has not returned yet; 0 would be success and 1 is refusal.
  std::atomic<int> result{-1};
  std::thread poster([&] { result.store(RepQueuePost(4, "late", 0, nullptr, 0)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  RepQueueDestroy();
  poster.join();
  EXPECT_EQ(result.load(), 1);
  // A new queue starts empty with all its places free.
  ASSERT_EQ(RepQueueCreate(CountingEntry), 0);
  EXPECT_EQ(RepQueueGet(), nullptr);
  // Filling to the limit again would hang here if places used in the old queue were still counted.
  for (int i = 0; i < kReplicatorQueueLimit; ++i) ASSERT_EQ(RepQueuePost(4, &i, sizeof i, nullptr, 0), 0);
  RepQueueDestroy();
}

class AdmQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AdmQueueCreate(), 0); }
  void TearDown() override {
    AdmQueueDestroy();
    // The slot belongs to the thread's task, not to the queue, and would otherwise carry over into
    // the next test.
    Task().AdminSlot = 0;
  }
};

// A wait for an admin reply ends: when the reply comes, when its time is up, and when the admin queue was stopped
// (as the admin main task's fault handler does) without anybody to wake the waiter.
TEST_F(AdmQueueTest, ReplyWaitsEnd) {
  // The slot is the address under which this thread waits; the reply below is sent to the same
  // 150.
  Task().AdminSlot = 150;
  EXPECT_EQ(AdmQueueWaitReply(0), nullptr);
  EXPECT_EQ(AdmQueueWaitReply(100), nullptr);
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AdmQueueReply(150, 12, "late", 0);
  });
  QueueRecord* reply = AdmQueueWaitReply(5000);
  late.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, 12u);
  AdmQueueFree(reply);

  std::thread stop([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    AdmQueueMarkStopped();
  });
  auto start = std::chrono::steady_clock::now();
  // The limit is far beyond the 30 seconds checked below, so a quick return shows that the stop
  // ended the wait, not the clock.
  EXPECT_EQ(AdmQueueWaitReply(60000), nullptr);
  stop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(AdmQueueEnabled());
  EXPECT_NE(AdmQueuePost(16, "after", 0, nullptr, 0, nullptr, 0), 0);
  Task().AdminSlot = 0;
}

TEST_F(AdmQueueTest, PostLayouts) {
  struct Case {
    const char* name;
    const void* d1;
    long l1;
    const void* d2;
    long l2;
    const void* d3;
    long l3;
    std::string expected;
  };
  // Expected texts are built with explicit lengths because they contain zeros. In the join case
  // '%' replaces the zero after AB: 5 characters and two zeros make 7. Plain pieces keep that
  // zero: 3 + 2 bytes and a closing zero make 6. Even a post without data yields one zero byte.
  const Case cases[] = {
      {"join", "AB", 0, "CD", kJoinText, nullptr, 0, std::string("AB%CD\0\0", 7)},
      {"join without text", "AB", 0, nullptr, kJoinText, nullptr, 0, std::string("AB\0\0", 4)},
      {"plain pieces", "AB", 0, "xy", 2, nullptr, 0, std::string("AB\0xy\0", 6)},
      {"third piece", "AB", 0, "CD", kJoinText, "\1\2", 2, std::string("AB%CD\0\0\1\2\0", 10)},
      {"no data", nullptr, 0, nullptr, 0, nullptr, 0, std::string("\0", 1)},
  };
  Task().AdminSlot = 42;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AdmQueuePost(9, c.d1, c.l1, c.d2, c.l2, c.d3, c.l3), 0);
    QueueRecord* r = AdmQueueGet();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, 9u);
    EXPECT_EQ(r->address, 42u);
    EXPECT_EQ(DataOf(r), c.expected);
    AdmQueueFree(r);
  }
}

TEST_F(AdmQueueTest, EmptyGetPausesAndGivesNone) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AdmQueueGet(), nullptr);
  // Only a lower bound is checked, so a loaded machine cannot fail the test. RepQueueGet, in
  // contrast, returns at once when empty.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9ms);
}

TEST_F(AdmQueueTest, UnboundedWithManyPostersAndSlotAddressedReplies) {
  constexpr int kPosters = 4;
  constexpr int kEach = 100;  // 400 outstanding: more than any bound
  std::vector<std::thread> posters;
  std::string replies[kPosters];
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      // Set inside the thread, since every thread has its own Task().
      Task().AdminSlot = 101 + p;
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(i);
        ASSERT_EQ(AdmQueuePost(1, text.c_str(), 0, nullptr, 0, nullptr, 0), 0);
      }
      QueueRecord* r = AdmQueueWaitReply();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->address, static_cast<uint32_t>(101 + p));
      replies[p] = reinterpret_cast<const char*>(r->data.data());
      AdmQueueFree(r);
    });
  }
  std::map<uint32_t, int> next;
  int total = 0;
  while (total < kPosters * kEach) {
    QueueRecord* r = AdmQueueGet();
    // No yield is needed here, because an empty get already pauses.
    if (r == nullptr) continue;
    EXPECT_EQ(std::stoi(reinterpret_cast<const char*>(r->data.data())), next[r->address]++);
    AdmQueueFree(r);
    ++total;
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kPosters));
  // The posters are still waiting, so the replies must be sent before the join. Descending slots
  // again rule out delivery by mere arrival order.
  for (int p = kPosters - 1; p >= 0; --p) {
    std::string text = "slot " + std::to_string(101 + p);
    ASSERT_EQ(AdmQueueReply(101 + p, 2, text.c_str(), 0), 0);
  }
  for (auto& t : posters) t.join();
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(replies[p], "slot " + std::to_string(101 + p));
}

}  // namespace
}  // namespace talfm
