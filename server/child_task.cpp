// The child task of one client connection: start, hello, logon, request loop, reply tail and end of session.
#include "server/child_task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <string>

#include "admin/admin_slots.h"
#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/data_file_desc.h"
#include "fileio/file_names.h"
#include "fileio/ini_reader.h"
#include "fileio/record_locks.h"
#include "fileio/transactions.h"
#include "server/entry.h"
#include "server/logon_security.h"
#include "server/net_util.h"
#include "server/recovery.h"
#include "server/request_table.h"
#include "server/signals.h"
#include "server/transport.h"

namespace talfm {

namespace {

std::mutex g_childMutex;  // the "critical child section"
int32_t g_peakChildren = 0;
std::atomic<uint32_t> g_longKeepalive{3600};
std::atomic<bool> g_filepiDebug{false};

std::unique_ptr<ChildStatusSlot[]> g_debugTable;
uint32_t g_debugTableSize = 0;
std::mutex g_debugTextMutex;

enum Setting : int { kAbsent = 0, kOff = 1, kOn = 2, kOther = 3 };

Setting ReadSetting(const char* name) {
  const char* value = GetConfigValue(name);
  if (!value) return kAbsent;
  if (CompareNoCase(value, "off") == 0) return kOff;
  if (CompareNoCase(value, "on") == 0) return kOn;
  return kOther;
}

// Minutes of a keepalive setting in seconds; a positive value below 181 seconds becomes 180.
uint32_t KeepaliveFromMinutes(const char* text) {
  long minutes = LeadingNumber(text);
  if (minutes <= 0) return 0;
  uint64_t seconds = static_cast<uint64_t>(minutes) * 60;
  if (seconds > 0xFFFFFFFFu) seconds = 0xFFFFFFFFu;
  return seconds < 181 ? 180 : static_cast<uint32_t>(seconds);
}

std::vector<uint8_t>& Message() { return Task().MessageBuffer; }

MutableByteView MessageView() {
  std::vector<uint8_t>& m = Message();
  return MutableByteView(m.data(), m.size());
}

uint32_t MessageWord(size_t offset) {
  uint32_t v = 0;
  ByteView(Message().data(), RequestLength()).GetU32(offset, v);
  return v;
}

uint8_t MessageByte(size_t offset) {
  uint8_t v = 0;
  ByteView(Message().data(), RequestLength()).GetU8(offset, v);
  return v;
}

// A text of at most length characters at offset, cut at the frame's end and at a NUL.
std::string MessageText(size_t offset, size_t length) {
  size_t end = RequestLength();
  if (offset >= end) return std::string();
  length = std::min(length, end - offset);
  const char* p = reinterpret_cast<const char*>(Message().data() + offset);
  return std::string(p, strnlen(p, length));
}

void SetExtendedErrorText(const char* text) {
  TaskContext& c = Task().Context;
  std::snprintf(c.ExtendedErrorText, sizeof c.ExtendedErrorText, "%s", text);
}

// The node and user names that the engine binding copied into the task's context.
void ReleaseContextIdentity() { ReleaseContextNames(Task().Context); }

void FreeCompressBuffer() {
  TaskContext& c = Task().Context;
  if (!c.CompressBuffer) return;
  if (c.Callbacks.Free) c.Callbacks.Free(c.CompressBuffer);
  else std::free(c.CompressBuffer);
  c.CompressBuffer = nullptr;
  c.CompressBufferSize = 0;
}

bool SecurityConfigured() { return !Process().keyFilePath.empty() || !Process().ipFilterPath.empty(); }

// The child's place in the active child count: the listener took it before the child ran (so the count); the child
// gives it back at its end (the new count). Where the listener keeps the places (talfm-fork), it gives them back
// when it reaps the child, and the child only reads the count.
int32_t ChildPlaceCount() { return ActiveChildren(); }
int32_t GiveBackChildPlace() {
  return CurrentTaskLayer().listenerCountsChildren ? ActiveChildren() - 1 : AdjustActiveChildren(-1);
}

// A start failure: the listener goes on, the client gets I81 with the reason, the child ends.
void FailStart(uint32_t reason) {
  TaskLocals& task = Task();
  if (task.MessageBuffer.size() < kMsgErrorLength) task.MessageBuffer.assign(kMsgErrorLength, 0);
  BuildMsgError(kErrI81, 0);
  MessageView().PutU32(16, reason);
  SendClientMsg(task.Connection);
  CloseClientSocket();
  GiveBackChildPlace();
  SetTaskState(kStateEnding);
  AdmChildEnded();
}

void SendHello() {
  TaskLocals& task = Task();
  std::vector<uint8_t>& m = Message();
  std::fill(m.begin(), m.begin() + kMsgHelloLength, 0);
  MutableByteView v(m.data(), m.size());
  uint32_t flags = kHelloBaseFlags | kHelloConnectionKey;
  if (Listener().substitutionOff.load()) flags |= kHelloSubstitutionOff;
  if (task.KeepaliveSeconds) {
    flags |= kHelloKeepalive;
    if (task.RecoveryEnabled) flags |= kHelloRecovery;
  }
  if (task.LongTimeout) flags |= kHelloLongTimeout;
  if (!Process().keyFilePath.empty()) flags |= kHelloUserKeyFile;
  task.HelloFlags = flags;
  v.PutU32(0, kMsgHelloLength);
  v.PutU32(4, kMsgHello);
  v.PutU32(12, kHelloVersion);
  v.PutU32(16, kHelloWord4);
  v.PutU32(20, flags);
  v.PutU32(24, (flags & kHelloKeepalive) ? task.KeepaliveSeconds : 0);
  SetTaskIdentity();
  SendClientMsg(task.Connection);
}

// Runs the handler of a request code; the result for the reply tail.
ErrorCode Dispatch(uint32_t code) {
  TaskLocals& task = Task();
  const RequestEntry* entry = FindRequest(code);
  if (SecurityConfigured() && !task.LogonPassed && !(entry && (entry->flags & kRequestBeforeLogon))) {
    // With logon security configured nothing but the logon is served before a passed logon.
    LogPrintf(kLogLevel0, "Request before logon refused: %d..%s", static_cast<int>(code), task.ClientAddress);
    task.Errno = EINVAL;
    SetExtendedErrorText("Security Error!");
    task.SessionEnds = 1;
    return kErrI82;
  }
  if (!entry) {
    task.Errno = EINTR;
    LogPrintf(kLogLevel0, "BAD MESSAGE.....: %d..%s, %d Run: '@r' Ver: '@v' Prog: '@p'", static_cast<int>(code),
              task.ClientAddress, static_cast<int>(ActiveChildren()));
    return kErrI81;
  }
  if (RequestLength() < entry->minLength) {
    task.Errno = EINVAL;
    return kErrI81;
  }
  if (entry->flags & kRequestCloseSuspend) task.FileState.SuspendClose = MessageByte(20);
  ErrorCode result = entry->handler();
  if (entry->flags & kRequestCloseSuspend) task.FileState.SuspendClose = 0;
  return result;
}

void ReplyTail(ErrorCode result, uint32_t code) {
  TaskLocals& task = Task();
  if (task.ConnectionFailed) return;
  if (task.ReplyStandard) {
    if (result == 0) {
      BuildShortReply(kMsgOkLength, kMsgOk);
    } else {
      int remembered = task.Errno;
      if (!(code == kMsgFilepi && result == static_cast<ErrorCode>(-3))) {
        LogPrintf(kLogLevel0, "Cmd: %.5d Last Cmd: %.5d Error: %c%.2x  Errno: %d", static_cast<int>(task.CurrentCommand),
                  static_cast<int>(task.LastCommand), static_cast<char>(result >> 8), result & 0xFF, remembered);
        LogPrintf(kLogLevel0, "@cRun: '@r' Ver: '@v'");
        LogPrintf(kLogLevel0, "@cProg: '@p'");
        LogFailedFile();
      }
      BuildMsgError(result, remembered);
    }
  }
  const SessionHooks& hooks = GetSessionHooks();
  if (hooks.postCommitMark && !(hooks.holdsMultiFileLock && hooks.holdsMultiFileLock())) hooks.postCommitMark();
  if (hooks.awaitReplication && !hooks.awaitReplication()) {
    // The session ends unanswered.
    task.StopRequested = 1;
    task.ConnectionFailed = 1;
    return;
  }
  MessageView().PutBytes(8, task.FileState.ConditionBytes, 4);
  SendClientMsg(task.Connection);
}

void LogConnectionFailure() {
  TaskLocals& task = Task();
  int number = task.SocketErrorNumber;
  if (number >= 99991 && number <= 99999 && task.SocketFailureType == kFailSize) {
    LogPrintf(kLogLevel0, "Child DecompErr : (%d) Type: (%d) Cmd: (%.5d) Last Cmd: (%.5d)", number,
              task.SocketFailureType, static_cast<int>(task.CurrentCommand), static_cast<int>(task.LastCommand));
  } else if (number == kSockErrFrameTooLong) {
    LogPrintf(kLogLevel0, "Child MsgSizeErr: (%d) szMsg: (%d) Cmd: (%.5d) Last Cmd: (%.5d)", number,
              static_cast<int>(task.SizeAtFailure), static_cast<int>(task.CurrentCommand),
              static_cast<int>(task.LastCommand));
  } else if (task.StopRequested) {
    LogPrintf(kLogLevel0, "Child forced shutdown:");
  } else {
    LogPrintf(kLogLevel0, "Child fsocketErr: (%d) Type: (%d)", number, task.SocketFailureType);
    LogPrintf(kLogLevel0, "@cCmd: (%.5d) Last Cmd: (%.5d)", static_cast<int>(task.CurrentCommand),
              static_cast<int>(task.LastCommand));
  }
  LogPrintf(kLogLevel0, "@cRun: '@r' Ver: '@v'");
  LogPrintf(kLogLevel0, "@cProg: '@p'");
}

// After a logoff the last reply must reach the client before the abortive close: the child stops sending and waits
// a moment for the client to close its side.
void LetLastReplyArrive() {
  TaskLocals& task = Task();
  int s = task.Connection.socket;
  if (s < 0) return;
  ::shutdown(s, SHUT_WR);
  uint8_t scratch[256];
  for (int rounds = 0; rounds < 20; ++rounds) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t n = ::recv(s, scratch, sizeof scratch, 0);
    if (n <= 0) break;
  }
}

void EndSession(bool loggedOff) {
  TaskLocals& task = Task();
  SetTaskState(kStateLoopLeft);
  if (task.ConnectionFailed) LogConnectionFailure();
  SetTaskState(kStateClosingFiles);
  // A transaction the client left open is thrown away before its files close, so nothing of it reaches the disk.
  TxDiscard();
  CloseAllFiles();
  TxFreeCompareBuffer();
  RecLockPoolRelease();
  const SessionHooks& hooks = GetSessionHooks();
  // The session's multi-file lock is gone with its files: whatever it changed since its last commit mark (inside a
  // FILEPI bracket, or in a request whose reply could not be sent) is committed now.
  if (hooks.postCommitMark) hooks.postCommitMark();
  SetTaskState(60);
  task.RecoveryEnabled = 0;
  SetTaskState(61);
  if (hooks.releaseUtilityWork) hooks.releaseUtilityWork();
  SetTaskState(62);
  if (hooks.releaseTxCompareBuffer) hooks.releaseTxCompareBuffer();
  SetTaskState(63);
  if (hooks.closeSqlConnections) hooks.closeSqlConnections();
  SetTaskState(64);
  if (hooks.closeOdbcTables) hooks.closeOdbcTables();
  SetTaskState(65);
  if (loggedOff && !task.ConnectionFailed) LetLastReplyArrive();
  CloseClientSocket();
  SetTaskState(66);
  std::vector<uint8_t>().swap(task.RecordBuffer);
  task.RecordBufferSize = 0;
  std::vector<uint8_t>().swap(task.KeyBuffer);
  task.SearchPathCopy.clear();
  task.FileState.SearchPath = nullptr;
  ReleaseWorkBuffer(Task().Context);
  FreeCompressBuffer();
  ReleaseContextIdentity();
  int32_t count = GiveBackChildPlace();
  SetTaskState(kStateEnding);
  LogPrintf(kLogLevel0, "Child Term......: %s, %4d, (%x)", task.ClientAddress, static_cast<int>(count), task.TaskId);
  AddTaskCounters(task.Context);
  if (task.StatusSlot) task.StatusSlot->currentStart.store(0);
  AdmChildEnded();
  std::vector<uint8_t>().swap(task.MessageBuffer);
}

// The life of a session after its hello, and every way it ends, in one place. A session waits for a request
// (receiving), runs it and replies (serving), waits for its client to come back on a new connection after the
// connection broke (parked), or ends; EndSession then closes what it holds.
enum class SessionPhase { kReceiving, kServing, kParked, kEnding };

// A receive that failed on the socket itself (not on a frame it refused) may be resumed by reconnect recovery.
bool ReceiveFailureResumable() {
  TaskLocals& task = Task();
  return task.ConnectionFailed &&
         (task.SocketFailureType == kFailMsgClosed || task.SocketFailureType == kFailMsgRecv);
}

// Parked: the client's new connection is taken over when it comes within the keepalive time. True resumed; else the
// session keeps the failure of its own connection (not one of the exchange on a new one).
bool ResumeParkedSession() {
  TaskLocals& task = Task();
  if (!ReceiveFailureResumable()) return false;
  int32_t number = task.SocketErrorNumber, type = task.SocketFailureType;
  int socket = -1;
  if (RecoverChildConnection(&socket) == 1) return true;
  task.ConnectionFailed = 1;
  task.SocketErrorNumber = number;
  task.SocketFailureType = type;
  return false;
}

// A receive inside a request (a reply-size answer, a utility's cancel byte): resumed where recovery can.
bool ReceiveInRequest() {
  TaskLocals& task = Task();
  for (;;) {
    if (RecvClientMsg(task.Connection, 1)) return true;
    if (!ResumeParkedSession()) return false;
  }
}

// Before each receive, after the turn's bookkeeping: the ways a session ends between requests. True when it is to
// end now.
bool StopBeforeReceive() {
  TaskLocals& task = Task();
  ProcessState& process = Process();
  // The server is forced down, or this child was told to stop (server stop, quit, a replica becoming primary).
  if (process.force.load() || task.StopRequested) return true;
  SetTaskState(kStateStopCheck);
  // The admin interface asked this child to stop.
  if (AdmSlotTableExists() && task.AdminSlot != 0 && (SlotControlWord(task.AdminSlot) & kSlotSoftStop)) {
    task.StopRequested = 1;
    return true;
  }
  return false;
}

// Receiving: the turn's bookkeeping, then one request. The next phase.
SessionPhase ReceiveRequest() {
  TaskLocals& task = Task();
  // The connection broke and was not resumed, or the request just served ended the session (a logoff, a request
  // refused before the logon).
  if (task.ConnectionFailed || task.SessionEnds) return SessionPhase::kEnding;
  if (task.StatusSlot) task.StatusSlot->previousStart.store(task.StatusSlot->currentStart.load());
  task.LastCommand = task.CurrentCommand;
  task.CurrentCommand = 0;
  if (task.StatusSlot) {
    task.StatusSlot->lastCommand.store(task.LastCommand);
    task.StatusSlot->currentCommand.store(0);
  }
  if (task.PendingUserKeySwitch) {
    task.ConnectionKeys.mode = kKeyModeSet2;
    task.PendingUserKeySwitch = 0;
  }
  if (StopBeforeReceive()) return SessionPhase::kEnding;
  SetTaskState(kStateWaiting);
  if (!RecvClientMsg(task.Connection, 1)) {
    return ReceiveFailureResumable() ? SessionPhase::kParked : SessionPhase::kReceiving;
  }
  uint32_t code = 0;
  ByteView(task.MessageBuffer.data(), task.MessageBuffer.size()).GetU32(4, code);
  return code == kMsgKeepalive ? SessionPhase::kReceiving : SessionPhase::kServing;
}

// Serving: the request in the message buffer is run and answered.
void ServeRequest() {
  TaskLocals& task = Task();
  uint32_t code = 0;
  ByteView(task.MessageBuffer.data(), task.MessageBuffer.size()).GetU32(4, code);
  std::memcpy(task.FileState.ConditionBytes, task.MessageBuffer.data() + 8, 4);
  task.FileState.ErrorDesc = nullptr;
  task.FileState.ErrorNameOnly = 0;
  task.FileState.ErrorNameMarker = 0;
  task.FileState.ErrorNameLength = 0;
  task.FileState.ErrorName[0] = '\0';
  task.ReplyStandard = 1;
  task.Errno = 0;
  errno = 0;
  task.Context.ExtendedErrorText[0] = '\0';
  task.Context.PathBuffer[0] = '\0';
  SetTaskState(kStateRequestTaken);
  task.CurrentCommand = code;
  if (task.StatusSlot) {
    task.StatusSlot->currentCommand.store(code);
    task.StatusSlot->currentStart.store(NowSeconds32());
  }
  if (task.RestoreKeepalive) {
    task.KeepaliveSeconds = task.RestoreKeepalive;
    task.RestoreKeepalive = 0;
  }
  ErrorCode result = Dispatch(code);
  ReplyTail(result, code);
}

void RunSession() {
  SessionPhase phase = SessionPhase::kReceiving;
  while (phase != SessionPhase::kEnding) {
    switch (phase) {
      case SessionPhase::kReceiving:
        phase = ReceiveRequest();
        break;
      case SessionPhase::kServing:
        ServeRequest();
        phase = SessionPhase::kReceiving;
        break;
      case SessionPhase::kParked:
        // Resumed, the session receives again on the new connection; otherwise the broken one ends it.
        phase = ResumeParkedSession() ? SessionPhase::kReceiving : SessionPhase::kEnding;
        break;
      case SessionPhase::kEnding:
        break;
    }
  }
}

}  // namespace

