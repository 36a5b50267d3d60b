/*
 * Carries framed, enciphered messages between replicators and runs the handshakes that attach or
 * probe a peer. RepSend packs and enciphers the message built in an entry's buffer, and RepRecv
 * restores an incoming one into that same buffer, so an entry holds one message at a time. The
 * table behind RepComm is the shared state: host entries, a scratch entry for peers not yet
 * identified, pending sockets and the attached list. RepMakeCommTable has to size a host entry's
 * buffers before it can talk. Outgoing work starts in RepConnect; incoming peers advance through
 * repeated calls of RepPollListener.
 */
#include "replication/rep_comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "core/config.h"
#include "core/process_state.h"
#include "core/task_queue.h"
#include "fileio/ini_reader.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_report.h"
#include "server/entry.h"
#include "server/net_util.h"
#include "server/transport.h"

namespace talfm {

// Takes the socket number from the first word of a queue record. The view ends at the smaller of
// the stated length and the real data size, so a record whose length overstates its data is not
// read past its end; with fewer than four bytes the result is false and socket is unchanged.
bool RepRecordSocket(const QueueRecord& record, int& socket) {
  ByteView data(record.data.data(), std::min<size_t>(record.length, record.data.size()));
  uint32_t s = 0;
  if (!data.GetU32(0, s)) return false;
  socket = static_cast<int>(s);
  return true;
}

namespace {

// Replaces the system time in RepNow while set; an empty function brings the system time back.
std::function<uint32_t()> g_clock;

// The low 24 bits of a frame's first word are its length, which includes the four bytes of that
// word itself.
constexpr uint32_t kLengthMask = 0x00FFFFFF;
constexpr uint32_t kFlagBits = 0xFF000000;
// The 4 in the low bits already counts the length word, so adding the packed size completes the
// word: 100 packed bytes give 0x50000068, a frame of 104 bytes.
constexpr uint32_t kCompressedWord0 = 0x50000004;

// An entry without keys of its own uses the shared replication keys; sender and receiver both pick
// their keys here.
const KeyContext& KeysOf(const RepCommEntry& entry) {
  return entry.Keys ? *entry.Keys : ReplicationKeyContext();
}

// Connects s to address within timeoutMs; the socket stays blocking. A peer that does not answer at all (a
// partition, a cut link) would otherwise hold the replicator for the system's connect time-out, minutes.
bool ConnectWithin(int s, const sockaddr_in& address, int timeoutMs) {
  // The original flags are kept so that the last line can put the socket back as it was.
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{s, POLLOUT, 0};
    int ready;
    // An interrupted poll starts again with only the time that is left. The clamp to 0 matters: a
    // negative time-out would make poll wait without limit.
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    // A socket also becomes writable when its connect has failed, so readiness alone proves
    // nothing; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    connected = ready == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  // A socket that cannot be made blocking again counts as not connected, because the send and
  // receive code relies on blocking calls.
  return ::fcntl(s, F_SETFL, flags) == 0 && connected;
}

bool IsDynamicHost(const std::string& host) { return CompareNoCase(host.c_str(), "dynamic") == 0; }

// Ignores a negative socket, so callers can pass an entry that has none. An abortive close goes
// through AbortSocket instead of a plain close.
void CloseSocket(int socket, bool abortive) {
  if (socket < 0) return;
  if (abortive) {
    AbortSocket(socket);
  } else {
    ::close(socket);
  }
}

// Walks the links rather than the entries, so the head and a middle entry are unlinked the same
// way. An entry that is not in the list leaves list and count alone, which lets RepCloseConn call
// this for any entry.
void RemoveAttached(RepCommEntry& entry) {
  RepCommTable& table = RepComm();
  for (RepCommEntry** link = &table.Attached; *link; link = &(*link)->Next) {
    if (*link == &entry) {
      *link = entry.Next;
      if (table.AttachedCount > 0) table.AttachedCount--;
      break;
    }
  }
  entry.Next = nullptr;
}

// Repeats until everything is sent, since send may take only a part. MSG_NOSIGNAL turns a
// connection closed by the peer into an error return instead of a SIGPIPE that could end the
// process.
bool SendAllBytes(int socket, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(socket, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Receives exactly length bytes into buffer: 1, or 0 after the failure was reported (the entry is then closed).
int RecvExactly(RepCommEntry& entry, uint8_t* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    // The time-out applies to each piece, not to the whole message: every arrival starts a new
    // wait.
    ssize_t n = RepRecvTimeout(entry.Socket, buffer + got, length - got, RepComm().RecvTimeoutMs);
    if (n < 0) {
      RepCommError(entry, errno);
      return 0;
    }
    // RepRecvTimeout returns 0 both for a time-out and for an orderly close, so both are reported
    // as a closed peer.
    if (n == 0) {
      RepCommError(entry, kSockErrPeerClosed);
      return 0;
    }
    got += static_cast<size_t>(n);
  }
  return 1;
}

std::string Dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// Reads the peer id of an attach or probe that the main port handed over: {u32 socket, the 11 message bytes after
// word 0}. False when the record is too short (its socket, when it has one, is then closed).
bool RecordPeer(QueueRecord* record, int& socket, char peerId[kRepPeerIdLength]) {
  if (!RepRecordSocket(*record, socket)) return false;
  ByteView data(record->data.data(), std::min<size_t>(record->length, record->data.size()));
  // The socket fills bytes 0 to 3 and the message code bytes 4 to 7, so the peer id starts at 8.
  if (!data.GetBytes(8, peerId, kRepPeerIdLength)) {
    CloseSocket(socket, true);
    return false;
  }
  return true;
}


// Whether a whole message waits on the socket, so that a receive will not wait for the peer: 1 yes (also when the
// length word cannot be followed: the receive then reports it), 0 not yet, -1 the peer closed or the socket failed.
int FrameWaiting(int socket) {
  // FD_SET beyond FD_SETSIZE writes outside the set, hence the range check before any select.
  if (socket < 0 || socket >= FD_SETSIZE) return -1;
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(socket, &readSet);
  timeval wait{0, 0};
  int r = ::select(socket + 1, &readSet, nullptr, nullptr, &wait);
  if (r < 0) return -1;
  if (r == 0) return 0;
  int available = 0;
  if (::ioctl(socket, FIONREAD, &available) != 0) return -1;
  // Readable with nothing to read means the peer has ended the stream.
  if (available <= 0) return -1;
  if (available < 4) return 0;
  uint8_t word[4];
  // Peeking leaves the length word in the stream, where RepRecv expects to find it.
  if (::recv(socket, word, sizeof word, MSG_PEEK) != 4) return -1;
  uint32_t word0 = 0;
  ByteView(word, sizeof word).GetU32(0, word0);
  // Both numbers include the length word: for a 15-byte frame, 8 available bytes give 0 and 15
  // give 1.
  return static_cast<uint32_t>(available) >= (word0 & kLengthMask) ? 1 : 0;
}

// Works in whole seconds and needs more than the limit: with a time-out of 30000 ms, 30 elapsed
// seconds are still in time and 31 are not. The unsigned difference stays right when the counter
// wraps.
bool TimedOut(uint32_t since) {
  return RepNow() - since > static_cast<uint32_t>(RepComm().RecvTimeoutMs / 1000);
}

}  // namespace

void RepSleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Length of the message in the buffer with the flag bits removed, or 0 when the buffer cannot even
// hold a length and a code.
uint32_t RepCommEntry::MsgLength() const {
  uint32_t w = 0;
  if (Message.size() < 8 || !ByteView(Message.data(), Message.size()).GetU32(0, w)) return 0;
  return w & kLengthMask;
}

// Returns 0 when the message is too short to have a code, so a caller comparing codes needs no
// length check first.
uint32_t RepCommEntry::MsgCode() const {
  uint32_t w = 0;
  if (MsgLength() < 8 || !ByteView(Message.data(), Message.size()).GetU32(4, w)) return 0;
  return w;
}

RepCommTable& RepComm() {
  static RepCommTable table;
  return table;
}

// Closes the sockets before the table is overwritten, since their numbers would be lost with it.
// The indexes are then set again because a fresh table does not know its slots, and
// RepFinishAccept sends an entry's index to the peer.
void RepResetComm() {
  RepCommTable& table = RepComm();
  for (RepCommEntry& e : table.Entries) {
    CloseSocket(e.Socket, true);
    if (e.ControlCopy >= 0) ::close(e.ControlCopy);
  }
  CloseSocket(table.Scratch.Socket, true);
  for (const RepPendingPeer& peer : table.Pending) CloseSocket(peer.Socket, true);
  if (table.Listener >= 0) ::close(table.Listener);
  table = RepCommTable{};
  for (uint32_t i = 0; i < kRepMaxHosts; ++i) table.Entries[i].Index = i;
  table.Scratch.Index = kRepScratchIndex;
}

uint32_t RepNow() { return g_clock ? g_clock() : static_cast<uint32_t>(time(nullptr)); }
void SetRepClock(std::function<uint32_t()> clock) { g_clock = std::move(clock); }

// Looks for the id in the table, then in PEER_ID, then in this host's own entry. A shorter id is
// padded with zeros and a longer one cut; if no source has one, the result is all zeros.
void RepOwnPeerId(char out[kRepPeerIdLength]) {
  std::memset(out, 0, kRepPeerIdLength);
  RepCommTable& table = RepComm();
  std::string id = table.OwnPeerId;
  if (id.empty()) {
    if (const char* text = GetReplicationValue("PEER_ID")) id = text;
  }
  if (!id.empty()) {
    std::memcpy(out, id.data(), std::min(id.size(), kRepPeerIdLength));
    return;
  }
  uint32_t own = Rep().OwnHostIndex;
  if (own < kRepMaxHosts) std::memcpy(out, table.Entries[own].PeerId, kRepPeerIdLength);
}

// Rounds up to whole KiB (1025 becomes 2048) and only ever grows. Growing replaces both buffers
// with zeroed ones, so a message already in the entry is lost: size first, then build.
int RepSizeBuffers(RepCommEntry& entry, uint32_t size) {
  size = (size + 1023) / 1024 * 1024;
  if (size <= entry.BufferSize) return 1;
  // The work buffer takes a compressed message: room for the compressor's worst case.
  size_t work = std::max<size_t>(size + size / 64 + 19, CompressBound(size) + 8);
  // Both buffers are allocated before either is swapped in, so a failed allocation leaves the
  // entry with its old, matching pair.
  try {
    std::vector<uint8_t> message(size, 0);
    std::vector<uint8_t> workBuffer(work, 0);
    entry.Message.swap(message);
    entry.Work.swap(workBuffer);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  entry.BufferSize = size;
  return 1;
}

// Sends the message whose length and code already stand in the buffer. A 0 for an unconnected
// entry or a bad length leaves the entry as it is; a failed transmission closes it. Without
// compression the message is enciphered in place, so the buffer cannot be sent a second time and
// must be built anew.
int RepSend(RepCommEntry& entry) {
  if (!(entry.Flags & kRepCommConnected) || entry.Socket < 0) return 0;
  RepCommTable& table = RepComm();
  entry.LastActivity = RepNow();
  uint32_t length = entry.MsgLength();
  uint32_t code = entry.MsgCode();
  if (length < 8 || length > entry.BufferSize || length > entry.Message.size()) return 0;
  if (table.DebugComm) RepLog("Replicator message send 0x%x msgsize: %d", code, static_cast<int>(length));
  uint8_t* frame = entry.Message.data();
  size_t frameLength = length;
  size_t packed = 0;
  // The packed form is used only when it makes the frame shorter. A 200-byte message has 196 bytes
  // to pack; a result of 196 or more goes out uncompressed.
  if (entry.Work.size() > 4 &&
      MsgCompress(entry.Message.data() + 4, length - 4, entry.Work.data() + 4, entry.Work.size() - 4, packed) == 0 &&
      packed + 4 < length) {
    frame = entry.Work.data();
    frameLength = packed + 4;
    MutableByteView(entry.Work.data(), entry.Work.size()).PutU32(0, kCompressedWord0 + static_cast<uint32_t>(packed));
  } else {
    MutableByteView(entry.Message.data(), entry.Message.size()).PutU32(0, length | kFrameReplication);
  }
  table.SentTotal += frameLength;
  // The length word stays in clear, because the receiver needs it to know how much to read before
  // it can decipher.
  SessionCipher(kSessionEncipher, frame + 4, frameLength - 4, KeysOf(entry));
  if (!SendAllBytes(entry.Socket, frame, frameLength)) {
    RepCommError(entry, errno);
    return 0;
  }
  return 1;
}

// Reads one whole frame and leaves it deciphered and unpacked in the buffer, with a first word
// free of flags, so MsgLength and MsgCode work on it directly. Failures while reading or unpacking
// close the entry; a missing connection or buffer only returns 0.
int RepRecv(RepCommEntry& entry) {
  if (!(entry.Flags & kRepCommConnected) || entry.Socket < 0) return 0;
  RepCommTable& table = RepComm();
  entry.LastActivity = RepNow();
  if (entry.Message.size() < 8 || entry.BufferSize < 8) return 0;
  uint8_t* buffer = entry.Message.data();
  if (!RecvExactly(entry, buffer, 4)) return 0;
  uint32_t word0 = 0;
  ByteView(buffer, 4).GetU32(0, word0);
  uint32_t length = word0 & kLengthMask;
  // The length is checked before the rest is read into the buffer, since it comes from the peer.
  if (length > entry.BufferSize || length > entry.Message.size() || length < 8) {
    // Longer than the buffer or too short for a code: the stream cannot be followed any further.
    RepCommError(entry, kSockErrFrameTooLong);
    return 0;
  }
  if (!RecvExactly(entry, buffer + 4, length - 4)) return 0;
  table.ReceivedTotal += length;
  SessionCipher(kSessionDecipher, buffer + 4, length - 4, KeysOf(entry));
  MutableByteView message(buffer, entry.Message.size());
  if (word0 & kFrameCompressed) {
    if (entry.Work.size() < length) {
      RepCommError(entry, kSockErrPeerClosed);
      return 0;
    }
    // Unpacking writes into the message buffer, so the packed bytes are moved to the work buffer
    // first. The output limit leaves room for the length word.
    std::memcpy(entry.Work.data(), buffer, length);
    size_t out = 0;
    int r = MsgDecompress(entry.Work.data() + 4, length - 4, buffer + 4, entry.BufferSize - 4, out);
    // Fewer than four unpacked bytes cannot hold a message code.
    if (r != 0 || out < 4) {
      RepCommError(entry, kSockErrPeerClosed);
      return 0;
    }
    // The word now describes the unpacked message: 100 unpacked bytes give a length of 104.
    message.PutU32(0, static_cast<uint32_t>(out + 4));
  } else {
    message.PutU32(0, length);
  }
  if (table.DebugComm) {
    RepLog("Replicator message recv 0x%x msgsize: %d", entry.MsgCode(), static_cast<int>(entry.MsgLength()));
  }
  return 1;
}

// Returns the number of bytes, 0 for a time-out or a closed peer, or -1 for a failure; callers
// cannot tell the two meanings of 0 apart.
ssize_t RepRecvTimeout(int socket, uint8_t* buffer, size_t length, int timeoutMs) {
  if (socket < 0 || socket >= FD_SETSIZE) return -1;
  fd_set readSet, exceptSet;
  // A signal that interrupts the wait (the server's tasks get them) does not end it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    FD_SET(socket, &readSet);
    FD_SET(socket, &exceptSet);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // select refuses a negative time, so an expired deadline becomes a last look without waiting.
    if (left.count() < 0) left = std::chrono::microseconds(0);
    // Splits the rest into seconds and microseconds: 2500000 becomes 2 s and 500000 µs.
    timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    int r = ::select(socket + 1, &readSet, nullptr, &exceptSet, &wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (FD_ISSET(socket, &exceptSet)) return -1;
    ssize_t n = ::recv(socket, buffer, length, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n;
  }
}

// Asks without waiting whether a receive would find something. A closed connection also counts as
// readable and gives 1; the receive that follows then discovers the close. A failure gives 0 and
// leaves the entry open, after the ping check for entries that have it.
int RepPoll(RepCommEntry& entry) {
  if (entry.Socket < 0 || entry.Socket >= FD_SETSIZE) return 0;
  fd_set readSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&exceptSet);
  FD_SET(entry.Socket, &readSet);
  FD_SET(entry.Socket, &exceptSet);
  timeval wait{0, 0};
  int r = ::select(entry.Socket + 1, &readSet, nullptr, &exceptSet, &wait);
  if (r < 0 || (r > 0 && FD_ISSET(entry.Socket, &exceptSet))) {
    if (entry.Flags & kRepCommPing) RepPingVerify();
    return 0;
  }
  return r > 0 && FD_ISSET(entry.Socket, &readSet) ? 1 : 0;
}

// Builds an 8-byte message of length and code in the entry's buffer, overwriting what was there.
int RepSendShort(RepCommEntry& entry, uint32_t code) {
  MutableByteView out = entry.Buffer();
  if (!out.PutU32(0, 8) || !out.PutU32(4, code)) return 0;
  return RepSend(entry);
}

// Ends a connection, with a last message to the peer when code is not 0. The entry stays in the
// table and can be connected again.
void RepCloseConn(RepCommEntry& entry, uint32_t code) {
  if (code != 0 && entry.Socket >= 0) {
    // A failed send has usually closed the entry already, through RepCommError and a nested call
    // with code 0. That call sends nothing, so the nesting ends there, and the steps below then
    // find nothing left to close.
    if (!RepSendShort(entry, code)) RepReport(19, nullptr, code);
  }
  RemoveAttached(entry);
  if (entry.ControlCopy >= 0) ::close(entry.ControlCopy);
  entry.ControlCopy = -1;
  // Being dynamic belongs to the configured slot, not to the connection, so this flag alone
  // survives.
  entry.Flags &= kRepCommDynamic;
  int socket = entry.Socket;
  entry.Socket = -1;
  // After a farewell code the close is an ordinary one, so that the code can still reach the peer;
  // without one the connection is aborted.
  CloseSocket(socket, code == 0);
}

void RepCommError(RepCommEntry& entry, int number) {
  // Has to come before the close, which clears the ping flag.
  if (entry.Flags & kRepCommPing) RepPingVerify();
  RepLog("Replicator communications error %d", number);
  RepCloseConn(entry, 0);
}

// When a connection is lost, checks whether this host still reaches the validation address; if
// not, the fault may be on its own side and the server is shut down. Returns 1 only in that case,
// and 0 when no address is configured or the ping succeeds.
int RepPingVerify() {
  const std::string& address = Rep().Header.ValidateAddr;
  if (address.empty()) return 0;
  int r = PingHost(address.c_str());
  if (r == 0) return 0;
  RepLog("Replicator unable to ping %s (PingErr:%d). Shutting down.", address.c_str(), r);
  RepComm().CleanStop = false;
  // The flag is set before the wake-up, so whoever the connection wakes finds it already set.
  Process().quit.store(1);
  RepWakeListener();
  return 1;
}

// Makes a short connection to the server's own configured port. Only its arrival matters: nothing
// is sent and the result of the connect is ignored.
void RepWakeListener() {
  const char* host = GetConfigValue("FM_HOSTNAME");
  sockaddr_in own{}, target{};
  MakeSockAddr(own, host, "0", 0);
  own.sin_port = 0;
  MakeSockAddr(target, host, nullptr, ConfiguredPort());
  // The wildcard address is one to listen on, not to connect to, so loopback takes its place.
  if (target.sin_addr.s_addr == htonl(INADDR_ANY)) target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = -1;
  if (CreateBoundSocket(s, own) != 0) return;
  ::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  ::close(s);
}

// Opens the logon socket named by LOGON_HOST. Without that key there is no listener and the result
// is still 0; other failures return the number of their report.
int RepOpenListener() {
  RepCommTable& table = RepComm();
  const char* value = GetReplicationValue("LOGON_HOST");
  if (value == nullptr) return 0;
  std::string text = value;
  // The last colon separates host and port and is required; "host:" is accepted and gets the
  // default port.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    RepReport(49, nullptr);
    return 49;
  }
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  sockaddr_in address{};
  if (MakeSockAddr(address, host.c_str(), port.empty() ? nullptr : port.c_str(), kRepDefaultPort) != 0) {
    RepReport(50, nullptr, host);
    return 50;
  }
  RepLog("Replication logon socket is being created.");
  int s = -1;
  if (CreateBoundSocket(s, address) != 0) {
    RepReport(51, nullptr, errno);
    return 51;
  }
  if (::listen(s, 10) != 0) {
    RepReport(52, nullptr, errno);
    ::close(s);
    return 52;
  }
  // The earlier listener is given up only once the new one listens, so a failure above leaves it
  // in place.
  if (table.Listener >= 0) ::close(table.Listener);
  table.Listener = s;
  return 0;
}

// Also drops the peers that were greeted but have not yet sent their first message; connections
// already matched to a host entry stay open.
void RepCloseListener() {
  RepCommTable& table = RepComm();
  if (table.Listener >= 0) ::close(table.Listener);
  table.Listener = -1;
  for (const RepPendingPeer& peer : table.Pending) CloseSocket(peer.Socket, true);
  table.Pending.clear();
}

// Fills the host entries either with just the first configured host, as entry 0, or with the
// complete host list of the replication context. Returns 0 or the number of the report it made.
int RepMakeCommTable(bool fromConfig) {
  RepCommTable& table = RepComm();
  RepContext& rep = Rep();
  if (fromConfig) {
    std::string peerId, host, port;
    if (!RepHostKey(0, peerId, host, port) || host.empty() || host.size() > kRepMaxPath ||
        port.size() > kRepMaxPortText) {
      RepReport(27, nullptr);
      return 27;
    }
    RepCommEntry& e = table.Entries[0];
    std::memset(e.PeerId, 0, kRepPeerIdLength);
    std::memcpy(e.PeerId, peerId.data(), std::min(peerId.size(), kRepPeerIdLength));
    e.Host = host;
    e.Port = port.empty() ? "3934" : port;
    table.HostCount = 1;
  } else {
    table.HostCount = std::min<uint32_t>(rep.HostCount, kRepMaxHosts);
    for (uint32_t i = 0; i < table.HostCount; ++i) {
      RepCommEntry& e = table.Entries[i];
      const RepHostEntry& h = rep.Hosts[i];
      std::memcpy(e.PeerId, h.PeerId, kRepPeerIdLength);
      e.Host = h.Host;
      e.Port = h.Port.empty() ? "3934" : h.Port;
    }
  }
  for (uint32_t i = 0; i < table.HostCount; ++i) {
    RepCommEntry& e = table.Entries[i];
    e.Index = i;
    // Entry 0 is never dynamic: RepAttachToPrimary falls back to it when no primary is known, so
    // it needs an address that can be connected to.
    if (i != 0 && IsDynamicHost(e.Host)) {
      e.Flags |= kRepCommDynamic;
      e.Address = sockaddr_in{};
    } else {
      e.Flags &= ~kRepCommDynamic;
      if (MakeSockAddr(e.Address, e.Host.c_str(), e.Port.c_str(), kRepDefaultPort) != 0) {
        RepReport(26, nullptr, e.Host);
        return 26;
      }
    }
    if (!RepSizeBuffers(e, kRepCommBufferSize)) {
      RepReport(5, nullptr, 100, kRepCommBufferSize);
      return 5;
    }
  }
  return 0;
}

// Opens a connection to the entry's address and reads the greeting, as the listening side speaks
// first. The greeting's code is not looked at here. announce silences only the report of an
// unreachable peer; the other failures are reported regardless.
int RepConnect(RepCommEntry& entry, bool announce) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  int s = -1;
  int r = CreateBoundSocket(s, any);
  if (r == 1) {
    RepReport(30, nullptr, entry.Host, entry.Port);
    return 30;
  }
  if (r != 0) {
    RepReport(31, nullptr, entry.Host, entry.Port);
    return 31;
  }
  if (!ConnectWithin(s, entry.Address, RepComm().RecvTimeoutMs)) {
    ::close(s);
    if (announce) RepReport(32, nullptr, entry.Host, entry.Port);
    return 32;
  }
  // An older connection is dropped only after the new one stands.
  if (entry.Socket >= 0) CloseSocket(entry.Socket, true);
  entry.Socket = s;
  entry.Flags |= kRepCommConnected;
  if (!RepRecv(entry)) {
    RepReport(20, nullptr, kMsgRepWhoOk);
    return 20;
  }
  return 0;
}

namespace {

// Sends {15, code, own peer id}.
int SendPeerMessage(RepCommEntry& entry, uint32_t code) {
  char id[kRepPeerIdLength];
  RepOwnPeerId(id);
  MutableByteView out = entry.Buffer();
  // 15 is the length word, the code and the peer id: 4 + 4 + 7 bytes.
  out.PutU32(0, 15);
  out.PutU32(4, code);
  out.PutBytes(8, id, kRepPeerIdLength);
  return RepSend(entry);
}

void Shutdown() {
  Process().quit.store(1);
  RepWakeListener();
}

}  // namespace

// Runs the secondary's side of the handshake: connect and greeting, own peer id, WhoOk,
// capabilities, accept. Returns 0 when attached, kRepAttachRefused when the answer to the
// capabilities is not an accept, or a report number. The state is 2 during the attempt and becomes
// 4 only at the end, so a failed attempt leaves it at 2.
int RepAttachToPrimary(bool announce, bool quitOnRefusal) {
  RepCommTable& table = RepComm();
  ProcessState& process = Process();
  table.AttachAttemptTime = RepNow();
  process.replicationState.store(2);
  if (table.Primary == nullptr) table.Primary = &table.Entries[0];
  RepCommEntry& e = *table.Primary;
  if (int r = RepConnect(e, announce); r != 0) return r;
  if (!SendPeerMessage(e, kMsgRepAttachCode)) {
    RepReport(19, nullptr, kMsgRepAttachCode);
    return 19;
  }
  if (!RepRecv(e)) {
    RepReport(20, nullptr, kMsgRepWhoOk);
    return 20;
  }
  switch (e.MsgCode()) {
    case kMsgRepWhoOk:
      break;
    case kMsgRepSecondaryFound:
      RepCloseConn(e, 0);
      RepReport(34, nullptr, e.Host, e.Port);
      return 34;
    case kMsgRepBackupFound:
      RepCloseConn(e, 0);
      RepReport(42, nullptr, e.Host, e.Port);
      return 42;
    default:
      RepCloseConn(e, 0);
      RepReport(15, nullptr, kMsgRepWhoOk);
      return 15;
  }
  MutableByteView out = e.Buffer();
  // The whole message is cleared first, so the words after the capabilities go out as zeros and
  // not as remains of the last message.
  out.Fill(0, 0, 40);
  out.PutU32(0, 40);
  out.PutU32(4, kMsgRepCapabilities);
  out.PutU32(8, kRepCapFullInfo | kRepCapTransactional | (table.Backup ? kRepCapBackup : 0));
  if (!RepSend(e)) {
    RepReport(19, nullptr, kMsgRepCapabilities);
    return 19;
  }
  if (!RepRecv(e)) {
    RepReport(20, nullptr, kMsgRepAccept);
    return 20;
  }
  if (e.MsgCode() != kMsgRepAccept) {
    if (quitOnRefusal) Shutdown();
    RepCloseConn(e, 0);
    return kRepAttachRefused;
  }
  uint32_t flags = 0, slot = 0;
  ByteView in = e.Msg();
  // The slot matters only when the primary sets the backup flag. Slot 0 is refused because entry 0
  // is never a dynamic one.
  if (!in.GetU32(8, flags) || !in.GetU32(12, slot) || ((flags & kRepCapBackup) && (slot == 0 || slot >= kRepMaxHosts))) {
    // An accept too short for its words, or a slot outside the table.
    RepCloseConn(e, 0);
    RepReport(15, nullptr, kMsgRepAccept);
    return 15;
  }
  if (!(flags & kRepCapFullInfo)) {
    if (quitOnRefusal) Shutdown();
    RepCloseConn(e, 0);
    RepReport(58, nullptr);
    return 58;
  }
  // The flag says that the primary gave this host a dynamic slot. Taking its index as the own one
  // makes RepMatchIncoming skip that entry and lets RepOwnPeerId fall back to it.
  if (flags & kRepCapBackup) {
    Rep().OwnHostIndex = slot;
    table.DynamicSlotInUse = true;
  }
  // Needs both sides: the primary's offer and this host's own ability.
  table.TransactionalApply = (flags & kRepCapTransactional) && table.TransactionalIo;
  e.Flags |= kRepCommAttached;
  process.replicationState.store(4);
  RepLog(table.TransactionalApply ? "Primary replicator connected. Level 1. IP: %s" : "Primary replicator connected. IP: %s",
         e.Host.c_str());
  table.TakeOverTimer = 0;
  return 0;
}

// Asks another host whether it is the primary. 36 means that it is, and 0 that it answered
// otherwise with WhoOk or was not asked at all, its index being out of range or its entry dynamic.
// Other numbers are failures, such as 32 for a host that cannot be reached.
int RepProbePrimary(uint32_t hostIndex) {
  RepCommTable& table = RepComm();
  if (hostIndex >= kRepMaxHosts) return 0;
  RepCommEntry& e = table.Entries[hostIndex];
  if (e.Flags & kRepCommDynamic) return 0;
  if (int r = RepConnect(e, false); r != 0) return r;
  if (!SendPeerMessage(e, kMsgRepProbeCode)) {
    RepReport(19, nullptr, kMsgRepProbeCode);
    return 19;
  }
  if (!RepRecv(e)) {
    RepReport(20, nullptr, kMsgRepWhoOk);
    return 20;
  }
  uint32_t code = e.MsgCode();
  RepCloseConn(e, 0);
  if (code == kMsgRepPrimaryFound) {
    RepReport(36, nullptr, e.Host, e.Port);
    return 36;
  }
  if (code == kMsgRepWhoOk) return 0;
  RepReport(15, nullptr, kMsgRepWhoOk);
  return 15;
}

// Finds the host entry for an incoming peer and gives it the socket. Without a match the socket is
// closed here, so the caller must not use it again after a null result.
RepCommEntry* RepMatchIncoming(const char peerId[kRepPeerIdLength], int socket, bool claimDynamic) {
  RepCommTable& table = RepComm();
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) {
    CloseSocket(socket, true);
    RepReport(46, nullptr);
    return nullptr;
  }
  uint32_t own = Rep().OwnHostIndex;
  RepCommEntry* match = nullptr;
  for (uint32_t i = 0; i < table.HostCount && !match; ++i) {
    if (i == own) continue;
    RepCommEntry& e = table.Entries[i];
    if (e.Flags & kRepCommDynamic) continue;
    // Id and address must both match, but with a single host in the table the address alone
    // decides.
    bool idMatches = std::memcmp(e.PeerId, peerId, kRepPeerIdLength) == 0 || table.HostCount == 1;
    if (idMatches && e.Address.sin_addr.s_addr == peer.sin_addr.s_addr) match = &e;
  }
  // Fixed entries come first. An unlisted peer may then take the first dynamic slot that is not
  // attached, and its id is stored there; this needs a replication key other than the built-in
  // one.
  if (!match && claimDynamic && table.OwnKey) {
    for (uint32_t i = 1; i < table.HostCount && !match; ++i) {
      RepCommEntry& e = table.Entries[i];
      if (i == own || !(e.Flags & kRepCommDynamic) || (e.Flags & kRepCommAttached)) continue;
      std::memcpy(e.PeerId, peerId, kRepPeerIdLength);
      match = &e;
    }
  }
  if (!match) {
    CloseSocket(socket, true);
    RepReport(47, nullptr, Dotted(peer));
    return nullptr;
  }
  // The peer reconnected while its old connection was still open: the new one takes over.
  if (match->Socket >= 0) RepCloseConn(*match, 0);
  // Set only after the old connection is closed, since RepCloseConn clears both the socket and the
  // connected flag.
  match->Socket = socket;
  match->Flags |= kRepCommConnected;
  table.SlotIndex = match->Index;
  return match;
}

