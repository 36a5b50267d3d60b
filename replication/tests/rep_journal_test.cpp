#include "replication/rep_journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "core/task_locals.h"
#include "core/task_queue.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_comm.h"
#include "replication/rep_control.h"
#include "replication/rep_file_io.h"
#include "replication/tests/support/rep_fixture.h"
#include "server/md5.h"

namespace talfm {
namespace {

using Bytes = std::vector<uint8_t>;

// A type-4 record holding len bytes of value v after its 16 header bytes.
QueueRecord* WriteHolder(size_t len, uint8_t v) {
  auto* r = new QueueRecord;
  r->type = 4;
  r->length = static_cast<uint32_t>(16 + len);
  r->data.assign(16 + len + 4, 0);
  std::memset(r->data.data() + 16, v, len);
  return r;
}

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  ByteView(b.data(), b.size()).GetU32(at, v);
  return v;
}

class RepJournalTest : public RepFixture {
 protected:
  void SetUp() override {
    RepFixture::SetUp();
    RepResetComm();
    RepJournalReset();
    SetRepClock([this] { return now_; });
    RepSetPublicKey(nullptr);
    Process().replicationState.store(101);
  }
  void TearDown() override {
    if (peer_.Socket >= 0) close(peer_.Socket);
    RepJournalReset();
    RepResetComm();
    SetRepClock(nullptr);
    Process().replicationState.store(0);
    RepFixture::TearDown();
  }
  // Appends n entries of op -7 for file 1.
  void AppendOps(int n) {
    for (int i = 0; i < n; ++i) RepJournalAppend(nullptr, {1, static_cast<uint32_t>(i), 0, kRepOpAttributes}, nullptr, 9);
  }
  // Entry 1 of the table becomes an attached secondary on one end of a socket pair; peer_ is the other end.
  void AttachPeer() {
    if (peer_.Socket >= 0) close(peer_.Socket);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    RepCommTable& t = RepComm();
    t.HostCount = 2;
    RepCommEntry& e = t.Entries[1];
    ASSERT_EQ(RepSizeBuffers(e, kRepCommBufferSize), 1);
    e.Socket = sv[0];
    e.Flags = kRepCommConnected | kRepCommAttached;
    e.LastActivity = now_;
    e.Host = "peer";
    t.Attached = &e;
    t.AttachedCount = 1;
    ASSERT_EQ(RepSizeBuffers(peer_, kRepCommBufferSize), 1);
    peer_.Socket = sv[1];
    peer_.Flags = kRepCommConnected;
  }
  void PeerSend(const Bytes& message) {
    std::memcpy(peer_.Message.data(), message.data(), message.size());
    ASSERT_EQ(RepSend(peer_), 1);
  }
  // The peer's next message, or an empty one when none arrives.
  Bytes PeerRecv() {
    if (!RepPoll(peer_)) return {};
    if (!RepRecv(peer_)) return {};
    return Bytes(peer_.Message.begin(), peer_.Message.begin() + peer_.MsgLength());
  }
  static Bytes Request(uint32_t code, std::vector<uint32_t> words = {}, size_t length = 0) {
    if (length == 0) length = 8 + 4 * words.size();
    Bytes b(length, 0);
    MutableByteView v(b.data(), b.size());
    v.PutU32(0, static_cast<uint32_t>(length));
    v.PutU32(4, code);
    for (size_t i = 0; i < words.size(); ++i) v.PutU32(8 + 4 * i, words[i]);
    return b;
  }
  RepCommEntry& Secondary() { return RepComm().Entries[1]; }

