// End-to-end tests of the file-list requests: one record written, updated and deleted through two ISI files over
// one data file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "index/tests/isi_checker.h"
#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

constexpr uint32_t kListRecordLength = kSharedIsiRecordLength;

std::string Numbered(char who, int n) {
  char k[16];
  std::snprintf(k, sizeof k, "%c%09d", who, n);
  return k;
}

class FileListRequests : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  uint32_t Prep(const std::string& isi, uint16_t keyStart, const std::string& keyText,
                const std::string& data = "list.dat", bool noDuplicates = false) {
    auto r = Ask(SharedPrep(isi, data, keyStart, keyText, false, noDuplicates));
    EXPECT_EQ(GetU32(r, 4), 0x5142u) << std::hex << ResultOf(r);
    return GetU32(r, 4) == 0x5142u ? GetU32(r, 12) : 0;
  }
  uint32_t OpenShared(const std::string& isi, bool recordLocking, TestClient* c = nullptr) {
    auto r = Ask(SharedOpen(isi, recordLocking), c);
    EXPECT_EQ(GetU32(r, 4), 0x5140u) << std::hex << ResultOf(r);
    return GetU32(r, 4) == 0x5140u ? GetU32(r, 12) : 0;
  }
  uint32_t PrepAam(const std::string& aam, const std::string& data) {
    auto r = Ask(AamPrepMessage(aam, data, kListRecordLength, 0, false));  // shared, variable records
    EXPECT_EQ(GetU32(r, 4), 0x5132u) << std::hex << ResultOf(r);
    return GetU32(r, 4) == 0x5132u ? GetU32(r, 12) : 0;
  }
  // MsgAamRead of the first match of the keys ("01X" and the value: field 1 exactly).
  std::vector<uint8_t> FindAam(uint32_t id, const std::string& keys) {
    return Ask(AamReadMessage(id, keys, kListRecordLength));
  }
  std::vector<uint8_t> Read(uint32_t id, const std::string& key, TestClient* c = nullptr) {
    return Ask(IsiReadMessage(id, key), c);
  }
  // Both indexes are sound and hold exactly the keys given, each finding its own record.
  void ExpectIndexes(const std::string& first, const std::string& second, const std::set<std::string>& records) {
    std::set<std::string> firstKeys, secondKeys;
    for (const std::string& r : records) {
      firstKeys.insert(r.substr(0, 10));
      secondKeys.insert(r.substr(10, 10));
    }
    for (const auto& [isi, keys] : {std::pair{first, firstKeys}, std::pair{second, secondKeys}}) {
      auto report = talfm::testing::CheckIsiFile(PathOf(isi));
      EXPECT_TRUE(report.ok()) << isi << ": " << report.Summary();
      std::set<std::string> found;
      for (const auto& e : report.entries) found.insert(e.key);
      EXPECT_EQ(found, keys) << isi;
      EXPECT_EQ(report.entries.size(), keys.size()) << isi;
    }
    uint32_t a = OpenShared(first, false), b = OpenShared(second, false);
    ASSERT_TRUE(a && b);
    for (const std::string& r : records) {
      ASSERT_EQ(Field(Read(a, r.substr(0, 10))).substr(0, r.size()), r);
      ASSERT_EQ(Field(Read(b, r.substr(10, 10))).substr(0, r.size()), r);
    }
  }
  static std::vector<uint8_t> ListWrite(uint32_t code, const std::vector<uint32_t>& ids, const std::string& record) {
    Items items;
    items.Text(record).Word(0);
    std::vector<uint8_t> m = Message(20, code, uint32_t(ids.size()));
    PutU32(m, 16, items.words());
    for (size_t i = 0; i < ids.size(); ++i) PutU32(m, 20 + 4 * i, ids[i]);
    Append(m, items.bytes);
    return m;
  }
  // MsgFilepi of the ids; index files with record locking are allowed.
  static std::vector<uint8_t> Filepi(const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> m = Message(uint32_t(16 + 4 * ids.size()), 0x5067, uint32_t(ids.size()) | 0x02000000);
    for (size_t i = 0; i < ids.size(); ++i) PutU32(m, 16 + 4 * i, ids[i]);
    return m;
  }
  static std::vector<uint8_t> UnFilepi() { return Message(12, 0x5068); }
  static std::vector<uint8_t> ListDelete(const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> m = Message(uint32_t(16 + 4 * ids.size()), 0x5072, uint32_t(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) PutU32(m, 16 + 4 * i, ids[i]);
    return m;
  }
};

