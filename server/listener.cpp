// The logon listener of the server port.
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/admin_slots.h"
#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/key_context.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "fileio/bytes.h"
#include "fileio/file_handle.h"
#include "fileio/ini_reader.h"
#include "server/byte_order.h"
#include "server/child_task.h"
#include "server/entry.h"
#include "server/net_util.h"
#include "server/recovery.h"
#include "server/signals.h"
#include "server/transport.h"

namespace talfm {

namespace {

constexpr uint32_t kFailureLimit = 2048;
constexpr uint32_t kRefusalTextOffset = 20;

enum FailureKind { kAcceptFailure, kSendFailure, kReceiveFailure };

void ReapEndedTasks() {
  int saved = errno;  // the caller may still report the error of its wait
  if (auto reap = CurrentTaskLayer().reapTasks) reap();
  errno = saved;
}

// Counts one failure of a connection; after too many in a row the server ends (accept, greeting) or the count
// starts again (receive).
void CountFailure(FailureKind kind) {
  ListenerState& listener = Listener();
  AdmCountConnection();
  if (++listener.failureCount < kFailureLimit) return;
  listener.failureCount = 0;
  switch (kind) {
    case kAcceptFailure:
      Process().shutdownPending = 1;
      listener.endedByFailure = true;
      LogPrintf(kLogLevel0, "TALFM terminated by EXCESSIVE 'accept' ERRORS!");
      break;
    case kSendFailure:
      Process().shutdownPending = 1;
      listener.endedByFailure = true;
      LogPrintf(kLogLevel0, "TALFM terminated by EXCESSIVE 'SendClientMsg' ERRORS!");
      break;
    case kReceiveFailure:
      LogPrintf(kLogLevel0, "TALFM EXCESSIVE 'FetchFirstSockMsg' ERRORS! (Check TCP/IP Connection!)");
      break;
  }
}

void CloseConnection(ClientConnection& connection) {
  if (connection.socket >= 0) ::close(connection.socket);
  connection.socket = -1;
}

// Builds a short answer {length, code, 0, word3} in the message buffer and sends it.
void SendShort(ClientConnection& connection, uint32_t length, uint32_t code, uint32_t word3 = 0) {
  std::vector<uint8_t>& m = *connection.buffer;
  if (!BuildShortMessage(m, length, code)) return;
  if (length >= 16) MutableByteView(m.data(), m.size()).PutU32(12, word3);
  SendClientMsg(connection);
}

// The listener's refusal: MsgError I81 with the reason in word 4 and the main task's ExtendedErrorText.
void SendRefusal(ClientConnection& connection, uint32_t reason) {
  std::vector<uint8_t>& m = *connection.buffer;
  std::fill(m.begin(), m.begin() + kMsgErrorLength, 0);
  MutableByteView v(m.data(), m.size());
  v.PutU32(0, kMsgErrorLength);
  v.PutU32(4, kMsgError);
  v.PutU32(12, kErrI81);
  v.PutU32(16, reason);
  const char* text = Task().Context.ExtendedErrorText;
  v.PutBytes(kRefusalTextOffset, text, strnlen(text, 32));
  SendClientMsg(connection);
}

void Refuse(ClientConnection& connection, uint32_t reason) {
  SendRefusal(connection, reason);
  CloseConnection(connection);
  AdmCountConnection();
}

void StartChild(ClientConnection& connection, uint32_t size) {
  ProcessState& process = Process();
  ByteView message(connection.buffer->data(), connection.buffer->size());
  uint32_t version = 0, newest = 0;
  message.GetU32(12, version);
  message.GetU32(16, newest);
  // The peer's address is asked for only for a refusal's line.
  std::string address;
  auto peer = [&] {
    if (address.empty()) address = PeerAddressText(connection.socket);
    return address.c_str();
  };
  ReapEndedTasks();
  if (static_cast<uint32_t>(ActiveChildren()) >= process.maxConnections) {
    LogPrintf(kLogLevel0, "File Manager Maximum connections exceeded! Child Task for %s NOT STARTED)",
              peer());
    return Refuse(connection, kRefuseMaxConnections);
  }
  if (size != kStartChildLength) {
    LogPrintf(kLogLevel0, "Old runtime version accessing File Manager! Child Task for %s NOT STARTED!",
              peer());
    return Refuse(connection, kRefuseClientVersion);
  }
  if (version < kOldestClientVersion || newest > kNewestClientVersion) {
    LogPrintf(kLogLevel0, "Runtime version invalid for File Manager! Child Task for %s NOT STARTED!", peer());
    return Refuse(connection, kRefuseClientVersion);
  }
  if (process.serviceState.load() == kServicePaused) {
    LogPrintf(kLogLevel0, "File Manager service paused! (Child Task NOT STARTED!)");
    return Refuse(connection, kRefusePaused);
  }
  if (process.shutdownPending.load()) {
    LogPrintf(kLogLevel0, "File Manager in shutdown! (Child Task NOT STARTED!)");
    return Refuse(connection, kRefuseShutdown);
  }
  uint8_t state = process.replicationState.load();
  if (!process.replica.load()) {
    if (state != 0 && state != 'e') {
      if (state == 'd') {
        LogPrintf(kLogLevel0, "File Manager waiting for secondary sync! (Child Task NOT STARTED!)");
        return Refuse(connection, kRefuseWaitingSecondary);
      }
      LogPrintf(kLogLevel0, "File Manager in secondary replication! (Child Task NOT STARTED!)");
      return Refuse(connection, kRefuseReplication);
    }
  } else if (state != 0 && state != 5) {
    LogPrintf(kLogLevel0, "File Manager waiting for primary sync! (Child Task NOT STARTED!)");
    return Refuse(connection, kRefuseReplication);
  }
  uint32_t slot = AdmAllocSlot(kClientChildSlot);
  // The child's place is taken before it runs: the next start's limit check counts it whether it runs yet or not.
  AdjustActiveChildren(+1);
  if (StartChildThread(connection, Task().ByteSwap, 0, slot, version) != 0) {
    AdjustActiveChildren(-1);
    if (slot) SetSlotControlWord(slot, 0);  // the slot goes back when no child took it
    Task().Context.ExtendedErrorText[0] = '\0';
    return Refuse(connection, kRefuseChildNotStarted);
  }
  connection.socket = -1;  // the child owns it now
}

bool IsServerCommand(uint32_t code) {
  switch (code) {
    case kMsgShutdown: case kMsgShutdownAll: case kMsgShutdownXfer:
    case kMsgForceShutdown: case kMsgForceShutdownAll: case kMsgForceShutdownXfer:
    case kMsgQuit: case kMsgQuitAll: case kMsgQuitXfer:
    case kMsgServicePause: case kMsgServiceContinue: case kMsgReplicationUpdate: case kMsgDebugDump:
      return true;
    default:
      return false;
  }
}

uint32_t StopCodeOf(uint32_t code) {
  switch (code) {
    case kMsgShutdownAll: case kMsgForceShutdownAll: case kMsgQuitAll: return 24;
    case kMsgShutdownXfer: case kMsgForceShutdownXfer: case kMsgQuitXfer: return 25;
    default: return 1;
  }
}

void ActOnMessage(ClientConnection& connection) {
  ProcessState& process = Process();
  ListenerState& listener = Listener();
  ByteView message(connection.buffer->data(), connection.buffer->size());
  uint32_t word0 = 0, code = 0, word3 = 0;
  message.GetU32(0, word0);
  message.GetU32(4, code);
  message.GetU32(12, word3);
  uint32_t size = word0 & kFrameLengthMask;
  bool sizeOk = size >= 12 && size <= 24;

  if (IsServerCommand(code) && !PeerIsOwnHost(connection.socket)) {
    // Server commands are taken only from this host.
    LogPrintf(kLogLevel0, "Logon command from %s refused!", PeerAddressText(connection.socket).c_str());
    LogPrintf(kLogLevel0, "Logon command UNKNOWN: (%d) size = (%d)", static_cast<int>(code), static_cast<int>(size));
    return Refuse(connection, kRefuseUnknownCommand);
  }

  switch (code) {
    case kMsgStartChild:
      StartChild(connection, size);
      break;
    case kMsgShutdown: case kMsgShutdownAll: case kMsgShutdownXfer:
    case kMsgForceShutdown: case kMsgForceShutdownAll: case kMsgForceShutdownXfer:
    case kMsgQuit: case kMsgQuitAll: case kMsgQuitXfer: {
      bool force = code == kMsgForceShutdown || code == kMsgForceShutdownAll || code == kMsgForceShutdownXfer;
      bool quit = code == kMsgQuit || code == kMsgQuitAll || code == kMsgQuitXfer;
      if (!sizeOk) {
        LogPrintf(kLogLevel0,
                  force  ? "Logon MsgForceShutdown Invalid! size = (%d)"
                  : quit ? "Logon MsgQuit Invalid! size = (%d)"
                         : "Logon Shutdown Invalid! size = (%d)",
                  static_cast<int>(size));
      } else {
        LogPrintf(kLogLevel0, force ? "Logon ForceShutdown Executed!" : quit ? "Logon Quit Executed!"
                                                                             : "Logon Shutdown Executed!");
        // Only a command that is carried out says how the replicator stops.
        listener.replicationStopCode = StopCodeOf(code);
        process.shutdownPending = 1;
        if (force) process.force = 1;
        if (force && CurrentTaskLayer().stopAllTasks) CurrentTaskLayer().stopAllTasks();
        SendShort(connection, 16, kMsgShutdownAck, static_cast<uint32_t>(ActiveChildren()));
        if (quit) process.quit = 1;
        PauseMs(GetListenerDelays().commandPauseMs);
      }
      CloseConnection(connection);
      break;
    }
    case kMsgServicePause:
    case kMsgServiceContinue: {
      bool pause = code == kMsgServicePause;
      if (!sizeOk) {
        LogPrintf(kLogLevel0, pause ? "Logon ServicePause Invalid! size = (%d)" : "Logon MsgServicePause Invalid! size = (%d)",
                  static_cast<int>(size));
      } else {
        LogPrintf(kLogLevel0, pause ? "Logon ServicePause Executed!" : "Logon ServiceContinue Executed!");
        SendShort(connection, kMsgOkLength, kMsgOk);
        process.serviceState = pause ? kServicePaused : kServiceRunning;
      }
      CloseConnection(connection);
      break;
    }
    case kMsgReplicationUpdate:
      if (!sizeOk) {
        LogPrintf(kLogLevel0, "Replication configuration update Invalid! size = (%d)", static_cast<int>(size));
        CloseConnection(connection);
        break;
      }
      LogPrintf(kLogLevel0, "Replication configuration update requested!");
      SendShort(connection, kMsgOkLength, kMsgOk);
      CloseConnection(connection);
      if (listener.replicatorStarted) RepQueuePost(32, nullptr, 0, nullptr, 0);
      break;
    case kMsgDebugDump:
      if (ChildDebugTableExists()) DumpDebugInfo();
      SendShort(connection, kMsgOkLength, kMsgOk);
      CloseConnection(connection);
      break;
    case kMsgReconnect:
      // Reconnecting clients are parked for their old child by the reconnect recovery; without it the connection
      // is closed and the client starts a new session.
      LogPrintf(kLogLevel0, "Child Task Reconnection requested! (%x)", word3);
      if (!RecoveryResumesConnections()) {
        // No child can take it over: the client sees a reset and starts a new session.
        AbortSocket(connection.socket);
        connection.socket = -1;
        break;
      }
      ParkReconnectSocket(connection.socket);
      connection.socket = -1;  // parked: its child takes it, or it expires
      break;
    case kMsgRepAttach:
    case kMsgRepProbe:
      LogPrintf(kLogLevel0, code == kMsgRepAttach ? "Secondary Replicator is requesting connection!"
                                                  : "Prime Replicator is requesting connection!");
      // Replication peers are served only by a running replicator.
      if (!listener.replicatorStarted || process.serviceState.load() == kServicePaused) {
        CloseConnection(connection);
      } else if (CurrentTaskLayer().processes) {
        // The replicator is a process of its own, which this connection cannot reach: peers use its own port.
        LogPrintf(kLogLevel0, "Unable to perform this action through main logon!");
        CloseConnection(connection);
      } else if (GetListenerPlugins().postPeer &&
                 GetListenerPlugins().postPeer(code, connection.socket, message.Sub(0, size)) == 0) {
        connection.socket = -1;  // the replicator owns it now
      } else {
        CloseConnection(connection);
      }
      break;
    case kMsgAdminLogon: {
      const ListenerPlugins& plugins = GetListenerPlugins();
      LogPrintf(kLogLevel0, "Logon StartAitChild Executed!");
      if (!plugins.mainPortAdminEnabled || !plugins.mainPortAdminEnabled() ||
          process.serviceState.load() == kServicePaused) {
        CloseConnection(connection);
        break;
      }
      // The admin child owns the socket from now on (it is closed when the child cannot start).
      plugins.startMainPortAdmin(ByteView(connection.buffer->data(), connection.buffer->size()), connection.socket);
      connection.socket = -1;
      break;
    }
    default:
      LogPrintf(kLogLevel0, "Logon command UNKNOWN: (%d) size = (%d)", static_cast<int>(code), static_cast<int>(size));
      Refuse(connection, kRefuseUnknownCommand);
      break;
  }
}

// Start-up steps of the listener that report settings; false when the server is to end.
bool PrepareListener() {
  ListenerState& listener = Listener();
  if (const char* text = GetConfigValue("FM_RUNSUBSTITUTE"); text && CompareNoCase(text, "off") == 0) {
    listener.substitutionOff = 1;
    LogPrintf(kLogLevel0, "Runtime KOBENV_ & KOBVOL_ substitution turned OFF!");
  } else {
    listener.substitutionOff = 0;
    LogPrintf(kLogLevel0, "Runtime KOBENV_ & KOBVOL_ substitution allowed!");
  }
  if (CurrentTaskLayer().processes) {
    // Every process opens its files for itself: there is no shared open-file table to cache.
  } else if (const char* text = GetConfigValue("FM_OPENONCE_CACHED"); text && CompareNoCase(text, "off") == 0) {
    SetFileHeaderCacheEnabled(false);
    LogPrintf(kLogLevel0, "Open once Cache mode is OFF!");
  } else {
    LogPrintf(kLogLevel0, "Open once Cache mode is ON!");
  }
  if (ChildDebugTableExists()) LogPrintf(kLogLevel0, "FM_DEBUGDATA is activated!");

  const char* type = GetReplicationValue("TYPE");
  if (!type) {
    LogPrintf(kLogLevel0, "Replication is NOT USED!");
  } else {
    std::string name = type;
    uint8_t role = CompareNoCase(name.c_str(), "PRIMARY") == 0     ? 1
                   : CompareNoCase(name.c_str(), "SECONDARY") == 0 ? 2
                   : CompareNoCase(name.c_str(), "BACKUP") == 0    ? 3
                                                                   : 0;
    if (role == 0) {
      LogPrintf(kLogLevel0, "\nUnknown replication type: %s!", name.c_str());
      std::printf("\nUnknown replication type: %s!", name.c_str());
      std::fflush(stdout);
      return false;
    }
    Process().role = role;
    const ListenerPlugins& plugins = GetListenerPlugins();
    if (!plugins.startReplicator) {
      LogPrintf(kLogLevel0, "Unable to start replicator task!");
      Listener().replicatorFailed = true;
      return false;
    }
    if (!plugins.startReplicator(role, Process().bypass != 0)) {
      Listener().replicatorFailed = true;
      return false;
    }
    Listener().replicatorStarted = true;
  }
  if (DropSetUid() != 0) LogPrintf(kLogLevel0, "Error using 'setuid' to reset privileges!");
  PauseMs(GetListenerDelays().startPauseMs);
  if (!CurrentTaskLayer().processes) StartWatchdog();
  return true;
}

void EndListener() {
  ListenerState& listener = Listener();
  const ListenerDelays& delays = GetListenerDelays();
  listener.stage = kListenerClosing;
  if (int s = std::atomic_ref<int>(listener.listenSocket).exchange(-1); s >= 0) ::close(s);
  listener.stage = kListenerWaitingChildren;
  PauseMs(delays.endPauseMs);
  AbortParkedSockets();
  for (unsigned i = 0; i < delays.childWaitChecks && (ReapEndedTasks(), ActiveChildren() > 0); ++i)
    PauseMs(delays.childWaitMs);
  LogPrintf(kLogLevel0, "Talfm Terminating! Child Count = (%d)", static_cast<int>(ActiveChildren()));
  listener.stage = kListenerEnded;
  DestroyChildMutexes();
  // The replicator stops last, with the code of the last shutdown command (its secondaries are told by it).
  if (listener.replicatorStarted) {
    GetListenerPlugins().stopReplicator(listener.replicationStopCode);
    listener.replicatorStarted = false;
  }
  Process().serviceState = kServiceEnded;
  PauseMs(delays.endPauseMs);
}

}  // namespace

ListenerState& Listener() {
  static ListenerState state;
  return state;
}

ListenerPlugins& GetListenerPlugins() {
  static ListenerPlugins plugins;
  return plugins;
}

ListenerDelays& GetListenerDelays() {
  static ListenerDelays delays;
  return delays;
}

void UseShortTestTimings() {
  ListenerDelays& d = GetListenerDelays();
  d.startPauseMs = 0;
  d.commandPauseMs = 20;
  d.endPauseMs = 20;
  d.childWaitMs = 50;
  d.acceptWaitMs = 200;
  SetReceiveCheckInterval(200);
  RecoveryDelays& r = GetRecoveryDelays();
  r.parkedLifetimeSeconds = 3;
  r.lookPauseMs = 100;
  r.watchdogCheckMs = 200;
  r.watchdogMinuteSeconds = 1;
  r.faultChildCheckMs = 50;
  r.faultEndPauseMs = 50;
}

int CreateLogonSocket(int print) {
  ListenerState& listener = Listener();
  LogPrintf(kLogLevel0, "Logon socket is being created.");
  listener.watchdogClosed = 0;
  listener.heartbeat = NowSeconds();
  int s = -1;
  int result = CreateBoundSocket(s, listener.address);
  char text[160] = "";
  if (result == 1) {
    std::snprintf(text, sizeof text, "Unable to create socket (%d)", errno);
  } else if (result == 2) {
    int error = errno;
    std::snprintf(text, sizeof text, "Unable to bind socket (%d:%s)", error, std::strerror(error));
  } else if (::listen(s, SOMAXCONN) != 0) {
    std::snprintf(text, sizeof text, "Unable to listen on socket (%d)", errno);
    ::close(s);
    s = -1;
  }
  if (s < 0) {
    LogPrintf(kLogLevel0, "%s", text);
    if (print) {
      std::printf("%s\n", text);
      std::fflush(stdout);
    }
    return 0;
  }
  // The listener accepts only what its wait reported; a connection that went meanwhile must not stop it.
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  std::atomic_ref<int>(listener.listenSocket).store(s);  // the watchdog reads it
  return 1;
}

namespace {

constexpr size_t kPendingLogonLimit = 1024;   // greeted connections waiting for their first message at most
constexpr int64_t kFirstMessageWaitMs = 10000;  // how long one of them may wait

// What the event set carries for a socket: the pending entry's number (0: the listening socket) and the socket.
uint64_t EventData(uint32_t number, int socket) { return uint64_t{number} << 32 | static_cast<uint32_t>(socket); }

int64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The checks of a wait period without events. True: the wait ends (errno 0) for the caller to act.
bool IdlePeriodEnds() {
  ProcessState& process = Process();
  ListenerState& listener = Listener();
  if (process.force.load()) return true;
  // A quit is acted on once by the caller; from then on it is a shutdown like any other, bounded by FM_TERMTIME.
  if (process.quit.load() && !process.shutdownPending.load()) return true;
  if (process.shutdownPending.load()) {
    if (ActiveChildren() == 0) {
      process.force = 1;
      return true;
    }
    const char* text = GetConfigValue("FM_TERMTIME");
    int32_t limit = text ? static_cast<int16_t>(LeadingNumber(text)) : 0x0FFFFFFF;
    listener.shutdownTicks += 3;
    if (static_cast<int64_t>(listener.shutdownTicks) > limit) {
      process.force = 1;
      return true;
    }
    if (listener.shutdownTicks % 65 == 0)
      LogPrintf(kLogLevel0, "Logon Shutdown waiting! Child Cnt = (%d)", static_cast<int>(ActiveChildren()));
  }
  AbortParkedSockets();
  return PendingStopSignal() != 0;
}

}  // namespace

bool PendingLogons::Add(int socket, int64_t nowMs) {
  if (events_ < 0) return false;
  // Reported once: the connection is taken off the list at its first report, and the set forgets it when it is
  // closed.
  uint32_t number = next_++;
  if (next_ == 0) next_ = 1;  // 0 stands for the listening socket
  epoll_event e{};
  e.events = EPOLLIN | EPOLLONESHOT;
  e.data.u64 = EventData(number, socket);
  if (epoll_ctl(events_, EPOLL_CTL_ADD, socket, &e) != 0) return false;
  live_[socket] = number;
  order_.push_back(Entry{socket, number, nowMs});
  return true;
}

void PendingLogons::Take(int socket) { live_.erase(socket); }

bool PendingLogons::IsPending(int socket, uint32_t number) const {
  auto it = live_.find(socket);
  return it != live_.end() && it->second == number;
}

void PendingLogons::CloseAll() {
  for (const auto& [socket, number] : live_) ::close(socket);
  live_.clear();
  order_.clear();
  ready_.clear();
  readyAt_ = 0;
  if (events_ >= 0) ::close(events_);
  events_ = -1;
  watchedListen_ = -1;
  listenArmed_ = false;
}

void PendingLogons::Expire(int64_t nowMs) {
  while (!order_.empty()) {
    const Entry& oldest = order_.front();
    bool live = IsPending(oldest.socket, oldest.number);
    if (live && nowMs - oldest.greetedAtMs < kFirstMessageWaitMs) return;
    if (live) {
      LogPrintf(kLogLevel0, "Error in recv on logon socket (%d)", EAGAIN);
      Take(oldest.socket);
      ::close(oldest.socket);
      CountFailure(kReceiveFailure);
    }
    order_.pop_front();
  }
}

int64_t PendingLogons::OldestLimit() const {
  // Expire has just removed the taken entries at the front.
  return order_.empty() ? INT64_MAX : order_.front().greetedAtMs + kFirstMessageWaitMs;
}

bool PendingLogons::Watch(int listenSocket, bool accepting) {
  if (events_ < 0) {
    events_ = epoll_create1(EPOLL_CLOEXEC);
    if (events_ < 0) return false;
  }
  // A listening socket made again (after the watchdog closed the old one) joins the set; a full pending list leaves
  // new connections in the kernel's queue until one of the pending ones is done.
  bool want = accepting && listenSocket >= 0;
  if (listenSocket != watchedListen_) {
    if (watchedListen_ >= 0) epoll_ctl(events_, EPOLL_CTL_DEL, watchedListen_, nullptr);
    watchedListen_ = -1;
    listenArmed_ = false;
    if (listenSocket >= 0) {
      epoll_event e{};
      e.events = want ? uint32_t{EPOLLIN} : 0u;
      e.data.u64 = EventData(0, listenSocket);
      // One still in the set (it reported its end but was not closed) has its events set again.
      if (epoll_ctl(events_, EPOLL_CTL_ADD, listenSocket, &e) != 0 &&
          (errno != EEXIST || epoll_ctl(events_, EPOLL_CTL_MOD, listenSocket, &e) != 0))
        return false;
      watchedListen_ = listenSocket;
      listenArmed_ = want;
    }
  } else if (listenSocket >= 0 && want != listenArmed_) {
    epoll_event e{};
    e.events = want ? uint32_t{EPOLLIN} : 0u;
    e.data.u64 = EventData(0, listenSocket);
    if (epoll_ctl(events_, EPOLL_CTL_MOD, listenSocket, &e) != 0) return false;
    listenArmed_ = want;
  }
  return true;
}

PendingLogons& ListenerPending() {
  static PendingLogons pending;
  return pending;
}

LogonEvent WaitForLogonEvent(int listenSocket, PendingLogons& pending, int& socket) {
  unsigned periodMs = GetListenerDelays().acceptWaitMs;
  int64_t periodEnd = MonotonicMs() + periodMs;
  for (;;) {
    int64_t now = MonotonicMs();
    pending.Expire(now);
    // Events of the last wait first, those whose connection is still there.
    while (pending.readyAt_ < pending.ready_.size()) {
      const epoll_event& e = pending.ready_[pending.readyAt_++];
      int fd = static_cast<int>(static_cast<uint32_t>(e.data.u64));
      uint32_t number = static_cast<uint32_t>(e.data.u64 >> 32);
      if (number == 0) {
        if (fd != listenSocket || fd != pending.watchedListen_) continue;
        if (!pending.listenArmed_) continue;
        if (e.events & (EPOLLERR | EPOLLHUP)) {
          // The socket is done for (the watchdog shut it down): the one made in its place, whatever its number,
          // joins the set anew.
          pending.watchedListen_ = -1;
          pending.listenArmed_ = false;
          socket = -1;
          return LogonEvent::kAccepted;
        }
        // The listening socket does not block: a connection that another event took already leaves nothing.
        int s = ::accept(listenSocket, nullptr, nullptr);
        if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        socket = s;
        return LogonEvent::kAccepted;
      }
      // An event of a connection that has gone since (its number may be another's by now) is passed over.
      if (!pending.IsPending(fd, number)) continue;
      pending.Take(fd);
      socket = fd;
      return LogonEvent::kFirstMessage;
    }
    if (!pending.Watch(listenSocket, pending.Size() < kPendingLogonLimit)) {
      socket = -1;
      return LogonEvent::kAccepted;  // errno tells why
    }
    int64_t until = std::min(periodEnd, pending.OldestLimit());
    int timeout = static_cast<int>(std::max<int64_t>(0, until - now));
    pending.ready_.resize(64);
    int ready = epoll_wait(pending.events_, pending.ready_.data(), static_cast<int>(pending.ready_.size()), timeout);
    pending.ready_.resize(ready > 0 ? static_cast<size_t>(ready) : 0);
    pending.readyAt_ = 0;
    ReapEndedTasks();
    if (ready < 0) {
      // A signal ends the wait, so that the caller looks at what it set (a stop of the process build).
      if (errno == EINTR) errno = 0;
      socket = -1;
      return LogonEvent::kAccepted;
    }
    if (ready > 0) continue;
    if (MonotonicMs() < periodEnd) continue;
    periodEnd = MonotonicMs() + periodMs;
    if (IdlePeriodEnds()) {
      errno = 0;
      socket = -1;
      return LogonEvent::kAccepted;
    }
  }
}

int FetchFirstSockMsg(ClientConnection& connection) {
  TaskLocals& task = Task();
  TaskContext& c = task.Context;
  std::vector<uint8_t>& message = *connection.buffer;
  uint8_t* in = c.WorkBuffer ? c.WorkBuffer : message.data();
  size_t room = std::min<size_t>(c.MaxMessageSize, c.WorkBuffer ? c.WorkBufferSize : message.size());
  ssize_t got = RecvWithTimeout(connection.socket, in, room);
  if (got < 0) {
    task.ConnectionFailed = 1;
    task.SocketErrorNumber = errno;
    return 0;
  }
  if (got == 0) {
    task.ConnectionFailed = 1;
    task.SocketErrorNumber = kSockErrPeerClosed;
    return 0;
  }
  if (got < 4) return 0;
  uint32_t word0 = 0;
  ByteView(in, static_cast<size_t>(got)).GetU32(0, word0);
  bool same;
  if (word0 <= 0xFFFF) same = true;
  else if ((word0 & 0xFFFF) <= 3) same = false;
  else if ((word0 >> 16) == 0x1800) same = true;
  else if (word0 == 0x4000000F && got == 15) same = true;
  else same = false;
  if (!same) {
    task.ByteSwap = 1;
    word0 = SwapU32(word0);
  }
  bool compressed = word0 & kFrameCompressed, sealed = word0 & kFrameSealed, replication = word0 & kFrameReplication;
  size_t length = word0 & kFrameLengthMask;
  if (length != static_cast<size_t>(got) || length < 8) return 0;
  int r;
  if (sealed) {
    SessionCipher(kSessionDecipher, in + 4, length - 4, task.AdminKeys);
    r = UnpackClientMsg(ByteView(in, length), message, true, true, task.ByteSwap != 0, c.MaxMessageSize);
    if (r == 0 && task.ByteSwap) {
      uint32_t word1 = 0;
      ByteView(message.data(), message.size()).GetU32(4, word1);
      MutableByteView(message.data(), message.size()).PutU32(4, SwapU32(word1));
    }
  } else if (replication) {
    SessionCipher(kSessionDecipher, in + 4, length - 4, ReplicationKeyContext());
    r = UnpackClientMsg(ByteView(in, length), message, false, false, task.ByteSwap != 0, c.MaxMessageSize);
    if (r == 0) MutableByteView(message.data(), message.size()).PutU32(0, static_cast<uint32_t>(length));
    if (r == 0 && task.ByteSwap) {
      uint32_t word1 = 0;
      ByteView(message.data(), message.size()).GetU32(4, word1);
      MutableByteView(message.data(), message.size()).PutU32(4, SwapU32(word1));
    }
  } else {
    CipherBuffer(in + 4, length - 4, kDecipher, task.ConnectionKeys, task.ByteSwap != 0);
    r = UnpackClientMsg(ByteView(in, length), message, compressed, false, task.ByteSwap != 0, c.MaxMessageSize);
    if (r == 0 && task.ByteSwap) ConvertMessageByteOrder(message.data(), message.size(), kAfterReceive);
  }
  if (r != 0) {
    task.ConnectionFailed = 1;
    task.SocketErrorNumber =
        r == kUnpackTooLong ? ((sealed || replication) ? kSockErrSealedTooLong : kSockErrPlainTooLong) : kSockErrUnpack;
    return 0;
  }
  // Word 0 of the message: its length alone.
  uint32_t messageLength = 0;
  ByteView(message.data(), message.size()).GetU32(0, messageLength);
  MutableByteView(message.data(), message.size()).PutU32(0, messageLength & kFrameLengthMask);
  return 1;
}

namespace {

// Child threads made ahead of need. A starter thread keeps a few threads waiting for a start record, so that in a
// rush of logons the listener hands a connection to a waiting thread instead of making one itself; when none waits,
// the listener makes the thread as before. Each thread serves one connection and ends with it.
constexpr int kReadyChildThreads = 16;
constexpr char kReadyThreadName[] = "talfm-ready";  // the name of a thread while it waits (the starter's, inherited)

struct ReadyThreads {
  std::mutex mutex;
  std::condition_variable handed;  // a record waits for a ready thread
  std::condition_variable used;    // a ready thread was given a record: the starter makes another
  std::deque<ChildStartRecord*> records;
  int ready = 0;  // made and not yet given a record
  bool started = false;
  char childName[16] = "";  // the name a child thread has when the listener makes it (the listener's own)
};

// Never destroyed: ready threads still wait on it when the process ends.
ReadyThreads& Ready() {
  static ReadyThreads& ready = *new ReadyThreads;
  return ready;
}

void* ReadyThreadMain(void*) {
  ReadyThreads& r = Ready();
  ChildStartRecord* record = nullptr;
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    r.handed.wait(lock, [&r] { return !r.records.empty(); });
    record = r.records.front();
    r.records.pop_front();
  }
  pthread_setname_np(pthread_self(), r.childName);
  return ChildThreadEntry(record);
}

void* ReadyThreadStarter(void*) {
  pthread_setname_np(pthread_self(), kReadyThreadName);
  ReadyThreads& r = Ready();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.used.wait(lock, [&r] { return r.ready < kReadyChildThreads; });
    }
    // Counted as ready only once it exists: every record handed to a ready thread has a thread to take it.
    if (StartDetachedThread(ReadyThreadMain, nullptr) != 0) {
      usleep(100 * 1000);  // no thread now: the listener makes its own meanwhile
      continue;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.ready;
  }
  return nullptr;
}