  uint32_t now_ = 1000;
  RepCommEntry peer_;
};

TEST_F(RepJournalTest, AppendFillsSlotsAndWrapsTheSequence) {
  Rep().Header.SequenceLow = 0xFFFFFFFE;
  RepFileRecord file;
  RepJournalAppend(&file, {7, 1, 2, kRepOpNewFile}, nullptr, 33);
  RepJournalAppend(nullptr, {7, 0, 0, kRepOpCommit}, nullptr, 33);
  RepJournalAppend(nullptr, {7, 5, 0, 10}, WriteHolder(10, 0xAB), 34);
  const RepMasterHeader& h = Rep().Header;
  EXPECT_EQ(h.SequenceLow, 1u);
  EXPECT_EQ(h.SequenceHigh, 1u);
  EXPECT_EQ(RepJournalHead(), 1u);
  EXPECT_EQ(h.Ring[254].Sequence, 0xFFFFFFFEu);
  EXPECT_EQ(h.Ring[254].Poster, 33u);
  EXPECT_EQ(h.Ring[254].PosLow, 1u);
  EXPECT_EQ(h.Ring[254].PosHigh, 2u);
  EXPECT_EQ(h.Ring[254].Size, kRepOpNewFile);
  EXPECT_EQ(file.LastSequence, 0xFFFFFFFEu);
  EXPECT_EQ(file.LastPoster, 33u);
  EXPECT_EQ(h.Ring[0].Sequence, 0u);
  ByteView data = RepJournalData(0);
  ASSERT_EQ(data.size(), 10u);
  EXPECT_EQ(data.data()[9], 0xAB);
  // A holder too short for its write keeps no data.
  RepJournalAppend(nullptr, {7, 5, 0, 100}, WriteHolder(10, 1), 34);
  EXPECT_EQ(RepJournalData(1).size(), 0u);
  // Going round the ring frees the old holders (checked by the leak sanitizer).
  AppendOps(300);
  EXPECT_EQ(RepJournalData(0).size(), 0u);
}

// The receiver of talfm-fork hands every record over in one buffer that the next record overwrites (and freeing it
// does nothing): each slot keeps the data its own write carried.
TEST_F(RepJournalTest, SlotsKeepTheirOwnDataWhenTheRecordIsReused) {
  static const QueueBackend kReceiverOwnsRecords{};
  SetQueueBackend(&kReceiverOwnsRecords);
  std::unique_ptr<QueueRecord> receiveBuffer(WriteHolder(4, 0x11));
  RepJournalAppend(nullptr, {1, 0, 0, 4}, receiveBuffer.get(), 1);
  std::memset(receiveBuffer->data.data() + 16, 0x22, 4);
  RepJournalAppend(nullptr, {1, 4, 0, 4}, receiveBuffer.get(), 1);
  SetQueueBackend(nullptr);
  ASSERT_EQ(RepJournalData(0).size(), 4u);
  ASSERT_EQ(RepJournalData(1).size(), 4u);
  EXPECT_EQ(RepJournalData(0).data()[0], 0x11);
  EXPECT_EQ(RepJournalData(1).data()[0], 0x22);
}

TEST_F(RepJournalTest, RingIsSavedWithTheControlFile) {
  Config("HOST00=PRIMARY:127.0.0.1\nHOST01=SECOND1:127.0.0.1\n");
  ASSERT_EQ(RepReadControl(true), 7);
  ASSERT_EQ(RepCreateControl(), 0);
  AppendOps(260);
  auto saved = Rep().Header.Ring;
  ASSERT_EQ(RepWriteControl(true), 0);
  RepResetContext();
  ASSERT_EQ(RepReadControl(true), 0);
  EXPECT_EQ(Rep().Header.SequenceLow, 260u);
  EXPECT_EQ(RepJournalHead(), 4u);
  for (size_t i = 0; i < kRepJournalSlots; ++i) {
    EXPECT_EQ(Rep().Header.Ring[i].Sequence, saved[i].Sequence) << i;
    EXPECT_EQ(Rep().Header.Ring[i].PosLow, saved[i].PosLow) << i;
    EXPECT_EQ(Rep().Header.Ring[i].Size, saved[i].Size) << i;
  }
  EXPECT_EQ(Rep().Header.Ring[3].Sequence, 259u);
}

TEST_F(RepJournalTest, DeletedFileLeavesTheCatalogueWithItsDeleteEntry) {
  MakeDir("d");
  WriteFile("d/a.dat", "a");
  WriteFile("d/b.dat", "b");
  RepDirRecord* dir = RepAddDir({0, 1, Path("d")}, true);
  ASSERT_NE(dir, nullptr);
  RepFileRecord* a = RepAddFile(dir, {10, 0, 0, {}, "a.dat"});
  RepFileRecord* b = RepAddFile(dir, {11, 0, 0, {}, "b.dat"});
  ASSERT_TRUE(a && b);
  RepJournalAppend(a, {10, 0, 0, kRepOpDelete}, nullptr, 5);
  RepJournalAppend(b, {11, 0, 0, kRepOpDelete}, nullptr, 5);
  RepJournalAppend(b, {11, 1, 0, kRepOpNewFile}, nullptr, 6);  // b created again: a newer last entry
  AppendOps(253);
  EXPECT_NE(RepFindFileById(10), nullptr);
  AppendOps(1);  // slot 0 reused: a's delete leaves the ring
  EXPECT_EQ(RepFindFileById(10), nullptr);
  AppendOps(1);  // slot 1: b's delete is no longer its last entry
  EXPECT_NE(RepFindFileById(11), nullptr);
}

TEST_F(RepJournalTest, BatchIsByteExact) {
  RepJournalAppend(nullptr, {3, 0, 0, kRepOpNewFile}, nullptr, 1);
  RepJournalAppend(nullptr, {3, 100, 0, 4}, WriteHolder(4, 0x11), 2);
  RepJournalAppend(nullptr, {3, 104, 0, 2}, WriteHolder(2, 0x22), 2);
  RepJournalAppend(nullptr, {2, 0, 0, kRepOpCommit}, nullptr, 2);
  Bytes out(kRepBatchOverhead + kRepBatchMaxData, 0xEE);
  bool more = true;
  ASSERT_EQ(RepBuildBatch(0, MutableByteView(out.data(), out.size()), more), 4u);
  EXPECT_FALSE(more);
  Bytes expected(2418, 0);
  MutableByteView v(expected.data(), expected.size());
  v.PutU32(0, 2416 + 6);
  v.PutU32(4, 0x6021);
  v.PutU32(8, 4);
  uint32_t words[4][6] = {{0, 1, 3, 0, 0, 0xFFFFFFFF}, {1, 2, 3, 100, 0, 4}, {2, 2, 3, 104, 0, 2}, {3, 2, 2, 0, 0, 0xFFFFFFF7}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 6; ++j) v.PutU32(12 + 24 * i + 4 * j, words[i][j]);
  const uint8_t data[6] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22};
  v.PutBytes(2412, data, 6);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2418), expected);

  RepBatch batch;
  ASSERT_TRUE(RepParseBatch(ByteView(out.data(), 2418), batch));
  ASSERT_EQ(batch.Entries.size(), 4u);
  EXPECT_EQ(batch.FirstSlot, 0u);
  EXPECT_EQ(batch.Entries[1].PosLow, 100u);
  EXPECT_EQ(batch.Entries[3].Size, kRepOpCommit);
  ASSERT_EQ(batch.Data.size(), 6u);
  EXPECT_EQ(std::memcmp(batch.Data.data(), data, 6), 0);
}

