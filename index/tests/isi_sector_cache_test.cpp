// The interior sector cache of an ISI descriptor: keyed reads served from it stay right after another process
// changed the index under it (splits and deletes move keys between interior sectors).
#include <sys/wait.h>
#include <unistd.h>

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
  Check(false);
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
