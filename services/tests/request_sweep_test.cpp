// Hostile frames for every request code of the dispatcher's table, end to end against a real talfm.
//
// Each code of the table (the child's own entries and the services') gets frames that are too short, of exactly
// its smallest length, with 0, 1, 0x7FFFFFFF and 0xFFFFFFFF in each of its words, with item lists whose lengths
// lie, with names that never end, frames that fill the server's whole buffer, and random bytes: before a logon
// (the codes served then), in a freshly logged-on session, and in a session that holds an open TXT, ISI pair, AAM
// pair, spool file, raw file, table, block channel and transfer source, so that file ids are valid. Every frame
// must be answered or end the session cleanly (a hang or a dead server fails), and after each code a second
// client, which holds its own files open all along, still reads them and finds them byte for byte as they were.
// The server's output must carry no sanitizer report.
//
// TALFM_SWEEP_SEED and TALFM_SWEEP_RANDOM (random frames per code, default 24) set up longer runs, and
// TALFM_SWEEP_CODE sweeps one code alone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/support/record_requests.h"
#include "services/tests/index_request_client.h"
// After the client helpers: the table's header brings the server's own kOk, which the helpers must not see.
#include "server/request_table.h"
#include "services/request_services.h"

namespace talfm::index_requests_test {
namespace {

using testing_support::PrepareExclusive;
using testing_support::RecordMessage;

struct Code {
  uint32_t code;
  uint32_t minLength;
  bool beforeLogon;  // served before a logon
};

// Every code of the dispatcher's table, read from the table itself so that a new entry is swept too.
std::vector<Code> TableCodes() {
  InstallRequestServices();
  std::vector<Code> out;
  for (uint32_t code = 0; code <= 0xFFFF; ++code)
    if (const RequestEntry* e = FindRequest(code))
      out.push_back({code, e->minLength, (e->flags & kRequestBeforeLogon) != 0});
  return out;
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

// Bytes of a hostile frame never name a path outside the server's directory nor a substituted one.
uint8_t Tame(uint8_t b) { return (b == '/' || b == '\\' || b == '$' || b == ':' || b == '~') ? 'q' : b; }

std::string Hex(const std::vector<uint8_t>& m, size_t max = 96) {
  std::ostringstream s;
  char buf[4];
  for (size_t i = 0; i < m.size() && i < max; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", m[i]);
    s << buf << ((i % 4 == 3) ? " " : "");
  }
  if (m.size() > max) s << "...";
  return s.str();
}

struct Frame {
  std::string kind;
  std::vector<uint8_t> bytes;
};

// The hostile frames of one code. ids are the session's valid file ids (none in a fresh session): word 3 carries
// one of them where the frame leaves it to the sweep.
std::vector<Frame> HostileFrames(const Code& c, const std::vector<uint32_t>& ids, std::mt19937& random,
                                 uint32_t randomCount) {
  std::vector<Frame> frames;
  // The codes of a file family take its file's id first (ids: TXT, ISI, AAM, spool file, raw file, table), every
  // id now and then.
  size_t nextId = 0;
  const uint32_t family = c.code & 0xFFF0;
  const int own = family == 0x5030                       ? 2
                  : family == 0x5040                     ? 1
                  : family == 0x5050 || family == 0x5060 ? 0
                  : family == 0x5080                     ? 3
                  : family == 0x5400                     ? 4
                  : family == 0x5200 || family == 0x5210 ? 5
                                                         : -1;
  auto id = [&]() -> uint32_t {
    if (ids.empty()) return 0;
    size_t n = nextId++;
    return own >= 0 && n % 4 ? ids[size_t(own)] : ids[n % ids.size()];
  };
  auto make = [&](uint32_t length, uint8_t fill, size_t fillFrom) {
    std::vector<uint8_t> m(length, 0);
    for (size_t i = fillFrom; i < length; ++i) m[i] = fill;
    if (length >= 8) PutU32(m, 4, c.code);
    if (length >= 4) PutU32(m, 0, length);
    if (length >= 16) PutU32(m, 12, id());
    return m;
  };
  const uint32_t min = std::max<uint32_t>(c.minLength, 12);

  // Too short, and exactly the smallest frame: zeros, and names that never end.
  for (uint32_t length : {8u, 12u, min - 1, min})
    if (length >= 8 && length <= min) frames.push_back({"length " + std::to_string(length), make(length, 0, 12)});
  frames.push_back({"smallest, no NUL", make(min, 'A', 16)});

  // Lying words: each word of the fixed fields and past them, in a frame whose tail holds no NUL.
  std::vector<size_t> offsets;
  for (size_t at = 8; at + 4 <= min + 32; at += 4) offsets.push_back(at);
  for (size_t at = min >= 12 ? min - 3 : 8; at < min; ++at)
    if (at % 4) offsets.push_back(at);
  for (size_t at : offsets)
    for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      std::vector<uint8_t> m = make(min + 32, 'A', min);
      PutU32(m, at, v);
      frames.push_back({"word at " + std::to_string(at) + " = " + std::to_string(v), m});
    }

  // Frames that fill the server's whole message buffer, names and lists running to its last byte: a read one byte
  // past the frame is a read past the buffer, which the sanitizers catch.
  constexpr uint32_t kBufferSize = 2048;
  if (min + 4 <= kBufferSize) {
    frames.push_back({"whole buffer, no NUL", make(kBufferSize, 'A', 16)});
    for (size_t at = 8; at + 4 <= min && at < 96; at += 4)
      for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        std::vector<uint8_t> m = make(kBufferSize, 'A', min);
        PutU32(m, at, v);
        frames.push_back({"whole buffer, word at " + std::to_string(at) + " = " + std::to_string(v), m});
      }
  }

