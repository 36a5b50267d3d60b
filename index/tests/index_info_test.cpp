// The index information slots that the index engine registers, over ISI and AAM pairs opened through the engines:
// index file name, ISI control area, format bits, AAM stored text and extension size, reopen of the index.
#include "index/index_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fileio/tests/record_test_support.h"
#include "fileio/txt_open.h"
#include "index/aam_ops.h"
#include "index/isi_fd.h"
#include "index/isi_file.h"
#include "index/isi_records.h"
#include "index/tests/aam_test_support.h"

namespace talfm::testing {
namespace {

constexpr uint16_t kKey = 10;
constexpr uint16_t kRecord = 40;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint32_t AreaU32(const uint8_t* area, size_t offset) {
  uint32_t v = 0;
  ByteView(area, kIsiControlAreaBytes).GetU32(offset, v);
  return v;
}

// One ISI pair of the calling task; a test that unlinks the index descriptor closes the data file itself.
struct IsiPair {
  std::unique_ptr<IsiFd> fd = std::make_unique<IsiFd>();
  DataFileDesc d;
  IsiPair() { d.IndexDesc = fd.get(); }
  ~IsiPair() {
    if (d.IndexDesc && (fd->IsiHandle || d.Handle)) FhCloseI(&d, kIsiCloseNormal);
    else if (d.Handle || d.RecordBuffer || d.Name) TxtReleaseFd(&d);
  }
  ErrorCode Create(const std::string& data, const std::string& index, uint32_t extraFlags = 0) {
    d.RecordLength = kRecord;
    d.FlagsA |= kFlagAFixedRecords;
    fd->SetH16(isih::kKeySegment, 0);
    fd->SetH16(isih::kKeySegment + 2, kKey);
    return FhPrepNoSpecI(&d, data.c_str(), index.c_str(), kOpenAskLf | kOpenModeExclusive | extraFlags, kKey);
  }
  ErrorCode Write(const std::string& record) {
    return FhWriteI(&d, nullptr, 0, Items(record));
  }
};

class IndexInfo : public ::testing::Test {
 protected:
  ScratchDir dir;
  RecordTask task;
  IndexInfoHooks hooks;
  IndexInfo() {
    InstallIndexHooks();
    hooks = GetIndexInfoHooks();
  }
};

TEST_F(IndexInfo, EverySlotOfTheEngineIsRegistered) {
  EXPECT_NE(hooks.IndexFileName, nullptr);
  EXPECT_NE(hooks.IsiControlArea, nullptr);
  EXPECT_NE(hooks.IndexFormatBits, nullptr);
  EXPECT_NE(hooks.AamStoredText, nullptr);
  EXPECT_NE(hooks.AamExtensionSize, nullptr);
  EXPECT_NE(hooks.ReopenIndex, nullptr);
  // A plain text descriptor has no index.
  DataFileDesc plain;
  uint8_t area[kIsiControlAreaBytes];
  EXPECT_EQ(hooks.IndexFileName(&plain), nullptr);
  EXPECT_LT(hooks.IsiControlArea(&plain, false, area, sizeof area), 0);
  EXPECT_LT(hooks.IndexFormatBits(&plain), 0);
  EXPECT_EQ(hooks.AamStoredText(&plain), nullptr);
  EXPECT_LT(hooks.AamExtensionSize(&plain), 0);
  EXPECT_EQ(hooks.ReopenIndex(&plain), -1);
}

TEST_F(IndexInfo, IsiNameControlAreaAndFormat) {
  const std::string data = dir / "data.txt", index = dir / "data.isi";
  IsiPair p;
  ASSERT_EQ(p.Create(data, index), 0);
  ASSERT_NE(hooks.IndexFileName(&p.d), nullptr);
  EXPECT_EQ(std::string(hooks.IndexFileName(&p.d)), index);
  EXPECT_EQ(hooks.IndexFormatBits(&p.d) & kIndexFormatOld, 0);
  EXPECT_EQ(hooks.AamStoredText(&p.d), nullptr);  // not an AAM file
  EXPECT_LT(hooks.AamExtensionSize(&p.d), 0);

  uint8_t area[kIsiControlAreaBytes];
  ASSERT_EQ(hooks.IsiControlArea(&p.d, false, area, sizeof area), 0);
  EXPECT_EQ(std::memcmp(area, p.fd->Control, sizeof area), 0);
  EXPECT_EQ(std::memcmp(area, "TISI", 4), 0);
  ASSERT_EQ(p.Write("K000000001 first record"), 0);
  ASSERT_EQ(p.Write("K000000002 second record"), 0);
  // Exclusive: the header change is still in memory; a re-read must not lose it.
  ASSERT_EQ(hooks.IsiControlArea(&p.d, true, area, sizeof area), 0);
  EXPECT_EQ(AreaU32(area, 44), 2u);
  EXPECT_EQ(p.fd->H32(44), 2u);
  // Written back, the re-read comes from the file.
  ASSERT_EQ(IsamFlushBuffers(*p.fd), 0);
  p.fd->SetH32(44, 99);  // a stale copy in memory
  ASSERT_EQ(hooks.IsiControlArea(&p.d, true, area, sizeof area), 0);
  EXPECT_EQ(AreaU32(area, 44), 2u);
  EXPECT_EQ(p.fd->H32(44), 2u);
}

TEST_F(IndexInfo, IsiOlderFormatBit) {
  IsiPair p;
  ASSERT_EQ(p.Create(dir / "old.txt", dir / "old.isi", kIsiCreateOldFormat), 0);
  EXPECT_NE(hooks.IndexFormatBits(&p.d) & kIndexFormatOld, 0);
}

TEST_F(IndexInfo, IsiReopenAfterTheIndexHandleWasClosed) {
  const std::string data = dir / "data.txt", index = dir / "data.isi";
  IsiPair p;
  ASSERT_EQ(p.Create(data, index), 0);
  ASSERT_EQ(p.Write("K000000001 first record"), 0);
  ASSERT_EQ(IsiCloseIndexFile(*p.fd), 0);  // what a suspending close leaves
  ASSERT_FALSE(p.fd->IsiHandle);
  ASSERT_EQ(hooks.ReopenIndex(&p.d), 0);
  ASSERT_TRUE(p.fd->IsiHandle);
  uint8_t area[kIsiControlAreaBytes];
  ASSERT_EQ(hooks.IsiControlArea(&p.d, true, area, sizeof area), 0);
  EXPECT_EQ(AreaU32(area, 44), 1u);
  // The reopened handle serves reads and changes.
  ASSERT_EQ(p.Write("K000000002 second record"), 0);
  ASSERT_EQ(FhReadI(&p.d, Items(""), false, false, Bytes("K000000001"), kKey), 0);
  EXPECT_EQ(CurrentFileHandlerState()->ConditionBytes[3], 0);
  // An open handle is left alone.
  ASSERT_EQ(hooks.ReopenIndex(&p.d), 0);
}

TEST_F(IndexInfo, IsiFailedReopenFreesAndUnlinksTheIndexDescriptor) {
  const std::string data = dir / "data.txt", index = dir / "data.isi";
  IsiPair p;
  ASSERT_EQ(p.Create(data, index), 0);
  ASSERT_EQ(IsiCloseIndexFile(*p.fd), 0);
  ASSERT_EQ(unlink(index.c_str()), 0);
  errno = 0;
  EXPECT_EQ(hooks.ReopenIndex(&p.d), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(p.d.IndexDesc, nullptr);
  EXPECT_TRUE(p.fd->FileName.empty());
}

class AamInfo : public ::testing::Test {
 protected:
  aamtest::Task task;
  aamtest::Scratch dir;
  aamtest::File f;
  IndexInfoHooks hooks;
  void SetUp() override {
    InstallIndexHooks();
    hooks = GetIndexInfoHooks();
  }
  void Create(bool fold = false) {
    aamtest::Layout l;
    l.fold = fold;
    ASSERT_EQ(f.Create(dir / "people.txt", dir / "people.aam", l), kOk);
    ASSERT_EQ(f.Write("ABCDEF    smith     NY "), kOk);
  }
  bool Finds(const char* keys) {
    task.state.ConditionBytes[3] = 0;
    return AamRead(f.data, kAamForward, {}, false, false, keys) == kOk && !task.AtEnd();
  }
};

TEST_F(AamInfo, NameFormatStoredTextAndExtensionSize) {
  Create();
  ASSERT_NE(hooks.IndexFileName(&f.data), nullptr);
  EXPECT_EQ(std::string(hooks.IndexFileName(&f.data)), dir / "people.aam");
  EXPECT_EQ(hooks.IndexFormatBits(&f.data), 0);
  uint8_t area[kIsiControlAreaBytes];
  EXPECT_LT(hooks.IsiControlArea(&f.data, true, area, sizeof area), 0);  // not an ISI file
  // No query yet: no stored text.
  EXPECT_EQ(hooks.AamStoredText(&f.data), nullptr);
  EXPECT_EQ(hooks.AamExtensionSize(&f.data), 0);
  ASSERT_TRUE(Finds("02Lsmith"));
  ASSERT_NE(hooks.AamStoredText(&f.data), nullptr);
  EXPECT_STREQ(hooks.AamStoredText(&f.data), "02Lsmith");
  EXPECT_EQ(hooks.AamExtensionSize(&f.data), 9);
  // The extension size plus the 24-byte state is what a saved search needs.
  uint8_t block[64];
  uint32_t size = sizeof block;
  ASSERT_EQ(AamSaveSearch(f.data, block, &size), kOk);
  EXPECT_EQ(size, 24u + hooks.AamExtensionSize(&f.data));
}

TEST_F(AamInfo, FoldedKeysSetTheOptionBit) {
  Create(true);
  EXPECT_EQ(hooks.IndexFormatBits(&f.data), static_cast<int>(kIndexFormatOption));
}

TEST_F(AamInfo, ReopenAfterTheIndexHandleWasClosed) {
  Create();
  ASSERT_EQ(FileClose(f.aam.Handle), 0);
  f.aam.Handle = FileHandle{};
  ASSERT_EQ(hooks.ReopenIndex(&f.data), 0);
  ASSERT_TRUE(f.aam.Handle.valid());
  EXPECT_TRUE(Finds("02Lsmith"));
  ASSERT_EQ(f.Write("XYZ       jones     LA "), kOk);
  EXPECT_TRUE(Finds("02Ljones"));
}

TEST_F(AamInfo, FailedReopenFreesAndUnlinksTheIndexDescriptor) {
  Create();
  ASSERT_EQ(FileClose(f.aam.Handle), 0);
  f.aam.Handle = FileHandle{};
  ASSERT_EQ(unlink((dir / "people.aam").c_str()), 0);
  errno = 0;
  EXPECT_EQ(hooks.ReopenIndex(&f.data), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(f.data.IndexDesc, nullptr);
  EXPECT_EQ(f.aam.Name, nullptr);
  TxtReleaseFd(&f.data);  // what the reopen's caller does then
}

}  // namespace
}  // namespace talfm::testing
