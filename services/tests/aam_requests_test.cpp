// End-to-end tests of the AAM requests: a real talfm on a loopback port, driven by the test client.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/tests/aam_checker.h"
#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

constexpr uint32_t kExclusive = 0x10;
constexpr uint32_t kI05 = 0x4905, kI81 = 0x4981, kI29 = 0x4929, kI40 = 0x4940;

// Records of 30 characters: name in 0-9, city in 10-19, state in 20-21.
struct Person {
  std::string name, city, state;
  std::string Record() const {
    std::string r = name + std::string(10 - name.size(), ' ') + city + std::string(10 - city.size(), ' ') + state;
    return r + std::string(30 - r.size(), ' ');
  }
};

const std::vector<Person> kPeople = {
    {"smith", "boston", "MA"}, {"smithers", "denver", "CO"}, {"jones", "austin", "TX"},
    {"brown", "boston", "MA"}, {"jonas", "houston", "TX"},  {"white", "dallas", "TX"},
};

class AamRequests : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  static std::vector<uint8_t> PrepMessage(const std::string& aamName, const std::string& dataName,
                                          uint32_t flags = kExclusive) {
    return AamPrepMessage(aamName, dataName, 30, flags, true);
  }
  uint32_t Prep(const std::string& aamName, const std::string& dataName) {
    auto r = Ask(PrepMessage(aamName, dataName));
    EXPECT_EQ(GetU32(r, 4), 0x5132u) << std::hex << ResultOf(r);
    if (GetU32(r, 4) != 0x5132u) return 0;
    EXPECT_EQ(GetU32(r, 0), 24u);
    EXPECT_EQ(GetU32(r, 16), 30u);
    return GetU32(r, 12);
  }
  uint32_t Open(const std::string& aamName, uint32_t flags = kExclusive) {
    std::vector<uint8_t> m = Message(353, 0x5030);
    PutU16(m, 24, 30);
    PutU32(m, 32, flags);
    std::memcpy(m.data() + 36, aamName.data(), aamName.size());
    auto r = Ask(m);
    if (GetU32(r, 4) != 0x5130u) return 0;
    return GetU32(r, 12);
  }
  // MsgAamRead: direction word, a read of the whole record, then the key text.
  std::vector<uint8_t> Find(uint32_t id, const std::string& keys, uint32_t direction = 2) {
    return Ask(AamReadMessage(id, keys, 30, direction));
  }
  std::vector<uint8_t> Next(uint32_t id, bool prior = false) {
    Items list;
    list.ReadText(30).Word(0);
    std::vector<uint8_t> m = Message(32, prior ? 0x5034 : 0x5033, id);
    PutU32(m, 20, list.words());
    Append(m, list.bytes);
    return Ask(m);
  }
  // Every record a search gives, forwards from the first match.
  std::vector<std::string> All(uint32_t id, const std::string& keys) {
    std::vector<std::string> out;
    auto r = Find(id, keys);
    while (GetU32(r, 4) == 0x5131u && !AtEnd(r) && out.size() < 100) {
      out.push_back(Field(r));
      r = Next(id);
    }
    EXPECT_EQ(GetU32(r, 4), 0x5131u) << std::hex << ResultOf(r);
    return out;
  }
  // The pair's AAM file checked against its data file by the test tree's own reader.
  static void ExpectSound(const std::string& base) {
    auto report = talfm::testing::CheckAamFile(PathOf(base + ".aam"), PathOf(base + ".dat"));
    EXPECT_TRUE(report.ok()) << base << ": " << report.Summary();
  }
  uint32_t OpenWithPeople(const std::string& base) {
    uint32_t id = Prep(base + ".aam", base + ".dat");
    for (const Person& p : kPeople) EXPECT_EQ(WriteAam(id, p.Record()), 0u);
    return id;
  }
};

std::vector<std::string> Records(std::initializer_list<int> which) {
  std::vector<std::string> out;
  for (int i : which) out.push_back(kPeople[size_t(i)].Record());
  return out;
}

