#include "replication/rep_file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

using RepFileIoTest = RepFixture;

TEST_F(RepFileIoTest, FullPathOfRelativeAndAbsolutePaths) {
  MakeDir("data");
  ASSERT_EQ(chdir(Path("data").c_str()), 0);
  struct Case {
    const char* input;
    std::string expected;
  } cases[] = {
      {"a/./b/../c", Path("data/a/c")},
      {"../x", Path("x")},
      {"/abs/../y", "/abs/../y"},
      {"a\\b", Path("data/a/b")},
      {"a//b", Path("data/a//b")},
      {"./f", Path("data/f")},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(RepFullPath(c.input, out), 1) << c.input;
    EXPECT_EQ(out, c.expected) << c.input;
  }
  // Never above the root.
  ASSERT_EQ(chdir("/"), 0);
  std::string out;
  EXPECT_EQ(RepFullPath("../../x", out), 1);
  EXPECT_EQ(out, "/x");
  // A path too long for the system is refused, never cut.
  EXPECT_EQ(RepFullPath(std::string(PATH_MAX + 10, 'a').c_str(), out), 0);
}

TEST_F(RepFileIoTest, JoinTurnsBackslashesIntoSlashes) {
  EXPECT_EQ(RepJoinPath("/r\\d", "sub\\f.txt"), "/r/d/sub/f.txt");
}

TEST_F(RepFileIoTest, StatInfoAndDirectoryScan) {
  MakeDir("d");
  MakeDir("d/sub");
  WriteFile("d/f1", "hello");
  ASSERT_EQ(chmod(Path("d/f1").c_str(), 0640), 0);

  RepFindEntry entry;
  ASSERT_EQ(RepFindFirst(Path("d"), "f1", 2, entry, true), 0);
  EXPECT_EQ(entry.Name, "f1");
  EXPECT_EQ(entry.Info.SizeLow, 5u);
  EXPECT_EQ(entry.Info.Attributes, 0x22000000u | 0640u);
  EXPECT_EQ(RepFindFirst(Path("d"), "none", 4, entry, true), 1);
  ASSERT_EQ(RepFindFirst(Path("d"), nullptr, 0, entry, true), 0);
  EXPECT_EQ(entry.Info.Attributes & 0xFF000000u, 0x12000000u);

  std::set<std::string> names;
  int result = RepFindFirst(Path("d"), nullptr, 0, entry, false);
  while (result != 1) {
    EXPECT_EQ(result, 0);
    names.insert(entry.Name);
    if (entry.Name == "sub") EXPECT_EQ(entry.Info.Attributes & 0xF0000000u, kAttrKindDirectory);
    result = RepFindNext(entry);
  }
  EXPECT_EQ(RepFindEndError(), 0);
  RepFindClose();
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "f1", "sub"}));
  EXPECT_EQ(RepFindFirst(Path("missing"), nullptr, 0, entry, false), 1);
}

TEST_F(RepFileIoTest, RenameDirSkipsNamesTaken) {
  MakeDir("r");
  MakeDir("r/sub");
  MakeDir("r/_1_sub");
  EXPECT_EQ(RepRenameDir(Path("r/sub")), 0);
  struct stat st;
  EXPECT_EQ(stat(Path("r/_2_sub").c_str(), &st), 0);
  EXPECT_EQ(stat(Path("r/_1_sub").c_str(), &st), 0);
  EXPECT_NE(stat(Path("r/sub").c_str(), &st), 0);
  EXPECT_EQ(RepRenameDir("nodir"), 1);
}

class RepFileIoFiles : public RepFixture {
 protected:
  void SetUp() override {
    RepFixture::SetUp();
    MakeDir("d");
    RepDirDef def;
    def.Id = 1;
    def.Text = Path("d");
    dir_ = RepAddDir(def, true);
    ASSERT_NE(dir_, nullptr);
    RepFileDef fdef;
    fdef.Id = 2;
    fdef.Name = "f.dat";
    file_ = RepAddFile(dir_, fdef);
    ASSERT_NE(file_, nullptr);
  }
  RepDirRecord* dir_ = nullptr;
  RepFileRecord* file_ = nullptr;
};

TEST_F(RepFileIoFiles, OpenCreateNeedsAnExistingFile) {
  EXPECT_EQ(RepOpenCreate(*file_), -1);
  ASSERT_EQ(RepCreateFile(dir_->Path, "f.dat"), 0);
  ASSERT_GE(RepOpenCreate(*file_), 0);
  EXPECT_EQ(file_->Flags & (kRepFileHeld | kRepFileShared), 0u);
  RepCloseFile(*file_, false);
}