TEST_F(RepJournalTest, BatchLimits) {
  Bytes out(kRepBatchOverhead + kRepBatchMaxData, 0);
  MutableByteView view(out.data(), out.size());
  bool more = false;
  // Head 10, position 250: slots 250-255 first, then 0-9.
  Rep().Header.SequenceLow = 250;
  AppendOps(16);
  EXPECT_EQ(RepBuildBatch(250, view, more), 6u);
  EXPECT_TRUE(more);
  EXPECT_EQ(U32(out, 12), 250u);
  EXPECT_EQ(RepBuildBatch(0, view, more), 10u);
  EXPECT_FALSE(more);
  EXPECT_EQ(U32(out, 12), 256u);
  // 150 pending: 100 then 50.
  RepJournalReset();
  Rep().Header = RepMasterHeader{};
  AppendOps(150);
  EXPECT_EQ(RepBuildBatch(0, view, more), 100u);
  EXPECT_TRUE(more);
  EXPECT_EQ(RepBuildBatch(100, view, more), 50u);
  EXPECT_FALSE(more);
  // Two writes whose data exceed 65536 together: the second goes into the next batch.
  Rep().Header = RepMasterHeader{};
  RepJournalAppend(nullptr, {1, 0, 0, 40000}, WriteHolder(40000, 1), 1);
  RepJournalAppend(nullptr, {1, 40000, 0, 30000}, WriteHolder(30000, 2), 1);
  EXPECT_EQ(RepBuildBatch(0, view, more), 1u);
  EXPECT_TRUE(more);
  EXPECT_EQ(U32(out, 0), 2416u + 40000);
  EXPECT_EQ(RepBuildBatch(1, view, more), 1u);
  EXPECT_FALSE(more);
  EXPECT_EQ(U32(out, 0), 2416u + 30000);
}

TEST_F(RepJournalTest, WriteWithoutDataTravelsAloneAndLast) {
  RepJournalAppend(nullptr, {1, 0, 0, 4}, WriteHolder(4, 1), 1);
  RepJournalAppend(nullptr, {1, 4, 0, 4}, nullptr, 1);  // its data was lost
  RepJournalAppend(nullptr, {1, 8, 0, 4}, WriteHolder(4, 3), 1);
  Bytes out(kRepBatchOverhead + kRepBatchMaxData, 0);
  MutableByteView view(out.data(), out.size());
  bool more = false;
  EXPECT_EQ(RepBuildBatch(0, view, more), 1u);
  EXPECT_TRUE(more);
  EXPECT_EQ(RepBuildBatch(1, view, more), 1u);
  EXPECT_TRUE(more);
  EXPECT_EQ(U32(out, 0), 2416u);  // no data: the secondary finds it missing and recovers the file
  EXPECT_EQ(RepBuildBatch(2, view, more), 1u);
  EXPECT_FALSE(more);
  EXPECT_EQ(U32(out, 0), 2420u);
}

