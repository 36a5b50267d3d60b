// A model-based stress test against a real talfm: several clients, each on its own thread and connection, run
// random operations on three shared files: TXT reads, writes, updates (each mode, with the sequential read after
// it) and deletes, transactions that commit, roll back to a savepoint or are discarded, suspend and reopen; ISI
// writes, key reads, updates (also after a sequential read) and key deletes; AAM writes, searches, updates and
// deletes. Every other client uses record locking. Every client works on its own records (interleaved with the
// others' in the TXT file) and its own keys, so its in-memory model is exact whatever the order in which the
// server took the clients' requests; what one client does to another's records shows as a difference from that
// client's model. After each round every TXT record on disk is compared with the models, the index is walked and
// checked by the independent ISI checker, and every AAM key is searched again. One case adds writes, updates and
// deletes through a file list of two indexes.
//
// CI runs fixed seeds. TALFM_MODEL_SEED (and optionally TALFM_MODEL_OPS, TALFM_MODEL_ROUNDS, TALFM_MODEL_CLIENTS)
// runs a long one; a failure prints the line that replays it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/tests/isi_checker.h"
#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

constexpr uint32_t kAskLf = 0x4, kExclusive = 0x10;
constexpr uint32_t kTxtRecordLength = 30;               // fixed records; 31 bytes with the LF
constexpr uint32_t kTxtWindow = kTxtRecordLength + 1;
constexpr uint32_t kIsiRecordLength = 40;               // key in columns 1-10
constexpr uint32_t kRecordsPerClient = 40;
constexpr uint32_t kKeysPerClient = 60;
constexpr uint32_t kI44 = 0x4944;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// The text of record n before the run: it fills the record.
std::string InitialText(uint32_t n) {
  std::string text = "init " + std::to_string(n);
  text.resize(kTxtRecordLength, '.');
  return text;
}

// A result code as the log prints it: "I40" for 0x4940, the number otherwise.
std::string Code(uint32_t rc) {
  if (rc > 0xFFFF) return std::to_string(static_cast<int32_t>(rc));
  char b[16];
  std::snprintf(b, sizeof b, "%c%02x", static_cast<char>(rc >> 8), rc & 0xFF);
  return b;
}

std::string Rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// What a client's model expects of one TXT record.
struct TxtRecord {
  bool deleted = false;
  std::string text;  // without its padding
};

// The operations in the mix; a mix leaves out what it does not name.
struct Mix {
  bool txt = true;
  bool transactions = true;
  bool suspend = true;
  bool isi = true;
  bool isiDelete = true;
  bool aam = true;
  bool aamDelete = true;
  bool isiUpdateAfterNext = true;
  bool isiVariable = false;  // variable-length index records of many lengths (fixed ones otherwise)
  bool fileLists = false;    // writes, updates and deletes through a list of two indexes over one data file
};

struct ModelRun {
  uint64_t seed;
  uint32_t clients;
  uint32_t opsPerRound;
  uint32_t rounds;
  Mix mix;
};

std::string Describe(const ModelRun& r) {
  std::ostringstream s;
  s << "replay: TALFM_MODEL_SEED=" << r.seed << " TALFM_MODEL_CLIENTS=" << r.clients
    << " TALFM_MODEL_OPS=" << r.opsPerRound << " TALFM_MODEL_ROUNDS=" << r.rounds
    << " --gtest_filter=ModelStress.*";
  return s.str();
}

