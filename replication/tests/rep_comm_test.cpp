#include "replication/rep_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "core/key_context.h"
#include "core/task_queue.h"
#include "replication/rep_journal.h"
#include "replication/rep_main.h"
#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t U32(const uint8_t* p) {
  uint32_t v = 0;
  ByteView(p, 4).GetU32(0, v);
  return v;
}

void SetHost(uint32_t i, const char* peer, const char* host, uint16_t port) {
  RepHostEntry& h = Rep().Hosts[i];
  h = RepHostEntry{};
  std::memcpy(h.PeerId, peer, std::min<size_t>(std::strlen(peer), 7));
  h.Host = host;
  h.Port = std::to_string(port);
}

// A peer id padded to its 7 characters.
struct Id {
  explicit Id(const char* text) { std::memcpy(id, text, std::min<size_t>(std::strlen(text), 7)); }
  char id[7] = {};
};

class RepCommTest : public RepFixture {
 protected:
  void SetUp() override {
    RepFixture::SetUp();
    Config("");
    RepResetComm();
    RepJournalReset();
    RepSetPublicKey(nullptr);
    RepComm().RecvTimeoutMs = 2000;
    RepComm().ProbeAnswerSleepMs = 0;
    Process().replicationState.store(0);
    Process().quit.store(0);
  }
  void TearDown() override {
    for (RepCommEntry* e : {&a_, &b_}) {
      if (e->Socket >= 0) close(e->Socket);
    }
    RepJournalReset();
    RepResetComm();
    RepSetPublicKey(nullptr);
    Process().replicationState.store(0);
    Process().quit.store(0);
    RepFixture::TearDown();
  }
  // a_ and b_ become the two ends of a socket pair.
  void Pair() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    for (RepCommEntry* e : {&a_, &b_}) ASSERT_EQ(RepSizeBuffers(*e, kRepCommBufferSize), 1);
    a_.Socket = sv[0];
    b_.Socket = sv[1];
    a_.Flags = b_.Flags = kRepCommConnected;
  }
  void Put(RepCommEntry& e, const Bytes& message) { std::memcpy(e.Message.data(), message.data(), message.size()); }
  // Raw bytes waiting on a socket.
  static Bytes Drain(int socket) {
    Bytes out(100000);
    ssize_t n = recv(socket, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // A connected socket to the loopback port, or -1.
  static int ConnectLoopback(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // A listening socket on the loopback address with a free port.
  static int LoopbackListener(uint16_t& port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 10) != 0) return -1;
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return s;
  }

  // Runs a peer replicator in a child process until the parent closes the control pipe. The child serves its
  // replication listener (and its attached secondaries) and exits with 1 when a secondary attached, +2 when it logged
  // the text, +4 when the peer's probe of this side found a primary.
  struct Peer {
    pid_t pid = -1;
    int control = -1;
  };
  Peer StartPeer(int listener, const std::function<void()>& setup, const std::string& watch) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[1]);
      std::vector<std::string> lines;
      SetRepLogObserver([&lines](const std::string& line) { lines.push_back(line); });
      setup();
      RepComm().Listener = listener;
      int status = 0;
      for (;;) {
        RepPollListener();
        if (RepComm().Attached) {
          status |= 1;
          RepServeSecondaries(false);
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 1) > 0) break;
      }
      for (const std::string& line : lines) {
        if (!watch.empty() && line.find(watch) != std::string::npos) status |= 2;
      }
      _exit(status);
    }
    close(fds[0]);
    close(listener);
    return {pid, fds[1]};
  }
  static int StopPeer(Peer& peer) {
    close(peer.control);
    int status = 0;
    waitpid(peer.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Child set-up of a running primary of hosts PRIMARY (own) and SECOND (at secondAddress).
  static std::function<void()> PrimarySetup(const char* secondAddress, const char* key, uint8_t state = 101) {
    std::string address = secondAddress;
    std::string text = key ? key : "";
    bool haveKey = key != nullptr;
    return [address, text, haveKey, state] {
      RepSetPublicKey(haveKey ? text.c_str() : nullptr);
      Rep().HostCount = 2;
      Rep().OwnHostIndex = 0;
      SetHost(0, "PRIMARY", "127.0.0.1", 1);
      SetHost(1, "SECOND", address.c_str(), 1);
      RepMakeCommTable(false);
      Process().replicationState.store(state);
    };
  }
  // This process as the secondary SECOND of a primary at port.
  void SecondaryTable(uint16_t port) {
    Rep().HostCount = 2;
    Rep().OwnHostIndex = 1;
    SetHost(0, "PRIMARY", "127.0.0.1", port);
    SetHost(1, "SECOND", "127.0.0.1", 1);
    ASSERT_EQ(RepMakeCommTable(false), 0);
  }

  RepCommEntry a_, b_;
};

TEST_F(RepCommTest, FramesCompressedWhenTheyShrinkAndPlainWhenNot) {
  Pair();
  Bytes zeros(1000, 0);
  MutableByteView(zeros.data(), zeros.size()).PutU32(0, 1000);
  MutableByteView(zeros.data(), zeros.size()).PutU32(4, 0x6013);
  Put(a_, zeros);
  ASSERT_EQ(RepSend(a_), 1);
  Bytes wire = Drain(b_.Socket);
  ASSERT_GE(wire.size(), 8u);
  EXPECT_EQ(U32(wire.data()) & 0xFF000000u, 0x50000000u);
  EXPECT_EQ(U32(wire.data()), 0x50000004u + (wire.size() - 4));
  EXPECT_LT(wire.size(), 1000u);
  // The same frame read back by the other end.
  ASSERT_EQ(send(a_.Socket, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  ASSERT_EQ(RepRecv(b_), 1);
  EXPECT_EQ(b_.MsgLength(), 1000u);
  EXPECT_EQ(b_.MsgCode(), 0x6013u);
  EXPECT_EQ(Bytes(b_.Message.begin() + 8, b_.Message.begin() + 1000), Bytes(992, 0));

  Bytes noise(600);
  std::mt19937 random(7);
  for (uint8_t& c : noise) c = static_cast<uint8_t>(random());
  MutableByteView(noise.data(), noise.size()).PutU32(0, 600);
  MutableByteView(noise.data(), noise.size()).PutU32(4, 0x6009);
  Put(a_, noise);
  ASSERT_EQ(RepSend(a_), 1);
  wire = Drain(b_.Socket);
  ASSERT_EQ(wire.size(), 600u);
  EXPECT_EQ(U32(wire.data()), 0x40000000u + 600);
  EXPECT_NE(U32(wire.data() + 4), 0x6009u);  // enciphered after word 0
  ASSERT_EQ(send(a_.Socket, wire.data(), wire.size(), 0), 600);
  ASSERT_EQ(RepRecv(b_), 1);
  EXPECT_EQ(Bytes(b_.Message.begin() + 8, b_.Message.begin() + 600), Bytes(noise.begin() + 8, noise.end()));
}

TEST_F(RepCommTest, AnotherKeyReadsNothingThatMatches) {
  Pair();
  KeyContext other;
  uint8_t block[16];
  MakeKeyBlock(0x1122334455667788ull, KeySecondHalf(KeyRole::kReplication), block);
  LoadKeySet(other, 1, block);
  other.mode = kKeyModeSet1;
  b_.Keys = &other;
  Bytes message(40, 0);
  MutableByteView(message.data(), message.size()).PutU32(0, 40);
  MutableByteView(message.data(), message.size()).PutU32(4, kMsgRepCapabilities);
  MutableByteView(message.data(), message.size()).PutU32(8, 6);
  Put(a_, message);
  ASSERT_EQ(RepSend(a_), 1);
  if (RepRecv(b_)) EXPECT_NE(b_.MsgCode(), kMsgRepCapabilities);
}

TEST_F(RepCommTest, PublicKeyText) {
  EXPECT_EQ(RepSetPublicKey("12G4"), 0);
  ASSERT_EQ(RepSetPublicKey("0"), 1);
  EXPECT_EQ(KeyFirstHalf(KeyRole::kReplication), kDefaultReplicationFirstHalf);
  ASSERT_EQ(RepSetPublicKey(""), 1);
  EXPECT_EQ(KeyFirstHalf(KeyRole::kReplication), kDefaultReplicationFirstHalf);
  ASSERT_EQ(RepSetPublicKey("fF0123456789abcdef"), 1);  // the first digits are pushed out
  EXPECT_EQ(KeyFirstHalf(KeyRole::kReplication), 0x0123456789ABCDEFull);
  EXPECT_EQ(ReplicationKeyContext().mode, kKeyModeSet1);
}

TEST_F(RepCommTest, MalformedAndTruncatedFramesAreRefused) {
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"longer than the buffer", {0xFF, 0xFF, 0xFF, 0x40, 1, 2, 3, 4}},
      {"shorter than a code", {6, 0, 0, 0x40, 1, 2}},
      {"truncated", {100, 0, 0, 0x40, 1, 2, 3, 4, 5}},
      {"compressed garbage", {16, 0, 0, 0x50, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
      {"half a length word", {8, 0}},
  };
  RepComm().RecvTimeoutMs = 200;
  for (const Case& c : cases) {
    Pair();
    ASSERT_EQ(send(a_.Socket, c.wire.data(), c.wire.size(), 0), static_cast<ssize_t>(c.wire.size()));
    shutdown(a_.Socket, SHUT_WR);
    EXPECT_EQ(RepRecv(b_), 0) << c.name;
    EXPECT_EQ(b_.Socket, -1) << c.name;  // closed
    close(a_.Socket);
    a_.Socket = -1;
  }
  EXPECT_TRUE(Logged("Replicator communications error"));
}

TEST_F(RepCommTest, ListenerSetting) {
  Config("LOGON_HOST=127.0.0.1\n");
  EXPECT_EQ(RepOpenListener(), 49);
  Config("LOGON_HOST=127.0.0.1:0\n");
  EXPECT_EQ(RepOpenListener(), 0);
  EXPECT_GE(RepComm().Listener, 0);
  Config("");
  RepResetComm();
  EXPECT_EQ(RepOpenListener(), 0);
  EXPECT_EQ(RepComm().Listener, -1);
}

TEST_F(RepCommTest, CommunicationTable) {
  Config("HOST00=PRIMARY:127.0.0.1:4100\n");
  ASSERT_EQ(RepMakeCommTable(true), 0);
  EXPECT_EQ(RepComm().HostCount, 1u);
  EXPECT_EQ(ntohs(RepComm().Entries[0].Address.sin_port), 4100);
  EXPECT_EQ(RepComm().Entries[0].BufferSize, 68608u);
  Config("HOST00=PRIMARY\n");
  EXPECT_EQ(RepMakeCommTable(true), 27);
  Rep().HostCount = 3;
  SetHost(0, "PRIMARY", "127.0.0.1", 1);
  SetHost(1, "BACKUP", "DYNAMIC", 1);
  SetHost(2, "THIRD", "no.such.host.invalid", 1);
  EXPECT_EQ(RepMakeCommTable(false), 26);
  EXPECT_TRUE(RepComm().Entries[1].Flags & kRepCommDynamic);
}

TEST_F(RepCommTest, SecondaryAttachesWithTheRightKeyAndAddress) {
  uint16_t port = 0;
  int listener = LoopbackListener(port);
  ASSERT_GE(listener, 0);
  Peer peer = StartPeer(listener, PrimarySetup("127.0.0.1", nullptr), "Secondary replicator attached. IP: 127.0.0.1");
  SecondaryTable(port);
  EXPECT_EQ(RepAttachToPrimary(true), 0);
  EXPECT_TRUE(RepComm().Entries[0].Flags & kRepCommAttached);
  EXPECT_TRUE(RepComm().TransactionalApply);
  EXPECT_EQ(Process().replicationState.load(), 4);
  EXPECT_TRUE(Logged("Primary replicator connected. Level 1. IP: 127.0.0.1"));
  // The primary serves it: ready, then a keepalive or a batch comes after its quiet time; here logoff.
  RepCloseConn(RepComm().Entries[0], kMsgRepLogoff);
  EXPECT_EQ(StopPeer(peer), 3);
}

TEST_F(RepCommTest, AttachWithAnotherKeyIsRefused) {
  uint16_t port = 0;
  int listener = LoopbackListener(port);
  Peer peer = StartPeer(listener, PrimarySetup("127.0.0.1", "0123456789ABCDEF"), "");
  SecondaryTable(port);
  int r = RepAttachToPrimary(true);
  EXPECT_NE(r, 0);
  EXPECT_FALSE(RepComm().Entries[0].Flags & kRepCommAttached);
  EXPECT_EQ(StopPeer(peer), 0);  // nobody attached
}

TEST_F(RepCommTest, AttachFromAnAddressNotInTheTableIsRefused) {
  uint16_t port = 0;
  int listener = LoopbackListener(port);
  Peer peer = StartPeer(listener, PrimarySetup("127.0.0.2", nullptr),
                        "Replication error 47. Incoming connection 127.0.0.1 not in communications list");
  SecondaryTable(port);
  EXPECT_EQ(RepAttachToPrimary(true), 20);
  EXPECT_EQ(StopPeer(peer), 2);
}

TEST_F(RepCommTest, AttachToAServerThatIsNotPrimary) {
  uint16_t port = 0;
  int listener = LoopbackListener(port);
  Peer peer = StartPeer(listener, PrimarySetup("127.0.0.1", nullptr, 5), "");
  SecondaryTable(port);
  EXPECT_EQ(RepAttachToPrimary(true), 34);
  EXPECT_TRUE(Logged("Replication information 34. Secondary found at 127.0.0.1 port"));
  EXPECT_EQ(StopPeer(peer), 0);
}

TEST_F(RepCommTest, ProbeFindsARunningPrimaryOnly) {
  for (uint8_t state : {uint8_t(101), uint8_t(2)}) {
    RepResetComm();
    RepComm().RecvTimeoutMs = 2000;
    RepComm().ProbeAnswerSleepMs = 0;
    uint16_t port = 0;
    int listener = LoopbackListener(port);
    Peer peer = StartPeer(listener, PrimarySetup("127.0.0.1", nullptr, state), "");
    SecondaryTable(port);
    EXPECT_EQ(RepProbePrimary(0), state == 101 ? 36 : 0) << int(state);
    StopPeer(peer);
  }
  EXPECT_TRUE(Logged("Another primary found at 127.0.0.1 port"));
}

// The primary's side driven by a scripted secondary on a socket pair.
class RepAcceptTest : public RepCommTest {
 protected:
  void SetUp() override {
    RepCommTest::SetUp();
    Rep().HostCount = 3;
    Rep().OwnHostIndex = 0;
    SetHost(0, "PRIMARY", "127.0.0.1", 1);
    SetHost(1, "SECOND", "127.0.0.1", 1);
    SetHost(2, "BACKUP", "dynamic", 1);
    ASSERT_EQ(RepMakeCommTable(false), 0);
    Process().replicationState.store(101);
  }
  // Loopback connection: the primary end is accepted; b_ is the secondary's end.
  int Connect() {
    uint16_t port = 0;
    int listener = LoopbackListener(port);
    int s = ConnectLoopback(port);
    int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    EXPECT_EQ(RepSizeBuffers(b_, kRepCommBufferSize), 1);
    if (b_.Socket >= 0) close(b_.Socket);
    b_.Socket = s;
    b_.Flags = kRepCommConnected;
    return accepted;
  }
  void SendCapabilities(uint32_t flags) {
    Bytes m(40, 0);
    MutableByteView(m.data(), m.size()).PutU32(0, 40);
    MutableByteView(m.data(), m.size()).PutU32(4, kMsgRepCapabilities);
    MutableByteView(m.data(), m.size()).PutU32(8, flags);
    Put(b_, m);
    ASSERT_EQ(RepSend(b_), 1);
  }
  uint32_t RecvCode() { return RepRecv(b_) ? b_.MsgCode() : 0; }
};

// An unlisted host may claim the dynamic slot only in a group with a key of its own.
TEST_F(RepAcceptTest, DynamicSlotNeedsAKeyOtherThanTheBuiltInOne) {
  EXPECT_EQ(RepMatchIncoming(Id("BACKUP").id, Connect(), true), nullptr);
  EXPECT_TRUE(Logged("Incoming connection 127.0.0.1 not in communications list"));
  RepSetPublicKey("0123456789ABCDEF");
  EXPECT_EQ(RepMatchIncoming(Id("BACKUP").id, Connect(), true), &RepComm().Entries[2]);
}

TEST_F(RepAcceptTest, BackupTakesTheDynamicSlotAndSecondaryMayNot) {
  RepSetPublicKey("0123456789ABCDEF");
  struct Case {
    const char* peer;
    uint32_t flags;
    uint32_t reply;
    int error;
  } cases[] = {
      {"OTHER", 6, kMsgRepSecondaryFound, 43},  // a secondary on the dynamic slot
      {"SECOND", 4, kMsgRepSecondaryFound, 59},  // no full file information
      {"SECOND", 6, kMsgRepAccept, 0},
      {"BACKUP", 7, kMsgRepAccept, 0},
  };
  for (const Case& c : cases) {
    RepCommEntry* e = RepMatchIncoming(Id(c.peer).id, Connect(), true);
    ASSERT_NE(e, nullptr) << c.peer;
    SendCapabilities(c.flags);  // waits in the socket until the primary reads it
    RepAcceptSecondary(e, nullptr);
    EXPECT_EQ(RecvCode(), kMsgRepWhoOk);
    EXPECT_EQ(RecvCode(), c.reply) << c.peer;
    if (c.error) {
      EXPECT_TRUE(Logged("Replication error " + std::to_string(c.error) + "."));
      continue;
    }
    uint32_t flags = 0, slot = 0;
    b_.Msg().GetU32(8, flags);
    b_.Msg().GetU32(12, slot);
    EXPECT_EQ(slot, e->Index);
    EXPECT_EQ(flags & 1, std::string(c.peer) == "BACKUP" ? 1u : 0u);
    EXPECT_TRUE(e->Flags & kRepCommAttached);
    EXPECT_EQ((e->Flags & kRepCommPing) != 0, std::string(c.peer) == "SECOND");
  }
  EXPECT_EQ(RepComm().AttachedCount, 2u);
}

TEST_F(RepAcceptTest, ReconnectReplacesTheOldConnection) {
  RepCommEntry* e = RepMatchIncoming(Id("SECOND").id, Connect(), true);
  SendCapabilities(6);
  RepAcceptSecondary(e, nullptr);
  int old = e->Socket;
  ASSERT_EQ(RepComm().AttachedCount, 1u);
  RepCommEntry* again = RepMatchIncoming(Id("SECOND").id, Connect(), true);
  EXPECT_EQ(again, e);
  EXPECT_NE(e->Socket, old);
  EXPECT_EQ(RepComm().AttachedCount, 0u);  // the old one was closed
  EXPECT_FALSE(e->Flags & kRepCommAttached);
}

TEST_F(RepAcceptTest, UnknownPeerAndMalformedHandOverAreRefused) {
  EXPECT_EQ(RepMatchIncoming(Id("NOBODY").id, Connect(), false), nullptr);
  EXPECT_TRUE(Logged("Incoming connection 127.0.0.1 not in communications list"));
  // A main-port record too short for its peer id.
  QueueRecord record;
  record.type = 3;
  record.length = 6;
  record.data.assign(10, 0);
  int s = Connect();
  MutableByteView(record.data.data(), record.data.size()).PutU32(0, static_cast<uint32_t>(s));
  RepAcceptSecondary(nullptr, &record);
  EXPECT_EQ(RepComm().AttachedCount, 0u);
  EXPECT_EQ(fcntl(s, F_GETFD), -1);  // closed
  // A well-formed one from the main port.
  record.length = 15;
  record.data.assign(19, 0);
  s = Connect();
  MutableByteView(record.data.data(), record.data.size()).PutU32(0, static_cast<uint32_t>(s));
  std::memcpy(record.data.data() + 8, "SECOND", 6);
  SendCapabilities(6);
  RepAcceptSecondary(nullptr, &record);
  EXPECT_EQ(RepComm().AttachedCount, 1u);
}

TEST_F(RepAcceptTest, NotARunningPrimaryAnswersAttachAndProbe) {
  Process().replicationState.store(5);
  RepAcceptSecondary(RepMatchIncoming(Id("SECOND").id, Connect(), true), nullptr);
  EXPECT_EQ(RecvCode(), kMsgRepSecondaryFound);
  RepComm().Backup = true;
  RepAcceptSecondary(RepMatchIncoming(Id("SECOND").id, Connect(), true), nullptr);
  EXPECT_EQ(RecvCode(), kMsgRepBackupFound);
  RepAnswerProbe(RepMatchIncoming(Id("SECOND").id, Connect(), false), nullptr);
  EXPECT_EQ(RecvCode(), kMsgRepWhoOk);
  EXPECT_EQ(Process().replicationState.load(), 3);
  EXPECT_EQ(RepComm().Primary, &RepComm().Entries[1]);
}

// Peers that connect to the replication listener and then say nothing, before or after their attach: the listener
// never waits for them (the replicator goes on answering the hooks) and closes them after the receive time-out.
TEST_F(RepAcceptTest, SilentPeersNeitherStallTheListenerNorStay) {
  uint32_t now = 1000;
  SetRepClock([&now] { return now; });
  RepComm().RecvTimeoutMs = 600000;  // a listener that waited for the peer would wait for ten minutes
  uint16_t port = 0;
  RepComm().Listener = LoopbackListener(port);
  ASSERT_GE(RepComm().Listener, 0);
  for (bool attaches : {false, true}) {
    SCOPED_TRACE(attaches);
    int s = ConnectLoopback(port);
    ASSERT_GE(s, 0);
    ASSERT_EQ(RepSizeBuffers(b_, kRepCommBufferSize), 1);
    b_.Socket = s;
    b_.Flags = kRepCommConnected;
    // The listener is polled until the peer's exchange is over (a fixed number of polls can all be spent before
    // the peer's first message comes, and the peer would then wait for an answer nobody gives).
    std::atomic<bool> over{false};
    auto poll = std::async(std::launch::async, [&over] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!over && std::chrono::steady_clock::now() < until) {
        RepPollListener();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    EXPECT_EQ(RecvCode(), kMsgRepGreeting);
    if (attaches) {
      Bytes attach(15, 0);
      MutableByteView(attach.data(), attach.size()).PutU32(0, 15);
      MutableByteView(attach.data(), attach.size()).PutU32(4, kMsgRepAttachCode);
      std::memcpy(attach.data() + 8, "SECOND", 6);
      Put(b_, attach);
      ASSERT_EQ(RepSend(b_), 1);
      EXPECT_EQ(RecvCode(), kMsgRepWhoOk);
    }
    over = true;
    bool returned = poll.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the listener waited for a silent peer";
    if (!returned) shutdown(s, SHUT_RDWR);  // lets a waiting listener go on
    poll.get();
    EXPECT_EQ(RepComm().AttachedCount, 0u);
    // Past the receive time-out the peer is closed: its end sees the connection go.
    now += 601;
    RepPollListener();
    uint8_t byte;
    EXPECT_LE(recv(s, &byte, 1, 0), 0);
    close(s);
    b_.Socket = -1;
    EXPECT_TRUE(RepComm().Pending.empty());
    EXPECT_EQ(RepComm().Entries[1].Socket, -1);
  }
  SetRepClock(nullptr);
}

// The take-over rule of a secondary whose primary was lost at second 1000: nothing before FAIL_TIME (never less
// than its minimum, whatever the control information says), then a take-over unless the primary answers again or
// this server's own network is gone (VALIDATE_ADDR does not answer).
TEST_F(RepCommTest, TakeOverTestWaitsForTheFailTime) {
  struct Case {
    const char* name;
    uint32_t timer;      // take-over timer (0: not running)
    uint32_t now;
    uint32_t failTime;   // the control information's FAIL_TIME
    const char* validate;
    int expected;
    uint32_t timerAfter;
  };
  const Case cases[] = {
      {"timer not running", 0, 5000, 20, "", 0, 0},
      {"before the fail time", 1000, 1019, 20, "", 0, 1000},
      {"fail time reached, primary gone", 1000, 1020, 20, "", 1, 0},
      {"longer fail time not reached", 1000, 1100, 180, "", 0, 1000},
      {"fail time below its minimum", 1000, 1010, 3, "", 0, 1000},
      {"own network gone", 1000, 1020, 20, "no-such-host.invalid", 0, 0},
  };
  uint16_t port = 0;
  int closed = LoopbackListener(port);
  ASSERT_GE(closed, 0);
  close(closed);  // nothing listens there: the lost primary
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepResetComm();
    log_.clear();
    SecondaryTable(port);
    Rep().Header.FailTime = c.failTime;
    Rep().Header.ValidateAddr = c.validate;
    RepComm().TakeOverTimer = c.timer;
    uint32_t now = c.now;
    SetRepClock([&now] { return now; });
    EXPECT_EQ(RepTakeOverTest(), c.expected);
    EXPECT_EQ(RepComm().TakeOverTimer, c.timerAfter);
    EXPECT_TRUE(RepComm().Primary == nullptr || RepComm().Primary == &RepComm().Entries[0]);
    EXPECT_EQ(Process().quit.load(), 0);
    if (*c.validate) {
      EXPECT_TRUE(Logged("Replicator unable to ping no-such-host.invalid (PingErr:2). Remaining secondary."));
    }
  }
  SetRepClock(nullptr);
}

// The ping of a lost connection: a VALIDATE_ADDR that does not answer shuts the server down, and its stop no longer
// marks the control file clean; none set or one that answers changes nothing.
TEST_F(RepCommTest, FailedValidatePingEndsTheCleanStop) {
  struct Case {
    const char* validate;
    int expected;
    bool cleanStop;
    uint8_t quit;
  };
  const Case cases[] = {
      {"", 0, true, 0},
      {"no-such-host.invalid", 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validate);
    RepResetComm();
    Process().quit.store(0);
    Rep().Header.ValidateAddr = c.validate;
    EXPECT_EQ(RepPingVerify(), c.expected);
    EXPECT_EQ(RepComm().CleanStop, c.cleanStop);
    EXPECT_EQ(Process().quit.load(), c.quit);
  }
  EXPECT_TRUE(Logged("Replicator unable to ping no-such-host.invalid (PingErr:2). Shutting down."));
}

// The primary answers again when the fail time has run out: this server attaches and stays secondary.
TEST_F(RepCommTest, TakeOverTestAttachesToAPrimaryThatAnswersAgain) {
  uint16_t port = 0;
  int listener = LoopbackListener(port);
  ASSERT_GE(listener, 0);
  Peer peer = StartPeer(listener, PrimarySetup("127.0.0.1", nullptr), "");
  SecondaryTable(port);
  Rep().Header.FailTime = 20;
  RepComm().TakeOverTimer = 1;
  EXPECT_EQ(RepTakeOverTest(), 0);
  EXPECT_TRUE(RepComm().Entries[0].Flags & kRepCommAttached);
  EXPECT_EQ(Process().replicationState.load(), 4);
  RepCloseConn(RepComm().Entries[0], kMsgRepLogoff);
  EXPECT_EQ(StopPeer(peer) & 1, 1);
}

// A third host finds the host before it answering as a secondary: that one takes over first; this one restarts its
// timer, keeps the lost primary as its primary entry and does not shut its server down.
TEST_F(RepCommTest, TakeOverTestLeavesItToALowerHost) {
  uint16_t deadPort = 0;
  int closed = LoopbackListener(deadPort);
  close(closed);
  uint16_t port = 0;
  int listener = LoopbackListener(port);
  ASSERT_GE(listener, 0);
  Peer peer = StartPeer(listener, PrimarySetup("127.0.0.1", nullptr, 5), "");
  Rep().HostCount = 3;
  Rep().OwnHostIndex = 2;
  SetHost(0, "PRIMARY", "127.0.0.1", deadPort);
  SetHost(1, "SECOND", "127.0.0.1", port);
  SetHost(2, "THIRD", "127.0.0.1", 1);
  ASSERT_EQ(RepMakeCommTable(false), 0);
  RepComm().OwnPeerId = "SECOND";  // the peer's table knows this address under that id
  Rep().Header.FailTime = 20;
  RepComm().TakeOverTimer = 1;
  uint32_t now = 5000;
  SetRepClock([&now] { return now; });
  EXPECT_EQ(RepTakeOverTest(), 0);
  EXPECT_EQ(RepComm().TakeOverTimer, 5000u);
  EXPECT_EQ(RepComm().Primary, &RepComm().Entries[0]);
  EXPECT_EQ(Process().replicationState.load(), 2);
  EXPECT_EQ(Process().quit.load(), 0);
  SetRepClock(nullptr);
  StopPeer(peer);
}

// A primary that logs off: the configured primary (host 0) takes over at once; after a hand-over (0x6033) another
// secondary runs its take-over test at once and, with no lower host answering, takes over too.
TEST_F(RepCommTest, LogoffOfThePrimaryHandsOverByTheHostOrder) {
  struct Case {
    const char* name;
    uint32_t ownIndex;
    uint32_t code;
  };
  const Case cases[] = {
      {"host 1, hand-over", 1, kMsgRepLogoffTakeover},
      {"host 0, hand-over", 0, kMsgRepLogoffTakeover},
      {"host 0, plain logoff", 0, kMsgRepLogoff},
  };
  uint16_t deadPort = 0;
  int closed = LoopbackListener(deadPort);
  close(closed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepResetComm();
    log_.clear();
    SecondaryTable(deadPort);
    Rep().Header.FailTime = 20;
    Rep().OwnHostIndex = c.ownIndex;
    RepCommTable& table = RepComm();
    RepCommEntry& primary = table.Entries[c.ownIndex == 0 ? 1 : 0];
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(RepSizeBuffers(b_, kRepCommBufferSize), 1);
    primary.Socket = sv[0];
    primary.Flags |= kRepCommConnected | kRepCommAttached;
    table.Primary = &primary;
    b_.Socket = sv[1];
    b_.Flags = kRepCommConnected;
    Bytes logoff(8);
    MutableByteView(logoff.data(), logoff.size()).PutU32(0, 8);
    MutableByteView(logoff.data(), logoff.size()).PutU32(4, c.code);
    Put(b_, logoff);
    ASSERT_EQ(RepSend(b_), 1);
    Process().replicationState.store(5);
    EXPECT_EQ(RepSecondaryLoop(), 1);
    EXPECT_EQ(Process().quit.load(), 0);
    close(b_.Socket);
    b_.Socket = -1;
  }
}

}  // namespace
}  // namespace talfm