TEST_F(RepJournalTest, MalformedBatchesAreRefused) {
  AppendOps(3);
  Bytes good(kRepBatchOverhead + kRepBatchMaxData, 0);
  bool more = false;
  RepBuildBatch(0, MutableByteView(good.data(), good.size()), more);
  good.resize(2416);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"short", [](Bytes& b) { b.resize(10); }},
      {"length below the overhead", [](Bytes& b) { MutableByteView(b.data(), b.size()).PutU32(0, 2000); }},
      {"count above 100", [](Bytes& b) { MutableByteView(b.data(), b.size()).PutU32(8, 101); }},
      {"data beyond the frame", [](Bytes& b) { MutableByteView(b.data(), b.size()).PutU32(0, 2416 + 100); }},
      {"data above 64K", [](Bytes& b) {
         b.resize(2416 + 65540);
         MutableByteView(b.data(), b.size()).PutU32(0, 2416 + 65540);
       }},
      {"slots past the ring's end", [](Bytes& b) { MutableByteView(b.data(), b.size()).PutU32(12, 254); }},
      {"sequences not consecutive", [](Bytes& b) { MutableByteView(b.data(), b.size()).PutU32(36, 7); }},
      {"other code", [](Bytes& b) { MutableByteView(b.data(), b.size()).PutU32(4, 0x6020); }},
  };
  RepBatch batch;
  ASSERT_TRUE(RepParseBatch(ByteView(good.data(), good.size()), batch));
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    EXPECT_FALSE(RepParseBatch(ByteView(b.data(), b.size()), batch)) << c.name;
  }
}

TEST_F(RepJournalTest, ReadySecondaryGetsBatchesThenKeepalives) {
  AppendOps(150);
  AttachPeer();
  PeerSend(Request(kMsgRepReady));
  EXPECT_EQ(RepServeSecondaries(false), 0);  // the pass reads the ready message
  EXPECT_TRUE(Secondary().Flags & kRepCommReady);
  EXPECT_EQ(RepServeSecondaries(true), 0);
  Bytes b = PeerRecv();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(U32(b, 4), 0x6021u);
  EXPECT_EQ(U32(b, 8), 100u);
  EXPECT_TRUE(Secondary().Flags & kRepCommMore);
  EXPECT_FALSE(Secondary().Flags & kRepCommReady);
  PeerSend(Request(kMsgRepReady));
  RepServeSecondaries(false);
  RepServeSecondaries(false);  // more pending: served at once
  b = PeerRecv();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(U32(b, 8), 50u);
  EXPECT_EQ(Secondary().JournalPosition, 150u);
  // Up to date: nothing for 10 seconds, then a keepalive.
  PeerSend(Request(kMsgRepReady));
  RepServeSecondaries(false);
  RepServeSecondaries(false);
  EXPECT_TRUE(PeerRecv().empty());
  now_ += 11;
  RepServeSecondaries(false);
  b = PeerRecv();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(U32(b, 4), 0x6005u);
  EXPECT_EQ(b.size(), 8u);
}

TEST_F(RepJournalTest, AppendWaitsForASecondaryBeyondTheWindow) {
  Rep().Header.TransactionWindow = 10;
  AttachPeer();
  Secondary().Flags |= kRepCommReady;
  int batches = 0;
  std::thread peer([this, &batches] {
    for (int i = 0; i < 400 && batches < 3; ++i) {
      Bytes b = PeerRecv();
      if (b.empty()) {
        usleep(5000);
        continue;
      }
      ++batches;
      PeerSend(Request(kMsgRepReady));
    }
  });
  AppendOps(30);  // returns only once the secondary is within 10 entries of the head
  peer.join();
  EXPECT_GE(batches, 1);
  EXPECT_LE((RepJournalHead() - Secondary().JournalPosition) & 0xFF, 11u);
}

TEST_F(RepJournalTest, ReadyTurnsStateDIntoE) {
  AttachPeer();
  Process().replicationState.store(100);
  PeerSend(Request(kMsgRepReady));
  RepServeSecondaries(false);
  EXPECT_EQ(Process().replicationState.load(), 101);
}

TEST_F(RepJournalTest, SilentSecondaryIsClosedAndLogoffIsHonoured) {
  AttachPeer();
  now_ += 301;
  RepServeSecondaries(false);
  EXPECT_EQ(RepComm().Attached, nullptr);
  EXPECT_TRUE(Logged("Secondary replicator 1 has stopped communicating."));
  AttachPeer();
  PeerSend(Request(kMsgRepLogoff));
  RepServeSecondaries(false);
  EXPECT_EQ(RepComm().Attached, nullptr);
  EXPECT_TRUE(Logged("Secondary replicator 1 logoff."));
}

