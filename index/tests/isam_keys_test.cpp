#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "index/tests/isi_test_support.h"

namespace talfm::testing {
namespace {

using IsamKeys = IsiFixture;

std::string Key10(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%09d", i);
  return text;
}

// The root splits at the 21st key of length 10. Placed among the others (K10 after K0..K9 and K11..K20), the
// sector splits in the middle and K11 goes up; placed after every other key (an ascending load), it splits at the
// end, so the left part keeps nineteen keys and K19 goes up.
TEST_F(IsamKeys, RootSplitsAfterTwentyOneKeysAndKeepsItsPlace) {
  struct Case {
    const char* name;
    bool ascending;
    int rootKey, leftCount, rightCount, rightFirst, lastRight;
  } cases[] = {{"middle", false, 11, 11, 9, 12, 20}, {"end", true, 19, 19, 1, 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create(10);
    ASSERT_EQ(fd->cKeysPerSector, 20);
    // Ascending: 0..20. Middle: 0..9 and 11..20 first, then 10, the key the split lifts.
    std::vector<int> order;
    for (int i = 0; i < 21; ++i) order.push_back(i);
    if (!c.ascending) {
      order.erase(order.begin() + 10);
      order.push_back(10);
    }
    for (int i : order) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0) << i;
    ASSERT_EQ(IsamFlushBuffers(*fd), 0);
    std::string bytes = ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), 2048u + 2 * 512);
    auto u8 = [&](size_t off) { return static_cast<uint8_t>(bytes[off]); };
    auto u16 = [&](size_t off) { return static_cast<uint16_t>(u8(off) | (u8(off + 1) << 8)); };
    auto u32 = [&](size_t off) { return static_cast<uint32_t>(u16(off) | (u16(off + 2) << 16)); };
    // Root at 1024: one key, level 1, less-than the left part (sector 4), greater-than the right part (sector 5).
    EXPECT_EQ(u8(1024 + 500), 1);
    EXPECT_EQ(u16(1024 + 506), 1);
    EXPECT_EQ(u32(1024 + 0), static_cast<uint32_t>(c.rootKey));
    EXPECT_EQ(u32(1024 + 4), 4u);
    EXPECT_EQ(u32(1024 + 508), 5u);
    EXPECT_EQ(bytes.substr(1024 + 12, 10), Key10(c.rootKey));
    // Left from K0, right from the key after the root's; no links below.
    EXPECT_EQ(u8(2048 + 500), c.leftCount);
    EXPECT_EQ(u8(2560 + 500), c.rightCount);
    EXPECT_EQ(bytes.substr(2048 + 12, 10), Key10(0));
    EXPECT_EQ(bytes.substr(2560 + 12, 10), Key10(c.rightFirst));
    EXPECT_EQ(bytes.substr(2560 + (c.rightCount - 1) * 24 + 12, 10), Key10(c.lastRight));
    EXPECT_EQ(u32(2048 + 508), 0u);
    EXPECT_EQ(u32(2560 + 508), 0u);
    // Every entry: DRN, no link, duplicate 0, record length 41, the key, zero padding.
    EXPECT_EQ(u16(2560 + (c.rightCount - 1) * 24 + 10), 41);
    EXPECT_EQ(u8(2560 + (c.rightCount - 1) * 24 + 22), 0);
    EXPECT_EQ(u32(20), 2u);   // RootSector: the root's id at creation
    EXPECT_EQ(u32(12), 21u);  // NextSeqDRN
    EXPECT_EQ(u32(32), 21u);  // SpinCntr
    EXPECT_EQ(u32(44), 21u);  // RecordCount
    EXPECT_EQ(u32(36), 6u);   // EofSector
    auto report = Check();
    EXPECT_EQ(report.entries.size(), 21u);
    EXPECT_EQ(report.rootLevel, 1);
    // The position after the insert is on the inserted entry.
    EXPECT_EQ(PrevKey(), Key10(order.back()));
    EXPECT_EQ(fd->Prev.qDataRecordNo, static_cast<uint32_t>(order.back()));
    ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
    fd = std::make_unique<IsiFd>();
  }
}

