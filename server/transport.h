// Message framing, compression and socket I/O of the client links.
//
// Every message travels in one frame. Word 0 of a frame carries its length (bits 0-23) and the transport flags; a
// frame may be LZO1X-1 compressed, and everything after word 0 may be enciphered with the connection's KeyContext.
// Frame forms (N = message length, L = compressed length):
//   plain       word 0 = N                       then bytes 4..N-1 of the message
//   compressed  word 0 = 0x10000000 + (L + 8)    word 1 = N, from byte 8 the compression of message bytes 4..N-1
//   sealed      word 0 = 0x08000000 + (L + 4)    from byte 4 the compression of message bytes 4..N-1 (admin key)
// A frame is compressed first and enciphered second; received frames are deciphered first and decompressed second.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/task_locals.h"
#include "fileio/bytes.h"

namespace talfm {

constexpr size_t kMessageHeaderSize = 16;

// Bits of word 0.
constexpr uint32_t kFrameLengthMask = 0x00FFFFFF;
constexpr uint32_t kFrameSequenceMask = 0x03000000;
constexpr unsigned kFrameSequenceShift = 24;
constexpr uint32_t kFrameSealed = 0x08000000;
constexpr uint32_t kFrameCompressed = 0x10000000;
constexpr uint32_t kFrameReplication = 0x40000000;

// SocketErrorNumber values of the transport (besides errno values).
constexpr int32_t kSockErrPeerClosed = 10057;
constexpr int32_t kSockErrFrameTooLong = 99990;
constexpr int32_t kSockErrBulkTooLong = 99996;
constexpr int32_t kSockErrPlainTooLong = 99997;
constexpr int32_t kSockErrSealedTooLong = 99998;
constexpr int32_t kSockErrUnpack = 99999;

// SocketFailureType values.
enum SocketFailureType : int32_t {
  kFailSize = 0,         // size or decompression failure
  kFailBulkRecv = 1,     // bulk-block receive error (and bulk block too long)
  kFailMsgRecv = 2,      // message receive error
  kFailSend = 3,         // send error
  kFailBulkClosed = 10,  // bulk block: peer closed
  kFailMsgClosed = 20,   // message: peer closed or a stop condition ended the wait
};

// Results of UnpackClientMsg besides 0 and the decompressor's (negative) errors.
constexpr int kUnpackTooLong = -99;
constexpr int kUnpackBadFrame = -98;  // too short for its form, or a length word that the data does not match

// Calls into the parts of the server that the transport serves but does not own (reconnect recovery, multi-file
// locks, the admin data set). Unset hooks mean "no" and "nothing to do". Set once at start-up.
struct TransportHooks {
  // A send failed: true when a new connection of the same client took over (recovery resends the kept reply).
  bool (*ResumeAfterSendFailure)() = nullptr;
  // The task holds a multi-file lock.
  bool (*HoldsMultiFileLock)() = nullptr;
  // Admin data set: the task's traffic counters changed; bytes to add to the task's byte total; a receive wait
  // starts; a two-second check passed without data.
  void (*PostTraffic)() = nullptr;
  void (*AddAdminBytes)(uint32_t bytes, bool sent) = nullptr;
  void (*PostIdleStart)() = nullptr;
  void (*PostIdleTime)() = nullptr;
};
TransportHooks& GetTransportHooks();

// Interval of the stop checks of a guarded receive (2000 ms). Tests make it short.
void SetReceiveCheckInterval(int milliseconds);
int ReceiveCheckInterval();

// LZO1X-1 compression of n bytes into dst (room bytes). When room is below the compressor's worst case, the task's
// CompressBuffer takes the output and it is copied back: -5 when it does not fit. 0 or an LZO error (negative);
// outLength is the compressed length. Fails when the LZO library's initialisation check failed.
int MsgCompress(const uint8_t* src, size_t n, uint8_t* dst, size_t room, size_t& outLength);
// Safe LZO1X decompression: never writes more than room bytes. 0 or an LZO error.
int MsgDecompress(const uint8_t* src, size_t n, uint8_t* dst, size_t room, size_t& outLength);
// Room that LZO1X-1 may need for n input bytes.
constexpr size_t CompressBound(size_t n) { return n + n / 16 + 64 + 3; }

// Makes the task's WorkBuffer at least length bytes (compressed: room for a compressed frame of a length-byte
// message). The old content is not kept. 0, or -1 when there is no memory (the size is then 0).
// The work buffer a frame of length bytes asks for (compressed: the compressor's worst case from byte 8); its owner
// gives at least that and never less than WorkBufferFloor. GrowRecvBuffer makes the task's buffer so large.
size_t RecvBufferBytes(size_t length, bool compressed);
int GrowRecvBuffer(size_t length, bool compressed);

// The frame to send for the message of length bytes: the compressed form built in the WorkBuffer when the client
// takes compressed replies and it saves at least 8 bytes, else the message itself.
uint8_t* CompressClientMsg(uint8_t* message, size_t length, size_t& outLength);

// Unpacks the received frame (exactly its length word's bytes, deciphered) into the message buffer. Plain: copied
// (nothing to do when the frame lies in the message buffer). Compressed: decompressed from byte 8, word 1 must match
// the decompressed length. Sealed: decompressed from byte 4. Word 0 of the message becomes the message length (of a
// compressed frame: word 1 as received). 0, kUnpackTooLong, kUnpackBadFrame or an LZO error.
int UnpackClientMsg(ByteView frame, std::vector<uint8_t>& message, bool compressed, bool sealed, bool otherOrder,
                    uint32_t maxMessageSize);

// A short message in m: its first length bytes zeroed, then the length in word 0 and the code in word 1. False when
// m is shorter than length (m unchanged).
bool BuildShortMessage(std::vector<uint8_t>& m, uint32_t length, uint32_t code);

// Sends the message in the connection's buffer. 1 sent (or handed to reconnect recovery), 0 failed.
int SendClientMsg(ClientConnection& connection);
// Receives one frame and leaves the message (deciphered, decompressed, in the server's order) in the connection's
// buffer. guardedWait 1: wait with the stop checks of ChildReceive; 0: plain blocking receive. 1 or 0 (the failure
// recorded in the task; a child resumes a broken connection through reconnect recovery itself).
int RecvClientMsg(ClientConnection& connection, int guardedWait);

// One receive of at most length bytes. Bytes received; 0 the peer closed or a stop condition ended the wait; -1.
ssize_t ChildReceive(int socket, uint8_t* buffer, size_t length, int guardedWait);
// One receive after at most timeoutMs of waiting; -1 on time-out, exception, error or EINTR.
ssize_t RecvWithTimeout(int socket, uint8_t* buffer, size_t length, int timeoutMs = 10000);

// Sends the whole frame; with reconnect recovery on, numbers it and keeps a copy of it first. 0 or -1.
int SendAll(int socket, MutableByteView frame);

// Closes with a reset (SO_LINGER on, time 0).
void AbortSocket(int socket);
// Aborts the task's client socket if the task still holds it.
void CloseClientSocket();

// Receives one bulk data block of n data bytes into buffer. 1 or 0.
int RecvRawData(uint8_t* buffer, size_t n);

// Posts a hex dump of the first 500 bytes to the server log: "<address><label><bytes>". With headerFlag 1 the
// first 17 bytes are always shown in hexadecimal, and a logon message's user key is masked.
void DumpMsgHex(const uint8_t* bytes, size_t length, const char* label, int headerFlag);
// The text that DumpMsgHex posts.
std::string FormatMsgHex(const uint8_t* bytes, size_t length, const char* label, int headerFlag);

}  // namespace talfm