// --- Debug table ---

void CreateChildDebugTable(uint32_t entries) {
  g_debugTable.reset(new (std::nothrow) ChildStatusSlot[entries]);
  g_debugTableSize = g_debugTable ? entries : 0;
}
bool ChildDebugTableExists() { return g_debugTable != nullptr; }
uint32_t ChildDebugTableSize() { return g_debugTableSize; }
ChildStatusSlot* ChildDebugSlot(uint32_t index) {
  return g_debugTable && index < g_debugTableSize ? &g_debugTable[index] : nullptr;
}

void SetChildStatusText(const char* text) {
  ChildStatusSlot* slot = Task().StatusSlot;
  if (!slot) return;
  std::lock_guard<std::mutex> lock(g_debugTextMutex);
  std::snprintf(slot->text, sizeof slot->text, "%s", text ? text : "");
}

void CopyChildStatusText(uint32_t index, char* out, size_t size) {
  ChildStatusSlot* slot = ChildDebugSlot(index);
  if (!size) return;
  out[0] = '\0';
  if (!slot) return;
  std::lock_guard<std::mutex> lock(g_debugTextMutex);
  std::snprintf(out, size, "%s", slot->text);
}

uint32_t LongKeepaliveSeconds() { return g_longKeepalive.load(); }
bool FilepiDebug() { return g_filepiDebug.load(); }