// An ascending load fills its sectors: 20,000 keys of length 10 take little more than 20,000 / 20 leaf sectors.
TEST_F(IsamKeys, AscendingLoadFillsItsSectors) {
  Create(10);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0) << i;
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  auto report = Check();
  EXPECT_EQ(report.entries.size(), 20000u);
  size_t sectors = (ReadWholeFile(path).size() - 1024) / 512;
  EXPECT_LT(sectors, 20000u / 20 * 12 / 10);  // at most a fifth over the full-sector count (half full was 2000)
}

TEST_F(IsamKeys, SearchFindsFirstDuplicateAndPositionsOnNextGreaterKey) {
  Create(8);
  ASSERT_EQ(Insert("BBB", 1), 0);
  ASSERT_EQ(Insert("DDD", 2), 0);
  ASSERT_EQ(Insert("BBB", 3), 0);
  ASSERT_EQ(Find("BBB"), 0);
  EXPECT_EQ(fd->Prev.qDataRecordNo, 1u);
  EXPECT_EQ(fd->Prev.cRecordLength, 41);
  ASSERT_EQ(Find("CCC"), -1);
  ASSERT_EQ(IreadSeq(&data, *fd), 0);
  EXPECT_EQ(PrevKey(), Padded("DDD"));
  ASSERT_EQ(Find("ZZZ"), -1);
  EXPECT_EQ(IreadSeq(&data, *fd), -1);
  ASSERT_EQ(Find("AAA"), -1);
  ASSERT_EQ(IreadSeq(&data, *fd), 0);
  EXPECT_EQ(fd->Prev.qDataRecordNo, 1u);
}

TEST_F(IsamKeys, DuplicateIdsAreRenumberedWhenTheFirstGoes) {
  Create(6);
  for (uint32_t drn : {10u, 11u, 12u}) ASSERT_EQ(Insert("SAME", drn), 0);
  EXPECT_EQ(fd->Prev.duplicatID, 2);
  auto report = Check();
  ASSERT_EQ(report.entries.size(), 3u);
  EXPECT_EQ(report.entries[0].dup, 0);
  EXPECT_EQ(report.entries[1].dup, 1);
  EXPECT_EQ(report.entries[2].dup, 2);
  ASSERT_EQ(Delete("SAME"), 0);
  EXPECT_EQ(fd->Prev.qDataRecordNo, 10u);
  report = Check();
  ASSERT_EQ(report.entries.size(), 2u);
  EXPECT_EQ(report.entries[0].dup, 0);
  EXPECT_EQ(report.entries[0].drn, 11u);
  ASSERT_EQ(Insert("SAME", 13), 0);
  EXPECT_EQ(fd->Prev.duplicatID, 3);
}

TEST_F(IsamKeys, RefusedDuplicateLeavesTheFileUnchanged) {
  Create(6, kIsiF1NoDupKeys);
  ASSERT_EQ(Insert("ONE", 0), 0);
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  std::string before = ReadWholeFile(path);
  EXPECT_EQ(Insert("ONE", 1), kIsiDuplicate);
  EXPECT_EQ(IsiCodeToError(kIsiDuplicate), MakeError('I', 0x55));
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  EXPECT_EQ(ReadWholeFile(path), before);
}

TEST_F(IsamKeys, DeletingEveryKeyReturnsTheRootToAnEmptyLeaf) {
  Create(10);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0);
  Check();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Delete(Key10((i * 7) % 300)), 0) << i;
  auto report = Check();
  EXPECT_TRUE(report.entries.empty());
  EXPECT_EQ(report.rootLevel, 0);
  EXPECT_EQ(fd->RootCache()[kTreeCount], 0);
  fd->Flags2 |= kIsiAtStart;
  EXPECT_EQ(IreadSeq(&data, *fd), -1);
  EXPECT_EQ(Find(Key10(1)), -1);
  // Every released sector is on the free chain and is used again.
  size_t freed = report.freeChain.size();
  EXPECT_GT(freed, 0u);
  ASSERT_EQ(Insert("AGAIN", 1), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0);
  report = Check();
  EXPECT_LT(report.freeChain.size(), freed);
}