  // Item lists whose lengths lie, behind a count word at each place where a count may sit: texts, raw reads and
  // columns past any frame, numeric templates wider than any, a literal without its end.
  const std::vector<std::vector<uint32_t>> lists = {
      {0x603, 0xFFFFFFFF, 0},
      {0x603, 0x7FFFFFFF, 0},
      {0x603, 0xFFFF0004, 0x41414141, 0},
      {0x601, 0xFFFFFFFF, 0},
      {0x602, 0xFFFF, 0},
      {0x602, 0x40000004, 0x31313131, 0},
      {0x502, 0x41414141, 0x41414141},
      {0x102, 0xFFFFFFFF, 0x603, 4, 0},
      {0x101, 0xFFFFFFFF, 0},
      {0x501, 0x7FFFFFFF, 0x7FFFFFFF, 0},
  };
  std::vector<size_t> countAt;
  for (size_t at = 16; at + 4 <= min; at += 4)
    if (at < 64 || at + 16 >= min) countAt.push_back(at);
  for (size_t at : countAt)
    for (const auto& list : lists) {
      std::vector<uint8_t> m = make(min, 0, 12);
      for (uint32_t w : list) m.resize(m.size() + 4), PutU32(m, m.size() - 4, w);
      PutU32(m, 0, uint32_t(m.size()));
      PutU32(m, at, uint32_t(list.size()));
      frames.push_back(
          {"count at " + std::to_string(at) + ", list " + Hex(std::vector<uint8_t>(m.begin() + min, m.end())), m});
    }

  // Random bytes of random length, small numbers now and then where counts and offsets sit.
  for (uint32_t i = 0; i < randomCount; ++i) {
    std::vector<uint8_t> m(8 + random() % (min + 200 - 8));
    for (uint8_t& b : m) b = Tame(uint8_t(random()));
    for (size_t w = 16; w + 4 <= m.size() && w < 64; w += 4)
      if (random() % 2) PutU32(m, w, random() % 64);
    PutU32(m, 0, uint32_t(m.size()));
    PutU32(m, 4, c.code);
    if (m.size() >= 12) PutU32(m, 8, 0);
    if (m.size() >= 16 && random() % 4) PutU32(m, 12, id());
    frames.push_back({"random " + std::to_string(i), m});
  }
  return frames;
}

constexpr uint32_t kAamRecord = 30;
constexpr uint32_t kSortColumnSize = 48;  // one column of a table sort

// A message with a NUL-ended name at offset.
std::vector<uint8_t> Named(uint32_t code, size_t at, const std::string& name) {
  std::vector<uint8_t> m = Message(static_cast<uint32_t>(at + name.size() + 1), code);
  std::memcpy(m.data() + at, name.data(), name.size());
  return m;
}

// MsgRawRead of count bytes from position 0.
std::vector<uint8_t> RawReadMessage(uint32_t handle, uint32_t count) {
  std::vector<uint8_t> m = Message(28, 0x5402, handle);
  PutU32(m, 24, count);
  return m;
}

class RequestSweep : public IndexRequestsBase {
 protected:
  // The server runs under a file-size limit: a hostile record number may ask for a gap of gigabytes below the
  // disk's free room, which the server would fill, and the sweep must not fill the machine's disk.
  static void SetUpTestSuite() {
    // TALFM_SWEEP_FORK=1 sweeps the program that serves each client in a process of its own.
    if (EnvNumber("TALFM_SWEEP_FORK", 0)) server_ = new TestServer(TALFM_FORK_BINARY);
    MakeServer();
    std::filesystem::create_directories(PathOf("keep"));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = std::min<rlim_t>(old.rlim_cur, 64 << 20);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    StartServer();
    setrlimit(RLIMIT_FSIZE, &old);
  }
  static void TearDownTestSuite() { StopServer(); }

