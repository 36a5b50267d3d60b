// End-to-end tests of the ISI requests: a real talfm on a loopback port, driven by the test client; the index
// files it leaves are read back by the independent ISI checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/tests/isi_checker.h"
#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

constexpr uint32_t kShared = 0x00, kExclusive = 0x10, kAskLf = 0x4;
constexpr uint32_t kI05 = 0x4905, kI20 = 0x4920, kI40 = 0x4940, kI55 = 0x4955, kI81 = 0x4981;
constexpr uint32_t kRecordLength = 40;
constexpr uint32_t kKeyLength = 10;

struct PrepOptions {
  uint32_t flags = kExclusive | kAskLf;
  bool noDuplicates = false;
  bool fixed = false;
  bool recordLocking = false;
  uint16_t segmentStart = 0, segmentLength = kKeyLength;
  uint32_t keyLength = kKeyLength;
  std::string keyText = "1-10";
};

// MsgIsiPrepEx: the ISI name, the data name and the key text packed from 374.
std::vector<uint8_t> PrepExMessage(const std::string& isiName, const std::string& dataName, const PrepOptions& o) {
  std::vector<uint8_t> m = Message(374, 0x504A);
  PutU16(m, 28, kRecordLength);
  PutU32(m, 32, o.flags);
  PutU32(m, 36, o.keyLength);
  PutU16(m, 80, o.segmentStart);
  PutU16(m, 204, o.segmentLength);
  PutU32(m, 328, uint32_t(isiName.size() + 1));
  PutU32(m, 332, uint32_t(isiName.size() + 1 + dataName.size() + 1));
  m[340 + 3] = o.noDuplicates;
  m[340 + 4] = 2;  // LF
  m[340 + 6] = o.fixed;
  m[340 + 7] = o.recordLocking;
  m[340 + 8] = o.recordLocking;  // and wait for a locked record
  AppendText(m, isiName);
  AppendText(m, dataName);
  AppendText(m, o.keyText);
  return m;
}

std::string Key(int n) {
  char k[16];
  std::snprintf(k, sizeof k, "K%09d", n);
  return k;
}
// A record: its key in columns 1-10, then its own number.
std::string RecordOf(const std::string& key, int serial) { return key + " R" + std::to_string(serial); }

class IsiRequests : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  uint32_t Prep(const std::string& base, const PrepOptions& o = {}, TestClient* c = nullptr) {
    auto r = Ask(PrepExMessage(base + ".isi", base + ".dat", o), c);
    EXPECT_EQ(GetU32(r, 4), 0x5142u) << std::hex << ResultOf(r) << " errno " << std::dec << ErrnoOf(r);
    if (GetU32(r, 4) != 0x5142u) return 0;
    EXPECT_EQ(GetU32(r, 0), 24u);
    return GetU32(r, 12);
  }
  uint32_t Open(const std::string& isiName, uint32_t flags = kExclusive | kAskLf, bool recordLocking = false,
                TestClient* c = nullptr) {
    std::vector<uint8_t> m = Message(348, 0x5040);
    PutU16(m, 28, kRecordLength);
    PutU32(m, 32, flags);
    std::memcpy(m.data() + 36, isiName.data(), isiName.size());
    m[343] = recordLocking;
    m[344] = recordLocking;
    auto r = Ask(m, c);
    EXPECT_EQ(GetU32(r, 4), 0x5140u) << std::hex << ResultOf(r);
    return GetU32(r, 4) == 0x5140u ? GetU32(r, 12) : 0;
  }
  uint32_t Close(uint32_t id, uint32_t mode = 0, TestClient* c = nullptr) {
    std::vector<uint8_t> m = Message(24, 0x5041, id);
    PutU32(m, 16, mode);
    return ResultOf(Ask(m, c));
  }
  // MsgIsiWrite; an empty key builds the key from the record.
  static std::vector<uint8_t> WriteMessage(uint32_t id, const std::string& record, const std::string& key = "") {
    Items items;
    items.Text(record).Word(0);
    std::vector<uint8_t> m = Message(20, 0x5045, id);
    PutU32(m, 16, items.words());
    Append(m, items.bytes);
    AppendText(m, key);
    return m;
  }
  uint32_t Write(uint32_t id, const std::string& record, TestClient* c = nullptr) {
    return ResultOf(Ask(WriteMessage(id, record), c));
  }
  static std::vector<uint8_t> ReadMessage(uint32_t id, const std::string& key, bool nul = true) {
    Items items;
    items.ReadText(kRecordLength).Word(0);
    std::vector<uint8_t> m = Message(40, 0x5042, id);
    PutU32(m, 28, items.words());
    Append(m, items.bytes);
    AppendText(m, key, nul);
    return m;
  }
  std::vector<uint8_t> Read(uint32_t id, const std::string& key, TestClient* c = nullptr) {
    return Ask(ReadMessage(id, key), c);
  }
  std::vector<uint8_t> Step(uint32_t id, bool prior, TestClient* c = nullptr) {
    Items items;
    items.ReadText(kRecordLength).Word(0);
    std::vector<uint8_t> m = Message(28, prior ? 0x5044 : 0x5043, id);
    PutU32(m, 24, items.words());
    Append(m, items.bytes);
    return Ask(m, c);
  }
  uint32_t Delete(uint32_t id, const std::string& key, uint8_t options = 0, TestClient* c = nullptr) {
    std::vector<uint8_t> m = Message(17, 0x5048, id);
    m[16] = options;
    AppendText(m, key);
    return ResultOf(Ask(m, c));
  }
  void ManyClientsReadAndWrite();
  // An empty shared pair, closed again.
  bool PrepShared(const std::string& base, bool recordLocking) {
    PrepOptions o;
    o.flags = kShared | kAskLf;
    o.recordLocking = recordLocking;
    uint32_t id = Prep(base, o);
    return id != 0 && Close(id) == 0;
  }
  // Every record in key order (or backwards), from a fresh position at the start (or the end).
  std::vector<std::string> Walk(uint32_t id, bool backwards) {
    std::vector<std::string> out;
    for (;;) {
      auto r = Step(id, backwards);
      EXPECT_EQ(GetU32(r, 4), 0x5141u) << std::hex << ResultOf(r);
      if (GetU32(r, 4) != 0x5141u || AtEnd(r)) break;
      out.push_back(Field(r));
    }
    return out;
  }
};