// Hands the record to a ready thread; false when none is ready.
bool HandToReadyThread(ChildStartRecord* record) {
  ReadyThreads& r = Ready();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.ready == 0) return false;
    --r.ready;
    r.records.push_back(record);
  }
  r.handed.notify_one();
  r.used.notify_one();
  return true;
}

}  // namespace

void StartReadyChildThreads() {
  ReadyThreads& r = Ready();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.started) return;
    r.started = true;
    if (pthread_getname_np(pthread_self(), r.childName, sizeof r.childName) != 0) r.childName[0] = '\0';
  }
  if (StartDetachedThread(ReadyThreadStarter, nullptr) != 0) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.started = false;
  }
}

int StartChildThread(ClientConnection& connection, uint8_t byteSwap, int, uint32_t adminSlot,
                     uint32_t clientVersion) {
  if (auto start = CurrentTaskLayer().startChild) return start(connection.socket, byteSwap, adminSlot, clientVersion);
  // The record is the child's own (ChildThreadEntry frees it): no later start can change it under the child.
  auto* record = new (std::nothrow) ChildStartRecord{byteSwap, connection.socket, adminSlot, clientVersion};
  if (!record) return ENOMEM;
  if (HandToReadyThread(record)) return 0;
  int result = StartDetachedThread(ChildThreadEntry, record);
  if (result != 0) delete record;
  return result;
}

