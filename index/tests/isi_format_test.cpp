/*
 * Tests index files at the byte level: both byte orders, the 8.x layout, byte-offset ids, damaged
 * headers, a relocated deleted-record block, and the diagnostic log. The usual path is to build an
 * index through the fixture, close or flush it, read or patch the raw bytes, then open it again
 * with a fresh IsiFd. Closing before patching matters, because the patch must land on a finished
 * file and the next open must read it from disk. The independent checker then confirms what the
 * engine left behind.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "index/isi_log.h"
#include "index/tests/isi_test_support.h"

namespace talfm::testing {
namespace {

using IsiFormat = IsiFixture;

// Spreads the keys so inserts do not arrive in sorted order: 0, 1, 2 give 0, 37, 74, and 28 wraps
// to 36. As 37 and 1000 share no factor, the keys for 0 to 999 are distinct.
std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%08d", i * 37 % 1000);
  return text;
}

TEST_F(IsiFormat, OtherByteOrderOpensChangesAndStaysInItsOrder) {
  Create(8);
  fd->Flags1 |= kIsiReuseDeleted;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Insert(Key(i), static_cast<uint32_t>(i)), 0);
  // Removes 0, 3, ..., 198, which is 67 keys, so 133 remain and the file has a deleted-record list
  // to convert.
  for (int i = 0; i < 200; i += 3) ASSERT_EQ(Delete(Key(i)), 0);
  auto native = Check();
  ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
  ASSERT_TRUE(ConvertIsiFileByteOrder(path));
  auto converted = CheckIsiFile(path);
  ASSERT_TRUE(converted.ok()) << converted.Summary();
  EXPECT_TRUE(converted.swapped);
  EXPECT_EQ(converted.entries.size(), native.entries.size());
  EXPECT_EQ(converted.deletedDrns, native.deletedDrns);

  // A new descriptor starts without the state of the old one, so the reuse flag has to be set
  // again after opening.
  fd = std::make_unique<IsiFd>();
  ASSERT_EQ(IsiOpenIndexFile(*fd, &data, path.c_str(), kModeExclusive, 1), 0);
  EXPECT_TRUE(fd->Swapped());
  fd->Flags1 |= kIsiReuseDeleted;
  ASSERT_EQ(Find(Key(1)), 0);
  EXPECT_EQ(fd->Prev.qDataRecordNo, 1u);
  // These keys start with "N" and cannot collide with the all-digit keys. The record number is
  // left to the engine through kIwriteAllocate, whereas Insert is handed one.
  for (int i = 200; i < 400; ++i) {
    SetKey(*fd, "N" + std::to_string(i));
    fd->Prev.cRecordLength = fd->cbTxtOpSize;
    ASSERT_EQ(Iwrite(&data, *fd, kIwriteAllocate), 0);
  }
  // Removes 1, 4, ..., 199, again 67 keys and none of those deleted earlier. The final count is
  // therefore 133 + 200 - 67 = 266.
  for (int i = 1; i < 200; i += 3) ASSERT_EQ(Delete(Key(i)), 0);
  ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
  auto after = CheckIsiFile(path);
  ASSERT_TRUE(after.ok()) << after.Summary();
  EXPECT_TRUE(after.swapped);
  EXPECT_EQ(after.entries.size(), native.entries.size() + 200 - 67);
  EXPECT_FALSE(after.freeChain.empty() && after.deletedDrns.empty());
}

// Record numbers are spaced 41 apart, since this format addresses records by offset: key 5 must
// come back with 205 after the file is reopened.
TEST_F(IsiFormat, OldFormatCreateGivesTheSmallestFileAndReopens) {
  IsiNewIndex spec = Spec(10);
  spec.oldFormat = true;
  Create(spec);
  std::string bytes = ReadWholeFile(path);
  ASSERT_EQ(bytes.size(), 1536u);
  // Bytes 02 FD are the unswapped 8.x version word 0xFD02 that the checker also accepts.
  EXPECT_EQ(static_cast<uint8_t>(bytes[52]), 0x02);
  EXPECT_EQ(static_cast<uint8_t>(bytes[53]), 0xFD);
  EXPECT_FALSE(fd->NumberMode());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Insert(Key(i), static_cast<uint32_t>(i * 41)), 0);
  Reopen();
  EXPECT_TRUE(fd->OldFormat());
  EXPECT_TRUE(data.FlagsF & kFlagFIndex8x);
  ASSERT_EQ(Find(Key(5)), 0);
  EXPECT_EQ(fd->Prev.qDataRecordNo, 5u * 41);
  // The record count is not compared, as the checker takes none from an 8.x header.
  auto report = Check(false);
  EXPECT_TRUE(report.oldFormat);
  EXPECT_EQ(report.entries.size(), 100u);
}

// The index is created with CR LF and only the version bytes are patched, to 01 FE. LF after
// opening can therefore come only from the version word, not from the stored terminator bits.
TEST_F(IsiFormat, OldFormatLfVersionReadsAsLfAndIsWrittenBackCurrent) {
  IsiNewIndex spec = Spec(10);
  spec.oldFormat = true;
  spec.terminatorKind = kTermCrLf;
  Create(spec);
  ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
  std::string bytes = ReadWholeFile(path);
  bytes[52] = 0x01;
  bytes[53] = static_cast<char>(0xFE);
  WriteWholeFile(path, bytes);
  fd = std::make_unique<IsiFd>();
  ASSERT_EQ(IsiOpenIndexFile(*fd, &data, path.c_str(), kModeExclusive, 1), 0);
  // The terminator kind sits in the top two bits of the flag byte, hence the shift by 6.
  EXPECT_EQ(fd->Control[isih::kFlag1] >> 6, kTermLf);
  ASSERT_EQ(Insert("X", 0), 0);
  ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
  bytes = ReadWholeFile(path);
  EXPECT_EQ(static_cast<uint8_t>(bytes[52]), 0x02);
  EXPECT_EQ(static_cast<uint8_t>(bytes[53]), 0xFD);
  // After closing, the version word is the current one again, so the terminator now has to be
  // carried by the flag byte itself.
  EXPECT_EQ(static_cast<uint8_t>(bytes[54]) >> 6, 2);
}

// In byte mode the root has two ids, 4 in the freshly created descriptor and 512 after reopening.
// Both stand for the sector at offset 1024, where the entries must be found.
TEST_F(IsiFormat, ByteModeWritesRootAndDdrHeadAtTheirPlaces) {
  Create(Spec(10, 40, kIsiF1Variable | kIsiF1StoreAtEnd));
  EXPECT_FALSE(fd->NumberMode());
  EXPECT_EQ(fd->RootId, 4u);
  ASSERT_EQ(Insert("A", 0), 0);
  ASSERT_EQ(Insert("B", 41), 0);
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  std::string bytes = ReadWholeFile(path);
  // Both entries fit in the root, so the file is still just its control area.
  ASSERT_EQ(bytes.size(), 2048u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1024 + 500]), 2);
  // The key follows the 12 bytes of numbers at the start of an entry.
  EXPECT_EQ(bytes.substr(1024 + 12, 1), "A");
  // The records are 41 bytes apart, so after the one at 41 the next free position is 41 + 41 = 82.
  EXPECT_EQ(IsiGet32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), isih::kNextSeqDRN), 82u);
  Reopen();
  EXPECT_EQ(fd->RootId, 512u);
  ASSERT_EQ(Find("B"), 0);
  EXPECT_EQ(fd->Prev.qDataRecordNo, 41u);
}

// One damaged header: the bytes written over a good file at offset, and the error that opening it
// must return.
struct BadHeader {
  const char* name;
  size_t offset;
  std::vector<uint8_t> bytes;
  ErrorCode code;
};

class IsiBadHeader : public IsiFixture, public ::testing::WithParamInterface<BadHeader> {};

// Each case starts from its own good file, so the patched bytes are the sole reason for the
// refusal. A refused open must also leave no handle in the descriptor.
TEST_P(IsiBadHeader, IsRefusedAtOpen) {
  Create(8);
  ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
  std::string bytes = ReadWholeFile(path);
  for (size_t i = 0; i < GetParam().bytes.size(); ++i) bytes[GetParam().offset + i] = static_cast<char>(GetParam().bytes[i]);
  WriteWholeFile(path, bytes);
  fd = std::make_unique<IsiFd>();
  EXPECT_EQ(IsiOpenIndexFile(*fd, &data, path.c_str(), kModeExclusive, 1), GetParam().code);
  EXPECT_FALSE(fd->IsiHandle);
}

// Numbers are patched low byte first. The key length cases lie just outside the range 1 to 152,
// segment_sum makes the first segment 7 bytes of an 8-byte key, and root_count claims 200 entries
// where a sector takes 500 / 20 = 25.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsiBadHeader,
    ::testing::Values(BadHeader{"version", 4, {0x12, 0x34}, MakeError('I', 0x15)},
                      BadHeader{"os_type", 7, {0x09}, MakeError('I', 0x20)},
                      BadHeader{"sector_size", 7, {0x03}, MakeError('I', 0x20)},
                      BadHeader{"key_length_zero", 10, {0, 0}, MakeError('I', 0x20)},
                      BadHeader{"key_length_long", 10, {153, 0}, MakeError('I', 0x20)},
                      BadHeader{"segment_sum", 114, {7, 0}, MakeError('I', 0x20)},
                      BadHeader{"segment_past_record", 112, {39, 0}, MakeError('I', 0x20)},
                      BadHeader{"selection_kind", 64, {1, 0, 0x33, 'x'}, MakeError('I', 0x20)},
                      BadHeader{"root_count", 1024 + 500, {200}, MakeError('I', 0x20)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsiFormat, BuilderFileWithEmptyHeadTakesNewRecords) {
  Create(8);
  fd->Flags1 |= kIsiReuseDeleted;
  for (int i = 0; i < 130; ++i) ASSERT_EQ(Insert("K" + std::to_string(i), static_cast<uint32_t>(i)), 0);
  // A DDR sector holds at most 126 numbers, so this many deletions fill the head exactly.
  for (int i = 0; i < 126; ++i) ASSERT_EQ(Delete("K" + std::to_string(i)), 0);
  ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
  // Move the full head to a sector of its own and name it in DDRSector, as the index builder leaves it.
  std::string bytes = ReadWholeFile(path);
  // The copy is appended at the end of the file, so its sector number is the old file size divided
  // by 512.
  uint32_t block = static_cast<uint32_t>(bytes.size() / 512);
  bytes += bytes.substr(1536, 512);
  // The zero bytes make the count 0, and the four FF bytes at 504 end the chain.
  std::string emptyHead(512, '\0');
  emptyHead[504] = emptyHead[505] = emptyHead[506] = emptyHead[507] = '\xFF';
  bytes.replace(1536, 512, emptyHead);
  // Stores the block's number low byte first in the header's DDR field at offset 16.
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<char>(block >> (8 * i));
  WriteWholeFile(path, bytes);
  fd = std::make_unique<IsiFd>();
  ASSERT_EQ(IsiOpenIndexFile(*fd, &data, path.c_str(), kModeExclusive, 1), 0);
  fd->Prev.cRecordLength = fd->cbTxtOpSize;
  // Record 125 was deleted last and is handed out first, which leaves 125 of the 126 numbers in
  // the list.
  EXPECT_EQ(AllocateDRN(*fd), 125);
  auto report = Check();
  EXPECT_EQ(report.deletedDrns.size(), 125u);
  // The builder's block went to the free chain.
  EXPECT_NE(std::find(report.freeChain.begin(), report.freeChain.end(), block), report.freeChain.end());
}

// Gives each test a log directory of its own. The path must be in the configuration before
// IsiLogInit runs, and it is removed again afterwards so later tests do not inherit it.
class IsiLog : public IsiFixture {
 protected:
  ScratchDir logDir;
  void SetUp() override {
    FakeConfig()["KOB_ISILOGPATH"] = logDir.path();
    IsiLogInit();
  }
  void TearDown() override {
    IsiLogClose(false);
    FakeConfig().erase("KOB_ISILOGPATH");
  }
  int LogFiles() {
    int n = 0;
    DIR* d = opendir(logDir.path().c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
  // The log is named after the process id in hex with at least four digits: process 300 writes
  // 012c.log.
  std::string LogText() {
    char name[32];
    std::snprintf(name, sizeof name, "/%4.4x.log", static_cast<unsigned>(getpid()));
    return ReadWholeFile(logDir.path() + name);
  }
};

TEST_F(IsiLog, FailedSectorReadWritesOneEntryWithTheSectorDump) {
  task.context.OptionFlags |= kOptIsiDiagnostics;
  Create(10);
  // A sector takes 20 entries with this key length, so 30 keys force the root to split and create
  // leaves outside the control area.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Insert(Key(i), static_cast<uint32_t>(i)), 0);
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  // Corrupt the count of the first leaf (sector 4).
  std::string bytes = ReadWholeFile(path);
  // A leaf that is not the root may not be empty. The patched byte is at 500, the 0x1f4 the log
  // must name, in the sector at 2048, its LFA 0x800.
  bytes[2048 + 500] = 0;
  WriteWholeFile(path, bytes);
  // Reopening makes the lookup read the patched sector from the file instead of using one held in
  // memory.
  Reopen();
  // Cleared so that the ENOTDIR seen below must come from the failed lookup.
  task.errnoValue = 0;
  task.context.ExtendedErrorText[0] = 0;
  EXPECT_EQ(Find(Key(0)), MakeError('I', 0x58));
  EXPECT_EQ(task.errnoValue, ENOTDIR);
  IsiLogClose(true);
  std::string log = LogText();
  EXPECT_NE(log.find("=============================================================\r\nDate: "), std::string::npos);
  EXPECT_NE(log.find("FileName                     = '" + path + "'\r\n"), std::string::npos);
  EXPECT_NE(log.find("cKeysPerSector               = '20'\r\n"), std::string::npos);
  EXPECT_NE(log.find("qStack[13]                   = '0x00000000'\r\n"), std::string::npos);
  EXPECT_NE(log.find("ReadTreeSector: (Function)\r\n  Error='I58'\r\n  LFA=0x00000800  Verify Error: 11\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("  Bad Data Offset=0x1f4\r\n  Sector Data=\r\n"), std::string::npos);
  EXPECT_NE(log.find("IsamReadKey: (Function.3.)\r\nIread: (Function.2.)\r\n"), std::string::npos);
  // The dump: 32 lines of 16 bytes.
  EXPECT_NE(log.find("00 00 00 00 00 00 00 00   00 00 00 00 00 00 00 00   ................\r\n"),
            std::string::npos);
  // The search starts beyond the separator that opens the first entry, so a second entry would be
  // found by its own separator.
  EXPECT_EQ(log.find("=====", 70), std::string::npos);  // one entry
}

TEST_F(IsiLog, OptionOffWritesNothingAndRunsNoCheck) {
  Create(10);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Insert(Key(i), static_cast<uint32_t>(i)), 0);
  ASSERT_EQ(IsamFlushBuffers(*fd), 0);
  std::string bytes = ReadWholeFile(path);
  bytes[2048 + 500] = 0;  // an empty leaf passes without the check
  WriteWholeFile(path, bytes);
  Reopen();
  // With the same damage as in the previous test, the lookup just ends as "not found" instead of
  // returning an I58 error.
  EXPECT_EQ(Find(Key(0)), -1);
  EXPECT_EQ(LogFiles(), 0);
}

// An empty root is valid, unlike an empty leaf, so neither the lookup nor the sequential read may
// write a log entry.
TEST_F(IsiLog, EmptyIndexPassesTheCheckAndDirectoryGetsItsSlash) {
  task.context.OptionFlags |= kOptIsiDiagnostics;
  Create(10);
  Reopen();
  EXPECT_EQ(Find("X"), -1);
  fd->Flags2 |= kIsiAtStart;
  EXPECT_EQ(IreadSeq(&data, *fd), -1);
  EXPECT_EQ(LogFiles(), 0);
  ASSERT_EQ(IsiLogReport(fd.get(), "Test: (Function.1.)\r\n", kIsiLogEntryNoDump), 0);
  EXPECT_EQ(std::string(IsiLogFileName()).rfind(logDir.path() + "/", 0), 0u);
  IsiLogClose(false);
  std::string log = LogText();
  EXPECT_NE(log.find("IsiHandle                    = '0x"), std::string::npos);
  // The entry without a dump still prints the handle but leaves out descriptor fields such as the
  // spin counter.
  EXPECT_EQ(log.find("qSpinCntr"), std::string::npos);
  EXPECT_NE(log.find("Test: (Function.1.)\r\n"), std::string::npos);
}

// The log's name is fixed: a symbolic link put in its place is not followed (the file it names stays as it was),
// and the log never grows past its cap.
TEST_F(IsiLog, NeverFollowsALinkAndStaysUnderItsCap) {
  task.context.OptionFlags |= kOptIsiDiagnostics;
  char name[32];
  std::snprintf(name, sizeof name, "/%4.4x.log", static_cast<unsigned>(getpid()));
  const std::string logPath = logDir.path() + name;
  ScratchDir elsewhere;
  const std::string victim = elsewhere / "victim";
  WriteWholeFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), logPath.c_str()), 0);
  // The report must fail outright, and the linked file must keep its text.
  EXPECT_NE(IsiLogReport(nullptr, "Test: (Function.1.)\r\n", kIsiLogEntryNoDump), 0);
  EXPECT_EQ(ReadWholeFile(victim), "precious");
  // Removes the link so that the second half can create a regular log under the same name.
  ASSERT_EQ(unlink(logPath.c_str()), 0);

  const std::string entry(64 * 1024, 'x');
  uint64_t written = 0;
  // Writes twice the cap in 64 KiB entries, so the limit is certain to be reached. The size is
  // checked after each entry, because a check at the end alone could miss a moment above the cap.
  while (written < 2 * kIsiLogMaxBytes) {
    ASSERT_EQ(IsiLogReport(nullptr, entry.c_str(), 0), 0);
    written += entry.size();
    struct stat st;
    ASSERT_EQ(stat(logPath.c_str(), &st), 0);
    ASSERT_LE(static_cast<uint64_t>(st.st_size), kIsiLogMaxBytes);
  }
  IsiLogClose(false);
  // The last entry is whole in the file.
  EXPECT_NE(LogText().find(entry), std::string::npos);
}

}  // namespace
}  // namespace talfm::testing