// --- Child counter ---

int32_t AdjustActiveChildren(int32_t delta) {
  std::lock_guard<std::mutex> lock(g_childMutex);
  ProcessState& process = Process();
  // One atomic step: in talfm-fork the count is shared with other processes that the mutex does not cover.
  int32_t value = 0;
  int32_t old = process.activeChildren.load();
  do {
    value = old + delta;
    if (value < 0) value = 0;
  } while (!process.activeChildren.compare_exchange_weak(old, value));
  if (value > g_peakChildren) {
    g_peakChildren = value;
    AdmSetField(kFieldLastPeak, static_cast<uint32_t>(value));
  }
  return value;
}

int32_t ActiveChildren() { return Process().activeChildren.load(); }

void SetTaskState(uint32_t state) {
  TaskLocals& task = Task();
  task.TaskState = state;
  if (task.StatusSlot) task.StatusSlot->taskState.store(state);
}

// --- Messages ---

size_t RequestLength() {
  std::vector<uint8_t>& m = Message();
  uint32_t word0 = 0;
  ByteView(m.data(), m.size()).GetU32(0, word0);
  return std::min<size_t>(word0 & kFrameLengthMask, m.size());
}

void BuildShortReply(uint32_t length, uint32_t code) { BuildShortMessage(Message(), length, code); }

