// Edge cases of the associative index: folding, the append flag, excluded keys, TAB-compressed records, deletes
// in variable files, sector counters, the data file's directory, sequential reads and the delete-on-close mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "index/aam_ops.h"
#include "index/tests/aam_checker.h"
#include "index/tests/aam_test_support.h"

namespace talfm {
namespace {

using aamtest::File;
using aamtest::Layout;
using aamtest::Scratch;
using aamtest::Task;

size_t Count(File& f, Task& t, const char* keys, ErrorCode* result = nullptr) {
  t.state.ConditionBytes[3] = 0;
  ErrorCode rc = AamRead(f.data, kAamForward, {}, false, false, keys);
  if (result) *result = rc;
  if (rc != kOk) return 0;
  size_t n = 0;
  while (!t.AtEnd() && n < 1000) {
    ++n;
    if (AamReadNext(f.data, {}, false) != kOk) break;
  }
  return n;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class AamEdge : public ::testing::Test {
 protected:
  Task task;
  Scratch dir;
  File f;
};

TEST_F(AamEdge, FoldedFileMatchesEitherCase) {
  Layout l;
  l.fold = true;
  ASSERT_EQ(f.Create(dir / "f.txt", dir / "f.aam", l), kOk);
  ASSERT_EQ(f.Write("ABCdef    x         y  "), kOk);
  ASSERT_EQ(f.Write("Z\x84Z       x         y  "), kOk);
  EXPECT_EQ(Count(f, task, "01Labcdef"), 1u);
  EXPECT_EQ(Count(f, task, "01FcDe"), 1u);
  EXPECT_EQ(Count(f, task, "01Lz\x8Ez"), 1u);  // code-page-437 pair
  EXPECT_EQ(Count(f, task, "01Lxyz"), 0u);
}

TEST_F(AamEdge, AppendFlagWritesAtTheEnd) {
  Layout l;
  l.append = true;
  ASSERT_EQ(f.Create(dir / "a.txt", dir / "a.aam", l), kOk);
  EXPECT_TRUE(f.aam.Header.Flags & kAamFlagAppend);
  ASSERT_EQ(f.Write("one"), kOk);
  ASSERT_EQ(f.Write("two"), kOk);
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01Lone"), kOk);
  ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
  ASSERT_EQ(f.Write("three"), kOk);
  EXPECT_EQ(f.data.TargetPosition, 2u * f.aam.SlotSize);  // the freed slot 0 is not reused
  EXPECT_EQ(Count(f, task, "01Lthree"), 1u);
}

TEST_F(AamEdge, ExcludedKeysAreVerifiedButNotHashed) {
  Layout l;
  ASSERT_EQ(f.Create(dir / "x.txt", dir / "x.aam", l), kOk);
  ASSERT_EQ(AamCloseFile(f.data, 0), kOk);
  // Mark key 2 excluded in the stored header.
  FILE* p = fopen((dir / "x.aam").c_str(), "r+b");
  ASSERT_TRUE(p);
  fseek(p, 32 + 2 + 1, SEEK_SET);
  fputc(0x80 | 0, p);  // start column 10 keeps its low byte; bit 15 set
  fclose(p);
  ASSERT_EQ(f.Open(dir / "x.aam"), kOk);
  EXPECT_TRUE(f.aam.Header.KeyIsExcluded(1));
  ASSERT_EQ(f.Write("ALPHA     secret    AA"), kOk);
  ASSERT_EQ(f.Write("ALPHA     public    AA"), kOk);
  ErrorCode rc = kOk;
  EXPECT_EQ(Count(f, task, "02Lsecret", &rc), 0u);
  EXPECT_EQ(rc, kAamErrNoHash);  // an excluded key alone hashes nothing
  EXPECT_EQ(Count(f, task, "01LALPHA\r02Lsecret"), 1u);
  EXPECT_EQ(Count(f, task, "01LALPHA"), 2u);
}

TEST_F(AamEdge, CompressedRecordsWalkTabs) {
  Layout l;
  l.variable = true;
  l.recordLength = 40;
  l.keys = {{0, 8}, {8, 8}, {16, 8}};
  l.compressed = true;
  // Space compression makes the file variable with records at the end: header flags 0x2A.
  ASSERT_EQ(f.Create(dir / "c.txt", dir / "c.aam", l), kOk);
  EXPECT_EQ(f.aam.Header.Flags & 0x2A, 0x2A);
  ASSERT_EQ(AamCloseFile(f.data, 0), kOk);
  ASSERT_EQ(f.Open(dir / "c.aam"), kOk);
  EXPECT_TRUE(f.aam.Header.Compressed());
  // "AB" then a TAB to column 8, "XYZ", a TAB to column 16, "QRS".
  ASSERT_EQ(f.Write("AB\tXYZ\tQRS"), kOk);
  ASSERT_EQ(f.Write("AB      XYZ     QRS"), kOk);
  EXPECT_EQ(Count(f, task, "02XXYZ"), 2u);
  EXPECT_EQ(Count(f, task, "03LQRS"), 2u);
  EXPECT_EQ(Count(f, task, "01XAB"), 2u);
  EXPECT_EQ(Count(f, task, "02FYZ ?"), 0u);  // F needs a hashed window: I46
  EXPECT_EQ(Count(f, task, "02FXYZ\r01XAB"), 2u);
}

TEST_F(AamEdge, VariableDeleteWithoutTextChangesNothingASearchSees) {
  Layout l;
  l.variable = true;
  ASSERT_EQ(f.Create(dir / "v.txt", dir / "v.aam", l), kOk);
  ASSERT_EQ(f.Write("KEEPME"), kOk);
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01LKEEP"), kOk);
  ASSERT_EQ(AamDeleteRecord(f.data, false), kOk);
  EXPECT_EQ(Count(f, task, "01LKEEP"), 1u);
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01LKEEP"), kOk);
  ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
  EXPECT_EQ(Count(f, task, "01LKEEP"), 0u);
}

TEST_F(AamEdge, SectorCountersCountIndexTraffic) {
  ASSERT_EQ(f.Create(dir / "s.txt", dir / "s.aam", Layout()), kOk);
  const uint64_t reads = task.context.TrafficCounters[kAamSectorReads];
  const uint64_t writes = task.context.TrafficCounters[kAamSectorWrites];
  ASSERT_EQ(f.Write("ABC"), kOk);
  // The slot map is read and its byte written; each hash bit is one byte read and one byte written.
  const uint64_t wrote = task.context.TrafficCounters[kAamSectorWrites] - writes;
  const uint64_t read = task.context.TrafficCounters[kAamSectorReads] - reads;
  EXPECT_EQ(wrote, 1u + 3u);  // the slot map and 3 hashes: "ABC" is followed by blanks, so no right fragment
  EXPECT_GE(read, wrote);
}

TEST_F(AamEdge, DataFileFoundInTheIndexDirectory) {
  // An index whose header names its data file without a directory.
  ASSERT_EQ(f.Create(dir / "d.txt", dir / "d.aam", Layout()), kOk);
  ASSERT_EQ(f.Write("FINDME"), kOk);
  ASSERT_EQ(AamCloseFile(f.data, 0), kOk);
  FILE* p = fopen((dir / "d.aam").c_str(), "r+b");
  ASSERT_TRUE(p);
  fseek(p, 416, SEEK_SET);
  char name[256] = "d.txt";
  fwrite(name, 1, sizeof name, p);
  fclose(p);
  ASSERT_EQ(f.Open(dir / "d.aam"), kOk);
  EXPECT_EQ(Count(f, task, "01LFINDME"), 1u);
}

TEST_F(AamEdge, SequentialReadsInFileOrder) {
  ASSERT_EQ(f.Create(dir / "q.txt", dir / "q.aam", Layout()), kOk);
  for (const char* r : {"one", "two", "three"}) ASSERT_EQ(f.Write(r), kOk);
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01Ltwo"), kOk);
  ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    task.state.ConditionBytes[3] = 0;
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, true, false, nullptr), kOk);
    if (task.AtEnd()) break;
    std::string s = f.Current();
    seen.push_back(s.substr(0, s.find(' ')));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));
}

