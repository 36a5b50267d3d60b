// Connections of the replicator: the communication table of host entries, the framing of replication messages
// (LZO compression and the replication cipher), the replication listener, the attach handshake of a secondary, the
// probe for another primary and the matching of incoming connections to host entries.
//
// Framing: word 0 of a message is its length (bits 0-23) with 0x40000000 (replication) and 0x10000000 (compressed),
// word 1 its code; all words are little-endian u32. Everything after word 0 travels enciphered with the replication
// key, so a peer that holds another key produces codes that match nothing and is closed.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/key_context.h"
#include "fileio/bytes.h"
#include "replication/rep_types.h"

namespace talfm {

struct QueueRecord;

// Message codes.
enum RepMsgCode : uint32_t {
  kMsgRepSecondaryFound = 0x6003,
  kMsgRepGreeting = 0x6004,
  kMsgRepKeepalive = 0x6005,
  kMsgRepControlRestart = 0x6007,
  kMsgRepControlNext = 0x6008,
  kMsgRepControlChunk = 0x6009,
  kMsgRepStatus = 0x600A,
  kMsgRepWhoOk = 0x600B,
  kMsgRepCapabilities = 0x600C,
  kMsgRepAccept = 0x600D,
  kMsgRepBackupFound = 0x600E,
  kMsgRepDigestRequest = 0x6010,
  kMsgRepDigests = 0x6011,
  kMsgRepBlockRequest = 0x6012,
  kMsgRepBlockData = 0x6013,
  kMsgRepFileInfoRequest = 0x6014,
  kMsgRepFileInfo = 0x6015,
  kMsgRepDirInfoRequest = 0x6016,
  kMsgRepDirInfo = 0x6017,
  kMsgRepReady = 0x6020,
  kMsgRepBatch = 0x6021,
  kMsgRepAttachCode = 0x6022,
  kMsgRepProbeCode = 0x6023,
  kMsgRepLogoff = 0x6030,
  kMsgRepPrimaryFound = 0x6031,
  kMsgRepLogoffTerminate = 0x6032,
  kMsgRepLogoffTakeover = 0x6033,
};

// Flags of a communication entry.
constexpr uint32_t kRepCommConnected = 1;
constexpr uint32_t kRepCommAttached = 2;
constexpr uint32_t kRepCommReady = 4;
constexpr uint32_t kRepCommMore = 8;
constexpr uint32_t kRepCommDynamic = 16;
constexpr uint32_t kRepCommPing = 32;
constexpr uint32_t kRepCommHandshake = 64;  // an attach waits for the peer's capabilities
constexpr uint32_t kRepCommSynced = 128;    // primary side: the secondary asked for batches after its catch-up

// Flags of 0x600C and 0x600D.
constexpr uint32_t kRepCapBackup = 1;  // 0x600C: the sender is a backup; 0x600D: a dynamic slot was given
constexpr uint32_t kRepCapFullInfo = 2;
constexpr uint32_t kRepCapTransactional = 4;

constexpr uint32_t kRepCommBufferSize = 67948;
constexpr uint16_t kRepDefaultPort = 3934;
constexpr uint32_t kRepScratchIndex = kRepMaxHosts;
// Result of an attach that the primary refused (0x6003 after the capabilities).
constexpr int kRepAttachRefused = 61;

struct RepCommEntry {
  RepCommEntry* Next = nullptr;  // attached list (primary side)
  int Socket = -1;
  uint32_t Flags = 0;
  uint32_t BufferSize = 0;
  std::vector<uint8_t> Message;
  std::vector<uint8_t> Work;
  sockaddr_in Address{};
  uint32_t LastActivity = 0;
  uint32_t HandshakeSince = 0;
  uint32_t JournalPosition = 0;  // ring slot of the next entry this secondary needs
  // Primary side, 64-bit journal sequences: the end of what was sent to this secondary, and of what it has
  // acknowledged (by asking for more after it).
  uint64_t SentThrough = 0;
  uint64_t AckedThrough = 0;
  uint32_t ControlOffset = 0;
  int ControlCopy = -1;  // the control file as it was when this secondary asked for it (a stable copy to read)
  char PeerId[kRepPeerIdLength] = {};
  std::string Port;
  std::string Host;
  uint32_t Index = 0;               // place in the table (kRepScratchIndex for the scratch entry)
  const KeyContext* Keys = nullptr;  // null: the replication key context

