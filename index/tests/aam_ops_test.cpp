// Operations of the associative index over real files: create, open, key queries in both directions, writes,
// updates, deletes, saved searches, and a randomised run against a model of which records match.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fileio/transactions.h"
#include "index/aam_ops.h"
#include "index/isi_records.h"
#include "index/tests/aam_test_support.h"

namespace talfm {
namespace {

using aamtest::File;
using aamtest::Layout;
using aamtest::Scratch;
using aamtest::Task;

std::string Rec(const std::string& a, const std::string& b, const std::string& c) {
  auto pad = [](std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
  };
  return pad(a, 10) + pad(b, 10) + pad(c, 3);
}

// All records that a forward (or backward) search for the key list finds.
std::vector<std::string> FindAll(File& f, Task& t, const std::string& keys, bool forward = true,
                                 ErrorCode* firstResult = nullptr) {
  std::vector<std::string> out;
  t.state.ConditionBytes[3] = 0;
  ErrorCode rc = AamRead(f.data, forward ? kAamForward : kAamBackward, {}, false, false, keys.c_str());
  if (firstResult) *firstResult = rc;
  if (rc != kOk) return out;
  while (!t.AtEnd()) {
    out.push_back(f.Current());
    rc = forward ? AamReadNext(f.data, {}, false) : AamReadPrior(f.data, {}, false);
    if (rc != kOk) {
      ADD_FAILURE() << "continue failed " << rc;
      break;
    }
    if (out.size() > 100000) break;
  }
  for (auto& s : out) s.erase(s.find_last_not_of(' ') + 1);
  return out;
}

std::string Trim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

class AamOps : public ::testing::Test {
 protected:
  Task task;
  Scratch dir;
  File f;
  void CreateSample(const Layout& l = Layout()) {
    ASSERT_EQ(f.Create(dir / "people.txt", dir / "people.aam", l), kOk);
    for (auto& r : {Rec("ABCDEF", "smith", "NY"), Rec("XABCX", "jones", "LA"), Rec("ab", "ABCD", "NY"),
                    Rec("    DEFABC", "miller", "SF")})
      ASSERT_EQ(f.Write(r), kOk);
  }
};

TEST_F(AamOps, KeyKindsMatchAndMiss) {
  CreateSample();
  struct {
    const char* keys;
    std::vector<std::string> expected;
  } cases[] = {
      {"01FABC", {Rec("ABCDEF", "smith", "NY"), Rec("XABCX", "jones", "LA"), Rec("    DEFABC", "miller", "SF")}},
      {"01LABC", {Rec("ABCDEF", "smith", "NY")}},
      {"01RABC", {Rec("    DEFABC", "miller", "SF")}},
      {"01X    DEFABC", {Rec("    DEFABC", "miller", "SF")}},
      {"01XDEFABC", {}},  // the field holds blanks before the text
      {"01LDEF", {}},
      {"01XABCDEF", {Rec("ABCDEF", "smith", "NY")}},
      {"01XABCDE", {}},
      {"01FZZZ", {}},
      {"01Lab", {Rec("ab", "ABCD", "NY")}},
      {"01Xab", {Rec("ab", "ABCD", "NY")}},
      {"01Rab", {}},  // the field ends with blanks
      {"02Fmit", {Rec("ABCDEF", "smith", "NY")}},
      {"03XNY", {Rec("ABCDEF", "smith", "NY"), Rec("ab", "ABCD", "NY")}},
      {"03fNY ", {Rec("ABCDEF", "smith", "NY"), Rec("ab", "ABCD", "NY")}},  // fills the field: X
      {"01FABC\r03XNY", {Rec("ABCDEF", "smith", "NY")}},
      {"01FA?C\r02Ljo", {Rec("XABCX", "jones", "LA")}},  // don't-care in the text
      {" 2Fones", {Rec("XABCX", "jones", "LA")}},
      {"01fabc", {}},  // no folding in this file
  };
  for (auto& c : cases) {
    std::vector<std::string> expected;
    for (auto& e : c.expected) expected.push_back(Trim(e));
    EXPECT_EQ(FindAll(f, task, c.keys), expected) << c.keys;
    std::vector<std::string> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(FindAll(f, task, c.keys, false), reversed) << "backward " << c.keys;
  }
}

TEST_F(AamOps, QueryErrors) {
  CreateSample();
  struct {
    std::string keys;
    ErrorCode expected;
  } cases[] = {
      {"01Fab", kAamErrNoHash},          // two letters form no window, F has no anchors
      {"01F???", kAamErrNoHash},         // the don't-care character is never hashed
      {"01F   ", kAamErrNoHash},
      {"01ZABC", kAamErrKeyType},
      {"03ZAB", kAamErrKeyType},
      {"00FABC", kAamErrKeyNumber},
      {"04FABC", kAamErrKeyNumber},      // a key of length 0
      {"97FABC", kAamErrKeyNumber},
      {"99FABC", kAamErrKeyNumber},
      {"0AFABC", kAamErrKeyNumber},
      {"\r", kAamErrNoHash},
      {"01", kAamErrNoCurrent},          // a line too short: no keys, no current search
  };
  for (auto& c : cases) {
    ErrorCode rc = AamRead(f.data, kAamForward, {}, false, false, c.keys.c_str());
    EXPECT_EQ(rc, c.expected) << c.keys;
  }
  // 95 keys are accepted, a 96th is refused.
  std::string many;
  for (int i = 0; i < 95; ++i) many += "01FABC\r";
  EXPECT_EQ(AamRead(f.data, kAamForward, {}, false, false, many.c_str()), kOk);
  many += "01FABC";
  EXPECT_EQ(AamRead(f.data, kAamForward, {}, false, false, many.c_str()), kAamErrTooManyKeys);
  // Next and prior without a search; update and delete without a current record.
  File g;
  ASSERT_EQ(g.Create(dir / "other.txt", dir / "other.aam", Layout()), kOk);
  EXPECT_EQ(AamReadNext(g.data, {}, false), kAamErrNoCurrent);
  EXPECT_EQ(AamReadPrior(g.data, {}, false), kAamErrNoCurrent);
  EXPECT_EQ(g.Update("x"), kAamErrNoCurrent);
  EXPECT_EQ(AamDeleteRecord(g.data, true), kAamErrNoCurrent);
}

TEST_F(AamOps, DeletedAndUpdatedRecordsStopMatching) {
  CreateSample();
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02Ljones"), kOk);
  ASSERT_EQ(Trim(f.Current()), Trim(Rec("XABCX", "jones", "LA")));
  ASSERT_EQ(f.Update(Rec("QQQQ", "jonas", "LA")), kOk);
  EXPECT_TRUE(FindAll(f, task, "02Ljones").empty());
  EXPECT_EQ(FindAll(f, task, "02Ljonas"), std::vector<std::string>{Trim(Rec("QQQQ", "jonas", "LA"))});
  EXPECT_EQ(FindAll(f, task, "01FABC").size(), 2u);
  // Delete with the text: gone from every search; the freed slot is reused by the next write.
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02Lsmith"), kOk);
  const uint64_t freed = f.data.TargetPosition;
  ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
  EXPECT_TRUE(FindAll(f, task, "02Lsmith").empty());
  EXPECT_EQ(FindAll(f, task, "03XNY").size(), 1u);
  ASSERT_EQ(f.Write(Rec("NEW", "brown", "TX")), kOk);
  EXPECT_EQ(f.data.TargetPosition, freed);
  EXPECT_EQ(FindAll(f, task, "02Xbrown").size(), 1u);
  // Update of a record that then fails nothing: bits of the other records are untouched.
  EXPECT_EQ(FindAll(f, task, "02Fill"), std::vector<std::string>{Trim(Rec("    DEFABC", "miller", "SF"))});
}

TEST_F(AamOps, SelectionKeepsRecordsOutOfTheIndex) {
  Layout l;
  l.selectLength = 2;
  l.selectPosition = 20;
  l.selectValue = "NY";
  l.selectOp = '=';
  CreateSample(l);
  // Only the NY records were hashed.
  EXPECT_EQ(FindAll(f, task, "01FABC"), std::vector<std::string>{Trim(Rec("ABCDEF", "smith", "NY"))});
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02Lsmith"), kOk);
  ASSERT_EQ(f.Update(Rec("ABCDEF", "smith", "LA")), kOk);  // now fails the selection
  EXPECT_TRUE(FindAll(f, task, "02Lsmith").empty());
}

// An update that lets a record into the selection indexes every key of it, those it shares with the old text
// included; one that takes it out makes it stop matching. Fixed and variable records.
TEST(AamSelection, UpdateIntoAndOutOfTheSelection) {
  Task task;
  Scratch dir;
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "fixed");
    Layout l;
    l.variable = variable;
    l.selectLength = 2;
    l.selectPosition = 20;
    l.selectValue = "NY";
    File f;
    const std::string name = variable ? "var" : "fix";
    ASSERT_EQ(f.Create(dir / (name + ".txt"), dir / (name + ".aam"), l), kOk);
    ASSERT_EQ(f.Write(Rec("ABCDEF", "smith", "LA")), kOk);  // fails the selection: not indexed
    ASSERT_EQ(f.Write(Rec("KEEPER", "brown", "NY")), kOk);
    EXPECT_TRUE(FindAll(f, task, "02Lsmith").empty());
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, true, false, nullptr), kOk);  // the first record, in file order
    ASSERT_EQ(Trim(f.Current()), Trim(Rec("ABCDEF", "smith", "LA")));
    ASSERT_EQ(f.Update(Rec("ABCDEF", "smith", "NY")), kOk);  // same key texts, now selected
    const std::vector<std::string> updated{Trim(Rec("ABCDEF", "smith", "NY"))};
    EXPECT_EQ(FindAll(f, task, "02Lsmith"), updated);
    EXPECT_EQ(FindAll(f, task, "01XABCDEF"), updated);
    EXPECT_EQ(FindAll(f, task, "03XNY").size(), 2u);
    // Out of the selection again, by the same key texts.
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02Lsmith"), kOk);
    ASSERT_EQ(f.Update(Rec("ABCDEF", "smith", "LA")), kOk);
    EXPECT_TRUE(FindAll(f, task, "02Lsmith").empty());
    EXPECT_TRUE(FindAll(f, task, "01XABCDEF").empty());
    EXPECT_EQ(FindAll(f, task, "03XNY"), std::vector<std::string>{Trim(Rec("KEEPER", "brown", "NY"))});
  }
}

