// The main task of the server from start-up to exit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "core/config.h"
#include "core/key_settings.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "core/task_locals.h"
#include "fileio/ini_reader.h"
#include "server/child_task.h"
#include "server/entry.h"
#include "server/field_lists.h"
#include "server/listener.h"
#include "server/logon_security.h"
#include "server/signals.h"
#include "server/transport.h"

namespace talfm {

namespace {

// Ends the process with status 1. The flush comes before the pause so that the reason already
// printed is visible during those four seconds, even when stdout is buffered.
[[noreturn]] void StartupFailure() {
  std::fflush(stdout);
  SleepSeconds(4);
  std::exit(1);
}

// Reads FM_PUBLIC into the connection key; stops start-up on a bad value.
void LoadConnectionKey() {
  // An unset FM_PUBLIC is not an error and selects the built-in default, whereas a value that is
  // set but malformed, empty or zero ends start-up. There is no fallback to the default in that
  // case.
  ProcessState& process = Process();
  const char* text = GetConfigValue("FM_PUBLIC");
  if (!text) {
    process.connectionKey = kDefaultClientPublicFirstHalf;
    std::printf("Public Logon is DEFAULT!\n\r");
    return;
  }
  uint64_t key = 0;
  HexKeyResult result = ParseHexKey(text, key);
  const char* reason = nullptr;
  switch (result) {
    case HexKeyResult::kOk: break;
    case HexKeyResult::kEmpty: reason = "Null string not allowed!\n\r"; break;
    case HexKeyResult::kBadCharacter: reason = "Only Characters allowed are '1 to 9' and 'A to F'!\n\r"; break;
    case HexKeyResult::kTooLong: reason = "Key string limited to 16 characters!\n\r"; break;
    case HexKeyResult::kZero: reason = "Zero Key Value Not allowed!\n\r"; break;
  }
  if (reason) {
    std::printf("Invalid Encryption Key String for FM_PUBLIC!\n\r");
    std::printf("%s", reason);
    StartupFailure();
  }
  // Reached only with kOk, because StartupFailure does not return; a rejected key is never stored.
  process.connectionKey = key;
  std::printf("Public Logon is ENABLED!\n\r");
}

// Decides whether logon and IP filtering are in force. An empty keyFilePath means no logon, an
// empty ipFilterPath no filtering; WriteStartupSummary reads both paths later, so this has to run
// before it.
void LoadSecurityFiles() {
  ProcessState& process = Process();
  const char* keyFile = GetConfigValue("FM_KEYFILE");
  if (keyFile) {
    process.keyFilePath = keyFile;
    std::printf("User   Logon is ENABLED!\n\r");
  } else {
    process.keyFilePath.clear();
    std::printf("User   Logon is NOT USED!\n\r");
  }
  const char* ipFile = GetConfigValue("FM_IPFILE");
  // Without FM_IPFILE the key file is searched for the IP sections too, so one file can serve both
  // purposes. With neither setting the path is empty and the search is skipped.
  process.ipFilterPath = ipFile ? ipFile : process.keyFilePath;
  process.ipFilterBits = 0;
  if (!process.ipFilterPath.empty()) {
    // Here 0 means the section is present and sets its bit, -4 stops the server, and other results
    // simply leave the bit clear.
    int notAllowed = HasIpSection("Ip_NotAllowed", kClientSecurity);
    if (notAllowed == -4) {
      std::printf("Unable to find '%s'!\n\r", process.ipFilterPath.c_str());
      std::printf("File Manager Not Started!\n\r");
      StartupFailure();
    }
    if (notAllowed == 0) process.ipFilterBits |= kFilterHasNotAllowed;
    if (HasIpSection("Ip_Allowed", kClientSecurity) == 0) process.ipFilterBits |= kFilterHasAllowed;
  }
  // A file holding neither section turns filtering off. The path is cleared as well, since the
  // summary judges filtering by the path and not by the bits.
  if (process.ipFilterBits == 0) {
    process.ipFilterPath.clear();
    std::printf("IP Filtering is NOT USED!\n\r");
  } else {
    std::printf("IP Filtering is ENABLED!\n\r");
  }
}

void AnnounceReplicationType() {
  const char* type = GetReplicationValue("TYPE");
  if (!type) return;
  // The comparison ignores case and the table's spelling is printed, so "primary" is announced as
  // PRIMARY. An unknown type is only reported; start-up goes on.
  for (const char* known : {"PRIMARY", "SECONDARY", "BACKUP"}) {
    if (CompareNoCase(type, known) == 0) {
      std::printf("%s replication type is to be activated!\n\r", known);
      return;
    }
  }
  std::printf("\nUnknown replication type: %s!\n\r", type);
}

void WriteStartupSummary() {
  ProcessState& process = Process();
  LogPrintf(0, "File Manager Version: '%s' is Started", VersionText());
  LogPrintf(0, "Ported Machine......: '%s'", "Linux Intel");
  LogPrintf(0, "Maximum connections : %d", static_cast<int>(process.maxConnections));
  if (!CurrentTaskLayer().processes) LogPrintf(0, "Running in threading mode.");
  if (process.aamUpperLoaded) LogPrintf(0, "AAM Uppercase translation table is loaded!");
  LogPrintf(0, process.keyFilePath.empty() ? "Public Encryption USED without LOGON required!"
                                           : "Public Encryption USED with LOGON required!");
  LogPrintf(0, process.ipFilterPath.empty() ? "IP Filtering is NOT USED!" : "IP Filtering is USED!");
}

// One direction of the end statistics (Send: or Recv:).
void WriteDirectionStatistics(const char* prefix, int original, int compressed, int uncompressed, int messages) {
  uint64_t before = ProcessTotal(original);
  uint64_t packed = ProcessTotal(compressed);
  uint64_t plain = ProcessTotal(uncompressed);
  LogPrintf(0, "%sOriginal Data....:%10llu", prefix, static_cast<unsigned long long>(before));
  // The compression lines appear only when the uncompressed count differs from the original. With
  // 1000 original bytes, 300 compressed and 200 uncompressed, the total is 500 and the share
  // 50.00%.
  if (before != plain) {
    LogPrintf(0, "%sCompressed Data..:%10llu", prefix, static_cast<unsigned long long>(packed));
    LogPrintf(0, "%sUncompressed Data:%10llu", prefix, static_cast<unsigned long long>(plain));
    LogPrintf(0, "%sTotal Data.......:%10llu", prefix, static_cast<unsigned long long>(packed + plain));
    // Guards the division: with no original bytes the share is reported as 0.
    double share = before ? 100.0 * static_cast<double>(packed + plain) / static_cast<double>(before) : 0.0;
    LogPrintf(0, "%s%% of Original....:%10.2f%%", prefix, share);
  }
  LogPrintf(0, "%sMessages.........:%10llu", prefix, static_cast<unsigned long long>(ProcessTotal(messages)));
}

void WriteEndStatistics() {
  WriteDirectionStatistics("Send:", kBytesSentOriginal, kBytesSentCompressed, kBytesSentUncompressed, kMessagesSent);
  WriteDirectionStatistics("Recv:", kBytesRecvOriginal, kBytesRecvCompressed, kBytesRecvUncompressed,
                           kMessagesReceived);
  LogPrintf(0, "Aam Sector Reads......:%10llu", static_cast<unsigned long long>(ProcessTotal(kAamSectorReads)));
  LogPrintf(0, "Aam Sector Writes.....:%10llu", static_cast<unsigned long long>(ProcessTotal(kAamSectorWrites)));
  LogPrintf(0, "Isi Sector Reads......:%10llu", static_cast<unsigned long long>(ProcessTotal(kIsiSectorReads)));
  LogPrintf(0, "Isi Sector Writes.....:%10llu", static_cast<unsigned long long>(ProcessTotal(kIsiSectorWrites)));
}

}  // namespace

// A child's traffic and idle time reach the admin data set through the transport's hooks.
void InstallAdminTrafficHooks() {
  TransportHooks& hooks = GetTransportHooks();
  hooks.AddAdminBytes = [](uint32_t bytes, bool sent) {
    // Looked up on each call, so that the bytes are added to the task making the call and not to
    // the one that installed the hook.
    TaskLocals& task = Task();
    (sent ? task.AdminBytesSent : task.AdminBytesReceived) += bytes;
  };
  hooks.PostTraffic = [] { AdmPostTraffic(); };
  hooks.PostIdleStart = [] { AdmPostIdleTime(1); };
  hooks.PostIdleTime = [] { AdmPostIdleTime(0); };
}

void FillMainTaskContext(TaskLocals& task) {
  // The reset must come first, as it would wipe any callback set before it.
  task.Context = TaskContext{};
  TaskCallbacks& slots = task.Context.Callbacks;
  // Points into this very task, so the context is tied to it: a copy used by another task would
  // still report errors here.
  slots.ErrnoPtr = &task.Errno;
  slots.GetEnv = GetEnvCallback;
  slots.Sleep = SleepSeconds;
  slots.Log = ServerLog;
  InstallFieldListCallbacks(task.Context);
  task.Context.NameSlashes = 1;
  task.Context.MaxMessageSize = kInitialMessageSize;
}

// Runs start-up, the listener and shutdown in sequence on the calling thread. The start-up steps
// depend on their order, and a failing one leaves through StartupFailure without undoing the
// earlier ones.
void RunServer(int bypass) {
  ProcessState& process = Process();
  process.bypass = static_cast<uint8_t>(bypass);
  // Puts the server in its own process group, so signals sent to the launcher's group do not reach
  // it.
  setpgid(0, 0);

  TaskLocals& task = Task();
  task.AdminSlot = 0;
  task.TaskId = CurrentTaskId();
  // Has to precede FileSystemInit, which is handed the address of this context.
  FillMainTaskContext(task);
  ResetProcessTotals();
  BindFileLayerReplicaFlag(&process.replica);
  InstallAdminTrafficHooks();
  if (FileSystemInit(kFileSystemInterfaceVersion, &task.Context, &task.FileState) != 0) {
    std::printf("\nInvalid TALFHSYS version!\n");
    StartupFailure();
  }

  // Comes before AdmStartup because the standard set-up blocks the stop signals in this thread,
  // and threads created afterwards inherit that block.
  ServerSignalsInit();

  // Registered ahead of AdmStartup so that the hooks are in place when the admin task begins. Both
  // act on the thread that calls them, since the fault handler and signal stack are kept per
  // thread.
  AdmSetMainTaskFaultHooks([] { SetTaskFaultHandler(AdminMainFaultHandler); }, ReleaseTaskSignalStack);
  // Zero is the failure here, the reverse of FileSystemInit above.
  if (AdmStartup(process.maxConnections, "FM", 9106) == 0) {
    std::printf("\nUnable to create administrator task!\n");
    StartupFailure();
  }

  // The debug table is read by the listener from the children's memory: only threads share it.
  if (!CurrentTaskLayer().processes && GetConfigValue("FM_DEBUGDATA")) {
    CreateChildDebugTable(process.maxConnections);
    if (ChildDebugTableExists()) std::printf("Talfm Debug Data Activated by 'FM_DEBUGDATA'!\n");
  }

  if (const char* upper = GetConfigValue("KOB_AAMUPPER")) {
    std::string path = upper;
    int result = LoadAamUpperTable(path.c_str());
    if (result != 0) {
      // -1 is reported as a file that cannot be opened, any other nonzero result as a bad format.
      // Either one stops start-up; only leaving KOB_AAMUPPER unset skips the table.
      std::printf(result == -1 ? "\nUnable to open AAM Uppercase Translation file!\n"
                               : "\nInvalid format for AAM Uppercase Translation file!\n");
      std::printf("Filename accessed:'%s'\n", path.c_str());
      StartupFailure();
    }
  }

  LoadConnectionKey();
  LoadSecurityFiles();
  AnnounceReplicationType();
  // Pushes out the start-up messages before the listener takes over this thread.
  std::fflush(stdout);
  WriteStartupSummary();

  // The thread stays in here while the server is serving; everything below is shutdown.
  LogonTask(bypass);

  std::printf("File Manager Terminated\n");
  std::fflush(stdout);
  // The closing log lines must be written before AdmStop, because the admin main task writes out
  // the log and then ends.
  WriteEndStatistics();
  LogPrintf(0, "File Manager Ver: '%s' is Terminated.", VersionText());
  LogPrintf(0, "************************END*************************");

  SleepSeconds(1);
  AdmStop();
  AddTaskCounters(task.Context);
  // A failed replicator shows in the exit status; otherwise control returns normally to the
  // caller.
  if (Listener().replicatorFailed) std::exit(1);
}

}  // namespace talfm
