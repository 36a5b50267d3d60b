// Candidate records read in batches: what one scan read ahead is never served to a later read after another task
// changed the data file, and a search inside a transaction reads only its candidates' own bytes, so that a change of
// a record between two candidates never makes the commit fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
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

std::string Rec(const std::string& a, const std::string& b) {
  std::string r = a;
  r.resize(10, ' ');
  r += b;
  r.resize(23, ' ');
  return r;
}

std::string Trim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Runs fn in a task of its own on another thread (a second client of the shared files).
template <typename Fn>
void OtherTask(Fn fn) {
  std::thread t([&] {
    Task task;
    fn(task);
  });
  t.join();
}

// Finds the record with the given first key and applies change to it (in the other task's own descriptor).
template <typename Change>
void ChangeRecord(const std::string& aamPath, const std::string& first, Change change) {
  OtherTask([&](Task& task) {
    File g;
    ASSERT_EQ(g.Open(aamPath, 0), kOk);
    task.state.ConditionBytes[3] = 0;
    ASSERT_EQ(AamRead(g.data, kAamForward, {}, false, false, ("01X" + first).c_str()), kOk);
    ASSERT_FALSE(task.AtEnd()) << first;
    change(g);
  });
}

TEST(AamSpanBatch, ReadsAfterAnotherTasksChangeSeeTheFileAsItIsNow) {
  Scratch dir;
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "fixed");
    const std::string aamPath = dir / (variable ? "v.aam" : "f.aam");
    {
      Task task;
      File f;
      Layout l;
      l.variable = variable;
      ASSERT_EQ(f.Create(dir / (variable ? "v.txt" : "f.txt"), aamPath, l), kOk);
      for (int i = 0; i < 40; ++i) ASSERT_EQ(f.Write(Rec("R" + std::to_string(i), "COMMON")), kOk);
    }
    Task task;
    File f;
    ASSERT_EQ(f.Open(aamPath, 0), kOk);
    task.state.ConditionBytes[3] = 0;
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02XCOMMON"), kOk);
    std::vector<std::string> got{Trim(f.Current())};
    ASSERT_EQ(got[0], Trim(Rec("R0", "COMMON")));
    ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
    got.push_back(Trim(f.Current()));
    // Between two reads of the search another task takes records ahead of it out of the search: one by an update,
    // one by a delete, and changes the text of a third.
    ChangeRecord(aamPath, "R3", [](File& g) { ASSERT_EQ(g.Update(Rec("R3", "OTHER")), kOk); });
    ChangeRecord(aamPath, "R4", [](File& g) { ASSERT_EQ(AamDeleteRecord(g.data, true), kOk); });
    ChangeRecord(aamPath, "R5", [](File& g) { ASSERT_EQ(g.Update(Rec("R5x", "COMMON")), kOk); });
    while (true) {
      ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
      if (task.AtEnd()) break;
      got.push_back(Trim(f.Current()));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
      if (i == 3 || i == 4) continue;
      expected.push_back(Trim(Rec(i == 5 ? "R5x" : "R" + std::to_string(i), "COMMON")));
    }
    EXPECT_EQ(got, expected);
    // Backward from the end: the same records in reverse order.
    std::vector<std::string> back;
    task.state.ConditionBytes[3] = 0;
    ASSERT_EQ(AamRead(f.data, kAamBackward, {}, false, false, "02XCOMMON"), kOk);
    while (!task.AtEnd()) {
      back.push_back(Trim(f.Current()));
      ASSERT_EQ(AamReadPrior(f.data, {}, false), kOk);
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, expected);
  }
}

// Many candidates over several groups, some deleted: forward and backward scans find exactly the records that match,
// in file order, whatever batches their spans were read in.
TEST(AamSpanBatch, ScansOverSeveralGroupsFindEveryMatchInOrder) {
  Scratch dir;
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "fixed");
    Task task;
    File f;
    Layout l;
    l.variable = variable;
    ASSERT_EQ(f.Create(dir / (variable ? "v.txt" : "f.txt"), dir / (variable ? "v.aam" : "f.aam"), l), kOk);
    std::vector<std::string> common, fragment;
    for (int i = 0; i < 4500; ++i) {
      const std::string first = "K" + std::to_string(i * 7919 % 100000);
      // COMMONS hashes as COMMON does: such records are candidates of the exact query that verification rejects,
      // long runs of them between two matches.
      const int kind = i % 10;
      const std::string second = kind == 0 ? "COMMON" : kind < 8 ? "COMMONS" : "RARE";
      ASSERT_EQ(f.Write(Rec(first, second)), kOk);
      if (i % 11 == 5) {
        ASSERT_EQ(AamDeleteRecord(f.data, true), kOk);
        continue;
      }
      if (kind == 0) common.push_back(Trim(Rec(first, second)));
      if (kind < 8) fragment.push_back(Trim(Rec(first, second)));
    }
    struct Query {
      const char* keys;
      const std::vector<std::string>* expected;
    };
    for (const Query& q : {Query{"02XCOMMON", &common}, Query{"02FCOMMON", &fragment}}) {
      SCOPED_TRACE(q.keys);
      for (bool forward : {true, false}) {
        std::vector<std::string> got;
        task.state.ConditionBytes[3] = 0;
        ASSERT_EQ(AamRead(f.data, forward ? kAamForward : kAamBackward, {}, false, false, q.keys), kOk);
        while (!task.AtEnd()) {
          got.push_back(Trim(f.Current()));
          ASSERT_EQ(forward ? AamReadNext(f.data, {}, false) : AamReadPrior(f.data, {}, false), kOk);
        }
        if (!forward) std::reverse(got.begin(), got.end());
        EXPECT_EQ(got, *q.expected) << (forward ? "forward" : "backward");
      }
    }
  }
}

