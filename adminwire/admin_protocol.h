// The admin wire protocol: admin framing, the admin logon listener, the admin children and the stop client.
//
// Admin frames use the word layout of client frames in the server's own byte order (never converted): word 0 the
// length (bits 0-23, 0x10000000 when compressed), word 1 the code. A compressed frame is word 0 = 0x10000000 +
// (L + 4) followed by the LZO1X-1 compression of bytes 4 to N-1 of the message. Bytes 4 to the end of every frame
// are enciphered with the task's admin KeyContext.
//
// Admin clients reach an admin child either through the admin logon listener (ADMIN_HOSTNAME, ADMIN_PORTNUM) or
// through the main port (admin logon 0xFA1, handed over by AdmStartMainPortChild). The child checks the peer's
// address and the admin user key, greets with MsgAdmHello and then serves queries, commands, buffer requests and
// identification messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "admin/admin_task.h"
#include "fileio/bytes.h"

namespace talfm {

// Admin message codes.
enum AdminMessageCode : uint32_t {
  kMsgAdmStartChild = 4001,
  kMsgAdmHello = 4002,
  kMsgAdmQuery = 4003,
  kMsgAdmData = 4004,
  kMsgAdmOk = 4005,
  kMsgAdmError = 4006,
  kMsgAdmEnd = 4007,
  kMsgAdmCommand = 4008,
  kMsgAdmBufferSize = 4009,
  kMsgAdmLogonStop = 4010,
  kMsgAdmClientId = 4011,
};

// Word 2 of MsgAdmError.
enum AdminErrorNumber : uint32_t {
  kAdmErrDecompress = 1,
  kAdmErrNoMemory = 3,
  kAdmErrNotLogon = 8,
};

constexpr uint32_t kAdmFrameCompressed = 0x10000000;
constexpr uint32_t kAdmLengthMask = 0x00FFFFFF;
constexpr uint32_t kAdmHelloLength = 48;
constexpr uint32_t kAdmHelloWord2 = 9106;
constexpr int32_t kAdmHelloWord3 = -9107;
constexpr size_t kAdmInitialBufferSize = 20488;  // 21504 after rounding
// Largest admin buffer: a frame's length has 24 bits.
constexpr size_t kAdmMaxBufferSize = 0x01000000;
constexpr uint16_t kAdmDefaultPort = 52101;
constexpr size_t kAdmClientIdTextOffset = 56;

// --- Admin task buffers (per task) ---

// Gives the task a message buffer of size rounded up to a multiple of 1024 (at least 1024) and a compression buffer
// to match. 1, or 0 when size is above kAdmMaxBufferSize or there is no memory (the old buffers stay then).
int AdmAllocBuffers(size_t size);
void AdmFreeBuffers();
// The task's admin message buffer (its size is the admin buffer size).
MutableByteView AdmMessage();

// --- Framing ---

// Packs the message in the admin buffer (its length in word 0) in place when compression makes it shorter. The
// frame's length; 0 when the message does not fit its buffer.
size_t AdmCompress();
// Unpacks a received compressed frame in the admin buffer. On failure the buffer holds MsgAdmError 1.
void AdmDecompress();
// Marks the task's connection failed and logs the error.
void AdmSocketError(int number, int type);

// Sends the message in the admin buffer. 1, or 0 when the connection had failed or the send fails.
int AdmSend(int socket);
// Builds {length, code, words...} in the admin buffer and sends it.
int AdmSendShort(int socket, uint32_t length, uint32_t code, uint32_t word2 = 0);
// Receives one frame into the admin buffer (deciphered, unpacked). guardedWait as for ChildReceive. 1, or 0: the
// connection failed (recorded), a frame too long for the buffer (skipped, nothing recorded) or a failed connection
// before the call.
int AdmRecv(int socket, int guardedWait);
// The listener's receive: one receive of at most 10 seconds that must bring the whole frame. 1 or 0.
int FetchSockMsg(int socket);

// --- Tasks ---

// Starts the admin logon listener as a detached thread: 0 or the thread error. The AdminTaskHooks logon start.
int AdmLogonStart();
// The stop client: ends a running admin logon listener. The AdminTaskHooks logon stop; also admin command 7.
void AdmLogonStop();
// Starts an admin child on the socket (which it then owns): 0 or the thread error.
int AdmChildStart(int socket, uint32_t clientVersion, uint32_t slot, uint64_t adminUserKey);
// An admin logon (0xFA1) received on the main port: the message (word 2 the client's version, words 4 and 5 the
// admin user key) and the accepted socket, which the admin child owns from now on (closed when it cannot start).
// 0 started, else an error number.
int AdmStartMainPortChild(ByteView message, int socket);
// True when admin logons are taken on the main port: the admin interface runs, ADMIN_MAINLOGON is not "off" and
// ADMIN_PUBLIC was valid (the main task's admin KeyContext deciphers the logon).
bool AdmMainPortLogonEnabled();
// Called on the main task by AdmStartup: loads the main task's admin KeyContext for admin logons on the main port;
// an invalid ADMIN_PUBLIC turns them off.
void AdmPrepareMainPortLogon();

// The hooks of the admin main task: the listener, the query and the command handlers.
AdminTaskHooks AdmProtocolHooks();

// Listener and child pauses; tests shorten them.
struct AdminProtocolDelays {
  unsigned idleSleepMs = 1000;     // after more than 100 turns without a frame
  unsigned acceptPollMs = 500;     // the listener's checks between connections
  unsigned stopClientWaitMs = 10000;
};
AdminProtocolDelays& GetAdminProtocolDelays();
// The short pauses of the test build of the programs.
void UseShortAdminTimings();

// Puts the admin protocol in the admin main task's hooks and the listener's main-port logon: the programs call it
// before the server starts.
void InstallAdminProtocol();

}  // namespace talfm