TEST_F(FileListRequests, WriteUpdateAndDeleteThroughTwoIndexes) {
  uint32_t byFirst = Prep("list1.isi", 0, "1-10");
  uint32_t bySecond = Prep("list2.isi", 10, "11-20");
  ASSERT_TRUE(byFirst && bySecond);

  const std::string record = "AAAAAAAAAABBBBBBBBBB one";
  ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, {byFirst, bySecond}, record))), 0u);
  EXPECT_EQ(Field(Read(byFirst, "AAAAAAAAAA")).substr(0, record.size()), record);
  EXPECT_EQ(Field(Read(bySecond, "BBBBBBBBBB")).substr(0, record.size()), record);

  // An update through the list after a read moves the record under both keys.
  ASSERT_EQ(GetU32(Read(byFirst, "AAAAAAAAAA"), 4), 0x5141u);
  const std::string changed = "CCCCCCCCCCDDDDDDDDDD one";
  ASSERT_EQ(ResultOf(Ask(ListWrite(0x5071, {byFirst, bySecond}, changed))), 0u);
  EXPECT_EQ(Field(Read(bySecond, "DDDDDDDDDD")).substr(0, changed.size()), changed);
  EXPECT_NE(Field(Read(bySecond, "BBBBBBBBBB")).substr(0, record.size()), record);

  // A delete through the list takes the record out of both indexes.
  ASSERT_EQ(GetU32(Read(byFirst, "CCCCCCCCCC"), 4), 0x5141u);
  ASSERT_EQ(ResultOf(Ask(ListDelete({byFirst, bySecond}))), 0u);
  EXPECT_NE(Field(Read(byFirst, "CCCCCCCCCC")).substr(0, changed.size()), changed);
  EXPECT_NE(Field(Read(bySecond, "DDDDDDDDDD")).substr(0, changed.size()), changed);

  // Unknown ids and frames that do not hold their lists.
  EXPECT_EQ(ResultOf(Ask(ListWrite(0x5070, {byFirst, 0x7777}, record))), 0x4905u);
  EXPECT_EQ(ResultOf(Ask(ListDelete({0x7777}))), 0x4905u);
  std::vector<uint8_t> lying = ListWrite(0x5070, {byFirst, bySecond}, record);
  PutU32(lying, 12, 5000);
  EXPECT_EQ(ResultOf(Ask(lying)), 0x4981u);
  EXPECT_EQ(ErrnoOf(Ask(ListDelete({}))), 22u);
  // Naming a file twice links it once.
  EXPECT_EQ(ResultOf(Ask(ListWrite(0x5070, {byFirst, bySecond, bySecond}, record))), 0u);
  EXPECT_EQ(Field(Read(bySecond, "BBBBBBBBBB")).substr(0, record.size()), record);
}

// An update that a member refuses leaves every file as it was, whether the head's key changes or not.
TEST_F(FileListRequests, UpdateRefusedByAMemberLeavesEveryFileAsItWas) {
  struct Case {
    const char* name;
    std::string changed;  // the update of the first record; its second key is the other record's
  } cases[] = {
      {"head key unchanged", "AAAAAAAAAADDDDDDDDDD new"},
      {"head key changed", "EEEEEEEEEEDDDDDDDDDD new"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = "refused" + std::to_string(n) + ".dat";
    const std::string headIsi = "refusedh" + std::to_string(n) + ".isi";
    const std::string memberIsi = "refusedm" + std::to_string(n++) + ".isi";
    uint32_t head = Prep(headIsi, 0, "1-10", data);
    uint32_t member = Prep(memberIsi, 10, "11-20", data, true);
    ASSERT_TRUE(head && member);
    const std::string first = "AAAAAAAAAABBBBBBBBBB one", second = "CCCCCCCCCCDDDDDDDDDD two";
    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, {head, member}, first))), 0u);
    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, {head, member}, second))), 0u);
    const std::string before = FileText(data);

    ASSERT_EQ(Field(Read(head, "AAAAAAAAAA")).substr(0, first.size()), first);
    EXPECT_EQ(ResultOf(Ask(ListWrite(0x5071, {head, member}, c.changed))), 0x4955u);
    EXPECT_EQ(FileText(data), before);
    EXPECT_EQ(Field(Read(head, "AAAAAAAAAA")).substr(0, first.size()), first);
    EXPECT_EQ(Field(Read(member, "BBBBBBBBBB")).substr(0, first.size()), first);
    EXPECT_EQ(Field(Read(member, "DDDDDDDDDD")).substr(0, second.size()), second);
    ExpectIndexes(headIsi, memberIsi, {first.substr(0, 20), second.substr(0, 20)});
  }
}