TEST_F(AamRequests, RandomFramesAreAnsweredAndTheSessionGoesOn) {
  uint32_t id = OpenWithPeople("random");
  ASSERT_NE(id, 0u);
  RandomFramesOnOpenPair(id, {0x5032u, 0x5033u, 0x5034u, 0x5035u, 0x5036u, 0x5037u, 0x5038u, 0x503Au, 0x503Bu}, 77);
  EXPECT_EQ(CloseAam(id), 0u);
}

TEST_F(AamRequests, FindByEachKeyLetterThenNextAndPrior) {
  uint32_t id = OpenWithPeople("people");
  ASSERT_NE(id, 0u);
  struct Case {
    const char* keys;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"01Lsmith", Records({0, 1})},       // left: begins with
      {"01Xsmith", Records({0})},          // exact: the name and blanks only
      {"02Fust", Records({2, 4})},         // free: anywhere in the city
      {"02Rston    ", Records({0, 3})},    // right: the field ends with the text (blanks included)
      {"01Ljon\r03XTX", Records({2, 4})},  // two keys
      {"02Xboston\r03XMA", Records({0, 3})},
      {"01Xnobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(All(id, c.keys), c.found);
  }

  // Backwards from the last match, then forwards again.
  auto r = Find(id, "03XTX", 0);
  EXPECT_EQ(Field(r), kPeople[5].Record());
  r = Next(id, true);
  EXPECT_EQ(Field(r), kPeople[4].Record());
  r = Next(id, true);
  EXPECT_EQ(Field(r), kPeople[2].Record());
  r = Next(id, true);
  EXPECT_TRUE(AtEnd(r));
  EXPECT_EQ(ResultOf(r), 0u);
  EXPECT_EQ(CloseAam(id), 0u);

  // Reopened, the index still finds them.
  id = Open("people.aam");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(All(id, "01Lsmith"), Records({0, 1}));
  EXPECT_EQ(CloseAam(id), 0u);
  ExpectSound("people");
}

TEST_F(AamRequests, UpdateDeleteAndInsert) {
  uint32_t id = OpenWithPeople("change");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Field(Find(id, "01Xjones")), kPeople[2].Record());
  Person moved{"jones", "seattle", "WA"};
  Items items;
  items.Text(moved.Record()).Word(0);
  std::vector<uint8_t> m = Message(20, 0x5036, id);
  PutU32(m, 16, items.words());
  Append(m, items.bytes);
  EXPECT_EQ(ResultOf(Ask(m)), 0u);
  EXPECT_EQ(All(id, "02Xseattle"), std::vector<std::string>{moved.Record()});
  EXPECT_EQ(All(id, "02Xaustin"), std::vector<std::string>{});

  ASSERT_EQ(Field(Find(id, "01Xbrown")), kPeople[3].Record());
  m = Message(17, 0x5038, id);
  m[16] = 1;  // and the text
  EXPECT_EQ(ResultOf(Ask(m)), 0u);
  EXPECT_EQ(All(id, "03XMA"), Records({0}));
  // Delete and update need a current record.
  EXPECT_EQ(ResultOf(Ask(Message(17, 0x5038, id))), kI40);

  // Insert indexes the last written record again: a no-op on an indexed record, and no error.
  EXPECT_EQ(WriteAam(id, Person{"green", "reno", "NV"}.Record()), 0u);
  EXPECT_EQ(ResultOf(Ask(Message(16, 0x5037, id))), 0u);
  EXPECT_EQ(All(id, "02Xreno"), std::vector<std::string>{Person({"green", "reno", "NV"}).Record()});
  ExpectSound("change");
  EXPECT_EQ(CloseAam(id, 2), 0u);  // exclusive: both files go
  EXPECT_FALSE(std::filesystem::exists(PathOf("change.aam")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("change.dat")));
}

