// Fault handlers, crash logs, the fault reaper and the stop signals of the server.
#include "server/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "admin/admin_slots.h"
#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "core/clock.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "core/task_queue.h"
#include "server/child_task.h"
#include "server/entry.h"
#include "server/listener.h"
#include "server/recovery.h"
#include "server/transport.h"

namespace talfm {

namespace {

// Read inside signal handlers: trivially initialised thread-locals and plain process globals only.
thread_local TaskLocals* t_signalTask = nullptr;  // the task whose FaultHandler runs on this thread
thread_local void* t_signalStack = nullptr;       // the signal stack this thread allocated, if any

int g_reaperPipe[2] = {-1, -1};
std::atomic<int> g_pendingStop{0};
std::atomic<long> g_utcOffsetSeconds{0};
const char* g_versionText = nullptr;

constexpr size_t kSignalStackSize = 64 * 1024;

enum NoticeKind : uint32_t { kNoticeMain = 1, kNoticeChild = 2, kNoticeAdminLogon = 3, kNoticeAdminChild = 4 };

// What a fault handler hands to the reaper: everything the reaper needs, copied, so that it never reads the
// faulting task's own records.
struct FaultNotice {
  uint32_t kind = 0;
  int32_t signal = 0;
  uint32_t taskId = 0;
  uint32_t adminSlot = 0;
  uint32_t countedActive = 0;  // the child had counted itself among the active children
  char clientAddress[64] = {};
  char fileName[32] = {};
  uint64_t counters[kTrafficCounterCount] = {};
};
static_assert(sizeof(FaultNotice) <= PIPE_BUF, "a notice must be written in one piece");

void RefreshUtcOffset() {
  time_t now = std::time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) g_utcOffsetSeconds.store(local.tm_gmtoff);
}

// Text building without library calls (safe inside a signal handler).
struct TextOut {
  char* out;
  size_t room;
  size_t length = 0;

  void Char(char c) {
    if (length + 1 < room) out[length] = c;
    ++length;
  }
  void Text(const char* text) {
    for (; text && *text; ++text) Char(*text);
  }
  void Number(int64_t value, int minDigits = 1, unsigned base = 10) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    uint64_t v = negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    do {
      unsigned d = static_cast<unsigned>(v % base);
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      v /= base;
    } while (v && n < 24);
    if (negative) Char('-');
    for (int i = n; i < minDigits; ++i) Char('0');
    while (n) Char(digits[--n]);
  }
  void Finish() {
    if (room) out[length < room ? length : room - 1] = '\0';
  }
};

