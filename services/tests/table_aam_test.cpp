// End-to-end tests of the AAM indexes of tables: an AAM made and filled by the AAM requests is attached to a
// table; rows inserted, updated and deleted through the table are found (or no longer found) by the AAM engine's
// own searches, and selections through the AAM give the rows that a scan finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

constexpr uint32_t kRecordLength = 30;

// Records of 30 characters: name in 0-9, city in 10-19, state in 20-21.
std::string Person(const std::string& name, const std::string& city, const std::string& state) {
  std::string r = name + std::string(10 - name.size(), ' ') + city + std::string(10 - city.size(), ' ') + state;
  return r + std::string(kRecordLength - r.size(), ' ');
}

const std::vector<std::string> kPeople = {
    Person("smith", "boston", "MA"), Person("smithers", "denver", "CO"), Person("jones", "austin", "TX"),
    Person("brown", "boston", "MA"), Person("jonas", "houston", "TX"),  Person("white", "dallas", "TX"),
    Person("bostwick", "salem", "OR"),
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TableAam : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  // --- the AAM requests ---
  uint32_t PrepAam(const std::string& aamName, const std::string& dataName, bool fixed = true) {
    std::vector<uint8_t> m = AamPrepMessage(aamName, dataName, kRecordLength, 0x10, fixed);  // exclusive
    auto r = Ask(m);
    EXPECT_EQ(GetU32(r, 4), 0x5132u) << std::hex << ResultOf(r);
    return GetU32(r, 4) == 0x5132u ? GetU32(r, 12) : 0;
  }
  uint32_t OpenAam(const std::string& aamName) {
    std::vector<uint8_t> m = Message(353, 0x5030);
    PutU16(m, 24, kRecordLength);
    PutU32(m, 32, 0x10);
    std::memcpy(m.data() + 36, aamName.data(), aamName.size());
    auto r = Ask(m);
    EXPECT_EQ(GetU32(r, 4), 0x5130u) << std::hex << ResultOf(r);
    return GetU32(r, 4) == 0x5130u ? GetU32(r, 12) : 0;
  }
  // Every record the AAM engine finds for a key list.
  std::vector<std::string> Search(const std::string& aamName, const std::string& keys) {
    uint32_t id = OpenAam(aamName);
    std::vector<std::string> out;
    if (!id) return out;
    auto r = Ask(AamReadMessage(id, keys, kRecordLength));
    while (GetU32(r, 4) == 0x5131u && !AtEnd(r) && out.size() < 100) {
      out.push_back(Field(r));
      Items next;
      next.ReadText(kRecordLength).Word(0);
      std::vector<uint8_t> n = Message(32, 0x5033, id);
      PutU32(n, 20, next.words());
      Append(n, next.bytes);
      r = Ask(n);
    }
    EXPECT_EQ(GetU32(r, 4), 0x5131u) << std::hex << ResultOf(r);
    EXPECT_EQ(CloseAam(id), 0u);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A data file of the people and its AAM, made by the AAM requests.
  void MakePeople(const std::string& base) {
    uint32_t id = PrepAam(PathOf(base + ".aam"), PathOf(base + ".dat"));
    ASSERT_NE(id, 0u);
    for (const std::string& p : kPeople) ASSERT_EQ(WriteAam(id, p), 0u);
    ASSERT_EQ(CloseAam(id), 0u);
  }

  // --- the table requests ---
  uint32_t OpenTable(const std::string& name) {
    std::vector<uint8_t> m = Message(33, 0x5200, kRecordLength);
    PutU32(m, 16, 64);
    m.resize(33);
    m[32] = 3;  // LF
    AppendText(m, name);
    auto r = Ask(m);
    EXPECT_EQ(GetU32(r, 4), 0x5250u) << ResultOf(r);
    return GetU32(r, 4) == 0x5250u ? GetU32(r, 12) : 0;
  }
  std::vector<uint8_t> AttachAam(uint32_t table, const std::string& name, bool deleted = false,
                                 uint16_t indexId = 1) {
    std::vector<uint8_t> m = Message(21, 0x5209, table);
    PutU16(m, 16, indexId);
    m.resize(21);
    m[20] = deleted;
    AppendText(m, name);
    return Ask(m);
  }
  uint32_t Close(uint32_t table) { return ResultOf(Ask(Message(16, 0x5207, table))); }
  uint32_t Delete(uint32_t table) { return ResultOf(Ask(Message(16, 0x5206, table))); }
  // The row of a reply: result 1 at the end of data.
  static std::string RowText(const std::vector<uint8_t>& r, uint32_t* result, uint64_t* position = nullptr) {
    *result = 0;
    if (GetU32(r, 4) != 0x5253u) {
      *result = ResultOf(r);
      return "";
    }
    if (r[24] == 1) {
      *result = 1;
      return "";
    }
    if (position) *position = GetU32(r, 12) | uint64_t(GetU32(r, 16)) << 32;
    return std::string(reinterpret_cast<const char*>(r.data() + 26), GetU32(r, 20));
  }
  // Every row of a selection (sorted), or the failure in *failure.
  std::vector<std::string> Select(uint32_t table, const std::vector<Cond>& conds, uint8_t indexCondition = 0xFF,
                                  uint8_t indexId = 0, uint8_t field = 0, uint32_t* failure = nullptr) {
    std::vector<std::string> rows;
    uint32_t result = 0;
    std::string row = RowText(Ask(SelectMessage(table, conds, indexCondition, indexId, field)), &result);
    while (result == 0 && rows.size() < 1000) {
      rows.push_back(row);
      row = RowText(Ask(Message(16, 0x5203, table)), &result);
    }
    if (failure) *failure = result == 1 ? 0 : result;
    else EXPECT_EQ(result, 1u);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static std::vector<std::string> Where(std::function<bool(const std::string&)> keep,
                                        std::vector<std::string> rows = kPeople) {
    std::vector<std::string> out;
    for (const std::string& r : rows)
      if (keep(r)) out.push_back(r);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Name(const std::string& r) { return r.substr(0, 10); }
  static std::string City(const std::string& r) { return r.substr(10, 10); }
};

TEST_F(TableAam, AttachListsTheKeyFieldsAndRefusesOtherFiles) {
  MakePeople("a1");
  MakePeople("a1other");
  std::ofstream(PathOf("a1.txt")) << std::string(2000, 'x');
  uint32_t t = OpenTable(PathOf("a1.dat"));
  ASSERT_NE(t, 0u);
  auto r = AttachAam(t, PathOf("a1.aam"));
  ASSERT_EQ(GetU32(r, 4), 0x5251u) << ResultOf(r);
  ASSERT_EQ(GetU32(r, 0), 16u + 4 * 3);
  EXPECT_EQ(r[12] & 0x02, 0);  // fixed records
  EXPECT_EQ(r[13], 3);
  const uint16_t starts[] = {0, 10, 20}, lengths[] = {10, 10, 2};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r[16 + 4 * k] | r[17 + 4 * k] << 8, starts[k]);
    EXPECT_EQ(r[18 + 4 * k] | r[19 + 4 * k] << 8, lengths[k]);
  }
  EXPECT_EQ(ResultOf(AttachAam(t, PathOf("a1other.aam"))), 241u);
  EXPECT_EQ(ResultOf(AttachAam(t, PathOf("a1.txt"))), 202u);
  EXPECT_EQ(ResultOf(AttachAam(t, PathOf("missing.aam"))), 201u);
  EXPECT_EQ(ResultOf(AttachAam(t + 1, PathOf("a1.aam"))), 238u);
  EXPECT_EQ(Close(t), 0u);
}

TEST_F(TableAam, SelectionThroughTheAamGivesTheRowsOfAScan) {
  MakePeople("a2");
  uint32_t t = OpenTable(PathOf("a2.dat"));
  ASSERT_NE(t, 0u);
  ASSERT_EQ(GetU32(AttachAam(t, PathOf("a2.aam"), false, 4), 4), 0x5251u);
  auto starts = [](const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; };
  auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
  struct Case {
    std::string value;
    uint8_t field;
    std::function<bool(const std::string&)> keep;
  };
  const std::vector<Case> cases = {
      {"smith", 0, [&](const std::string& r) { return trim(Name(r)) == "smith"; }},
      {"smith%", 0, [&](const std::string& r) { return starts(Name(r), "smith"); }},
      {"%ston%", 1, [&](const std::string& r) { return City(r).find("ston") != std::string::npos; }},
      {"bos%", 1, [&](const std::string& r) { return starts(City(r), "bos"); }},
      {"jon_s", 0, [&](const std::string& r) { return starts(Name(r), "jon") && Name(r)[4] == 's'; }},
      {"TX", 2, [&](const std::string& r) { return r.substr(20, 2) == "TX"; }},
      {"nobody", 0, [&](const std::string&) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Select(t, {{0, 10, 7, c.value}}, 0, 4, c.field), Where(c.keep));
  }
  // An exact value on the city gives the rows of an operator-1 scan of its column.
  EXPECT_EQ(Select(t, {{10, 10, 7, "boston"}}, 0, 4, 1), Select(t, {{10, 10, 1, "boston"}}));
  // Further conditions filter the candidates.
  EXPECT_EQ(Select(t, {{10, 10, 7, "%ton%"}, {20, 2, 1, "TX"}}, 0, 4, 1),
            Where([&](const std::string& r) { return City(r) == "houston   "; }));
  // Values the AAM cannot answer: a '%' inside, nothing but '%', a contained value too short for a trigram.
  for (const std::string& bad : {std::string("sm%th"), std::string("%"), std::string("%%"), std::string("%o%")}) {
    uint32_t failure = 0;
    Select(t, {{0, 10, 7, bad}}, 0, 4, 0, &failure);
    EXPECT_EQ(failure, 235u) << bad;
  }
  uint32_t failure = 0;
  Select(t, {{0, 10, 7, "smith"}}, 0, 4, 9, &failure);  // no such key field
  EXPECT_EQ(failure, 235u);
  // An AAM condition naming an id that no attached AAM has is refused, not answered with every row.
  failure = 0;
  EXPECT_TRUE(Select(t, {{0, 10, 7, "smith"}}, 0, 5, 0, &failure).empty());
  EXPECT_EQ(failure, 235u);
  EXPECT_EQ(Close(t), 0u);
}

TEST_F(TableAam, InsertUpdateAndDeleteKeepTheAamInStep) {
  MakePeople("a3");
  const std::string aam = PathOf("a3.aam");
  uint32_t t = OpenTable(PathOf("a3.dat"));
  ASSERT_NE(t, 0u);
  ASSERT_EQ(GetU32(AttachAam(t, aam, true), 4), 0x5251u);
  const std::string added = Person("zelda", "boston", "NY");
  ASSERT_EQ(WriteRow(t, added, true), 0u);
  EXPECT_EQ(Select(t, {{0, 10, 7, "zelda"}}, 0, 1, 0), std::vector<std::string>{added});
  ASSERT_EQ(Close(t), 0u);
  EXPECT_EQ(Search(aam, "01Xzelda"), std::vector<std::string>{added});
  EXPECT_EQ(Search(aam, "02Xboston"), Where([&](const std::string& r) { return City(r) == "boston    "; },
                                            {kPeople[0], kPeople[3], added}));

  // Update in place: the new name is found, the old one no longer.
  t = OpenTable(PathOf("a3.dat"));
  ASSERT_EQ(GetU32(AttachAam(t, aam, true), 4), 0x5251u);
  ASSERT_EQ(Select(t, {{0, 10, 7, "zelda"}}, 0, 1, 0).size(), 1u);
  uint32_t result = 0;
  RowText(Ask(SelectMessage(t, {{0, 10, 7, "zelda"}}, 0, 1, 0)), &result);
  ASSERT_EQ(result, 0u);
  const std::string renamed = Person("zorro", "boston", "NY");
  ASSERT_EQ(WriteRow(t, renamed, false), 0u);
  EXPECT_TRUE(Select(t, {{0, 10, 7, "zelda"}}, 0, 1, 0).empty());
  EXPECT_EQ(Select(t, {{0, 10, 7, "zor%"}}, 0, 1, 0), std::vector<std::string>{renamed});
  ASSERT_EQ(Close(t), 0u);
  EXPECT_TRUE(Search(aam, "01Xzelda").empty());
  EXPECT_EQ(Search(aam, "01Xzorro"), std::vector<std::string>{renamed});

  // Delete the second person: gone from the AAM; the next insert takes its free slot.
  t = OpenTable(PathOf("a3.dat"));
  ASSERT_EQ(GetU32(AttachAam(t, aam, true), 4), 0x5251u);
  uint64_t position = 0;
  std::string row = RowText(Ask(SelectMessage(t, {{0, 10, 7, "smithers"}}, 0, 1, 0)), &result, &position);
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(row, kPeople[1]);
  EXPECT_EQ(position, kRecordLength + 1u);
  ASSERT_EQ(Delete(t), 0u);
  EXPECT_TRUE(Select(t, {{0, 10, 7, "smithers"}}, 0, 1, 0).empty());
  EXPECT_EQ(Select(t, {{0, 10, 7, "smith%"}}, 0, 1, 0), std::vector<std::string>{kPeople[0]});
  const std::string reused = Person("yvonne", "denver", "CO");
  ASSERT_EQ(WriteRow(t, reused, true), 0u);
  ASSERT_EQ(Close(t), 0u);
  EXPECT_TRUE(Search(aam, "01Xsmithers").empty());
  EXPECT_EQ(Search(aam, "01Xyvonne"), std::vector<std::string>{reused});
  std::string data = ReadFile(PathOf("a3.dat"));
  EXPECT_EQ(data.substr(kRecordLength + 1, kRecordLength + 1), reused + "\n");
  EXPECT_EQ(data.size(), (kPeople.size() + 1) * (kRecordLength + 1));
}

TEST_F(TableAam, VariableLengthRowsAreScannedInTheirCandidateSpans) {
  // Rows of 22 to 29 bytes: every slot of 31 bytes holds the start of one row at most, at varying places.
  std::vector<std::string> rows;
  for (size_t i = 0; i < kPeople.size(); ++i) rows.push_back(kPeople[i].substr(0, 22) + std::string(i + 1, '*'));
  const std::string aam = PathOf("a5.aam"), dat = PathOf("a5.dat");
  uint32_t id = PrepAam(aam, dat, false);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(CloseAam(id), 0u);

  // The rows go in through the table.
  uint32_t t = OpenTable(dat);
  ASSERT_NE(t, 0u);
  auto r = AttachAam(t, aam);
  ASSERT_EQ(GetU32(r, 4), 0x5251u) << ResultOf(r);
  EXPECT_EQ(r[12] & 0x02, 0x02);
  for (const std::string& row : rows) ASSERT_EQ(WriteRow(t, row, true), 0u);
  std::sort(rows.begin(), rows.end());
  ASSERT_EQ(Select(t, {}), rows);
  auto starts = [](const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; };
  EXPECT_EQ(Select(t, {{0, 10, 7, "smith%"}}, 0, 1, 0),
            Where([&](const std::string& p) { return starts(p, "smith"); }, rows));
  EXPECT_EQ(Select(t, {{0, 10, 7, "TX"}}, 0, 1, 2),
            Where([&](const std::string& p) { return p.substr(20, 2) == "TX"; }, rows));
  EXPECT_EQ(Select(t, {{0, 10, 7, "%ost%"}}, 0, 1, 1),
            Where([&](const std::string& p) { return City(p).find("ost") != std::string::npos; }, rows));
  const std::string added = Person("zelda", "boston", "NY").substr(0, 22) + "!";
  ASSERT_EQ(WriteRow(t, added, true), 0u);
  rows.push_back(added);
  EXPECT_EQ(Select(t, {{0, 10, 7, "bos%"}}, 0, 1, 1),
            Where([&](const std::string& p) { return starts(City(p), "bos"); }, rows));
  // A deleted row is zeroed: its slot is still a candidate, and no row is found in it.
  uint32_t result = 0;
  RowText(Ask(SelectMessage(t, {{0, 10, 7, "brown"}}, 0, 1, 0)), &result);
  ASSERT_EQ(result, 0u);
  ASSERT_EQ(Delete(t), 0u);
  EXPECT_TRUE(Select(t, {{0, 10, 7, "brown"}}, 0, 1, 0).empty());
  EXPECT_EQ(Select(t, {{0, 10, 7, "%ost%"}}, 0, 1, 1),
            Where([&](const std::string& p) { return City(p).find("ost") != std::string::npos && !starts(p, "brown"); },
                  rows));
  ASSERT_EQ(Close(t), 0u);
  // The AAM engine finds the rows by the bits the table set.
  EXPECT_EQ(Search(aam, "01Xzelda"), std::vector<std::string>{added});
}

TEST_F(TableAam, RowsOutsideTheSelectionOfAnAamGetOnlyTheirSlotBit) {
  // An AAM whose selection indexes only the rows of state TX.
  std::vector<uint8_t> m;
  const std::string aam = PathOf("a4.aam"), dat = PathOf("a4.dat");
  {
    m = Message(1445, 0x5039);
    PutU16(m, 24, kRecordLength);
    PutU32(m, 32, 0x10);
    PutU16(m, 40, kRecordLength);
    PutU16(m, 44, 20);  // selection position
    m[1434] = 2;        // selection length
    m[1435] = '=';
    m[1436] = 'T', m[1437] = 'X';
    PutU16(m, 48, 0);
    PutU16(m, 432, 10);
    std::memcpy(m.data() + 816, aam.data(), aam.size());
    std::memcpy(m.data() + 1116, dat.data(), dat.size());
    m[1420] = 2;
    m[1422] = 1;
    m[1433] = '?';
    auto r = Ask(m);
    ASSERT_EQ(GetU32(r, 4), 0x5132u) << std::hex << ResultOf(r);
    ASSERT_EQ(CloseAam(GetU32(r, 12)), 0u);
  }
  auto starts = [](const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; };
  uint32_t t = OpenTable(dat);
  ASSERT_NE(t, 0u);
  auto r = AttachAam(t, aam);
  ASSERT_EQ(GetU32(r, 4), 0x5251u) << ResultOf(r);
  for (const std::string& p : kPeople) ASSERT_EQ(WriteRow(t, p, true), 0u);
  EXPECT_EQ(Select(t, {{0, 10, 7, "jon%"}}, 0, 1, 0), Where([&](const std::string& p) { return starts(p, "jon"); }));
  EXPECT_TRUE(Select(t, {{0, 10, 7, "brown"}}, 0, 1, 0).empty());
  // A row that an update moves into the selection is indexed from then on.
  uint32_t result = 0;
  RowText(Ask(SelectMessage(t, {{0, 10, 1, "brown"}}, 0xFF, 0, 0)), &result);
  ASSERT_EQ(result, 0u);
  ASSERT_EQ(WriteRow(t, Person("brown", "boston", "TX"), false), 0u);
  EXPECT_EQ(Select(t, {{0, 10, 7, "brown"}}, 0, 1, 0), std::vector<std::string>{Person("brown", "boston", "TX")});
  EXPECT_EQ(Close(t), 0u);
}

}  // namespace
}  // namespace talfm::index_requests_test