TEST_F(AamRequests, SaveAndRestoreASearch) {
  uint32_t id = OpenWithPeople("saved");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(Field(Find(id, "03XTX")), kPeople[2].Record());

  // A wish above 1000 bytes is served as one of 1000.
  std::vector<uint8_t> m = Message(24, 0x503A, id);
  PutU32(m, 16, 5000);
  PutU32(m, 20, 77);
  auto saved = Ask(m);
  ASSERT_EQ(GetU32(saved, 4), 0x5133u) << std::hex << ResultOf(saved);
  uint32_t n = GetU32(saved, 12);
  EXPECT_EQ(GetU32(saved, 0), n + 28);
  EXPECT_EQ(GetU32(saved, 16), 1000u);
  EXPECT_EQ(GetU32(saved, 20), 77u);
  ASSERT_GE(n, 24u);
  std::vector<uint8_t> state(saved.begin() + 24, saved.begin() + 24 + n);

  // Away to the end of the search and to another one.
  EXPECT_EQ(Field(Next(id)), kPeople[4].Record());
  EXPECT_EQ(Field(Find(id, "01Xbrown")), kPeople[3].Record());

  // Restored with its key text: the search goes on after the record it stood on.
  const std::string keys = "03XTX";
  m = Message(32, 0x503B, id);
  PutU32(m, 16, uint32_t(keys.size() + 1));
  PutU32(m, 20, n);
  AppendText(m, keys);
  Append(m, state);
  EXPECT_EQ(ResultOf(Ask(m)), 0u);
  EXPECT_EQ(Field(Next(id)), kPeople[4].Record());
  EXPECT_EQ(Field(Next(id)), kPeople[5].Record());

  // Restored with an empty key text: the key list comes from the state.
  m = Message(32, 0x503B, id);
  PutU32(m, 16, 1);
  PutU32(m, 20, n);
  AppendText(m, "");
  Append(m, state);
  EXPECT_EQ(ResultOf(Ask(m)), 0u);
  EXPECT_EQ(Field(Next(id)), kPeople[4].Record());

  // A state block of the right length that this file cannot have: refused by the engine, nothing moves.
  std::vector<uint8_t> bad = state;
  PutU32(bad, 0, 0x7FFFFFF0);
  m = Message(32, 0x503B, id);
  PutU32(m, 16, 1);
  PutU32(m, 20, n);
  AppendText(m, "");
  Append(m, bad);
  EXPECT_EQ(ResultOf(Ask(m)), kI29);
  EXPECT_EQ(CloseAam(id), 0u);
}

