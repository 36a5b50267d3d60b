// Reconnect recovery of the child tasks and the watchdog of the listening socket.
#include "server/recovery.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "admin/admin_slots.h"
#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "server/listener.h"
#include "server/logon_security.h"
#include "server/net_util.h"
#include "server/transport.h"

namespace talfm {

namespace {

// One connection of a reconnecting client waiting for its old child.
struct ParkedSocket {
  ParkedSocket* next = nullptr;
  uint32_t identity[2] = {0, 0};
  uint32_t parkedAt = 0;
  uint32_t clientSequenceOut = 0;  // the last reply the client received
  uint32_t clientSequenceIn = 0;   // the last request the client sent
  int32_t socket = -1;
};

std::recursive_mutex g_recoverySection;  // the "recovery section": every walk of the list holds it
ParkedSocket* g_parked = nullptr;        // newest first

bool ServerStopping() {
  ProcessState& process = Process();
  return process.force.load() || process.quit.load();
}

bool SoftStopAsked(const TaskLocals& task) {
  return AdmSlotTableExists() && task.AdminSlot != 0 && (SlotControlWord(task.AdminSlot) & kSlotSoftStop);
}

bool HasReconnectIdentity(const TaskLocals& task) {
  return task.ReconnectIdentity[0] != 0 || task.ReconnectIdentity[1] != 0;
}

bool NamesTask(const ParkedSocket& record, const TaskLocals& task) {
  return HasReconnectIdentity(task) && record.identity[0] == task.ReconnectIdentity[0] &&
         record.identity[1] == task.ReconnectIdentity[1];
}

// Walks the list and drops what may not wait longer; with log, each drop is logged.
void DropParked(bool log) {
  TaskLocals& task = Task();
  if (SoftStopAsked(task)) task.StopRequested = 1;
  bool stopping = ServerStopping();
  uint32_t now = NowSeconds32();
  uint32_t lifetime = GetRecoveryDelays().parkedLifetimeSeconds;
  std::lock_guard<std::recursive_mutex> lock(g_recoverySection);
  ParkedSocket** link = &g_parked;
  while (ParkedSocket* record = *link) {
    // A task that is to stop gives up only its own client's connection, never another session's.
    bool drop = stopping || now - record->parkedAt >= lifetime || (task.StopRequested && NamesTask(*record, task));
    if (!drop) {
      link = &record->next;
      continue;
    }
    *link = record->next;
    if (log) LogPrintf(kLogLevel0, "Child Task Reconnection aborted!   (%x)", record->identity[0]);
    AbortSocket(record->socket);
    delete record;
  }
}

// Unlinks and returns the parked record that names the task, or null.
ParkedSocket* TakeParked(const TaskLocals& task) {
  std::lock_guard<std::recursive_mutex> lock(g_recoverySection);
  for (ParkedSocket** link = &g_parked; *link; link = &(*link)->next) {
    ParkedSocket* record = *link;
    if (NamesTask(*record, task)) {
      *link = record->next;
      record->next = nullptr;
      return record;
    }
  }
  return nullptr;
}

// The exchange on the new connection: MsgReconnectStatus, and the lost reply again when the client did not get it.
// The task's MessageBuffer keeps what it held (a reply being sent, a request being received).
bool ExchangeStatus(TaskLocals& task, const ParkedSocket& record) {
  std::vector<uint8_t> scratch;
  try {
    scratch.assign(std::max<size_t>(task.MessageBuffer.size(), kInitialMessageSize), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ClientConnection connection{record.socket, &scratch};
  uint32_t lastSentCode = task.LastSentCode;
  uint8_t sequenceIn = task.SequenceIn;
  uint32_t status = kNothingLost;
  if (record.clientSequenceIn != task.SequenceIn) {
    status = kClientMessageLost;
    LogPrintf(kLogLevel0, "Reconnection: Message lost from client!");
  } else if (record.clientSequenceOut != task.SequenceOut) {
    status = kServerReplyLost;
    LogPrintf(kLogLevel0, "Reconnection: (%x) Message lost from server!", lastSentCode);
  } else {
    LogPrintf(kLogLevel0, "Reconnection: No messages lost!");
  }
  MutableByteView v(scratch.data(), scratch.size());
  v.PutU32(0, kMsgReconnectStatusLength);
  v.PutU32(4, kMsgReconnectStatus);
  v.PutU32(8, 0);
  v.PutU32(12, status);
  bool ok = SendClientMsg(connection) == 1;
  if (ok && status == kServerReplyLost) {
    // The client answers the status; then the kept copy of the lost reply goes out unchanged, with its number.
    ok = RecvClientMsg(connection, 1) == 1;
    if (ok && task.LastReplyLength > 0)
      ok = SendAll(record.socket, MutableByteView(task.LastReply.data(), task.LastReplyLength)) == 0;
  }
  task.LastSentCode = lastSentCode;
  task.SequenceIn = sequenceIn;
  return ok;
}

}  // namespace

// Two words from the system's random source, never both 0 (that means "no identity"). Without the random source
// (it cannot fail on a running Linux) the clock and the stack address are mixed in, which is weak but unique.
void MakeSessionIdentity(uint32_t identity[2]) {
  uint32_t words[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof words) {
    ssize_t r = getrandom(reinterpret_cast<uint8_t*>(words) + got, sizeof words - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < sizeof words) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    words[0] ^= static_cast<uint32_t>(t.tv_nsec) * 2654435761u;
    words[1] ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&t)) ^ static_cast<uint32_t>(t.tv_sec);
  }
  if (words[0] == 0 && words[1] == 0) words[0] = 1;
  identity[0] = words[0];
  identity[1] = words[1];
}

RecoveryDelays& GetRecoveryDelays() {
  static RecoveryDelays delays;
  return delays;
}

void ParkReconnectSocket(int socket) {
  TaskLocals& task = Task();
  ExpireParkedSockets();
  const std::vector<uint8_t>& m = task.MessageBuffer;
  uint32_t word0 = 0;
  ByteView(m.data(), m.size()).GetU32(0, word0);
  ByteView message(m.data(), std::min<size_t>(word0 & kFrameLengthMask, m.size()));
  ParkedSocket* record = nullptr;
  if (message.size() >= kMsgReconnectLength) record = new (std::nothrow) ParkedSocket;
  if (!record) {
    AbortSocket(socket);
    return;
  }
  message.GetU32(12, record->identity[0]);
  message.GetU32(16, record->identity[1]);
  message.GetU32(20, record->clientSequenceOut);
  message.GetU32(24, record->clientSequenceIn);
  record->parkedAt = NowSeconds32();
  record->socket = socket;
  std::lock_guard<std::recursive_mutex> lock(g_recoverySection);
  record->next = g_parked;
  g_parked = record;
  // No more parked sockets than connections may exist: a flood of reconnects drops its oldest first.
  uint32_t cap = std::max<uint32_t>(Process().maxConnections, 1);
  uint32_t kept = 0;
  for (ParkedSocket** link = &g_parked; *link;) {
    ParkedSocket* r = *link;
    if (++kept <= cap) {
      link = &r->next;
      continue;
    }
    *link = r->next;
    LogPrintf(kLogLevel0, "Child Task Reconnection aborted!   (%x)", r->identity[0]);
    AbortSocket(r->socket);
    delete r;
  }
}

void ExpireParkedSockets() { DropParked(false); }
void AbortParkedSockets() { DropParked(true); }

int ParkedSocketCount() {
  std::lock_guard<std::recursive_mutex> lock(g_recoverySection);
  int count = 0;
  for (ParkedSocket* record = g_parked; record; record = record->next) ++count;
  return count;
}

int IsParked() {
  TaskLocals& task = Task();
  if (!task.RecoveryEnabled) return 0;
  ExpireParkedSockets();
  std::lock_guard<std::recursive_mutex> lock(g_recoverySection);
  for (ParkedSocket* record = g_parked; record; record = record->next)
    if (NamesTask(*record, task)) return 1;
  return 0;
}

int RecoverChildConnection(int* newSocket) {
  TaskLocals& task = Task();
  // A wait that a stop condition ended is no broken connection: the task is to end, not to wait for its client.
  if (!task.RecoveryEnabled || task.StopRequested || task.KeepaliveSeconds == 0) return 0;
  if (task.RestoreKeepalive) {
    LogPrintf(kLogLevel2, "Check Child Recovery: Suspended Keepalives Reset!");
    task.KeepaliveSeconds = task.RestoreKeepalive;
    task.RestoreKeepalive = 0;
  }
  CloseClientSocket();
  ExpireParkedSockets();

  const RecoveryDelays& delays = GetRecoveryDelays();
  uint32_t start = NowSeconds32();
  ParkedSocket* record = nullptr;
  for (;;) {
    if (NowSeconds32() - start >= task.KeepaliveSeconds) break;
    if (ServerStopping()) {
      task.RecoveryEnabled = 0;
      break;
    }
    if (SoftStopAsked(task)) {
      task.StopRequested = 1;
      task.RecoveryEnabled = 0;
      LogPrintf(kLogLevel2, "Admin forced child shutdown! Recovery aborted!");
      break;
    }
    record = TakeParked(task);
    if (record && CheckPeerIp(PeerAddressWord(record->socket), kClientSecurity) != 0) {
      // The address filter that admitted the session admits its new connection too.
      LogPrintf(kLogLevel0, "Child Task Reconnection failed!    (%x)", record->identity[0]);
      AbortSocket(record->socket);
      delete record;
      record = nullptr;
    }
    if (record) break;
    PauseMs(delays.lookPauseMs);
  }
  if (!record) return 0;

  int on = 1;
  setsockopt(record->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  task.Connection.socket = record->socket;
  task.SocketOpen = 1;
  if (newSocket) *newSocket = record->socket;
  task.RecoveryEnabled = 0;
  if (!ExchangeStatus(task, *record)) {
    AbortSocket(record->socket);
    task.Connection.socket = -1;
    task.SocketOpen = 0;
    if (newSocket) *newSocket = -1;
    LogPrintf(kLogLevel0, "Child Task Reconnection failed!    (%x)", record->identity[0]);
    delete record;
    return 0;
  }
  task.ConnectionFailed = 0;
  LogPrintf(kLogLevel0, "Child Task Reconnection succeeded! (%x)", task.ReconnectIdentity[0]);
  AdmPostWord(record->socket);
  delete record;
  task.RecoveryEnabled = 1;
  return 1;
}

void SetTaskIdentity() {
  TaskLocals& task = Task();
  task.SessionStartTime = NowSeconds32();
  std::vector<uint8_t>& m = task.MessageBuffer;
  MutableByteView v(m.data(), m.size());
  if (!RecoveryResumesConnections()) {
    // No task can take a reconnecting client's socket: the session has no identity to reconnect to.
    task.SessionIdentity[0] = task.SessionIdentity[1] = 0;
    v.PutU32(28, 0);
    v.PutU32(32, 0);
    return;
  }
  MakeSessionIdentity(task.SessionIdentity);
  if (task.RecoveryEnabled) {
    task.ReconnectIdentity[0] = task.SessionIdentity[0];
    task.ReconnectIdentity[1] = task.SessionIdentity[1];
  }
  v.PutU32(28, task.SessionIdentity[0]);
  v.PutU32(32, task.SessionIdentity[1]);
}

bool RecoveryResumesConnections() { return !CurrentTaskLayer().processes; }

namespace {

void WatchdogLoop(uint32_t limitSeconds) {
  ListenerState& listener = Listener();
  const RecoveryDelays& delays = GetRecoveryDelays();
  while (!Process().shutdownPending.load()) {
    PauseMs(delays.watchdogCheckMs);
    if (Process().shutdownPending.load()) break;
    if (listener.watchdogClosed.load()) continue;  // the listener has not made its new socket yet
    int64_t idle = NowSeconds() - listener.heartbeat.load();
    if (idle <= static_cast<int64_t>(limitSeconds)) continue;
    listener.watchdogClosed = 1;
    // Shut down rather than closed here: the listener's wait wakes up, and the listener, which owns the
    // descriptor, closes it before it makes the new socket, so the number is never reused under its feet.
    int s = std::atomic_ref<int>(listener.listenSocket).load();
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
  }
}

}  // namespace

void StartWatchdog() {
  const char* text = GetConfigValue("FM_WATCHDOG");
  long minutes = text ? LeadingNumber(text) : 0;
  LogPrintf(kLogLevel0, "WATCHTIME being used is: (%u)", static_cast<unsigned>(minutes));
  if (minutes < 1) return;
  uint64_t limit = static_cast<uint64_t>(minutes) * GetRecoveryDelays().watchdogMinuteSeconds;
  if (limit > 0xFFFFFFFFu) limit = 0xFFFFFFFFu;
  try {
    std::thread(WatchdogLoop, static_cast<uint32_t>(limit)).detach();
  } catch (const std::system_error&) {
    LogPrintf(kLogLevel0, "Unable to start watchdog task!");
  }
}

namespace {

bool ResumeConnection() {
  int socket = -1;
  return RecoverChildConnection(&socket) == 1;
}

}  // namespace

void InstallRecoveryHooks() {
  TransportHooks& hooks = GetTransportHooks();
  hooks.ResumeAfterSendFailure = ResumeConnection;
}

}  // namespace talfm