// Private descriptors (no client task can have the file open): write, position, truncate, read, lock, close.
TEST_F(RepFileIoFiles, PrivateWriteTruncateReadAndRestore) {
  WriteFile("d/f.dat", "");
  ASSERT_EQ(chmod(Path("d/f.dat").c_str(), 0444), 0);
  // Making the file writable first is part of the open for writing.
  ASSERT_GE(RepOpenCreate(*file_), 0);
  EXPECT_EQ(RepWriteFile(*file_, "0123456789", 10), 10);
  EXPECT_EQ(RepSeekFile(*file_, 0, 4, true), 0);
  EXPECT_EQ(RepWriteFile(*file_, "xy", 2), 2);
  EXPECT_EQ(RepSeekFile(*file_, 0, 0, false), 0);
  char buffer[16] = {};
  EXPECT_EQ(RepReadFile(*file_, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "0123xy");
  EXPECT_EQ(RepLockFile(*file_), 1);
  EXPECT_TRUE(file_->Flags & kRepFileLocked);
  EXPECT_EQ(RepUnlockFile(*file_), 1);
  EXPECT_FALSE(file_->Flags & kRepFileLocked);
  RepFindEntry stat;
  EXPECT_EQ(RepStatFile(*file_, stat), 0);
  EXPECT_EQ(stat.Info.SizeLow, 6u);

  // Close with restore: mode and times from the record.
  file_->Info.Attributes = 0x22000000u | 0604u;
  file_->Info.ModifyTime = 1000000000;
  file_->Info.AccessTime = 1000000500;
  file_->Flags |= kRepFileApplying;
  EXPECT_EQ(RepCloseFile(*file_, true), 0);
  EXPECT_EQ(file_->Fd, -1);
  EXPECT_EQ(file_->Flags & kRepFileApplying, 0u);
  struct stat st;
  ASSERT_EQ(::stat(Path("d/f.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_atime, 1000000500);
}

// A file opened for applying keeps the primary's permissions, gains only the owner's write bit and never keeps a
// set-id bit; a file the replicator makes is the owner's alone until its close gives it its mode.
TEST_F(RepFileIoFiles, ApplyingKeepsThePrimarysModeWithoutSetIdBits) {
  struct Case {
    uint32_t primaryMode;  // 0: the record has none, the file's own counts
    mode_t onDisk;
    mode_t whileApplying;
  };
  const Case cases[] = {{0640, 0600, 0640}, {04755, 0755, 0755}, {0444, 0444, 0644}, {0, 02750, 0750}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primaryMode);
    WriteFile("d/f.dat", "x");
    ASSERT_EQ(chmod(Path("d/f.dat").c_str(), c.onDisk), 0);
    file_->Info.Attributes = c.primaryMode;
    ASSERT_GE(RepOpenCreate(*file_), 0);
    struct stat st;
    ASSERT_EQ(::stat(Path("d/f.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.whileApplying);
    RepCloseFile(*file_, false);
  }
  ASSERT_EQ(RepCreateFile(dir_->Path, "new.dat"), 0);
  struct stat st;
  ASSERT_EQ(::stat(Path("d/new.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// With the replica flag set the secondary writes through the shared table, so its writes share the file with the
// client tasks: a client handle sees them, and the replication lock excludes a client's lock of the same byte. The
// process flag is the file layer's flag: clients may not write, the replicator's own handle may.
TEST_F(RepFileIoFiles, SharedWritesAndLockOnAReplica) {
  WriteFile("d/f.dat", "abcdef");
  BindFileLayerReplicaFlag(&Process().replica);
  Process().replica.store(1);
  EXPECT_TRUE(FileLayerIsReplica());
  ASSERT_GE(RepOpenCreate(*file_), 0);
  EXPECT_TRUE(file_->Flags & kRepFileShared);
  EXPECT_FALSE(file_->Flags & kRepFileHeld);
  EXPECT_EQ(RepSeekFile(*file_, 0, 2, false), 0);
  EXPECT_EQ(RepWriteFile(*file_, "ZZ", 2), 2);
  EXPECT_EQ(RepSeekFile(*file_, 0, 5, true), 0);
  EXPECT_EQ(ReadFile("d/f.dat"), "abZZe");
  EXPECT_EQ(RepSeekFile(*file_, 0, 1, false), 0);
  char buffer[8] = {};
  EXPECT_EQ(RepReadFile(*file_, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "bZZ");

  ASSERT_EQ(RepLockFile(*file_), 1);
  std::thread client([&] {
    FileHandle h = FileOpenPath(Path("d/f.dat").c_str(), O_RDWR, 0666);
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(LockRange(h, DEFAULT_LOCK_BYTE, 1, true), 0);
    errno = 0;
    EXPECT_EQ(FileWrite(h, "q", 1), -1);
    EXPECT_EQ(errno, EACCES);
    char c;
    EXPECT_EQ(FileRead(h, &c, 1), 1);
    EXPECT_EQ(c, 'a');
    FileClose(h);
  });
  client.join();
  EXPECT_EQ(RepUnlockFile(*file_), 1);
  EXPECT_EQ(RepCloseFile(*file_, false), 0);
  EXPECT_EQ(file_->Flags & kRepFileShared, 0u);
  Process().replica.store(0);
  BindFileLayerReplicaFlag(nullptr);
}

// The primary reads with the table mutex and the file's mutex held: no other task opens or closes a file until the
// replicator closes it.
TEST_F(RepFileIoFiles, HeldOpenExcludesOtherOpens) {
  WriteFile("d/f.dat", "held data");
  WriteFile("d/other", "x");
  ASSERT_GE(RepOpenFile(*file_), 0);
  EXPECT_TRUE(file_->Flags & kRepFileHeld);
  std::atomic<bool> opened{false};
  std::thread client([&] {
    FileHandle h = FileOpenPath(Path("d/other").c_str(), O_RDONLY, 0666);
    opened.store(true);
    FileClose(h);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opened.load());
  char buffer[4] = {};
  EXPECT_EQ(RepSeekFile(*file_, 0, 5, false), 0);
  EXPECT_EQ(RepReadFile(*file_, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "data");
  EXPECT_EQ(RepCloseFile(*file_, false), 0);
  client.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(file_->Flags & kRepFileHeld, 0u);
}

TEST_F(RepFileIoFiles, OpenForReadingWithoutTheSharedTable) {
  WriteFile("d/f.dat", "abc");
  SetFileOpenOnce(false);
  ASSERT_GE(RepOpenFile(*file_), 0);
  EXPECT_EQ(file_->Flags & (kRepFileHeld | kRepFileShared), 0u);
  EXPECT_EQ(RepWriteFile(*file_, "x", 1), -1);  // read-only
  RepCloseFile(*file_, false);
  unlink(Path("d/f.dat").c_str());
  EXPECT_EQ(RepOpenFile(*file_), -1);
  SetFileOpenOnce(true);
  EXPECT_EQ(RepOpenFile(*file_), -1);
  EXPECT_EQ(file_->Flags & kRepFileHeld, 0u);
}

TEST_F(RepFileIoFiles, DeleteAndChmod) {
  WriteFile("d/f.dat", "abc");
  RepFileInfo info;
  info.Attributes = 0x22000000u | 04640u;  // set-user-id never comes from a peer
  EXPECT_EQ(RepChmodFile(dir_->Path, "f.dat", info), 0);
  struct stat st;
  ASSERT_EQ(stat(Path("d/f.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(RepDeleteFile(dir_->Path, "f.dat"), 0);
  EXPECT_NE(stat(Path("d/f.dat").c_str(), &st), 0);
  EXPECT_TRUE(Logged("Replicator will delete file " + Path("d/f.dat")));
}

TEST_F(RepFileIoTest, ControlFileHelpers) {
  std::string path = "ctl.fm";
  int fd = RepOpenControlFile(path, false);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(path, Path("ctl.fm"));
  fd = RepOpenControlFile(path, true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RepWriteControlFile(fd, "abcdefgh", 8), 8);
  EXPECT_EQ(RepSeekControl(fd, 0, 3, true), 0);
  EXPECT_EQ(RepSeekControl(fd, 0, 0, false), 0);
  char buffer[8] = {};
  EXPECT_EQ(RepReadControlFile(fd, buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(RepCloseControlFile(fd), 0);
}

TEST_F(RepFileIoTest, DebugIoLogsOperations) {
  Rep().DebugIo = true;
  EXPECT_EQ(RepCreateFile(root_, "new"), 0);
  EXPECT_TRUE(Logged("Replicator creating file " + Path("new")));
  EXPECT_EQ(RepCreateFile(Path("missing"), "new"), -1);
  EXPECT_TRUE(Logged("Unable create file (2:"));
}

}  // namespace
}  // namespace talfm