TEST_F(AamRequests, MalformedRequestsAreRefusedAndTheSessionGoesOn) {
  uint32_t id = OpenWithPeople("malformed");
  ASSERT_NE(id, 0u);
  GrowBuffer(8192);
  auto refused = [&](std::vector<uint8_t> m, const char* what) {
    SCOPED_TRACE(what);
    auto r = Ask(m);
    EXPECT_EQ(ResultOf(r), kI81);
    EXPECT_EQ(ErrnoOf(r), 22u);
  };
  Items list;
  list.Word(2).ReadText(30).Word(0);
  {
    std::vector<uint8_t> m = Message(40, 0x5032, id);
    PutU32(m, 28, 1000000);  // a word count far past the frame
    PutU32(m, 32, 5);
    Append(m, list.bytes);
    AppendText(m, "01Lsm", false);
    refused(m, "read: lying word count");
  }
  {
    std::vector<uint8_t> m = Message(40, 0x5032, id);
    PutU32(m, 28, list.words());
    PutU32(m, 32, 500);  // a key longer than what follows
    Append(m, list.bytes);
    AppendText(m, "01Lsm", false);
    refused(m, "read: lying key length");
  }
  {
    std::vector<uint8_t> m = Message(40, 0x5032, id);
    PutU32(m, 28, list.words());
    std::string key = "01L" + std::string(2100, 'a');
    PutU32(m, 32, uint32_t(key.size()));
    Append(m, list.bytes);
    AppendText(m, key, false);
    refused(m, "read: key text longer than the key buffer");
  }
  {
    std::vector<uint8_t> m = Message(40, 0x5032, id);
    PutU32(m, 28, 0);  // not even the direction word
    refused(m, "read: empty list");
  }
  {
    Items items;
    items.Word(0x603).Word(5000).Data("abc");  // a field longer than its list
    std::vector<uint8_t> m = Message(20, 0x5035, id);
    PutU32(m, 16, items.words());
    Append(m, items.bytes);
    refused(m, "write: item reaching past the list");
  }
  {
    std::vector<uint8_t> m = Message(32, 0x503B, id);
    PutU32(m, 16, 6);
    PutU32(m, 20, 24);  // a state that is not there
    AppendText(m, "03XTX");
    refused(m, "restore: state past the frame");
  }
  {
    std::vector<uint8_t> m = Message(32, 0x503B, id);
    PutU32(m, 16, 0);
    PutU32(m, 20, 0);
    AppendText(m, "03XTX", false);  // no NUL
    refused(m, "restore: key text without its NUL");
  }
  {
    std::vector<uint8_t> m = Message(353, 0x5030);
    std::memset(m.data() + 36, 'a', 300);  // the name fills its field without a NUL
    refused(m, "open: name without its NUL");
  }
  {
    std::vector<uint8_t> m = PrepMessage("x.aam", "x.dat");
    std::memset(m.data() + 816, 'a', 300);
    refused(m, "prep: name without its NUL");
  }
  refused(Message(200, 0x5039), "prep: frame shorter than its layout");

  // Files the client does not have: I05.
  EXPECT_EQ(ResultOf(Find(id + 1000, "01Lsmith")), kI05);
  EXPECT_EQ(ResultOf(Next(0)), kI05);
  EXPECT_EQ(CloseAam(id + 1000), kI05);
  // A file-list head that is not there.
  {
    std::vector<uint8_t> m = Message(40, 0x5032, id);
    PutU32(m, 16, id + 1000);
    PutU32(m, 28, list.words());
    PutU32(m, 32, 8);
    Append(m, list.bytes);
    AppendText(m, "01Lsmith", false);
    EXPECT_EQ(ResultOf(Ask(m)), kI05);
  }
  // The session is still usable.
  EXPECT_EQ(All(id, "01Lsmith"), Records({0, 1}));
  EXPECT_EQ(CloseAam(id), 0u);
}

TEST_F(AamRequests, BadCreateParametersCreateNothing) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"key beyond the record", [](std::vector<uint8_t>& m) { PutU16(m, 48 + 8, 29); }},
      {"zero header record length", [](std::vector<uint8_t>& m) { PutU16(m, 40, 0); }},
      {"selection without operator", [](std::vector<uint8_t>& m) { m[1434] = 2; m[1435] = 'x'; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = "badprep" + std::to_string(n++);
    std::vector<uint8_t> m = PrepMessage(base + ".aam", base + ".dat");
    c.spoil(m);
    auto r = Ask(m);
    EXPECT_EQ(GetU32(r, 4), kError);
    EXPECT_FALSE(std::filesystem::exists(PathOf(base + ".aam")));
    EXPECT_FALSE(std::filesystem::exists(PathOf(base + ".dat")));
  }
}

TEST_F(AamRequests, FilesLeftOpenAreClosedAtLogoff) {
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  auto r = Ask(PrepMessage("left.aam", "left.dat"), &other);
  ASSERT_EQ(GetU32(r, 4), 0x5132u);
  other.Logoff();
  // The exclusive open is gone: this client can open the pair.
  uint32_t id = Open("left.aam");
  EXPECT_NE(id, 0u);
  EXPECT_EQ(CloseAam(id), 0u);
}

// A prepare whose AAM name is the data file under any of its names is refused before anything is created or
// emptied: the data stays whole.
TEST_F(AamRequests, PrepareOverItsOwnDataFileIsRefusedAndEmptiesNothing) {
  const std::string data = "aliased.dat";
  const std::string text = kPeople[0].Record() + "\n" + kPeople[1].Record() + "\n";
  {
    std::ofstream out(PathOf(data), std::ios::binary);
    out << text;
  }
  for (uint32_t mode : {kExclusive, 0u}) {
    for (const AliasName& alias : AliasNamesOf(data, server_->dir().string())) {
      SCOPED_TRACE(std::string(alias.kind) + (mode ? ", exclusive" : ", shared"));
      auto r = Ask(PrepMessage(alias.name, data, mode));
      EXPECT_EQ(ResultOf(r), 0x4911u);
      EXPECT_EQ(FileText(data), text);
    }
  }
}