TEST_F(AamOps, ForwardAndBackwardAcrossGroups) {
  Layout l;
  ASSERT_EQ(f.Create(dir / "many.txt", dir / "many.aam", l), kOk);
  // 5000 records: three groups; every 1000th holds the fragment.
  for (int i = 0; i < 5000; ++i) {
    std::string a = (i % 1000 == 7) ? "KEYWORD" + std::to_string(i / 1000) : "rec" + std::to_string(i);
    ASSERT_EQ(f.Write(Rec(a, "x", "y")), kOk);
  }
  auto forward = FindAll(f, task, "01LKEYWORD");
  ASSERT_EQ(forward.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(forward[i].substr(0, 8), "KEYWORD" + std::to_string(i));
  auto backward = FindAll(f, task, "01LKEYWORD", false);
  ASSERT_EQ(backward.size(), 5u);
  EXPECT_EQ(backward[0].substr(0, 8), "KEYWORD4");
  // The forward scan ended with the end-of-file byte and the group base on the last group.
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01LKEYWORD4"), kOk);
  ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
  EXPECT_TRUE(task.AtEnd());
  EXPECT_EQ(f.aam.GroupBase, 2u * 256);
  // A backward search that reached the beginning answers end of file at once.
  ASSERT_EQ(AamRead(f.data, kAamBackward, {}, false, false, "01LKEYWORD0"), kOk);
  ASSERT_EQ(AamReadPrior(f.data, {}, false), kOk);
  EXPECT_TRUE(task.AtEnd());
  uint64_t reads = task.context.TrafficCounters[kAamSectorReads];
  task.state.ConditionBytes[3] = 0;
  ASSERT_EQ(AamReadPrior(f.data, {}, false), kOk);
  EXPECT_TRUE(task.AtEnd());
  EXPECT_EQ(task.context.TrafficCounters[kAamSectorReads], reads);
}

TEST_F(AamOps, SaveAndRestoreSearch) {
  CreateSample();
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01FABC"), kOk);
  ASSERT_EQ(Trim(f.Current()), Trim(Rec("ABCDEF", "smith", "NY")));
  uint8_t state[256];
  uint32_t size = 10;
  EXPECT_EQ(AamSaveSearch(f.data, state, &size), kAamErrState);
  EXPECT_EQ(task.errnoValue, 21);
  size = sizeof state;
  ASSERT_EQ(AamSaveSearch(f.data, state, &size), kOk);
  EXPECT_EQ(size, 24u + 7u);
  // Other reads in between, then the saved search continues after its record.
  EXPECT_EQ(FindAll(f, task, "03XSF").size(), 1u);
  ASSERT_EQ(AamRestoreSearch(f.data, "", state, size), kOk);
  ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
  EXPECT_EQ(Trim(f.Current()), Trim(Rec("XABCX", "jones", "LA")));
  ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
  EXPECT_EQ(Trim(f.Current()), Trim(Rec("    DEFABC", "miller", "SF")));

  // Refused states: each field is checked against the file.
  struct {
    const char* name;
    void (*spoil)(uint8_t*);
    int extended;
  } spoiled[] = {
      {"position past the data", [](uint8_t* s) { s[5] = 0x10; }, 41},
      {"position inside a slot", [](uint8_t* s) { s[0] += 1; }, 41},
      {"span offset in a fixed file", [](uint8_t* s) { s[8] = 3; }, 41},
      {"candidate byte past the bitmap", [](uint8_t* s) { s[21] = 1; }, 41},
      {"candidate bit past the byte", [](uint8_t* s) { s[22] = 9; }, 41},
      {"candidate not the position's slot", [](uint8_t* s) { s[22] ^= 1; }, 41},
      {"non-zero reserved word", [](uint8_t* s) { s[18] = 1; }, 41},
      {"key list longer than the state", [](uint8_t* s) { s[16] = 200; }, 44},
      {"empty key list", [](uint8_t* s) { s[16] = 0; }, 43},
  };
  for (auto& c : spoiled) {
    uint8_t copy[256];
    memcpy(copy, state, size);
    c.spoil(copy);
    task.errnoValue = 0;
    EXPECT_EQ(AamRestoreSearch(f.data, "", copy, size), kAamErrState) << c.name;
    EXPECT_EQ(task.errnoValue, c.extended) << c.name;
  }
  EXPECT_EQ(AamRestoreSearch(f.data, nullptr, state, size), kAamErrState);
  EXPECT_EQ(task.errnoValue, 40);
  EXPECT_EQ(AamRestoreSearch(f.data, "", state, 23), kAamErrState);
  EXPECT_EQ(task.errnoValue, 41);
  EXPECT_EQ(AamRestoreSearch(f.data, "\r", state, size), kAamErrState);
  EXPECT_EQ(task.errnoValue, 42);

  // A search saved after it ran out stays at its end, and a backward read goes on from there.
  ASSERT_EQ(FindAll(f, task, "01FABC").size(), 3u);
  size = sizeof state;
  ASSERT_EQ(AamSaveSearch(f.data, state, &size), kOk);
  EXPECT_EQ(FindAll(f, task, "03XSF").size(), 1u);
  ASSERT_EQ(AamRestoreSearch(f.data, "", state, size), kOk);
  EXPECT_TRUE(task.AtEnd());
  task.state.ConditionBytes[3] = 0;
  ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
  EXPECT_TRUE(task.AtEnd());
  ASSERT_EQ(AamRestoreSearch(f.data, "", state, size), kOk);
  task.state.ConditionBytes[3] = 0;
  ASSERT_EQ(AamReadPrior(f.data, {}, false), kOk);
  ASSERT_FALSE(task.AtEnd());
  EXPECT_EQ(Trim(f.Current()), Trim(Rec("    DEFABC", "miller", "SF")));
}

TEST_F(AamOps, ReopenOldFormAndHeaderChecks) {
  Layout l;
  ASSERT_EQ(f.Create(dir / "old.txt", dir / "old.aam", l, 0x10 | kAamOptOldForm), kOk);
  EXPECT_EQ(f.aam.HeaderSectors, 2);
  ASSERT_EQ(f.Write(Rec("ABCDEF", "smith", "NY")), kOk);
  ASSERT_EQ(f.Write(Rec("XYZ", "ABCDEF", "NY")), kOk);
  ASSERT_EQ(AamCloseFile(f.data, 0), kOk);
  std::string header;
  {
    FILE* fp = fopen((dir / "old.aam").c_str(), "rb");
    ASSERT_TRUE(fp);
    header.resize(512);
    ASSERT_EQ(fread(header.data(), 1, 512, fp), 512u);
    fclose(fp);
  }
  EXPECT_EQ(static_cast<uint8_t>(header[254]), 0x03);
  EXPECT_EQ(static_cast<uint8_t>(header[255]), 0xFC);
  ASSERT_EQ(f.Open(dir / "old.aam"), kOk);
  EXPECT_TRUE(f.aam.State & kAamStateOldForm);
  // Without the key-number term both keys hash ABC alike; verification tells them apart.
  EXPECT_EQ(FindAll(f, task, "01LABC").size(), 1u);
  EXPECT_EQ(FindAll(f, task, "02LABC").size(), 1u);
  ASSERT_EQ(f.Write(Rec("ABCQQQ", "q", "q")), kOk);
  EXPECT_EQ(FindAll(f, task, "01LABC").size(), 2u);
  ASSERT_EQ(AamCloseFile(f.data, 0), kOk);
  // Writing records left the 8.x header as it was.
  FILE* fp = fopen((dir / "old.aam").c_str(), "rb");
  ASSERT_TRUE(fp);
  std::string after(512, 0);
  ASSERT_EQ(fread(after.data(), 1, 512, fp), 512u);
  fclose(fp);
  EXPECT_EQ(after, header);

  // Damaged headers are refused at open.
  auto patch = [&](size_t offset, uint8_t value) {
    FILE* p = fopen((dir / "cur.aam").c_str(), "r+b");
    fseek(p, static_cast<long>(offset), SEEK_SET);
    fputc(value, p);
    fclose(p);
  };
  File g;
  ASSERT_EQ(g.Create(dir / "cur.txt", dir / "cur.aam", l), kOk);
  ASSERT_EQ(AamCloseFile(g.data, 0), kOk);
  ASSERT_EQ(g.Open(dir / "cur.aam"), kOk);
  ASSERT_EQ(AamCloseFile(g.data, 0), kOk);
  patch(7, 1);  // operating-system type 1
  EXPECT_EQ(g.Open(dir / "cur.aam"), kAamErrOsType);
  patch(7, 0);
  patch(4, 0x12);  // unknown byte-order marker
  EXPECT_EQ(g.Open(dir / "cur.aam"), kAamErrByteOrder);
  patch(4, 0x04);
  patch(224, 200);  // key 1 longer than the record
  EXPECT_EQ(g.Open(dir / "cur.aam"), kAamErrHeader);
  patch(224, 10);
  EXPECT_EQ(g.Open(dir / "cur.aam"), kOk);
}

TEST_F(AamOps, VariableRecordsSharingASlot) {
  Layout l;
  l.variable = true;
  l.terminator = kTermCrLf;
  l.recordLength = 40;
  l.keys = {{0, 20}, {20, 20}};
  ASSERT_EQ(f.Create(dir / "var.txt", dir / "var.aam", l), kOk);
  // Short records: several start in one slot of 42 bytes.
  std::vector<std::string> texts = {"alpha ABC", "beta ABC", "gamma", "delta ABC", "epsilon ABCDEF"};
  for (auto& t : texts) ASSERT_EQ(f.Write(t), kOk);
  EXPECT_EQ(FindAll(f, task, "01FABC"),
            (std::vector<std::string>{"alpha ABC", "beta ABC", "delta ABC", "epsilon ABCDEF"}));
  EXPECT_EQ(FindAll(f, task, "01FABC", false),
            (std::vector<std::string>{"epsilon ABCDEF", "delta ABC", "beta ABC", "alpha ABC"}));
  // The record length found backward is that found forward (CR LF file).
  ASSERT_EQ(AamRead(f.data, kAamBackward, {}, false, false, "01Lgamma"), kOk);
  EXPECT_EQ(f.aam.RecordLen, 5u);
  EXPECT_EQ(f.data.RecordLength, 5);
  // Update one of two records in a slot: the other stays findable.
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01Lbeta"), kOk);
  ASSERT_EQ(f.Update("BETA ZZZ"), kOk);
  EXPECT_EQ(FindAll(f, task, "01FABC"), (std::vector<std::string>{"alpha ABC", "delta ABC", "epsilon ABCDEF"}));
  EXPECT_EQ(FindAll(f, task, "01FZZZ"), (std::vector<std::string>{"BETA ZZZ"}));
  // Delete with the text: the NUL record is passed over by verification.
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01Lalpha"), kOk);
  ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
  EXPECT_EQ(FindAll(f, task, "01FABC"), (std::vector<std::string>{"delta ABC", "epsilon ABCDEF"}));
  // A search continued after a delete goes on with the next record of the slot.
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01FABC"), kOk);
  ASSERT_EQ(f.Current(), "delta ABC");
  ASSERT_EQ(AamDeleteRecord(f.data, false), kOk);
  ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
  EXPECT_EQ(f.Current(), "epsilon ABCDEF");
  // Save and restore inside a slot walk.
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01FABC"), kOk);
  uint8_t state[128];
  uint32_t size = sizeof state;
  ASSERT_EQ(AamSaveSearch(f.data, state, &size), kOk);
  EXPECT_NE(state[8], 0);  // the walk pointer travels in the block
  EXPECT_EQ(FindAll(f, task, "01Lgamma").size(), 1u);
  ASSERT_EQ(AamRestoreSearch(f.data, "", state, size), kOk);
  ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
  EXPECT_EQ(f.Current(), "epsilon ABCDEF");
}

TEST_F(AamOps, InsertIndexesTheLastRecord) {
  CreateSample();
  EXPECT_EQ(FindAll(f, task, "02Ljones").size(), 1u);
  // The last record of the task is the one just read: insert it again (idempotent) and check the bits.
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02Ljones"), kOk);
  ASSERT_EQ(AamInsert(f.data), kOk);
  EXPECT_EQ(FindAll(f, task, "02Ljones").size(), 1u);
  AamTaskLastRecord() = AamLastRecord{};
  EXPECT_EQ(AamInsert(f.data), kAamErrNoLastRecord);
  AamTaskLastRecord().Valid = true;
  AamTaskLastRecord().Inode = f.data.Inode + 1;
  EXPECT_EQ(AamInsert(f.data), kAamErrOtherFile);
}

// A randomised run: writes, updates and deletes against a model of the records, with searches of every kind
// compared with what the model says matches.
void RandomRun(bool variable, uint32_t seed) {
  Task task;
  Scratch dir;
  File f;
  Layout l;
  l.variable = variable;
  l.keys = {{0, 12}, {12, 8}};
  l.recordLength = 20;
  ASSERT_EQ(f.Create(dir / "r.txt", dir / "r.aam", l), kOk);
  std::mt19937 rng(seed);
  const char alphabet[] = "ABCDE";
  auto word = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[rng() % 5];
    return s;
  };
  std::map<uint64_t, std::string> model;  // position -> record text (trimmed to the record)
  auto fieldOf = [&](const std::string& rec, int k) {
    std::string padded = rec;
    padded.resize(20, ' ');
    return k == 0 ? padded.substr(0, 12) : padded.substr(12, 8);
  };
  auto matches = [&](const std::string& rec, int k, char type, const std::string& text) {
    std::string field = fieldOf(rec, k);
    std::string core = field;
    core.erase(core.find_last_not_of(' ') + 1);
    switch (type) {
      case 'F': return field.find(text) != std::string::npos;
      case 'L': return field.compare(0, text.size(), text) == 0;
      case 'R': return field.size() >= text.size() && field.compare(field.size() - text.size(), text.size(), text) == 0;
      default: return core == text;
    }
  };
  for (int step = 0; step < 400; ++step) {
    int action = static_cast<int>(rng() % 10);
    if (action < 6 || model.empty()) {
      std::string rec = word(1 + static_cast<int>(rng() % 11));
      rec.resize(12, ' ');
      rec += word(1 + static_cast<int>(rng() % 7));
      if (variable) rec.erase(rec.find_last_not_of(' ') + 1);
      ASSERT_EQ(f.Write(rec), kOk);
      model[f.data.TargetPosition] = rec;
      continue;
    }
    // Find a random record through a search on its own first key, then update or delete it.
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    std::string first = fieldOf(it->second, 0);
    first.erase(first.find_last_not_of(' ') + 1);
    std::string keys = "01X" + first + "\r02X" + [&] {
      std::string s = fieldOf(it->second, 1);
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    }();
    if (first.size() < 1) continue;
    task.state.ConditionBytes[3] = 0;
    ErrorCode rc = AamRead(f.data, kAamForward, {}, false, false, keys.c_str());
    if (rc == kAamErrNoHash) continue;
    ASSERT_EQ(rc, kOk) << keys;
    ASSERT_FALSE(task.AtEnd()) << keys;
    uint64_t pos = f.data.TargetPosition;
    ASSERT_TRUE(model.count(pos));
    if (action < 8) {
      std::string rec = word(1 + static_cast<int>(rng() % 11));
      rec.resize(12, ' ');
      rec += word(1 + static_cast<int>(rng() % 7));
      std::string old = model[pos];
      if (variable) {
        rec.erase(rec.find_last_not_of(' ') + 1);
        if (rec.size() > old.size()) rec = rec.substr(0, old.size());
        rec.erase(rec.find_last_not_of(' ') + 1);
        if (rec.empty()) continue;
      }
      ASSERT_EQ(f.Update(rec), kOk);
      if (variable) rec.resize(old.size(), ' ');
      model[pos] = rec;
    } else {
      ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
      model.erase(pos);
    }
  }
  const char types[] = {'F', 'L', 'R', 'X'};
  for (int q = 0; q < 60; ++q) {
    int k = static_cast<int>(rng() % 2);
    char type = types[rng() % 4];
    std::string text = word(type == 'F' ? 3 : 1 + static_cast<int>(rng() % 3));
    std::string keys = std::string(k == 0 ? "01" : "02") + type + text;
    std::vector<std::string> expected;
    for (auto& [pos, rec] : model)
      if (matches(rec, k, type, text)) expected.push_back(Trim(rec));
    ErrorCode rc = kOk;
    auto got = FindAll(f, task, keys, true, &rc);
    if (rc == kAamErrNoHash) continue;
    ASSERT_EQ(rc, kOk) << keys;
    EXPECT_EQ(got, expected) << keys;
    auto back = FindAll(f, task, keys, false);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, expected) << "backward " << keys;
  }
}