uint32_t ResultWord(ErrorCode result) {
  // No class letter has the high byte 0xFF: such a result is one of the small negative numbers (-1 .. -255) that
  // some handlers give, and goes out as the 32-bit negative number the client expects.
  if ((result & 0xFF00) == 0xFF00) return 0xFFFF0000u | result;
  return result;
}

void BuildMsgError(ErrorCode result, int errnoValue) {
  TaskLocals& task = Task();
  std::vector<uint8_t>& m = Message();
  if (m.size() < kMsgErrorLength) return;
  std::fill(m.begin(), m.begin() + kMsgErrorLength, 0);
  MutableByteView v(m.data(), m.size());
  v.PutU32(0, kMsgErrorLength);
  v.PutU32(4, kMsgError);
  v.PutU32(12, ResultWord(result));
  v.PutU32(16, static_cast<uint32_t>(errnoValue));
  const char* text = task.Context.ExtendedErrorText;
  v.PutBytes(kErrorTextOffset, text, strnlen(text, kErrorFileTextOffset - kErrorTextOffset - 1));
  char file[kErrorFileTextSize + 1];
  FileAndClientText(file, kErrorFileTextSize);
  v.PutBytes(kErrorFileTextOffset, file, strnlen(file, kErrorFileTextSize - 1));
}

