/*
 * Starts, runs and stops the admin main task, and gives other tasks the calls that post to its
 * queue. AdmStartup reads the configuration and lets AdmMainStart set up slot table, queue and
 * task; AdminMainTask then takes messages one at a time, and HandleMessage passes them to the
 * server log, the query and command hooks or the data set. Posting calls come back before the work
 * is done; AdmQuery alone waits for a reply. Hooks and fault handlers have to be in place before
 * the start, and AdmStop ends the loop.
 */
#include "admin/admin_task.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <thread>

#include "core/config.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/ini_reader.h"
#include "fileio/task_context.h"

namespace talfm {

namespace {

std::atomic<bool> g_mainRunning{false};
std::atomic<unsigned> g_stopWaitMs{1000};
std::mutex g_hooksMutex;
// The admin listener and handlers, set by the program before the start; tests put their own in their place.
AdminTaskHooks g_hooks;
// The server's fault handling of the admin main task's own thread.
std::atomic<void (*)()> g_faultInstall{nullptr};
std::atomic<void (*)()> g_faultRelease{nullptr};
std::atomic<uint32_t> g_mainTaskNumber{0};

// Owned by the admin main task alone while it runs.
AdminDataSet g_dataSet;
ServerLogFile g_log;

// Returns a copy, so hooks run without the mutex held and a hook may itself call AdmSetTaskHooks.
AdminTaskHooks Hooks() {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  return g_hooks;
}

// The configured value of a key, copied (the lookup's buffer is reused by the next lookup); empty when absent.
std::string Config(const std::string& name, bool* present = nullptr) {
  const char* value = GetConfigValue(name.c_str());
  if (present) *present = value != nullptr;
  return value ? std::string(value) : std::string();
}

bool IsWord(const std::string& value, const char* word) { return strcasecmp(value.c_str(), word) == 0; }

uint32_t Now32() { return static_cast<uint32_t>(AdminNow()); }

// Admin keys read before the admin main task starts.
void ReadAdminKeys() {
  AdminSettings& settings = AdmSettings();
  settings.serverName = Config("ADMIN_SRVNAME").substr(0, 20);
  uint32_t slotFlags = 0, mainFlags = 0;
  if (IsWord(Config("ADMIN_LOGCHILD"), "OFF")) slotFlags |= kSlotLogOff;
  long level = LeadingNumber(Config("ADMIN_LOGLEVEL").c_str());
  if (level == 1) mainFlags = kSlotLogLevel1;
  // Level 2 carries the level 1 bit as well, so a test for level 1 holds at both; other numbers
  // set neither bit.
  if (level == 2) mainFlags = kSlotLogLevel1 | kSlotLogLevel2;
  // A slot gets a copy of the default flags when it is claimed, so they must be set before slots
  // are handed out. ADMIN_LOGCHILD stays out of the main flags because it concerns the children.
  SetAdmLogFlags(slotFlags | mainFlags, mainFlags);
  bool haveSet = false, haveClear = false;
  std::string collect = Config("ADMIN_DATASET", &haveSet);
  std::string clear = Config("ADMIN_DATACLR", &haveClear);
  AdmSetDataSet(haveSet ? collect.c_str() : nullptr, haveClear ? clear.c_str() : nullptr);
}

void HandleMessage(const QueueRecord& message, const AdminTaskHooks& hooks) {
  ByteView data(message.data.data(), message.length);
  ByteReader in(data);
  switch (message.type) {
    case kAdmMsgOpenLog: {
      uint32_t truncate = in.U32(), maxLines = in.U32();
      if (!in.ok()) return;
      std::string name;
      size_t length = 0;
      if (data.TextLength(8, length)) name.assign(reinterpret_cast<const char*>(data.data() + 8), length);
      g_log.Open(truncate != 0, maxLines, name.c_str());
      return;
    }
    case kAdmMsgLogLine: {
      uint32_t level = in.U32();
      size_t length = 0;
      if (!in.ok() || !data.TextLength(4, length)) return;
      g_log.Write(message.address, static_cast<int>(level), reinterpret_cast<const char*>(data.data() + 4),
                  g_dataSet.Record(message.address));
      return;
    }
    case kAdmMsgQuery:
      // A query needs some answer even without a hook: the one-byte empty text lets the asking
      // task stop waiting.
      if (hooks.runQuery) hooks.runQuery(g_dataSet, message);
      else AdmQueueReply(message.address, kAdmMsgQueryReply, "", 1);
      return;
    case kAdmMsgCommand:
      if (hooks.runCommand) hooks.runCommand(g_dataSet, message);
      return;
    default:
      // Apply returns true for a known type even when its data is too short, so the line below is
      // logged for unknown types.
      if (!g_dataSet.Apply(message.address, message.type, data, Now32()))
        LogPrintf(kLogLevel0, "Invalid request to Admin Main Task (%d)", static_cast<int>(message.type));
      return;
  }
}

// Frees the slot table, stops the admin queue and marks the task as ended.
void AdmMainExit() {
  AdmSlotTableReset(false);
  AdmQueueDestroy();
  // Goes last: once the flag falls, AdmStop returns and AdmMainStart may build a new slot table
  // and queue, which the steps above would otherwise tear down.
  g_mainRunning.store(false, std::memory_order_release);
}

void* AdminMainTask(void*) {
  TaskLocals& task = Task();
  if (void (*install)() = g_faultInstall.load()) install();
  pthread_setname_np(pthread_self(), "adm-main");
  task.AdminSlot = 0;
  task.TaskId = CurrentTaskId();
  g_mainTaskNumber.store(task.TaskId);
  task.Context = TaskContext{};
  task.Context.Callbacks.ErrnoPtr = &task.Errno;
  task.Context.Callbacks.Log = ServerLog;
  FileSystemInit(kFileSystemInterfaceVersion, &task.Context, &task.FileState);
  g_log.Close();
  // The admin main task writes its own lines straight into the log, in their place among the posted ones.
  SetLogWriterTask(&g_log);
  g_dataSet.Reset(AdmMaxConnections(), Now32());

  bool logonStopped = false;
  for (;;) {
    QueueRecord* message = AdmQueueGet();
    AdminTaskHooks hooks = Hooks();
    if (!message) {
      // No message means either that the queue is closed, which ends the task, or that the wait
      // ended empty. The second case gives a forced stop the chance to end the listener while
      // messages are still served.
      if (!AdmQueueEnabled()) break;
      if (Process().force.load() && !logonStopped && hooks.logonStop) {
        hooks.logonStop();
        logonStopped = true;
      }
      continue;
    }
    // Kept apart because the message is freed before the value is tested.
    bool stop = message->type == kAdmMsgStop;
    if (!stop) HandleMessage(*message, hooks);
    AdmQueueFree(message);
    if (stop) break;
  }
  AdminTaskHooks hooks = Hooks();
  if (hooks.logonStop && !logonStopped) hooks.logonStop();
  SetLogWriterTask(nullptr);
  g_log.Close();
  ReleaseContextNames(task.Context);
  AdmMainExit();
  if (void (*release)() = g_faultRelease.load()) release();
  return nullptr;
}

int PostU32s(uint32_t type, std::initializer_list<uint32_t> words) {
  uint8_t bytes[16] = {};
  MutableByteView view(bytes, sizeof bytes);
  size_t at = 0;
  for (uint32_t word : words) {
    view.PutU32(at, word);
    at += 4;
  }
  return AdmQueuePost(type, at ? bytes : nullptr, static_cast<long>(at), nullptr, 0, nullptr, 0);
}

int PostItem(uint32_t kind, uint32_t number, const char* text, const char* second) {
  // A larger number would spill into the kind: kAdmMsgAddItem plus 0x10000 would read as
  // kAdmMsgSetItem for item 0.
  if (number > 0xFFFF) return 1;
  // An item that is not collected counts as success, so callers need not ask first.
  if (!AdmCollected(number)) return 0;
  if (!text) text = "";
  return AdmQueuePost(kind + number, text, 0, second, second ? kJoinText : 0, nullptr, 0);
}

}  // namespace

void SetAdmStopWaitMs(unsigned milliseconds) { g_stopWaitMs.store(milliseconds); }

bool AdmMainRunning() { return g_mainRunning.load(std::memory_order_acquire); }

void AdmSetMainTaskFaultHooks(void (*install)(), void (*release)()) {
  g_faultInstall.store(install);
  g_faultRelease.store(release);
}

void AdmSetTaskHooks(const AdminTaskHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_hooks = hooks;
}

AdminDataSet& AdmMainDataSet() { return g_dataSet; }
ServerLogFile& AdmMainLog() { return g_log; }

// Claims the running flag with an exchange that lets one caller through, then sets maximum, slot
// table and queue before the task, which relies on them from its first steps. Returns 0 or an
// error number; if the queue or the task cannot be started, the table and the flag are taken back.
int AdmMainStart(uint32_t maxConnections) {
  if (maxConnections > kAdminMaxConnections) maxConnections = kAdminMaxConnections;
  bool expected = false;
  if (!g_mainRunning.compare_exchange_strong(expected, true)) return EBUSY;
  SetAdmMaxConnections(maxConnections);
  AdmSlotTableReset(true);
  // The queue runs before the task does, so that nothing posted right after the start is lost.
  if (AdmQueueCreate() != 0) {
    AdmSlotTableReset(false);
    g_mainRunning.store(false);
    return EBUSY;
  }
  int result = 0;
  if (auto start = CurrentTaskLayer().startTask) {
    result = start(TaskKind::kAdminMain, AdminMainTask, nullptr, -1);
  } else {
    result = StartDetachedThread(AdminMainTask, nullptr);
  }
  if (result != 0) {
    AdmQueueDestroy();
    AdmSlotTableReset(false);
    g_mainRunning.store(false);
  }
  return result;
}

// Returns 0 if the admin main task cannot be started and 1 otherwise, also when the configuration
// leaves the interface switched off.
int AdmStartup(uint32_t maxConnections, const char* keyPrefix, uint32_t serverType) {
  std::string prefix = keyPrefix ? keyPrefix : "FM";
  AdminSettings& settings = AdmSettings();
  settings = AdminSettings();
  settings.serverType = serverType;
  bool present = false;
  std::string cwd = Config(prefix + "_DEFAULTCWD", &present);
  // Entered before the key and log files are looked up, so relative names in the configuration
  // start from it.
  if (present && chdir(cwd.c_str()) != 0) {
    // A working directory that cannot be entered leaves the current one.
  }
  std::string support = Config("ADMIN_SUPPORT");
  if (IsWord(support, "OFF")) return 1;
  bool haveLogName = false, haveLogFile = false, haveHost = false, havePort = false;
  std::string logName = Config(prefix + "_LOGNAME", &haveLogName);
  std::string logFile = Config(prefix + "_LOGFILE", &haveLogFile);
  Config("ADMIN_HOSTNAME", &haveHost);
  Config("ADMIN_PORTNUM", &havePort);
  // Without an explicit ON, a log name, log file or host name switches the interface on; a port
  // alone does not.
  if (!IsWord(support, "ON") && !haveLogName && !haveLogFile && !haveHost) return 1;

  bool haveKeyFile = false, haveIpFile = false;
  settings.keyFilePath = Config("ADMIN_KEYFILE", &haveKeyFile);
  std::string ipFile = Config("ADMIN_IPFILE", &haveIpFile);
  // ADMIN_IPFILE wins when present, even if empty: an empty value means no filter and no fall-back
  // to the key file.
  std::string filter = haveIpFile ? ipFile : settings.keyFilePath;
  if (!filter.empty()) {
    if (HasIniSection(filter.c_str(), "Ip_NotAllowed") == 0) settings.ipFilterBits |= 1;
    if (HasIniSection(filter.c_str(), "Ip_Allowed") == 0) settings.ipFilterBits |= 2;
    if (settings.ipFilterBits) settings.ipFilterPath = filter;
  }

  ReadAdminKeys();
  if (AdmMainStart(maxConnections) != 0) return 0;

  long maxLines = LeadingNumber(Config(prefix + "_LOGMAX").c_str());
  std::string name = haveLogName ? logName : logFile;
  if (haveLogName || haveLogFile) {
    uint8_t head[8];
    MutableByteView view(head, sizeof head);
    // HandleMessage reads this word as the truncate flag and the next as the line limit, where a
    // negative setting has become 0.
    view.PutU32(0, 1);
    view.PutU32(4, static_cast<uint32_t>(maxLines < 0 ? 0 : maxLines));
    AdmQueuePost(kAdmMsgOpenLog, head, sizeof head, name.c_str(), static_cast<long>(name.size()), nullptr, 0);
  }

  if (haveHost && havePort) {
    AdminTaskHooks hooks = Hooks();
    int result = hooks.logonStart ? hooks.logonStart() : ENOSYS;
    // A listener that fails to start is logged and no more; startup goes on without it.
    if (result != 0) LogPrintf(kLogLevel0, "Unable to start Admin Logon Task (%d)", result);
  }
  settings.mainPortLogon = !IsWord(Config("ADMIN_MAINLOGON"), "off");
  // AdmStartup runs on the main task, which receives the admin logons of the main port.
  if (AdminTaskHooks hooks = Hooks(); hooks.prepareMainPortLogon) hooks.prepareMainPortLogon();
  return 1;
}

// Asks the task to end and waits for the running flag to fall, for at most g_stopWaitMs. On return
// the task may still be busy, so AdmMainRunning has to be checked before its data set or log is
// touched.
void AdmStop() {
  if (PostU32s(kAdmMsgStop, {}) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stopWaitMs.load());
  while (AdmMainRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Packs a 52-byte notice: five words in the first 20 bytes, then 32 bytes for the address. The
// buffer starts zeroed and at most 31 characters are copied, so a NUL ends the text. The task
// number goes in twice, as task id and as task handle.
int AdmTaskStarted(int kind, int socket, uint32_t runType) {
  TaskLocals& task = Task();
  uint8_t notice[kStartNoticeSize] = {};
  MutableByteView view(notice, sizeof notice);
  uint32_t number = CurrentTaskId();
  view.PutU32(0, number);
  view.PutU32(4, task.ClientVersion);
  view.PutU32(8, number);
  view.PutU32(12, static_cast<uint32_t>(socket));
  view.PutU32(16, runType);
  size_t length = strnlen(task.ClientAddress, sizeof task.ClientAddress);
  if (length > kStartNoticeAddressSize - 1) length = kStartNoticeAddressSize - 1;
  view.PutBytes(20, task.ClientAddress, length);
  uint32_t type = kind == kClientChildSlot ? kAdmMsgChildStarted : kAdmMsgAdminStarted;
  return AdmQueuePost(type, notice, sizeof notice, nullptr, 0, nullptr, 0);
}

int AdmChildStarted(int socket, uint32_t runType) {
  if (Task().AdminSlot == 0) return 0;
  return AdmTaskStarted(kClientChildSlot, socket, runType);
}

void AdmChildEnded() {
  uint32_t slot = Task().AdminSlot;
  if (slot == 0) return;
  // The end notice has to be queued while the slot is still held. Were the word cleared first,
  // another task could claim the slot and post its start, and the late end would then remove the
  // new record.
  PostU32s(kAdmMsgChildEnded, {});
  SetSlotControlWord(slot, 0);
}

void AdmAdminChildEnded() {
  uint32_t slot = Task().AdminSlot;
  if (slot == 0) return;
  PostU32s(kAdmMsgAdminEnded, {});
  // Frees the slot, so it stays behind the post for the same reason as in AdmChildEnded.
  SetSlotControlWord(slot, 0);
}

int AdmSetItem(uint32_t number, const char* text) { return PostItem(kAdmMsgSetItem, number, text, nullptr); }

int AdmAddItem(uint32_t number, const char* text, const char* second) {
  return PostItem(kAdmMsgAddItem, number, text, second);
}

int AdmRemoveItem(uint32_t number, const char* text, const char* second) {
  return PostItem(kAdmMsgRemoveItem, number, text, second);
}

int AdmSetField(uint32_t field, uint32_t value) { return PostU32s(kAdmMsgSetField, {field, value}); }

int AdmPostTraffic() {
  if (!AdmCollected(kFieldBytesSent) && !AdmCollected(kFieldBytesReceived)) return 0;
  TaskLocals& task = Task();
  int64_t now = AdminNow();
  // Posts are at least 5 seconds apart: after one at 100, a call at 104 is dropped and one at 105
  // goes out with the figures of that moment.
  if (now - task.AdminLastTrafficPost <= 4) return 0;
  task.AdminLastTrafficPost = now;
  return PostU32s(kAdmMsgTraffic, {task.AdminBytesSent, task.AdminBytesReceived});
}

// A nonzero start opens a new idle period and sets the field back to 0 if a value had been posted;
// with start 0 the call reports how long the period has lasted.
int AdmPostIdleTime(int start) {
  if (!AdmCollected(kFieldIdleMinutes)) return 0;
  TaskLocals& task = Task();
  int64_t now = AdminNow();
  if (start) {
    int result = 0;
    if (task.AdminIdlePosted) result = AdmSetField(kFieldIdleMinutes, 0);
    task.AdminIdlePosted = 0;
    task.AdminIdlePostedSeconds = 0;
    task.AdminIdleStart = now;
    return result;
  }
  int64_t elapsed = now - task.AdminIdleStart;
  // The next post is due 60 seconds after the last one: with calls at 90, 140 and 150 seconds of
  // idling, the first posts 1 minute, the second nothing and the third 2 minutes.
  if (elapsed < static_cast<int64_t>(task.AdminIdlePostedSeconds) + 60) return 0;
  task.AdminIdlePostedSeconds = static_cast<uint32_t>(elapsed);
  task.AdminIdlePosted = 1;
  return AdmSetField(kFieldIdleMinutes, static_cast<uint32_t>(elapsed / 60));
}

int AdmPostWord(int socket) { return PostU32s(kAdmMsgSetSocket, {static_cast<uint32_t>(socket)}); }

// Returns once the request is queued; the new slots become available when the admin main task has
// run Resize.
int AdmResizeTable(uint32_t maxConnections) { return PostU32s(kAdmMsgResizeTable, {maxConnections}); }

int AdmCountConnection() {
  if (!AdmCollected(kFieldConnections)) return 0;
  return PostU32s(kAdmMsgCountConnection, {});
}

QueueRecord* AdmQuery(uint32_t selector, int32_t field, const char* fieldList, size_t fieldListLength,
                      const char* filter, size_t filterLength) {
  bool haveList = fieldList && fieldListLength > 0;
  // A reply that came after an earlier query had given up waiting is not this query's answer.
  while (QueueRecord* stale = AdmQueueWaitReply(0)) AdmQueueFree(stale);
  uint8_t head[8];
  MutableByteView view(head, sizeof head);
  view.PutU32(0, selector);
  // The marker in place of a field number tells the reader that a list of fields was sent.
  view.PutU32(4, static_cast<uint32_t>(haveList ? kAdmQueryFieldList : field));
  if (AdmQueuePost(kAdmMsgQuery, head, sizeof head, filter, filter ? static_cast<long>(filterLength) : 0,
                   haveList ? fieldList : nullptr, haveList ? static_cast<long>(fieldListLength) : 0) != 0)
    return nullptr;
  return AdmQueueWaitReply();
}

int AdmPostCommand(uint32_t command, uint32_t field, const char* filter, size_t filterLength, const char* argument,
                   size_t argumentLength) {
  // The lengths in the head must agree with the data posted, since they tell the receiver where
  // the filter ends and the argument begins.
  if (!filter) filterLength = 0;
  if (!argument) argumentLength = 0;
  uint8_t head[16];
  MutableByteView view(head, sizeof head);
  view.PutU32(0, command);
  view.PutU32(4, field);
  view.PutU32(8, static_cast<uint32_t>(filterLength));
  view.PutU32(12, static_cast<uint32_t>(argumentLength));
  return AdmQueuePost(kAdmMsgCommand, head, sizeof head, filter, static_cast<long>(filterLength), argument,
                      static_cast<long>(argumentLength));
}

std::string UserKeyDisplayName(uint64_t userKey) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(userKey));
  size_t length = std::strlen(digits);
  // Takes the last four hex digits, or all of them when there are fewer: 0x1234ABCD gives
  // User_ABCD and 0x2F gives User_2F.
  return std::string("User_") + (digits + (length > 4 ? length - 4 : 0));
}

}  // namespace talfm
