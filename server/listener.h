// The logon listener: the main task's second life after start-up.
//
// LogonTask owns the server's port. It accepts connections one at a time, greets each with MsgOk, receives exactly
// one message and acts on its code: start a child task for a client (which then owns the socket), carry out a
// server command, hand a replication peer to the replicator, park a reconnecting client, or hand an admin client to
// the admin interface. It also runs the shutdown wait.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/task_locals.h"
#include "fileio/bytes.h"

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
  // The server ends because it could not serve (no address or socket, replication start, too many failures of
  // accept or of the greeting): the program's exit status is then 1.
  bool endedByFailure = false;
  std::atomic<uint8_t> substitutionOff{0};  // FM_RUNSUBSTITUTE "off" (hello capability 0x10000)
  bool replicatorStarted = false;
  bool replicatorFailed = false;  // the replicator's start failed: the server exits with 1
  bool adminOnMainPort = false;  // admin logons are taken on the main port
};

class PendingLogons;
// The greeted connections of the listener that wait for their first message.
PendingLogons& ListenerPending();

ListenerState& Listener();

// What the listener reaches of the parts that stand above the server: the replicator and the admin logon of the
// main port. The program sets them before it runs the server; unset, no replicator starts and admin logons on the
// main port are refused.
struct ListenerPlugins {
  bool (*startReplicator)(uint8_t role, bool bypass) = nullptr;  // true when it started (texts told)
  void (*stopReplicator)(uint32_t code) = nullptr;                // waits until it has ended
  int (*postPeer)(uint32_t code, int socket, ByteView message) = nullptr;  // 0: the replicator owns the socket
  bool (*mainPortAdminEnabled)() = nullptr;
  int (*startMainPortAdmin)(ByteView message, int socket) = nullptr;  // owns the socket from the call on
};
ListenerPlugins& GetListenerPlugins();

// Pauses of the listener. The defaults are those of the server; only the test build of the programs shortens them.
struct ListenerDelays {
  unsigned startPauseMs = 4000;    // before the watchdog starts and the first connection is greeted
  unsigned commandPauseMs = 1000;  // after a shutdown-family answer
  unsigned endPauseMs = 1000;      // each of the two pauses of the end
  unsigned childWaitMs = 1000;     // period of the end's wait for the children
  unsigned childWaitChecks = 60;   // most periods of that wait
  unsigned acceptWaitMs = 2000;    // period of the accept wait (one shutdown tick period)
};
ListenerDelays& GetListenerDelays();

// The short pauses and periods of the test build (talfm-test, talfm-fork-test): the listener's, the receive
// checks', recovery's and the watchdog's. The server programs never call it.
void UseShortTestTimings();

// Serves the port until the server is to end.
void LogonTask(int bypass);

// 1 listening, 0 failed (texts logged, and printed when print is 1).
int CreateLogonSocket(int print);

// Greeted connections whose first message has not come yet. The listener waits for all of them and for new
// connections at once (one event set holds them and the listening socket, so a wait costs the same however many
// are pending), so a client that says nothing delays nobody else; each is dropped when it has waited for its first
// message as long as a receive may.
// What the listener's wait brought: a connection accepted (socket, or -1 on an accept failure or a wait that ended
// on a stop condition, errno 0 then), or a pending connection whose first message is there (socket; it is taken
// off the pending list).
enum class LogonEvent { kAccepted, kFirstMessage };

class PendingLogons {
 public:
  PendingLogons() = default;
  PendingLogons(const PendingLogons&) = delete;
  PendingLogons& operator=(const PendingLogons&) = delete;
  ~PendingLogons() { CloseAll(); }

  // Adds a greeted connection (now: the monotonic milliseconds of its greeting). False when it cannot be watched
  // (the caller closes it).
  bool Add(int socket, int64_t nowMs);
  size_t Size() const { return live_.size(); }
  // Closes every pending connection and the event set.
  void CloseAll();
  // In a forked task: closes this process's copies of the pending connections and of the event set, which stay the
  // listener's.
  void DropCopies() { CloseAll(); }

 private:
  friend LogonEvent WaitForLogonEvent(int, PendingLogons&, int&);
  struct Entry {
    int socket;
    uint32_t number;  // the entry's number: a socket number reused later is another entry
    int64_t greetedAtMs;
  };
  bool Watch(int listenSocket, bool accepting);
  void Take(int socket);  // off the list (the socket stays open)
  bool IsPending(int socket, uint32_t number) const;
  void Expire(int64_t nowMs);  // drops those that waited too long
  int64_t OldestLimit() const;  // when the oldest one's wait ends; INT64_MAX when none

  int events_ = -1;           // the event set
  int watchedListen_ = -1;    // the listening socket in the set
  bool listenArmed_ = false;  // the set reports new connections
  uint32_t next_ = 1;
  std::deque<Entry> order_;                    // oldest first; taken entries stay until they reach the front
  std::unordered_map<int, uint32_t> live_;     // pending socket -> its entry's number
  std::vector<struct epoll_event> ready_;      // what the last wait reported and is not served yet
  size_t readyAt_ = 0;
};

LogonEvent WaitForLogonEvent(int listener, PendingLogons& pending, int& socket);

// Receives the first message of a connection into the main task's MessageBuffer: 1 ready, 0 not.
int FetchFirstSockMsg(ClientConnection& connection);

// Starts a detached child task on the connection; 0 started, else the thread error. The child gets a start record
// of its own, so the listener goes on at once; the child's place in the active child count is taken by the caller
// before the start (TakeChildStartPlace).
int StartChildThread(ClientConnection& connection, uint8_t byteSwap, int unused, uint32_t adminSlot,
                     uint32_t clientVersion);

// Starts the thread that keeps child threads ready for StartChildThread (talfm; once per process).
void StartReadyChildThreads();

// Writes the debug dump file "talfmdebug.txt".
void DumpDebugInfo();

// End of the child hand-over mutexes. The mutexes live as long as the process, since a child may still hold one.
void DestroyChildMutexes();

}  // namespace talfm