TEST_F(RepJournalTest, LogoffBringsTheSecondaryToTheHeadFirst) {
  AttachPeer();
  AppendOps(5);
  Secondary().Flags |= kRepCommReady;
  // The forced pass sends the batch; the secondary answers ready once it has it.
  std::thread peer([this] {
    Bytes b;
    for (int i = 0; i < 200 && b.empty(); ++i) {
      b = PeerRecv();
      if (b.empty()) usleep(5000);
    }
    EXPECT_EQ(U32(b, 8), 5u);
    PeerSend(Request(kMsgRepReady));
    for (int i = 0; i < 200; ++i) {
      b = PeerRecv();
      if (!b.empty()) break;
      usleep(5000);
    }
    EXPECT_EQ(U32(b, 4), 0x6032u);
  });
  RepLogoffSecondaries(kMsgRepLogoffTerminate);
  peer.join();
  EXPECT_EQ(RepComm().Attached, nullptr);
}

void IdleReplicator() {}

// Client tasks' waits for the synchronised secondary: this test is the replicator, and the client task whose wait
// records it takes.
class RepAwaitTest : public RepJournalTest {
 protected:
  void SetUp() override {
    RepJournalTest::SetUp();
    SetRepQueueStartDelay(0);
    ASSERT_EQ(RepQueueCreate(IdleReplicator), 0);
    Synchronise(kRepCommPing);
  }
  void TearDown() override {
    // A stopped primary answers whatever still waits.
    Process().replicationState.store(0);
    RepServeSecondaries(false);
    EXPECT_EQ(RepAwaitingCount(), 0u);
    RepQueueDestroy();
    Process().force.store(0);
    RepJournalTest::TearDown();
  }
  // A secondary (kRepCommPing) or a backup (0) attaches and asks for its first batch.
  void Synchronise(uint32_t ping) {
    AttachPeer();
    Secondary().Flags |= ping;
    PeerSend(Request(kMsgRepReady));
    RepServeSecondaries(false);
  }
  void Await(uint32_t token) {
    auto* r = new QueueRecord;
    r->address = CurrentTaskId();
    r->type = 38;
    r->length = 4;
    r->data.assign(8, 0);
    MutableByteView(r->data.data(), 4).PutU32(0, token);
    RepAwaitSecondaries(r);
    ++made_;
  }
  // The tokens answered since the last call, in the order of the answers.
  std::vector<uint32_t> Answered() {
    std::vector<uint32_t> tokens;
    for (size_t n = made_ - RepAwaitingCount(); taken_ < n; ++taken_) {
      QueueRecord* r = RepQueueWaitReply();
      if (!r) break;
      uint32_t token = 0, unreplicated = 0;
      ByteView(r->data.data(), r->length).GetU32(0, token);
      ByteView(r->data.data(), r->length).GetU32(4, unreplicated);
      EXPECT_EQ(r->type, 39u);
      tokens.push_back(token);
      if (unreplicated) unreplicated_.push_back(token);
      RepQueueFree(r);
    }
    return tokens;
  }
  uint32_t BatchCount() {
    Bytes b = PeerRecv();
    return b.size() >= 12 && U32(b, 4) == kMsgRepBatch ? U32(b, 8) : 0;
  }
  size_t made_ = 0, taken_ = 0;
  std::vector<uint32_t> unreplicated_;  // the tokens answered as never to reach a secondary
};

// A wait is answered by the ready message after the batch that holds its changes, not earlier; waits that came
// while a batch was on its way share the next one.
TEST_F(RepAwaitTest, WaitsShareABatchAndEndWithItsAcknowledgement) {
  EXPECT_EQ(Shared().replicationSynced.load(), 1);
  Await(1);  // nothing is left for the secondary
  EXPECT_EQ(Answered(), std::vector<uint32_t>{1});
  AppendOps(3);
  Await(2);
  RepServeSecondaries(false);  // at once, not after the quiet time
  EXPECT_EQ(BatchCount(), 3u);
  EXPECT_TRUE(Answered().empty());
  AppendOps(2);
  Await(3);
  Await(4);
  PeerSend(Request(kMsgRepReady));
  RepServeSecondaries(false);
  EXPECT_EQ(Answered(), std::vector<uint32_t>{2});
  RepServeSecondaries(false);
  EXPECT_EQ(BatchCount(), 2u);
  EXPECT_TRUE(Answered().empty());
  PeerSend(Request(kMsgRepReady));
  RepServeSecondaries(false);
  EXPECT_EQ(Answered(), (std::vector<uint32_t>{3, 4}));
}

