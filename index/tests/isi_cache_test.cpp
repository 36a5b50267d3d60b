// The sector table of an ISI descriptor on its own: what it keeps, forgets and owes the file against a plain map,
// and what a full table still takes.
#include "index/isi_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace talfm {
namespace {

std::vector<uint8_t> Image(uint64_t place, uint8_t serial) {
  std::vector<uint8_t> image(kIsiSectorSize, serial);
  std::memcpy(image.data(), &place, sizeof place);
  return image;
}

TEST(IsiSectorTable, KeepsForgetsAndOwesWhatAMapDoes) {
  IsiSectorCache cache;
  struct Entry {
    uint8_t serial;
    bool dirty;
  };
  std::map<uint64_t, Entry> model;
  std::mt19937 rng(5);
  for (int step = 0; step < 60000; ++step) {
    const uint64_t place = rng() % 6000;
    switch (rng() % 8) {
      case 0: {  // a range written over
        const uint64_t last = place + rng() % (rng() % 4 == 0 ? 3000 : 20);
        cache.Forget(place, last);
        model.erase(model.lower_bound(place), model.upper_bound(last));
        break;
      }
      case 1:
        cache.MarkClean(place);
        if (model.count(place)) model[place].dirty = false;
        break;
      case 2:
        if (rng() % 50 == 0) {
          cache.Clear();
          model.clear();
        }
        break;
      default: {
        const uint8_t serial = static_cast<uint8_t>(rng());
        const bool dirty = rng() % 3 == 0;
        ASSERT_TRUE(cache.Put(place, Image(place, serial).data(), dirty, rng() % 2 == 0));
        model[place] = {serial, dirty};
      }
    }
    if (step % 1000 != 0) continue;
    ASSERT_EQ(cache.size(), model.size()) << step;
    std::vector<uint64_t> dirty;
    for (uint64_t p = 0; p < 9100; ++p) {
      const uint8_t* got = cache.Find(p);
      auto it = model.find(p);
      ASSERT_EQ(got != nullptr, it != model.end()) << step << " place " << p;
      if (!got) continue;
      ASSERT_EQ(std::memcmp(got, Image(p, it->second.serial).data(), kIsiSectorSize), 0) << step << " place " << p;
      ASSERT_EQ(cache.IsDirty(p), it->second.dirty);
      if (it->second.dirty) dirty.push_back(p);
    }
    ASSERT_EQ(cache.DirtyPlaces(), dirty) << step;
    ASSERT_EQ(cache.DirtyCount(), dirty.size()) << step;
  }
}

// A table at its limit refuses further leaves; an interior sector takes the place of a clean leaf, never of a
// sector the file does not hold yet.
TEST(IsiSectorTable, FullTableGivesOnlyCleanLeavesUpForInteriorSectors) {
  IsiSectorCache cache;
  const std::vector<uint8_t> image = Image(0, 1);
  uint64_t place = 0;
  while (cache.Put(place, image.data(), true, false)) ++place;
  ASSERT_EQ(place, IsiSectorCache::kPerFileLimit);
  EXPECT_FALSE(cache.Put(place, image.data(), false, true));  // every leaf is owed to the file
  for (uint64_t p = 0; p < 100; ++p) cache.MarkClean(p);
  EXPECT_FALSE(cache.Put(place + 1, image.data(), false, false));
  EXPECT_TRUE(cache.Put(place + 2, image.data(), false, true));
  EXPECT_NE(cache.Find(place + 2), nullptr);
  EXPECT_EQ(cache.size(), IsiSectorCache::kPerFileLimit);
  EXPECT_EQ(cache.DirtyCount(), IsiSectorCache::kPerFileLimit - 100);
  int cleanLeft = 0;
  for (uint64_t p = 0; p < 100; ++p) cleanLeft += cache.Find(p) != nullptr;
  EXPECT_EQ(cleanLeft, 99);
  // What the table holds is also its share of the process's sectors: a released table gives it back.
  cache.Release();
  IsiSectorCache other;
  EXPECT_TRUE(other.Put(0, image.data(), false, false));
}

}  // namespace
}  // namespace talfm