// Writes into a file without the append flag take the first free slot from group 0 up. An exclusive open does not
// read again the groups it found full; a delete frees a slot below them, and a rolled back transaction takes back
// its own writes. Both opens leave the same bytes and find the same slots.
TEST(AamFreeSlots, ExclusiveAndSharedWritesTakeTheSameSlots) {
  InstallIndexHooks();  // the index file takes part in the transaction with its data file
  auto run = [](uint32_t options, std::vector<uint64_t>& positions, std::string& dataBytes, std::string& aamBytes) {
    Task task;
    Scratch dir;
    File f;
    Layout l;
    l.recordLength = 8;
    l.keys = {{0, 8}};
    ASSERT_EQ(f.Create(dir / "s.txt", dir / "s.aam", l, options), kOk);
    auto name = [](int i) {
      char text[16];
      std::snprintf(text, sizeof text, "R%05d", i);
      return std::string(text);
    };
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(f.Write(name(i)), kOk) << i;  // groups 0, 1 and 2
    auto remove = [&](int i) {
      task.state.ConditionBytes[3] = 0;
      ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, ("01X" + name(i)).c_str()), kOk);
      ASSERT_FALSE(task.AtEnd()) << i;
      ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
    };
    for (int i : {4500, 3000, 17, 2047}) remove(i);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(f.Write(name(6000 + i)), kOk);
      positions.push_back(f.data.TargetPosition);
    }
    // Inside a transaction, then after its rollback.
    ASSERT_EQ(TxBegin(&f.data), 0);
    remove(100);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(f.Write(name(7000 + i)), kOk);
      positions.push_back(f.data.TargetPosition);
    }
    ASSERT_EQ(TxEnd(1), 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(f.Write(name(8000 + i)), kOk);
      positions.push_back(f.data.TargetPosition);
    }
    ASSERT_EQ(AamCloseFile(f.data, 0), kOk);
    auto bytes = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    dataBytes = bytes(dir / "s.txt");
    aamBytes = bytes(dir / "s.aam");
  };
  std::vector<uint64_t> alone, shared;
  std::string aloneData, aloneAam, sharedData, sharedAam;
  run(0x10, alone, aloneData, aloneAam);
  run(0x00, shared, sharedData, sharedAam);
  const uint64_t slot = 9;
  const std::vector<uint64_t> expected = {17 * slot,   2047 * slot, 3000 * slot, 4500 * slot, 5000 * slot,
                                          5001 * slot, 100 * slot,  5002 * slot, 5003 * slot, 5002 * slot,
                                          5003 * slot, 5004 * slot};
  EXPECT_EQ(alone, expected);
  EXPECT_EQ(shared, expected);
  EXPECT_TRUE(aloneData == sharedData);
  // The headers name their own directories' data files; the groups are the same bytes.
  ASSERT_EQ(aloneAam.size(), sharedAam.size());
  EXPECT_TRUE(aloneAam.compare(768, std::string::npos, sharedAam, 768, std::string::npos) == 0);
}