TEST_F(IsamKeys, DeleteOfMissingKeyIsNotFound) {
  Create(8);
  EXPECT_EQ(Delete("NONE"), -1);
  ASSERT_EQ(Insert("SOME", 1), 0);
  EXPECT_EQ(Delete("NONE"), -1);
  Check();
}

TEST_F(IsamKeys, ForwardAndBackwardStepsCrossSectors) {
  Create(10);
  std::vector<int> order(500);
  for (int i = 0; i < 500; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (int i : order) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0);
  fd->Flags2 |= kIsiAtStart;
  fd->Flags2 &= static_cast<uint8_t>(~kIsiAtEnd);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(IreadSeq(&data, *fd), 0) << i;
    ASSERT_EQ(PrevKey(), Key10(i));
  }
  EXPECT_EQ(IreadSeq(&data, *fd), -1);
  for (int i = 499; i >= 0; --i) {
    ASSERT_EQ(IreadPrior(&data, *fd), 0) << i;
    ASSERT_EQ(PrevKey(), Key10(i));
  }
  EXPECT_EQ(IreadPrior(&data, *fd), -1);
  // Backward from a key found in the middle, then forward again.
  ASSERT_EQ(Find(Key10(250)), 0);
  ASSERT_EQ(IreadPrior(&data, *fd), 0);
  EXPECT_EQ(PrevKey(), Key10(249));
  ASSERT_EQ(IreadSeq(&data, *fd), 0);
  EXPECT_EQ(PrevKey(), Key10(250));
}

TEST_F(IsamKeys, DeletedRecordNumbersAreReusedNewestFirst) {
  Create(8);
  fd->Flags1 |= kIsiReuseDeleted;
  for (uint32_t i = 0; i < 10; ++i) {
    SetKey(*fd, "R" + std::to_string(i));
    fd->Prev.cRecordLength = fd->cbTxtOpSize;
    ASSERT_EQ(Iwrite(&data, *fd, kIwriteAllocate), 0);
    EXPECT_EQ(fd->Prev.qDataRecordNo, i);
  }
  ASSERT_EQ(Delete("R3"), 0);
  ASSERT_EQ(Delete("R7"), 0);
  auto report = Check();
  EXPECT_EQ(report.deletedDrns, (std::vector<uint32_t>{7, 3}));
  EXPECT_EQ(report.deletedCount, 2u);
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  std::string bytes = ReadWholeFile(path);
  // The DDR head at 1536: DRNs 3 and 7, count 2, link none, markers.
  EXPECT_EQ(static_cast<uint8_t>(bytes[1536]), 3);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1540]), 7);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1536 + 508]), 2);
  EXPECT_EQ(bytes.substr(1536 + 504, 4), std::string(4, '\xFF'));
  EXPECT_EQ(static_cast<uint8_t>(bytes[1536 + 510]), 0xF9);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1536 + 511]), 0xFD);
  EXPECT_EQ(bytes.substr(16, 4), std::string("\x03\x00\x00\x00", 4));  // DDRSector = the head's id
  for (uint32_t expected : {7u, 3u, 10u}) {
    SetKey(*fd, "N" + std::to_string(expected));
    fd->Prev.cRecordLength = fd->cbTxtOpSize;
    ASSERT_EQ(Iwrite(&data, *fd, kIwriteAllocate), 0);
    EXPECT_EQ(fd->Prev.qDataRecordNo, expected);
  }
  report = Check();
  EXPECT_TRUE(report.deletedDrns.empty());
  EXPECT_EQ(fd->H32(isih::kDDRSector), kIsiEndLink);
}

