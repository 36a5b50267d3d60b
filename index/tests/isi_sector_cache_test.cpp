// The sector cache of an ISI descriptor: keyed and sequential reads served from it stay right after another
// process changed the index under it (splits and deletes move keys between sectors); the writes of an exclusively
// open index that wait in it reach the file as the same bytes as writes made at once.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "index/tests/isi_test_support.h"

namespace talfm::testing {
namespace {

using IsiSectorCache = IsiFixture;

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%08d0", i);
  return text;
}
std::string Between(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%08d5", i);
  return text;
}

TEST_F(IsiSectorCache, ReadsAfterAnotherProcessChangedTheIndexFindWhatIsThere) {
  Create(10);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(Insert(Key(i), static_cast<uint32_t>(i)), 0) << i;
  data.OpenMode = kModeShared;
  Reopen(kModeShared);
  // Every key read once: the interior sectors are cached now.
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(Find(Key(i)), 0) << i;
  EXPECT_FALSE(fd->SectorCache.empty());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process: keys between the old ones split every sector; a third of the old keys go.
    IsiFd other;
    if (IsiOpenIndexFile(other, &data, path.c_str(), kModeShared, 1) != 0) _exit(1);
    for (int i = 0; i < 4000; ++i) {
      SetKey(other, Between(i));
      other.Prev.qDataRecordNo = static_cast<uint32_t>(10000 + i);
      other.Prev.cRecordLength = other.cbTxtOpSize;
      if (Iwrite(&data, other, 0) != 0) _exit(2);
    }
    for (int i = 0; i < 4000; i += 3) {
      SetKey(other, Key(i));
      if (Idelete(&data, other) != 0) _exit(3);
    }
    if (IsamFlushBuffers(other) != 0 || IsiCloseIndexFile(other) != 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (int i = 0; i < 4000; ++i) {
    EXPECT_EQ(Find(Between(i)), 0) << Between(i);
    if (i % 3 == 0) EXPECT_NE(Find(Key(i)), 0) << Key(i);
    else EXPECT_EQ(Find(Key(i)), 0) << Key(i);
  }
  // The leaves are cached now as well. A second writer only changes entries inside leaves (no split, no sector
  // freed): keyed reads and a walk in key order must see its change, not the cached leaves.
  EXPECT_GT(fd->SectorCache.size(), 200u);
  child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    IsiFd other;
    if (IsiOpenIndexFile(other, &data, path.c_str(), kModeShared, 1) != 0) _exit(1);
    for (int i = 0; i < 4000; i += 7) {
      SetKey(other, Between(i));
      if (Idelete(&data, other) != 0) _exit(3);
    }
    if (IsamFlushBuffers(other) != 0 || IsiCloseIndexFile(other) != 0) _exit(4);
    _exit(0);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::set<std::string> expected;
  for (int i = 0; i < 4000; ++i) {
    if (i % 7 == 0) EXPECT_NE(Find(Between(i)), 0) << Between(i);
    else EXPECT_EQ(Find(Between(i)), 0) << Between(i);
    if (i % 7 != 0) expected.insert(Padded(Between(i)));
    if (i % 3 != 0) expected.insert(Padded(Key(i)));
  }
  fd->Flags2 = static_cast<uint8_t>((fd->Flags2 | kIsiAtStart) & ~(kIsiAtEnd | kIsiOnNext));
  std::vector<std::string> walked;
  while (IreadSeq(&data, *fd) == 0) walked.push_back(PrevKey());
  EXPECT_EQ(walked, std::vector<std::string>(expected.begin(), expected.end()));
  Check(false);
}

// An exclusively open index keeps its sector writes in the cache until a flush. Whatever the order of the
// inserts and deletes, the file then holds the bytes that a descriptor writing every sector at once (a shared
// open) leaves, and passes the checker.
TEST_F(IsiSectorCache, WrittenBackIndexHasTheBytesOfAWrittenThroughOne) {
  struct Case {
    const char* name;
    int order;  // 0 ascending, 1 descending, 2 random
    bool prealloc;
  };
  const Case cases[] = {{"ascending", 0, false}, {"descending", 1, false}, {"random", 2, false},
                        {"ascending, sectors in blocks", 0, true}, {"random, sectors in blocks", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> order(3000);
    for (int i = 0; i < 3000; ++i) order[i] = c.order == 1 ? 2999 - i : i;
    if (c.order == 2) std::shuffle(order.begin(), order.end(), std::mt19937(11));
    std::vector<int> deletes;
    for (int i = 0; i < 3000; i += 3) deletes.push_back(i);
    std::shuffle(deletes.begin(), deletes.end(), std::mt19937(12));

    // The same operations on one index per mode.
    auto build = [&](const std::string& file, uint8_t mode) {
      DataFileDesc d;
      d.OpenMode = mode;
      IsiFd f;
      IsiNewIndex spec = Spec(10);
      spec.prealloc = c.prealloc;
      ASSERT_EQ(IsiCreateIndexFile(f, file.c_str(), spec, mode), 0);
      if (c.prealloc) f.Flags2 |= kIsiPrealloc;
      auto put = [&](const std::string& key, uint32_t drn) {
        SetKey(f, key);
        f.Prev.qDataRecordNo = drn;
        f.Prev.cRecordLength = f.cbTxtOpSize;
        return Iwrite(&d, f, 0);
      };
      for (int i : order) ASSERT_EQ(put(Key(i), static_cast<uint32_t>(i)), 0) << i;
      for (int i : deletes) {
        SetKey(f, Key(i));
        ASSERT_EQ(Idelete(&d, f), 0) << i;
      }
      // Keys into the gaps the deletes left, and duplicates of kept keys.
      for (int i = 0; i < 3000; i += 5) ASSERT_EQ(put(Between(i), static_cast<uint32_t>(5000 + i)), 0) << i;
      for (int i = 1; i < 3000; i += 9) ASSERT_EQ(put(Key(i), static_cast<uint32_t>(9000 + i)), 0) << i;
      if (mode == kModeExclusive) EXPECT_GT(f.SectorCache.DirtyCount(), 0u);
      ASSERT_EQ(IsiCloseIndexFile(f), 0);
    };
    std::string through = dir / "through.isi";
    build(path, kModeExclusive);
    build(through, kModeShared);
    EXPECT_EQ(ReadWholeFile(path), ReadWholeFile(through));
    IsiCheckReport report = CheckIsiFile(path);
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(report.entries.size(), 3000u - deletes.size() + 600u + 334u);
  }
}

// The descriptor's own splits and deletes keep what it cached in step with the file.
TEST_F(IsiSectorCache, OwnWritesKeepTheCacheRight) {
  Create(10);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Insert(Key(i), static_cast<uint32_t>(i)), 0) << i;
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Find(Key(i)), 0) << i;
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(Insert(Between(i), static_cast<uint32_t>(5000 + i)), 0) << i;
  for (int i = 0; i < 3000; i += 2) ASSERT_EQ(Delete(Key(i)), 0) << i;
  for (int i = 0; i < 3000; ++i) {
    EXPECT_EQ(Find(Between(i)), 0) << i;
    if (i % 2 == 0) EXPECT_NE(Find(Key(i)), 0) << i;
    else EXPECT_EQ(Find(Key(i)), 0) << i;
  }
  Check();
}

}  // namespace
}  // namespace talfm::testing