TEST(AamRandom, FixedRecordsAgainstModel) {
  for (uint32_t seed : {1u, 2u, 3u}) RandomRun(false, seed);
}

TEST(AamRandom, VariableRecordsAgainstModel) {
  for (uint32_t seed : {4u, 5u, 6u}) RandomRun(true, seed);
}

// A record read by columns from a byte that stands at a column: a TAB stands for blanks up to the next multiple of
// 8 (marked as such), the record's end ends the columns.
struct Columns {
  std::string text;
  std::vector<bool> tab;
};
Columns ColumnsFrom(const std::string& rec, size_t byte, size_t col) {
  Columns c;
  for (size_t i = byte; i < rec.size(); ++i) {
    if (rec[i] == '\t') {
      for (size_t stop = (col | 7) + 1; col < stop; ++col) {
        c.text += ' ';
        c.tab.push_back(true);
      }
    } else {
      c.text += rec[i];
      c.tab.push_back(false);
      ++col;
    }
  }
  return c;
}

// The text at column s of the columns: past their end blanks, the don't-care character matches anything and
// folding compares upper cases.
bool TextAt(const Columns& c, size_t s, const std::string& text, bool fold) {
  for (size_t k = 0; k < text.size(); ++k) {
    const char r = s + k < c.text.size() ? c.text[s + k] : ' ', t = text[k];
    if (!(t == '?' || t == r || (fold && std::toupper(t) == std::toupper(r)))) return false;
  }
  return true;
}