// A list update or delete after a read through a member acts on the record that member read, not on the one the
// head read before.
TEST_F(FileListRequests, ChangesActOnTheRecordReadLastThroughAnyFileOfTheList) {
  enum class Through { kIsiMember, kAam };
  struct Case {
    const char* name;
    Through through;
    bool update;
  } cases[] = {
      {"delete after a member ISI read", Through::kIsiMember, false},
      {"update after a member ISI read", Through::kIsiMember, true},
      {"delete after an AAM read", Through::kAam, false},
      {"update after an AAM read", Through::kAam, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string data = "last" + tag + ".dat", headIsi = "lasth" + tag + ".isi",
                      memberIsi = "lastm" + tag + ".isi";
    uint32_t head = Prep(headIsi, 0, "1-10", data);
    uint32_t member = Prep(memberIsi, 10, "11-20", data);
    uint32_t aam = PrepAam("lasta" + tag + ".aam", data);
    ASSERT_TRUE(head && member && aam);
    const std::vector<uint32_t> list{head, member, aam};
    const std::string first = "aaaaaaaaaabbbbbbbbbb one", second = "ccccccccccdddddddddd two";
    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, list, first))), 0u);
    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, list, second))), 0u);

    // The head reads the first record, then the member the second.
    ASSERT_EQ(Field(Read(head, "aaaaaaaaaa")).substr(0, first.size()), first);
    if (c.through == Through::kIsiMember)
      ASSERT_EQ(Field(Read(member, "dddddddddd")).substr(0, second.size()), second);
    else
      ASSERT_EQ(Field(FindAam(aam, "01Xcccccccccc")).substr(0, second.size()), second);
    const std::string changed = "eeeeeeeeeeffffffffff new";
    if (c.update)
      ASSERT_EQ(ResultOf(Ask(ListWrite(0x5071, list, changed))), 0u);
    else
      ASSERT_EQ(ResultOf(Ask(ListDelete(list))), 0u);

    std::set<std::string> left{first.substr(0, 20)};
    if (c.update) left.insert(changed.substr(0, 20));
    ExpectIndexes(headIsi, memberIsi, left);
    EXPECT_EQ(Field(FindAam(aam, "01Xaaaaaaaaaa")).substr(0, first.size()), first);
    EXPECT_NE(Field(FindAam(aam, "01Xcccccccccc")).substr(0, second.size()), second);
    if (c.update) EXPECT_EQ(Field(FindAam(aam, "01Xeeeeeeeeee")).substr(0, changed.size()), changed);
  }
}