// Every wait ends when there is no secondary left to wait for; the client tasks are told not to wait any more.
TEST_F(RepAwaitTest, WaitsEndWhenTheSecondaryCannotAcknowledge) {
  struct Case {
    const char* what;
    std::function<void()> event;
  };
  const Case cases[] = {
      {"the secondary's connection closes",
       [this] {
         close(peer_.Socket);
         peer_.Socket = -1;
       }},
      {"the batch is unacknowledged past the receive time-out", [this] { now_ += 21; }},
      {"the server is forced down", [] { Process().force.store(1); }},
  };
  uint32_t token = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Synchronise(kRepCommPing);
    AppendOps(1);
    Await(++token);
    RepServeSecondaries(false);
    EXPECT_EQ(BatchCount(), 1u);
    c.event();
    RepServeSecondaries(false);
    EXPECT_EQ(Answered(), std::vector<uint32_t>{token});
    EXPECT_EQ(Shared().replicationSynced.load(), 0);
    Process().force.store(0);
  }
}

// A synchronised secondary that has not asked for more for over 10 seconds after an answer is
// lost when VALIDATE_ADDR is set; it answers, so the primary goes on without the secondary. Without VALIDATE_ADDR
// the secondary is waited for as long as before.
TEST_F(RepAwaitTest, SecondaryThatStopsAskingIsLostWhenTheNetworkCanBeChecked) {
  struct Case {
    const char* validate;
    bool lost;
  };
  uint32_t token = 20;
  for (const Case& c : {Case{"", false}, Case{"127.0.0.1", true}}) {
    SCOPED_TRACE(c.validate);
    Rep().Header.ValidateAddr = c.validate;
    Synchronise(kRepCommPing);
    now_ += 11;
    RepServeSecondaries(false);
    ASSERT_FALSE(PeerRecv().empty());  // the answer: a keepalive, or the batch the last case left
    AppendOps(1);
    Await(++token);
    now_ += 10;
    RepServeSecondaries(false);
    EXPECT_TRUE(Answered().empty()) << "lost too early";
    now_ += 1;
    RepServeSecondaries(false);
    EXPECT_EQ(RepComm().Attached == nullptr, c.lost);
    EXPECT_EQ(Logged("Secondary replicator 1 has stopped communicating."), c.lost);
    EXPECT_EQ(Answered(), c.lost ? std::vector<uint32_t>{token} : std::vector<uint32_t>{});
    EXPECT_TRUE(unreplicated_.empty());
    EXPECT_EQ(Process().quit.load(), 0);
    // A wait left over ends before the next case.
    Process().force.store(1);
    RepServeSecondaries(false);
    Process().force.store(0);
    Answered();
  }
  Rep().Header.ValidateAddr.clear();
}