// Begins the primary's side of an attach, either for a queue record with the socket and peer id or
// for an entry already matched by the listener. The record, when given, decides the entry.
void RepAcceptSecondary(RepCommEntry* entry, QueueRecord* record) {
  RepCommTable& table = RepComm();
  if (record) {
    int socket = -1;
    char id[kRepPeerIdLength];
    if (!RecordPeer(record, socket, id)) return;
    entry = RepMatchIncoming(id, socket, true);
  }
  if (!entry) return;
  RepCommEntry& e = *entry;
  // In these states this server does not take secondaries; the refusal tells the peer whether it
  // met a backup or an ordinary secondary.
  if (Process().replicationState.load() <= 99) {
    RepCloseConn(e, table.Backup ? kMsgRepBackupFound : kMsgRepSecondaryFound);
    return;
  }
  if (!RepSendShort(e, kMsgRepWhoOk)) {
    RepReport(19, nullptr, kMsgRepWhoOk);
    return;
  }
  // The capabilities are taken when they have arrived: the replicator does not wait for the peer here.
  e.Flags |= kRepCommHandshake;
  e.HandshakeSince = RepNow();
  // Finishes at once when the capabilities are already here; otherwise RepPollListener does it
  // later, or closes the entry after the time-out.
  if (FrameWaiting(e.Socket) == 1) RepFinishAccept(e);
}

