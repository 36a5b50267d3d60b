// End-to-end tests of the multi-file lock, transaction and lock-release requests: a real talfm on a loopback port,
// driven by test clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm {
namespace {

using namespace services_test;  // the client, the server, the fixtures, message helpers, kOk and kError

constexpr uint32_t kBusy = 0xFFFFFFFDu;  // -3 as a result code
constexpr uint32_t kUnknownFile = 0x4905;
constexpr uint32_t kDoesNotFit = 0x4981;
constexpr uint32_t kTxRefusedCode = 0x4927;
constexpr uint32_t kFilepiRecordLocks = 0x4103;

constexpr uint32_t kFilepi = 0x5067;
constexpr uint32_t kUnFilepi = 0x5068;
constexpr uint32_t kWait = 0x01000000;
constexpr uint64_t kEnd = static_cast<uint64_t>(-3);

// A text write item list of one field and its end.
std::vector<uint8_t> TextItems(const std::string& s) {
  std::vector<uint8_t> b;
  PutU32(b, 0, 0x603);
  PutU32(b, 4, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
  PutU32(b, b.size(), 0);
  return b;
}

class FileRequests : public services_test::ServerSuite {
 protected:
  // The multi-file lock's trace lines are prepared (their level is off unless an admin turns it on).
  // A 1 MB transaction pool per task lets one test reach the limit quickly.
  static void SetUpTestSuite() { StartServer("FM_DEBUGFILEPI=on\nFM_TXMEMORY=1\n"); }
  static void TearDownTestSuite() { StopServer(); }
  void SetUp() override {
    ASSERT_TRUE(a_.Open(server_->port()));
    ASSERT_TRUE(b_.Open(server_->port()));
  }
  void TearDown() override {
    a_.Logoff();
    b_.Logoff();
  }

  static std::vector<uint8_t> Ask(TestClient& c, const std::vector<uint8_t>& m) {
    auto reply = c.Request(m);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(std::vector<uint8_t>(16, 0));
  }
  // 0 for MsgOk, else the MsgError result (or the reply code when it is neither).
  static uint32_t Result(const std::vector<uint8_t>& r) {
    uint32_t code = GetU32(r, 4);
    if (code == kOk) return 0;
    // Word 3 of MsgError carries the result: the busy result -3 arrives as the 32-bit -3.
    return code == kError ? GetU32(r, 12) : code;
  }

  // Prepares (or opens) a shared variable LF file; the id or 0.
  static uint32_t Open(TestClient& c, const std::string& name, bool recordLocking = false, bool prepare = true) {
    std::vector<uint8_t> m = Message(346, prepare ? 0x505C : 0x5050);
    PutU32(m, 20, 0x4);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[339] = 2;
    m[342] = recordLocking;
    auto r = Ask(c, m);
    return GetU32(r, 4) == (prepare ? 0x5153u : 0x5150u) ? GetU32(r, 12) : 0;
  }
  static uint32_t Close(TestClient& c, uint32_t id) { return Result(Ask(c, Message(24, 0x5051, id))); }
  // A write of a record at the end; the reply, or its result.
  static std::vector<uint8_t> WriteEndReply(TestClient& c, uint32_t id, const std::string& text) {
    std::vector<uint8_t> m = Message(32, 0x5053, id);
    PutU32(m, 20, static_cast<uint32_t>(kEnd));
    PutU32(m, 24, static_cast<uint32_t>(kEnd >> 32));
    std::vector<uint8_t> items = TextItems(text);
    PutU32(m, 28, static_cast<uint32_t>(items.size() / 4));
    m.insert(m.end(), items.begin(), items.end());
    return Ask(c, m);
  }
  static uint32_t WriteEnd(TestClient& c, uint32_t id, const std::string& text) {
    return Result(WriteEndReply(c, id, text));
  }

  static std::vector<uint8_t> IdList(uint32_t code, uint32_t word3, const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> m = Message(16 + 4 * static_cast<uint32_t>(ids.size()), code, word3);
    for (size_t i = 0; i < ids.size(); ++i) PutU32(m, 16 + 4 * i, ids[i]);
    return m;
  }
  static std::vector<uint8_t> FilepiMessage(const std::vector<uint32_t>& ids, uint32_t bits = 0) {
    return IdList(kFilepi, static_cast<uint32_t>(ids.size()) | bits, ids);
  }
  static uint32_t Filepi(TestClient& c, const std::vector<uint32_t>& ids, uint32_t bits = 0) {
    return Result(Ask(c, FilepiMessage(ids, bits)));
  }
  static uint32_t UnFilepi(TestClient& c) { return Result(Ask(c, Message(12, kUnFilepi))); }

  static uint32_t Begin(TestClient& c, const std::vector<uint32_t>& ids) {
    return Result(Ask(c, IdList(0x5020, static_cast<uint32_t>(ids.size()), ids)));
  }
  static uint32_t Join(TestClient& c, uint32_t id, uint8_t level) {
    std::vector<uint8_t> m = Message(20, 0x5026, id);
    m[16] = level;
    return Result(Ask(c, m));
  }
  static uint32_t Savepoint(TestClient& c) { return Result(Ask(c, Message(12, 0x5021))); }
  static uint32_t Rollback(TestClient& c, uint32_t level) { return Result(Ask(c, Message(16, 0x5022, level))); }
  static uint32_t Discard(TestClient& c) { return Result(Ask(c, Message(12, 0x5023))); }
  static uint32_t Commit(TestClient& c, uint32_t timeout = 1, uint32_t flags = 0) {
    std::vector<uint8_t> m = Message(20, 0x5024, timeout);
    PutU32(m, 16, flags);
    return Result(Ask(c, m));
  }
  static uint32_t End(TestClient& c, uint8_t undo) {
    std::vector<uint8_t> m = Message(16, 0x5025);
    m[12] = undo;
    return Result(Ask(c, m));
  }

  TestClient a_, b_;
};

TEST_F(FileRequests, FilepiIsAllOrNothingBetweenTwoClients) {
  uint32_t a1 = Open(a_, "pi1.txt"), a2 = Open(a_, "pi2.txt");
  uint32_t b1 = Open(b_, "pi1.txt"), b2 = Open(b_, "pi2.txt");
  ASSERT_TRUE(a1 && a2 && b1 && b2);

  // A holds the second file only; B asks for both without waiting: busy (-3), and nothing of B's stays locked.
  ASSERT_EQ(Filepi(a_, {a2}), 0u);
  EXPECT_EQ(Filepi(b_, {b1, b2}), kBusy);
  TestClient c;
  ASSERT_TRUE(c.Open(server_->port()));
  uint32_t c1 = Open(c, "pi1.txt");
  ASSERT_NE(c1, 0u);
  EXPECT_EQ(Filepi(c, {c1}), 0u) << "the first file stayed locked by the busy FILEPI";
  EXPECT_EQ(UnFilepi(c), 0u);
  // A busy FILEPI is not an error line of the server log.
  EXPECT_FALSE(server_->WaitForLog("Cmd: 20583 Last", 300));

  // With the wait bit B waits until A lets go, and then holds both.
  ASSERT_TRUE(b_.Send(FilepiMessage({b1, b2}, kWait)));
  EXPECT_FALSE(b_.Receive(300).has_value()) << "the waiting FILEPI answered while the file was held";
  EXPECT_EQ(UnFilepi(a_), 0u);
  auto granted = b_.Receive();
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(Result(*granted), 0u);
  EXPECT_EQ(Filepi(a_, {a1}), kBusy);
  EXPECT_EQ(Filepi(c, {c1}), kBusy);

  // A file's close takes it out of B's chain; the next FILEPI ends the old chain first.
  EXPECT_EQ(Close(b_, b1), 0u);
  EXPECT_EQ(Filepi(a_, {a1}), 0u);
  EXPECT_EQ(UnFilepi(a_), 0u);
  EXPECT_EQ(Filepi(b_, {b2}), 0u);
  EXPECT_EQ(Filepi(a_, {a2}), kBusy);
  EXPECT_EQ(UnFilepi(b_), 0u);
  EXPECT_EQ(Filepi(a_, {a1, a2}), 0u);
  EXPECT_EQ(UnFilepi(a_), 0u);
  c.Logoff();

}

TEST_F(FileRequests, FilepiIdsAndFileKinds) {
  uint32_t a1 = Open(a_, "ids1.txt"), a2 = Open(a_, "ids1.txt");
  uint32_t b1 = Open(b_, "ids1.txt");
  ASSERT_TRUE(a1 && a2 && b1);

  // An unknown id among known ones: I05 and no chain left behind.
  EXPECT_EQ(Filepi(a_, {a1, 0x7777}), kUnknownFile);
  EXPECT_EQ(Filepi(b_, {b1}), 0u);
  EXPECT_EQ(UnFilepi(b_), 0u);

  // The same id twice and two descriptors of one file: the file is locked once and released whole.
  EXPECT_EQ(Filepi(a_, {a1, a1, a2}), 0u);
  EXPECT_EQ(Filepi(b_, {b1}), kBusy);
  EXPECT_EQ(UnFilepi(a_), 0u);
  EXPECT_EQ(Filepi(b_, {b1}), 0u);
  EXPECT_EQ(UnFilepi(b_), 0u);

  // Count 0 with the wait bit succeeds at once; an end without a chain is fine.
  EXPECT_EQ(Filepi(a_, {}, kWait), 0u);
  EXPECT_EQ(UnFilepi(a_), 0u);
  EXPECT_EQ(UnFilepi(a_), 0u);

  // A text file with record locking is refused and leaves no lock.
  uint32_t locking = Open(a_, "ids2.txt", true);
  uint32_t other = Open(b_, "ids2.txt");
  ASSERT_TRUE(locking && other);
  EXPECT_EQ(Filepi(a_, {a1, locking}), kFilepiRecordLocks);
  EXPECT_EQ(Filepi(b_, {b1}), 0u);
  EXPECT_EQ(UnFilepi(b_), 0u);

  // A client that ends its session while holding a FILEPI leaves nothing locked.
  ASSERT_EQ(Filepi(a_, {a1}), 0u);
  a_.Logoff();
  EXPECT_EQ(Filepi(b_, {b1}, kWait), 0u);
  EXPECT_EQ(UnFilepi(b_), 0u);
  ASSERT_TRUE(a_.Open(server_->port()));
}

TEST_F(FileRequests, LockReleaseRequests) {
  uint32_t id = Open(a_, "release.txt", true);
  ASSERT_NE(id, 0u);
  for (uint32_t code : {0x5062u, 0x5063u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Result(Ask(a_, Message(16, code, id))), 0u);
    EXPECT_EQ(Result(Ask(a_, Message(16, code, 0x5555))), kUnknownFile);
  }
  EXPECT_EQ(Close(a_, id), 0u);
}

TEST_F(FileRequests, TransactionWithSavepointRollbackAndCommit) {
  server_->Write("tx.txt", "old\n");
  server_->Write("tx2.txt", "");
  uint32_t a = Open(a_, "tx.txt"), a2 = Open(a_, "tx2.txt");
  ASSERT_TRUE(a && a2);

  ASSERT_EQ(Begin(a_, {a, a2}), 0u);
  EXPECT_EQ(Begin(a_, {a}), kTxRefusedCode);  // one runs already; its files stay joined
  EXPECT_EQ(WriteEnd(a_, a, "first"), 0u);
  EXPECT_EQ(WriteEnd(a_, a2, "other"), 0u);
  EXPECT_EQ(Savepoint(a_), 0u);
  EXPECT_EQ(WriteEnd(a_, a, "second"), 0u);
  EXPECT_EQ(Rollback(a_, 1), 0u);
  EXPECT_EQ(WriteEnd(a_, a, "third"), 0u);
  // Nothing reached the disk before the commit.
  EXPECT_EQ(FileText("tx.txt"), "old\n");
  EXPECT_EQ(FileText("tx2.txt"), "");

  ASSERT_EQ(Commit(a_), 0u);
  EXPECT_EQ(End(a_, 0), 0u);
  EXPECT_EQ(FileText("tx.txt"), "old\nfirst\nthird\n");
  EXPECT_EQ(FileText("tx2.txt"), "other\n");

  // The second client sees the committed records through the server.
  uint32_t b = Open(b_, "tx.txt");
  ASSERT_NE(b, 0u);
  auto eof = Ask(b_, Message(16, 0x5057, b));
  ASSERT_EQ(GetU32(eof, 4), 0x5154u);
  EXPECT_EQ(GetU32(eof, 12), 16u);

  // A commit undone by END 1 leaves the file as it was.
  ASSERT_EQ(Begin(a_, {a}), 0u);
  EXPECT_EQ(WriteEnd(a_, a, "undone"), 0u);
  ASSERT_EQ(Commit(a_), 0u);
  EXPECT_EQ(End(a_, 1), 0u);
  EXPECT_EQ(FileText("tx.txt"), "old\nfirst\nthird\n");

  // A discarded transaction writes nothing; the requests after it find none running.
  ASSERT_EQ(Begin(a_, {a}), 0u);
  EXPECT_EQ(WriteEnd(a_, a, "discarded"), 0u);
  EXPECT_EQ(Discard(a_), 0u);
  EXPECT_EQ(Savepoint(a_), kTxRefusedCode);
  EXPECT_EQ(FileText("tx.txt"), "old\nfirst\nthird\n");
  EXPECT_EQ(WriteEnd(a_, a, "after"), 0u);
  EXPECT_EQ(FileText("tx.txt"), "old\nfirst\nthird\nafter\n");
}

// One client's transaction cannot take more of the transaction pool than FM_TXMEMORY: past it a write is refused
// with I27 and errno 101 (no memory in the pool), nothing reaches the disk, and after DISCARD the memory is the
// task's again.
TEST_F(FileRequests, TransactionPoolIsCappedPerTask) {
  server_->Write("txcap.txt", "");
  uint32_t a = Open(a_, "txcap.txt");
  ASSERT_NE(a, 0u);
  ASSERT_EQ(Begin(a_, {a}), 0u);
  std::string record(2000, 'r');
  uint32_t result = 0;
  int written = 0;
  for (; written < 2000 && result == 0; ++written) {
    std::vector<uint8_t> reply = WriteEndReply(a_, a, record);
    result = Result(reply);
    if (result) EXPECT_EQ(GetU32(reply, 16), 101u);
  }
  EXPECT_EQ(result, kTxRefusedCode);
  EXPECT_LT(written, 1000);  // about 1 MB of records, never the whole 4 MB
  EXPECT_EQ(Discard(a_), 0u);
  EXPECT_EQ(FileText("txcap.txt"), "");
  ASSERT_EQ(Begin(a_, {a}), 0u);
  EXPECT_EQ(WriteEnd(a_, a, "fits again"), 0u);
  ASSERT_EQ(Commit(a_), 0u);
  EXPECT_EQ(End(a_, 0), 0u);
  EXPECT_EQ(FileText("txcap.txt"), "fits again\n");
}

TEST_F(FileRequests, BeginAndJoinIds) {
  uint32_t a = Open(a_, "join.txt");
  ASSERT_NE(a, 0u);
  // BEGIN with an unknown id starts nothing.
  EXPECT_EQ(Begin(a_, {a, 0x4444}), kUnknownFile);
  EXPECT_EQ(Savepoint(a_), kTxRefusedCode);
  // JOIN while none runs starts one at the given level; a JOIN of an unknown id answers I05.
  EXPECT_EQ(Join(a_, 0x4444, 1), kUnknownFile);
  EXPECT_EQ(Savepoint(a_), kTxRefusedCode);
  EXPECT_EQ(Join(a_, a, 1), 0u);
  EXPECT_EQ(Join(a_, a, 1), 0u);  // joined already
  EXPECT_EQ(Begin(a_, {a}), kTxRefusedCode);
  EXPECT_EQ(Savepoint(a_), 0u);
  EXPECT_EQ(Rollback(a_, 3), kTxRefusedCode);
  EXPECT_EQ(Rollback(a_, 1), 0u);
  EXPECT_EQ(Discard(a_), 0u);
  // A join that fails (level 0 is no transaction) leaves none behind.
  EXPECT_EQ(Join(a_, a, 0), kTxRefusedCode);
  EXPECT_EQ(Savepoint(a_), kTxRefusedCode);
  EXPECT_EQ(Begin(a_, {a}), 0u);
  EXPECT_EQ(Discard(a_), 0u);
}

TEST_F(FileRequests, DisconnectMidTransactionLeavesTheFilesUnchanged) {
  server_->Write("drop.txt", "kept\n");
  uint32_t a = Open(a_, "drop.txt", false, false);
  ASSERT_NE(a, 0u);
  ASSERT_EQ(Begin(a_, {a}), 0u);
  EXPECT_EQ(WriteEnd(a_, a, "lost"), 0u);
  a_.Close();
  // The session's end discards the transaction before its files close; another client goes on with the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FileText("drop.txt"), "kept\n");
  uint32_t b = Open(b_, "drop.txt", false, false);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(WriteEnd(b_, b, "next"), 0u);
  EXPECT_EQ(Close(b_, b), 0u);
  EXPECT_EQ(FileText("drop.txt"), "kept\nnext\n");
  ASSERT_TRUE(a_.Open(server_->port()));
}

TEST_F(FileRequests, RequestsThatDoNotFitAreRefused) {
  uint32_t a = Open(a_, "fit.txt");
  ASSERT_NE(a, 0u);
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
  } cases[] = {
      {"FILEPI count past the frame", IdList(kFilepi, 1000, {a})},
      {"FILEPI without its ids", Message(16, kFilepi, 2)},
      {"BEGIN count past the frame", IdList(0x5020, 0xFFFFFFFF, {a})},
      {"JOIN without its level byte", Message(16, 0x5026, a)},
      {"COMMIT without its flags", Message(16, 0x5024, 1)},
      {"ROLLBACK without its level", Message(12, 0x5022)},
      {"release without an id", Message(12, 0x5063)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ask(a_, c.message);
    ASSERT_EQ(GetU32(r, 4), kError);
    EXPECT_EQ(GetU32(r, 12), kDoesNotFit);
    EXPECT_EQ(GetU32(r, 16), 22u);
  }
  // Nothing was started or locked: the session goes on.
  EXPECT_EQ(Savepoint(a_), kTxRefusedCode);
  uint32_t b = Open(b_, "fit.txt");
  EXPECT_EQ(Filepi(b_, {b}), 0u);
  EXPECT_EQ(UnFilepi(b_), 0u);
  EXPECT_EQ(Close(a_, a), 0u);
}

}  // namespace
}  // namespace talfm