// A close with the suspend byte closes both files but keeps the pair under its id: another client may take the
// files meanwhile, the reopen gives them back, reads go on, and a close without the byte ends it.
TEST_F(AamRequests, SuspendedCloseKeepsThePairForTheReopen) {
  uint32_t id = OpenWithPeople("suspend");
  ASSERT_NE(id, 0u);
  std::vector<uint8_t> m = Message(24, 0x5031, id);
  m[20] = 1;
  ASSERT_EQ(ResultOf(Ask(m)), 0u);
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  std::vector<uint8_t> open = Message(353, 0x5030);
  PutU16(open, 24, 30);
  PutU32(open, 32, kExclusive);
  std::memcpy(open.data() + 36, "suspend.aam", 11);
  auto theirs = Ask(open, &other);
  ASSERT_EQ(GetU32(theirs, 4), 0x5130u) << std::hex << ResultOf(theirs);
  std::vector<uint8_t> close = Message(24, 0x5031, GetU32(theirs, 12));
  EXPECT_EQ(ResultOf(Ask(close, &other)), 0u);
  other.Logoff();

  EXPECT_EQ(ResultOf(Ask(Message(16, 0x5079, id))), 0u);
  EXPECT_EQ(All(id, "03XTX"), Records({2, 4, 5}));
  EXPECT_EQ(WriteAam(id, Person{"green", "reno", "TX"}.Record()), 0u);
  EXPECT_EQ(All(id, "03XTX").size(), 4u);
  // Suspended again, then closed for good from the suspended state: the id is gone after it.
  ASSERT_EQ(ResultOf(Ask(m)), 0u);
  EXPECT_EQ(CloseAam(id), 0u);
  EXPECT_EQ(CloseAam(id), kI05);
  id = Open("suspend.aam");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(All(id, "03XTX").size(), 4u);
  EXPECT_EQ(CloseAam(id), 0u);
  ExpectSound("suspend");
}

// A search that ran out stays at its end: every further read-next answers end of file, also when the last match
// lies in the last byte of its group's slot map; a read-prior then gives the last match.
TEST_F(AamRequests, ReadNextAfterTheEndStaysAtTheEnd) {
  uint32_t id = Prep("pastend.aam", "pastend.dat");
  ASSERT_NE(id, 0u);
  // 2048 records fill group 0; those of its last map byte (slots 2040-2047) are in TX.
  std::vector<std::string> texans;
  for (int i = 0; i < 2048; ++i) {
    char name[11];
    std::snprintf(name, sizeof name, "n%05d", i);
    Person p{name, "city", i >= 2040 ? "TX" : "MA"};
    ASSERT_EQ(WriteAam(id, p.Record()), 0u) << i;
    if (i >= 2040) texans.push_back(p.Record());
  }
  EXPECT_EQ(All(id, "03XTX"), texans);
  for (int i = 0; i < 3; ++i) {
    auto r = Next(id);
    EXPECT_EQ(ResultOf(r), 0u);
    EXPECT_TRUE(AtEnd(r)) << i << ": " << Field(r);
  }
  EXPECT_EQ(Field(Next(id, true)), texans.back());
  EXPECT_EQ(CloseAam(id), 0u);
  ExpectSound("pastend");
}