  // Length and code of the message in the buffer (0 when the buffer holds less than 8 bytes).
  uint32_t MsgLength() const;
  uint32_t MsgCode() const;
  ByteView Msg() const { return ByteView(Message.data(), std::min<size_t>(MsgLength(), Message.size())); }
  MutableByteView Buffer() { return MutableByteView(Message.data(), Message.size()); }
};

// A connection to the replication listener whose first message has not arrived yet.
struct RepPendingPeer {
  int Socket = -1;
  uint32_t Since = 0;
};
constexpr size_t kRepMaxPendingPeers = 16;

struct RepCommTable {
  std::array<RepCommEntry, kRepMaxHosts> Entries;
  RepCommEntry Scratch;
  uint32_t HostCount = 0;
  RepCommEntry* Attached = nullptr;
  uint32_t AttachedCount = 0;
  RepCommEntry* Primary = nullptr;
  bool DynamicSlotInUse = false;
  uint32_t SlotIndex = 0;  // index of the last matched incoming connection
  int Listener = -1;
  std::vector<RepPendingPeer> Pending;

  // Replicator settings and state that the connections use.
  bool DebugComm = false;
  bool OwnKey = false;  // PUBLIC names a replication key other than the built-in one
  bool Backup = false;
  bool TransactionalIo = true;
  bool TransactionalApply = false;
  bool CleanStop = true;
  int RecvTimeoutMs = 20000;
  int ProbeAnswerSleepMs = 5000;
  uint32_t AttachAttemptTime = 0;
  uint32_t TakeOverTimer = 0;
  uint64_t SentTotal = 0;
  uint64_t ReceivedTotal = 0;
  std::string OwnPeerId;  // empty: the peer id of the own host entry
};

RepCommTable& RepComm();
// Closes every connection and the listener and clears the table.
void RepResetComm();

// Seconds of the replicator's clock (time(nullptr) unless a test sets another clock; an empty function ends it).
uint32_t RepNow();
void SetRepClock(std::function<uint32_t()> clock);

// This server's 7-character peer id: [replication] PEER_ID when set, else the own host entry's.
void RepOwnPeerId(char out[kRepPeerIdLength]);

int RepSizeBuffers(RepCommEntry& entry, uint32_t size);
int RepSend(RepCommEntry& entry);
int RepRecv(RepCommEntry& entry);
// One receive after waiting at most timeoutMs for data: bytes, 0 on time-out or when the peer closed, -1 on error.
ssize_t RepRecvTimeout(int socket, uint8_t* buffer, size_t length, int timeoutMs);
int RepPoll(RepCommEntry& entry);
void RepCloseConn(RepCommEntry& entry, uint32_t code);
void RepCommError(RepCommEntry& entry, int number);
// 0 when no VALIDATE_ADDR is set or it answered; 1 when the ping failed (the server is then being shut down).
int RepPingVerify();
void RepWakeListener();
int RepOpenListener();
// Closes the replication listener and the peers accepted on it that have not been served: a stopping replicator
// takes no peer on, so that a secondary taking over does not wait for this one.
void RepCloseListener();
int RepMakeCommTable(bool fromConfig);
int RepConnect(RepCommEntry& entry, bool announce);
// Sends the 8-byte message {8, code}.
int RepSendShort(RepCommEntry& entry, uint32_t code);

// The socket that a peer record handed over from the client port (queue types 3 and 22) carries in its first word;
// false when the record is too short to hold one.
bool RepRecordSocket(const QueueRecord& record, int& socket);

// Attaches to the primary entry (host entry 0 when none is set). A primary that refuses the attach or lacks the
// full information shuts this server down, unless quitOnRefusal is false (a take-over test tries again later).
int RepAttachToPrimary(bool announce, bool quitOnRefusal = true);
int RepProbePrimary(uint32_t hostIndex);
RepCommEntry* RepMatchIncoming(const char peerId[kRepPeerIdLength], int socket, bool claimDynamic);
// Answers an attach with 0x600B; the attach ends in RepFinishAccept when the peer's capabilities have arrived.
void RepAcceptSecondary(RepCommEntry* entry, QueueRecord* record);
void RepFinishAccept(RepCommEntry& entry);
void RepAnswerProbe(RepCommEntry* entry, QueueRecord* record);
// Accepts connections on the replication listener and serves the peers that have sent a whole message; never waits
// for a peer: one that sends nothing within the receive time-out is closed.
void RepPollListener();

int RepSetPublicKey(const char* text);

// Sleeps ms milliseconds (nothing for 0 or less): the replicator's pauses.
void RepSleepMs(int ms);

}  // namespace talfm