  void SetUp() override {
    IndexRequestsBase::SetUp();
    ASSERT_TRUE(victim_.Open(server_->port()));
    SetUpVictim();
  }
  void TearDown() override {
    victim_.Logoff();
    IndexRequestsBase::TearDown();
  }

  // --- The untouched client: its files live in keep/, which no hostile frame can name ---

  static std::string IsiRecord(int i) {
    std::string r = "key" + std::to_string(i) + "      ";
    r.resize(10, ' ');
    r += "victim's ISI record " + std::to_string(i);
    r.resize(kSharedIsiRecordLength, '.');
    return r;
  }
  static std::string AamRecord(int i) {
    std::string r = "name" + std::to_string(i);
    r.resize(10, ' ');
    r += "city" + std::to_string(i);
    r.resize(20, ' ');
    r += "ST";
    r.resize(kAamRecord, ' ');
    return r;
  }
  uint32_t OpenVictimAam() {
    std::vector<uint8_t> m = Message(353, 0x5030);
    PutU16(m, 24, kAamRecord);
    PutU32(m, 32, 0x10);
    std::string name = "keep/v.aam";
    std::memcpy(m.data() + 36, name.data(), name.size());
    auto r = Ask(m, &victim_);
    EXPECT_EQ(GetU32(r, 4), 0x5130u) << std::hex << ResultOf(r);
    return GetU32(r, 12);
  }
  void SetUpVictim() {
    uint32_t txt = PrepareExclusive(victim_, "keep/v.txt");
    ASSERT_NE(txt, 0u);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(testing_support::WriteRecord(victim_, txt, "victim line " + std::to_string(i)));
    ASSERT_EQ(ResultOf(Ask(Message(24, 0x5051, txt), &victim_)), 0u);

    auto isi = Ask(SharedPrep("keep/v.isi", "keep/v.dat", 0, "key"), &victim_);
    ASSERT_EQ(ResultOf(isi), 0u);
    isi_ = GetU32(isi, 12);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(isi_, IsiRecord(i)), &victim_)), 0u);
    ASSERT_EQ(ResultOf(Ask(Message(24, 0x5041, isi_), &victim_)), 0u);
    isi = Ask(SharedOpen("keep/v.isi", false), &victim_);
    ASSERT_EQ(ResultOf(isi), 0u);
    isi_ = GetU32(isi, 12);

    auto aam = Ask(AamPrepMessage("keep/v.aam", "keep/va.dat", kAamRecord, 0x10, true), &victim_);
    ASSERT_EQ(GetU32(aam, 4), 0x5132u) << std::hex << ResultOf(aam);
    aam_ = GetU32(aam, 12);
    for (int i = 0; i < 3; ++i) {
      Items items;
      items.Text(AamRecord(i)).Word(0);
      std::vector<uint8_t> m = Message(20, 0x5035, aam_);
      PutU32(m, 16, items.words());
      Append(m, items.bytes);
      ASSERT_EQ(ResultOf(Ask(m, &victim_)), 0u);
    }
    ASSERT_EQ(ResultOf(Ask(Message(24, 0x5031, aam_), &victim_)), 0u);
    aam_ = OpenVictimAam();
    ASSERT_NE(aam_, 0u);

    server_->Write("keep/v.raw", "victim's raw bytes");
    auto raw = Ask(Named(0x5400, 16, "keep/v.raw"), &victim_);
    ASSERT_EQ(GetU32(raw, 4), 0x5450u);
    raw_ = GetU32(raw, 16);
    ASSERT_NE(raw_, 0xFFFFFFFFu);

    snapshot_.clear();
    for (const auto& e : std::filesystem::directory_iterator(PathOf("keep")))
      snapshot_[e.path().filename().string()] = FileText("keep/" + e.path().filename().string());
    ASSERT_EQ(snapshot_.size(), 6u);
  }

  // The victim reads a record of each of its files and finds its files as they were. Empty when all is well.
  std::string VictimWorks() {
    std::ostringstream fault;
    if (server_->Exited()) return "the server is gone";
    uint32_t txt = PrepareExclusive(victim_, "keep/v.txt", 0, 0x5050);
    if (!txt) return "the victim cannot open its TXT";
    auto line = victim_.Request(RecordMessage(0x5052, txt, "", 40));
    if (!line || Field(*line) != "victim line 0") fault << "TXT read gave \"" << (line ? Field(*line) : "") << "\"; ";
    auto closed = victim_.Request(Message(24, 0x5051, txt));
    if (!closed || ResultOf(*closed)) fault << "TXT close failed; ";
    for (int i : {0, 2}) {
      auto r = victim_.Request(IsiReadMessage(isi_, IsiRecord(i).substr(0, 10)));
      if (!r || GetU32(*r, 4) != 0x5141u || Field(*r) != IsiRecord(i)) fault << "ISI read " << i << " failed; ";
      auto a = victim_.Request(AamReadMessage(aam_, "01Xname" + std::to_string(i), kAamRecord));
      if (!a || GetU32(*a, 4) != 0x5131u || Field(*a) != AamRecord(i)) fault << "AAM read " << i << " failed; ";
    }
    auto raw = victim_.Request(RawReadMessage(raw_, 100));
    if (!raw || GetU32(*raw, 4) != 0x5452u ||
        testing_support::GetText(*raw, 20, GetU32(*raw, 16)) != "victim's raw bytes")
      fault << "raw read failed; ";
    for (const auto& [name, bytes] : snapshot_)
      if (FileText("keep/" + name) != bytes) fault << "keep/" << name << " changed; ";
    return fault.str();
  }

  // --- The hostile session ---

  // Logs the hostile client on anew; with files, it holds its own TXT, ISI pair, AAM pair, spool file, raw file,
  // table, block channel and transfer source open, and then, in a transaction or under a multi-file lock, the
  // TXT, ISI and AAM files are in it.
  enum class Session { kBeforeLogon, kFresh, kWithFiles, kInTransaction, kUnderFilepi };
  bool Reconnect(Session session) {
    ids_.clear();
    if (session == Session::kBeforeLogon) return client_.Connect(server_->port()) && client_.Start().has_value();
    if (!client_.Open(server_->port())) return false;
    if (session == Session::kFresh) return true;
    uint32_t txt = PrepareExclusive(client_, "h.txt");
    if (!txt || !testing_support::WriteRecord(client_, txt, "hostile line")) return false;
    auto isi = client_.Request(SharedPrep("h.isi", "h.dat", 0, "key"));
    if (!isi || ResultOf(*isi)) return false;
    uint32_t isiId = GetU32(*isi, 12);
    client_.Request(IsiWriteMessage(isiId, IsiRecord(7)));
    auto aam = client_.Request(AamPrepMessage("h.aam", "ha.dat", kAamRecord, 0x10, true));
    if (!aam || GetU32(*aam, 4) != 0x5132u) return false;
    uint32_t aamId = GetU32(*aam, 12);
    std::vector<uint8_t> spool = Named(0x5080, 23, "h.lst");
    spool[22] = 1;  // a new file
    auto printed = client_.Request(spool);
    if (!printed || GetU32(*printed, 4) != 0x5180u) return false;
    server_->Write("h.raw", "hostile raw bytes");
    auto raw = client_.Request(Named(0x5400, 16, "h.raw"));
    if (!raw || GetU32(*raw, 4) != 0x5450u || GetU32(*raw, 16) == 0xFFFFFFFFu) return false;
    // The block channel of a file: one per session, no id.
    std::vector<uint8_t> block = Named(0x5091, 17, "h.blk");
    PutU32(block, 12, 512);
    block[16] = 1;
    auto channel = client_.Request(block);
    if (!channel || GetU32(*channel, 4) != services_test::kOk) return false;
    // A table over the ISI's data file, and a transfer from the raw file.
    std::vector<uint8_t> open = Named(0x5200, 33, "h.dat");
    PutU32(open, 12, kSharedIsiRecordLength);
    PutU32(open, 16, 64);
    open[32] = 3;  // LF
    auto table = client_.Request(open);
    if (!table || GetU32(*table, 4) != 0x5250u) return false;
    std::vector<uint8_t> source = Named(0x5506, 24, "h.raw");
    PutU32(source, 20, 1024);
    auto transfer = client_.Request(source);
    if (!transfer || GetU32(*transfer, 4) != 0x5508u) return false;
    ids_ = {txt, isiId, aamId, GetU32(*printed, 12), GetU32(*raw, 16), GetU32(*table, 12)};
    if (session == Session::kWithFiles) return true;
    const uint32_t code = session == Session::kInTransaction ? 0x5020 : 0x5067;
    std::vector<uint8_t> m = Message(28, code, 3);
    for (size_t i = 0; i < 3; ++i) PutU32(m, 16 + 4 * i, ids_[i]);
    auto r = client_.Request(m);
    return r && GetU32(*r, 4) == services_test::kOk;
  }

  // The row block of an acknowledged row write (enciphered with the connection key), and the write's answer.
  std::optional<std::vector<uint8_t>> SendRow(uint32_t length) {
    std::vector<uint8_t> block(length, 'r');
    testing_support::CipherKeys keys;
    keys.Load(testing_support::kClientPublicFirst, testing_support::kClientPublicSecond);
    keys.Encipher(block.data(), block.size());
    if (!client_.SendRaw(block)) return std::nullopt;
    return client_.Receive(5000);
  }

  // Logs the hostile client off, whatever state its session is in, and waits until the server has ended it.
  void EndSession() {
    client_.Send(Message(12, 0x5003));
    client_.WaitClosed(5000);
    client_.Close();
  }

  // Sends the frames of one code in the session and checks the server, the session and the victim after them; the
  // first fault fails the test with the code and the frame.
  void SendFrames(uint32_t code, const std::vector<Frame>& frames, Session session) {
    for (const Frame& f : frames) {
      ++sent_;
      std::string where = "code 0x" + ToHex(code) + " " + f.kind + ": " + Hex(f.bytes);
      // A send the server refuses has met a session that it already ended.
      std::optional<std::vector<uint8_t>> reply;
      if (client_.Send(f.bytes)) reply = client_.Receive(5000);
      // A row write that was acknowledged waits for its row block, which travels as it is.
      if (reply && code == 0x5205 && GetU32(*reply, 4) == services_test::kOk && reply->size() == 12)
        reply = SendRow(GetU32(f.bytes, 16));
      // A reply larger than the server's buffer asks the client first; the client agrees.
      if (reply && code != 0x5104 && GetU32(*reply, 4) == 0x5104u)
        reply = client_.Request(Message(12, services_test::kOk));
      if (!reply) {
        ASSERT_TRUE(client_.WaitClosed(100)) << "no answer and the session is still open (hang), " << where;
        ++closes_;
        ASSERT_FALSE(server_->Exited()) << "the server died, " << where << "\n" << server_->Output();
        // A fault in a session's handler ends that session only: the server logs it.
        ASSERT_EQ(server_->Log().find("GPF"), std::string::npos) << "a session faulted, " << where << "\n"
                                                                 << server_->Log();
        ASSERT_TRUE(Reconnect(session)) << where;
        continue;
      }
      ASSERT_GE(reply->size(), 12u) << where;
      // A utility asks its client whether to go on: the answer is a plain MsgOk.
      if (GetU32(*reply, 4) == 0x5017u) client_.Send(Message(16, services_test::kOk));
    }
    std::string output = server_->Output();
    ASSERT_EQ(output.find("Sanitizer"), std::string::npos) << "code 0x" << ToHex(code) << "\n" << output;
    ASSERT_EQ(output.find("runtime error"), std::string::npos) << "code 0x" << ToHex(code) << "\n" << output;
    ASSERT_EQ(server_->Log().find("GPF"), std::string::npos) << "code 0x" << ToHex(code) << "\n" << server_->Log();
    std::string fault = VictimWorks();
    ASSERT_EQ(fault, "") << "after code 0x" << ToHex(code);
  }

  // Sends every hostile frame of every code, each code in a session of its own.
  void Sweep(Session session) {
    const uint32_t seed = EnvNumber("TALFM_SWEEP_SEED", 1);
    const uint32_t randomCount = EnvNumber("TALFM_SWEEP_RANDOM", 24);
    std::mt19937 random(seed);
    client_.Logoff();
    const uint32_t only = EnvNumber("TALFM_SWEEP_CODE", 0);
    for (const Code& c : TableCodes()) {
      if (only && c.code != only) continue;
      ASSERT_TRUE(Reconnect(session)) << std::hex << "code " << c.code;
      std::vector<Frame> frames = HostileFrames(c, ids_, random, randomCount);
      // Before a logon only the codes served then meet every frame; the others are answered or refused at once.
      if (session == Session::kBeforeLogon && !c.beforeLogon) frames.resize(std::min<size_t>(frames.size(), 3));
      SendFrames(c.code, frames, session);
      if (HasFatalFailure()) return;
      EndSession();
    }
    std::printf("%zu frames, %zu sessions closed by the server\n", sent_, closes_);
    ASSERT_TRUE(client_.Open(server_->port()));
  }

  // Well-formed requests of the session's own files, each to be sent with one word or its length changed.
  std::vector<std::vector<uint8_t>> ValidRequests() {
    const uint32_t txt = ids_[0], isi = ids_[1], aam = ids_[2], spool = ids_[3], raw = ids_[4], table = ids_[5];
    std::vector<std::vector<uint8_t>> out;
    out.push_back(RecordMessage(0x5053, txt, "mutant line"));
    out.push_back(RecordMessage(0x5052, txt, "", 40));
    out.push_back(IsiWriteMessage(isi, IsiRecord(5)));
    out.push_back(IsiReadMessage(isi, IsiRecord(7).substr(0, 10)));
    Items aamItems;
    aamItems.Text(AamRecord(5)).Word(0);
    std::vector<uint8_t> aamWrite = Message(20, 0x5035, aam);
    PutU32(aamWrite, 16, aamItems.words());
    Append(aamWrite, aamItems.bytes);
    out.push_back(aamWrite);
    out.push_back(AamReadMessage(aam, "01Xname5", kAamRecord));
    std::vector<uint8_t> txtPrep = Message(346, 0x505C);
    PutU32(txtPrep, 20, 0x10 | 0x4);
    std::memcpy(txtPrep.data() + 36, "m.txt", 5);
    txtPrep[339] = 2;
    out.push_back(txtPrep);
    out.push_back(SharedPrep("m.isi", "m.dat", 0, "key"));
    out.push_back(AamPrepMessage("m.aam", "ma.dat", kAamRecord, 0x10, true));
    out.push_back(RawReadMessage(raw, 10));
    std::vector<uint8_t> rawWrite = Message(28 + 4, 0x5403, raw);
    PutU32(rawWrite, 24, 4);
    std::memcpy(rawWrite.data() + 28, "abcd", 4);
    out.push_back(rawWrite);
    std::vector<uint8_t> spoolWrite = Message(20 + 8, 0x5082, spool);
    PutU32(spoolWrite, 16, 8);
    std::memcpy(spoolWrite.data() + 20, "printed\n", 8);
    out.push_back(spoolWrite);
    std::vector<uint8_t> blockWrite = Message(16 + 5, 0x5093, 5);
    std::memcpy(blockWrite.data() + 16, "block", 5);
    out.push_back(blockWrite);
    out.push_back(SelectMessage(table, {{0, 10, 1, IsiRecord(7).substr(0, 10)}}));
    std::vector<uint8_t> info = Message(20, 0x5061, txt);
    PutU32(info, 16, 1);
    out.push_back(info);
    std::vector<uint8_t> erase = Named(0x5064, 13, "nothing.txt");
    out.push_back(erase);
    server_->Write("r1.txt", "renamed");
    std::vector<uint8_t> rename = Message(16 + 7 + 7, 0x5065, 7);
    std::memcpy(rename.data() + 16, "r1.txt", 6);
    std::memcpy(rename.data() + 23, "r2.txt", 6);
    out.push_back(rename);
    std::vector<uint8_t> listing = Message(20 + 2, 0x5510, 0xFFFFFFFF);
    PutU32(listing, 16, 100);
    listing[20] = '.';
    out.push_back(listing);
    out.push_back(Message(16, 0x5203, table));
    std::vector<uint8_t> attach = Message(28 + 4, 0x520A, table);
    PutU16(attach, 16, 1);
    PutU32(attach, 24, 1);
    PutU16(attach, 28, 1);
    PutU16(attach, 30, 10);
    AppendText(attach, "h.isi");
    out.push_back(attach);
    // A sort on the first ten columns.
    std::vector<uint8_t> sort = Message(20 + kSortColumnSize, 0x5208, table);
    PutU32(sort, 16, 1);
    PutU32(sort, 24, 10);
    out.push_back(sort);
    return out;
  }

  void MutateWellFormed(Session session);

  size_t sent_ = 0, closes_ = 0;

  static std::string ToHex(uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
  }

  TestClient victim_;
  uint32_t isi_ = 0, aam_ = 0, raw_ = 0;
  std::vector<uint32_t> ids_;
  std::map<std::string, std::string> snapshot_;
};