void RepFinishAccept(RepCommEntry& e) {
  RepCommTable& table = RepComm();
  // Cleared first, so that RepPollListener does not pick the entry up a second time.
  e.Flags &= ~kRepCommHandshake;
  if (!RepRecv(e)) {
    RepReport(20, nullptr, kMsgRepGreeting);
    RepCloseConn(e, 0);
    return;
  }
  uint32_t flags = 0;
  if (e.MsgCode() != kMsgRepCapabilities || !e.Msg().GetU32(8, flags)) {
    RepReport(15, nullptr, kMsgRepCapabilities);
    RepCloseConn(e, 0);
    return;
  }
  if (!(flags & kRepCapFullInfo)) {
    RepCloseConn(e, kMsgRepSecondaryFound);
    RepReport(59, nullptr);
    return;
  }
  bool dynamic = e.Flags & kRepCommDynamic;
  // A dynamic slot is only for peers that announce themselves as backups.
  if (dynamic && !(flags & kRepCapBackup)) {
    RepCloseConn(e, kMsgRepSecondaryFound);
    RepReport(43, nullptr);
    return;
  }
  // Losing a peer that is not a backup makes RepCommError check the validation address; losing a
  // backup does not.
  if (flags & kRepCapBackup) {
    e.Flags &= ~kRepCommPing;
  } else {
    e.Flags |= kRepCommPing;
  }
  MutableByteView out = e.Buffer();
  out.Fill(0, 0, 32);
  out.PutU32(0, 32);
  out.PutU32(4, kMsgRepAccept);
  out.PutU32(8, kRepCapFullInfo | kRepCapTransactional | (dynamic ? kRepCapBackup : 0));
  // The peer adopts this index as its own slot only when the backup flag is set, which happens for
  // dynamic entries.
  out.PutU32(12, e.Index);
  if (!RepSend(e)) {
    RepReport(19, nullptr, kMsgRepGreeting);
    RepCloseConn(e, 0);
    return;
  }
  e.Flags = (e.Flags | kRepCommAttached) & ~(kRepCommReady | kRepCommMore);
  // Keeps the lowest byte only: 0x1234 becomes 0x34.
  e.JournalPosition &= 0xFF;
  RepLog("Secondary replicator attached. IP: %s", e.Host.c_str());
  // Unlinking first keeps the entry from being in the list twice, which would make the list run in
  // a circle, and keeps the count right.
  RemoveAttached(e);
  e.Next = table.Attached;
  table.Attached = &e;
  table.AttachedCount++;
}