// What a client writes under a multi-file lock is on disk when the lock ends: another client's next record takes
// a place of its own.
TEST_F(FileListRequests, KeysWrittenUnderAFilepiAreOnDiskWhenItEnds) {
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  uint32_t mine = Prep("piflush.isi", 0, "1-10", "piflush.dat");
  uint32_t theirs = OpenShared("piflush.isi", false, &other);
  ASSERT_TRUE(mine && theirs);
  const std::string under = "AAAAAAAAAA mine under the lock", after = "BBBBBBBBBB theirs after";
  ASSERT_EQ(ResultOf(Ask(Filepi({mine}))), 0u);
  ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(mine, under))), 0u);
  ASSERT_EQ(ResultOf(Ask(UnFilepi())), 0u);
  auto report = talfm::testing::CheckIsiFile(PathOf("piflush.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  ASSERT_EQ(report.entries.size(), 1u);
  EXPECT_EQ(report.entries[0].key, under.substr(0, 10));

  ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(theirs, after), &other)), 0u);
  report = talfm::testing::CheckIsiFile(PathOf("piflush.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), 2u);
  for (const std::string& r : {under, after}) {
    EXPECT_EQ(Field(Read(theirs, r.substr(0, 10), &other)).substr(0, r.size()), r);
    EXPECT_EQ(Field(Read(mine, r.substr(0, 10))).substr(0, r.size()), r);
  }
  other.Logoff();
}

// A multi-file lock starts from the index as it is on disk, not as the client saw it before: the other client's
// records written meanwhile keep their places and keys.
TEST_F(FileListRequests, AFilepiStartsFromTheIndexOnDisk) {
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  uint32_t mine = Prep("pistart.isi", 0, "1-10", "pistart.dat");
  uint32_t theirs = OpenShared("pistart.isi", false, &other);
  ASSERT_TRUE(mine && theirs);
  const std::string records[] = {"AAAAAAAAAA mine before", "BBBBBBBBBB theirs", "CCCCCCCCCC theirs",
                                 "DDDDDDDDDD mine under the lock"};
  ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(mine, records[0]))), 0u);
  ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(theirs, records[1]), &other)), 0u);
  ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(theirs, records[2]), &other)), 0u);
  ASSERT_EQ(ResultOf(Ask(Filepi({mine}))), 0u);
  ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(mine, records[3]))), 0u);
  ASSERT_EQ(ResultOf(Ask(UnFilepi())), 0u);

  auto report = talfm::testing::CheckIsiFile(PathOf("pistart.isi"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), std::size(records));
  for (const std::string& r : records) {
    EXPECT_EQ(Field(Read(theirs, r.substr(0, 10), &other)).substr(0, r.size()), r);
    EXPECT_EQ(Field(Read(mine, r.substr(0, 10))).substr(0, r.size()), r);
  }
  other.Logoff();
}

// A multi-file lock holds back the list writes of a client with the other record-locking option until it ends.
TEST_F(FileListRequests, AFilepiHoldsBackListWritesOfEveryClient) {
  int n = 0;
  for (bool holderLocks : {false, true}) {
    SCOPED_TRACE(holderLocks ? "holder with record locking" : "holder without record locking");
    const std::string tag = std::to_string(n++);
    const std::string data = "held" + tag + ".dat", first = "heldh" + tag + ".isi", second = "heldm" + tag + ".isi";
    ASSERT_TRUE(Prep(first, 0, "1-10", data) && Prep(second, 10, "11-20", data));
    TestClient holder, writer;
    ASSERT_TRUE(holder.Open(server_->port()) && writer.Open(server_->port()));
    std::vector<uint32_t> held{OpenShared(first, holderLocks, &holder), OpenShared(second, holderLocks, &holder)};
    std::vector<uint32_t> list{OpenShared(first, !holderLocks, &writer),
                               OpenShared(second, !holderLocks, &writer)};
    ASSERT_TRUE(held[0] && held[1] && list[0] && list[1]);
    ASSERT_EQ(ResultOf(Ask(Filepi(held), &holder)), 0u);

    const std::string theirs = "AAAAAAAAAABBBBBBBBBB writer", mine = "CCCCCCCCCCDDDDDDDDDD holder";
    ASSERT_TRUE(writer.Send(ListWrite(0x5070, list, theirs)));
    EXPECT_FALSE(writer.Receive(300).has_value()) << "the list write went on under another client's lock";
    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, held, mine), &holder)), 0u);
    ASSERT_EQ(ResultOf(Ask(UnFilepi(), &holder)), 0u);
    auto written = writer.Receive();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(ResultOf(*written), 0u);
    holder.Logoff();
    writer.Logoff();
    ExpectIndexes(first, second, {theirs.substr(0, 20), mine.substr(0, 20)});
  }
}