// The prepare resolves the data file's name as every file name of the client is resolved: a name without
// extension gets the client's default extension of text files.
TEST_F(AamRequests, PrepareGivesTheDataNameTheClientsDefaultExtension) {
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.Start());
  testing_support::LogonOptions o;
  o.flags |= 0x40000;  // default extensions
  std::vector<uint8_t> logon = TestClient::LogonMessage(o);
  PutU32(logon, 40, 1);
  const char block[21] = {'d', 'a', 't', 0, 'i', 's', 'i', 0, 'a', 'a', 'm', 0, 0, 0, 0, 0, 0, 0, 0, 0, '.'};
  logon.insert(logon.end(), block, block + sizeof block);
  PutU32(logon, 0, uint32_t(logon.size()));
  auto reply = c.Request(logon);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(GetU32(*reply, 4), kOk);
  auto r = Ask(PrepMessage("extless", "extless"), &c);
  ASSERT_EQ(GetU32(r, 4), 0x5132u) << std::hex << ResultOf(r);
  Items items;
  items.Text(kPeople[0].Record()).Word(0);
  std::vector<uint8_t> write = Message(20, 0x5035, GetU32(r, 12));
  PutU32(write, 16, items.words());
  Append(write, items.bytes);
  EXPECT_EQ(ResultOf(Ask(write, &c)), 0u);
  EXPECT_EQ(ResultOf(Ask(Message(24, 0x5031, GetU32(r, 12)), &c)), 0u);
  c.Logoff();
  EXPECT_TRUE(Exists("extless.aam"));
  EXPECT_EQ(FileText("extless.dat"), kPeople[0].Record() + "\n");
}

// With the base-name option the header keeps the data file's name without its directory: the pair moved to
// another directory opens there. The data file is looked for beside the AAM file only, never in the server's
// working directory.
TEST_F(AamRequests, BaseNameOptionAndTheDataFileBesideTheIndex) {
  std::filesystem::create_directories(PathOf("from"));
  std::filesystem::create_directories(PathOf("to"));
  for (bool baseName : {true, false}) {
    SCOPED_TRACE(baseName ? "base name" : "whole name");
    const std::string name = baseName ? "based" : "whole";
    std::vector<uint8_t> m = PrepMessage("from/" + name + ".aam", "from/" + name + ".dat");
    m[1444] = baseName;
    auto r = Ask(m);
    ASSERT_EQ(GetU32(r, 4), 0x5132u) << std::hex << ResultOf(r);
    uint32_t id = GetU32(r, 12);
    EXPECT_EQ(WriteAam(id, kPeople[0].Record()), 0u);
    EXPECT_EQ(CloseAam(id), 0u);
    std::filesystem::rename(PathOf("from/" + name + ".aam"), PathOf("to/" + name + ".aam"));
    std::filesystem::rename(PathOf("from/" + name + ".dat"), PathOf("to/" + name + ".dat"));
    id = Open("to/" + name + ".aam");
    EXPECT_EQ(id != 0, baseName);
    if (id) {
      EXPECT_EQ(All(id, "01Xsmith"), Records({0}));
      EXPECT_EQ(CloseAam(id), 0u);
    }
  }
  // A data file of that name in the working directory is not the pair's.
  std::filesystem::rename(PathOf("to/based.dat"), PathOf("based.dat"));
  EXPECT_EQ(Open("to/based.aam"), 0u);
}

// Inside a transaction the AAM bits of a new record are kept with the data file's change: after a discard or an
// END with undo the AAM file is as it was before BEGIN, byte for byte; a commit keeps the record and its bits.
TEST_F(AamRequests, TransactionsKeepOrDropTheBitsWithTheRecord) {
  auto endWithUndo = Message(16, 0x5025);
  endWithUndo[12] = 1;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> ending;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"discard", {Message(12, 0x5023)}, false},
      {"end with undo", {Message(20, 0x5024, 1), endWithUndo}, false},
      {"commit", {Message(20, 0x5024, 1), Message(16, 0x5025)}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "txaam" + std::to_string(n++);
    uint32_t id = OpenWithPeople(base);
    ASSERT_NE(id, 0u);
    const std::string before = FileText(base + ".aam");
    std::vector<uint8_t> begin = Message(20, 0x5020, 1);
    PutU32(begin, 16, id);
    ASSERT_EQ(ResultOf(Ask(begin)), 0u);
    const Person green{"green", "reno", "NV"};
    ASSERT_EQ(WriteAam(id, green.Record()), 0u);
    EXPECT_EQ(All(id, "02Xreno"), std::vector<std::string>{green.Record()});
    for (const auto& m : c.ending) ASSERT_EQ(ResultOf(Ask(m)), 0u);
    EXPECT_EQ(All(id, "02Xreno").size(), c.kept ? 1u : 0u);
    EXPECT_EQ(FileText(base + ".aam") == before, !c.kept);
    // A record written after it is found by its own keys only.
    const Person gray{"gray", "tulsa", "OK"};
    ASSERT_EQ(WriteAam(id, gray.Record()), 0u);
    EXPECT_EQ(All(id, "02Xtulsa"), std::vector<std::string>{gray.Record()});
    EXPECT_EQ(CloseAam(id), 0u);
    id = Open(base + ".aam");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(All(id, "02Xreno").size(), c.kept ? 1u : 0u);
    EXPECT_EQ(All(id, "03XTX"), Records({2, 4, 5}));
    EXPECT_EQ(CloseAam(id), 0u);
    EXPECT_EQ(FileText(base + ".dat").find("reno") != std::string::npos, c.kept);
    ExpectSound(base);
  }
}