TEST_F(IsamKeys, LongDeletedListSpillsIntoSectorsAndEraseKeepsTheChainUsable) {
  Create(8);
  fd->Flags1 |= kIsiReuseDeleted;
  const int n = 300;
  for (int i = 0; i < n; ++i) ASSERT_EQ(Insert("K" + std::to_string(i), static_cast<uint32_t>(i)), 0);
  for (int i = 0; i < n; ++i) ASSERT_EQ(Delete("K" + std::to_string(i)), 0);
  auto report = Check();
  ASSERT_EQ(report.deletedDrns.size(), static_cast<size_t>(n));
  EXPECT_EQ(report.ddrSectors, 2u);
  EXPECT_EQ(report.deletedDrns.front(), static_cast<uint32_t>(n - 1));
  // Erase numbers from the oldest sector (the end of the chain), the middle and the head.
  for (uint32_t drn : {0u, 1u, 125u, 200u, 299u}) {
    EXPECT_EQ(CheckDRN(*fd, drn, false), 1);
    ASSERT_EQ(EraseDRN(*fd, drn), 0);
    EXPECT_EQ(CheckDRN(*fd, drn, false), 0);
  }
  for (uint32_t drn = 2; drn < 126; ++drn) {
    if (drn != 125) {
      ASSERT_EQ(EraseDRN(*fd, drn), 0) << drn;
    }
  }
  report = Check(false);
  EXPECT_EQ(report.deletedDrns.size(), static_cast<size_t>(n - 126 - 2));
  EXPECT_EQ(EraseDRN(*fd, 5000), 0);
  // The remaining numbers are handed out newest first.
  fd->Prev.cRecordLength = fd->cbTxtOpSize;
  EXPECT_EQ(AllocateDRN(*fd), 298);
  EXPECT_EQ(AllocateDRN(*fd), 297);
}

TEST_F(IsamKeys, AllocationRefusesAFileShorterThanItsRecordedEnd) {
  Create(10);
  fd->SetH32(isih::kEofSector, 100);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0);
  EXPECT_EQ(Insert(Key10(20), 20), kIsiNoGrow);
  EXPECT_EQ(std::string(task.context.ExtendedErrorText), "EofErr:00000064h > 00000004h");
  EXPECT_EQ(task.errnoValue, EMSGSIZE);
  // Reads go on; the refused key took no record number.
  EXPECT_EQ(Find(Key10(5)), 0);
  EXPECT_EQ(fd->H32(isih::kNextSeqDRN), 20u);
}

TEST_F(IsamKeys, PreallocationGrowsByEightSectors) {
  IsiNewIndex spec = Spec(10);
  spec.prealloc = true;
  Create(spec);
  for (int i = 0; i < 21; ++i) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0);
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  EXPECT_EQ(ReadWholeFile(path).size(), 2048u + 4096u);
  auto report = Check();
  EXPECT_EQ(report.freeChain.size(), 6u);
  EXPECT_EQ(report.freeChain.front(), 6u);
}

TEST_F(IsamKeys, UnalignedSectorReadFails) {
  Create(10);
  uint8_t buffer[512];
  fd->qLFA = 100;
  fd->Transfer = buffer;
  fd->ReadSize = 512;
  task.errnoValue = 5;
  EXPECT_EQ(SectorRead(*fd), -1);
  EXPECT_EQ(std::string(task.context.ExtendedErrorText), "SECRD:00000064h Invalid LFA!");
  EXPECT_EQ(task.errnoValue, 0);
}

TEST_F(IsamKeys, SectorStackRefusesPushesBeyondItsDepth) {
  Create(10);
  fd->pStack = 0;
  for (int i = 0; i < kIsiStackDepth; ++i) ASSERT_EQ(StackPush(*fd, static_cast<uint32_t>(i + 10)), 0);
  EXPECT_EQ(StackPush(*fd, 99), kIsiStackFull);
  EXPECT_EQ(IsiCodeToError(kIsiStackFull), MakeError('I', 0x62));
  fd->pStack = 0;
  EXPECT_EQ(StackPop(*fd), kIsiStackEmpty);
}

