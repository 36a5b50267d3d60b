// The replicator task's life: its start request, the role decision, the secondary's state machine, the stop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/bytes.h"

namespace talfm {

// Start request types posted by the logon task, and the reply to a stop.
enum RepStartType : uint32_t {
  kRepStartPrimary = 2,
  kRepStartSecondary = 8,
  kRepStartPrimaryBypass = 10,
  kRepStartBackup = 11,
  kRepStartSecondaryBypass = 23,
};
constexpr uint32_t kRepStopReply = 9;

// Results of a start (the type of the reply record).
enum RepStartResult : uint32_t {
  kRepStarted = 14,
  kRepNoControlFile = 12,
  kRepNotTerminated = 15,
  kRepCorruptControl = 16,
  kRepBadCommData = 17,
  kRepOtherPrimary = 21,
  kRepNoValidatePing = 34,
  kRepNoSetUp = 36,
};

// The body of the replicator task (RepQueueCreate's entry).
void RepThreadEntry();
void RepMain();
uint32_t RepDecidePrimary(uint32_t& type);
uint32_t RepDecideSecondary(uint32_t& type);
int RepSecondaryStart();
int RepSecondaryLoop();
// With the take-over timer run out (FAIL_TIME): 1 when this secondary must become primary (the primary does not
// answer, VALIDATE_ADDR does, and no host before this one runs as primary or is left to take over), else 0.
int RepTakeOverTest();

// The logon task's side: starts the replicator for the configured role and waits for its result. The text of a
// failure is logged and printed; false when the server must not go on.
bool RepStartFromLogon(uint8_t role, bool bypass);
// Stops a started replicator with the stop code (1, 24, 25) and waits for its end.
void RepStopFromLogon(uint32_t code);

// Queue types of a replication peer that arrived on the client port; the record's data is {u32 socket, the 11
// message bytes after word 0: the code and the peer's 7-character id}.
constexpr uint32_t kRepQueuePeerAttach = 3;
constexpr uint32_t kRepQueuePeerProbe = 22;
constexpr size_t kRepPeerMessageLength = 15;
// Hands an attach (0x6022) or probe (0x6023) received on the client port to the replicator, which then owns the
// socket: 0 posted; -1 when the message is not a whole attach or probe or cannot be posted (the socket stays the
// caller's).
int RepPostPeerFromLogon(uint32_t code, int socket, ByteView message);

}  // namespace talfm