TEST_F(IsiRequests, RandomFramesAreAnsweredAndTheIndexStaysSound) {
  uint32_t id = Prep("random");
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Write(id, RecordOf(Key(i), i)), 0u);
  RandomFramesOnOpenPair(id, {0x5042u, 0x5043u, 0x5044u, 0x5045u, 0x5046u, 0x5047u, 0x5048u}, 99);
  EXPECT_EQ(Close(id), 0u);
  auto report = talfm::testing::CheckIsiFile(PathOf("random.isi"), false);
  EXPECT_TRUE(report.ok()) << report.Summary();
}

TEST_F(IsiRequests, TenThousandRecordsInRandomOrderWithDuplicates) {
  uint32_t id = Prep("many");
  ASSERT_NE(id, 0u);
  // 9,000 keys; 1,000 of them twice.
  std::vector<std::pair<std::string, std::string>> records;  // key, record
  for (int i = 0; i < 9000; ++i) records.push_back({Key(i * 7), ""});
  for (int i = 0; i < 1000; ++i) records.push_back({Key(i * 63), ""});
  std::mt19937 random(1234);
  std::shuffle(records.begin(), records.end(), random);
  std::multimap<std::string, std::string> byKey;
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].second = RecordOf(records[i].first, int(i));
    ASSERT_EQ(Write(id, records[i].second), 0u) << i;
    byKey.insert({records[i].first, records[i].second});
  }

  // Each key read back gives one of its records.
  for (const auto& [key, record] : records) {
    auto r = Read(id, key);
    ASSERT_EQ(GetU32(r, 4), 0x5141u) << key;
    ASSERT_FALSE(AtEnd(r)) << key;
    const std::string got = Field(r);
    auto range = byKey.equal_range(key);
    bool known = false;
    for (auto it = range.first; it != range.second; ++it) known = known || it->second == got;
    ASSERT_TRUE(known) << key << " gave " << got;
  }
  EXPECT_TRUE(AtEnd(Read(id, Key(1))));  // never written

  // The whole file in key order, both ways.
  ASSERT_EQ(Close(id), 0u);
  id = Open("many.isi");
  ASSERT_NE(id, 0u);
  std::vector<std::string> forwards = Walk(id, false);
  ASSERT_EQ(forwards.size(), records.size());
  std::multiset<std::string> all, seen(forwards.begin(), forwards.end());
  for (const auto& kv : byKey) all.insert(kv.second);
  EXPECT_TRUE(all == seen);
  for (size_t i = 1; i < forwards.size(); ++i) ASSERT_LE(forwards[i - 1].substr(0, 10), forwards[i].substr(0, 10));
  std::vector<std::string> backwards = Walk(id, true);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, forwards);

  // A third of the keys that are there once go, with their records.
  std::set<std::string> deleted;
  int n = 0;
  for (const auto& [key, record] : records) {
    if (byKey.count(key) != 1 || n++ % 3 != 0) continue;
    ASSERT_EQ(Delete(id, key), 0u) << key;
    deleted.insert(key);
  }
  ASSERT_GT(deleted.size(), 2000u);
  for (const std::string& key : deleted) ASSERT_TRUE(AtEnd(Read(id, key))) << key;
  // Deleting a key that is not there is no error; the end-of-file condition says so.
  std::vector<uint8_t> m = Message(17, 0x5048, id);
  AppendText(m, *deleted.begin());
  auto r = Ask(m);
  EXPECT_EQ(ResultOf(r), 0u);
  EXPECT_TRUE(AtEnd(r));

  ASSERT_EQ(Close(id), 0u);
  id = Open("many.isi");
  ASSERT_NE(id, 0u);
  std::vector<std::string> rest = Walk(id, false);
  EXPECT_EQ(rest.size(), records.size() - deleted.size());
  for (const std::string& record : rest) ASSERT_EQ(deleted.count(record.substr(0, 10)), 0u) << record;
  for (const auto& [key, record] : records) {
    if (!deleted.count(key)) {
      ASSERT_FALSE(AtEnd(Read(id, key))) << key;
    }
  }
  ASSERT_EQ(Close(id), 0u);

  talfm::testing::IsiCheckReport report = talfm::testing::CheckIsiFile(PathOf("many.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), records.size() - deleted.size());
}

TEST_F(IsiRequests, NoDuplicateIndexRefusesADuplicate) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed records" : "variable records");
    PrepOptions o;
    o.noDuplicates = true;
    o.fixed = fixed;
    std::string base = fixed ? "nodupfixed" : "nodupvar";
    uint32_t id = Prep(base, o);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(Write(id, RecordOf("SAMEKEY123", 1)), 0u);
    ASSERT_EQ(Write(id, RecordOf("OTHERKEY12", 2)), 0u);
    EXPECT_EQ(Write(id, RecordOf("SAMEKEY123", 3)), kI55);
    // Nothing of the refused record is left: one record per key, the first one.
    EXPECT_EQ(Field(Read(id, "SAMEKEY123")).substr(0, 13), RecordOf("SAMEKEY123", 1));
    ASSERT_EQ(Close(id), 0u);
    id = Open(base + ".isi");
    std::vector<std::string> all = Walk(id, false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].substr(0, 13), RecordOf("OTHERKEY12", 2));
    EXPECT_EQ(all[1].substr(0, 13), RecordOf("SAMEKEY123", 1));
    ASSERT_EQ(Close(id), 0u);
    std::string data = FileText(base + ".dat");
    EXPECT_EQ(data.find("R3"), std::string::npos);
    auto report = talfm::testing::CheckIsiFile(PathOf(base + ".isi"));
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(report.entries.size(), 2u);
  }
}