// Searches beside another task that rewrites records all the while (records kept in memory are checked before the
// scan visits them): every record that always matches is found by every search, and every record found matches.
TEST(AamSpanBatch, SearchesBesideRewritesFindEveryStableMatch) {
  Scratch dir;
  const std::string aamPath = dir / "busy.aam";
  constexpr int kRecords = 3000;
  auto first = [](int i) { return (i % 3 == 0 ? "S" : "F") + std::to_string(i); };
  std::vector<std::string> stable;
  {
    Task task;
    File f;
    ASSERT_EQ(f.Create(dir / "busy.txt", aamPath, Layout{}), kOk);
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(f.Write(Rec(first(i), i % 3 == 0 ? "COMMON" : "OTHER")), kOk);
      if (i % 3 == 0) stable.push_back(Trim(Rec(first(i), "COMMON")));
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread flipper([&] {
    Task task;
    File g;
    ASSERT_EQ(g.Open(aamPath, 0), kOk);
    for (int round = 0; !stop; ++round) {
      for (int i = 1; i < kRecords && !stop; i += 3) {
        task.state.ConditionBytes[3] = 0;
        ASSERT_EQ(AamRead(g.data, kAamForward, {}, false, false, ("01X" + first(i)).c_str()), kOk);
        ASSERT_FALSE(task.AtEnd()) << first(i);
        ASSERT_EQ(g.Update(Rec(first(i), round % 2 ? "OTHER" : "COMMON")), kOk);
        ++flips;
      }
    }
  });
  Task task;
  File f;
  ASSERT_EQ(f.Open(aamPath, 0), kOk);
  for (int search = 0; search < 12; ++search) {
    std::vector<std::string> got;
    task.state.ConditionBytes[3] = 0;
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02XCOMMON"), kOk);
    while (!task.AtEnd()) {
      got.push_back(Trim(f.Current()));
      ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
    }
    std::vector<std::string> stableGot;
    for (const std::string& r : got) {
      EXPECT_EQ(r.substr(10), "COMMON") << r;
      if (r[0] == 'S') stableGot.push_back(r);
    }
    EXPECT_EQ(stableGot, stable) << "search " << search;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(flips.load(), 0);
}

TEST(AamSpanBatch, SearchInATransactionReadsOnlyItsCandidates) {
  InstallIndexHooks();
  Scratch dir;
  const std::string aamPath = dir / "t.aam";
  {
    Task task;
    File f;
    ASSERT_EQ(f.Create(dir / "t.txt", aamPath, Layout()), kOk);
    ASSERT_EQ(f.Write(Rec("A1", "WANTED")), kOk);
    ASSERT_EQ(f.Write(Rec("B1", "ELSE")), kOk);  // between the two candidates
    ASSERT_EQ(f.Write(Rec("A2", "WANTED")), kOk);
  }
  Task task;
  File f;
  ASSERT_EQ(f.Open(aamPath, 0), kOk);
  ASSERT_EQ(TxBegin(&f.data), 0);
  task.state.ConditionBytes[3] = 0;
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02XWANTED"), kOk);
  ASSERT_EQ(Trim(f.Current()), Trim(Rec("A1", "WANTED")));
  ASSERT_EQ(AamReadNext(f.data, {}, false), kOk);
  ASSERT_EQ(Trim(f.Current()), Trim(Rec("A2", "WANTED")));
  ASSERT_EQ(f.Write(Rec("C1", "NEW")), kOk);
  // Another task changes the record between the candidates, which the transaction never read.
  ChangeRecord(aamPath, "B1", [](File& g) { ASSERT_EQ(g.Update(Rec("B1", "CHANGED")), kOk); });
  EXPECT_EQ(TxCommit(0, 1), 0);
  EXPECT_EQ(TxEnd(0), 0);
  task.state.ConditionBytes[3] = 0;
  ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, "02XNEW"), kOk);
  EXPECT_FALSE(task.AtEnd());
}

}  // namespace
}  // namespace talfm
