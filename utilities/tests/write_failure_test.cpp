// Write failures of SORT and INDEX under a file-size limit: every lost byte reaches the run's result, and an
// in-place SORT never replaces its input with a short output.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

class WriteFailure : public UtilityTest {
 protected:
  // Runs the command in a child process whose files may not grow beyond limit bytes (SIGXFSZ ignored, so the
  // write that crosses the limit comes back short and the next one fails with EFBIG). The child's messages
  // land in messages.out; the result is the run's code.
  int RunLimited(bool sort, const std::string& command, rlim_t limit) {
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      int r = Run(sort, command);
      struct rlimit open = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &open);
      Write("messages.out", Messages());
      _exit(static_cast<uint8_t>(static_cast<int8_t>(r < -128 ? -128 : r)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    childMessages = Read("messages.out");
    if (!WIFEXITED(status)) return 1000;
    return static_cast<int8_t>(static_cast<uint8_t>(WEXITSTATUS(status)));
  }
  std::string childMessages;

  // Records of 100 bytes with keys in descending order.
  static std::string Records(int count) {
    std::string text;
    char line[128];
    for (int i = count; i > 0; --i) {
      std::snprintf(line, sizeof line, "%08d%091d\n", i, 0);
      text += line;
    }
    return text;
  }
};

// The limit lies inside the last buffer of the output: the final flush is the write that fails.
TEST_F(WriteFailure, SortToAnotherFileFailsAndLeavesNoOutput) {
  std::string data = Records(10000);  // 1,000,000 bytes: three full 256 KB buffers and a partial one
  Write("in.txt", data);
  int r = RunLimited(true, "@in.txt,@out.txt -1-8", 900000);
  EXPECT_NE(r, 0) << childMessages;
  // The message names the file and the error of the write that failed.
  EXPECT_NE(childMessages.find("WARNING!  SORT failed writing to file " + P("out.txt") + ".\n"), std::string::npos)
      << childMessages;
  EXPECT_NE(childMessages.find("Errno=27 File too large\n"), std::string::npos) << childMessages;
  EXPECT_EQ(childMessages.find("Start time ="), std::string::npos) << childMessages;
  EXPECT_FALSE(Exists("out.txt"));
  EXPECT_EQ(Read("in.txt"), data);
}

TEST_F(WriteFailure, InPlaceSortKeepsItsInputWhole) {
  std::string data = Records(10000);
  Write("in.txt", data);
  for (rlim_t limit : {rlim_t{900000}, rlim_t{300000}}) {
    SCOPED_TRACE(limit);
    int r = RunLimited(true, "@in.txt -1-8", limit);
    EXPECT_NE(r, 0) << childMessages;
    EXPECT_EQ(Read("in.txt"), data);
  }
}

TEST_F(WriteFailure, IndexFailsAndLeavesNoIndex) {
  Write("in.txt", Records(20000));
  // The index of 20,000 keys takes about 410 KB, the temporary file of their items 360 KB: the limit cuts the
  // index's last blocks.
  int r = RunLimited(false, "@in.txt,@in.ISI -1-8", 390000);
  EXPECT_LT(r, 0) << childMessages;
  EXPECT_NE(childMessages.find("Errno=27 File too large\n"), std::string::npos) << childMessages;
  EXPECT_NE(childMessages.find("WARNING!  INDEX failed writing to file " + P("in.ISI") + ".\n"), std::string::npos)
      << childMessages;
  EXPECT_FALSE(Exists("in.ISI"));
  EXPECT_EQ(childMessages.find("Start time ="), std::string::npos) << childMessages;
}

TEST_F(WriteFailure, WithoutALimitTheSameRunsSucceed) {
  std::string data = Records(10000);
  Write("in.txt", data);
  ASSERT_EQ(RunLimited(true, "@in.txt,@out.txt -1-8", RLIM_INFINITY), 0) << childMessages;
  EXPECT_EQ(Read("out.txt").size(), data.size());
  EXPECT_EQ(Read("out.txt").substr(0, 8), "00000001");
}

// A small file system of its own (tmpfs, 1 MB) in the scratch directory; the tests skip where none can be
// mounted (not root).
class FullFileSystem : public WriteFailure {
 protected:
  std::string mountPoint;
  bool mounted = false;
  FullFileSystem() {
    mountPoint = P("small");
    if (mkdir(mountPoint.c_str(), 0755) == 0 && geteuid() == 0) {
      // A mount namespace of this test process, where it can: the mount goes with the process however it ends.
      if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      mounted = mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
  }
  ~FullFileSystem() override {
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
  }
  std::string S(const std::string& name) const { return mountPoint + "/" + name; }
};

TEST_F(FullFileSystem, InPlaceSortAndRebuildLeaveTheirFilesWhole) {
  if (!mounted) GTEST_SKIP() << "no small file system could be mounted";
  std::string data = Records(6000);  // 600,000 bytes: the sorted copy does not fit beside it
  WriteWholeFile(S("d.txt"), data);
  EXPECT_NE(Sort(S("d.txt") + " -1-8"), 0) << Messages();
  EXPECT_EQ(ReadWholeFile(S("d.txt")), data);
  EXPECT_NE(Messages().find("Errno=28 No space left on device\n"), std::string::npos) << Messages();
  for (unsigned n = 0; n < 3; ++n) FileUnlink(S("dsort.00" + std::to_string(n)).c_str());

  // An index that fits once, but not twice: the rebuild fails and the old index stays.
  std::string small = Records(4000);  // 400,000 bytes of data, an index of about 90 KB
  WriteWholeFile(S("d.txt"), small);
  ASSERT_EQ(Index(S("d.txt") + "," + S("d") + " -1-8"), 0) << Messages();
  std::string index = ReadWholeFile(S("d.ISI"));
  WriteWholeFile(S("filler"), std::string(1048576 - small.size() - index.size() - 60000, 'f'));
  EXPECT_NE(Index(S("d") + " -r"), 0) << Messages();
  EXPECT_EQ(ReadWholeFile(S("d.ISI")), index);
}

// The temporary files fill their file system: the message names the temporary file that the failed write went
// to, and the run leaves no output.
TEST_F(FullFileSystem, ATemporaryFileThatCannotGrowIsNamedInTheMessage) {
  if (!mounted) GTEST_SKIP() << "no small file system could be mounted";
  std::string data = Records(20000);  // 360,000 bytes of sort items in trains of little memory
  Write("in.txt", data);
  struct statvfs fs;
  ASSERT_EQ(statvfs(mountPoint.c_str(), &fs), 0);
  WriteWholeFile(S("filler"), std::string(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize - 100000, 'f'));
  EXPECT_NE(Sort("-m8192 @in.txt,@out.txt,@small -1-8"), 0) << Messages();
  EXPECT_NE(Messages().find("WARNING!  SORT failed writing to file " + S("dsort")), std::string::npos) << Messages();
  EXPECT_NE(Messages().find("Errno=28 No space left on device\n"), std::string::npos) << Messages();
  EXPECT_FALSE(Exists("out.txt"));
  EXPECT_EQ(Read("in.txt"), data);
}

// The new index is built whole, but the old one cannot grow to take it: the old index stays as it was and the
// new one stays under its own name.
TEST_F(FullFileSystem, ARebuildThatCannotTakeTheIndexsPlaceKeepsBoth) {
  if (!mounted) GTEST_SKIP() << "no small file system could be mounted";
  WriteWholeFile(S("d.txt"), Records(6000));
  ASSERT_EQ(Index(S("d.txt") + "," + S("d") + " -1-8"), 0) << Messages();
  size_t newSize = ReadWholeFile(S("d.ISI")).size();
  std::string small = Records(2000);
  WriteWholeFile(S("d.txt"), small);
  ASSERT_EQ(Index(S("d.txt") + "," + S("d") + " -1-8"), 0) << Messages();
  std::string index = ReadWholeFile(S("d.ISI"));
  WriteWholeFile(S("d.txt"), Records(6000));
  struct statvfs fs;
  ASSERT_EQ(statvfs(mountPoint.c_str(), &fs), 0);
  uint64_t space = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  uint64_t want = newSize + (newSize - index.size()) / 2;  // room for the new file, not for the growth
  ASSERT_GT(space, want);
  WriteWholeFile(S("filler"), std::string(space - want, 'f'));
  EXPECT_NE(Index(S("d") + " -r"), 0) << Messages();
  EXPECT_EQ(ReadWholeFile(S("d.ISI")), index);
  EXPECT_NE(Messages().find("The new file is kept as " + S("dsort")), std::string::npos) << Messages();
}

}  // namespace
}  // namespace talfm::testing