TEST_F(IsiRequests, UpdateInsertAndKeyOnlyDelete) {
  uint32_t id = Prep("change");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Write(id, RecordOf("AAAAAAAAAA", 1)), 0u);
  ASSERT_EQ(Write(id, RecordOf("BBBBBBBBBB", 2)), 0u);
  // Update without a current record is refused after a close and open.
  ASSERT_EQ(Close(id), 0u);
  id = Open("change.isi");
  Items items;
  items.Text(RecordOf("BBBBBBBBBB", 9)).Word(0);
  std::vector<uint8_t> update = Message(20, 0x5046, id);
  PutU32(update, 16, items.words());
  Append(update, items.bytes);
  EXPECT_EQ(ResultOf(Ask(update)), kI40);
  ASSERT_EQ(Field(Read(id, "BBBBBBBBBB")), RecordOf("BBBBBBBBBB", 2));
  EXPECT_EQ(ResultOf(Ask(update)), 0u);
  EXPECT_EQ(Field(Read(id, "BBBBBBBBBB")), RecordOf("BBBBBBBBBB", 9));

  // A key given with the write: the record is found by that key, not by its columns.
  ASSERT_EQ(ResultOf(Ask(WriteMessage(id, "no key in here", "GIVENKEY00"))), 0u);
  EXPECT_EQ(Field(Read(id, "GIVENKEY00")), "no key in here");

  // A second key for the last record written (a given key) and a key built from it (empty key text).
  ASSERT_EQ(Write(id, RecordOf("CCCCCCCCCC", 3)), 0u);
  std::vector<uint8_t> insert = Message(16, 0x5047, id);
  AppendText(insert, "ALIASKEY00");
  EXPECT_EQ(ResultOf(Ask(insert)), 0u);
  EXPECT_EQ(Field(Read(id, "ALIASKEY00")), RecordOf("CCCCCCCCCC", 3));

  // Key only: the key goes, the record stays.
  EXPECT_EQ(Delete(id, "ALIASKEY00", 0x02), 0u);
  EXPECT_TRUE(AtEnd(Read(id, "ALIASKEY00")));
  EXPECT_EQ(Field(Read(id, "CCCCCCCCCC")), RecordOf("CCCCCCCCCC", 3));
  ASSERT_EQ(Close(id), 0u);
  EXPECT_NE(FileText("change.dat").find(RecordOf("CCCCCCCCCC", 3)), std::string::npos);
  auto report = talfm::testing::CheckIsiFile(PathOf("change.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), 4u);
}

TEST_F(IsiRequests, AnEmptyInsertBuildsTheKeyFromTheRecord) {
  uint32_t id = Prep("buildkey");
  ASSERT_NE(id, 0u);
  // Written under a given key, then indexed again by its own columns.
  ASSERT_EQ(ResultOf(Ask(WriteMessage(id, RecordOf("OWNCOLUMNS", 1), "GIVENKEY00"))), 0u);
  EXPECT_TRUE(AtEnd(Read(id, "OWNCOLUMNS")));
  ASSERT_EQ(ResultOf(Ask(WriteMessage(id, RecordOf("OWNCOLUMNS", 1), "GIVENKEY00"))), 0u);
  std::vector<uint8_t> insert = Message(17, 0x5047, id);  // an empty key text
  EXPECT_EQ(ResultOf(Ask(insert)), 0u);
  EXPECT_EQ(Field(Read(id, "OWNCOLUMNS")), RecordOf("OWNCOLUMNS", 1));
  EXPECT_EQ(Field(Read(id, "GIVENKEY00")), RecordOf("OWNCOLUMNS", 1));
  EXPECT_EQ(Close(id), 0u);
}

TEST_F(IsiRequests, TextRequestsWithThePairsIdWorkOnItsDataFile) {
  uint32_t id = Prep("viatxt");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Write(id, RecordOf("INDEXED000", 1)), 0u);
  Items items;
  items.Text(RecordOf("TXTWRITTEN", 2)).Word(0);
  std::vector<uint8_t> m = Message(32, 0x5053, id);
  PutU32(m, 20, uint32_t(-3));  // at the end
  PutU32(m, 24, uint32_t(-1));
  PutU32(m, 28, items.words());
  Append(m, items.bytes);
  ASSERT_EQ(ResultOf(Ask(m)), 0u);
  // A text close does not close the pair: the id is the index's.
  std::vector<uint8_t> close = Message(24, 0x5051, id);
  EXPECT_EQ(ResultOf(Ask(close)), kI05);
  EXPECT_EQ(Field(Read(id, "INDEXED000")), RecordOf("INDEXED000", 1));
  EXPECT_EQ(Close(id), 0u);
  std::string data = FileText("viatxt.dat");
  EXPECT_NE(data.find(RecordOf("INDEXED000", 1)), std::string::npos);
  EXPECT_NE(data.find(RecordOf("TXTWRITTEN", 2)), std::string::npos);
}

// MsgIsiPrep: the names at their fixed places, the options at 928.
std::vector<uint8_t> PrepMessage(const std::string& isiName, const std::string& dataName) {
  std::vector<uint8_t> m = Message(962, 0x5049);
  PutU16(m, 28, kRecordLength);
  PutU32(m, 32, kExclusive | kAskLf);
  PutU32(m, 36, 4);
  PutU16(m, 80, 2);  // key: columns 3-6
  PutU16(m, 204, 4);
  PutU16(m, 40, 1);  // only records with 'Y' in column 1
  m[940] = 0x20;
  m[950] = 'Y';
  std::memcpy(m.data() + 328, isiName.data(), isiName.size());
  std::memcpy(m.data() + 628, dataName.data(), dataName.size());
  m[928 + 4] = 2;  // LF
  return m;
}