void FileAndClientText(char* out, size_t size) {
  if (!size) return;
  out[0] = '\0';
  TaskLocals& task = Task();
  FileHandlerState& state = task.FileState;
  if (state.ErrorName[0]) {
    size_t n = strnlen(state.ErrorName, sizeof state.ErrorName);
    n = std::min(n, size - 1);
    std::memcpy(out, state.ErrorName, n);
    out[n] = '\0';
  } else if (state.ErrorDesc && state.ErrorDesc->Name) {
    std::snprintf(out, size, "%s", state.ErrorDesc->Name);
  }
  size_t fileLength = std::strlen(out);
  size_t addressLength = std::strlen(task.ClientAddress);
  if (fileLength && addressLength && fileLength + addressLength + 1 < size) {
    std::snprintf(out + fileLength, size - fileLength, " | %s", task.ClientAddress);
  }
}

void LogFailedFile() {
  char file[kErrorFileTextSize + 1];
  FileAndClientText(file, sizeof file);
  LogPrintf(kLogLevel0, "@cFileName........: %s", file);
  const char* text = Task().Context.ExtendedErrorText;
  if (text[0]) LogPrintf(kLogLevel0, "@cExtendedError...: %s", text);
}

ErrorCode SendServerTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  BuildShortReply(kMsgTimeReplyLength, kMsgTimeReply);
  MutableByteView v = MessageView();
  v.PutU32(12, static_cast<uint32_t>(now.tv_usec));
  v.PutU32(16, static_cast<uint32_t>(local.tm_year));
  v.PutU32(20, static_cast<uint32_t>(local.tm_yday));
  v.PutU8(24, static_cast<uint8_t>(local.tm_sec));
  v.PutU8(25, static_cast<uint8_t>(local.tm_min));
  v.PutU8(26, static_cast<uint8_t>(local.tm_hour));
  v.PutU8(27, static_cast<uint8_t>(local.tm_mday));
  v.PutU8(28, static_cast<uint8_t>(local.tm_mon));
  v.PutU8(29, static_cast<uint8_t>(local.tm_wday));
  v.PutU8(30, static_cast<uint8_t>(local.tm_isdst > 0 ? 1 : 0));
  Task().ReplyStandard = 0;
  return 0;
}

// A megabyte setting of the configuration: its leading number when it is 1 or more, else the default; in bytes.
static uint64_t MegabyteSetting(const char* key, uint64_t defaultMb) {
  const char* text = GetConfigValue(key);
  long mb = text ? LeadingNumber(text) : 0;
  return (mb >= 1 ? static_cast<uint64_t>(mb) : defaultMb) << 20;
}

// What the session's buffers take for a message buffer of size bytes: the message buffer, the work buffer that
// receives and compresses frames of that size, and the kept copy of the last reply when recovery is on.
static uint64_t SessionBufferBytes(const TaskLocals& task, uint32_t size) {
  uint64_t total = size;
  // The work buffer as its owner sizes it once size is the largest frame.
  if (task.Context.WorkBuffer)
    total += WorkBufferNeed(RecvBufferBytes(size, (task.Context.OptionFlags & kOptCompression) != 0), size);
  if (task.RecoveryEnabled) total += size;
  return total;
}

