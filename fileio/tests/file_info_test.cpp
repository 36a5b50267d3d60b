/*
 * Checks how errno values become error codes and how a file's mode, size and times travel through
 * a RepFileInfo. The errno tests first feed a value and a transaction level straight to the
 * mapping, then go through the calling task's own errno and level. The attribute tests build words
 * from modes, then read and apply them on a real scratch file, using fstat or stat to confirm what
 * reached the disk.
 */
#include "fileio/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "fileio/tests/test_support.h"

namespace talfm {
namespace {

TEST(MapErrno, Table) {
  struct Case {
    int errnoValue;
    uint8_t txLevel;
    const char* expected;
  };
  // The level matters only for some values: 104 gives I80 at level 0 but I27 at level 1, while
  // ENOENT gives I03 at both.
  const Case cases[] = {
      {ENOENT, 0, "I03"}, {EIO, 0, "I08"},     {EFBIG, 0, "I08"},   {ENOSPC, 0, "I08"},   {EBADF, 0, "I05"},
      {EACCES, 0, "I10"}, {EROFS, 0, "I10"},   {ENOTDIR, 0, "I11"}, {EISDIR, 0, "I11"},   {ENFILE, 0, "I06"},
      {EMFILE, 0, "I06"}, {EPERM, 0, "I80"},   {EINVAL, 0, "I80"},  {31, 0, "I80"},      {104, 0, "I80"},
      {104, 1, "I27"},    {101, 3, "I27"},     {100, 1, "I80"},     {ENOENT, 1, "I03"},   {ENOSPC, 2, "I08"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatErrorCode(MapErrnoValue(c.errnoValue, c.txLevel)), c.expected)
        << "errno " << c.errnoValue << " level " << int(c.txLevel);
  }
}

TEST(MapErrno, ReadsErrnoAndTheTasksTransactionLevel) {
  // errno is per thread, so the values set here stay out of the main test thread.
  std::thread([] {
    testing::BoundTask task;
    errno = 104;
    EXPECT_EQ(FormatErrorCode(MapErrno()), "I80");
    EXPECT_EQ(task.errnoValue, 104);  // the extended error number is stored through the slot
    task.context.TxLevel = 1;
    // Set again because the calls since the first assignment may have changed errno.
    errno = 104;
    EXPECT_EQ(FormatErrorCode(MapErrno()), "I27");
    SetTaskErrno(ENOSPC);
    EXPECT_EQ(task.errnoValue, ENOSPC);
    EXPECT_EQ(FormatErrorCode(MapErrno()), "I08");
  }).join();
}

TEST(FileAttributes, AttributeWordByKind) {
  EXPECT_EQ(AttributeWordFromMode(S_IFDIR | 0755), 0x12000000u | 0755u);
  EXPECT_EQ(AttributeWordFromMode(S_IFREG | 0644), 0x22000000u | 0644u);
  // Mode 0444 adds the bit 0x00020000, which 0644 above does not get.
  EXPECT_EQ(AttributeWordFromMode(S_IFREG | 0444), 0x22000000u | 0x00020000u | 0444u);
  EXPECT_EQ(AttributeWordFromMode(S_IFIFO | 0600), 0x02000000u | 0600u);
}

TEST(FileAttributes, ReadAndApply) {
  testing::ScratchDir dir;
  std::string path = dir / "info.dat";
  testing::WriteWholeFile(path, std::string(300, 'x'));
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  RepFileInfo info;
  ASSERT_EQ(GetFileAttr(fd, info), 0);
  EXPECT_EQ(info.SizeLow, 300u);
  EXPECT_EQ(info.SizeHigh, 0u);
  EXPECT_EQ(info.Attributes & 0xF0000000u, kAttrKindRegular);

  // The mode comes from the word, without set-user-id and set-group-id.
  info.Attributes = kAttrKindRegular | kAttrUnixMode | 06751;
  ASSERT_EQ(SetFileModeFromAttr(fd, info), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // 06751 less the 06000 bits leaves 0751.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  info.AccessTime = 1000000000;
  info.ModifyTime = 1200000000;
  EXPECT_EQ(SetFileTimesFromAttr(path.c_str(), info), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_atime, 1000000000);
  // A word without the Unix-mode marker carries no mode: the file keeps its own.
  info.Attributes = kAttrKindRegular | 0;
  ASSERT_EQ(SetFileModeFromAttr(fd, info), 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Times that cannot be set are a failure.
  EXPECT_EQ(SetFileTimesFromAttr((dir / "missing").c_str(), info), -1);

  // "Writable" is 0666 less the process's umask, by path and by descriptor.
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    mode_t old = umask(mask);
    EXPECT_EQ(ProcessUmask(), mask);
    // Starting from 0400 means the expected mode can only come from the call under test; fchmod
    // itself ignores the umask.
    ASSERT_EQ(fchmod(fd, 0400), 0);
    EXPECT_EQ(SetFileWritable(path.c_str()), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Mask 022 gives 0644, 077 gives 0600 and 0 gives 0666.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    ASSERT_EQ(fchmod(fd, 0400), 0);
    EXPECT_EQ(SetFileWritable(fd), 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    // The umask belongs to the whole process, so the old one is put back for later tests.
    umask(old);
  }
  close(fd);
  // Nothing has reopened the descriptor number, so reading its attributes must fail.
  EXPECT_EQ(GetFileAttr(fd, info), -1);
}

}  // namespace
}  // namespace talfm