TEST_F(RequestSweep, EveryCodeBeforeALogon) { Sweep(Session::kBeforeLogon); }

TEST_F(RequestSweep, EveryCodeInAFreshSession) { Sweep(Session::kFresh); }

TEST_F(RequestSweep, EveryCodeWithOpenFiles) { Sweep(Session::kWithFiles); }

// Well-formed requests of open files with each word set to 0, 1, 0x10000, 0x7FFFFFFF and 0xFFFFFFFF in turn, and cut
// short at each word, and with a few words and bytes changed at random: lies inside an otherwise sound request.
void RequestSweep::MutateWellFormed(Session session) {
  std::mt19937 random(EnvNumber("TALFM_SWEEP_SEED", 1));
  const uint32_t randomCount = EnvNumber("TALFM_SWEEP_RANDOM", 24) * 4;
  client_.Logoff();
  ASSERT_TRUE(Reconnect(session));
  const size_t count = ValidRequests().size();
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> valid = ValidRequests()[i];
    const uint32_t code = GetU32(valid, 4);
    // The request itself is sound (in a transaction or under a multi-file lock some are refused).
    auto answer = Ask(valid);
    if (session == Session::kWithFiles)
      EXPECT_NE(GetU32(answer, 4), services_test::kError)
          << "code 0x" << ToHex(code) << std::hex << " " << ResultOf(answer);
    std::vector<Frame> frames;
    // 0x10000 asks for a reply larger than the server's buffer where a count is read.
    for (size_t at = 8; at + 4 <= valid.size(); at += 4)
      for (uint32_t v : {0u, 1u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        std::vector<uint8_t> m = valid;
        PutU32(m, at, v);
        frames.push_back({"word at " + std::to_string(at) + " = " + std::to_string(v), m});
      }
    for (size_t length = 12; length < valid.size(); length += 4)
      frames.push_back(
          {"cut to " + std::to_string(length), std::vector<uint8_t>(valid.begin(), valid.begin() + length)});
    // A few words and bytes changed at once, at random.
    for (uint32_t n = 0; n < randomCount; ++n) {
      std::vector<uint8_t> m = valid;
      const uint32_t values[] = {0, 1, 2, 4, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, uint32_t(random())};
      for (uint32_t k = 1 + random() % 3; k > 0; --k) {
        size_t at = 8 + random() % (m.size() - 11);
        if (random() % 2)
          PutU32(m, at, values[random() % std::size(values)]);
        else
          m[at] = Tame(uint8_t(random()));
      }
      frames.push_back({"random " + std::to_string(n), m});
    }
    frames.push_back({"as it is", valid});
    SendFrames(code, frames, session);
    if (HasFatalFailure()) return;
    // The lies may have closed the files the next request names: they are opened anew.
    EndSession();
    ASSERT_TRUE(Reconnect(session));
  }
  std::printf("%zu frames, %zu sessions closed by the server\n", sent_, closes_);
}

TEST_F(RequestSweep, WellFormedRequestsWithOneLyingWord) { MutateWellFormed(Session::kWithFiles); }

TEST_F(RequestSweep, WellFormedRequestsWithOneLyingWordInATransaction) { MutateWellFormed(Session::kInTransaction); }

TEST_F(RequestSweep, WellFormedRequestsWithOneLyingWordUnderAMultiFileLock) { MutateWellFormed(Session::kUnderFilepi); }

}  // namespace
}  // namespace talfm::index_requests_test