// A query key as the verification reads a fixed record's field {start, length}. F: any of the field's first
// (length - text length + 1) columns that holds no TAB starts the text. L: the field begins with it. R: the text
// stands at the field's last columns (a TAB inside the field reaches to its tab stop). X: the field begins with it and
// blanks follow to the field's end.
bool KeyMatch(char type, const std::string& rec, size_t start, size_t length, const std::string& text, bool fold) {
  const Columns c = ColumnsFrom(rec, start, start);
  if (type == 'R') return TextAt(c, length - text.size(), text, fold);
  if (type == 'L') return TextAt(c, 0, text, fold);
  if (type == 'X') {
    if (!TextAt(c, 0, text, fold)) return false;
    for (size_t k = text.size(); k < length && k < c.text.size(); ++k)
      if (c.text[k] != ' ') return false;
    return true;
  }
  for (size_t s = 0; s < length - text.size() + 1 && s < c.text.size(); ++s)
    if (!c.tab[s] && TextAt(c, s, text, fold)) return true;
  return false;
}

// Every query form over fixed records of mixed case with TABs and blanks here and there, with and without
// folding, texts with the don't-care character: each query finds, in both directions, the records that a scan of
// all records finds.
TEST(AamRandom, QueriesWithFoldingDontCareAndTabsAgainstAScan) {
  for (bool fold : {false, true}) {
    SCOPED_TRACE(fold ? "folded" : "plain");
    Task task;
    Scratch dir;
    File f;
    Layout l;
    l.fold = fold;
    l.keys = {{0, 12}, {12, 8}};
    l.recordLength = 20;
    ASSERT_EQ(f.Create(dir / "r.txt", dir / "r.aam", l), kOk);
    std::mt19937 rng(fold ? 21 : 22);
    const char alphabet[] = "ABCabc";
    auto word = [&](int n) {
      std::string w;
      for (int i = 0; i < n; ++i) w += alphabet[rng() % 6];
      return w;
    };
    std::vector<std::string> records;
    for (int i = 0; i < 3000; ++i) {
      std::string rec = word(20);
      if (rng() % 4 == 0) rec[rng() % 20] = '\t';
      if (rng() % 8 == 0) rec[rng() % 20] = ' ';
      // Short first fields, so that exact keys find something.
      if (rng() % 4 == 0) std::fill(rec.begin() + 2 + rng() % 6, rec.begin() + 12, ' ');
      ASSERT_EQ(f.Write(rec), kOk);
      records.push_back(rec);
    }
    const char types[] = {'F', 'L', 'R', 'X'};
    int found = 0;
    for (int q = 0; q < 160; ++q) {
      const int k = static_cast<int>(rng() % 2);
      const char type = types[q % 4];
      std::string text = word(type == 'F' ? 3 : 2 + static_cast<int>(rng() % 4));
      if (rng() % 2) text += rng() % 2 ? "?" + word(1) : word(2);
      const size_t start = k == 0 ? 0 : 12, length = k == 0 ? 12 : 8;
      std::vector<std::string> expected;
      for (const std::string& rec : records)
        if (KeyMatch(type, rec, start, length, text, fold)) expected.push_back(Trim(rec));
      const std::string keys = std::string(k == 0 ? "01" : "02") + type + text;
      ErrorCode rc = kOk;
      auto got = FindAll(f, task, keys, true, &rc);
      if (rc == kAamErrNoHash) continue;
      ASSERT_EQ(rc, kOk) << keys;
      EXPECT_EQ(got, expected) << keys;
      auto back = FindAll(f, task, keys, false);
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, expected) << "backward " << keys;
      found += !expected.empty();
    }
    EXPECT_GT(found, 60);
  }
}

}  // namespace
}  // namespace talfm

