// The logon listener: the main task's second life after start-up.
//
// LogonTask owns the server's port. It accepts connections one at a time, greets each with MsgOk, receives exactly
// one message and acts on its code: start a child task for a client (which then owns the socket), carry out a
// server command, hand a replication peer to the replicator, park a reconnecting client, or hand an admin client to
// the admin interface. It also runs the shutdown wait.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "server/task_locals.h"

namespace talfm {

// First-message codes the listener knows besides the control commands of entry.h.
constexpr uint32_t kMsgStartChild = 0x5002;
constexpr uint32_t kMsgReconnect = 0x500E;
constexpr uint32_t kMsgRepAttach = 0x6022;
constexpr uint32_t kMsgRepProbe = 0x6023;
constexpr uint32_t kMsgAdminLogon = 0xFA1;

constexpr uint32_t kStartChildLength = 60;
constexpr uint32_t kOldestClientVersion = 9001;
constexpr uint32_t kNewestClientVersion = 9106;

// LogonRefusalReason: word 4 of the listener's refusal.
enum LogonRefusalReason : uint32_t {
  kRefuseChildNotStarted = 2,
  kRefuseUnknownCommand = 4,
  kRefuseMaxConnections = 11,
  kRefuseClientVersion = 12,
  kRefusePaused = 15,
  kRefuseShutdown = 17,
  kRefuseWaitingSecondary = 18,
  kRefuseReplication = 19,
};

// Listener state byte (written into crash logs).
enum ListenerStage : uint8_t {
  kListenerReady = 1,
  kListenerAccepting = 2,
  kListenerAccepted = 3,
  kListenerGreeted = 4,
  kListenerReceiving = 5,
  kListenerActing = 20,
  kListenerClosing = 30,
  kListenerWaitingChildren = 31,
  kListenerEnded = 32,
};

// What a new child copies at its start.
struct ChildStartRecord {
  uint8_t byteSwap = 0;
  int32_t socket = -1;
  uint32_t adminSlot = 0;
  uint32_t clientVersion = 0;
};

// Process state owned by the listener.
struct ListenerState {
  int listenSocket = -1;
  sockaddr_in address{};  // the listener's address (the replicator reads it)
  std::atomic<uint8_t> stage{0};
  std::atomic<int64_t> heartbeat{0};      // time of the last greeting (seconds), read by the watchdog
  std::atomic<uint8_t> watchdogClosed{0};  // the watchdog closed the listening socket
  uint32_t shutdownTicks = 0;
  uint32_t replicationStopCode = 1;  // 1 plain, 24 "all", 25 "xfer"
  uint32_t failureCount = 0;
  std::atomic<uint8_t> substitutionOff{0};  // FM_RUNSUBSTITUTE "off" (hello capability 0x10000)
  bool replicatorStarted = false;
  bool replicatorFailed = false;  // the replicator's start failed: the server exits with 1
  bool adminOnMainPort = false;  // admin logons are taken on the main port
  // Child hand-over: the record, the started flag and the child's thread.
  ChildStartRecord startRecord;
  std::atomic<uint8_t> childStarted{0};
  std::atomic<uint8_t> childThreadStored{0};
};
ListenerState& Listener();

// Pauses of the listener. The defaults are those of the server; tests shorten them (TALFM_TEST_DELAYS=short in the
// environment of the test's server process).
struct ListenerDelays {
  unsigned startPauseMs = 4000;    // before the watchdog starts and the first connection is greeted
  unsigned commandPauseMs = 1000;  // after a shutdown-family answer
  unsigned endPauseMs = 1000;      // each of the two pauses of the end
  unsigned childWaitMs = 1000;     // period of the end's wait for the children
  unsigned childWaitChecks = 60;   // most periods of that wait
  unsigned acceptWaitMs = 2000;    // period of the accept wait (one shutdown tick period)
};
ListenerDelays& GetListenerDelays();

// Serves the port until the server is to end.
void LogonTask(int bypass);

// 1 listening, 0 failed (texts logged, and printed when print is 1).
int CreateLogonSocket(int print);

// The accepted socket, or -1 (nothing accepted: time-out with a stop condition, select failure).
int AcceptWithWait(int listener, sockaddr_in* address, socklen_t* length);

// Receives the first message of a connection into the main task's MessageBuffer: 1 ready, 0 not.
int FetchFirstSockMsg(ClientConnection& connection);

// Starts a detached child task on the connection; 0 started, else the thread error.
int StartChildThread(ClientConnection& connection, uint8_t byteSwap, int unused, uint32_t adminSlot,
                     uint32_t clientVersion);

// Writes the debug dump file "talfmdebug.txt".
void DumpDebugInfo();

// End of the child hand-over mutexes. The mutexes live as long as the process, since a child may still hold one.
void DestroyChildMutexes();

// True when the peer of an accepted socket is on this host: a loopback address or the connection's own local
// address. Control commands are carried out only for such a peer.
bool PeerIsLocal(int socket);

}  // namespace talfm