// After a failed ping of a lost connection (the server shuts down) every wait, also one that comes later, is
// answered as unreplicated: the client's session ends unanswered. The client tasks go on posting their waits.
TEST_F(RepAwaitTest, WaitsEndUnreplicatedOnceTheNetworkIsLost) {
  AppendOps(1);
  Await(1);
  RepServeSecondaries(false);
  EXPECT_EQ(BatchCount(), 1u);
  RepComm().CleanStop = false;  // as the failed ping leaves it
  RepServeSecondaries(false);
  AppendOps(1);
  Await(2);
  EXPECT_EQ(Answered(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(unreplicated_, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Shared().replicationSynced.load(), 1);
  RepComm().CleanStop = true;
}

// A backup's acknowledgement is not waited for, nor a secondary's before its first ready (its catch-up).
TEST_F(RepAwaitTest, BackupsAndSecondariesInCatchUpAreNotWaitedFor) {
  Synchronise(0);
  AppendOps(1);
  Await(1);
  EXPECT_EQ(Answered(), std::vector<uint32_t>{1});
  EXPECT_EQ(Shared().replicationSynced.load(), 0);
  AttachPeer();
  Secondary().Flags |= kRepCommPing;
  AppendOps(1);
  Await(2);
  EXPECT_EQ(Answered(), std::vector<uint32_t>{2});
}

class RepAnswerTest : public RepJournalTest {
 protected:
  void SetUp() override {
    RepJournalTest::SetUp();
    MakeDir("base");
    MakeDir("base/sub");
    std::string content;
    for (int i = 0; i < 2600; ++i) content += static_cast<char>('a' + i % 23);
    content_ = content;
    WriteFile("base/sub/f.dat", content);
    base_ = RepAddDir({0, 1, Path("base")}, true);
    sub_ = RepAddDir({1, 2, "/sub"}, true);
    ASSERT_TRUE(base_ && sub_);
    RepFileDef def{5, 77, 3, {}, "f.dat"};
    def.Info.SizeLow = 2600;
    def.Info.ModifyTime = 1234;
    def.Info.Attributes = 0x220001A4;
    file_ = RepAddFile(sub_, def);
    ASSERT_NE(file_, nullptr);
    AttachPeer();
  }
  // Sends the request, runs one pass and gives the answer.
  Bytes Ask(const Bytes& request) {
    PeerSend(request);
    RepServeSecondaries(false);
    return PeerRecv();
  }
  std::string content_;
  RepDirRecord* base_ = nullptr;
  RepDirRecord* sub_ = nullptr;
  RepFileRecord* file_ = nullptr;
};

TEST_F(RepAnswerTest, Digests) {
  Bytes b = Ask(Request(kMsgRepDigestRequest, {5, 1024, 0, 100}));
  ASSERT_EQ(b.size(), 1612u);
  EXPECT_EQ(U32(b, 4), 0x6011u);
  EXPECT_EQ(U32(b, 8), 1u);  // 1576 bytes from 1024: one whole block
  uint8_t digest[16];
  Md5Digest(reinterpret_cast<const uint8_t*>(content_.data()) + 1024, 1024, digest);
  EXPECT_EQ(std::memcmp(b.data() + 12, digest, 16), 0);
  EXPECT_EQ(b[28], 0);
  // A request for more than 100 blocks is answered with at most 100.
  b = Ask(Request(kMsgRepDigestRequest, {5, 0, 0, 1000}));
  EXPECT_EQ(U32(b, 8), 2u);
}

TEST_F(RepAnswerTest, Blocks) {
  Bytes request = Request(kMsgRepBlockRequest, {}, 736);
  MutableByteView v(request.data(), request.size());
  v.PutU32(8, 5);
  v.PutU32(12, 3);
  uint32_t offsets[3] = {0, 2000, 2590}, lengths[3] = {10, 100, 100};
  for (int i = 0; i < 3; ++i) {
    v.PutU32(16 + 4 * i, offsets[i]);
    v.PutU32(496 + 4 * i, lengths[i]);
  }
  Bytes b = Ask(request);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(U32(b, 4), 0x6013u);
  EXPECT_EQ(U32(b, 0), 252u + 120);
  EXPECT_EQ(U32(b, 8), 10u);
  EXPECT_EQ(U32(b, 12), 100u);
  EXPECT_EQ(U32(b, 16), 10u);  // the end of the file
  std::string data(b.begin() + 248, b.begin() + 248 + 120);
  EXPECT_EQ(data, content_.substr(0, 10) + content_.substr(2000, 100) + content_.substr(2590, 10));
  // Pieces asking for more than the message can carry get what fits.
  v.PutU32(12, 2);
  v.PutU32(16, 0);
  v.PutU32(20, 0);
  v.PutU32(496, 0xFFFFFFFF);
  v.PutU32(500, 0xFFFFFFFF);
  WriteFile("base/sub/f.dat", std::string(200000, 'x'));
  b = Ask(request);
  ASSERT_FALSE(b.empty());
  EXPECT_LE(U32(b, 0), Secondary().BufferSize);
  EXPECT_EQ(U32(b, 8) + U32(b, 12) + 252, U32(b, 0));
}

TEST_F(RepAnswerTest, FileAndDirectoryInformation) {
  Bytes b = Ask(Request(kMsgRepFileInfoRequest, {5}));
  ASSERT_EQ(b.size(), 48u + 5);
  EXPECT_EQ(U32(b, 4), 0x6015u);
  EXPECT_EQ(U32(b, 8), 2u);
  EXPECT_EQ(U32(b, 12), 2600u);
  EXPECT_EQ(U32(b, 20), 1234u);
  EXPECT_EQ(U32(b, 32), 0x220001A4u);
  EXPECT_EQ(U32(b, 36), 77u);
  EXPECT_EQ(U32(b, 40), 3u);
  EXPECT_EQ(b[44], 0);
  EXPECT_EQ(b[45], 5);
  EXPECT_EQ(std::string(b.begin() + 46, b.begin() + 51), "f.dat");
  b = Ask(Request(kMsgRepDirInfoRequest, {2}));
  ASSERT_EQ(b.size(), 16u + 4);
  EXPECT_EQ(U32(b, 4), 0x6017u);
  EXPECT_EQ(U32(b, 8), 1u);
  EXPECT_EQ(b[12], 4);
  EXPECT_EQ(std::string(b.begin() + 13, b.begin() + 17), "/sub");
}

TEST_F(RepAnswerTest, UnknownIdsAndLostFilesGetStatus) {
  struct Case {
    Bytes request;
    uint32_t status;
  } cases[] = {
      {Request(kMsgRepDigestRequest, {99, 0, 0, 1}), 1},
      {Request(kMsgRepBlockRequest, {99, 0}, 736), 1},
      {Request(kMsgRepFileInfoRequest, {99}), 1},
      {Request(kMsgRepDirInfoRequest, {1}), 29},  // a base directory has no base
      {Request(kMsgRepDirInfoRequest, {42}), 29},
  };
  for (const Case& c : cases) {
    Bytes b = Ask(c.request);
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(U32(b, 4), 0x600Au);
    EXPECT_EQ(U32(b, 8), c.status);
  }
  unlink(Path("base/sub/f.dat").c_str());
  Bytes b = Ask(Request(kMsgRepDigestRequest, {5, 0, 0, 1}));
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(U32(b, 8), 40u);
  EXPECT_NE(RepComm().Attached, nullptr);  // answered, never closed
}

TEST_F(RepAnswerTest, ShortRequestsCloseTheSecondary) {
  const uint32_t codes[] = {kMsgRepDigestRequest, kMsgRepBlockRequest, kMsgRepFileInfoRequest, kMsgRepDirInfoRequest};
  for (uint32_t code : codes) {
    if (!RepComm().Attached) AttachPeer();
    PeerSend(Request(code));
    EXPECT_EQ(RepServeSecondaries(false), 20) << std::hex << code;
    EXPECT_EQ(RepComm().Attached, nullptr);
  }
}

TEST_F(RepAnswerTest, ControlInformationInChunks) {
  Config("HOST00=PRIMARY:127.0.0.1\nHOST01=SECOND1:127.0.0.1\n");
  RepResetContext();
  ASSERT_EQ(RepReadControl(true), 7);
  ASSERT_EQ(RepCreateControl(), 0);
  AppendOps(3);
  PeerSend(Request(kMsgRepControlRestart));
  RepServeSecondaries(false);
  EXPECT_EQ(Secondary().JournalPosition, 3u);
  std::string expected = ReadFile(kRepControlFileName);
  std::string got;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) {
      PeerSend(Request(kMsgRepControlNext));
      RepServeSecondaries(false);
    }
    Bytes b = PeerRecv();
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(U32(b, 4), 0x6009u);
    uint32_t n = U32(b, 8);
    ASSERT_EQ(b.size(), 12u + n);
    got.append(b.begin() + 12, b.end());
    if (n < kRepChunkSize) break;
  }
  EXPECT_EQ(got, expected);
}