TEST_F(IsamKeys, LongKeysInKeyOrderNeverRunOutOfStack) {
  // Descending loads split every sector in the middle and make the deepest trees of three keys per sector.
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    Create(150);
    ASSERT_EQ(fd->cKeysPerSector, 3);
    char key[152];
    for (int i = 0; i < 80000; ++i) {
      std::snprintf(key, sizeof key, "%0150d", ascending ? i : 80000 - i);
      ASSERT_EQ(Insert(key, static_cast<uint32_t>(i)), 0) << i;
    }
    auto report = Check();
    EXPECT_EQ(report.entries.size(), 80000u);
    EXPECT_GE(report.rootLevel, ascending ? 9 : 14);
    ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
    fd = std::make_unique<IsiFd>();
  }
}

TEST_F(IsamKeys, OtherDescriptorContinuesAfterTheLastEntryItReturned) {
  data.OpenMode = kModeShared;
  Create(10);
  for (int i = 0; i < 100; i += 2) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0);
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  DataFileDesc otherData;
  otherData.OpenMode = kModeShared;
  auto other = std::make_unique<IsiFd>();
  ASSERT_EQ(IsiOpenIndexFile(*other, &otherData, path.c_str(), kModeShared, 1), 0);
  SetKey(*other, Key10(40));
  ASSERT_EQ(Iread(&otherData, *other), 0);
  // Keys before and after the position arrive from the first descriptor.
  for (int i = 1; i < 100; i += 2) ASSERT_EQ(Insert(Key10(i), static_cast<uint32_t>(i)), 0);
  for (int i = 41; i < 100; ++i) {
    ASSERT_EQ(IreadSeq(&otherData, *other), 0) << i;
    ASSERT_EQ(std::string(reinterpret_cast<char*>(other->Prev.key), 10), Key10(i));
  }
  EXPECT_EQ(IreadSeq(&otherData, *other), -1);
  // A delete by the other descriptor is seen by the first one's next step.
  ASSERT_EQ(Find(Key10(10)), 0);
  SetKey(*other, Key10(11));
  ASSERT_EQ(Idelete(&otherData, *other), 0);
  ASSERT_EQ(IreadSeq(&data, *fd), 0);
  EXPECT_EQ(PrevKey(), Key10(12));
  EXPECT_EQ(IsiCloseIndexFile(*other), 0);
  Check();
}

TEST_F(IsamKeys, KeylessDeleteChecksTheRecordNumber) {
  Create(8);
  ASSERT_EQ(Insert("DUP", 5), 0);
  ASSERT_EQ(Insert("DUP", 6), 0);
  ASSERT_EQ(Insert("DUP", 7), 0);
  // The entry of record 6 is current for the client; another client deletes record 5 meanwhile, so record 6's
  // entry now has the duplicate id that record 7's had.
  SetKey(*fd, "DUP");
  fd->Prev.qDataRecordNo = 6;
  fd->Prev.duplicatID = 1;
  ASSERT_EQ(Idelete_ByKeyAndPosition(&data, *fd), 0);
  auto report = Check();
  ASSERT_EQ(report.entries.size(), 2u);
  EXPECT_EQ(report.entries[0].drn, 5u);
  EXPECT_EQ(report.entries[1].drn, 7u);
  SetKey(*fd, "DUP");
  fd->Prev.qDataRecordNo = 6;
  EXPECT_EQ(IverifyDelete(&data, *fd), -1);
  SetKey(*fd, "NONE");
  EXPECT_EQ(Idelete_ByKeyAndPosition(&data, *fd), kIsiNoKeyPosition);
  SetKey(*fd, "DUP");
  fd->Prev.qDataRecordNo = 7;
  ASSERT_EQ(IverifyDelete(&data, *fd), 0);
  report = Check();
  ASSERT_EQ(report.entries.size(), 1u);
  EXPECT_EQ(report.entries[0].drn, 5u);
}

// Randomised inserts and deletes against a sorted model, with the checker after every batch.
struct RandomCase {
  uint16_t keyLength;
  bool duplicates;
  int alphabet;  // distinct key values drawn from
  int operations;
};