class ModelStress : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  // One client of the run: its connection, its random stream, its files and its part of the model.
  struct Client {
    uint32_t index = 0;
    bool recordLocking = false;
    std::mt19937_64 random;
    TestClient connection;
    uint32_t txt = 0, isi = 0, aam = 0, list1 = 0, list2 = 0;
    std::map<uint32_t, TxtRecord> records;     // record number -> expected
    std::map<std::string, std::string> keys;   // key -> record
    std::map<std::string, std::string> aamKeys;  // name field -> record
    std::map<std::string, std::string> listKeys;  // first key -> record of the file list
    uint32_t serial = 0;
    std::vector<std::string> failures;         // the first few differences, for the report
    uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(random() % n); }
    uint32_t clients = 1;
    bool listFiles = false;
    // The client's i-th record: the records of the clients interleave, so that a transaction's piece of the file
    // holds other clients' records between its own.
    uint32_t RecordAt(uint32_t i) const { return i * clients + index; }
    std::string Key(uint32_t k) const {
      char b[16];
      std::snprintf(b, sizeof b, "c%02uk%06u", index, k);
      return b;
    }
    void Fail(const std::string& what) {
      if (failures.size() < 5) failures.push_back("client " + std::to_string(index) + ": " + what);
    }
  };

  static std::optional<std::vector<uint8_t>> Ask(Client& c, const std::vector<uint8_t>& m) {
    return c.connection.Request(m);
  }
  // The result of a request: 0 for MsgOk or the request's own reply, the MsgError result, or 0xFFFFFFFF when no
  // reply came.
  static uint32_t Result(Client& c, const std::vector<uint8_t>& m, std::vector<uint8_t>* reply = nullptr) {
    auto r = Ask(c, m);
    if (!r) {
      char code[16];
      std::snprintf(code, sizeof code, "%04x", GetU32(m, 4));
      c.Fail(std::string("no reply in time to request 0x") + code);  // the connection is out of step now
      return 0xFFFFFFFFu;
    }
    if (reply) *reply = *r;
    return ResultOf(*r);
  }

  // --- TXT requests ---

  static std::vector<uint8_t> TxtOpenMessage(const std::string& name, bool recordLocking) {
    std::vector<uint8_t> m = Message(346, 0x5050);
    PutU32(m, 12, kTxtRecordLength);
    PutU32(m, 20, kAskLf);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[339] = 2;
    m[341] = 1;  // fixed records
    m[342] = recordLocking;
    return m;
  }
  // A request of length bytes with an item list whose word count lies at wordsAt; the items follow.
  static std::vector<uint8_t> ItemsMessage(uint32_t code, uint32_t length, uint32_t id, size_t wordsAt,
                                           const Items& items) {
    std::vector<uint8_t> m = Message(length, code, id);
    PutU32(m, wordsAt, items.words());
    Append(m, items.bytes);
    return m;
  }
  static Items Writing(const std::string& text) { return Items().Text(text).Word(0); }
  static Items Reading(uint32_t length) { return Items().ReadText(length).Word(0); }

  static std::vector<uint8_t> RecordMessage(uint32_t code, uint32_t id, uint64_t record, const Items& items) {
    std::vector<uint8_t> m = ItemsMessage(code, 32, id, 28, items);
    PutU32(m, 20, uint32_t(record));
    PutU32(m, 24, uint32_t(record >> 32));
    return m;
  }
  static std::vector<uint8_t> UpdateMessage(uint32_t id, const std::string& text, uint8_t mode) {
    std::vector<uint8_t> m = ItemsMessage(0x5054, 24, id, 20, Writing(text));
    m[16] = mode;
    return m;
  }

  // --- ISI requests ---

  static std::vector<uint8_t> IsiOpenMessage(const std::string& name, bool recordLocking) {
    std::vector<uint8_t> m = Message(348, 0x5040);
    PutU16(m, 28, kIsiRecordLength);
    PutU32(m, 32, kAskLf);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[343] = recordLocking;
    m[344] = recordLocking;
    return m;
  }
  static std::vector<uint8_t> IsiWriteMessage(uint32_t id, const std::string& record) {
    std::vector<uint8_t> m = ItemsMessage(0x5045, 20, id, 16, Writing(record));
    AppendText(m, "");  // the key comes from the record
    return m;
  }
  static std::vector<uint8_t> IsiReadMessage(uint32_t id, const std::string& key) {
    std::vector<uint8_t> m = ItemsMessage(0x5042, 40, id, 28, Reading(kIsiRecordLength));
    AppendText(m, key);
    return m;
  }
  static std::vector<uint8_t> IsiUpdateMessage(uint32_t id, const std::string& record) {
    return ItemsMessage(0x5046, 20, id, 16, Writing(record));
  }
  static std::vector<uint8_t> IsiDeleteMessage(uint32_t id, const std::string& key) {
    std::vector<uint8_t> m = Message(17, 0x5048, id);
    AppendText(m, key);
    return m;
  }
  static std::vector<uint8_t> IsiStepMessage(uint32_t id) {
    return ItemsMessage(0x5043, 28, id, 24, Reading(kIsiRecordLength));
  }

  // --- AAM requests: records of 30 characters, key fields 1 (0-9), 2 (10-19) and 3 (20-21) ---

  static constexpr uint32_t kAamRecordLength = 30;

  static std::vector<uint8_t> AamOpenMessage(const std::string& name) {
    std::vector<uint8_t> m = Message(353, 0x5030);
    PutU16(m, 24, kAamRecordLength);
    PutU32(m, 32, 0);  // shared
    std::memcpy(m.data() + 36, name.data(), name.size());
    return m;
  }
  static std::vector<uint8_t> AamRecordMessage(uint32_t code, uint32_t id, const std::string& record) {
    return ItemsMessage(code, 20, id, 16, Writing(record));
  }
  // An exact search of key field 1, forwards.
  static std::vector<uint8_t> AamFindMessage(uint32_t id, const std::string& name) {
    std::string keys = "01X" + name;
    Items list;
    list.Word(2).ReadText(kAamRecordLength).Word(0);
    std::vector<uint8_t> m = ItemsMessage(0x5032, 40, id, 28, list);
    PutU32(m, 32, uint32_t(keys.size()));
    AppendText(m, keys, false);
    return m;
  }
  static std::vector<uint8_t> AamNextMessage(uint32_t id) {
    return ItemsMessage(0x5033, 32, id, 20, Reading(kAamRecordLength));
  }
  // Every record an exact search of name finds.
  static std::vector<std::string> AamMatches(Client& c, uint32_t id, const std::string& name) {
    std::vector<std::string> out;
    std::vector<uint8_t> r;
    uint32_t rc = Result(c, AamFindMessage(id, name), &r);
    while (rc == 0 && GetU32(r, 4) == 0x5131u && !AtEnd(r) && out.size() < 10) {
      out.push_back(Rtrim(Field(r)));
      rc = Result(c, AamNextMessage(id), &r);
    }
    if (rc != 0) c.Fail("AAM search of " + name + " refused " + std::to_string(rc));
    return out;
  }
  static std::string AamRecord(const std::string& name, uint32_t serial) {
    char b[40];
    std::snprintf(b, sizeof b, "%-10sv%09uST", name.c_str(), serial);
    return b;
  }

  // --- the files of a run ---

  static void MakeFiles(const ModelRun& run) {
    const bool variableIsi = run.mix.isiVariable;
    std::string txt;
    for (uint32_t n = 0; n < run.clients * kRecordsPerClient; ++n) {
      std::string r = InitialText(n);
      txt += r + "\n";
    }
    server_->Write("model.txt", txt);
    std::filesystem::remove(PathOf("model.isi"));
    std::filesystem::remove(PathOf("model.dat"));
    // The index is made once, empty, by a client of its own; every client then opens it shared.
    TestClient maker;
    ASSERT_TRUE(maker.Open(server_->port()));
    std::vector<uint8_t> m = Message(374, 0x504A);
    PutU16(m, 28, kIsiRecordLength);
    PutU32(m, 32, kExclusive | kAskLf);
    PutU32(m, 36, 10);
    PutU16(m, 80, 0);
    PutU16(m, 204, 10);
    PutU32(m, 328, uint32_t(std::string("model.isi").size() + 1));
    PutU32(m, 332, uint32_t(std::string("model.isi").size() + 1 + std::string("model.dat").size() + 1));
    m[340 + 3] = 1;  // no duplicates
    m[340 + 4] = 2;
    m[340 + 6] = variableIsi ? 0 : 1;  // fixed records
    AppendText(m, "model.isi");
    AppendText(m, "model.dat");
    AppendText(m, "1-10");
    auto r = maker.Request(m);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(GetU32(*r, 4), 0x5142u) << std::hex << ResultOf(*r);
    uint32_t id = GetU32(*r, 12);
    std::vector<uint8_t> close = Message(24, 0x5041, id);
    auto closed = maker.Request(close);
    ASSERT_TRUE(closed && ResultOf(*closed) == 0);
    std::filesystem::remove(PathOf("model.aam"));
    std::filesystem::remove(PathOf("modela.dat"));
    std::vector<uint8_t> a = Message(1445, 0x5039);
    PutU16(a, 24, kAamRecordLength);
    PutU32(a, 32, kExclusive);
    PutU16(a, 40, kAamRecordLength);
    const uint16_t starts[] = {0, 10, 20}, lengths[] = {10, 10, 2};
    for (int i = 0; i < 3; ++i) {
      PutU16(a, 48 + 4 * i, starts[i]);
      PutU16(a, 432 + 4 * i, lengths[i]);
    }
    std::memcpy(a.data() + 816, "model.aam", 9);
    std::memcpy(a.data() + 1116, "modela.dat", 10);
    a[1420] = 2;  // LF
    a[1422] = 1;  // fixed records
    a[1433] = '?';
    r = maker.Request(a);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(GetU32(*r, 4), 0x5132u) << std::hex << ResultOf(*r);
    id = GetU32(*r, 12);
    std::vector<uint8_t> aamClose = Message(24, 0x5031, id);
    closed = maker.Request(aamClose);
    ASSERT_TRUE(closed && ResultOf(*closed) == 0);
    if (run.mix.fileLists) {
      for (const char* f : {"list1.isi", "list2.isi", "list.dat"}) std::filesystem::remove(PathOf(f));
      for (int i = 0; i < 2; ++i) {
        std::string isiName = i == 0 ? "list1.isi" : "list2.isi";
        std::vector<uint8_t> p = Message(374, 0x504A);
        PutU16(p, 28, kIsiRecordLength);
        PutU32(p, 32, kAskLf);  // shared
        PutU32(p, 36, 10);
        PutU16(p, 80, uint16_t(10 * i));
        PutU16(p, 204, 10);
        PutU32(p, 328, uint32_t(isiName.size() + 1));
        PutU32(p, 332, uint32_t(isiName.size() + 1 + std::string("list.dat").size() + 1));
        p[340 + 3] = 1;
        p[340 + 4] = 2;
        p[340 + 6] = 1;
        AppendText(p, isiName);
        AppendText(p, "list.dat");
        AppendText(p, i == 0 ? "1-10" : "11-20");
        r = maker.Request(p);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(GetU32(*r, 4), 0x5142u) << isiName << std::hex << " " << ResultOf(*r);
        closed = maker.Request(Message(24, 0x5041, GetU32(*r, 12)));
        ASSERT_TRUE(closed && ResultOf(*closed) == 0);
      }
    }
    maker.Logoff();
  }

  static bool OpenFiles(Client& c) {
    std::vector<uint8_t> r;
    if (Result(c, TxtOpenMessage("model.txt", c.recordLocking), &r) != 0 || GetU32(r, 4) != 0x5150u) {
      c.Fail("TXT open refused");
      return false;
    }
    c.txt = GetU32(r, 12);
    if (Result(c, IsiOpenMessage("model.isi", c.recordLocking), &r) != 0 || GetU32(r, 4) != 0x5140u) {
      c.Fail("ISI open refused");
      return false;
    }
    c.isi = GetU32(r, 12);
    if (Result(c, AamOpenMessage("model.aam"), &r) != 0 || GetU32(r, 4) != 0x5130u) {
      c.Fail("AAM open refused");
      return false;
    }
    c.aam = GetU32(r, 12);
    if (c.listFiles) {
      for (uint32_t* id : {&c.list1, &c.list2}) {
        const char* name = id == &c.list1 ? "list1.isi" : "list2.isi";
        if (uint32_t rc = Result(c, IsiOpenMessage(name, c.recordLocking), &r)) {
          c.Fail("file-list index open refused with " + Code(rc));
          return false;
        }
        *id = GetU32(r, 12);
      }
    }
    return true;
  }
  static void CloseFiles(Client& c) {
    if (c.txt && Result(c, Message(24, 0x5051, c.txt)) != 0) c.Fail("TXT close");
    if (c.isi && Result(c, Message(24, 0x5041, c.isi)) != 0) c.Fail("ISI close");
    if (c.aam && Result(c, Message(24, 0x5031, c.aam)) != 0) c.Fail("AAM close");
    for (uint32_t id : {c.list1, c.list2})
      if (id && Result(c, Message(24, 0x5041, id)) != 0) c.Fail("file-list index close");
    c.txt = c.isi = c.aam = c.list1 = c.list2 = 0;
  }

  // --- operations ---

  // A record's new text fills it but for its last character: an update that leaves the position inside the
  // record shows in the read after it.
  static std::string NewText(Client& c, uint32_t n) {
    std::string text = "c" + std::to_string(c.index) + " n" + std::to_string(n) + " v" + std::to_string(++c.serial);
    text.resize(kTxtRecordLength - 1, '.');  // one character short: a mode other than 1 keeps the old last one
    return text;
  }

  // A read of a record-locking client may find its record busy for a moment while a writer without record
  // locking holds the file's update lock (condition byte 1): it is asked again.
  static uint32_t ReadUntilFree(Client& c, const std::vector<uint8_t>& m, std::vector<uint8_t>* r) {
    uint32_t rc = 0;
    for (int tries = 0; tries < 10000; ++tries) {
      rc = Result(c, m, r);
      if (rc != 0 || r->size() < 12 || (*r)[9] == 0) return rc;
      std::this_thread::yield();
    }
    c.Fail("a record stayed busy");
    return rc;
  }

  // Reads record n and compares it with the model (or with a transaction's view of it).
  static void TxtCheck(Client& c, uint32_t n, const TxtRecord& expected) {
    std::vector<uint8_t> r;
    uint32_t rc = ReadUntilFree(c, RecordMessage(0x5052, c.txt, n, Reading(kTxtRecordLength)), &r);
    if (expected.deleted) {
      if (rc != kI44) c.Fail("record " + std::to_string(n) + " deleted, read gave " + std::to_string(rc));
      return;
    }
    if (rc != 0) {
      c.Fail("read of record " + std::to_string(n) + " refused " + std::to_string(rc));
      return;
    }
    std::string got = Rtrim(Field(r));
    if (got != expected.text) c.Fail("record " + std::to_string(n) + " is '" + got + "', not '" + expected.text + "'");
  }

  // The sequential read after an update gives the record after it (another client's, or a later one when deleted
  // records lie between): every record names its own number.
  static void NextAfterUpdate(Client& c, uint32_t n) {
    std::vector<uint8_t> r;
    uint32_t rc = ReadUntilFree(c, RecordMessage(0x5052, c.txt, static_cast<uint64_t>(-1),
                                                 Reading(kTxtRecordLength)),
                                &r);
    if (rc != 0 || AtEnd(r)) return;
    std::string text = Rtrim(Field(r));
    bool initial = text.compare(0, 5, "init ") == 0;
    size_t at = text.rfind(initial ? " " : " n");
    uint32_t number = 0;
    if (at != std::string::npos)
      number = static_cast<uint32_t>(std::strtoul(text.c_str() + at + (initial ? 1 : 2), nullptr, 10));
    // Empty: deleted records up to the end of the file.
    if (!text.empty() && number <= n)
      c.Fail("the read after the update of record " + std::to_string(n) + " gives '" + text + "'");
  }

  // One TXT operation on the client's own records; changes go to into (the model, or a transaction's pending
  // copy of it).
  static void TxtStep(Client& c, std::map<uint32_t, TxtRecord>& into, bool inTransaction) {
    uint32_t n = c.RecordAt(c.Pick(kRecordsPerClient));
    TxtRecord& expected = into[n];
    switch (c.Pick(inTransaction ? 2 : 4)) {
      case 0: {  // write (of the whole record)
        std::string text = NewText(c, n) + ".";
        if (uint32_t rc = Result(c, RecordMessage(0x5053, c.txt, n, Writing(text)))) {
          c.Fail("write of record " + std::to_string(n) + " refused with " + Code(rc));
          return;
        }
        expected = {false, text};
        break;
      }
      case 1: {  // read, then update the record read (mode 1 replaces it, 0 and 2 overlay the old record)
        TxtCheck(c, n, expected);
        if (expected.deleted) return;
        std::string text = NewText(c, n);
        uint8_t mode = static_cast<uint8_t>(c.Pick(3));
        if (uint32_t rc = Result(c, UpdateMessage(c.txt, text, mode))) {
          c.Fail("update of record " + std::to_string(n) + " refused with " + Code(rc));
          return;
        }
        if (mode != 1 && text.size() < expected.text.size()) text += expected.text.substr(text.size());
        expected.text = text;
        if (!inTransaction) NextAfterUpdate(c, n);
        break;
      }
      case 2:  // read
        TxtCheck(c, n, expected);
        break;
      case 3: {  // delete
        std::vector<uint8_t> m = Message(28, 0x5055, c.txt);
        PutU32(m, 16, n);
        if (uint32_t rc = Result(c, m)) {
          c.Fail("delete of record " + std::to_string(n) + " refused with " + Code(rc));
          return;
        }
        expected = {true, ""};
        break;
      }
    }
  }

  // BEGIN over the client's TXT file, a few changes (with a savepoint rolled back now and then), then COMMIT and
  // END, or DISCARD. Other clients write their own records meanwhile: a commit must keep them.
  static void Transaction(Client& c) {
    std::vector<uint8_t> begin = Message(20, 0x5020, 1);
    PutU32(begin, 16, c.txt);
    if (uint32_t rc = Result(c, begin)) {
      c.Fail("BEGIN refused with " + Code(rc));
      return;
    }
    std::map<uint32_t, TxtRecord> pending = c.records;
    uint32_t steps = 1 + c.Pick(6);
    for (uint32_t i = 0; i < steps; ++i) TxtStep(c, pending, true);
    if (c.Pick(3) == 0) {
      Result(c, Message(12, 0x5021));
      std::map<uint32_t, TxtRecord> atSavepoint = pending;
      for (uint32_t i = 0; i < 1 + c.Pick(3); ++i) TxtStep(c, pending, true);
      if (Result(c, Message(16, 0x5022, 1)) != 0) c.Fail("ROLLBACK refused");
      pending = atSavepoint;
    }
    if (c.Pick(4) == 0) {
      if (Result(c, Message(12, 0x5023)) != 0) c.Fail("DISCARD refused");
      return;
    }
    std::vector<uint8_t> commit = Message(20, 0x5024, 5);
    uint32_t flags = c.Pick(2);
    PutU32(commit, 16, flags);
    uint32_t rc = Result(c, commit);
    std::vector<uint8_t> end = Message(16, 0x5025);
    if (rc != 0) {
      c.Fail("COMMIT with flags " + std::to_string(flags) + " refused " + std::to_string(rc));
      Result(c, Message(12, 0x5023));
      return;
    }
    if (Result(c, end) != 0) c.Fail("END refused");
    c.records = pending;
  }

  static void Suspend(Client& c) {
    std::vector<uint8_t> m = Message(24, 0x5051, c.txt);
    m[20] = 1;
    if (Result(c, m) != 0) c.Fail("suspending close refused");
    if (Result(c, Message(16, 0x5079, c.txt)) != 0) c.Fail("reopen refused");
  }

  // An update rewrites a record in place: the new text takes the old one's length.
  static void SameLength(std::string& record, const std::string& old) { record.resize(old.size(), '+'); }

  // Updates the record read last to record (at the old record's length); model is its entry in the model.
  static void IsiUpdate(Client& c, std::string& model, std::string record) {
    SameLength(record, model);
    if (uint32_t rc = Result(c, IsiUpdateMessage(c.isi, record))) {
      c.Fail("ISI update of " + model.substr(0, 10) + " refused with " + Code(rc));
      return;
    }
    model = record;
  }

  static void IsiStep(Client& c, const Mix& mix) {
    std::string key = c.Key(c.Pick(kKeysPerClient));
    auto found = c.keys.find(key);
    std::string record = key + " v" + std::to_string(++c.serial);
    if (mix.isiVariable) record += std::string(c.Pick(20), '+');  // records of many lengths
    std::vector<uint8_t> r;
    uint32_t kinds = mix.isiUpdateAfterNext ? 5 : mix.isiDelete ? 4 : 3;
    uint32_t kind = c.Pick(kinds);
    if (kind == 3 && !mix.isiDelete) kind = 4;
    switch (kind) {
      case 0:  // write (a key that is there already is refused: no duplicates)
        if (found != c.keys.end()) return;
        if (uint32_t rc = Result(c, IsiWriteMessage(c.isi, record))) {
          c.Fail("ISI write of " + key + " refused with " + Code(rc));
          return;
        }
        c.keys[key] = record;
        break;
      case 1: {  // key read
        uint32_t rc = ReadUntilFree(c, IsiReadMessage(c.isi, key), &r);
        if (found == c.keys.end()) {
          if (rc == 0 && Rtrim(Field(r)).compare(0, key.size(), key) == 0)
            c.Fail("ISI key " + key + " found, but it was deleted or never written: '" + Rtrim(Field(r)) + "'");
          return;
        }
        if (rc != 0 || Rtrim(Field(r)) != found->second)
          c.Fail("ISI key " + key + " reads '" + Rtrim(Field(r)) + "' (" + std::to_string(rc) + "), not '" +
                 found->second + "'");
        break;
      }
      case 2: {  // key read, then update
        if (found == c.keys.end()) return;
        if (ReadUntilFree(c, IsiReadMessage(c.isi, key), &r) != 0) {
          c.Fail("ISI read for update of " + key + " refused");
          return;
        }
        IsiUpdate(c, found->second, record);
        break;
      }
      case 3:  // delete by key
        if (found == c.keys.end()) return;
        if (uint32_t rc = Result(c, IsiDeleteMessage(c.isi, key))) {
          c.Fail("ISI delete of " + key + " refused with " + Code(rc));
          return;
        }
        c.keys.erase(found);
        break;
      case 4: {  // key read, read next, then update the record read last when it is the client's own
        if (found == c.keys.end()) return;
        if (ReadUntilFree(c, IsiReadMessage(c.isi, key), &r) != 0) return;
        if (ReadUntilFree(c, IsiStepMessage(c.isi), &r) != 0 || AtEnd(r)) return;
        std::string next = Rtrim(Field(r));
        std::string nextKey = next.substr(0, 10);
        auto own = c.keys.find(nextKey);
        if (own == c.keys.end() || own->second != next) return;  // another client's record (or a stale read)
        IsiUpdate(c, own->second, nextKey + " v" + std::to_string(++c.serial));
        break;
      }
    }
  }

  static void AamStep(Client& c, const Mix& mix) {
    std::string name = c.Key(c.Pick(kKeysPerClient));
    auto found = c.aamKeys.find(name);
    std::string record = AamRecord(name, ++c.serial);
    switch (c.Pick(mix.aamDelete ? 4 : 3)) {
      case 0:  // write a new record
        if (found != c.aamKeys.end()) return;
        if (uint32_t rc = Result(c, AamRecordMessage(0x5035, c.aam, record))) {
          c.Fail("AAM write of " + name + " refused with " + Code(rc));
          return;
        }
        c.aamKeys[name] = record;
        break;
      case 1: {  // search
        std::vector<std::string> expected;
        if (found != c.aamKeys.end()) expected.push_back(found->second);
        std::vector<std::string> got = AamMatches(c, c.aam, name);
        if (got != expected)
          c.Fail("AAM search of " + name + " finds " + std::to_string(got.size()) + " records, first '" +
                 (got.empty() ? "" : got[0]) + "'");
        break;
      }
      case 2: {  // search, then update the record found
        if (found == c.aamKeys.end()) return;
        std::vector<uint8_t> r;
        if (Result(c, AamFindMessage(c.aam, name), &r) != 0 || AtEnd(r)) {
          c.Fail("AAM search for update of " + name + " found nothing");
          return;
        }
        if (uint32_t rc = Result(c, AamRecordMessage(0x5036, c.aam, record))) {
          c.Fail("AAM update of " + name + " refused with " + Code(rc));
          return;
        }
        found->second = record;
        break;
      }
      case 3: {  // search, then delete the record found (and its text)
        if (found == c.aamKeys.end()) return;
        std::vector<uint8_t> r;
        if (Result(c, AamFindMessage(c.aam, name), &r) != 0 || AtEnd(r)) {
          c.Fail("AAM search for delete of " + name + " found nothing");
          return;
        }
        std::vector<uint8_t> m = Message(17, 0x5038, c.aam);
        m[16] = 1;
        if (uint32_t rc = Result(c, m)) {
          c.Fail("AAM delete of " + name + " refused with " + Code(rc));
          return;
        }
        c.aamKeys.erase(found);
        break;
      }
    }
  }

  static std::vector<uint8_t> ListWriteMessage(uint32_t code, Client& c, const std::string& record) {
    std::vector<uint8_t> m = ItemsMessage(code, 28, 2, 16, Writing(record));
    PutU32(m, 20, c.list1);
    PutU32(m, 24, c.list2);
    return m;
  }

  // One operation through the file list of the two indexes: write, read by each key, update or delete after a
  // read by the first key.
  static void ListStep(Client& c) {
    std::string first = c.Key(c.Pick(kKeysPerClient));
    std::string second = "d" + first.substr(1);
    auto found = c.listKeys.find(first);
    std::string record = first + second + " v" + std::to_string(++c.serial);
    std::vector<uint8_t> r;
    uint32_t kind = c.Pick(4);
    if (kind != 0 && found == c.listKeys.end()) return;
    if (kind == 0 && found != c.listKeys.end()) return;
    switch (kind) {
      case 0:
        if (uint32_t rc = Result(c, ListWriteMessage(0x5070, c, record))) {
          c.Fail("file-list write of " + first + " refused with " + Code(rc));
          return;
        }
        c.listKeys[first] = record;
        return;
      case 1:
        for (auto [id, key] : {std::pair{c.list1, first}, std::pair{c.list2, second}}) {
          if (ReadUntilFree(c, IsiReadMessage(id, key), &r) != 0 || Rtrim(Field(r)) != found->second)
            c.Fail("file-list key " + key + " reads '" + Rtrim(Field(r)) + "', not '" + found->second + "'");
        }
        return;
    }
    if (ReadUntilFree(c, IsiReadMessage(c.list1, first), &r) != 0) {
      c.Fail("file-list read of " + first + " refused");
      return;
    }
    if (kind == 2) {
      if (uint32_t rc = Result(c, ListWriteMessage(0x5071, c, record))) {
        c.Fail("file-list update of " + first + " refused with " + Code(rc));
        return;
      }
      found->second = record;
    } else {
      std::vector<uint8_t> m = Message(24, 0x5072, 2);
      PutU32(m, 16, c.list1);
      PutU32(m, 20, c.list2);
      if (uint32_t rc = Result(c, m)) {
        c.Fail("file-list delete of " + first + " refused with " + Code(rc));
        return;
      }
      c.listKeys.erase(found);
    }
  }

  static void Round(Client& c, const ModelRun& run) {
    if (!OpenFiles(c)) return;
    for (uint32_t i = 0; i < run.opsPerRound && c.failures.empty(); ++i) {
      uint32_t pick = c.Pick(100);
      uint32_t touched = 0;
      if (pick < 45 && run.mix.txt) {
        TxtStep(c, c.records, false);
        touched = c.txt;
      } else if (pick < 50 && run.mix.transactions) {
        Transaction(c);
        touched = c.txt;
      } else if (pick < 52 && run.mix.suspend) {
        Suspend(c);
      } else if (pick < 70 && run.mix.isi) {
        IsiStep(c, run.mix);
        touched = c.isi;
      } else if (pick < 85 && run.mix.fileLists) {
        ListStep(c);
        touched = c.list1;
      } else if (run.mix.aam) {
        AamStep(c, run.mix);
      }
      // A client with record locking gives its locks back after each operation, as an application does after
      // its read or its update: a lock kept for long would hold every writer without record locking.
      if (c.recordLocking && touched) Result(c, Message(16, 0x505B, touched));
    }
    CloseFiles(c);
  }

  // Every record of the TXT file as the models say, byte for byte.
  static void CompareTxtFile(std::vector<Client>& clients, const ModelRun& run) {
    std::string bytes = FileText("model.txt");
    ASSERT_EQ(bytes.size(), run.clients * kRecordsPerClient * kTxtWindow) << Describe(run);
    for (Client& c : clients) {
      for (uint32_t i = 0; i < kRecordsPerClient; ++i) {
        uint32_t n = c.RecordAt(i);
        std::string onDisk = bytes.substr(n * kTxtWindow, kTxtWindow);
        const TxtRecord& model = c.records[n];
        std::string expected(kTxtWindow, '\0');
        if (!model.deleted) {
          std::string text = model.text;
          text.resize(kTxtRecordLength, ' ');
          expected = text + "\n";
        }
        if (onDisk != expected) c.Fail("on disk record " + std::to_string(n) + " is '" + onDisk + "'");
      }
    }
  }

  // The index holds exactly the models' keys, in order, and is sound.
  static void CompareIndex(std::vector<Client>& clients, const ModelRun& run) {
    std::map<std::string, std::string> all;
    for (Client& c : clients) all.insert(c.keys.begin(), c.keys.end());
    CompareIndexFile("model.isi", all, run);
  }

  // The index file holds exactly the records of all (in its key order, the order of all's keys), and is sound.
  static void CompareIndexFile(const std::string& name, const std::map<std::string, std::string>& all,
                               const ModelRun& run) {
    Client reader;
    reader.index = 99;
    ASSERT_TRUE(reader.connection.Open(server_->port()));
    std::vector<uint8_t> r;
    ASSERT_EQ(Result(reader, IsiOpenMessage(name, false), &r), 0u) << name;
    uint32_t id = GetU32(r, 12);
    std::vector<std::string> walked;
    for (size_t guard = 0; guard <= all.size() + 1; ++guard) {
      if (Result(reader, IsiStepMessage(id), &r) != 0 || AtEnd(r)) break;
      walked.push_back(Rtrim(Field(r)));
    }
    Result(reader, Message(24, 0x5041, id));
    reader.connection.Logoff();
    std::vector<std::string> expected;
    for (auto& [key, record] : all) expected.push_back(record);
    EXPECT_EQ(walked, expected) << name << "\n" << Describe(run);
    auto report = talfm::testing::CheckIsiFile(PathOf(name));
    EXPECT_TRUE(report.ok()) << name << ": " << report.Summary() << "\n" << Describe(run);
    EXPECT_EQ(report.entries.size(), all.size()) << name << "\n" << Describe(run);
  }

  // The two indexes of the file list: by the first key (columns 1-10) and by the second (11-20).
  static void CompareFileLists(std::vector<Client>& clients, const ModelRun& run) {
    std::map<std::string, std::string> byFirst, bySecond;
    for (Client& c : clients)
      for (auto& [key, record] : c.listKeys) {
        byFirst[key] = record;
        bySecond[record.substr(10, 10)] = record;
      }
    CompareIndexFile("list1.isi", byFirst, run);
    CompareIndexFile("list2.isi", bySecond, run);
  }

  // Every name of every client's model is found by a fresh search, with exactly its record.
  static void CompareAam(std::vector<Client>& clients, const ModelRun& run) {
    Client reader;
    reader.index = 98;
    ASSERT_TRUE(reader.connection.Open(server_->port()));
    std::vector<uint8_t> r;
    ASSERT_EQ(Result(reader, AamOpenMessage("model.aam"), &r), 0u);
    uint32_t id = GetU32(r, 12);
    for (Client& c : clients) {
      for (uint32_t k = 0; k < kKeysPerClient; ++k) {
        std::string name = c.Key(k);
        auto found = c.aamKeys.find(name);
        std::vector<std::string> expected;
        if (found != c.aamKeys.end()) expected.push_back(found->second);
        std::vector<std::string> got = AamMatches(reader, id, name);
        if (got != expected) c.Fail("after the round, AAM search of " + name + " finds " + std::to_string(got.size()));
      }
    }
    for (const std::string& f : reader.failures) ADD_FAILURE() << f << "\n" << Describe(run);
    Result(reader, Message(24, 0x5031, id));
    reader.connection.Logoff();
  }

  void Execute(const ModelRun& run) {
    SCOPED_TRACE(Describe(run));
    MakeFiles(run);
    if (HasFatalFailure()) return;
    std::vector<Client> clients(run.clients);
    for (uint32_t i = 0; i < run.clients; ++i) {
      clients[i].index = i;
      clients[i].recordLocking = i % 2 == 1;
      clients[i].random.seed(run.seed * 1000003 + i);
      clients[i].clients = run.clients;
      clients[i].listFiles = run.mix.fileLists;
      for (uint32_t k = 0; k < kRecordsPerClient; ++k) {
        uint32_t n = clients[i].RecordAt(k);
        clients[i].records[n] = {false, InitialText(n)};
      }
      ASSERT_TRUE(clients[i].connection.Open(server_->port()));
    }
    for (uint32_t round = 0; round < run.rounds; ++round) {
      std::vector<std::thread> threads;
      for (Client& c : clients) threads.emplace_back([&c, &run] { Round(c, run); });
      for (std::thread& t : threads) t.join();
      if (run.mix.txt || run.mix.transactions) CompareTxtFile(clients, run);
      if (run.mix.isi) CompareIndex(clients, run);
      if (run.mix.aam) CompareAam(clients, run);
      if (run.mix.fileLists) CompareFileLists(clients, run);
      bool failed = false;
      for (Client& c : clients)
        for (const std::string& f : c.failures) {
          ADD_FAILURE() << "round " << round << ": " << f << "\n" << Describe(run);
          failed = true;
        }
      if (failed || HasFailure()) break;
    }
    for (Client& c : clients) c.connection.Logoff();
  }
};

