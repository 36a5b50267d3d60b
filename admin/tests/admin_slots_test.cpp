// Slot allocation, control words and the data set selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "admin/admin_slots.h"

namespace talfm {
namespace {

// Drives the slot table directly, with no admin main task running: a test sets a connection limit,
// allocates slots and then reads or changes their control words. The fixture makes a fresh table
// with zero default flags before each test and drops it afterwards, because the table and the
// flags are shared by the whole process. The choice of collected data set numbers needs no table,
// so its test stands outside the fixture.
class SlotTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AdmSlotTableReset(true);
    SetAdmLogFlags(0, 0);
  }
  void TearDown() override {
    AdmSlotTableReset(false);
    SetAdmLogFlags(0, 0);
  }
};

TEST_F(SlotTableTest, ClientSlotsUpToMaxConnectionsThenRefusal) {
  SetAdmMaxConnections(2500);
  std::set<uint32_t> slots;
  for (int i = 0; i < 2500; ++i) {
    uint32_t slot = AdmAllocSlot(kClientChildSlot);
    ASSERT_GE(slot, 101u);
    ASSERT_LE(slot, 2600u);
    slots.insert(slot);
  }
  // A set drops duplicates, so 2500 entries between 101 and 2600 mean that each slot was given out
  // exactly once.
  EXPECT_EQ(slots.size(), 2500u);
  EXPECT_EQ(AdmAllocSlot(kClientChildSlot), 0u);
  // One free slot is found wherever the clock-based start lies.
  for (uint32_t freed : {101u, 1350u, 2600u}) {
    // Writing 0 to the control word frees the slot. The next allocation must find it, and the one
    // after that fails because the table is full again.
    SetSlotControlWord(freed, 0);
    EXPECT_EQ(AdmAllocSlot(kClientChildSlot), freed);
    EXPECT_EQ(AdmAllocSlot(kClientChildSlot), 0u);
  }
}

TEST_F(SlotTableTest, ClientSlotsStayInsideASmallerMaximum) {
  SetAdmMaxConnections(3);
  std::set<uint32_t> slots;
  for (int i = 0; i < 3; ++i) slots.insert(AdmAllocSlot(kClientChildSlot));
  EXPECT_EQ(slots, (std::set<uint32_t>{101, 102, 103}));
  EXPECT_EQ(AdmAllocSlot(kClientChildSlot), 0u);
}

TEST_F(SlotTableTest, AdminSlotsTwoToHundredInOrder) {
  SetAdmMaxConnections(10);
  for (uint32_t expected = 2; expected <= 100; ++expected) ASSERT_EQ(AdmAllocSlot(kAdminChildSlot), expected);
  EXPECT_EQ(AdmAllocSlot(kAdminChildSlot), 0u);
  SetSlotControlWord(57, 0);
  EXPECT_EQ(AdmAllocSlot(kAdminChildSlot), 57u);
}

TEST_F(SlotTableTest, AllocationGivesDefaultFlagsAndInUse) {
  SetAdmMaxConnections(5);
  // The two arguments differ in kSlotLogOff, so the check below shows that a client slot takes its
  // flags from the first.
  SetAdmLogFlags(kSlotLogOff | kSlotLogLevel1, kSlotLogLevel1);
  uint32_t slot = AdmAllocSlot(kClientChildSlot);
  EXPECT_EQ(SlotControlWord(slot), kSlotInUse | kSlotLogOff | kSlotLogLevel1);
  EXPECT_FALSE(SlotStopRequested(slot));
  SetSlotControlBits(slot, kSlotSoftStop);
  EXPECT_TRUE(SlotStopRequested(slot));
}

TEST_F(SlotTableTest, NoSlotWithoutTable) {
  SetAdmMaxConnections(5);
  AdmSlotTableReset(false);
  EXPECT_EQ(AdmAllocSlot(kClientChildSlot), 0u);
  EXPECT_EQ(AdmAllocSlot(kAdminChildSlot), 0u);
  // Without a table the write is dropped and a read gives 0, also for a number far above the slot
  // range.
  SetSlotControlWord(101, 7);
  EXPECT_EQ(SlotControlWord(101), 0u);
  EXPECT_EQ(SlotControlWord(99999), 0u);
}

TEST_F(SlotTableTest, ConcurrentAllocatorsNeverShareASlot) {
  SetAdmMaxConnections(2500);
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // 4 * 40 = 160 requests compete for the 99 admin slots, so 61 of them get 0. Each thread
      // fills only its own vector, so got needs no lock.
      for (int i = 0; i < 40; ++i) got[t].push_back(AdmAllocSlot(kAdminChildSlot));
    });
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (auto& list : got) all.insert(all.end(), list.begin(), list.end());
  std::vector<uint32_t> nonZero;
  for (uint32_t s : all)
    if (s) nonZero.push_back(s);
  std::sort(nonZero.begin(), nonZero.end());
  EXPECT_EQ(nonZero.size(), 99u);
  EXPECT_EQ(std::adjacent_find(nonZero.begin(), nonZero.end()), nonZero.end());
}

TEST(DataSetSelectionTest, ListsAndDefaults) {
  struct Case {
    const char* collect;
    const char* clear;
    // 200 and 203 are off by default but on when there is just a clear list that does not name
    // them.
    std::vector<uint32_t> on;
    std::vector<uint32_t> off;
  } cases[] = {
      {nullptr, nullptr, {0, 1, 22, 102, 199, 204, 5000}, {200, 201, 203}},
      {"1-3, 19", nullptr, {1, 2, 3, 19, 204}, {0, 4, 18, 20, 22, 102}},
      {" 10 - 12 ,150-9999", nullptr, {10, 11, 12, 150, 203}, {9, 13, 149}},
      {"300, 5", nullptr, {5}, {203, 4}},
      {"abc,7,", nullptr, {7}, {0, 8}},
      {"", nullptr, {204}, {0, 1, 203}},
      {nullptr, "12-13,102", {0, 11, 14, 200, 203}, {12, 13, 102}},
      {"4", "4", {4}, {5}},  // the collect list wins
  };
  for (const Case& c : cases) {
    AdmSetDataSet(c.collect, c.clear);
    for (uint32_t n : c.on) EXPECT_TRUE(AdmCollected(n)) << (c.collect ? c.collect : "-") << " " << n;
    for (uint32_t n : c.off) EXPECT_FALSE(AdmCollected(n)) << (c.collect ? c.collect : "-") << " " << n;
  }
  // The selection outlives the test, so the default is put back.
  AdmSetDataSet(nullptr, nullptr);
}

}  // namespace
}  // namespace talfm
