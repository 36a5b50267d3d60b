// Shared helpers of the ISI tests: a bound task, an index created in a scratch directory, key builders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "fileio/tests/test_support.h"
#include "index/isam_keys.h"
#include "index/isi_file.h"
#include "index/tests/isi_checker.h"

namespace talfm::testing {

// Gives each test a scratch directory, a bound task and one index descriptor, and wraps the index
// calls so that a test works with plain strings. Create comes first, since the key helpers take
// the key length from the open descriptor. Insert, Delete and Find then put the key into the
// descriptor's Prev entry and pass on the call's return code.
class IsiFixture : public ::testing::Test {
 protected:
  ScratchDir dir;
  BoundTask task;
  DataFileDesc data;
  std::unique_ptr<IsiFd> fd = std::make_unique<IsiFd>();
  // Built from dir, so it must stay declared after it.
  std::string path = dir / "index.isi";

  IsiFixture() { data.OpenMode = kModeExclusive; }
  ~IsiFixture() override {
    if (fd->IsiHandle) IsiCloseIndexFile(*fd);
  }

  static IsiNewIndex Spec(uint16_t keyLength, uint16_t recordLength = 40, uint8_t flag1 = 0) {
    IsiNewIndex spec;
    spec.keyLength = keyLength;
    // A record is never shorter than its key: keyLength 50 with the default 40 gives 50.
    spec.recordLength = recordLength < keyLength ? keyLength : recordLength;
    spec.flag1 = flag1;
    spec.segments[0][0] = 0;
    spec.segments[0][1] = keyLength;
    spec.dataFileName = "data.txt";
    return spec;
  }

  // A failed ASSERT leaves only this helper; the calling test runs on.
  void Create(const IsiNewIndex& spec) { ASSERT_EQ(IsiCreateIndexFile(*fd, path.c_str(), spec, kModeExclusive), 0); }
  void Create(uint16_t keyLength, uint8_t flag1 = 0) { Create(Spec(keyLength, 40, flag1)); }

  void Reopen(uint8_t mode = kModeExclusive) {
    ASSERT_EQ(IsiCloseIndexFile(*fd), 0);
    // A fresh descriptor, so nothing cached before the close is carried over.
    fd = std::make_unique<IsiFd>();
    ASSERT_EQ(IsiOpenIndexFile(*fd, &data, path.c_str(), mode, 1), 0);
  }

  static void SetKey(IsiFd& f, const std::string& key) {
    // Blanks the whole buffer first, or a shorter key would keep the tail of the previous one.
    std::memset(f.Prev.key, ' ', sizeof f.Prev.key);
    std::memcpy(f.Prev.key, key.data(), key.size() < f.cbKey ? key.size() : f.cbKey);
  }
  std::string Padded(const std::string& key) const {
    // Cuts and pads as SetKey does, so the result compares equal to PrevKey.
    std::string k = key.substr(0, fd->cbKey);
    k.resize(fd->cbKey, ' ');
    return k;
  }
  std::string PrevKey() const { return std::string(reinterpret_cast<const char*>(fd->Prev.key), fd->cbKey); }

  int Insert(const std::string& key, uint32_t drn) { return InsertIn(*fd, key, drn); }
  int InsertIn(IsiFd& f, const std::string& key, uint32_t drn) {
    SetKey(f, key);
    f.Prev.qDataRecordNo = drn;
    f.Prev.cRecordLength = f.cbTxtOpSize;
    return Iwrite(&data, f, 0);
  }
  int Delete(const std::string& key) {
    SetKey(*fd, key);
    return Idelete(&data, *fd);
  }
  int Find(const std::string& key) {
    SetKey(*fd, key);
    return Iread(&data, *fd);
  }

  IsiCheckReport Check(bool countsExact = true) {
    // The checker reads the file by path, so writes still waiting in the descriptor must reach it
    // first.
    EXPECT_EQ(IsamFlushBuffers(*fd), 0);
    IsiCheckReport report = CheckIsiFile(path, countsExact);
    EXPECT_TRUE(report.ok()) << report.Summary();
    return report;
  }
};

}  // namespace talfm::testing
