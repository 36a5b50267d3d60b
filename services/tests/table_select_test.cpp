// End-to-end tests of table selections and ordering: rows selected by column conditions through an attached ISI
// index, through a temporary index and by a scan, each compared with a filter of the test's own; sorts by one and
// several columns compared with std::stable_sort; errors and malformed requests.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "index/tests/isi_checker.h"
#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

constexpr uint32_t kRecordLength = 40;
constexpr uint32_t kI81 = 0x4981;

// Row layout: key (0, 10), city (11, 6), signed number (18, 4), date DDMMYY (23, 6).
constexpr uint16_t kKey = 0, kCity = 11, kNumber = 18, kDate = 23;

std::string MakeRow(int i) {
  char line[64];
  int number = (i * 37) % 101 - 50;
  int day = 1 + (i * 13) % 28, month = 1 + (i * 5) % 12, year = (i * 17) % 100;
  std::snprintf(line, sizeof line, "K%09d CITY%02d %4d %02d%02d%02d", (i * 7919) % 100000, (i * 7) % 5, number, day,
                month, year);
  return line;
}

bool Passes(const std::string& row, const std::vector<Cond>& conds) {
  for (const Cond& c : conds) {
    std::string value = c.value;
    value.resize(c.length, ' ');
    // A short row reads as blanks past its end.
    std::string column = row.size() > c.offset ? row.substr(c.offset, c.length) : std::string();
    column.resize(c.length, ' ');
    int d = std::memcmp(value.data(), column.data(), c.length);
    bool ok = true;
    switch (c.op) {
      case 1: ok = d == 0; break;
      case 3: ok = d >= 0; break;
      case 4: ok = d > 0; break;
      case 5: ok = d <= 0; break;
      case 6: ok = d < 0; break;
    }
    if (!ok) return false;
  }
  return true;
}

struct SortCol {
  uint32_t offset, length, keyOffset;
  uint16_t type;
  uint8_t ascending, reverse;
  std::vector<uint8_t> format;
};