TEST_F(IsiRequests, PrepareWithNamesAtFixedPlaces) {
  auto r = Ask(PrepMessage("fixedplaces.isi", "fixedplaces.dat"));
  ASSERT_EQ(GetU32(r, 4), 0x5142u) << std::hex << ResultOf(r);
  uint32_t id = GetU32(r, 12);
  EXPECT_EQ(GetU32(r, 16), kRecordLength);
  ASSERT_EQ(Write(id, "Y.KEY1 first"), 0u);
  ASSERT_EQ(Write(id, "N.KEY2 second"), 0u);  // a write indexes it whatever the selection
  EXPECT_EQ(Field(Read(id, "KEY1")), "Y.KEY1 first");
  EXPECT_EQ(Field(Read(id, "KEY2")), "N.KEY2 second");
  EXPECT_EQ(Close(id), 0u);
  auto report = talfm::testing::CheckIsiFile(PathOf("fixedplaces.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.keyLength, 4u);
}

TEST_F(IsiRequests, OldFormatFlagMakesAnOldFormatIndex) {
  PrepOptions o;
  o.flags |= 0x2000;  // the 8.x form
  uint32_t id = Prep("oldform", o);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Write(id, RecordOf("OLDFORMKEY", 1)), 0u);
  EXPECT_EQ(Field(Read(id, "OLDFORMKEY")), RecordOf("OLDFORMKEY", 1));
  EXPECT_EQ(Close(id), 0u);
  EXPECT_EQ(std::filesystem::file_size(PathOf("oldform.isi")) % 512, 0u);
  auto report = talfm::testing::CheckIsiFile(PathOf("oldform.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_TRUE(report.oldFormat);
}

TEST_F(IsiRequests, SuspendedCloseKeepsTheIdUntilTheFinalClose) {
  uint32_t id = Prep("suspend");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Write(id, RecordOf("SUSPENDKEY", 1)), 0u);
  std::vector<uint8_t> m = Message(24, 0x5041, id);
  m[20] = 1;
  EXPECT_EQ(ResultOf(Ask(m)), 0u);
  // The files are closed: another client may open the pair exclusively.
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  uint32_t theirs = Open("suspend.isi", kExclusive | kAskLf, false, &other);
  EXPECT_NE(theirs, 0u);
  EXPECT_EQ(Close(theirs, 0, &other), 0u);
  other.Logoff();
  // The id still names the entry until a close without the flag releases it.
  EXPECT_EQ(Close(id), 0u);
  EXPECT_EQ(Close(id), kI05);
}

TEST_F(IsiRequests, FilesLeftOpenAreClosedAtLogoff) {
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  uint32_t theirs = Prep("left", PrepOptions{}, &other);
  ASSERT_NE(theirs, 0u);
  ASSERT_EQ(ResultOf(Ask(WriteMessage(theirs, RecordOf("LEFTOPEN00", 1)), &other)), 0u);
  other.Logoff();  // without a close
  uint32_t id = Open("left.isi");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Field(Read(id, "LEFTOPEN00")), RecordOf("LEFTOPEN00", 1));
  EXPECT_EQ(Close(id), 0u);
  auto report = talfm::testing::CheckIsiFile(PathOf("left.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
}

TEST_F(IsiRequests, ASectorFaultReachesTheIsiLogAndTheError) {
  uint32_t id = Prep("faulty");
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Write(id, RecordOf(Key(i), i)), 0u);
  ASSERT_EQ(Close(id), 0u);
  // Every sector behind the control area becomes garbage; the root (in the control area) still points at them.
  {
    std::fstream f(PathOf("faulty.isi"), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(0, std::ios::end);
    const std::streamoff size = f.tellp();
    ASSERT_GT(size, 2048);
    f.seekp(2048);
    std::string garbage(size_t(size - 2048), '\xEE');
    f.write(garbage.data(), std::streamsize(garbage.size()));
  }
  TestClient c;
  testing_support::LogonOptions logon;
  logon.flags |= 0x20;  // ISI diagnostics: the log and the sector check
  ASSERT_TRUE(c.Open(server_->port(), logon));
  id = Open("faulty.isi", kExclusive | kAskLf, false, &c);
  ASSERT_NE(id, 0u);
  auto r = Read(id, Key(150), &c);
  ASSERT_EQ(GetU32(r, 4), kError);
  EXPECT_EQ(ResultOf(r), 0x4958u) << std::hex << ResultOf(r);  // I58: the sector check failed
  EXPECT_NE(testing_support::ParseError(r).fileText.find("faulty"), std::string::npos);
  EXPECT_EQ(Close(id, 0, &c), 0u);
  c.Logoff();
  // The process's ISI log holds the entry, the read's own line last.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(server_->dir())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".log" && name != "server.log") log += FileText(name);
  }
  EXPECT_NE(log.find("FhReadI: (Function.1.)"), std::string::npos) << log;
  EXPECT_NE(log.find("faulty.isi"), std::string::npos);
}

TEST_F(IsiRequests, BadCreateParametersCreateAndEmptyNothing) {
  server_->Write("kept.dat", "precious data\n");
  struct Case {
    const char* what;
    void (*spoil)(PrepOptions&);
  };
  const Case cases[] = {
      {"segment beyond a fixed record", [](PrepOptions& o) { o.fixed = true; o.segmentStart = 35; }},
      {"segments shorter than the key", [](PrepOptions& o) { o.keyLength = 12; }},
      {"key too long", [](PrepOptions& o) { o.keyLength = 200; o.segmentLength = 200; }},
      {"no key length", [](PrepOptions& o) { o.keyLength = 0; o.segmentLength = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrepOptions o;
    c.spoil(o);
    auto r = Ask(PrepExMessage("kept.isi", "kept.dat", o));
    EXPECT_EQ(ResultOf(r), kI20);
    EXPECT_FALSE(std::filesystem::exists(PathOf("kept.isi")));
    EXPECT_EQ(FileText("kept.dat"), "precious data\n");
  }
}

TEST_F(IsiRequests, ReadWithAGivenKeyLengthTakesNulBytes) {
  TestClient c;
  testing_support::LogonOptions logon;
  logon.flags |= 0x10;  // key lengths of reads are given
  ASSERT_TRUE(c.Open(server_->port(), logon));
  uint32_t id = Prep("nulkey", PrepOptions{}, &c);
  ASSERT_NE(id, 0u);
  const std::string key("AB\0CDEFGHI", 10);
  ASSERT_EQ(ResultOf(Ask(WriteMessage(id, "given NUL key"), &c)), 0u);
  // A second key for the record: "AB", blank padded.
  std::vector<uint8_t> insert = Message(16, 0x5047, id);
  AppendText(insert, "AB");
  ASSERT_EQ(ResultOf(Ask(insert, &c)), 0u);
  auto withLength = [&](const std::string& k, uint32_t length) {
    std::vector<uint8_t> m = ReadMessage(id, k, false);
    PutU32(m, 32, length);
    return Ask(m, &c);
  };
  // Five bytes "AB\0CD": no such key.
  EXPECT_TRUE(AtEnd(withLength(key, 5)));
  // Length 0: the key ends at its NUL, "AB" padded, which the insert gave.
  auto r = withLength(std::string("AB\0", 3), 0);
  EXPECT_FALSE(AtEnd(r));
  EXPECT_EQ(Field(r), "given NUL key");
  // A given length past the frame is refused.
  auto bad = withLength("AB", 100);
  EXPECT_EQ(ResultOf(bad), kI81);
  EXPECT_EQ(Close(id, 0, &c), 0u);
  c.Logoff();
}

TEST_F(IsiRequests, MalformedRequestsAreRefusedAndTheSessionGoesOn) {
  uint32_t id = Prep("malformed");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Write(id, RecordOf("GOODKEY000", 1)), 0u);
  auto refused = [&](const std::vector<uint8_t>& m, const char* what) {
    SCOPED_TRACE(what);
    auto r = Ask(m);
    EXPECT_EQ(ResultOf(r), kI81);
    EXPECT_EQ(ErrnoOf(r), 22u);
  };
  {
    std::vector<uint8_t> m = ReadMessage(id, "GOODKEY000");
    PutU32(m, 28, 0x40000000);  // a count whose list reaches far past the frame
    refused(m, "read: lying item count");
  }
  refused(ReadMessage(id, "GOODKEY000", false), "read: key text without its NUL");
  {
    std::vector<uint8_t> m = Message(28, 0x5043, id);
    PutU32(m, 24, 50);
    refused(m, "read next: lying item count");
  }
  {
    std::vector<uint8_t> m = WriteMessage(id, RecordOf("NEWKEY0000", 2));
    m.pop_back();  // the key text loses its NUL
    PutU32(m, 0, uint32_t(m.size()));
    refused(m, "write: key text without its NUL");
  }
  {
    std::vector<uint8_t> m = WriteMessage(id, RecordOf("NEWKEY0000", 2));
    PutU32(m, 16, 1000);
    refused(m, "write: lying item count");
  }
  {
    std::vector<uint8_t> m = Message(17, 0x5048, id);
    AppendText(m, "GOODKEY000", false);
    refused(m, "delete: key text without its NUL");
  }
  {
    std::vector<uint8_t> m = Message(16, 0x5047, id);
    AppendText(m, "GOODKEY000", false);
    refused(m, "insert: key text without its NUL");
  }
  {
    std::vector<uint8_t> m = PrepExMessage("x.isi", "x.dat", PrepOptions{});
    PutU32(m, 328, 100000);  // the data file name lies past the frame
    refused(m, "prepare: name offset past the frame");
    EXPECT_FALSE(std::filesystem::exists(PathOf("x.isi")));
  }
  {
    std::vector<uint8_t> m = PrepExMessage("x.isi", "x.dat", PrepOptions{});
    m.resize(m.size() - 1);  // the key text loses its NUL
    PutU32(m, 0, uint32_t(m.size()));
    refused(m, "prepare: key text without its NUL");
  }
  {
    std::vector<uint8_t> m = Message(348, 0x5040);
    std::memset(m.data() + 36, 'a', 300);
    refused(m, "open: name without its NUL");
  }
  refused(Message(900, 0x5049), "prepare: frame shorter than its layout");
  EXPECT_EQ(ResultOf(Read(id + 1000, "GOODKEY000")), kI05);
  EXPECT_EQ(ResultOf(Step(0, false)), kI05);
  EXPECT_EQ(Close(id + 1000), kI05);
  // The session is still usable and the index sound.
  EXPECT_EQ(Field(Read(id, "GOODKEY000")), RecordOf("GOODKEY000", 1));
  EXPECT_EQ(Close(id), 0u);
  auto report = talfm::testing::CheckIsiFile(PathOf("malformed.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), 1u);
}

// Two clients change one shared pair at once: each writes its own records, then deletes every third of them.
TEST_F(IsiRequests, TwoClientsChangeOneSharedPair) {
  for (bool recordLocking : {false, true}) {
    SCOPED_TRACE(recordLocking ? "with record locking" : "without record locking");
    const std::string base = recordLocking ? "sharedlocked" : "sharedplain";
    ASSERT_TRUE(PrepShared(base, recordLocking));
    uint32_t id = 0;
    constexpr int kEach = 400;
    std::vector<std::string> failures[2];
    auto work = [&](int who) {
      TestClient c;
      if (!c.Open(server_->port())) {
        failures[who].push_back("logon");
        return;
      }
      uint32_t mine = 0;
      {
        std::vector<uint8_t> m = Message(348, 0x5040);
        PutU16(m, 28, kRecordLength);
        PutU32(m, 32, kShared | kAskLf);
        std::string name = base + ".isi";
        std::memcpy(m.data() + 36, name.data(), name.size());
        m[343] = recordLocking;
        m[344] = recordLocking;
        auto r = c.Request(m);
        if (!r || GetU32(*r, 4) != 0x5140u) {
          failures[who].push_back("open");
          return;
        }
        mine = GetU32(*r, 12);
      }
      auto ask = [&](const std::vector<uint8_t>& m, const std::string& what) {
        auto r = c.Request(m);
        if (!r || ResultOf(*r) != 0) failures[who].push_back(what + " " + std::to_string(r ? ResultOf(*r) : 0));
        return r.value_or(std::vector<uint8_t>());
      };
      for (int i = 0; i < kEach; ++i) {
        // The two clients' keys interleave, so that both change the same sectors.
        std::string key = Key(2 * i + who);
        ask(WriteMessage(mine, RecordOf(key, who)), "write " + key);
      }
      for (int i = 0; i < kEach; i += 3) {
        std::vector<uint8_t> m = Message(17, 0x5048, mine);
        AppendText(m, Key(2 * i + who));
        ask(m, "delete");
      }
      std::vector<uint8_t> close = Message(24, 0x5041, mine);
      ask(close, "close");
      c.Logoff();
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();

    auto report = talfm::testing::CheckIsiFile(PathOf(base + ".isi"));
    EXPECT_TRUE(report.ok()) << report.Summary();
    std::set<std::string> expected;
    for (int who = 0; who < 2; ++who)
      for (int i = 0; i < kEach; ++i)
        if (i % 3 != 0) expected.insert(Key(2 * i + who));
    std::set<std::string> keys;
    for (const auto& e : report.entries) keys.insert(e.key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(report.entries.size(), expected.size());
    // And every key finds its own record.
    id = Open(base + ".isi", kShared | kAskLf);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Walk(id, false).size(), expected.size());
    for (const std::string& key : expected) {
      std::string got = Field(Read(id, key));
      ASSERT_EQ(got.substr(0, 10), key);
    }
    EXPECT_EQ(Close(id), 0u);
  }
}

// Readers and writers of one shared pair from many clients at once: reads share the index's lock byte, changes
// hold it alone. Every read that finds a key finds its whole record, a walk in key order never goes back, the index
// stays sound under the checker and every written key is found with its record.
void IsiRequests::ManyClientsReadAndWrite() {
  for (bool recordLocking : {false, true}) {
    SCOPED_TRACE(recordLocking ? "with record locking" : "without record locking");
    const std::string base = recordLocking ? "manylocked" : "manyplain";
    ASSERT_TRUE(PrepShared(base, recordLocking));
    uint32_t id = 0;
    constexpr int kWriters = 16, kReaders = 16, kEach = 40;
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::vector<std::string>> failures(kWriters + kReaders);
    auto work = [&](int who) {
      std::vector<std::string>& failed = failures[who];
      const bool writer = who < kWriters;
      struct Done {
        bool writer;
        std::atomic<int>& left;
        ~Done() {
          if (writer) left--;
        }
      } done{writer, writersLeft};
      TestClient c;
      if (!c.Open(server_->port())) return failed.push_back("logon");
      uint32_t mine = Open(base + ".isi", kShared | kAskLf, recordLocking, &c);
      if (!mine) return failed.push_back("open");
      std::mt19937 random(static_cast<uint32_t>(who));
      // A read of any writer's key: not there yet, or there with its own record.
      auto readAny = [&] {
        std::string key = Key(static_cast<int>(random() % (kWriters * kEach)));
        auto r = Read(mine, key, &c);
        if (GetU32(r, 4) != 0x5141u) return failed.push_back("read " + key + " " + std::to_string(ResultOf(r)));
        if (!AtEnd(r) && r[9] == 0 && Field(r).substr(0, 10) != key) failed.push_back("read " + key + ": " + Field(r));
      };
      if (writer) {
        for (int i = 0; i < kEach; ++i) {
          // The writers' keys interleave, so that they all change the same sectors.
          std::string key = Key(i * kWriters + who);
          if (uint32_t rc = Write(mine, RecordOf(key, who), &c)) failed.push_back("write " + key + " " + std::to_string(rc));
          auto r = Read(mine, key, &c);
          if (GetU32(r, 4) != 0x5141u || AtEnd(r) || (r[9] == 0 && Field(r).substr(0, 10) != key))
            failed.push_back("own key " + key + " not found");
          readAny();
        }
      } else {
        while (writersLeft.load() > 0) {
          readAny();
          // A few steps in key order from the start: each key beyond the one before.
          std::string last;
          for (int step = 0; step < 4; ++step) {
            auto r = Step(mine, false, &c);
            if (GetU32(r, 4) != 0x5141u) {
              failed.push_back("step " + std::to_string(ResultOf(r)));
              break;
            }
            if (AtEnd(r)) break;
            if (r[9] != 0) continue;
            std::string key = Field(r).substr(0, 10);
            if (key <= last) failed.push_back("step went back from " + last + " to " + key);
            last = key;
          }
          if (Close(mine, 0, &c) != 0) return failed.push_back("close");
          mine = Open(base + ".isi", kShared | kAskLf, recordLocking, &c);
          if (!mine) return failed.push_back("reopen");
        }
      }
      if (Close(mine, 0, &c) != 0) failed.push_back("close");
      c.Logoff();
    };
    std::vector<std::thread> clients;
    for (int who = 0; who < kWriters + kReaders; ++who) clients.emplace_back(work, who);
    for (std::thread& t : clients) t.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();

    auto report = talfm::testing::CheckIsiFile(PathOf(base + ".isi"));
    EXPECT_TRUE(report.ok()) << report.Summary();
    std::set<std::string> expected, keys;
    for (int n = 0; n < kWriters * kEach; ++n) expected.insert(Key(n));
    for (const auto& e : report.entries) keys.insert(e.key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(report.entries.size(), expected.size());
    id = Open(base + ".isi", kShared | kAskLf);
    ASSERT_NE(id, 0u);
    for (const std::string& key : expected) ASSERT_EQ(Field(Read(id, key)).substr(0, 10), key);
    EXPECT_EQ(Close(id), 0u);
  }
}

TEST_F(IsiRequests, ManyClientsReadAndWriteOneSharedPair) { ManyClientsReadAndWrite(); }

// The same with a process per client: the lock byte is an open-file-description lock, shared by the readers.
class IsiRequestsFork : public IsiRequests {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer(TALFM_FORK_BINARY);
    ASSERT_TRUE(server_->Start());
  }
};

TEST_F(IsiRequestsFork, ManyClientsReadAndWriteOneSharedPair) { ManyClientsReadAndWrite(); }

// Deletes in a variable-length file zero exactly the record they delete, whatever record the descriptor read
// before: a long record read first must not widen the delete of a short one into its neighbours.
TEST_F(IsiRequests, DeleteOfAShortVariableRecordLeavesItsNeighbours) {
  struct Case {
    const char* name;
    bool byKey;
  };
  for (const Case& c : {Case{"by key", true}, Case{"current record", false}}) {
    SCOPED_TRACE(c.name);
    std::string base = c.byKey ? "shortdelkey" : "shortdelcur";
    uint32_t id = Prep(base);
    ASSERT_NE(id, 0u);
    const std::string longRecord = "LONGRECORD" + std::string(28, 'x');
    ASSERT_EQ(Write(id, longRecord), 0u);
    ASSERT_EQ(Write(id, "SHORTREC01"), 0u);
    ASSERT_EQ(Write(id, "NEIGHBOR01 R2"), 0u);
    ASSERT_EQ(Write(id, "NEIGHBOR02 R3"), 0u);
    ASSERT_EQ(Field(Read(id, "LONGRECORD")), longRecord);
    if (c.byKey) {
      ASSERT_EQ(Delete(id, "SHORTREC01"), 0u);
    } else {
      ASSERT_EQ(Field(Read(id, "SHORTREC01")), "SHORTREC01");
      ASSERT_EQ(Field(Read(id, "LONGRECORD")), longRecord);
      ASSERT_EQ(Field(Read(id, "SHORTREC01")), "SHORTREC01");
      std::vector<uint8_t> m = Message(17, 0x5048, id);
      AppendText(m, "");
      ASSERT_EQ(ResultOf(Ask(m)), 0u);
    }
    EXPECT_TRUE(AtEnd(Read(id, "SHORTREC01")));
    EXPECT_EQ(Field(Read(id, "NEIGHBOR01")), "NEIGHBOR01 R2");
    EXPECT_EQ(Field(Read(id, "NEIGHBOR02")), "NEIGHBOR02 R3");
    ASSERT_EQ(Close(id), 0u);
    // Eleven NUL bytes where the short record and its terminator were, and nothing else changed.
    std::string expected = longRecord + "\n" + std::string(11, '\0') + "NEIGHBOR01 R2\nNEIGHBOR02 R3\n";
    EXPECT_EQ(FileText(base + ".dat"), expected);
    auto report = talfm::testing::CheckIsiFile(PathOf(base + ".isi"));
    EXPECT_TRUE(report.ok()) << report.Summary();
  }
}

// Update and delete without a key act on the record the client read last, also when a read in key order (next,
// prior) or in file order found it after a read by key.
TEST_F(IsiRequests, UpdateAndDeleteActOnTheRecordReadLast) {
  enum class How { kNext, kPrior, kFileOrder };
  struct Case {
    const char* name;
    How step;
    bool del;
  };
  const Case cases[] = {
      {"update after next", How::kNext, false},        {"delete after next", How::kNext, true},
      {"update after prior", How::kPrior, false},      {"delete after prior", How::kPrior, true},
      {"update after file order", How::kFileOrder, false}, {"delete after file order", How::kFileOrder, true},
  };
  int n = 0;
  for (bool fixed : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (fixed ? ", fixed records" : ", variable records"));
    std::string base = "lastread" + std::to_string(n++);
    PrepOptions o;
    o.fixed = fixed;
    uint32_t id = Prep(base, o);
    ASSERT_NE(id, 0u);
    // File order B, A, C; key order A, B, C.
    for (const char* key : {"BBBBBBBBBB", "AAAAAAAAAA", "CCCCCCCCCC"}) ASSERT_EQ(Write(id, RecordOf(key, 1)), 0u);
    ASSERT_EQ(Close(id), 0u);
    id = Open(base + ".isi");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(Field(Read(id, "BBBBBBBBBB")).substr(0, 13), RecordOf("BBBBBBBBBB", 1));
    std::vector<uint8_t> r;
    if (c.step == How::kFileOrder) {
      std::vector<uint8_t> m = ReadMessage(id, "");
      m[36] = 1;  // the next record in file order
      r = Ask(m);
    } else {
      r = Step(id, c.step == How::kPrior);
    }
    ASSERT_EQ(GetU32(r, 4), 0x5141u) << std::hex << ResultOf(r);
    ASSERT_FALSE(AtEnd(r));
    const std::string got = Field(r);
    const std::string key = got.substr(0, 10);
    ASSERT_NE(key, "BBBBBBBBBB");
    if (c.del) {
      std::vector<uint8_t> m = Message(17, 0x5048, id);
      AppendText(m, "");
      ASSERT_EQ(ResultOf(Ask(m)), 0u);
      EXPECT_TRUE(AtEnd(Read(id, key)));
    } else {
      Items items;
      items.Text(RecordOf(key, 9)).Word(0);
      std::vector<uint8_t> m = Message(20, 0x5046, id);
      PutU32(m, 16, items.words());
      Append(m, items.bytes);
      ASSERT_EQ(ResultOf(Ask(m)), 0u);
      EXPECT_EQ(Field(Read(id, key)).substr(0, 13), RecordOf(key, 9));
    }
    // The record read by key before stays as it was.
    EXPECT_EQ(Field(Read(id, "BBBBBBBBBB")).substr(0, 13), RecordOf("BBBBBBBBBB", 1));
    ASSERT_EQ(Close(id), 0u);
    auto report = talfm::testing::CheckIsiFile(PathOf(base + ".isi"));
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(report.entries.size(), c.del ? 2u : 3u);
  }
}

// A prepare whose index name is the data file under any of its names is refused before anything is created or
// emptied: the data stays whole.
TEST_F(IsiRequests, PrepareOverItsOwnDataFileIsRefusedAndEmptiesNothing) {
  const std::string data = "aliased.dat";
  const std::string text = "AAAAAAAAAA R1\nBBBBBBBBBB R2\n";
  {
    std::ofstream out(PathOf(data), std::ios::binary);
    out << text;
  }
  for (uint32_t mode : {kExclusive, kShared}) {
    for (const AliasName& alias : AliasNamesOf(data, server_->dir().string())) {
      SCOPED_TRACE(std::string(alias.kind) + (mode == kShared ? ", shared" : ", exclusive"));
      PrepOptions o;
      o.flags = mode | kAskLf;
      auto r = Ask(PrepExMessage(alias.name, data, o));
      EXPECT_EQ(ResultOf(r), 0x4911u);
      EXPECT_EQ(FileText(data), text);
    }
  }
}

// With the write-result option of the logon, a key refused as a duplicate gives its record number back, and the
// appends after it take that number: the zeroed record it leaves at the end of the data file is no one's data.
TEST_F(IsiRequests, ARefusedDuplicateLeavesLaterAppendsFree) {
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.Start());
  std::vector<uint8_t> logon = TestClient::LogonMessage(testing_support::LogonOptions{});
  logon[69] = 1;  // the write-result option
  auto reply = c.Request(logon);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(GetU32(*reply, 4), kOk);
  PrepOptions o;
  o.noDuplicates = true;
  o.fixed = true;
  uint32_t id = Prep("writeresult", o, &c);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Write(id, RecordOf("FIRSTKEY00", 1), &c), 0u);
  EXPECT_EQ(Write(id, RecordOf("FIRSTKEY00", 2), &c), kI55);
  EXPECT_EQ(Write(id, RecordOf("SECONDKEY0", 3), &c), 0u);
  EXPECT_EQ(Write(id, RecordOf("THIRDKEY00", 4), &c), 0u);
  EXPECT_EQ(Field(Read(id, "SECONDKEY0", &c)).substr(0, 13), RecordOf("SECONDKEY0", 3));
  ASSERT_EQ(Close(id, 0, &c), 0u);
  c.Logoff();
  auto report = talfm::testing::CheckIsiFile(PathOf("writeresult.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), 3u);
  EXPECT_EQ(FileText("writeresult.dat").find("R2"), std::string::npos);
}

// A transaction on an ISI pair: keys written inside it (in sectors the file does not have on disk yet) are
// written and read back, with the ISI diagnostics option of the logon (whose sector check sees the index as the
// transaction does) and without; a key written before BEGIN, still in the descriptor's memory, survives the commit.
TEST_F(IsiRequests, TransactionsGrowTheIndexAndKeepWhatCameBefore) {
  for (bool diagnosticsOn : {false, true}) {
    SCOPED_TRACE(diagnosticsOn ? "diagnostics on" : "diagnostics off");
    TestClient c;
    testing_support::LogonOptions logon;
    if (diagnosticsOn) logon.flags |= 0x20;  // ISI diagnostics
    ASSERT_TRUE(c.Open(server_->port(), logon));
    const std::string base = diagnosticsOn ? "txdiag" : "txplain";
    uint32_t id = Prep(base, PrepOptions{}, &c);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(Write(id, RecordOf(Key(0), 0), &c), 0u);
    std::vector<uint8_t> begin = Message(20, 0x5020, 1);
    PutU32(begin, 16, id);
    ASSERT_EQ(ResultOf(Ask(begin, &c)), 0u);
    for (int i = 1; i <= 300; ++i) ASSERT_EQ(Write(id, RecordOf(Key(i), i), &c), 0u) << i;
    for (int i = 0; i <= 300; i += 7) ASSERT_EQ(Field(Read(id, Key(i), &c)), RecordOf(Key(i), i)) << i;
    ASSERT_EQ(ResultOf(Ask(Message(20, 0x5024, 1), &c)), 0u);  // COMMIT
    ASSERT_EQ(ResultOf(Ask(Message(16, 0x5025), &c)), 0u);     // END
    ASSERT_EQ(Close(id, 0, &c), 0u);
    c.Logoff();
    auto report = talfm::testing::CheckIsiFile(PathOf(base + ".isi"));
    EXPECT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(report.entries.size(), 301u);
  }
}

}  // namespace
}  // namespace talfm::index_requests_test