// A client with record locking holds its ISI pair under a multi-file lock (the lock byte): a client without record
// locking that writes the data file as a plain text file waits for the unlock, as index writers do.
TEST_F(FileListRequests, AFilepiOfARecordLockingClientHoldsBackPlainTextWriters) {
  ASSERT_NE(Prep("plainh.isi", 0, "1-10", "plain.dat"), 0u);
  TestClient holder, writer;
  ASSERT_TRUE(holder.Open(server_->port()) && writer.Open(server_->port()));
  uint32_t held = OpenShared("plainh.isi", true, &holder);
  ASSERT_NE(held, 0u);
  std::vector<uint8_t> open = Message(346, 0x5050);
  PutU32(open, 20, 0x4);  // shared
  const std::string name = "plain.dat";
  std::memcpy(open.data() + 36, name.data(), name.size());
  open[339] = 2;  // LF, variable records, no record locking
  auto opened = Ask(open, &writer);
  ASSERT_EQ(GetU32(opened, 4), 0x5150u) << std::hex << ResultOf(opened);
  uint32_t text = GetU32(opened, 12);
  ASSERT_EQ(ResultOf(Ask(Filepi({held}), &holder)), 0u);

  Items items;
  items.Text("PLAINTEXT1 written by the writer").Word(0);
  std::vector<uint8_t> write = Message(32, 0x5053, text);
  PutU32(write, 20, 0xFFFFFFFDu);  // at the end
  PutU32(write, 24, 0xFFFFFFFFu);
  PutU32(write, 28, items.words());
  Append(write, items.bytes);
  ASSERT_TRUE(writer.Send(write));
  EXPECT_FALSE(writer.Receive(300).has_value()) << "the text write went on under another client's multi-file lock";
  ASSERT_EQ(ResultOf(Ask(UnFilepi(), &holder)), 0u);
  auto written = writer.Receive();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(ResultOf(*written), 0u);
  holder.Logoff();
  writer.Logoff();
}

// Two clients, one with record locking and one without, write through lists over the same files at once: the
// list writes of both exclude each other as single-file writes do.
TEST_F(FileListRequests, ClientsWithAndWithoutRecordLockingWriteThroughListsAtOnce) {
  uint32_t first = Prep("race1.isi", 0, "1-10", "race.dat");
  uint32_t second = Prep("race2.isi", 10, "11-20", "race.dat");
  ASSERT_TRUE(first && second);
  constexpr int kEach = 1500;
  std::vector<std::string> failures[2];
  auto work = [&](int who) {
    TestClient c;
    if (!c.Open(server_->port())) return failures[who].push_back("logon");
    const bool locking = who == 0;
    auto a = c.Request(SharedOpen("race1.isi", locking)), b = c.Request(SharedOpen("race2.isi", locking));
    if (!a || !b || GetU32(*a, 4) != 0x5140u || GetU32(*b, 4) != 0x5140u) return failures[who].push_back("open");
    std::vector<uint32_t> ids{GetU32(*a, 12), GetU32(*b, 12)};
    const char tag = locking ? 'L' : 'P';
    for (int i = 0; i < kEach; ++i) {
      // The second keys of the two clients interleave, so that both change the same sectors.
      std::string record = Numbered(tag, i) + Numbered('K', 2 * i + who);
      auto r = c.Request(ListWrite(0x5070, ids, record));
      if (!r || ResultOf(*r) != 0) failures[who].push_back("write " + record);
    }
    c.Logoff();
  };
  std::thread x(work, 0), y(work, 1);
  x.join();
  y.join();
  for (auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  std::set<std::string> records;
  for (int who = 0; who < 2; ++who)
    for (int i = 0; i < kEach; ++i) records.insert(Numbered(who == 0 ? 'L' : 'P', i) + Numbered('K', 2 * i + who));
  ExpectIndexes("race1.isi", "race2.isi", records);
}

// A record deleted through a list gives up the locks every file of the list held on it, not only the head's, also
// when it was found deleted already: the record another client then writes in its place is free to read.
TEST_F(FileListRequests, ADeleteGivesUpTheLocksOfEveryFileOfTheList) {
  struct Case {
    const char* name;
    bool deletedBefore;  // the deleter's own other descriptor deletes the record first: the list finds it gone
  } cases[] = {{"record deleted by the list", false}, {"record found deleted", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string data = "slot" + tag + ".dat", first = "slota" + tag + ".isi", second = "slotb" + tag + ".isi";
    for (auto [isi, keyStart, keys] : {std::tuple{first, 0, "1-10"}, std::tuple{second, 10, "11-20"}}) {
      std::vector<uint8_t> m = SharedPrep(isi, data, uint16_t(keyStart), keys);
      m[340 + 6] = 1;  // fixed records: a new record takes a deleted one's place
      auto r = Ask(m);
      ASSERT_EQ(GetU32(r, 4), 0x5142u) << std::hex << ResultOf(r);
      ASSERT_EQ(ResultOf(Ask(Message(24, 0x5041, GetU32(r, 12)))), 0u);
    }
    TestClient deleter, writer;
    ASSERT_TRUE(deleter.Open(server_->port()) && writer.Open(server_->port()));
    std::vector<uint32_t> gone{OpenShared(first, true, &deleter), OpenShared(second, true, &deleter)};
    std::vector<uint32_t> next{OpenShared(first, true, &writer), OpenShared(second, true, &writer)};
    ASSERT_TRUE(gone[0] && gone[1] && next[0] && next[1]);
    const std::string old = "AAAAAAAAAABBBBBBBBBB old", mine = "CCCCCCCCCCDDDDDDDDDD new";
    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, gone, old), &deleter)), 0u);
    // The deleter reads the record through the member, then through the head, and deletes it through the list.
    ASSERT_EQ(Field(Read(gone[1], "BBBBBBBBBB", &deleter)).substr(0, old.size()), old);
    ASSERT_EQ(Field(Read(gone[0], "AAAAAAAAAA", &deleter)).substr(0, old.size()), old);
    if (c.deletedBefore) {
      uint32_t other = OpenShared(first, true, &deleter);
      std::vector<uint8_t> m = Message(17, 0x5048, other);
      AppendText(m, "AAAAAAAAAA");
      ASSERT_EQ(ResultOf(Ask(m, &deleter)), 0u);
    }
    auto deleted = Ask(ListDelete(gone), &deleter);
    ASSERT_EQ(ResultOf(deleted), 0u);
    EXPECT_EQ(AtEnd(deleted), c.deletedBefore);
    const size_t size = FileText(data).size();

    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, next, mine), &writer)), 0u);
    ASSERT_EQ(FileText(data).size(), size) << "the new record did not take the deleted one's place";
    for (auto [id, key] : {std::pair{next[0], "CCCCCCCCCC"}, std::pair{next[1], "DDDDDDDDDD"}}) {
      std::vector<uint8_t> r = Read(id, key, &writer);
      EXPECT_EQ(r.size() > 9 ? r[9] : 0xFF, 0) << key << ": the record is held by the client that deleted its place";
      EXPECT_EQ(Field(r).substr(0, mine.size()), mine) << key;
    }
    deleter.Logoff();
    writer.Logoff();
  }
}