class IsamRandom : public IsiFixture, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(IsamRandom, MatchesSortedModel) {
  const RandomCase c = GetParam();
  Create(c.keyLength, c.duplicates ? 0 : kIsiF1NoDupKeys);
  std::mt19937 rng(c.keyLength * 131 + c.duplicates);
  std::multimap<std::string, uint32_t> model;
  uint32_t nextDrn = 0;
  auto makeKey = [&](int v) {
    std::string k = std::to_string(v * 7919 % 1000003);
    k.insert(0, 7 - std::min<size_t>(7, k.size()), '0');
    k.resize(c.keyLength, static_cast<char>('a' + v % 26));
    return k;
  };
  for (int batch = 0; batch < c.operations / 500; ++batch) {
    for (int op = 0; op < 500; ++op) {
      std::string key = makeKey(static_cast<int>(rng() % c.alphabet));
      bool insert = model.size() < 50 || rng() % 100 < 60;
      if (insert) {
        int r = Insert(key, nextDrn);
        if (!c.duplicates && model.count(key)) {
          ASSERT_EQ(r, kIsiDuplicate);
        } else {
          ASSERT_EQ(r, 0);
          model.emplace(key, nextDrn);
        }
        ++nextDrn;
      } else {
        int r = Delete(key);
        auto it = model.find(key);
        if (it == model.end()) {
          ASSERT_EQ(r, -1);
        } else {
          ASSERT_EQ(r, 0);
          EXPECT_EQ(fd->Prev.qDataRecordNo, it->second);
          model.erase(it);
        }
      }
    }
    auto report = Check();
    ASSERT_TRUE(report.ok());
    ASSERT_EQ(report.entries.size(), model.size());
    size_t i = 0;
    for (const auto& [key, drn] : model) {
      ASSERT_EQ(report.entries[i].key, key);
      ASSERT_EQ(report.entries[i].drn, drn);
      ++i;
    }
  }
  // A full read in both directions gives the model's order (from the start, whatever the last find left).
  fd->Flags2 = static_cast<uint8_t>((fd->Flags2 | kIsiAtStart) & ~(kIsiAtEnd | kIsiOnNext));
  for (const auto& [key, drn] : model) {
    ASSERT_EQ(IreadSeq(&data, *fd), 0);
    ASSERT_EQ(PrevKey(), key);
    ASSERT_EQ(fd->Prev.qDataRecordNo, drn);
  }
  EXPECT_EQ(IreadSeq(&data, *fd), -1);
  for (auto it = model.rbegin(); it != model.rend(); ++it) {
    ASSERT_EQ(IreadPrior(&data, *fd), 0);
    ASSERT_EQ(PrevKey(), it->first);
  }
  EXPECT_EQ(IreadPrior(&data, *fd), -1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, IsamRandom,
                         ::testing::Values(RandomCase{4, true, 300, 4000}, RandomCase{10, false, 3000, 6000},
                                           RandomCase{16, true, 800, 6000}, RandomCase{40, false, 2000, 4000},
                                           RandomCase{150, true, 400, 3000}));

}  // namespace
}  // namespace talfm::testing

namespace talfm::testing {
namespace {

using IsamWalk = IsiFixture;

// A walk from the first key after a find beyond the last key gives every key: the position the find left (after
// the last entry of a sector) does not carry over into the walk.
TEST_F(IsamWalk, WalkFromTheStartAfterAFindBeyondTheLastKeyGivesEveryKey) {
  Create(10);
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "K%08d0", i);
    ASSERT_EQ(Insert(text, static_cast<uint32_t>(i)), 0) << i;
  }
  EXPECT_NE(Find("Z999999999"), 0);
  fd->Flags2 = static_cast<uint8_t>((fd->Flags2 | kIsiAtStart) & ~(kIsiAtEnd | kIsiOnNext));
  int walked = 0;
  while (IreadSeq(&data, *fd) == 0) ++walked;
  EXPECT_EQ(walked, kKeys);
}

}  // namespace
}  // namespace talfm::testing
