// The bytes an index file holds after a fixed run of writes, updates and deletes: a change in how the engine moves
// its bits to and from the file (how it groups sectors into transfers, inside a transaction or not) must leave
// every byte of both files as before. The digests were taken from the engine that read and wrote each bit byte on
// its own; every file is also sound under the test-tree checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fileio/transactions.h"
#include "index/aam_ops.h"
#include "index/isi_records.h"
#include "index/tests/aam_checker.h"
#include "index/tests/aam_test_support.h"

namespace talfm {
namespace {

using aamtest::File;
using aamtest::Layout;
using aamtest::Scratch;
using aamtest::Task;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t Fnv(const char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 0x100000001b3ull;
  return h;
}

// Size and digest of the file, and the digest of each 64 KB piece (the header and its groups), so that a failure
// tells where the files part.
std::string Digests(const std::string& bytes) {
  char line[64];
  std::snprintf(line, sizeof line, "%zu:%016llx", bytes.size(),
                static_cast<unsigned long long>(Fnv(bytes.data(), bytes.size())));
  std::string out = line;
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    size_t n = bytes.size() - at < 65536 ? bytes.size() - at : 65536;
    std::snprintf(line, sizeof line, " %016llx", static_cast<unsigned long long>(Fnv(bytes.data() + at, n)));
    out += line;
  }
  return out;
}

// Record texts from a fixed generator: letters of both cases, digits, punctuation and blanks (which break windows).
struct Texts {
  uint32_t state;
  explicit Texts(uint32_t seed) : state(seed) {}
  uint32_t Next() {
    state = state * 1103515245u + 12345u;
    return (state >> 8) & 0xFFFFFF;
  }
  std::string Make(size_t length) {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-./  ";
    std::string s;
    for (size_t i = 0; i < length; ++i) s += chars[Next() % (sizeof chars - 1)];
    return s;
  }
};

struct Case {
  const char* name;
  bool variable;
  bool fold;
  const char* dataDigest;
  const char* aamDigest;
};

// Writes 2300 fixed or 3200 variable records (two groups), updating and deleting some right after their write and some
// found by a search, then writes more (into the freed slots of a fixed file).
void ChangeRecords(File& f, Task& task, const Case& c) {
  Texts gen(c.variable ? 7 : 3);
  std::vector<std::string> uniques;
  auto record = [&](int i) {
    std::string r = gen.Make(c.variable ? 14 + gen.Next() % 16 : 30);
    if (i % 50 == 0) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "Q%05d", i);
      r.replace(0, 6, tag);  // the first key begins with a text no other record has
      uniques.push_back(std::string(tag));
    }
    return r;
  };
  const int count = c.variable ? 3200 : 2300;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(f.Write(record(i)), kOk) << i;
    if (i % 50 == 0) continue;  // found again below
    if (i % 5 == 1) {
      std::string u = gen.Make(c.variable ? 3 : 30);
      ASSERT_EQ(f.Update(u), kOk) << i;
    } else if (i % 7 == 3) {
      ASSERT_EQ(AamDeleteRecord(f.data, i % 2 == 0), kOk) << i;
    }
  }
  for (size_t j = 0; j < uniques.size(); ++j) {
    std::string keys = "01L" + uniques[j];
    task.state.ConditionBytes[3] = 0;
    ASSERT_EQ(AamRead(f.data, kAamForward, {}, false, false, keys.c_str()), kOk) << keys;
    ASSERT_FALSE(task.AtEnd()) << keys;
    if (j % 3 == 0)
      ASSERT_EQ(AamDeleteRecord(f.data, true), kOk) << keys;
    else
      ASSERT_EQ(f.Update("R" + gen.Make(c.variable ? 2 : 29)), kOk) << keys;
  }
  for (int i = 0; i < 200; ++i) ASSERT_EQ(f.Write(record(4000 + i)), kOk) << i;
}

class AamFileBytes : public ::testing::TestWithParam<Case> {};

TEST_P(AamFileBytes, SameBytesOutsideAndInsideATransaction) {
  const Case& c = GetParam();
  InstallIndexHooks();
  for (int inTransaction = 0; inTransaction < 2; ++inTransaction) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
    Task task;
    Scratch dir;
    File f;
    Layout l;
    l.variable = c.variable;
    l.fold = c.fold;
    ASSERT_EQ(f.Create(dir / "b.txt", dir / "b.aam", l), kOk);
    if (inTransaction) {
      ASSERT_EQ(TxBegin(&f.data), 0);
    }
    ChangeRecords(f, task, c);
    if (::testing::Test::HasFatalFailure()) return;
    if (inTransaction) {
      ASSERT_EQ(TxCommit(0, 1), 0);
      ASSERT_EQ(TxEnd(0), 0);
    }
    std::string aam = ReadAll(dir / "b.aam");
    // The header names the data file by its path in the scratch directory: that name is blanked for the digest.
    ASSERT_GT(aam.size(), 672u);
    ASSERT_EQ(std::string(aam.c_str() + 416), dir / "b.txt");
    std::fill(aam.begin() + 416, aam.begin() + 672, '\0');
    const std::string data = ReadAll(dir / "b.txt");
    EXPECT_EQ(Digests(data), c.dataDigest);
    EXPECT_EQ(Digests(aam), c.aamDigest);
    auto report = testing::CheckAamFile(dir / "b.aam", dir / "b.txt");
    EXPECT_TRUE(report.ok()) << report.Summary();
  }
}

// A rolled-back transaction leaves both files as they were.
TEST(AamFileBytesRollback, RolledBackChangesNeverReachTheFiles) {
  InstallIndexHooks();
  Task task;
  Scratch dir;
  File f;
  ASSERT_EQ(f.Create(dir / "r.txt", dir / "r.aam", Layout()), kOk);
  Case c{"fixed", false, false, "", ""};
  Texts gen(11);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(f.Write(gen.Make(30)), kOk);
  const std::string aamBefore = ReadAll(dir / "r.aam"), dataBefore = ReadAll(dir / "r.txt");
  ASSERT_EQ(TxBegin(&f.data), 0);
  ChangeRecords(f, task, c);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(TxEnd(1), 0);
  EXPECT_EQ(ReadAll(dir / "r.aam"), aamBefore);
  EXPECT_EQ(ReadAll(dir / "r.txt"), dataBefore);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AamFileBytes,
                         ::testing::Values(
                             Case{"fixed", false, false, "69037:3524dd3402775f81 a76c4cca0394b57e 3cbdc16e3ba5da5c",
                                  "131840:619c177ace4a4e9b e19e8ee843439468 814eca3f6a47152b fd086305e476d398"},
                             Case{"fixedFolded", false, true,
                                  "69037:3524dd3402775f81 a76c4cca0394b57e 3cbdc16e3ba5da5c",
                                  "131840:d32acea2ce7b675a fc4359d86a340974 b4977ecec1ea6889 7877963b0be3b773"},
                             Case{"variable", true, false, "75461:fc8acd712c5c6986 40c8c55a79847d1c 992e2a26878253dd",
                                  "131840:a98f29ab9a1ad5c5 6a169c7ae368bd82 60eff32e0b7b4577 3a7ebd69dd60cd50"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talfm