int GrowMessageBufferTo(uint32_t size) {
  TaskLocals& task = Task();
  TaskContext& c = task.Context;
  if (size > kMaxMessageBufferSize) return 1;
  // The buffer never shrinks: replies of the current size (MsgError among them) must still fit.
  if (size <= task.MessageBuffer.size()) return 0;
  // One session may not claim more buffer memory than FM_SESSIONMEMORY allows.
  if (task.SessionBufferLimit && SessionBufferBytes(task, size) > task.SessionBufferLimit) return 1;
  try {
    task.MessageBuffer.resize(size);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  task.Connection.buffer = &task.MessageBuffer;
  uint32_t old = c.MaxMessageSize;
  c.MaxMessageSize = size;
  // The WorkBuffer follows the new largest frame (its owner keeps it at least that large).
  if (c.WorkBuffer && GrowRecvBuffer(size, (c.OptionFlags & kOptCompression) != 0) != 0) {
    c.MaxMessageSize = old;
    return 1;
  }
  return 0;
}

int GrowMessageBuffer() { return GrowMessageBufferTo(MessageWord(12)); }

int NegotiateReplySize() {
  TaskLocals& task = Task();
  uint32_t word0 = 0;
  MessageView().GetU32(0, word0);
  uint32_t length = word0 & kFrameLengthMask;
  if (length <= task.Context.MaxMessageSize) return 0;
  uint32_t size = (length + 1023) / 1024 * 1024;
  bool ok = GrowMessageBufferTo(size) == 0;
  if (ok) {
    BuildShortReply(kMsgBufferSizeLength, kMsgBufferSize);
    MessageView().PutU32(12, size);
    MessageView().PutBytes(8, task.FileState.ConditionBytes, 4);
    ok = SendClientMsg(task.Connection) && ReceiveInRequest();
    uint32_t answer = 0;
    if (ok) MessageView().GetU32(4, answer);
    if (answer == kMsgError) ok = false;
  }
  if (!ok) {
    task.Errno = 1;
    SetExtendedErrorText("BufferSize Allocation Error!");
    return 1;
  }
  MessageView().PutU32(0, length);
  return 0;
}

int UtilityProgressMsg(uint32_t, const char* text, uint32_t) {
  TaskLocals& task = Task();
  size_t room = task.MessageBuffer.size() > 21 ? task.MessageBuffer.size() - 21 : 0;
  size_t length = text ? std::min(std::strlen(text), room) : 0;
  BuildShortReply(static_cast<uint32_t>(20 + length), kMsgUtilityText);
  MutableByteView v = MessageView();
  if (length) v.PutBytes(17, text, length);
  if (!SendClientMsg(task.Connection) || !ReceiveInRequest()) {
    task.Context.Callbacks.Progress = nullptr;
    return 0;
  }
  return MessageByte(12);
}

// Lock waits of the engines end when the server is forced down or this child is asked to stop.
static int ChildStopCheck() {
  TaskLocals& task = Task();
  return Process().force.load() || task.StopRequested || SlotStopRequested(task.AdminSlot) ? 1 : 0;
}

void CloseAllFiles() {
  const SessionHooks& hooks = GetSessionHooks();
  for (void (*close)() : {hooks.closeAamFiles, hooks.closeIsiFiles, hooks.closeTxtFiles, hooks.closeSpoolFiles,
                          hooks.closeRawFiles, hooks.closeTransfer, hooks.closeDirectoryListing}) {
    if (close) close();
  }
}

// --- Inline requests ---

ErrorCode ChildCmdLogoff() {
  Task().SessionEnds = 1;
  return 0;
}

ErrorCode ChildCmdNoop() { return 0; }

ErrorCode ChildCmdSetProgramName() {
  std::string name = MessageText(12, RequestLength());
  AdmSetItem(kItemProgramName, name.c_str());
  return 0;
}

ErrorCode ChildCmdLongKeepalive() {
  TaskLocals& task = Task();
  uint32_t longKeepalive = LongKeepaliveSeconds();
  if (task.KeepaliveSeconds && task.KeepaliveSeconds < longKeepalive) {
    task.RestoreKeepalive = task.KeepaliveSeconds;
    task.KeepaliveSeconds = longKeepalive;
  }
  return 0;
}

ErrorCode ChildCmdGetTime() { return SendServerTime(); }

ErrorCode ChildCmdBufferSize() { return GrowMessageBuffer() == 0 ? 0 : 1; }

ErrorCode ChildCmdLogon() {
  TaskLocals& task = Task();
  TaskContext& c = task.Context;
  FileHandlerState& state = task.FileState;
  size_t length = RequestLength();

  // Names: computer name at 100, user name after it; both read only within the frame.
  uint32_t computerLength = MessageWord(24), userLength = MessageWord(28);
  size_t computerAt = 100;
  size_t userAt = computerAt + std::min<size_t>(computerLength, length);
  std::string computer = MessageText(computerAt, computerLength);
  std::string user = MessageText(userAt, userLength);

  state.LowerCaseNames = MessageByte(70);
  state.SendEmptyWhenBusy = MessageByte(81);
  state.RecordLengthHasTerminator = MessageByte(82);
  if (MessageWord(40) != 0) {
    // Default extensions: five 4-byte texts and the extension separator, when the block lies inside the frame.
    size_t block = static_cast<size_t>(computerLength) + userLength + 100;
    if (computerLength <= length && userLength <= length && block + 21 <= length) {
      for (size_t i = 0; i < 3; ++i) {
        std::string ext = MessageText(block + 4 * i, 4);
        std::snprintf(state.DefaultExtensions[i], sizeof state.DefaultExtensions[i], "%s", ext.c_str());
      }
      state.ExtensionSeparator = MessageByte(block + 20);
    }
  }
  ByteView(task.MessageBuffer.data(), length).GetBytes(61, c.ClientOptionBytes, sizeof c.ClientOptionBytes);
  c.DefaultLockGeometry[0] = 0;
  c.DefaultLockGeometry[1] = 0x7FFFFFFFFFFFFFFEull;
  c.DefaultLockGeometry[2] = 0x7FFFFFFFFFFFFFFEull;
  c.DefaultLockGeometry[3] = 0;
  c.OptDefaultTerminator = MessageByte(83);
  c.OptionFlags = MessageWord(12);
  c.OptWriteResult = MessageByte(69);
  c.FilepiYieldInterval = MessageWord(36);

  if (task.DptFileNameSetting == kOff) c.OptionFlags |= kOptNoVolumeNames;
  else if (task.DptFileNameSetting == kOn) c.OptionFlags &= ~kOptNoVolumeNames;
  c.OptionFlags &= ~kOptOldFormats;
  if (task.Prep87Setting == kOn) c.OptionFlags |= kOptOldFormats;

  if (!(c.OptionFlags & kOptKeepalive)) task.KeepaliveSeconds = 0;
  task.RecoveryEnabled = task.RecoveryEnabled && task.KeepaliveSeconds && (c.OptionFlags & kOptRecovery);
  // The client's force flag cannot switch on what the configuration switched off.
  if (task.KeepaliveSeconds && task.RecoveryAllowed && (c.OptionFlags & kOptForceRecovery)) {
    task.RecoveryEnabled = 1;
    task.ReconnectIdentity[0] = task.SessionIdentity[0];
    task.ReconnectIdentity[1] = task.SessionIdentity[1];
  }

  uint32_t runtimeBits = kOptRuntimeClient1 | kOptRuntimeClient2 | kOptRuntimeClient3;
  const char* kind = "Unknown";
  uint32_t runType = 0;
  if (!(c.OptionFlags & runtimeBits)) {
    if (c.OptionFlags & kOptOdbcClient) kind = "ODBC", runType = 1;
    else if (c.OptionFlags & kOptTalAccessClient) kind = "TalAccess", runType = 2;
  } else {
    kind = "Runtime";
    bool r2 = c.OptionFlags & kOptRuntimeClient2, r3 = c.OptionFlags & kOptRuntimeClient3;
    runType = r2 && r3 ? 10 : r2 ? 4 : r3 ? 3 : 5;
  }
  task.RunType = runType;
  AdmSetItem(kItemProgramName, kind);
  if (runType) AdmSetField(kFieldRunType, runType);
  LogPrintf(kLogLevel1, "@cChild Start...... Run Type     : '%d'", static_cast<int>(runType));

  if (!computer.empty()) AdmAddItem(kItemClientComputer, computer.c_str(), nullptr);
  if (!user.empty()) AdmAddItem(kItemClientUser, user.c_str(), nullptr);
  LogPrintf(kLogLevel1, "@cChild Start...... Computer Name: '%.99s'", computer.empty() ? "Unknown!" : computer.c_str());
  LogPrintf(kLogLevel1, "@cChild Start...... User Name    : '%.99s'", user.empty() ? "Unknown!" : user.c_str());
  LogPrintf(kLogLevel2, "@cChild Start...... Run State....: '%x'", c.OptionFlags);
  LogPrintf(kLogLevel2, "@cChild Start...... Talfm State..: '%x'", task.HelloFlags);
  LogPrintf(kLogLevel2, "@cChild Start...... KeepAliveTime: '%d'", static_cast<int>(task.KeepaliveSeconds));

  if (!(c.OptionFlags & kOptCompression)) ReleaseWorkBuffer(Task().Context);

  task.UserKey = (static_cast<uint64_t>(MessageWord(16)) << 32) | MessageWord(20);
  if (ChildUserLogon(task.UserKey, kClientSecurity) != kUserAdmitted) {
    task.Errno = EINVAL;
    SetExtendedErrorText("Security Error!");
    task.SessionEnds = 1;
    return kErrI82;
  }
  if (task.UserKey != 0) task.PendingUserKeySwitch = 1;
  if (CheckPeerIp(PeerAddressWord(task.Connection.socket), kClientSecurity) != 0) {
    SetExtendedErrorText((c.OptionFlags & kOptIpErrorShort) ? "IP Security Error!" : "IP Security Error (see I82)!");
    task.PendingUserKeySwitch = 0;
    task.SessionEnds = 1;
    return kErrI82;
  }
  task.LogonPassed = 1;
  return 0;
}

// --- Start ---

void* ChildThreadEntry(void* startRecord) {
  // The record is this child's own (StartChildThread made it for it).
  ChildStartRecord start = *static_cast<const ChildStartRecord*>(startRecord);
  delete static_cast<ChildStartRecord*>(startRecord);
  SetTaskFaultHandler(ChildFaultHandler);
  ChildTaskMain(start);
  ReleaseTaskSignalStack();
  usleep(50);
  return nullptr;
}

void ChildTaskMain(const ChildStartRecord& start) {
  TaskLocals& task = Task();
  ProcessState& process = Process();
  // The start's settings come from one reading of the configuration file.
  std::optional<ConfigHold> settings;
  settings.emplace();
  SetTaskState(kStateEntered);
  task.StartedAsReplica = process.replica.load();
  task.AdminBytesSent = task.AdminBytesReceived = 0;

  const char* text = GetConfigValue("FM_KEEPALIVE");
  task.KeepaliveSeconds = text ? KeepaliveFromMinutes(text) : 0;
  text = GetConfigValue("FM_LONGKEEPALIVE");
  g_longKeepalive.store(text ? KeepaliveFromMinutes(text) : 3600);
  task.RecoveryAllowed = ReadSetting("FM_CHILDRECOVERY") != kOff;
  task.RecoveryEnabled = task.KeepaliveSeconds != 0 && task.RecoveryAllowed;
  task.LongTimeout = ReadSetting("FM_USELONGTIMEOUT") == kOn;
  g_filepiDebug.store(ReadSetting("FM_DEBUGFILEPI") == kOn);

  int on = 1;
  setsockopt(start.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  task.ByteSwap = start.byteSwap;
  task.Connection.socket = start.socket;
  task.SocketOpen = 1;
  task.AdminSlot = start.adminSlot;
  task.ClientVersion = start.clientVersion;
  task.ClientAddress[0] = '\0';
  uint32_t peer = PeerAddressWord(start.socket);
  if (peer != 0xFFFFFFFFu) {
    in_addr a{};
    a.s_addr = peer;
    inet_ntop(AF_INET, &a, task.ClientAddress, sizeof task.ClientAddress);
  }
  task.TaskId = CurrentTaskId();
  AdmChildStarted(start.socket, 0);

  if (ChildDebugTableExists() && task.AdminSlot >= kFirstClientSlot) {
    task.StatusSlot = ChildDebugSlot(task.AdminSlot - kFirstClientSlot);
  }
  int32_t before = ChildPlaceCount() - 1;
  SetTaskState(kStateCounted);
  LogPrintf(kLogLevel0, "Child Start.....: %s, %4d, (%x), %d", task.ClientAddress, static_cast<int>(before),
            task.TaskId, static_cast<int>(task.ClientVersion));

  FillMainTaskContext(task);
  task.Context.Callbacks.Progress = nullptr;
  task.Context.Callbacks.StopCheck = ChildStopCheck;
  task.MessageBuffer.assign(kInitialMessageSize, 0);
  task.Connection.buffer = &task.MessageBuffer;

  if (const char* path = task.Context.Callbacks.GetEnv("KOB_PATH"); path && *path) {
    task.SearchPathCopy = path;
    task.FileState.SearchPath = task.SearchPathCopy.c_str();
  }
  task.DebugPeer = 0;
  if (const char* debug = GetConfigValue("FM_DEBUG")) {
    if (CompareNoCase(debug, "on") == 0) task.DebugPeer = peer != 0xFFFFFFFFu ? peer : 0;
    else if (CompareNoCase(debug, "off") != 0 && peer != 0xFFFFFFFFu && inet_addr(debug) == peer)
      task.DebugPeer = peer;
  }
  task.Prep87Setting = static_cast<uint8_t>(ReadSetting("FM_PREP87"));
  task.DptFileNameSetting = static_cast<uint8_t>(ReadSetting("FM_DPTFILENAME"));

  if (process.aamUpperLoaded) task.Context.AamUpperTable = process.aamUpperTable;
  task.CurrentCommand = task.LastCommand = 0;
  std::memset(task.FileState.ConditionBytes, 0, sizeof task.FileState.ConditionBytes);
  task.Context.TrafficCounters[kMessagesReceived] += 1;
  task.Context.TrafficCounters[kBytesRecvOriginal] += kStartChildLength;
  task.Context.TrafficCounters[kBytesRecvUncompressed] += kStartChildLength;

  task.SessionBufferLimit = MegabyteSetting("FM_SESSIONMEMORY", kDefaultSessionMemoryMb);
  task.Context.TxPoolLimit = MegabyteSetting("FM_TXMEMORY", kDefaultTxMemoryMb);

  task.Context.EngineOptions |= kEngineCheck2GB;
  if (ReadSetting("FM_CHECKFILE2GB") == kOff) task.Context.EngineOptions &= ~kEngineCheck2GB;
  task.FileState.ExtensionSeparator = '.';

  if (FileSystemInit(kFileSystemInterfaceVersion, &task.Context, &task.FileState) != 0) {
    FailStart(3);
    return;
  }
  task.UtilityProgressInterval = 4;
  SetTaskState(kStateBound);

  bool allocated = true;
  try {
    task.RecordBuffer.assign(kRecordBufferSize + 4, 0);
    task.RecordBufferSize = kRecordBufferSize;
    task.KeyBuffer.assign(kKeyBufferSize, 0);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (allocated && GrowRecvBuffer(kWorkBufferSize, false) != 0) allocated = false;
  if (!allocated) {
    std::vector<uint8_t>().swap(task.RecordBuffer);
    std::vector<uint8_t>().swap(task.KeyBuffer);
    ReleaseWorkBuffer(Task().Context);
    ReleaseContextIdentity();
    FailStart(1);
    return;
  }

  SendHello();
  LoadKeySchedule(static_cast<int>(KeyRole::kClientPublic));
  task.ConnectionKeys.mode = kKeyModeSet1;
  task.StopRequested = 0;
  SetTaskState(kStateHelloSent);
  settings.reset();  // from here on every lookup reads the file as it is then

  RunSession();
  EndSession(task.CurrentCommand == kMsgLogoff && task.SessionEnds);
}

}  // namespace talfm
