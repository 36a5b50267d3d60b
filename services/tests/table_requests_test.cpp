// End-to-end tests of the table-access requests: tables over text data files with ISI indexes attached, rows
// inserted, updated, deleted and read back through a real talfm; the index files are read back by the ISI checker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "index/tests/isi_checker.h"
#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

using talfm::testing::CheckIsiFile;
using talfm::testing::IsiCheckReport;

constexpr uint32_t kRecordLength = 40;
constexpr uint32_t kI81 = 0x4981;

struct TableOptions {
  uint32_t recordLength = kRecordLength;
  uint8_t exclusive = 0, compressed = 0, fixed = 0, readOnly = 0, viaIsi = 0, terminator = 3;  // LF
};

struct Row {
  bool end = false;
  uint64_t position = 0;
  std::string text;
  uint32_t result = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TableRequests : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  // An empty data file and its ISI index (key in columns 1-10) made by the ISI requests.
  void MakeIndexedFile(const std::string& base, bool fixed = false) {
    std::vector<uint8_t> m = Message(374, 0x504A);
    PutU16(m, 28, kRecordLength);
    PutU32(m, 32, 0x10 | 0x4);
    PutU32(m, 36, 10);
    PutU16(m, 80, 0);
    PutU16(m, 204, 10);
    std::string isi = PathOf(base + ".isi"), dat = PathOf(base + ".dat");
    PutU32(m, 328, uint32_t(isi.size() + 1));
    PutU32(m, 332, uint32_t(isi.size() + 1 + dat.size() + 1));
    m[340 + 4] = 2;
    m[340 + 6] = fixed;
    AppendText(m, isi);
    AppendText(m, dat);
    AppendText(m, "1-10");
    auto r = Ask(m);
    ASSERT_EQ(GetU32(r, 4), 0x5142u) << std::hex << ResultOf(r);
    auto c = Ask(Message(24, 0x5041, GetU32(r, 12)));
    ASSERT_EQ(ResultOf(c), 0u);
  }