std::set<std::string> FilesIn(const std::string& dir, const std::string& prefix) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.insert(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

// The live rows of a data file with LF terminators, read directly: deleted records are zero bytes.
std::vector<std::pair<uint64_t, std::string>> DirectRowsAt(const std::string& text) {
  std::vector<std::pair<uint64_t, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == 0) {
      ++i;
      continue;
    }
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(i, text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::vector<std::string> DirectRows(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : DirectRowsAt(text)) out.push_back(r.second);
  return out;
}

// The index holds exactly one entry per live row of the data file, with the key the segments (0-based start,
// length) build from it, and the checker finds the file sound.
void ExpectIndexMatchesData(const std::string& isi, const std::string& dataText,
                            const std::vector<std::pair<uint16_t, uint16_t>>& segments, bool upper = false) {
  talfm::testing::IsiCheckReport report = talfm::testing::CheckIsiFile(isi, false);
  ASSERT_TRUE(report.ok()) << report.Summary();
  std::multiset<std::pair<std::string, uint64_t>> want, got;
  for (const auto& [position, row] : DirectRowsAt(dataText)) {
    std::string key;
    for (auto [start, length] : segments) {
      std::string part = row.size() > start ? row.substr(start, length) : std::string();
      part.resize(length, ' ');
      key += part;
    }
    if (upper)
      for (char& c : key) c = char(std::toupper(uint8_t(c)));
    want.insert({key, position});
  }
  for (const auto& e : report.entries) got.insert({e.key.substr(0, report.keyLength), e.drn});
  EXPECT_EQ(got, want) << isi;
}

class TableSelect : public IndexRequestsBase {
 protected:
  // The server makes its temporary index directories under TMPDIR: a directory of this suite's own, so that what
  // other tests leave in /tmp meanwhile is not counted.
  static void SetUpTestSuite() {
    char name[] = "/tmp/talfm-tables-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    tmp_ = name;
    setenv("TMPDIR", tmp_.c_str(), 1);
    StartServer();
  }
  static void TearDownTestSuite() {
    StopServer();
    unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }
  static inline std::string tmp_;

  std::vector<std::string> WriteRows(const std::string& name, int count) {
    std::vector<std::string> rows;
    std::string text;
    for (int i = 0; i < count; ++i) {
      rows.push_back(MakeRow(i));
      text += rows.back() + "\n";
    }
    server_->Write(name, text);
    return rows;
  }
  // An index over the data file built by the INDEX utility.
  void BuildIndex(const std::string& data, const std::string& index, const std::string& keys) {
    std::string command = PathOf(data) + "," + PathOf(index) + " " + keys;
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(14 + command.size() + 1), 0x5016);
    m[12] = 0;
    m[13] = 0;
    std::memcpy(m.data() + 14, command.data(), command.size());
    auto r = Ask(m);
    ASSERT_EQ(r[16], 1);
    ASSERT_EQ(GetU32(r, 12), 0u) << command;
  }
  uint32_t OpenTable(const std::string& name, uint8_t tempIndex = 0) {
    std::vector<uint8_t> m = Message(33, 0x5200, kRecordLength);
    PutU32(m, 16, 256);
    m.resize(33);
    m[28] = tempIndex;
    m[32] = 3;  // LF
    AppendText(m, PathOf(name));
    auto r = Ask(m);
    EXPECT_EQ(GetU32(r, 4), 0x5250u) << ResultOf(r);
    return GetU32(r, 4) == 0x5250u ? GetU32(r, 12) : 0;
  }
  void AttachIsi(uint32_t table, const std::string& name, uint16_t indexId, uint16_t start, uint16_t length) {
    AttachIsiSegments(table, name, indexId, {{start, length}});
  }
  void AttachIsiSegments(uint32_t table, const std::string& name, uint16_t indexId,
                         const std::vector<std::pair<uint16_t, uint16_t>>& segments) {
    std::vector<uint8_t> m = Message(28, 0x520A, table);
    PutU16(m, 16, indexId);
    PutU32(m, 24, uint32_t(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
      PutU16(m, 28 + 4 * i, segments[i].first);
      PutU16(m, 30 + 4 * i, segments[i].second);
    }
    AppendText(m, PathOf(name));
    auto r = Ask(m);
    ASSERT_EQ(GetU32(r, 4), 0x5252u) << ResultOf(r);
  }
  uint32_t Delete(uint32_t table) { return ResultOf(Ask(Message(16, 0x5206, table))); }
  // The row of a reply; result set for an error, "end" for the end of data.
  static std::string RowText(const std::vector<uint8_t>& r, uint32_t* result) {
    *result = 0;
    if (GetU32(r, 4) != 0x5253u) {
      *result = ResultOf(r);
      return {};
    }
    if (r[24] == 1) {
      *result = 1;
      return {};
    }
    uint32_t n = GetU32(r, 20);
    return std::string(reinterpret_cast<const char*>(r.data() + 26), n);
  }
  // Every selected row (first reply of the select, then next until the end); the first failure ends it.
  std::vector<std::string> Select(uint32_t table, const std::vector<Cond>& conds, uint32_t* failure = nullptr,
                                  uint8_t indexCondition = 0xFF, uint8_t indexId = 0) {
    std::vector<std::string> rows;
    uint32_t result = 0;
    std::string row = RowText(Ask(SelectMessage(table, conds, indexCondition, indexId)), &result);
    while (result == 0) {
      rows.push_back(row);
      if (rows.size() > 5000) break;
      row = RowText(Ask(Message(16, 0x5203, table)), &result);
    }
    if (failure) *failure = result == 1 ? 0 : result;
    // The end stays the end.
    if (result == 1) {
      uint32_t again = 0;
      RowText(Ask(Message(16, 0x5203, table)), &again);
      EXPECT_EQ(again, 1u);
    }
    return rows;
  }
  uint32_t Sort(uint32_t table, const std::vector<SortCol>& cols) {
    std::vector<uint8_t> m = Message(20, 0x5208, table);
    PutU32(m, 16, uint32_t(cols.size()));
    std::vector<uint8_t> d(48 * cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      uint8_t* p = d.data() + 48 * i;
      auto put32 = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) p[at + b] = uint8_t(v >> (8 * b));
      };
      put32(0, cols[i].offset);
      put32(4, cols[i].length);
      put32(8, cols[i].keyOffset);
      p[12] = uint8_t(cols[i].type);
      for (size_t k = 0; k < cols[i].format.size() && k < 30; ++k) p[16 + k] = cols[i].format[k];
      p[46] = cols[i].ascending;
      p[47] = cols[i].reverse;
    }
    Append(m, d);
    return ResultOf(Ask(m));
  }
  uint32_t Close(uint32_t table) { return ResultOf(Ask(Message(16, 0x5207, table))); }
};