TEST_F(AamEdge, CreateRefusalsAndDeleteOnClose) {
  Layout l;
  EXPECT_EQ(f.Create(dir / "same", dir / "same", l), kAamErrSameFile);
  EXPECT_EQ(task.errnoValue, 99);
  Layout bad;
  bad.keys = {{25, 10}};  // past the record
  EXPECT_EQ(f.Create(dir / "b.txt", dir / "b.aam", bad), kAamErrHeader);
  ASSERT_EQ(f.Create(dir / "gone.txt", dir / "gone.aam", l), kOk);
  ASSERT_EQ(f.Write("x"), kOk);
  ASSERT_EQ(AamCloseFile(f.data, 2), kOk);
  EXPECT_FALSE(Exists(dir / "gone.txt"));
  EXPECT_FALSE(Exists(dir / "gone.aam"));
  // The 8.x form holds at most 46 characters of the data file's name.
  std::string longName = dir / std::string(60, 'n');
  EXPECT_EQ(f.Create(longName, dir / "o.aam", l, 0x10 | kAamOptOldForm), kAamErrName);
  EXPECT_EQ(task.errnoValue, 21);
}

}  // namespace
}  // namespace talfm

namespace talfm {
namespace {

TEST_F(AamEdge, InsertFarOutGrowsTheFileByTheGroupsItNeeds) {
  Layout l;
  ASSERT_EQ(f.Create(dir / "g.txt", dir / "g.aam", l), kOk);
  // A record written past the indexed part of the data file (slot 5000: group 2).
  const uint64_t slot = 5000;
  const uint64_t position = slot * f.aam.SlotSize;
  {
    FILE* p = fopen((dir / "g.txt").c_str(), "r+b");
    ASSERT_TRUE(p);
    fseek(p, static_cast<long>(position), SEEK_SET);
    std::string rec = "FARAWAY";
    rec.resize(30, ' ');
    rec += '\n';
    fwrite(rec.data(), 1, rec.size(), p);
    fclose(p);
  }
  AamLastRecord& last = AamTaskLastRecord();
  last.Valid = true;
  last.Inode = f.data.Inode;
  last.Device = f.data.Device;
  last.Desc = &f.data;
  last.Position = position;
  last.Length = f.aam.SlotSize;
  ASSERT_EQ(AamInsert(f.data), kOk);
  struct stat st;
  ASSERT_EQ(stat((dir / "g.aam").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kAamHeaderSize + 3 * kAamGroupBytes);
  EXPECT_EQ(Count(f, task, "01LFARAWAY"), 1u);
  // A fixed-length insert of the wrong length is refused.
  last.Length = 5;
  EXPECT_EQ(AamInsert(f.data), kAamErrInsertLength);
  EXPECT_EQ(task.errnoValue, 103);
}

// The test tree's AAM checker: a file the engine wrote passes, fixed and variable; a slot bit or a hash bit
// without a record, and a record without its slot bit, are each reported.
TEST_F(AamEdge, CheckerPassesSoundFilesAndFindsStrayBits) {
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "fixed");
    const std::string data = dir / (variable ? "v.txt" : "f.txt"), index = dir / (variable ? "v.aam" : "f.aam");
    File& file = f;
    Layout l;
    l.variable = variable;
    ASSERT_EQ(file.Create(data, index, l), kOk);
    for (const char* r : {"alpha     one       aa", "beta      two       bb", "gamma     three     cc"})
      ASSERT_EQ(file.Write(r), kOk);
    ASSERT_EQ(AamRead(file.data, kAamForward, {}, false, false, "01Xbeta"), kOk);
    ASSERT_EQ(AamDeleteRecord(file.data, true), kOk);
    ASSERT_EQ(AamCloseFile(file.data, 0), kOk);
    auto report = testing::CheckAamFile(index, data);
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(report.records, 2u);

    auto flip = [&](uint64_t offset) {
      FILE* p = fopen(index.c_str(), "r+b");
      ASSERT_TRUE(p);
      fseek(p, static_cast<long>(offset), SEEK_SET);
      int c = fgetc(p);
      fseek(p, static_cast<long>(offset), SEEK_SET);
      fputc(c ^ 0x80, p);  // slot 7
      fclose(p);
    };
    flip(768);  // the slot bit of slot 7, beyond the data
    EXPECT_FALSE(testing::CheckAamFile(index, data).ok());
    flip(768);
    flip(768 + 5 * 256);  // a hash bit of slot 7
    EXPECT_FALSE(testing::CheckAamFile(index, data).ok());
    flip(768 + 5 * 256);
    ASSERT_TRUE(testing::CheckAamFile(index, data).ok());
    FILE* p = fopen(index.c_str(), "r+b");
    ASSERT_TRUE(p);
    fseek(p, 768, SEEK_SET);
    fputc(0, p);  // no slot bit for the records of slots 0-7
    fclose(p);
    EXPECT_FALSE(testing::CheckAamFile(index, data).ok());
  }
}

}  // namespace
}  // namespace talfm