void DumpDebugInfo() {
  static bool written = false;
  int fd = OpenDumpFile("talfmdebug.txt", !written);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    return;
  }
  written = true;
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  std::fprintf(file, "*******************************************************\n");
  std::fprintf(file, "Debug Information File \n");
  std::fprintf(file, "Date: %.4d-%.2d-%.2d  Time: %.2d:%.2d:%.2d \n", local.tm_year + 1900, local.tm_mon + 1,
               local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  LogPrintf(kLogLevel0, "Debug Information File: 'talfmdebug.txt'!");
  uint32_t entries = std::min(ChildDebugTableSize(), Process().maxConnections);
  for (uint32_t i = 0; i < entries; ++i) {
    ChildStatusSlot* slot = ChildDebugSlot(i);
    int id = static_cast<int>(i + kFirstClientSlot);
    if (!slot || slot->currentStart.load() == 0) {
      std::fprintf(file, "\nID# %d empty \n", id);
      continue;
    }
    char text[260];
    CopyChildStatusText(i, text, sizeof text);
    std::fprintf(file, "\nID# %d******************\n", id);
    std::fprintf(file, "Prev Command Start: %8Xh\n", slot->previousStart.load());
    std::fprintf(file, "Prev Command Msg..: %8Xh\n", slot->lastCommand.load());
    std::fprintf(file, "Last Command Start: %8Xh\n", slot->currentStart.load());
    std::fprintf(file, "Last Command Msg..: %8Xh\n", slot->currentCommand.load());
    std::fprintf(file, "Context State.....: %d\n", static_cast<int>(slot->taskState.load()));
    std::fprintf(file, "File Name.........: %s\n", text);
  }
  std::fprintf(file, " \n");
  std::fclose(file);
}