// A second secondary's restart writes the control file afresh while the first one is still reading its chunks: the
// first one gets, to its end, the file as it was at its own restart.
TEST_F(RepAnswerTest, ControlTransferReadsAStableCopy) {
  Config("HOST00=PRIMARY:127.0.0.1\nHOST01=SECOND1:127.0.0.1\n");
  RepResetContext();
  ASSERT_EQ(RepReadControl(true), 7);
  ASSERT_EQ(RepCreateControl(), 0);
  RepDirRecord* dir = RepAddDir({0, 1, Path("base")}, true);
  ASSERT_NE(dir, nullptr);
  for (uint32_t i = 0; i < 400; ++i) {
    RepFileDef def{100 + i, 0, 0, {}, "file" + std::to_string(i) + ".dat"};
    ASSERT_NE(RepAddFile(dir, def), nullptr);
  }
  PeerSend(Request(kMsgRepControlRestart));
  RepServeSecondaries(false);
  std::string expected = ReadFile(kRepControlFileName);
  ASSERT_GT(expected.size(), 2 * kRepChunkSize);
  std::string got;
  for (int i = 0; i < 100; ++i) {
    if (i == 1) {
      // What another secondary's restart does: more files, a new control file.
      for (uint32_t k = 0; k < 200; ++k) RepAddFile(dir, {1000 + k, 0, 0, {}, "late" + std::to_string(k)});
      ASSERT_EQ(RepWriteControl(true), 0);
      ASSERT_NE(ReadFile(kRepControlFileName), expected);
    }
    if (i > 0) {
      PeerSend(Request(kMsgRepControlNext));
      RepServeSecondaries(false);
    }
    Bytes b = PeerRecv();
    ASSERT_GE(b.size(), 12u);
    uint32_t n = U32(b, 8);
    got.append(b.begin() + 12, b.end());
    if (n < kRepChunkSize) break;
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace talfm