namespace talfm {
namespace {

// Two tasks write into one shared file at once: the lock byte and the update lock keep their slots apart, and
// every record stays findable.
TEST(AamShared, ConcurrentWritersKeepEveryRecord) {
  Scratch dir;
  {
    Task task;
    File f;
    ASSERT_EQ(f.Create(dir / "s.txt", dir / "s.aam", Layout()), kOk);
  }
  constexpr int kPerTask = 150;
  auto writer = [&](int who, bool recordLocking) {
    Task task;
    File f;
    ASSERT_EQ(f.Open(dir / "s.aam", 0), kOk);
    if (recordLocking) {
      f.data.FlagsF |= kFlagFRecordLocking;
      f.data.FlagsG |= kFlagGSingleLock;  // each write gives back the locks of its reads
    }
    for (int i = 0; i < kPerTask; ++i) {
      std::string a = "T" + std::to_string(who) + "R" + std::to_string(i);
      ASSERT_EQ(f.Write(Rec(a, "shared", "ZZ")), kOk) << who << " " << i << " " << f.aam.Handle.valid() << f.data.Handle.valid();
      if (i % 10 == 0) {
        // Reads take the lock byte too.
        ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, ("01X" + a).c_str()), kOk);
        ASSERT_FALSE(task.AtEnd()) << a;
      }
    }
  };
  std::thread a(writer, 1, false), b(writer, 2, true);
  a.join();
  b.join();
  Task task;
  File f;
  ASSERT_EQ(f.Open(dir / "s.aam", 0), kOk);
  auto all = FindAll(f, task, "02Xshared");
  EXPECT_EQ(all.size(), 2u * kPerTask);
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
  EXPECT_EQ(FindAll(f, task, "01XT2R149").size(), 1u);
}

}  // namespace
}  // namespace talfm

