// An in-place SORT replaces its input through the file layer, in the input's own inode, and the merge passes
// work in the run's private temporary files.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fileio/file_change_hooks.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

struct HookLog {
  std::vector<std::string> opened;
  std::map<uint32_t, std::string> ids;
  std::map<std::string, uint64_t> written;  // bytes written per path
};

HookLog& Log() {
  static HookLog log;
  return log;
}

uint32_t OnOpen(const char* path) {
  HookLog& l = Log();
  l.opened.push_back(path);
  uint32_t id = static_cast<uint32_t>(l.opened.size());
  l.ids[id] = path;
  return id;
}
void OnWrite(uint32_t id, uint64_t, uint32_t length, const uint8_t*) { Log().written[Log().ids[id]] += length; }

class InPlaceSort : public UtilityTest {
 protected:
  InPlaceSort() { Log() = HookLog{}; }
  ~InPlaceSort() override { InstallFileChangeHooks(FileChangeHooks{}); }
  void WatchFiles() {
    FileChangeHooks hooks;
    hooks.Open = OnOpen;
    hooks.Write = OnWrite;
    InstallFileChangeHooks(hooks);
  }
};

TEST_F(InPlaceSort, KeepsTheInputsInodeModeOwnerAndLinks) {
  Write("d.txt", "cc\naa\nbb\n");
  ASSERT_EQ(chmod(P("d.txt").c_str(), 0600), 0);
  ASSERT_EQ(link(P("d.txt").c_str(), P("other.txt").c_str()), 0);
  bool root = geteuid() == 0;
  if (root) ASSERT_EQ(chown(P("d.txt").c_str(), 1234, 1235), 0);
  struct stat before;
  ASSERT_EQ(stat(P("d.txt").c_str(), &before), 0);
  WatchFiles();
  ASSERT_EQ(Sort("@d.txt -1-2"), 0) << Messages();
  struct stat after;
  ASSERT_EQ(stat(P("d.txt").c_str(), &after), 0);
  EXPECT_EQ(Read("d.txt"), "aa\nbb\ncc\n");
  EXPECT_EQ(Read("other.txt"), "aa\nbb\ncc\n");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 1235u);
  }
  // The replacement went through the file layer: its hooks saw the input written whole.
  EXPECT_EQ(Log().written[P("d.txt")], 9u);
  EXPECT_FALSE(Exists("dsort.000"));
}

// 16,000 records at the smallest sort memory make 32 trains: two merge passes over the temporary files.
TEST_F(InPlaceSort, MergePassesReuseThePrivateTemporaryFiles) {
  std::string data, sorted;
  for (int i = 16000; i > 0; --i) data += std::to_string(100000 + i) + "\n";
  for (int i = 1; i <= 16000; ++i) sorted += std::to_string(100000 + i) + "\n";
  Write("d.txt", data);
  ASSERT_EQ(mkdir(P("tmp").c_str(), 0755), 0);
  WatchFiles();
  ASSERT_EQ(Sort("-d -m8192 @d.txt,@out.txt,@tmp -1-6"), 0) << Messages();
  bool merged = false;
  for (const std::string& line : Hooks().progress) merged = merged || line.rfind("Merge pass", 0) == 0;
  EXPECT_TRUE(merged);
  EXPECT_EQ(Read("out.txt"), sorted);
  int temporaryOpens = 0;
  for (const std::string& path : Log().opened) {
    if (path.find(P("tmp") + "/dsort") == 0) ++temporaryOpens;
  }
  EXPECT_EQ(temporaryOpens, 2);
  // A verbose run leaves both: still the 0600 files the run made.
  int left = 0;
  if (DIR* d = opendir(P("tmp").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      ASSERT_EQ(stat((P("tmp") + "/" + e->d_name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e->d_name;
      ++left;
    }
    closedir(d);
  }
  EXPECT_EQ(left, 2);
}

}  // namespace
}  // namespace talfm::testing