std::vector<std::string> Reference(const std::vector<std::string>& rows, const std::vector<Cond>& conds) {
  std::vector<std::string> out;
  for (const std::string& r : rows)
    if (Passes(r, conds)) out.push_back(r);
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::vector<Cond>> kConditionSets = {
    {},
    {{kKey, 10, 1, "K000015838"}},
    {{kKey, 10, 1, "K000000001"}},  // not there
    {{kKey, 10, 5, "K000020000"}, {kKey, 10, 3, "K000040000"}},
    {{kKey, 10, 6, "K000090000"}},
    {{kKey, 10, 4, "K000010000"}},
    {{kCity, 6, 1, "CITY03"}},
    {{kCity, 6, 3, "CITY02"}},
    {{kCity, 6, 6, "CITY02"}},
    {{kCity, 6, 1, "CITY01"}, {kNumber, 4, 5, "  10"}},
    {{kCity, 6, 5, "CITY02"}, {kKey, 10, 4, "K000050000"}},
    {{kNumber, 4, 1, " -13"}},
    {{kCity, 6, 2, "ignored"}, {kDate, 2, 5, "20"}},
};

TEST_F(TableSelect, IndexTemporaryIndexAndScanGiveTheReferenceRows) {
  std::vector<std::string> rows = WriteRows("s1.dat", 60);
  BuildIndex("s1.dat", "s1key.isi", "-n,1-10");
  BuildIndex("s1.dat", "s1city.isi", "-d,12-17");

  uint32_t indexed = OpenTable("s1.dat");
  AttachIsi(indexed, "s1key.isi", 1, 1, 10);
  AttachIsi(indexed, "s1city.isi", 2, 12, 6);
  uint32_t scanned = OpenTable("s1.dat");
  std::set<std::string> before = FilesIn(tmp_, "odbc");
  uint32_t temporary = OpenTable("s1.dat", 1);
  ASSERT_TRUE(indexed && scanned && temporary);

  for (size_t n = 0; n < kConditionSets.size(); ++n) {
    const auto& conds = kConditionSets[n];
    std::vector<std::string> want = Reference(rows, conds);
    uint32_t failure = 0;
    std::vector<std::string> byScan = Select(scanned, conds, &failure);
    EXPECT_EQ(failure, 0u);
    EXPECT_EQ(byScan, want) << "scan, set " << n;  // file order
    std::vector<std::string> byIndex = Select(indexed, conds, &failure);
    EXPECT_EQ(failure, 0u);
    EXPECT_EQ(Sorted(byIndex), Sorted(want)) << "index, set " << n;
    std::vector<std::string> byTemp = Select(temporary, conds, &failure);
    EXPECT_EQ(failure, 0u);
    EXPECT_EQ(Sorted(byTemp), Sorted(want)) << "temporary index, set " << n;
    if (n == 1) {
      // The first selection with a condition built one temporary index in a private directory; later ones use
      // it.
      std::set<std::string> after = FilesIn(tmp_, "odbc");
      std::vector<std::string> added;
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
      ASSERT_EQ(added.size(), 1u);
      struct stat st;
      ASSERT_EQ(stat(added[0].c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(FilesIn(added[0], "temp.isi").size(), 1u);
      before = after;
    }
  }
  EXPECT_EQ(FilesIn(tmp_, "odbc").size(), before.size());  // no second temporary index

  // Index order: a range on the key reads forward in key order; an upper bound on the city, backward from the
  // last key equal to the value.
  std::vector<std::string> range = Select(indexed, kConditionSets[3]);
  EXPECT_TRUE(std::is_sorted(range.begin(), range.end()));
  EXPECT_FALSE(range.empty());
  std::vector<std::string> down = Select(indexed, kConditionSets[7]);
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down.front().substr(kCity, 6), "CITY02");
  EXPECT_TRUE(std::is_sorted(down.begin(), down.end(), [](const std::string& a, const std::string& b) {
    return a.substr(kCity, 6) > b.substr(kCity, 6);
  }));
  // A key without duplicates: one row, then the end.
  EXPECT_EQ(Select(indexed, kConditionSets[1]).size(), 1u);
  // The client names the index and its condition.
  EXPECT_EQ(Sorted(Select(indexed, {{kCity, 6, 1, "CITY04"}}, nullptr, 0, 2)),
            Sorted(Reference(rows, {{kCity, 6, 1, "CITY04"}})));

  EXPECT_EQ(Close(indexed), 0u);
  EXPECT_EQ(Close(scanned), 0u);
  std::set<std::string> open = FilesIn(tmp_, "odbc");
  EXPECT_EQ(Close(temporary), 0u);
  EXPECT_EQ(FilesIn(tmp_, "odbc").size() + 1, open.size());  // its file is gone
}

TEST_F(TableSelect, EmptyRowsTakePartInScansSortsAndTheTemporaryIndex) {
  std::vector<std::string> rows;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    rows.push_back(i % 7 == 3 ? std::string() : MakeRow(i));
    text += rows.back() + "\n";
  }
  server_->Write("empty.dat", text);
  const std::vector<Cond> conds[] = {{}, {{kCity, 6, 1, "CITY03"}}, {{kKey, 10, 3, "K000050000"}}};
  uint32_t scanned = OpenTable("empty.dat");
  uint32_t temporary = OpenTable("empty.dat", 1);
  for (const auto& c : conds) {
    std::vector<std::string> want = Reference(rows, c);
    EXPECT_EQ(Select(scanned, c), want);
    EXPECT_EQ(Sorted(Select(temporary, c)), Sorted(want));
  }
  // The sort takes the rows of the last selection: every row.
  EXPECT_EQ(Select(scanned, {}).size(), rows.size());
  ASSERT_EQ(Sort(scanned, {{kKey, 10, 0, 0, 1, 0, {}}}), 0u);
  EXPECT_EQ(Select(scanned, {}), Sorted(rows));
  EXPECT_EQ(Close(scanned), 0u);
  EXPECT_EQ(Close(temporary), 0u);
}

// Every row of a selection made longer as it comes: each row is met once, on every path, and the indexes stay in
// step with the data file.
TEST_F(TableSelect, LengtheningEveryRowOfASelectionVisitsEachRowOnce) {
  struct Case {
    const char* name;
    std::vector<Cond> conds;
    bool attach;
    uint8_t tempIndex;
  };
  const Case cases[] = {
      {"grow-scan.dat", {}, false, 0},
      {"grow-scan2.dat", {{kCity, 6, 3, "CITY02"}}, false, 0},
      {"grow-isi.dat", {{kKey, 10, 5, "K000020000"}}, true, 0},
      {"grow-isidup.dat", {{kCity, 6, 1, "CITY02"}}, true, 0},
      {"grow-temp.dat", {{kCity, 6, 1, "CITY03"}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows = WriteRows(c.name, 50);
    std::string isi = std::string(c.name) + ".isi";
    if (c.attach) BuildIndex(c.name, isi, "-dv,1-10,12-17");
    uint32_t t = OpenTable(c.name, c.tempIndex);
    ASSERT_NE(t, 0u);
    if (c.attach) AttachIsiSegments(t, isi, 1, {{1, 10}, {12, 6}});
    if (c.attach && c.conds[0].offset == kCity) {
      // The city index has duplicates.
      BuildIndex(c.name, isi + "2", "-dv,12-17");
      AttachIsi(t, isi + "2", 2, 12, 6);
    }
    std::vector<std::string> want = Reference(rows, c.conds);
    uint32_t result = 0;
    std::string row = RowText(Ask(SelectMessage(t, c.conds)), &result);
    size_t visits = 0;
    while (result == 0 && visits < 3 * rows.size()) {
      ++visits;
      ASSERT_EQ(WriteRow(t, row + "+", false), 0u);
      row = RowText(Ask(Message(16, 0x5203, t)), &result);
    }
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(visits, want.size());
    EXPECT_EQ(Close(t), 0u);
    // Each selected row got one '+', the others none.
    std::vector<std::string> expected;
    for (const std::string& r : rows)
      expected.push_back(std::find(want.begin(), want.end(), r) != want.end() ? r + "+" : r);
    std::string text = FileText(c.name);
    EXPECT_EQ(Sorted(DirectRows(text)), Sorted(expected));
    if (c.attach) ExpectIndexMatchesData(PathOf(isi), text, {{0, 10}, {11, 6}});
    if (c.attach && c.conds[0].offset == kCity) ExpectIndexMatchesData(PathOf(isi + "2"), text, {{11, 6}});
  }
}

// Every row of a selection through an index deleted as it comes: the selection goes on from the place of the
// deleted key, forward and backward, with and without duplicates.
TEST_F(TableSelect, DeletingEveryRowOfAnIndexSelectionVisitsEachRowOnce) {
  const std::vector<Cond> sets[] = {{{kCity, 6, 1, "CITY02"}}, {{kCity, 6, 3, "CITY02"}},
                                    {{kKey, 10, 5, "K000030000"}}, {{kKey, 10, 4, "K000060000"}}};
  int n = 0;
  for (const auto& conds : sets) {
    std::string name = "del" + std::to_string(n++) + ".dat";
    SCOPED_TRACE(name);
    std::vector<std::string> rows = WriteRows(name, 60);
    BuildIndex(name, name + ".key", "-nv,1-10");
    BuildIndex(name, name + ".city", "-dv,12-17");
    uint32_t t = OpenTable(name);
    ASSERT_NE(t, 0u);
    AttachIsi(t, name + ".key", 1, 1, 10);
    AttachIsi(t, name + ".city", 2, 12, 6);
    std::vector<std::string> want = Reference(rows, conds);
    uint32_t result = 0;
    std::string row = RowText(Ask(SelectMessage(t, conds)), &result);
    std::vector<std::string> met;
    while (result == 0 && met.size() < 3 * rows.size()) {
      met.push_back(row);
      ASSERT_EQ(Delete(t), 0u);
      row = RowText(Ask(Message(16, 0x5203, t)), &result);
    }
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(Sorted(met), Sorted(want));
    EXPECT_EQ(Close(t), 0u);
    std::string text = FileText(name);
    std::vector<std::string> left;
    for (const auto& r : rows)
      if (!Passes(r, conds)) left.push_back(r);
    EXPECT_EQ(Sorted(DirectRows(text)), Sorted(left));
    ExpectIndexMatchesData(PathOf(name + ".key"), text, {{0, 10}});
    ExpectIndexMatchesData(PathOf(name + ".city"), text, {{11, 6}});
  }
}

// A temporary index built by one selection answers later ones after rows were inserted, changed and deleted.
TEST_F(TableSelect, TheTemporaryIndexFollowsEveryRowChange) {
  WriteRows("tchange.dat", 40);
  uint32_t t = OpenTable("tchange.dat", 1);
  ASSERT_NE(t, 0u);
  const std::vector<Cond> city3 = {{kCity, 6, 1, "CITY03"}};
  auto direct = [&](const std::vector<Cond>& conds) {
    return Sorted(Reference(DirectRows(FileText("tchange.dat")), conds));
  };
  std::set<std::string> before = FilesIn(tmp_, "odbc");
  ASSERT_EQ(Sorted(Select(t, city3)), direct(city3));  // builds the index
  std::set<std::string> after = FilesIn(tmp_, "odbc");
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  // An update in place into the indexed value, an update that moves a row, a delete and an insert.
  uint32_t result = 0;
  std::string row = RowText(Ask(SelectMessage(t, {{kCity, 6, 1, "CITY01"}})), &result);
  ASSERT_EQ(result, 0u);
  std::string changed = row;
  changed.replace(kCity, 6, "CITY03");
  ASSERT_EQ(WriteRow(t, changed, false), 0u);
  row = RowText(Ask(SelectMessage(t, {{kCity, 6, 1, "CITY04"}})), &result);
  ASSERT_EQ(result, 0u);
  changed = row;
  changed.replace(kCity, 6, "CITY03");
  ASSERT_EQ(WriteRow(t, changed + " longer", false), 0u);
  row = RowText(Ask(SelectMessage(t, city3)), &result);
  ASSERT_EQ(result, 0u);
  ASSERT_EQ(Delete(t), 0u);
  ASSERT_EQ(WriteRow(t, "K000099999 CITY03    1 010101", true), 0u);
  for (const char* city : {"CITY03", "CITY01", "CITY04"}) {
    std::vector<Cond> conds = {{kCity, 6, 1, city}};
    EXPECT_EQ(Sorted(Select(t, conds)), direct(conds)) << city;
  }
  ExpectIndexMatchesData(added[0] + "/temp.isi", FileText("tchange.dat"), {{kCity, 6}});
  EXPECT_EQ(Close(t), 0u);
}

// Conditions shorter than the index key (a prefix of it), keys of several columns and keys in upper case: every
// selection through an index gives the rows of a scan.
TEST_F(TableSelect, PrefixMultiColumnAndUpperCaseKeysGiveTheRowsOfAScan) {
  const std::vector<std::string> rows = {"AAxx 111 a", "ABcc 222 b", "ABdd 111 c", "abee 333 d", "ACzz 222 e",
                                         "Abff 111 f", "AB   444 g", "A    555 h", "ab   111 i", "ABcc 111 j",
                                         "",           "BBbb 222 k", "abcc 222 l", "AB\x01\x01 666 m"};
  std::string text;
  for (const auto& r : rows) text += r + "\n";
  struct Index {
    const char* name;
    const char* keys;
    std::vector<std::pair<uint16_t, uint16_t>> segments;  // 1-based
    bool upper;
  };
  const Index indexes[] = {
      {"pk4.isi", "-dv,1-4", {{1, 4}}, false},
      {"pk43.isi", "-dv,1-4,6-8", {{1, 4}, {6, 3}}, false},
      {"pku.isi", "-dvu,1-4", {{1, 4}}, true},
  };
  const std::vector<std::vector<Cond>> sets = {
      {{0, 2, 1, "AB"}},  {{0, 2, 3, "AB"}},  {{0, 2, 4, "AB"}},  {{0, 2, 5, "AB"}},
      {{0, 2, 6, "AB"}},  {{0, 4, 1, "ABcc"}}, {{0, 4, 3, "ABcc"}}, {{0, 4, 6, "ABcc"}},
      {{0, 2, 1, "ab"}},  {{0, 2, 3, "ab"}},  {{0, 1, 1, "A"}},   {{0, 1, 6, "A"}},
      {{0, 2, 5, "AB"}, {0, 2, 3, "AC"}},     {{0, 4, 1, "ABcc"}, {5, 3, 1, "111"}},
      {{0, 4, 1, "ABcc"}, {5, 3, 5, "200"}},  {{0, 4, 1, "ABcc"}, {5, 3, 3, "200"}},
      {{0, 4, 1, "ABcc"}, {5, 2, 1, "22"}},   {{0, 3, 1, "abc"}},
  };
  for (const Index& ix : indexes) {
    SCOPED_TRACE(ix.name);
    std::string data = std::string("p-") + ix.name + ".dat";
    server_->Write(data, text);
    BuildIndex(data, ix.name, ix.keys);
    uint32_t t = OpenTable(data);
    ASSERT_NE(t, 0u);
    AttachIsiSegments(t, ix.name, 1, ix.segments);
    for (size_t n = 0; n < sets.size(); ++n) {
      std::vector<std::string> want = Sorted(Reference(rows, sets[n]));
      uint32_t failure = 0;
      EXPECT_EQ(Sorted(Select(t, sets[n], &failure)), want) << "chosen, set " << n;
      EXPECT_EQ(failure, 0u);
      // The client names the index and the condition that positions it.
      EXPECT_EQ(Sorted(Select(t, sets[n], &failure, 0, 1)), want) << "named, set " << n;
      EXPECT_EQ(failure, 0u);
    }
    // Rows inserted through the table get the keys that the index's own readers build.
    ASSERT_EQ(WriteRow(t, "abzz 777 n", true), 0u);
    ASSERT_EQ(WriteRow(t, "ABzz 777 o", true), 0u);
    EXPECT_EQ(Sorted(Select(t, {{0, 2, 1, "ab"}}, nullptr, 0, 1)),
              Sorted(Reference(DirectRows(FileText(data)), {{0, 2, 1, "ab"}})));
    EXPECT_EQ(Close(t), 0u);
    std::vector<std::pair<uint16_t, uint16_t>> zeroBased;
    for (auto [start, length] : ix.segments) zeroBased.push_back({uint16_t(start - 1), length});
    ExpectIndexMatchesData(PathOf(ix.name), FileText(data), zeroBased, ix.upper);
  }
}

// The temporary index is built for a fixed-length table without terminators and for data file names with blanks,
// commas and semicolons; its selections give the rows of a scan.
TEST_F(TableSelect, TemporaryIndexOverFixedRecordsAndAnyFileName) {
  struct Case {
    std::string name;
    bool fixed;
  };
  const Case cases[] = {{"fixed-noterm.dat", true}, {"with blank, comma; semi.dat", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows;
    std::string text;
    for (int i = 0; i < 30; ++i) {
      std::string r = MakeRow(i);
      if (c.fixed) r.resize(kRecordLength, ' ');
      rows.push_back(r);
      text += c.fixed ? r : r + "\n";
    }
    server_->Write(c.name, text);
    std::vector<uint8_t> m = Message(33, 0x5200, kRecordLength);
    PutU32(m, 16, 256);
    m.resize(33);
    m[26] = c.fixed;
    m[28] = 1;                  // temporary index allowed
    m[32] = c.fixed ? 1 : 3;    // no terminator, LF
    AppendText(m, PathOf(c.name));
    auto r = Ask(m);
    ASSERT_EQ(GetU32(r, 4), 0x5250u) << ResultOf(r);
    uint32_t t = GetU32(r, 12);
    std::set<std::string> before = FilesIn(tmp_, "odbc");
    for (const auto& conds : {std::vector<Cond>{{kCity, 6, 1, "CITY02"}}, std::vector<Cond>{{kCity, 6, 6, "CITY02"}}}) {
      EXPECT_EQ(Sorted(Select(t, conds)), Sorted(Reference(rows, conds)));
    }
    EXPECT_EQ(FilesIn(tmp_, "odbc").size(), before.size() + 1);  // the index was built
    EXPECT_EQ(Close(t), 0u);
  }
}

TEST_F(TableSelect, SortsMatchAStableSort) {
  struct Case {
    int rows;
    std::vector<SortCol> cols;
    // The projection that the order must follow (ties may come in any order).
    std::function<std::string(const std::string&)> key;
    bool descending;
  };
  auto city = [](const std::string& r) { return r.substr(kCity, 6); };
  auto cityThenKeyDown = [](const std::string& r) {
    std::string k = r.substr(kKey, 10);
    for (char& c : k) c = char(255 - uint8_t(c));
    return r.substr(kCity, 6) + k;
  };
  const Case cases[] = {
      {299, {{kKey, 10, 0, 0, 1, 0, {}}}, [](const std::string& r) { return r.substr(kKey, 10); }, false},
      {300, {{kKey, 10, 0, 0, 1, 0, {}}}, [](const std::string& r) { return r.substr(kKey, 10); }, false},
      {700, {{kCity, 6, 0, 0, 1, 0, {}}}, city, false},
      {700, {{kCity, 6, 0, 0, 0, 0, {}}}, city, true},
      {700, {{kCity, 6, 0, 0, 1, 0, {}}, {kKey, 10, 6, 0, 0, 0, {}}}, cityThenKeyDown, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "sort" + std::to_string(n++) + ".dat";
    std::vector<std::string> rows = WriteRows(name, c.rows);
    uint32_t t = OpenTable(name);
    ASSERT_NE(t, 0u);
    ASSERT_EQ(Sort(t, c.cols), 0u) << name;
    std::vector<std::string> got = Select(t, {});
    std::vector<std::string> want = rows;
    std::stable_sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
      return c.descending ? c.key(a) > c.key(b) : c.key(a) < c.key(b);
    });
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(c.key(got[i]), c.key(want[i])) << name << " row " << i;
    EXPECT_EQ(Sorted(got), Sorted(rows));
    // A selection follows the sorted order and filters it.
    std::vector<Cond> conds = {{kCity, 6, 1, "CITY01"}};
    std::vector<std::string> filtered;
    for (const auto& r : got)
      if (Passes(r, conds)) filtered.push_back(r);
    EXPECT_EQ(Select(t, conds), filtered) << name;
    EXPECT_EQ(Close(t), 0u);
  }
}

TEST_F(TableSelect, SignedNumbersAndDatesSortByValue) {
  server_->Write("num.dat", "  -5 311249\n  12 010150\n -12 150675\n   3 010100\n");
  uint32_t t = OpenTable("num.dat");
  ASSERT_NE(t, 0u);
  auto firstColumn = [&](size_t offset, size_t length) {
    std::vector<std::string> out;
    for (const auto& r : Select(t, {})) out.push_back(r.substr(offset, length));
    return out;
  };
  // With the reverse-negatives flag the negative numbers come in their value order.
  ASSERT_EQ(Sort(t, {{0, 4, 0, 4, 1, 1, {}}}), 0u);
  EXPECT_EQ(firstColumn(0, 4), (std::vector<std::string>{" -12", "  -5", "   3", "  12"}));
  // Without it the bytes decide among the negatives.
  ASSERT_EQ(Sort(t, {{0, 4, 0, 4, 1, 0, {}}}), 0u);
  EXPECT_EQ(firstColumn(0, 4), (std::vector<std::string>{"  -5", " -12", "   3", "  12"}));
  // Day, month, two-digit year: 49 is 2049, 50 is 1950.
  ASSERT_EQ(Sort(t, {{5, 6, 0, 9, 1, 0, {1, 2, 3}}}), 0u);
  EXPECT_EQ(firstColumn(5, 6), (std::vector<std::string>{"010150", "150675", "010100", "311249"}));
  ASSERT_EQ(Sort(t, {{5, 6, 0, 9, 0, 0, {1, 2, 3}}}), 0u);
  EXPECT_EQ(firstColumn(5, 6), (std::vector<std::string>{"311249", "010100", "150675", "010150"}));
  EXPECT_EQ(Close(t), 0u);

  // A letter where a digit belongs fails the sort; the earlier order stays.
  server_->Write("baddate.dat", "010150\n01x150\n");
  uint32_t b = OpenTable("baddate.dat");
  ASSERT_EQ(Sort(b, {{0, 6, 0, 0, 0, 0, {}}}), 0u);
  EXPECT_EQ(Sort(b, {{0, 6, 0, 9, 1, 0, {1, 2, 3}}}), 205u);
  EXPECT_EQ(Select(b, {}), (std::vector<std::string>{"01x150", "010150"}));
  EXPECT_EQ(Close(b), 0u);
}

TEST_F(TableSelect, ErrorsAndMalformedRequests) {
  WriteRows("bad.dat", 5);
  uint32_t t = OpenTable("bad.dat");
  ASSERT_NE(t, 0u);
  uint32_t failure = 0;
  Select(t + 1, {}, &failure);
  EXPECT_EQ(failure, 238u);
  EXPECT_EQ(Sort(t + 1, {}), 238u);

  auto refused = [&](const std::vector<uint8_t>& m) {
    auto r = Ask(m);
    EXPECT_EQ(ResultOf(r), kI81);
    EXPECT_EQ(ErrnoOf(r), 22u);
  };
  refused(SelectMessage(t, std::vector<Cond>(11, Cond{0, 1, 1, "K"})));     // more than ten conditions
  refused(SelectMessage(t, {{0, 10, 1, std::string(152, 'x')}}));            // a value too long
  refused(SelectMessage(t, {{35, 10, 1, "x"}}));                             // a column past the record
  std::vector<uint8_t> cut = SelectMessage(t, {{0, 10, 1, "K000000000"}});  // values past the frame
  cut.resize(cut.size() - 8);
  PutU32(cut, 0, uint32_t(cut.size()));
  refused(cut);
  refused(Message(16, 0x5202, t));
  std::vector<uint8_t> many = Message(20, 0x5208, t);
  PutU32(many, 16, 31);
  refused(many);
  refused(Message(16, 0x5208, t));
  EXPECT_EQ(Sort(t, {{0, 10, 5, 0, 1, 0, {}}}), kI81);   // outside the key
  EXPECT_EQ(Sort(t, {{0, 4, 0, 11, 1, 0, {}}}), kI81);   // no room for a date and time
  EXPECT_EQ(Sort(t, {{38, 4, 0, 0, 1, 0, {}}}), kI81);   // past the record
  RandomFramesOnOpenPair(t, {0x5202, 0x5208, 0x5203}, 11);
  EXPECT_EQ(Select(t, {}).size(), 5u);
  EXPECT_EQ(Close(t), 0u);
}

}  // namespace
}  // namespace talfm::index_requests_test