#include <future>

namespace talfm {
namespace {

// A record that another task holds locked is reported busy (condition byte 1), not as an error.
TEST(AamShared, LockedRecordReadsBusy) {
  Scratch dir;
  {
    Task task;
    File f;
    ASSERT_EQ(f.Create(dir / "l.txt", dir / "l.aam", Layout()), kOk);
    ASSERT_EQ(f.Write(Rec("LOCKED", "one", "AA")), kOk);
    ASSERT_EQ(f.Write(Rec("FREE", "two", "AA")), kOk);
  }
  std::promise<void> locked, done;
  std::thread holder([&] {
    Task task;
    File f;
    ASSERT_EQ(f.Open(dir / "l.aam", 0), kOk);
    f.data.FlagsF |= kFlagFRecordLocking;
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01LLOCKED"), kOk);
    ASSERT_FALSE(task.AtEnd());
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  {
    Task task;
    File f;
    ASSERT_EQ(f.Open(dir / "l.aam", 0), kOk);
    f.data.FlagsF |= kFlagFRecordLocking;
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "03XAA"), kOk);
    EXPECT_EQ(task.state.ConditionBytes[1], 1);
    EXPECT_FALSE(f.data.FlagsB & kAamCurrentFlag);
    task.state.ConditionBytes[1] = 0;
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "01LFREE"), kOk);
    EXPECT_EQ(task.state.ConditionBytes[1], 0);
    EXPECT_EQ(Trim(f.Current()), Trim(Rec("FREE", "two", "AA")));
  }
  done.set_value();
  holder.join();
}

}  // namespace
}  // namespace talfm

