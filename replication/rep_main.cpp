#include "replication/rep_main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "admin/server_log.h"
#include "fileio/bytes.h"
#include "core/config.h"
#include "core/process_state.h"
#include "core/task_locals.h"
#include "core/task_queue.h"
#include "fileio/ini_reader.h"
#include "fileio/task_context.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_comm.h"
#include "replication/rep_control.h"
#include "replication/rep_file_io.h"
#include "replication/rep_journal.h"
#include "replication/rep_report.h"
#include "replication/rep_secondary.h"
#include "server/entry.h"
#include "server/net_util.h"

namespace talfm {

namespace {

constexpr uint32_t kStopPlain = 1;
constexpr uint32_t kStopAll = 24;
constexpr uint32_t kStopXfer = 25;
constexpr uint32_t kAttachRetrySeconds = 300;

uint32_t g_poster = 0;
bool g_setCleanOnStop = true;


bool IsStop(uint32_t type) { return type == kStopPlain || type == kStopAll || type == kStopXfer; }
bool IsStart(uint32_t type) {
  return type == kRepStartPrimary || type == kRepStartSecondary || type == kRepStartPrimaryBypass ||
         type == kRepStartBackup || type == kRepStartSecondaryBypass;
}

// A queue record taken and not acted on: a peer connection it hands over is closed, then it is freed.
void DiscardRecord(QueueRecord* record) {
  int socket = -1;
  if ((record->type == kRepQueuePeerAttach || record->type == kRepQueuePeerProbe) && RepRecordSocket(*record, socket) &&
      socket >= 0)
    ::close(socket);
  RepQueueFree(record);
}

// This server's own host index among the entries from 1: the first whose peer id is its own (1 when none is).
uint32_t OwnSecondaryIndex() {
  RepContext& rep = Rep();
  char own[kRepPeerIdLength];
  const char* configured = GetReplicationValue("PEER_ID");
  if (configured == nullptr) return 1;
  std::memset(own, 0, sizeof own);
  std::memcpy(own, configured, std::min(std::strlen(configured), kRepPeerIdLength));
  for (uint32_t i = 1; i < rep.HostCount && i < kRepMaxHosts; ++i) {
    if (std::memcmp(rep.Hosts[i].PeerId, own, kRepPeerIdLength) == 0) return i;
  }
  return 1;
}

// 0 when no VALIDATE_ADDR is set or it answered; else 2 (no ICMP socket could be had) or 3 (no answer), logged.
int PingValidate() {
  const std::string& address = Rep().Header.ValidateAddr;
  if (address.empty()) return 0;
  int r = PingHost(address.c_str());
  if (r == 0) return 0;
  bool refused = r == 1 && errno == EPERM;  // kept before the log lines can change errno
  if (refused) RepLog("User privileges are insufficient to create socket for ping validation!");
  RepLog("Ping error for IP address '%s' (PingErr: %d)!", address.c_str(), r);
  return refused ? 2 : 3;
}

void LogoffPrimary() {
  RepCommTable& table = RepComm();
  if (table.Primary && (table.Primary->Flags & kRepCommAttached)) RepCloseConn(*table.Primary, kMsgRepLogoff);
}

// Attaches to the first host entry that runs as primary, trying first (when given) before the others in host
// order; this server's own entry and dynamic entries are skipped. 1: attached, it is the primary entry; 0: none
// runs as primary (the primary entry is first again, or none); -1: a running primary refused the attach. A server
// that is not a running primary only answers an attach with a refusal of its own (0x6003, 0x600E), so the search
// changes nothing on the others.
int AttachToRunningPrimary(RepCommEntry* first) {
  RepCommTable& table = RepComm();
  uint32_t own = Rep().OwnHostIndex;
  uint32_t count = std::min<uint32_t>(table.HostCount, kRepMaxHosts);
  std::vector<RepCommEntry*> order;
  if (first) order.push_back(first);
  for (uint32_t i = 0; i < count; ++i) {
    if (&table.Entries[i] != first) order.push_back(&table.Entries[i]);
  }
  for (RepCommEntry* candidate : order) {
    if (candidate->Index == own || (candidate->Flags & kRepCommDynamic)) continue;
    table.Primary = candidate;
    int r = RepAttachToPrimary(false, false);
    if (r == 0) return 1;
    if (r == kRepAttachRefused || r == 58) {
      table.Primary = first;
      return -1;
    }
  }
  table.Primary = first;
  return 0;
}

// The step before the role decision: with the communication table built, looks for a server that already runs as
// primary and attaches to it. 1 attached, 0 none runs, -1 the step failed (result 17).
int FindRunningPrimary() {
  ProcessState& process = Process();
  RepComm().Primary = nullptr;
  int found = AttachToRunningPrimary(nullptr);
  // The attempts moved the state byte; until the role is decided the replicator still waits for its start.
  if (found != 1) process.replicationState.store(1);
  return found;
}

// A backup never takes over: when its primary is lost, it looks for the server that took over among all host
// entries (the lost primary first) and follows it; with none running it stays unattached and looks again later.
void FollowRunningPrimary() {
  RepCommTable& table = RepComm();
  RepCommEntry* lost = table.Primary ? table.Primary : &table.Entries[0];
  if (AttachToRunningPrimary(lost) != 1) {
    table.Primary = lost;
    Process().replicationState.store(2);
  }
}

void ShutDownServer(uint8_t quit) {
  LogoffPrimary();
  Process().quit.store(quit);
  RepWakeListener();
}

// The end of a pass of the secondary: peers on the listener, then one queue record.
void EndOfPass() {
  RepCommTable& table = RepComm();
  ProcessState& process = Process();
  RepPollListener();
  QueueRecord* record = RepQueueGet();
  if (!record) {
    if (!table.Primary || !(table.Primary->Flags & kRepCommAttached)) RepSleepMs(10);
    return;
  }
  uint32_t type = record->type;
  if (IsStop(type)) {
    g_poster = record->address;
    RepQueueFree(record);
    if (g_setCleanOnStop) Rep().Header.Flags |= kRepCtlCleanHandOver;
    RepWriteControl(false);
    process.replicationState.store(0);
    LogoffPrimary();
    return;
  }
  if (type == kRepQueuePeerAttach) {
    RepAcceptSecondary(nullptr, record);
  } else if (type == kRepQueuePeerProbe) {
    RepAnswerProbe(nullptr, record);
  }
  RepQueueFree(record);
}

}  // namespace

namespace {
bool g_startFailed = false;
}  // namespace

void RepThreadEntry() {
  RepMain();
  // After a failed start the logon task still has to take its reply: it removes the queue itself.
  if (g_startFailed) return;
  // Peers handed over from the client port that nobody took are closed, not left open with the queue.
  while (QueueRecord* record = RepQueueGet()) DiscardRecord(record);
  RepQueueDestroy();
}

int RepTakeOverTest() {
  RepContext& rep = Rep();
  RepCommTable& table = RepComm();
  if (table.TakeOverTimer == 0 || RepNow() - table.TakeOverTimer < RepFailTime()) return 0;
  table.TakeOverTimer = 0;
  RepCommEntry* lost = table.Primary ? table.Primary : &table.Entries[0];
  table.Primary = lost;
  if (RepAttachToPrimary(true, false) == 0) return 0;
  if (const std::string& address = rep.Header.ValidateAddr; !address.empty()) {
    if (int r = PingHost(address.c_str()); r != 0) {
      // This server lost the network, not the primary: the timer stays stopped.
      RepLog("Replicator unable to ping %s (PingErr:%d). Remaining secondary.", address.c_str(), r);
      return 0;
    }
  }
  if (rep.OwnHostIndex == 0) return 1;
  // The lowest reachable host takes over: a host before this one that runs as primary is attached to, one that
  // answers as a secondary or refuses is left to take over first.
  uint32_t before = std::min({rep.OwnHostIndex, table.HostCount, static_cast<uint32_t>(kRepMaxHosts)});
  for (uint32_t i = 0; i < before; ++i) {
    RepCommEntry& candidate = table.Entries[i];
    // The lost primary has just been tried.
    if (&candidate == lost || (candidate.Flags & kRepCommDynamic)) continue;
    table.Primary = &candidate;
    int r = RepAttachToPrimary(false, false);
    if (r == 0) return 0;
    if (r == 34 || r == kRepAttachRefused) {
      table.TakeOverTimer = RepNow();
      table.Primary = lost;
      Process().replicationState.store(2);
      return 0;
    }
  }
  table.Primary = lost;
  Process().replicationState.store(2);
  return 1;
}

uint32_t RepDecidePrimary(uint32_t& type) {
  RepContext& rep = Rep();
  rep.OwnHostIndex = 0;
  int r = RepReadControl(true);
  if (r == 7) {
    if (RepCreateControl() != 0) return kRepCorruptControl;
  } else if (r == 53) {
    return kRepNoControlFile;
  } else if (r != 0) {
    return kRepCorruptControl;
  } else if (rep.Header.Flags & kRepCtlCleanHandOver) {
    RepReloadControl();
  }
  if (GetReplicationValue("DEBUG_LIST")) RepDumpControl();
  bool clean = rep.Header.Flags & kRepCtlCleanHandOver;
  if (clean && type != kRepStartPrimaryBypass && PingValidate() != 0) return kRepNoValidatePing;
  if (RepMakeCommTable(false) != 0) return kRepBadCommData;
  int found = FindRunningPrimary();
  if (found < 0) return kRepBadCommData;
  if (found == 1 && clean) {
    LogoffPrimary();
    RepComm().Primary = nullptr;
    return kRepOtherPrimary;
  }
  if (found == 0) return type != kRepStartPrimaryBypass && !clean ? kRepNotTerminated : kRepStarted;
  // A secondary took over while this server was away: it follows the running primary, and a stop of this run
  // does not mark the control file clean (the next start as primary looks for a running one again).
  type = kRepStartSecondary;
  g_setCleanOnStop = false;
  return kRepStarted;
}

uint32_t RepDecideSecondary(uint32_t& type) {
  RepContext& rep = Rep();
  RepCommTable& table = RepComm();
  rep.OwnHostIndex = 1;
  int r = RepReadControl(true);
  if (r == 0) {
    if (GetReplicationValue("DEBUG_LIST")) RepDumpControl();
    if (RepMakeCommTable(false) != 0) return kRepBadCommData;
    rep.OwnHostIndex = OwnSecondaryIndex();
    int found = FindRunningPrimary();
    if (found < 0) return kRepBadCommData;
    uint32_t flags = rep.Header.Flags;
    if ((flags & kRepCtlPrimaryActive) && !(flags & kRepCtlCleanHandOver)) {
      // A roll-over primary that did not stop cleanly: with a primary running it follows it; without one only
      // option b lets it run as primary again.
      if (found == 1) {
        type = kRepStartSecondary;
        return kRepStarted;
      }
      if (type == kRepStartSecondaryBypass) {
        type = kRepStartPrimaryBypass;
        return kRepStarted;
      }
      return kRepNotTerminated;
    }
    if (!table.Backup && (flags & kRepCtlPrimaryActive)) {
      // A roll-over primary that stopped cleanly.
      if (found == 1) {
        RepLog("Primary found. Switching from rollover to secondary!");
        type = kRepStartSecondary;
        return kRepStarted;
      }
      RepLog("Starting as rollover primary.");
      type = kRepStartPrimaryBypass;
      return kRepStarted;
    }
    type = kRepStartSecondary;
    return kRepStarted;
  }
  if (r == 53) return kRepNoControlFile;
  if (RepMakeCommTable(true) != 0) return kRepBadCommData;
  type = kRepStartSecondary;
  return kRepStarted;
}

int RepSecondaryStart() {
  RepCommTable& table = RepComm();
  ProcessState& process = Process();
  if (table.Primary == nullptr) {
    table.Primary = &table.Entries[0];
    process.replicationState.store(3);
  } else {
    process.replicationState.store(4);
  }
  if (table.Backup) {
    RepLog("Backup Replication Startup");
    if (const char* shared = GetReplicationValue("BACKUP_OPEN_SHARED"); shared && CompareNoCase(shared, "on") == 0) {
      RepLog("BACKUP_OPEN_SHARED is ON!");
    }
  } else {
    RepLog("Secondary Replication Startup");
  }
  RepResetSecondary();
  if (RepSecondaryLoop() != 1) return 0;
  process.replica.store(0);
  RepDropAllPending();
  RepFlushErrorList();
  RepLog("Replicator switching to be primary.");
  return 1;
}

int RepSecondaryLoop() {
  RepContext& rep = Rep();
  RepCommTable& table = RepComm();
  ProcessState& process = Process();
  if (const char* allow = GetReplicationValue("ALLOW_CHILD_LOGON"); allow && CompareNoCase(allow, "on") == 0) {
    process.replica.store(1);
    table.TransactionalIo = true;
    RepLog("Replicator is a secondary with child logon allowed.");
  }
  while (process.replicationState.load() != 0) {
    uint8_t state = process.replicationState.load();
    bool failed = false;
    if (state == 3) {
      RepAttachToPrimary(false);
    } else if (state == 6) {
      RepLog("Replicator lost connection to primary.");
      if (table.Primary) RepCloseConn(*table.Primary, 0);
      RepIdleClose(true);
      process.replicationState.store(2);
      if (RepAttachToPrimary(true) != 0) {
        if (table.Backup) {
          FollowRunningPrimary();
        } else {
          table.TakeOverTimer = RepNow();
        }
      }
    } else if (state == 2) {
      if (table.TakeOverTimer != 0) {
        if (RepTakeOverTest() == 1) {
          RepFlushErrorList();
          return 1;
        }
      } else if (RepNow() - table.AttachAttemptTime > kAttachRetrySeconds) {
        if (table.Backup) {
          FollowRunningPrimary();
        } else {
          process.replicationState.store(3);
        }
      }
    } else if (state == 4) {
      if (RepReadControlFromPrimary(*table.Primary) != 0) {
        RepLog("Failed to transfer replication control information. Terminating!");
        ShutDownServer(1);
        return 0;
      }
      if (int ping = PingValidate(); ping != 0) {
        ShutDownServer(static_cast<uint8_t>(ping));
        return 0;
      }
      RepQueueFullTransfer(*table.Primary);
      if (process.replicationState.load() == 6) continue;
      RepFreeSavedDirs();
      rep.Header.Flags &= ~(kRepCtlPrimaryActive | kRepCtlCleanHandOver);
      RepWriteControl(false);
      if (GetReplicationValue("DEBUG_LIST")) RepDumpControl();
      process.replicationState.store(5);
    } else if (state == 5 && table.Primary && (table.Primary->Flags & kRepCommAttached)) {
      RepCommEntry& primary = *table.Primary;
      RepIdleClose(false);
      if (!RepSendShort(primary, kMsgRepReady)) {
        RepReport(19, nullptr, kMsgRepReady);
        process.replicationState.store(6);
        failed = true;
      } else if (!RepRecv(primary)) {
        RepReport(20, nullptr, kMsgRepKeepalive);
        process.replicationState.store(6);
        failed = true;
      } else {
        switch (primary.MsgCode()) {
          case kMsgRepKeepalive:
            RepApplyCommitted();
            break;
          case kMsgRepBatch:
            RepReceiveBatch(primary);
            break;
          case kMsgRepLogoff:
          case kMsgRepLogoffTakeover: {
            bool takeOver = primary.MsgCode() == kMsgRepLogoffTakeover;
            RepLog(takeOver ? "Primary replicator logoff and secondary takeover." : "Primary replicator logoff.");
            RepCloseConn(primary, 0);
            RepIdleClose(true);
            process.replicationState.store(2);
            // Host 0 takes over at once; another host runs the take-over test at once after a hand-over (the
            // lowest reachable host wins), and after a plain logoff goes on as secondary.
            if (rep.OwnHostIndex == 0) return 1;
            if (takeOver && !table.Backup) table.TakeOverTimer = 1;
            break;
          }
          case kMsgRepLogoffTerminate:
            RepLog("Primary replicator logoff and secondary terminate.");
            RepCloseConn(primary, 0);
            RepIdleClose(true);
            process.replicationState.store(2);
            // The configured primary stopped by its secondary's primary is not to start as primary on its own.
            if (rep.OwnHostIndex == 0) g_setCleanOnStop = false;
            process.quit.store(1);
            RepWakeListener();
            break;
          default:
            RepReport(15, nullptr, kMsgRepKeepalive);
            process.replicationState.store(6);
            break;
        }
      }
    } else if (state == 5) {
      process.replicationState.store(6);
    }
    if (!failed) EndOfPass();
  }
  return 0;
}

void RepMain() {
  RepCommTable& table = RepComm();
  ProcessState& process = Process();
  TaskLocals& task = Task();
  task.TaskId = CurrentTaskId();
  FillMainTaskContext(task);
  bool setUpFailed = FileSystemInit(kFileSystemInterfaceVersion, &task.Context, &task.FileState) != 0;
  // The start runs before the server gives its privileges up: a raw socket for the VALIDATE_ADDR echo test is
  // kept now where datagram ICMP sockets are not allowed.
  PingPrepare();
  if (!setUpFailed && RepOpenListener() != 0) setUpFailed = true;
  table.DebugComm = GetReplicationValue("DEBUG_COMM") != nullptr;
  Rep().DebugIo = GetReplicationValue("DEBUG_IO") != nullptr;
  if (const char* keepalive = GetReplicationValue("DEBUG_RECV_KEEPALIVE")) {
    int n = std::atoi(keepalive);
    if (n >= 3 && n <= 9) table.RecvTimeoutMs = n * 10000;
  }
  if (const char* tio = GetReplicationValue("TRANSACTIONAL_IO"); tio && CompareNoCase(tio, "off") == 0) {
    table.TransactionalIo = false;
  }
  process.replicationState.store(1);
  bool startFailed = false;  // a failed start ends without the end lines
  while (process.replicationState.load() != 0) {
    QueueRecord* record = RepQueueGet();
    if (!record) {
      RepSleepMs(10);
      continue;
    }
    g_poster = record->address;
    uint32_t type = record->type;
    DiscardRecord(record);
    if (IsStop(type)) {
      process.replicationState.store(0);
      break;
    }
    if (!IsStart(type)) continue;
    if (setUpFailed) {
      RepQueueReply(g_poster, kRepNoSetUp, nullptr, 0);
      startFailed = true;
      break;
    }
    if (type == kRepStartBackup) {
      table.Backup = true;
      type = kRepStartSecondary;
    }
    bool secondary = type == kRepStartSecondary || type == kRepStartSecondaryBypass;
    uint32_t result = secondary ? RepDecideSecondary(type) : RepDecidePrimary(type);
    RepQueueReply(g_poster, result, nullptr, 0);
    if (result != kRepStarted) {
      process.replicationState.store(0);
      startFailed = true;
      break;
    }
    if (type == kRepStartSecondary || type == kRepStartSecondaryBypass) {
      process.replicationState.store(2);
      if (RepSecondaryStart() == 1) RepPrimaryStart(true);
    } else {
      RepPrimaryStart(type == kRepStartPrimaryBypass);
    }
    if (process.replicationState.load() != 0) continue;
    if (uint32_t stopper = RepStopPoster(); stopper != 0) g_poster = stopper;
  }
  PingRelease();
  RepCloseListener();
  RepContext& rep = Rep();
  if (rep.ControlFd >= 0) {
    RepCloseControlFile(rep.ControlFd);
    rep.ControlFd = -1;
  }
  ReleaseContextNames(task.Context);
  g_startFailed = startFailed;
  if (startFailed) return;
  RepLog("Replicator received %d bytes.", static_cast<int>(table.ReceivedTotal));
  RepLog("Replicator sent %d bytes.", static_cast<int>(table.SentTotal));
  RepLog("Replicator is Terminated.");
  RepQueueReply(g_poster, kRepStopReply, nullptr, 0);
}

// ----- the logon task's side -----

namespace {

const char* RoleName(uint8_t role) { return role == 1 ? "Primary" : role == 2 ? "Secondary" : "Backup"; }

void Tell(const std::string& text, bool print) {
  LogPrintf(kLogLevel0, "%s", text.c_str());
  if (print) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

bool RepStartFromLogon(uint8_t role, bool bypass) {
  if (!RepSetPublicKey(GetReplicationValue("PUBLIC"))) {
    Tell("Unable to start replicator encryption!", true);
    return false;
  }
  if (RepQueueCreate(RepThreadEntry) != 0) {
    LogPrintf(kLogLevel0, "Unable to start replicator task!");
    return false;
  }
  uint32_t type = role == 1 ? (bypass ? kRepStartPrimaryBypass : kRepStartPrimary)
                  : role == 2 ? (bypass ? kRepStartSecondaryBypass : kRepStartSecondary)
                              : kRepStartBackup;
  QueueRecord* reply = nullptr;
  if (RepQueuePost(type, nullptr, 0, nullptr, 0) == 0) reply = RepQueueWaitReply();
  if (!reply) {
    LogPrintf(kLogLevel0, "Unable to start replicator task!");
    return false;
  }
  uint32_t result = reply->type;
  RepQueueFree(reply);
  // Any result but a start ends the replicator, which leaves its queue to be removed here.
  if (result != kRepStarted) RepQueueDestroy();
  std::string who = RoleName(role);
  switch (result) {
    case kRepNoControlFile:
      Tell(who + " Replication Control File can not be created!", true);
      return false;
    case kRepNotTerminated:
      if (role == 3) break;
      Tell(who + " Replication Control File was not terminated properly!", true);
      Tell("No roll over master detected - TALFM terminated!", true);
      return false;
    case kRepCorruptControl:
      if (role != 1) break;
      Tell("Primary Replication detected corrupt Control File!", false);
      return false;
    case kRepBadCommData:
      Tell(who + " Replication communication data was invalid!", true);
      return false;
    case kRepOtherPrimary:
      if (role != 1) break;
      Tell("Primary Replication saw another primary replicator!", true);
      return false;
    case kRepNoValidatePing:
      if (role != 1) break;
      Tell("Primary Replication unable to contact verify IP!", true);
      return false;
    case kRepNoSetUp:
      Tell(who + " Replication unable to create logon socket!", true);
      return false;
    default:
      break;
  }
  // A result without a text for this role is taken as a start.
  LogPrintf(kLogLevel0, "%s Replication is ENABLED!", who.c_str());
  return true;
}

int RepPostPeerFromLogon(uint32_t code, int socket, ByteView message) {
  uint32_t word0 = 0, word1 = 0;
  uint8_t body[kRepPeerMessageLength - 4];
  if (socket < 0 || message.size() != kRepPeerMessageLength || !message.GetU32(0, word0) ||
      !message.GetU32(4, word1) || !message.GetBytes(4, body, sizeof body)) {
    return -1;
  }
  if ((word0 & 0xFFFFFF) != kRepPeerMessageLength || word1 != code ||
      (code != kMsgRepAttachCode && code != kMsgRepProbeCode)) {
    return -1;
  }
  uint8_t socketWord[4];
  MutableByteView(socketWord, sizeof socketWord).PutU32(0, static_cast<uint32_t>(socket));
  uint32_t type = code == kMsgRepAttachCode ? kRepQueuePeerAttach : kRepQueuePeerProbe;
  return RepQueuePost(type, socketWord, sizeof socketWord, body, sizeof body) == 0 ? 0 : -1;
}

void RepStopFromLogon(uint32_t code) {
  if (!RepQueueEnabled()) return;
  if (RepQueuePost(code, nullptr, 0, nullptr, 0) != 0) return;
  while (QueueRecord* reply = RepQueueWaitReply()) {
    uint32_t type = reply->type;
    RepQueueFree(reply);
    if (type == kRepStopReply) return;
  }
}

}  // namespace talfm
