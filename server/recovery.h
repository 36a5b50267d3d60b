// Reconnect recovery and the listener watchdog.
//
// A client whose connection broke opens a new one and sends MsgReconnect (0x500E) as its first message: words 3-4
// name its session (task id, start time, as sent in the hello), word 5 is the sequence number of the last reply it
// received, word 6 that of the last request it sent. The listener parks the new socket; the session's child, waiting
// in its receive after the failure, takes the socket whose identity equals its own reconnect identity, tells the
// client what was lost (MsgReconnectStatus 0x500F) and goes on with the same open files, locks and transaction.
//
// The watchdog closes the listening socket when no client has been greeted for FM_WATCHDOG minutes; the listener
// then makes a new one.
#pragma once

#include <cstdint>

namespace talfm {

constexpr uint32_t kMsgReconnectStatus = 0x500F;
constexpr uint32_t kMsgReconnectStatusLength = 16;
constexpr uint32_t kMsgReconnectLength = 28;  // words 0-6

// Word 3 of MsgReconnectStatus.
enum ReconnectStatus : uint32_t {
  kNothingLost = 0,
  kClientMessageLost = 1,  // the client sends its last message again
  kServerReplyLost = 2,    // the server sends its last reply again
};

// Waits of recovery and of the watchdog. The defaults are the server's; only the test build of the programs
// shortens them (UseShortTestTimings).
struct RecoveryDelays {
  uint32_t parkedLifetimeSeconds = 181;  // a parked socket of this age is dropped
  unsigned lookPauseMs = 1000;           // between two looks of a waiting child for its parked socket
  unsigned watchdogCheckMs = 10000;      // period of the watchdog
  uint32_t watchdogMinuteSeconds = 60;   // seconds of one FM_WATCHDOG minute
  unsigned faultChildCheckMs = 1000;     // period of the main fault handler's wait for the children
  unsigned faultEndPauseMs = 2000;       // pause before the server ends after a fault of the main task
};
RecoveryDelays& GetRecoveryDelays();

// Whether a reconnecting client can be given back its session: in talfm yes; in talfm-fork no (the listener cannot
// hand a socket to a running child process), so sessions there carry no identity and a 0x500E is closed.
bool RecoveryResumesConnections();

// The listener's action for 0x500E: parks the connection (the main task's MessageBuffer holds the message) for its
// old child. The socket belongs to recovery from then on; without memory, or for a message too short to carry the
// sequence words, it is closed abortively. At most FM_MAXCONNECTIONS sockets are parked: the oldest are dropped.
void ParkReconnectSocket(int socket);

// 1 when recovery is on for the caller and a parked socket names its reconnect identity. A working connection is
// never given up for a parked one: only a child whose connection failed (a send or receive error, the peer's close,
// or the keepalive running out) takes its parked socket, through RecoverChildConnection.
int IsParked();

// Called by the child's send and receive when its connection failed: closes the broken socket and waits (at most
// KeepaliveSeconds) for its client's new connection. 1 resumed on the new socket (stored in the task's connection
// and in newSocket), 0 not.
int RecoverChildConnection(int* newSocket);

// Drop the parked sockets that may not wait longer (server stopping, 181 seconds old, or the caller's own when it is
// to stop). The second one logs each drop; the listener uses it.
void ExpireParkedSockets();
void AbortParkedSockets();
// Number of parked sockets (for the tests).
int ParkedSocketCount();

// Reads FM_WATCHDOG (minutes) and starts the watchdog thread when it is 1 or more.
void StartWatchdog();

// Session identity of a child: two random words, written into the hello being built in the MessageBuffer (words 7
// and 8); with RecoveryEnabled it is also the reconnect identity. The start time is kept in SessionStartTime.
void SetTaskIdentity();
// Two words from the system's random source, never both 0.
void MakeSessionIdentity(uint32_t identity[2]);

// Plugs reconnect recovery into the transport (resume after a failed send or receive).
void InstallRecoveryHooks();

}  // namespace talfm