// A delete gives back the lock of the record it deleted: another client's new record that takes the freed slot
// is not busy for it.
TEST_F(AamRequests, DeleteReleasesTheLockOfTheDeletedRecord) {
  auto r = Ask(PrepMessage("held.aam", "held.dat", 0));
  ASSERT_EQ(GetU32(r, 4), 0x5132u) << std::hex << ResultOf(r);
  for (const Person& p : kPeople) ASSERT_EQ(WriteAam(GetU32(r, 12), p.Record()), 0u);
  ASSERT_EQ(CloseAam(GetU32(r, 12)), 0u);
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  auto openLocking = [&](TestClient* c) {
    std::vector<uint8_t> m = Message(353, 0x5030);
    PutU16(m, 24, 30);
    PutU32(m, 32, 0);  // shared
    std::memcpy(m.data() + 36, "held.aam", 8);
    m[344] = 1;  // record locking
    auto reply = Ask(m, c);
    EXPECT_EQ(GetU32(reply, 4), 0x5130u) << std::hex << ResultOf(reply);
    return GetU32(reply, 12);
  };
  auto findForUpdate = [&](uint32_t id, const std::string& keys, TestClient* c) {
    Items list;
    list.Word(2).ReadText(30).Word(0);
    std::vector<uint8_t> m = Message(40, 0x5032, id);
    PutU32(m, 28, list.words());
    PutU32(m, 32, uint32_t(keys.size()));
    m[37] = 1;  // for update
    Append(m, list.bytes);
    AppendText(m, keys, false);
    return Ask(m, c);
  };
  uint32_t mine = openLocking(nullptr), theirs = openLocking(&other);
  ASSERT_NE(mine, 0u);
  ASSERT_NE(theirs, 0u);
  ASSERT_EQ(Field(findForUpdate(mine, "01Xbrown", nullptr)), kPeople[3].Record());
  std::vector<uint8_t> del = Message(17, 0x5038, mine);
  del[16] = 1;
  ASSERT_EQ(ResultOf(Ask(del)), 0u);
  const Person green{"green", "reno", "NV"};
  Items items;
  items.Text(green.Record()).Word(0);
  std::vector<uint8_t> write = Message(20, 0x5035, theirs);
  PutU32(write, 16, items.words());
  Append(write, items.bytes);
  ASSERT_EQ(ResultOf(Ask(write, &other)), 0u);
  EXPECT_EQ(FileText("held.dat").find(green.Record()), 3 * (kPeople[3].Record().size() + 1));  // the freed slot
  auto got = findForUpdate(theirs, "02Xreno", &other);
  EXPECT_EQ(got[9], 0) << "busy";
  EXPECT_EQ(Field(got), green.Record());
  std::vector<uint8_t> close = Message(24, 0x5031, theirs);
  EXPECT_EQ(ResultOf(Ask(close, &other)), 0u);
  other.Logoff();
  EXPECT_EQ(CloseAam(mine), 0u);
  ExpectSound("held");
}

}  // namespace
}  // namespace talfm::index_requests_test