// A long run from the environment, or the fixed seeds of CI.
std::vector<ModelRun> Runs(uint32_t clients, const Mix& mix) {
  if (std::getenv("TALFM_MODEL_SEED")) {
    uint32_t wanted = static_cast<uint32_t>(EnvNumber("TALFM_MODEL_CLIENTS", clients));
    if (wanted != clients) return {};
    return {{EnvNumber("TALFM_MODEL_SEED", 1), clients, static_cast<uint32_t>(EnvNumber("TALFM_MODEL_OPS", 2000)),
             static_cast<uint32_t>(EnvNumber("TALFM_MODEL_ROUNDS", 4)), mix}};
  }
  uint32_t ops = clients == 16 ? 700 : clients == 4 ? 1000 : 1500;  // per round: thousands in all
  return {{11 + clients, clients, ops, 3, mix}};
}

TEST_F(ModelStress, OneClient) {
  for (const ModelRun& run : Runs(1, Mix{})) Execute(run);
}
TEST_F(ModelStress, FourClients) {
  for (const ModelRun& run : Runs(4, Mix{})) Execute(run);
}
TEST_F(ModelStress, SixteenClients) {
  for (const ModelRun& run : Runs(16, Mix{})) Execute(run);
}

// Variable-length index records of many lengths, without key deletes.
TEST_F(ModelStress, VariableLengthIsi) {
  Mix mix;
  mix.isiVariable = true;
  mix.isiDelete = false;
  for (const ModelRun& run : Runs(4, mix)) Execute(run);
}

// Writes, updates and deletes through a file list of two indexes, by clients with either record-locking option.
// A record-locking client reads through both indexes but gives back only the first one's locks after each
// operation: a list delete must give up the record's locks of every file of the list, or the record another
// client writes in the freed place stays busy.
TEST_F(ModelStress, FileLists) {
  Mix mix;
  mix.fileLists = true;
  for (const ModelRun& run : Runs(4, mix)) Execute(run);
}

// Key deletes in variable-length index files: the records beside a deleted one stay whole.
TEST_F(ModelStress, VariableLengthIsiWithDeletes) {
  Mix mix;
  mix.isiVariable = true;
  for (const ModelRun& run : Runs(4, mix)) Execute(run);
}

}  // namespace
}  // namespace talfm::index_requests_test