// Answers a host that asks for the primary. In a state above 99 the answer is that the primary is
// here. Otherwise this server gives way: it remembers the asking host as primary, which is where
// RepAttachToPrimary will connect next, and moves to state 3. A probe never claims a dynamic slot.
void RepAnswerProbe(RepCommEntry* entry, QueueRecord* record) {
  RepCommTable& table = RepComm();
  if (record) {
    int socket = -1;
    char id[kRepPeerIdLength];
    if (!RecordPeer(record, socket, id)) return;
    entry = RepMatchIncoming(id, socket, false);
  }
  if (!entry) return;
  if (Process().replicationState.load() <= 99) {
    RepCloseConn(*entry, kMsgRepWhoOk);
    table.Primary = entry;
    Process().replicationState.store(3);
    RepSleepMs(table.ProbeAnswerSleepMs);
  } else {
    RepCloseConn(*entry, kMsgRepPrimaryFound);
  }
}

namespace {

// Serves the first message of a peer on the scratch entry: an attach or a probe is matched to its host entry.
void ServeFirstMessage(int s) {
  // Relies on the scratch buffers, which RepPollListener sized before the peer became pending, and
  // on a complete message waiting, so the receive does not hold up the replicator.
  RepCommTable& table = RepComm();
  RepCommEntry& scratch = table.Scratch;
  scratch.Socket = s;
  scratch.Flags = kRepCommConnected;
  if (!RepRecv(scratch)) {
    RepReport(20, nullptr, kMsgRepAttachCode);
    return;
  }
  uint32_t code = scratch.MsgCode();
  char id[kRepPeerIdLength];
  if ((code != kMsgRepAttachCode && code != kMsgRepProbeCode) || !scratch.Msg().GetBytes(8, id, kRepPeerIdLength)) {
    RepCloseConn(scratch, 0);
    return;
  }
  // The matched entry owns the socket from here on.
  scratch.Socket = -1;
  // With the flags cleared as well, scratch is free for the next peer and closing it cannot touch
  // the handed-over socket.
  scratch.Flags = 0;
  if (code == kMsgRepAttachCode) {
    RepAcceptSecondary(RepMatchIncoming(id, s, true), nullptr);
  } else {
    RepAnswerProbe(RepMatchIncoming(id, s, false), nullptr);
  }
}

}  // namespace