  std::vector<uint8_t> OpenMessage(const std::string& name, const TableOptions& o = {}) {
    std::vector<uint8_t> m = Message(33, 0x5200, o.recordLength);
    PutU32(m, 16, 64);  // a small read-ahead, so that records cross its refills
    m.resize(33);
    m[24] = o.exclusive;
    m[25] = o.compressed;
    m[26] = o.fixed;
    m[29] = o.readOnly;
    m[30] = o.viaIsi;
    m[32] = o.terminator;
    AppendText(m, name);
    return m;
  }
  uint32_t OpenTable(const std::string& name, const TableOptions& o = {}) {
    auto r = Ask(OpenMessage(name, o));
    EXPECT_EQ(GetU32(r, 4), 0x5250u) << ResultOf(r);
    return GetU32(r, 4) == 0x5250u ? GetU32(r, 12) : 0;
  }
  uint32_t AttachIsi(uint32_t table, const std::string& name, bool deleted = false, uint16_t indexId = 1,
                     std::vector<std::pair<uint16_t, uint16_t>> segments = {{1, 10}}) {
    std::vector<uint8_t> m = Message(28, 0x520A, table);
    PutU16(m, 16, indexId);
    m[20] = deleted;
    PutU32(m, 24, uint32_t(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
      PutU16(m, 28 + 4 * i, segments[i].first);
      PutU16(m, 30 + 4 * i, segments[i].second);
    }
    AppendText(m, name);
    auto r = Ask(m);
    if (ResultOf(r)) return ResultOf(r);
    EXPECT_EQ(GetU32(r, 4), 0x5252u);
    EXPECT_EQ(GetU32(r, 0), 12u);
    return 0;
  }
  Row RowOf(const std::vector<uint8_t>& r) {
    Row row;
    if (GetU32(r, 4) != 0x5253u) {
      row.result = ResultOf(r);
      return row;
    }
    row.position = GetU32(r, 12) | uint64_t(GetU32(r, 16)) << 32;
    uint32_t n = GetU32(r, 20);
    row.end = r[24] == 1;
    if (!row.end) {
      // 27 + the row length, at least 28.
      EXPECT_EQ(r.size(), std::max<size_t>(28, 27 + size_t(n)));
      row.text.assign(reinterpret_cast<const char*>(r.data() + 26), n);
    } else {
      EXPECT_EQ(r.size(), 28u);
    }
    return row;
  }
  Row Next(uint32_t table) { return RowOf(Ask(Message(16, 0x5203, table))); }
  Row ReadAt(uint32_t table, uint32_t position) {
    std::vector<uint8_t> m = Message(20, 0x5204, table);
    PutU32(m, 16, position);
    return RowOf(Ask(m));
  }
  uint32_t Delete(uint32_t table) { return ResultOf(Ask(Message(16, 0x5206, table))); }
  uint32_t Close(uint32_t table) { return ResultOf(Ask(Message(16, 0x5207, table))); }
  std::vector<std::string> AllRows(uint32_t table) {
    std::vector<std::string> rows;
    for (;;) {
      Row r = Next(table);
      if (r.end || r.result) break;
      rows.push_back(r.text);
    }
    return rows;
  }
  void ExclusionCases();
  static std::vector<std::string> Keys(const IsiCheckReport& report) {
    std::vector<std::string> keys;
    for (const auto& e : report.entries) keys.push_back(e.key.substr(0, 10));
    return keys;
  }
};

TEST_F(TableRequests, InsertUpdateDeleteKeepTheIndexInStep) {
  MakeIndexedFile("t1");
  uint32_t t = OpenTable(PathOf("t1.dat"));
  ASSERT_NE(t, 0u);
  ASSERT_EQ(AttachIsi(t, PathOf("t1.isi")), 0u);
  ASSERT_EQ(WriteRow(t, "K000000003 third", true), 0u);
  ASSERT_EQ(WriteRow(t, "K000000001 first", true), 0u);
  ASSERT_EQ(WriteRow(t, "K000000002 second", true), 0u);
  // The current row is the last one written: an update of the same length stays in place with a new key.
  ASSERT_EQ(WriteRow(t, "K000000009 SECOND", false), 0u);
  EXPECT_EQ(ReadFile(PathOf("t1.dat")), "K000000003 third\nK000000001 first\nK000000009 SECOND\n");
  EXPECT_EQ(Close(t), 0u);
  IsiCheckReport report = CheckIsiFile(PathOf("t1.isi"), false);
  ASSERT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(Keys(report), (std::vector<std::string>{"K000000001", "K000000003", "K000000009"}));

  t = OpenTable(PathOf("t1.dat"));
  ASSERT_EQ(AttachIsi(t, PathOf("t1.isi")), 0u);
  EXPECT_EQ(AllRows(t), (std::vector<std::string>{"K000000003 third", "K000000001 first", "K000000009 SECOND"}));
  // Read the first row again and make it longer: the old record is zeroed and the row appended.
  Row first = ReadAt(t, 0);
  ASSERT_FALSE(first.end);
  EXPECT_EQ(first.text, "K000000003 third");
  ASSERT_EQ(WriteRow(t, "K000000004 third, longer", false), 0u);
  // The second row goes.
  Row second = ReadAt(t, 17);
  EXPECT_EQ(second.text, "K000000001 first");
  ASSERT_EQ(Delete(t), 0u);
  EXPECT_EQ(ReadAt(t, 17).result, 10u);
  EXPECT_EQ(ReadAt(t, 0).result, 10u);
  EXPECT_EQ(ReadAt(t, 1000).end, true);
  EXPECT_EQ(Close(t), 0u);
  EXPECT_EQ(ReadFile(PathOf("t1.dat")), std::string(17, '\0') + std::string(17, '\0') +
                                            "K000000009 SECOND\nK000000004 third, longer\n");
  report = CheckIsiFile(PathOf("t1.isi"), false);
  ASSERT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(Keys(report), (std::vector<std::string>{"K000000004", "K000000009"}));
  ASSERT_EQ(report.entries.size(), 2u);
  EXPECT_EQ(report.entries[0].drn, 52u);  // the appended row's position

  // The deleted records are skipped by a scan.
  t = OpenTable(PathOf("t1.dat"));
  EXPECT_EQ(AllRows(t), (std::vector<std::string>{"K000000009 SECOND", "K000000004 third, longer"}));
  EXPECT_EQ(Close(t), 0u);
}

TEST_F(TableRequests, EmptyRowsAreRowsOfLengthZero) {
  // Empty records between rows, at the start and at the end; a scan and a read at a position see them.
  server_->Write("e1.dat", "\nabc\n\n\nd\n\n");
  uint32_t t = OpenTable(PathOf("e1.dat"));
  ASSERT_NE(t, 0u);
  EXPECT_EQ(AllRows(t), (std::vector<std::string>{"", "abc", "", "", "d", ""}));
  Row empty = ReadAt(t, 5);
  EXPECT_FALSE(empty.end);
  EXPECT_EQ(empty.result, 0u);
  EXPECT_EQ(empty.text, "");
  // An inserted empty row hides nothing after it.
  ASSERT_EQ(WriteRow(t, "", true), 0u);
  ASSERT_EQ(WriteRow(t, "z", true), 0u);
  EXPECT_EQ(ReadFile(PathOf("e1.dat")), "\nabc\n\n\nd\n\n\nz\n");
  EXPECT_EQ(Close(t), 0u);
  t = OpenTable(PathOf("e1.dat"));
  EXPECT_EQ(AllRows(t), (std::vector<std::string>{"", "abc", "", "", "d", "", "", "z"}));
  EXPECT_EQ(Close(t), 0u);

  // A one-byte row: 28 bytes like a row of length 0.
  server_->Write("e2.dat", "x\n");
  t = OpenTable(PathOf("e2.dat"));
  Row one = Next(t);
  EXPECT_EQ(one.text, "x");
  EXPECT_EQ(Close(t), 0u);
}

TEST_F(TableRequests, DeletedRecordIndexGivesItsFreeSlotToTheNextInsert) {
  MakeIndexedFile("t2", true);
  TableOptions fixed;
  fixed.fixed = 1;
  uint32_t t = OpenTable(PathOf("t2.dat"), fixed);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(AttachIsi(t, PathOf("t2.isi"), true), 0u);
  for (const char* row : {"K000000001 a", "K000000002 b", "K000000003 c"}) ASSERT_EQ(WriteRow(t, row, true), 0u);
  Row b = ReadAt(t, 41);
  ASSERT_EQ(b.text, "K000000002 b" + std::string(28, ' '));
  ASSERT_EQ(Delete(t), 0u);
  IsiCheckReport mid = CheckIsiFile(PathOf("t2.isi"), false);
  ASSERT_EQ(WriteRow(t, "K000000005 e", true), 0u);
  EXPECT_EQ(Close(t), 0u);
  std::string data = ReadFile(PathOf("t2.dat"));
  ASSERT_EQ(data.size(), 123u);
  EXPECT_EQ(data.substr(41, 41), "K000000005 e" + std::string(28, ' ') + "\n");
  IsiCheckReport report = CheckIsiFile(PathOf("t2.isi"), false);
  ASSERT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(Keys(report), (std::vector<std::string>{"K000000001", "K000000003", "K000000005"}));
  EXPECT_TRUE(report.deletedDrns.empty());
  (void)mid;
}

TEST_F(TableRequests, InsertPendingDeleteIsANoOpAndAnUnreadRowIsNoRow) {
  server_->Write("t3.dat", "abc\ndef\n");
  uint32_t t = OpenTable(PathOf("t3.dat"));
  ASSERT_NE(t, 0u);
  EXPECT_EQ(Delete(t), 235u);  // nothing read yet
  EXPECT_EQ(WriteRow(t, "xyz", false), 235u);
  // An insert whose write is refused (too long) leaves nothing pending; a delete is then a no-op on nothing.
  EXPECT_EQ(WriteRow(t, std::string(kRecordLength + 1, 'x'), true), 216u);
  EXPECT_EQ(Close(t), 0u);
  EXPECT_EQ(ReadFile(PathOf("t3.dat")), "abc\ndef\n");
}

TEST_F(TableRequests, SpaceCompressedRowsAreStoredWithTabs) {
  server_->Write("t4.dat", "");
  TableOptions o;
  o.compressed = 1;
  uint32_t t = OpenTable(PathOf("t4.dat"), o);
  ASSERT_NE(t, 0u);
  std::string r1 = "ab" + std::string(10, ' ') + "c";
  std::string r2 = "ab" + std::string(6, ' ');
  ASSERT_EQ(WriteRow(t, r1, true), 0u);
  ASSERT_EQ(WriteRow(t, r2, true), 0u);
  EXPECT_EQ(ReadFile(PathOf("t4.dat")), "ab\t    c\nab\t\n");
  EXPECT_EQ(ReadAt(t, 0).text, r1);
  EXPECT_EQ(ReadAt(t, 9).text, r2);
  EXPECT_EQ(Close(t), 0u);
}

TEST_F(TableRequests, TerminatorsAreDetected) {
  struct Case {
    std::string text;
    uint8_t terminator, fixed;
    uint32_t recordLength;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"one\ntwo\n", 0, 0, 40, {"one", "two"}},
      {"one\r\ntwo\r\n", 0, 0, 40, {"one", "two"}},
      {"one\rtwo\r", 0, 0, 40, {"one", "two"}},
      {"one\r\ntwo\r\n", 2, 0, 40, {"one", "two"}},
      {"one\rx\ntwo\n", 3, 0, 40, {"one\rx", "two"}},
      {"abcd\nefgh\n", 0, 1, 4, {"abcd", "efgh"}},
      {"abcd\r\nefgh\r\n", 0, 1, 4, {"abcd", "efgh"}},
      {"abcdefgh", 1, 1, 4, {"abcd", "efgh"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "term" + std::to_string(n++) + ".dat";
    server_->Write(name, c.text);
    TableOptions o;
    o.terminator = c.terminator;
    o.fixed = c.fixed;
    o.recordLength = c.recordLength;
    uint32_t t = OpenTable(PathOf(name), o);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(AllRows(t), c.rows) << name;
    EXPECT_EQ(Close(t), 0u);
  }
}

TEST_F(TableRequests, ErrorsHaveTheirNumbers) {
  MakeIndexedFile("t5");
  MakeIndexedFile("t6");
  EXPECT_EQ(ResultOf(Ask(OpenMessage(PathOf("missing.dat")))), 214u);
  uint32_t t = OpenTable(PathOf("t5.dat"));
  ASSERT_NE(t, 0u);
  EXPECT_EQ(AttachIsi(t, PathOf("t6.isi")), 240u);
  EXPECT_EQ(AttachIsi(t, PathOf("missing.isi")), 219u);
  EXPECT_EQ(AttachIsi(t, PathOf("t5.dat")), 220u);
  EXPECT_EQ(Next(t + 1).result, 238u);
  EXPECT_EQ(Close(t + 1), 238u);
  // A fixed-length table over a record of another length.
  server_->Write("short.dat", "abc\n");
  TableOptions fixed;
  fixed.fixed = 1;
  fixed.recordLength = 5;
  uint32_t f = OpenTable(PathOf("short.dat"), fixed);
  EXPECT_EQ(Next(f).result, 217u);
  EXPECT_EQ(Close(f), 0u);
  // A record longer than the record length.
  server_->Write("long.dat", std::string(50, 'x') + "\n");
  uint32_t l = OpenTable(PathOf("long.dat"));
  EXPECT_EQ(Next(l).result, 216u);
  EXPECT_EQ(Close(l), 0u);
  // The table through its index header: the index names its data file.
  TableOptions via;
  via.viaIsi = 1;
  uint32_t v = OpenTable(PathOf("t5.isi"), via);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(AttachIsi(v, PathOf("t5.isi")), 0u);
  EXPECT_EQ(Close(v), 0u);
  via.viaIsi = 1;
  EXPECT_EQ(ResultOf(Ask(OpenMessage(PathOf("long.dat"), via))), 220u);
  EXPECT_EQ(Close(t), 0u);
  // Create makes an empty file.
  std::vector<uint8_t> create = Message(12, 0x5201);
  AppendText(create, PathOf("created.dat"));
  EXPECT_EQ(ResultOf(Ask(create)), 0u);
  EXPECT_EQ(ReadFile(PathOf("created.dat")), "");
  std::vector<uint8_t> bad = Message(12, 0x5201);
  AppendText(bad, PathOf("no/such/dir/x.dat"));
  EXPECT_EQ(ResultOf(Ask(bad)), 215u);
}

TEST_F(TableRequests, MalformedRequestsAreRefused) {
  server_->Write("t7.dat", "abc\n");
  uint32_t t = OpenTable(PathOf("t7.dat"));
  ASSERT_NE(t, 0u);
  // A name without its NUL, a record length of 0, segments that run past the frame, a zero segment start.
  std::vector<uint8_t> open = OpenMessage(PathOf("t7.dat"));
  open.pop_back();
  PutU32(open, 0, uint32_t(open.size()));
  EXPECT_EQ(ResultOf(Ask(open)), kI81);
  EXPECT_EQ(ErrnoOf(Ask(open)), 22u);
  TableOptions zero;
  zero.recordLength = 0;
  EXPECT_EQ(ResultOf(Ask(OpenMessage(PathOf("t7.dat"), zero))), kI81);
  std::vector<uint8_t> attach = Message(28, 0x520A, t);
  PutU32(attach, 24, 1000);
  EXPECT_EQ(ResultOf(Ask(attach)), kI81);
  EXPECT_EQ(AttachIsi(t, PathOf("t7.dat"), false, 1, {{0, 10}}), kI81);
  EXPECT_EQ(ResultOf(Ask(Message(12, 0x5203))), kI81);
  RandomFramesOnOpenPair(t, {0x5200, 0x5203, 0x5204, 0x520A}, 7);
  EXPECT_EQ(ReadAt(t, 0).text, "abc");
  EXPECT_EQ(Close(t), 0u);
}

TEST_F(TableRequests, AttachTakesTheKeySegmentsOfTheIndexHeader) {
  MakeIndexedFile("t10");  // key in columns 1-10
  uint32_t t = OpenTable(PathOf("t10.dat"));
  ASSERT_NE(t, 0u);
  // Segments that build another key than the header's are refused; the same columns split in two are the same key.
  const std::vector<std::vector<std::pair<uint16_t, uint16_t>>> refused = {{{1, 8}}, {{2, 10}}, {{1, 5}, {7, 5}},
                                                                           {{1, 10}, {12, 2}}};
  for (const auto& segments : refused) EXPECT_EQ(AttachIsi(t, PathOf("t10.isi"), false, 1, segments), kI81);
  EXPECT_EQ(AttachIsi(t, PathOf("t10.isi"), false, 256), kI81);  // an id a selection cannot name
  ASSERT_EQ(AttachIsi(t, PathOf("t10.isi"), false, 1, {{1, 4}, {5, 6}}), 0u);
  ASSERT_EQ(WriteRow(t, "K000000007 seven", true), 0u);
  ASSERT_EQ(WriteRow(t, "K000000003 three", true), 0u);
  EXPECT_EQ(Close(t), 0u);
  IsiCheckReport report = CheckIsiFile(PathOf("t10.isi"), false);
  ASSERT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(Keys(report), (std::vector<std::string>{"K000000003", "K000000007"}));
}

// The index layer reads 512-byte sectors only: an index whose header gives another sector size is refused at
// attach, and nothing is written to it.
TEST_F(TableRequests, AnIndexOfAnotherSectorSizeIsRefused) {
  MakeIndexedFile("t12");
  std::string isi = ReadFile(PathOf("t12.isi"));
  ASSERT_GT(isi.size(), 8u);
  for (uint8_t size : {0x02, 0x04, 0x06}) {  // 1024, 2048, 4096
    std::string other = isi;
    other[7] = char(uint8_t(other[7]) | size);
    server_->Write("t12.isi", other);
    uint32_t t = OpenTable(PathOf("t12.dat"));
    ASSERT_NE(t, 0u);
    EXPECT_EQ(AttachIsi(t, PathOf("t12.isi")), 220u);
    EXPECT_EQ(WriteRow(t, "K000000001 one", true), 0u);
    EXPECT_EQ(Close(t), 0u);
    EXPECT_EQ(ReadFile(PathOf("t12.isi")), other);
  }
}

// Two clients on one table: an exclusive table keeps every other opener out, a shared one keeps out exclusive
// openers and a create that would empty it.
void TableRequests::ExclusionCases() {
  server_->Write("t11.dat", "one\ntwo\n");
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  auto openBy = [&](TestClient* c, uint8_t exclusive) {
    TableOptions o;
    o.exclusive = exclusive;
    auto r = Ask(OpenMessage(PathOf("t11.dat"), o), c);
    return GetU32(r, 4) == 0x5250u ? std::make_pair(0u, GetU32(r, 12)) : std::make_pair(ResultOf(r), 0u);
  };
  std::vector<uint8_t> create = Message(12, 0x5201);
  AppendText(create, PathOf("t11.dat"));

  auto [rs, shared] = openBy(nullptr, 0);
  ASSERT_EQ(rs, 0u);
  EXPECT_EQ(openBy(&other, 1).first, 206u);
  EXPECT_EQ(ResultOf(Ask(create, &other)), 0x4925u);
  EXPECT_EQ(ReadFile(PathOf("t11.dat")), "one\ntwo\n");
  auto [rs2, shared2] = openBy(&other, 0);  // shared with shared
  ASSERT_EQ(rs2, 0u);
  EXPECT_EQ(ResultOf(Ask(Message(16, 0x5207, shared2), &other)), 0u);
  EXPECT_EQ(Close(shared), 0u);

  auto [rx, exclusive] = openBy(&other, 1);
  ASSERT_EQ(rx, 0u);
  EXPECT_EQ(openBy(nullptr, 0).first, 206u);
  EXPECT_EQ(openBy(nullptr, 1).first, 206u);
  EXPECT_EQ(ResultOf(Ask(create)), 0x4925u);
  // The exclusive table works without region locks.
  EXPECT_EQ(ResultOf(Ask(Message(16, 0x5203, exclusive), &other)), 0u);
  EXPECT_EQ(ResultOf(Ask(Message(16, 0x5207, exclusive), &other)), 0u);
  EXPECT_EQ(ReadFile(PathOf("t11.dat")), "one\ntwo\n");

  // An exclusive table stays exclusive after a selection built its temporary index over the data file.
  {
    std::vector<uint8_t> m = OpenMessage(PathOf("t11.dat"), TableOptions{kRecordLength, 1});
    m[28] = 1;
    auto r = Ask(m, &other);
    ASSERT_EQ(GetU32(r, 4), 0x5250u) << ResultOf(r);
    uint32_t table = GetU32(r, 12);
    std::vector<uint8_t> select = SelectMessage(table, {{0, 3, 1, "two"}});
    auto row = Ask(select, &other);
    ASSERT_EQ(GetU32(row, 4), 0x5253u);
    EXPECT_EQ(GetU32(row, 20), 3u);
    EXPECT_EQ(openBy(nullptr, 0).first, 206u);
    EXPECT_EQ(ResultOf(Ask(create)), 0x4925u);
    EXPECT_EQ(ResultOf(Ask(Message(16, 0x5207, table), &other)), 0u);
  }

  // Nobody has it open: create empties it.
  EXPECT_EQ(ResultOf(Ask(create)), 0u);
  EXPECT_EQ(ReadFile(PathOf("t11.dat")), "");
  auto [ra, again] = openBy(nullptr, 1);
  EXPECT_EQ(ra, 0u);
  EXPECT_EQ(Close(again), 0u);
  other.Logoff();
}

TEST_F(TableRequests, ExclusiveAndSharedTablesExcludeEachOther) { ExclusionCases(); }

// The same with a process per client: the file layer's locks are those of the OS.
class TableRequestsFork : public TableRequests {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer(TALFM_FORK_BINARY);
    ASSERT_TRUE(server_->Start());
  }
};

TEST_F(TableRequestsFork, ExclusiveAndSharedTablesExcludeEachOther) { ExclusionCases(); }

TEST_F(TableRequests, TablesAreClosedAtSessionEnd) {
  MakeIndexedFile("t8");
  {
    TestClient other;
    ASSERT_TRUE(other.Open(server_->port()));
    auto r = other.Request(OpenMessage(PathOf("t8.dat"), TableOptions{kRecordLength, 1}));
    ASSERT_TRUE(r && GetU32(*r, 4) == 0x5250u);
    other.Logoff();
  }
  // The exclusive table of the other session is gone: this one opens it exclusively as well.
  uint32_t t = 0;
  for (int i = 0; i < 50 && !t; ++i) {
    auto r = Ask(OpenMessage(PathOf("t8.dat"), TableOptions{kRecordLength, 1}));
    if (GetU32(r, 4) == 0x5250u) t = GetU32(r, 12);
    else usleep(20000);
  }
  ASSERT_NE(t, 0u);
  EXPECT_EQ(Close(t), 0u);
}

}  // namespace
}  // namespace talfm::index_requests_test