#include "fileio/text_records.h"

namespace talfm {
namespace {

// Field lists stand-ins: the item list is the record's text; reading collects the record's characters.
thread_local std::string t_delivered;

ErrorCode PutAll(DataFileDesc* d, ItemListRef items) {
  for (size_t i = 0; i < items.size; ++i)
    if (ErrorCode rc = TxtPutChar(d, items.data[i])) return rc;
  return TxtEndRecord(d, 1);
}

ErrorCode GetAll(DataFileDesc* d, ItemListRef) {
  t_delivered.clear();
  for (int n = 0; n < 1000; ++n) {
    int c = TxtGetChar(d);
    if (c == kEndOfRecordChar || c > 255 || c < 0) break;
    t_delivered += static_cast<char>(c);
  }
  return kOk;
}

ItemListRef Items(const std::string& s) { return ItemListRef{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class AamItems : public ::testing::TestWithParam<bool> {};

TEST_P(AamItems, WriteUpdateAndReadThroughTheTextLayer) {
  const bool variable = GetParam();
  Task task;
  task.context.Callbacks.WriteList = PutAll;
  task.context.Callbacks.ReadList = GetAll;
  Scratch dir;
  File f;
  Layout l;
  l.variable = variable;
  l.terminator = kTermCrLf;
  ASSERT_EQ(f.Create(dir / "i.txt", dir / "i.aam", l), kOk);
  const std::string recs[] = {Rec("first ABC", "one", "AA"), Rec("second ABC", "two", "BB"),
                              Rec("third", "three", "AA")};
  std::string stored[3];
  for (int i = 0; i < 3; ++i) {
    std::string text = variable ? Trim(recs[i]) : recs[i];
    stored[i] = variable ? text : Rec(recs[i].substr(0, 10), recs[i].substr(10, 10), recs[i].substr(20, 3)) +
                                      std::string(30 - 23, ' ');
    ASSERT_EQ(AamWrite(f.data, Items(text)), kOk);
  }
  const std::string dummy = "x";
  ASSERT_EQ(AamRead(f.data, kAamForward, Items(dummy), false, false, "01FABC"), kOk);
  EXPECT_EQ(t_delivered, stored[0]);
  ASSERT_EQ(AamReadNext(f.data, Items(dummy), false), kOk);
  EXPECT_EQ(t_delivered, stored[1]);
  ASSERT_EQ(AamReadNext(f.data, Items(dummy), false), kOk);
  EXPECT_TRUE(task.AtEnd());
  // Update the second record through the item list.
  ASSERT_EQ(AamRead(f.data, kAamForward, Items(dummy), false, false, "02Xtwo"), kOk);
  std::string changed = variable ? "second ZZZ two" : Rec("second ZZZ", "two", "BB");
  ASSERT_EQ(AamUpdateRecord(f.data, Items(changed)), kOk);
  EXPECT_EQ(FindAll(f, task, "01FABC").size(), 1u);
  EXPECT_EQ(FindAll(f, task, "01FZZZ").size(), 1u);
  ASSERT_EQ(AamRead(f.data, kAamBackward, Items(dummy), false, false, "03XAA"), kOk);
  EXPECT_EQ(t_delivered, stored[2]);
  ASSERT_EQ(AamReadPrior(f.data, Items(dummy), false), kOk);
  EXPECT_EQ(t_delivered, stored[0]);
}

INSTANTIATE_TEST_SUITE_P(FixedAndVariable, AamItems, ::testing::Bool());

// Variable records written one after another through item lists each keep their own length: a short record never
// limits the ones written after it.
TEST(AamItemsVariable, EachRecordKeepsItsOwnLength) {
  Task task;
  task.context.Callbacks.WriteList = PutAll;
  task.context.Callbacks.ReadList = GetAll;
  Scratch dir;
  File f;
  Layout l;
  l.variable = true;
  l.terminator = kTermCrLf;
  ASSERT_EQ(f.Create(dir / "v.txt", dir / "v.aam", l), kOk);
  const std::string shortText = "ab ABC";
  const std::string longText = Trim(Rec("longer ABC", "record two", "BB"));
  ASSERT_EQ(AamWrite(f.data, Items(shortText)), kOk);
  ASSERT_EQ(AamWrite(f.data, Items(longText)), kOk);
  std::ifstream in(dir / "v.txt", std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, shortText + "\r\n" + longText + "\r\n");
}



}  // namespace
}  // namespace talfm