// One step of the incoming side, to be called again and again: accepts at most one connection,
// then serves pending peers, then entries waiting for capabilities. The selects here do not wait,
// so a silent peer does not block the others.
void RepPollListener() {
  RepCommTable& table = RepComm();
  RepCommEntry& scratch = table.Scratch;
  scratch.Index = kRepScratchIndex;
  if (table.Listener >= 0 && table.Listener < FD_SETSIZE) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(table.Listener, &readSet);
    timeval wait{0, 0};
    if (::select(table.Listener + 1, &readSet, nullptr, nullptr, &wait) > 0) {
      int s = ::accept(table.Listener, nullptr, nullptr);
      // Limits the connections that have not yet said who they are; one above the limit is dropped
      // without a greeting.
      if (s >= 0 && table.Pending.size() >= kRepMaxPendingPeers) {
        AbortSocket(s);
      } else if (s >= 0 && !RepSizeBuffers(scratch, kRepCommBufferSize)) {
        ::close(s);
        RepReport(5, nullptr, 200, kRepCommBufferSize);
      } else if (s >= 0) {
        // Scratch is borrowed to send the greeting. After that the pending list owns the socket,
        // so scratch lets go of it without closing.
        scratch.Socket = s;
        scratch.Flags = kRepCommConnected;
        if (!RepSendShort(scratch, kMsgRepGreeting)) {
          RepReport(19, nullptr, kMsgRepGreeting);
          RepCloseConn(scratch, 0);
        } else {
          table.Pending.push_back({s, RepNow()});
        }
        scratch.Socket = -1;
        scratch.Flags = 0;
      }
    }
  }
  // Peers whose first message is complete are served; silent ones are closed after the receive time-out.
  for (size_t i = 0; i < table.Pending.size();) {
    RepPendingPeer peer = table.Pending[i];
    int ready = FrameWaiting(peer.Socket);
    if (ready == 0 && !TimedOut(peer.Since)) {
      ++i;
      continue;
    }
    // Removed before it is served, so the socket has one owner from here on. The next peer moves
    // into position i, which is why i advances only for peers that stay.
    table.Pending.erase(table.Pending.begin() + static_cast<std::ptrdiff_t>(i));
    if (ready == 1) {
      ServeFirstMessage(peer.Socket);
    } else {
      CloseSocket(peer.Socket, true);
    }
  }
  for (RepCommEntry& e : table.Entries) {
    if (!(e.Flags & kRepCommHandshake)) continue;
    int ready = FrameWaiting(e.Socket);
    if (ready == 1) {
      RepFinishAccept(e);
    } else if (ready < 0 || TimedOut(e.HandshakeSince)) {
      RepReport(20, nullptr, kMsgRepCapabilities);
      RepCloseConn(e, 0);
    }
  }
}

// Sets the first half of the replication key from hexadecimal text. Text that does not parse
// returns 0 before anything changes. Null or a value of zero selects the built-in half, and OwnKey
// is then false, which also stops unlisted peers from claiming dynamic slots.
int RepSetPublicKey(const char* text) {
  uint64_t value = 0;
  if (text && !ParseHexWord(text, value)) return 0;
  // Only a key of the group's own lets an unlisted host claim a dynamic slot: the built-in key is no secret.
  RepComm().OwnKey = value != 0 && value != kDefaultReplicationFirstHalf;
  SetKeyFirstHalf(KeyRole::kReplication, value != 0 ? value : kDefaultReplicationFirstHalf);
  LoadKeySchedule(6);
  ReplicationKeyContext().mode = kKeyModeSet1;
  return 1;
}

}  // namespace talfm