void CopyText(char* to, size_t room, const char* from) {
  size_t i = 0;
  for (; from && from[i] && i + 1 < room; ++i) to[i] = from[i];
  if (room) to[i] = '\0';
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool PostNotice(const FaultNotice& notice) {
  if (g_reaperPipe[1] < 0) return false;
  return WriteAll(g_reaperPipe[1], reinterpret_cast<const char*>(&notice), sizeof notice);
}

// --- The reaper: what the handlers cannot do inside a signal handler ---

// A faulted task's end notice goes out under its slot (the reaper posts it for the task), which is then free again.
void EndUnderSlot(uint32_t taskSlot, void (*end)()) {
  if (!taskSlot) return;
  TaskLocals& own = Task();
  uint32_t slot = own.AdminSlot;
  own.AdminSlot = taskSlot;
  end();
  own.AdminSlot = slot;
}

void FinishChildFault(const FaultNotice& notice) {
  int32_t count = notice.countedActive ? AdjustActiveChildren(-1) : ActiveChildren();
  LogPrintf(kLogLevel0, "Child Term.(GPF): %s, %d  See: '%s'", notice.clientAddress, static_cast<int>(count),
            notice.fileName);
  TaskContext counters;
  for (int i = 0; i < kTrafficCounterCount; ++i) counters.TrafficCounters[i] = notice.counters[i];
  AddTaskCounters(counters);
  EndUnderSlot(notice.adminSlot, AdmChildEnded);
}

void FinishAdminFault(const FaultNotice& notice) {
  if (notice.kind == kNoticeAdminLogon) {
    LogPrintf(kLogLevel0, "Admin Logon terminated (GPF)! signal: %d", notice.signal);
    return;
  }
  LogPrintf(kLogLevel0, "Admin Child terminated (GPF)! Ip: %s, Slot: %d, signal: %d", notice.clientAddress,
            static_cast<int>(notice.adminSlot), notice.signal);
  EndUnderSlot(notice.adminSlot, AdmAdminChildEnded);
}

// Handles the notices that arrive within timeoutMs (child faults only; a main fault is handled once).
bool ReadNotice(FaultNotice& notice, int timeoutMs) {
  pollfd p{g_reaperPipe[0], POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return false;
  return ::read(g_reaperPipe[0], &notice, sizeof notice) == static_cast<ssize_t>(sizeof notice);
}

[[noreturn]] void FinishMainFault(const FaultNotice& notice) {
  const RecoveryDelays& delays = GetRecoveryDelays();
  LogPrintf(kLogLevel0, "Logon Disabled (GPF Error): See '%s'", notice.fileName);
  AdmPostCommand(kAdmCmdLogonStop, 0, nullptr, 0, nullptr, 0);
  std::printf("Talfm Logon Disabled (GPF Error)! signal: %d!\r\n", notice.signal);
  std::fflush(stdout);
  while (ActiveChildren() > 0) {
    FaultNotice child;
    if (ReadNotice(child, static_cast<int>(delays.faultChildCheckMs)) && child.kind == kNoticeChild)
      FinishChildFault(child);
  }
  LogPrintf(kLogLevel0, "Talfm Terminated (GPF)! signal: %d!", notice.signal);
  std::printf("Talfm Terminated (GPF)! signal: %d!\r\n", notice.signal);
  std::fflush(stdout);
  PauseMs(delays.faultEndPauseMs);
  AdmStop();  // the admin main task writes out the log and ends
  std::fflush(stdout);
  // Not exit(): the faulted threads still exist, and the static objects they may be using must not be destroyed.
  _exit(1);
}

void ReaperLoop(int signalFd) {
  for (;;) {
    pollfd p[2] = {{g_reaperPipe[0], POLLIN, 0}, {signalFd, POLLIN, 0}};
    int ready = ::poll(p, signalFd >= 0 ? 2 : 1, 60000);
    RefreshUtcOffset();
    if (ready <= 0) continue;
    if (signalFd >= 0 && (p[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        NoteStopSignal(static_cast<int>(info.ssi_signo));
    }
    if (p[0].revents & POLLIN) {
      FaultNotice notice;
      if (::read(g_reaperPipe[0], &notice, sizeof notice) != static_cast<ssize_t>(sizeof notice)) continue;
      if (notice.kind == kNoticeMain) FinishMainFault(notice);
      if (notice.kind == kNoticeChild) FinishChildFault(notice);
      if (notice.kind == kNoticeAdminLogon || notice.kind == kNoticeAdminChild) FinishAdminFault(notice);
    }
  }
}

}  // namespace

// --- Crash logs ---

void CrashLogName(uint32_t taskId, char* out, size_t room) {
  TextOut t{out, room};
  t.Text("FM_");
  t.Number(taskId, 4, 16);
  t.Text(".gpf");
  t.Finish();
}

void CrashLogTime(int64_t seconds, CrashLogFields& f) {
  int64_t local = seconds + g_utcOffsetSeconds.load();
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rest = local - days * 86400;
  f.hour = static_cast<int>(rest / 3600);
  f.minute = static_cast<int>(rest % 3600 / 60);
  f.second = static_cast<int>(rest % 60);
  // Civil date from the day number (days since 1970-01-01).
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  f.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  f.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  f.year = static_cast<int>(yearOfEra + era * 400 + (f.month <= 2 ? 1 : 0));
}

size_t FormatCrashLog(const CrashLogFields& f, char* out, size_t room) {
  TextOut t{out, room};
  if (f.adminMain) {
    t.Text("****ADMIN MAIN*************************\r\n");
    t.Text("Server Version....: ");
    t.Text(f.version);
    t.Text("\r\nPorted Machine....: Linux Intel\r\n");
  } else if (f.child) {
    t.Text("****CHILD******************************\r\n");
    t.Text("TALFM File Manager: ");
    t.Text(f.version);
    t.Text("\r\nPorted Machine....: Linux Intel\r\n");
  } else {
    t.Text("****LOGON******************************\r\n");
    t.Text("TALFM File Manager Logon: ");
    t.Text(f.version);
    t.Text("\r\nPorted Machine..........: Linux Intel\r\n");
  }
  t.Text("Date..............: ");
  t.Number(f.month);
  t.Char('-');
  t.Number(f.day);
  t.Char('-');
  t.Number(f.year);
  t.Text("\r\nTime..............: ");
  t.Number(f.hour, 2);
  t.Char(':');
  t.Number(f.minute, 2);
  t.Char(':');
  t.Number(f.second, 2);
  t.Text(".0\r\n");
  if (f.child) {
    t.Text("Last Command Msg..: ");
    t.Number(static_cast<int32_t>(f.lastCommand));
    t.Text("\r\n");
  }
  t.Text("Context State.....: ");
  t.Number(static_cast<int32_t>(f.state));
  t.Text("\r\nSignal............: ");
  t.Number(f.signal);
  t.Text("\r\n\r\n");
  t.Finish();
  return t.length < room ? t.length : (room ? room - 1 : 0);
}

int OpenDumpFile(const char* name, bool fresh) {
  constexpr mode_t kDumpFileMode = 0640;
  if (fresh) {
    ::unlink(name);
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDumpFileMode);
  }
  int fd = ::open(name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDumpFileMode);
  return fd;
}

namespace {

// The fields every crash log has: version, the time now, the state and the signal.
CrashLogFields CrashFieldsNow(uint32_t state, int signal) {
  CrashLogFields f;
  f.version = g_versionText ? g_versionText : VersionText();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  CrashLogTime(now.tv_sec, f);
  f.state = state;
  f.signal = signal;
  return f;
}

// Writes the crash log text of f into the file name (OpenDumpFile), made anew (O_TRUNC) or appended to (O_APPEND).
bool WriteCrashFile(const CrashLogFields& f, const char* name, int mode) {
  char text[1024];
  size_t length = FormatCrashLog(f, text, sizeof text);
  int fd = OpenDumpFile(name, mode == O_TRUNC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text, length);
  ::close(fd);
  return ok;
}

}  // namespace

bool WriteCrashLog(const TaskLocals& task, bool child, uint32_t state, int signal, char* name, size_t nameRoom) {
  CrashLogName(task.TaskId, name, nameRoom);
  CrashLogFields f = CrashFieldsNow(state, signal);
  f.child = child;
  f.lastCommand = task.CurrentCommand;
  return WriteCrashFile(f, name, O_TRUNC);
}

// --- Handlers ---

void TaskExit() {
  sigset_t all;
  sigfillset(&all);
  for (;;) sigsuspend(&all);
}

void SignalDispatch(int signal) {
  int savedErrno = errno;
  TaskLocals* task = t_signalTask;
  if (task && task->FaultHandler) task->FaultHandler(signal);
  errno = savedErrno;
  TaskExit();
}

void MainFaultHandler(int signal) {
  TaskLocals* task = t_signalTask;
  ListenerState& listener = Listener();
  int s = std::atomic_ref<int>(listener.listenSocket).exchange(-1);
  if (s >= 0) ::close(s);
  FaultNotice notice;
  notice.kind = kNoticeMain;
  notice.signal = signal;
  if (task) {
    notice.taskId = task->TaskId;
    WriteCrashLog(*task, false, listener.stage.load(), signal, notice.fileName, sizeof notice.fileName);
  }
  // Without the reaper nobody could end the server: end it here.
  if (!PostNotice(notice)) _exit(1);
  TaskExit();
}

void ChildFaultHandler(int signal) {
  TaskLocals* task = t_signalTask;
  if (!task) TaskExit();
  uint32_t state = task->TaskState;
  FaultNotice notice;
  notice.kind = kNoticeChild;
  notice.signal = signal;
  notice.taskId = task->TaskId;
  notice.adminSlot = task->AdminSlot;
  // The listener took the child's place before it ran; the child gives it back just before it ends.
  notice.countedActive = state < kStateEnding;
  if (task->StatusSlot) task->StatusSlot->currentStart.store(0);
  int socket = task->Connection.socket;
  task->Connection.socket = -1;
  task->SocketOpen = 0;
  AbortSocket(socket);
  WriteCrashLog(*task, true, state, signal, notice.fileName, sizeof notice.fileName);
  CopyText(notice.clientAddress, sizeof notice.clientAddress, task->ClientAddress);
  for (int i = 0; i < kTrafficCounterCount; ++i) notice.counters[i] = task->Context.TrafficCounters[i];
  PostNotice(notice);
  TaskExit();
}

void AdminMainFaultHandler(int signal) {
  AdmQueueMarkStopped();
  CrashLogFields f = CrashFieldsNow(Listener().stage.load(), signal);
  f.adminMain = true;
  WriteCrashFile(f, "fm_adminamt.gpf", O_APPEND);
  TaskExit();
}

void AdminLogonFaultHandler(int signal) {
  TaskLocals* task = t_signalTask;
  if (task) {
    int s = task->Connection.socket;
    task->Connection.socket = -1;
    if (s >= 0) ::close(s);
  }
  SetSlotControlWord(kAdmListenerSlot, 0);
  FaultNotice notice;
  notice.kind = kNoticeAdminLogon;
  notice.signal = signal;
  PostNotice(notice);
  TaskExit();
}

void AdminChildFaultHandler(int signal) {
  TaskLocals* task = t_signalTask;
  FaultNotice notice;
  notice.kind = kNoticeAdminChild;
  notice.signal = signal;
  if (task) {
    AbortSocket(task->Connection.socket);
    task->Connection.socket = -1;
    notice.adminSlot = task->AdminSlot;
    notice.taskId = task->TaskId;
    CopyText(notice.clientAddress, sizeof notice.clientAddress, task->ClientAddress);
  }
  // Without the reaper the control word is at least cleared here; the reaper posts the end and clears it too.
  if (!PostNotice(notice) && notice.adminSlot) SetSlotControlWord(notice.adminSlot, 0);
  TaskExit();
}

void SetTaskFaultHandler(void (*handler)(int)) {
  TaskLocals& task = Task();
  task.FaultHandler = handler;
  t_signalTask = &task;
  stack_t current{};
  if (t_signalStack || sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  void* memory = std::malloc(kSignalStackSize);
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSignalStackSize;
  if (sigaltstack(&stack, nullptr) == 0) t_signalStack = memory;
  else std::free(memory);
}

void ReleaseTaskSignalStack() {
  if (t_signalTask) t_signalTask->FaultHandler = nullptr;
  t_signalTask = nullptr;
  if (!t_signalStack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  std::free(t_signalStack);
  t_signalStack = nullptr;
}

int PendingStopSignal() { return g_pendingStop.load(); }
int TakeStopSignal() { return g_pendingStop.exchange(0); }

void NoteStopSignal(int signal) {
  int expected = 0;
  g_pendingStop.compare_exchange_strong(expected, signal);
}

void ServerSignalsInit() {
  if (auto init = CurrentTaskLayer().signalsInit) return init();
  g_versionText = VersionText();
  RefreshUtcOffset();

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // A write past the file-size limit of the process fails with EFBIG and is answered as an error; by default
  // its signal would end the whole server.
  sigaction(SIGXFSZ, &ignore, nullptr);

  // The stop signals: blocked here before any other thread exists, so that every thread inherits the block and
  // only the reaper takes them.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, s);
  bool reaper = false;
  if (pipe2(g_reaperPipe, O_CLOEXEC) == 0) {
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int signalFd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signalFd >= 0) {
      try {
        std::thread(ReaperLoop, signalFd).detach();
        reaper = true;
      } catch (const std::system_error&) {
        ::close(signalFd);
      }
    }
    if (!reaper) {
      pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
      ::close(g_reaperPipe[0]);
      ::close(g_reaperPipe[1]);
      g_reaperPipe[0] = g_reaperPipe[1] = -1;
    }
  }

  struct sigaction fault {};
  fault.sa_handler = SignalDispatch;
  fault.sa_flags = SA_ONSTACK;
  sigfillset(&fault.sa_mask);
  for (int s : {SIGABRT, SIGBUS, SIGILL, SIGSEGV}) sigaction(s, &fault, nullptr);
  // Without the reaper a stop signal is noted by a plain handler; the listener acts on it all the same.
  if (!reaper) {
    struct sigaction note {};
    note.sa_handler = NoteStopSignal;
    sigemptyset(&note.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaction(s, &note, nullptr);
  }

  SetTaskFaultHandler(MainFaultHandler);
  InstallRecoveryHooks();
}

}  // namespace talfm