// A list writer without record locking waits for the update lock while a client with record locking holds a
// record of the file: the wait ends at the writer's lock time-out. Each test has a server of its own.
class ListWriteWaits : public FileListRequests {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}
  void SetUp() override {
    StartServer();
    FileListRequests::SetUp();
    ASSERT_TRUE(holder_.Open(server_->port()) && writer_.Open(server_->port()));
    ASSERT_TRUE(Prep("wait1.isi", 0, "1-10", "wait.dat") && Prep("wait2.isi", 10, "11-20", "wait.dat"));
    held_ = {OpenShared("wait1.isi", true, &holder_), OpenShared("wait2.isi", true, &holder_)};
    ASSERT_TRUE(held_[0] && held_[1]);
    ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, held_, kHeld), &holder_)), 0u);
    // Read for update: the holder keeps the record locked.
    std::vector<uint8_t> m = IsiReadMessage(held_[0], kHeld.substr(0, 10));
    m[37] = 1;
    ASSERT_EQ(Field(Ask(m, &holder_)).substr(0, kHeld.size()), kHeld);
  }
  void TearDown() override {
    holder_.Logoff();
    writer_.Logoff();
    FileListRequests::TearDown();
    StopServer();
  }
  inline static const std::string kHeld = "AAAAAAAAAABBBBBBBBBB held";
  inline static const std::string kWaiting = "CCCCCCCCCCDDDDDDDDDD waiting";
  TestClient holder_, writer_;
  std::vector<uint32_t> held_;
};

TEST_F(ListWriteWaits, TheWaitEndsAtTheLockTimeOut) {
  std::vector<uint32_t> list;
  for (const char* isi : {"wait1.isi", "wait2.isi"}) {
    auto r = Ask(SharedOpen(isi, false, 2), &writer_);
    ASSERT_EQ(GetU32(r, 4), 0x5140u);
    list.push_back(GetU32(r, 12));
  }
  ASSERT_TRUE(writer_.Send(ListWrite(0x5070, list, kWaiting)));
  auto r = writer_.Receive(15000);
  ASSERT_TRUE(r.has_value()) << "the wait went on past the lock time-out";
  EXPECT_NE(GetU32(*r, 4), kOk);
  holder_.Logoff();
  ExpectIndexes("wait1.isi", "wait2.isi", {kHeld.substr(0, 20)});
}

}  // namespace
}  // namespace talfm::index_requests_test