namespace talfm {
namespace {

// A quit of the server waits for a client that holds a multi-file lock; the others end at once.
TEST(FilepiQuit, QuitWaitsWhileTheClientHoldsAFilepi) {
  TestServer server;
  ASSERT_TRUE(server.Start());
  TestClient holder, plain;
  ASSERT_TRUE(holder.Open(server.port()));
  ASSERT_TRUE(plain.Open(server.port()));
  std::vector<uint8_t> open = Message(346, 0x505C);
  PutU32(open, 20, 0x4);
  std::memcpy(open.data() + 36, "quit.txt", 8);
  open[339] = 2;
  auto opened = holder.Request(open);
  ASSERT_TRUE(opened && GetU32(*opened, 4) == 0x5153u);
  std::vector<uint8_t> filepi = Message(20, 0x5067, 1);
  PutU32(filepi, 16, GetU32(*opened, 12));
  auto locked = holder.Request(filepi);
  ASSERT_TRUE(locked && GetU32(*locked, 4) == kOk);

  ASSERT_TRUE(server.Command(0x5012));
  EXPECT_TRUE(plain.WaitClosed(3000));
  // The holder is still served, and leaves once it lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto noop = holder.Request(Message(12, 0x500A));
  ASSERT_TRUE(noop.has_value());
  EXPECT_EQ(GetU32(*noop, 4), kOk);
  auto released = holder.Request(Message(12, 0x5068));
  ASSERT_TRUE(released && GetU32(*released, 4) == kOk);
  EXPECT_TRUE(holder.WaitClosed(3000));
  EXPECT_EQ(server.Wait(10000), 0);
}

}  // namespace
}  // namespace talfm