void DestroyChildMutexes() {
  // Tasks that are processes and still run are told to end.
  if (CurrentTaskLayer().stopAllTasks) CurrentTaskLayer().stopAllTasks();
}

void LogonTask(int) {
  ProcessState& process = Process();
  ListenerState& listener = Listener();
  TaskLocals& task = Task();
  uint16_t port = ConfiguredPort();
  LogPrintf(kLogLevel0, "PORTNUM being used is: (%u)", port);
  task.MessageBuffer.assign(kInitialMessageSize, 0);
  task.Context.MaxMessageSize = kInitialMessageSize;
  task.Connection.buffer = &task.MessageBuffer;
  task.Connection.socket = -1;

  std::string host;
  if (const char* text = GetConfigValue("FM_HOSTNAME")) {
    host = text;
    LogPrintf(kLogLevel0, "HOSTNAME being used is: (%s)", host.c_str());
  } else {
    LogPrintf(kLogLevel0, "User HOSTNAME not found!");
  }
  if (MakeSockAddr(listener.address, host.c_str(), nullptr, port) != 0 || !CreateLogonSocket(1)) {
    listener.endedByFailure = true;
    return;
  }
  if (!PrepareListener()) {
    ::close(listener.listenSocket);
    listener.listenSocket = -1;
    listener.endedByFailure = true;
    return;
  }

  if (!CurrentTaskLayer().startChild) StartReadyChildThreads();

  listener.stage = kListenerReady;
  listener.shutdownTicks = 0;
  if (process.quit.load()) process.shutdownPending = 1;

  PendingLogons& pending = ListenerPending();
  while (!process.force.load() && (!process.shutdownPending.load() || ActiveChildren() > 0)) {
    task.ByteSwap = 0;
    task.ConnectionFailed = 0;
    task.SocketErrorNumber = 0;
    task.Context.ExtendedErrorText[0] = '\0';
    listener.stage = kListenerAccepting;
    errno = 0;
    int s = -1;
    LogonEvent event = WaitForLogonEvent(listener.listenSocket, pending, s);
    if (event == LogonEvent::kFirstMessage) {
      // A greeted connection's first message is there: commands, peers and starts are acted on as always (a start
      // during a shutdown gets its refusal there).
      if (process.force.load()) {
        ::close(s);
        break;
      }
      task.Connection.socket = s;
      listener.stage = kListenerReceiving;
      if (!FetchFirstSockMsg(task.Connection)) {
        LogPrintf(kLogLevel0, "Error in recv on logon socket (%d)", task.SocketErrorNumber);
        CloseConnection(task.Connection);
        CountFailure(kReceiveFailure);
        continue;
      }
      listener.failureCount = 0;
      listener.stage = kListenerActing;
      ActOnMessage(task.Connection);
      if (task.Connection.socket >= 0) CloseConnection(task.Connection);
      AbortParkedSockets();
      continue;
    }
    if (TakeStopSignal()) {
      // A stop signal is an orderly terminate: new clients are refused, the children end with their clients or
      // when FM_TERMTIME runs out.
      if (s >= 0) ::close(s);
      LogPrintf(kLogLevel0, "Logon Shutdown Executed!");
      process.shutdownPending = 1;
      continue;
    }
    if (process.force.load()) {
      if (s >= 0) ::close(s);
      break;
    }
    if (process.quit.load() && !process.shutdownPending.load()) {
      LogPrintf(kLogLevel0, "Internal Logon Quit Executed!");
      if (s >= 0) ::close(s);
      process.shutdownPending = 1;
      uint8_t quit = process.quit.load();
      if (quit == 2) std::printf("User privileges are insufficient to create socket for ping validation!\r\n");
      if (quit == 2 || quit == 3) std::printf("Unable to verify ping IP address!\r\n");
      std::fflush(stdout);
      continue;
    }
    listener.stage = kListenerAccepted;
    if (s < 0) {
      if (listener.watchdogClosed.load()) {
        // The watchdog shut the old socket down; it is closed here, by its owner.
        ::close(listener.listenSocket);
        std::atomic_ref<int>(listener.listenSocket).store(-1);
        if (!CreateLogonSocket(0)) {
          process.shutdownPending = 1;
          listener.endedByFailure = true;
          LogPrintf(kLogLevel0, "TALFM terminated by logon recreation failure!");
        }
      } else if (errno != 0) {
        // Only a real accept or wait failure counts; a wait that ended on a stop condition does not.
        LogPrintf(kLogLevel0, "Accept on socket failed (%d)", errno);
        CountFailure(kAcceptFailure);
      }
      continue;
    }
    task.Connection.socket = s;
    SendShort(task.Connection, kMsgOkLength, kMsgOk);
    if (task.ConnectionFailed) {
      LogPrintf(kLogLevel0, "Error in send on logon socket (%d)", task.SocketErrorNumber);
      CloseConnection(task.Connection);
      CountFailure(kSendFailure);
      continue;
    }
    listener.stage = kListenerGreeted;
    listener.heartbeat = NowSeconds();
    // Its first message is read when it comes; meanwhile the listener serves everybody else.
    if (!pending.Add(s, MonotonicMs())) {
      LogPrintf(kLogLevel0, "Error in recv on logon socket (%d)", errno);
      CloseConnection(task.Connection);
      CountFailure(kReceiveFailure);
      continue;
    }
    task.Connection.socket = -1;
  }
  pending.CloseAll();
  EndListener();
}

}  // namespace talfm
