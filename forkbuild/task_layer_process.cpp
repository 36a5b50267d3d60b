// Task layer of talfm-fork: every task is a process and owns its TaskLocals as a process global.
#include "forkbuild/process_layer.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "admin/server_log.h"
#include "core/process_state.h"
#include "core/task_layer.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "server/child_task.h"
#include "server/listener.h"
#include "server/net_util.h"
#include "server/signals.h"

namespace talfm {

namespace {

TaskLocals g_locals;

// The process's stop byte: the force flag of the listener, the flag that ends the loop of every other task.
volatile sig_atomic_t g_stop = 0;
// The socket that a child process owns (admin children: their start socket), for the stop signal.
volatile int g_taskSocket = -1;

// --- Shared memory ---

// Private shared memory, removed right after it is attached: it lives as long as some process has it attached.
void* SharedBlock(size_t bytes) {
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* block = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (block == reinterpret_cast<void*>(-1)) return nullptr;
  std::memset(block, 0, bytes);
  return block;
}

// --- Signals ---

void SetHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait ends on the signal and the loop looks at its stop byte
  sigaction(signal, &action, nullptr);
}

void GroupStop() {
  // Only a server that leads its own group signals it (the main process ignores SIGUSR1).
  if (getpgrp() == getpid()) ::kill(0, SIGUSR1);
}

void MainStopSignal(int) {
  Process().force.store(1);
  GroupStop();
}

void MainAbortSignal(int signal) {
  GroupStop();
  SetHandler(signal, SIG_DFL);
  ::raise(signal);
}

// A task's stop: its loop ends; a child's socket resets when it is closed, and its receive ends at once.
void TaskStopSignal(int) {
  g_stop = 1;
  Process().force.store(1);
  int s = g_taskSocket;
  if (s < 0) s = g_locals.Connection.socket;
  g_locals.StopRequested = 1;
  if (s >= 0) {
    linger off{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::shutdown(s, SHUT_RD);
  }
}

void ListenerStopSignal(int) {
  g_stop = 1;
  Process().force.store(1);
}

// The process that forked this task, for a task that must tell its parent's death from any other stop; the admin
// queue's id, for a signal handler.
volatile pid_t g_taskParent = 0;
volatile int g_adminQueueId = -1;

// The admin main process's stop: as any listener's; when its parent has died (the signal of the parent's death),
// nobody is left to send the stop message or remove the admin queue, so the queue goes now and every wait on it ends.
void AdminMainStopSignal(int signal) {
  ListenerStopSignal(signal);
  if (g_taskParent != 0 && getppid() != g_taskParent) {
    int id = g_adminQueueId;
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  }
}

void InterruptOnly(int) {}

void RemoveQueueSignal(int signal) {
  RepQueueRemove();
  SetHandler(signal, SIG_DFL);
  ::raise(signal);
}

// Set in a client child process: its fault signals write the child's crash log.
volatile sig_atomic_t g_clientChild = 0;

// A fault signal (SIGBUS, SIGILL, SIGSEGV): the process writes its crash log and ends by the signal (the main
// process first tells the children to end, so that they close their files). The listener accounts for a child
// that ends this way when it reaps it.
void FaultSignal(int signal) {
  char name[32];
  bool child = g_clientChild != 0;
  WriteCrashLog(g_locals, child, child ? g_locals.TaskState : Listener().stage.load(), signal, name, sizeof name);
  if (!child) GroupStop();
  SetHandler(signal, SIG_DFL);
  ::raise(signal);
}

// A fault of the admin main process (defined with the queues).
void RemoveAdminQueueSignal(int signal);

void MainSignalsInit() {
  SetHandler(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails with EFBIG instead of ending the process.
  SetHandler(SIGXFSZ, SIG_IGN);
  SetHandler(SIGUSR1, SIG_IGN);
  // The listener waits for its children itself (ReapTasks), so that it learns how each client child ended.
  SetHandler(SIGCHLD, SIG_DFL);
  for (int s : {SIGINT, SIGQUIT, SIGTERM}) SetHandler(s, MainStopSignal);
  for (int s : {SIGBUS, SIGILL, SIGSEGV}) SetHandler(s, FaultSignal);
  SetHandler(SIGABRT, MainAbortSignal);
  // Without shared memory the tasks cannot agree on anything: the listener ends at once.
  if (SharedStatusPrivate()) Process().quit.store(1);
}

// --- Starting processes ---

// The client children the listener started and has not yet reaped.
std::vector<pid_t> g_clientChildren;

// Reaps every task process that ended. Each client child's place in the active child count, taken when it was
// started, is given back here, however it ended (a child that was killed or crashed is logged).
void ReapTasks() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto it = std::find(g_clientChildren.begin(), g_clientChildren.end(), pid);
    if (it == g_clientChildren.end()) continue;
    g_clientChildren.erase(it);
    int32_t count = AdjustActiveChildren(-1);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    if (WIFSIGNALED(status))
      LogPrintf(kLogLevel0, "Child Term.(Sig): (%x), %d, signal: %d", static_cast<unsigned>(pid), count,
                WTERMSIG(status));
    else
      LogPrintf(kLogLevel0, "Child Term.(Exit): (%x), %d, status: %d", static_cast<unsigned>(pid), count,
                WEXITSTATUS(status));
  }
}

// Standard streams of a task process: /dev/null, so that a descriptor 0 to 2 never becomes a file of the task.
void QuietStandardStreams() {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  if (null > 2) ::close(null);
}

// Every task process gives up the set-user-id privilege for good, as the listener did (DropSetUid).
void DropPrivileges() {
  if (geteuid() != getuid()) DropSetUid();
}

// Forks a task; in the new process the stop signal of its parent's death is set up. -1 and errno on failure.
pid_t ForkTask(int deathSignal) {
  std::fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The tasks a task starts (the admin logon listener's children) are never waited for.
    SetHandler(SIGCHLD, SIG_IGN);
    // A task's fault ends that task (the kinds that keep state set their own handlers below).
    for (int s : {SIGBUS, SIGILL, SIGSEGV}) SetHandler(s, SIG_DFL);
    g_clientChildren.clear();
    g_stop = 0;
    g_taskSocket = -1;
    Process().force.store(0);
    g_taskParent = parent;
    prctl(PR_SET_PDEATHSIG, deathSignal);
    if (getppid() != parent) ::raise(deathSignal);
  }
  return pid;
}

// A forked task closes its copies of the listener's sockets: the listening one and the greeted connections still
// waiting for their first message (a copy would keep such a connection open after the listener dropped it).
void CloseListenSocket() {
  ListenerState& listener = Listener();
  if (listener.listenSocket >= 0) ::close(listener.listenSocket);
  listener.listenSocket = -1;
  ListenerPending().DropCopies();
}

int StartTask(TaskKind kind, TaskEntryPoint entry, void* argument, int socket) {
  int deathSignal = kind == TaskKind::kAdminMain || kind == TaskKind::kReplicator ? SIGTERM : SIGUSR1;
  pid_t pid = ForkTask(deathSignal);
  if (pid < 0) return errno;
  if (pid > 0) {
    if (socket >= 0) ::close(socket);
    return 0;
  }
  CloseListenSocket();
  QuietStandardStreams();
  switch (kind) {
    case TaskKind::kReplicator:
      DropPrivileges();
      SetHandler(SIGUSR1, InterruptOnly);
      for (int s : {SIGBUS, SIGHUP, SIGQUIT, SIGSEGV, SIGILL, SIGTERM, SIGABRT}) SetHandler(s, RemoveQueueSignal);
      entry(argument);
      RepQueueRemove();
      break;
    case TaskKind::kAdminMain:
      DropPrivileges();
      // The group signal of the listener's end only interrupts a wait: the main process still posts its last lines
      // and then the stop message.
      SetHandler(SIGUSR1, InterruptOnly);
      for (int s : {SIGHUP, SIGQUIT}) SetHandler(s, ListenerStopSignal);
      SetHandler(SIGTERM, AdminMainStopSignal);  // also the signal of the parent's death
      // A fault ends the admin main process; its queue goes with it, so that no poster or waiter is left on it.
      for (int s : {SIGBUS, SIGILL, SIGSEGV}) SetHandler(s, RemoveAdminQueueSignal);
      entry(argument);
      break;
    case TaskKind::kAdminLogon:
      SetHandler(SIGUSR1, ListenerStopSignal);
      DropPrivileges();
      entry(argument);
      break;
    case TaskKind::kAdminChild:
      g_taskSocket = socket;
      if (socket >= 0) {
        linger off{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      }
      SetHandler(SIGUSR1, TaskStopSignal);
      DropPrivileges();
      entry(argument);
      break;
  }
  std::exit(0);
}

void StopTask(uint32_t taskId) {
  if (taskId != 0) ::kill(static_cast<pid_t>(taskId), SIGUSR1);
}

// --- Message queues ---

constexpr long kRequestType = 1;
// Replies are addressed above the request type: admin slots 0 and 1 are addressees too.
constexpr long kReplyTypeBase = 2;
constexpr uint32_t kHeaderSize = 20;  // sender, record type, data length, two spare words
constexpr uint32_t kSizeStep = 1024;
constexpr int kReplicatorLimit = kReplicatorQueueLimit;

struct Receiver {
  std::vector<uint8_t> buffer;  // a long message type, then the text
  std::vector<uint8_t> pieces;  // the data of a reply sent in pieces, up to its last piece
  QueueRecord record;
};

// The kernel's largest message text (msgmax); a longer message is refused by msgsnd with EINVAL.
size_t MessageTextLimit() {
  static const size_t limit = [] {
    size_t value = 8192;
    if (std::FILE* file = std::fopen("/proc/sys/kernel/msgmax", "r")) {
      unsigned long read = 0;
      if (std::fscanf(file, "%lu", &read) == 1 && read >= 1024) value = read;
      std::fclose(file);
    }
    return value;
  }();
  return limit;
}

// Whether the queue still exists (EINVAL from msgsnd or msgrcv also means a message or buffer the kernel refuses).
bool QueueGone(int msqid) {
  msqid_ds state{};
  return msgctl(msqid, IPC_STAT, &state) != 0 && (errno == EINVAL || errno == EIDRM);
}

// Word 4 of a message's head: more pieces of the same reply follow.
constexpr uint32_t kMorePieces = 1;

struct SysvQueue {
  int msqid = -1;
  int semid = -1;  // replicator queue: free request places
  bool removed = false;
  uint32_t announceRecordType = 0;
  uint32_t announced = kQueueInitialBuffer;  // the largest size this process has announced
  uint32_t receiveSize = kQueueInitialBuffer;
  std::vector<uint8_t> send;
  Receiver requests, replies;
};

SysvQueue g_queues[2];

SysvQueue* QueueOf(int name) { return name == kReplicatorQueueName || name == kAdminQueueName ? &g_queues[name] : nullptr; }

uint32_t RoundUp(size_t size) { return static_cast<uint32_t>((size + kSizeStep - 1) / kSizeStep * kSizeStep); }

bool Usable(const SysvQueue& q) { return q.msqid >= 0 && !q.removed; }

// Sends one message whose length word is lengthWord and whose data are length bytes; false when it could not be
// sent (a removed queue is noted).
bool SendMessage(SysvQueue& q, long type, uint32_t sender, uint32_t recordType, uint32_t lengthWord,
                 const uint8_t* data, size_t length, uint32_t pieceFlags = 0) {
  size_t text = kHeaderSize + length;
  size_t total = sizeof(long) + text;
  if (q.send.size() < total) {
    try {
      q.send.resize(RoundUp(total));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  std::memcpy(q.send.data(), &type, sizeof type);
  MutableByteView view(q.send.data() + sizeof(long), text);
  view.PutU32(0, sender);
  view.PutU32(4, recordType);
  view.PutU32(8, lengthWord);
  view.PutU32(12, 0);
  view.PutU32(16, pieceFlags);
  if (length > 0) view.PutBytes(kHeaderSize, data, length);
  for (;;) {
    if (msgsnd(q.msqid, q.send.data(), text, 0) == 0) return true;
    if (errno == EINTR && !g_stop) continue;
    if (errno == EIDRM || (errno == EINVAL && QueueGone(q.msqid))) q.removed = true;
    return false;
  }
}

// Sends one message of at most the kernel's limit, announcing its size first when needed.
bool SendOne(SysvQueue& q, long type, uint32_t sender, uint32_t recordType, const uint8_t* data, size_t length,
             uint32_t pieceFlags) {
  size_t total = length + kHeaderSize;
  if (total > q.announced) {
    // The announcement carries the new size in its length word and no data.
    uint32_t size = std::min<uint32_t>(RoundUp(total), static_cast<uint32_t>(MessageTextLimit()));
    if (!SendMessage(q, type, sender, q.announceRecordType, size, nullptr, 0)) return false;
    q.announced = size;
  }
  return SendMessage(q, type, sender, recordType, static_cast<uint32_t>(length), data, length, pieceFlags);
}

// A message longer than the kernel takes: a reply goes in pieces (only its one sender writes to its addressee, so
// the pieces arrive in order and alone); a request, which many senders share, is refused.
bool Send(SysvQueue& q, long type, uint32_t sender, uint32_t recordType, const uint8_t* data, size_t length) {
  if (!Usable(q) || length > UINT32_MAX - kHeaderSize - kSizeStep) return false;
  size_t room = MessageTextLimit() - kHeaderSize;
  if (length <= room) return SendOne(q, type, sender, recordType, data, length, 0);
  if (type == kRequestType) return false;
  for (size_t at = 0; at < length; at += room) {
    size_t piece = std::min(room, length - at);
    bool more = at + piece < length;
    if (!SendOne(q, type, sender, recordType, data + at, piece, more ? kMorePieces : 0)) return false;
  }
  return true;
}

// Receives the next message of the type; announcements grow the buffer and are never given. Null: nothing there
// (without waiting), a signal, a removed queue or a buffer that cannot grow.
QueueRecord* Receive(SysvQueue& q, Receiver& r, long type, bool wait) {
  for (;;) {
    if (!Usable(q)) return nullptr;
    if (r.buffer.size() < sizeof(long) + q.receiveSize) {
      try {
        r.buffer.resize(sizeof(long) + q.receiveSize);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    // A stop that came before the wait is not waited through.
    if (wait && g_stop) return nullptr;
    ssize_t got = msgrcv(q.msqid, r.buffer.data(), r.buffer.size() - sizeof(long), type, wait ? 0 : IPC_NOWAIT);
    if (got < 0) {
      if (errno == E2BIG) {
        // A message larger than any size announced to this process: the buffer grows and the message is taken
        // again (it stays in the queue).
        if (q.receiveSize > (64u << 20)) return nullptr;
        q.receiveSize *= 2;
        continue;
      }
      if (errno == EIDRM || (errno == EINVAL && QueueGone(q.msqid))) q.removed = true;
      return nullptr;
    }
    if (static_cast<size_t>(got) < kHeaderSize) continue;
    ByteView view(r.buffer.data() + sizeof(long), static_cast<size_t>(got));
    uint32_t sender = 0, recordType = 0, length = 0, pieceFlags = 0;
    view.GetU32(0, sender);
    view.GetU32(4, recordType);
    view.GetU32(8, length);
    view.GetU32(16, pieceFlags);
    if (recordType == q.announceRecordType && static_cast<size_t>(got) == kHeaderSize && length > 0) {
      if (length > q.receiveSize) q.receiveSize = length;
      continue;
    }
    if (length > static_cast<size_t>(got) - kHeaderSize) continue;  // a damaged message is dropped
    const uint8_t* data = view.data() + kHeaderSize;
    if ((pieceFlags & kMorePieces) || !r.pieces.empty()) {
      // A reply in pieces: gathered until its last piece.
      if (r.pieces.size() + length > (64u << 20)) {
        r.pieces.clear();
        continue;
      }
      try {
        r.pieces.insert(r.pieces.end(), data, data + length);
      } catch (const std::bad_alloc&) {
        r.pieces.clear();
        return nullptr;
      }
      if (pieceFlags & kMorePieces) continue;
      try {
        r.record.data.assign(r.pieces.size() + 4, 0);
      } catch (const std::bad_alloc&) {
        r.pieces.clear();
        return nullptr;
      }
      std::memcpy(r.record.data.data(), r.pieces.data(), r.pieces.size());
      length = static_cast<uint32_t>(r.pieces.size());
      r.pieces.clear();
      r.record.next = nullptr;
      r.record.address = sender;
      r.record.type = recordType;
      r.record.length = length;
      return &r.record;
    }
    try {
      r.record.data.assign(length + 4, 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    if (length > 0) std::memcpy(r.record.data.data(), data, length);
    r.record.next = nullptr;
    r.record.address = sender;
    r.record.type = recordType;
    r.record.length = length;
    return &r.record;
  }
}

bool SemaphoreAdd(int semid, short delta) {
  if (semid < 0) return false;
  sembuf op{};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = 0;
  for (;;) {
    if (semop(semid, &op, 1) == 0) return true;
    if (errno != EINTR || g_stop) return false;
  }
}

int QueueCreate(int name) {
  SysvQueue* q = QueueOf(name);
  if (!q) return 1;
  bool replicator = name == kReplicatorQueueName;
  *q = SysvQueue();
  q->announceRecordType = replicator ? 33 : 8;
  // Only the server's own processes may post: a queue open to other users would let them inject file changes that
  // reach every secondary.
  q->msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (q->msqid < 0) {
    std::printf("\nUnable to create Unix OS Message Queue!\n");
    std::fflush(stdout);
    return 1;
  }
  if (name == kAdminQueueName) g_adminQueueId = q->msqid;
  if (replicator) {
    q->semid = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    union {
      int val;
      semid_ds* buf;
      unsigned short* array;
    } arg{};
    arg.val = kReplicatorLimit;
    if (q->semid < 0 || semctl(q->semid, 0, SETVAL, arg) != 0) {
      if (q->semid >= 0) semctl(q->semid, 0, IPC_RMID);
      msgctl(q->msqid, IPC_RMID, nullptr);
      *q = SysvQueue();
      std::printf("\nUnable to create Unix OS Message Semaphore!\n");
      std::fflush(stdout);
      return 1;
    }
  }
  return 0;
}

void QueueDestroy(int name) {
  SysvQueue* q = QueueOf(name);
  if (!q) return;
  if (q->msqid >= 0) msgctl(q->msqid, IPC_RMID, nullptr);
  if (q->semid >= 0) semctl(q->semid, 0, IPC_RMID);
  q->msqid = q->semid = -1;
  q->removed = true;
}

void RemoveAdminQueueSignal(int signal) {
  QueueDestroy(kAdminQueueName);
  SetHandler(signal, SIG_DFL);
  ::raise(signal);
}

bool QueueEnabled(int name) {
  SysvQueue* q = QueueOf(name);
  // A task whose stop byte is set sees its queue ended: its loop ends.
  return q && Usable(*q) && !g_stop;
}

int QueuePost(int name, uint32_t sender, uint32_t type, const uint8_t* data, size_t length) {
  SysvQueue* q = QueueOf(name);
  if (!q || !Usable(*q)) return 1;
  bool bounded = name == kReplicatorQueueName;
  if (bounded && !SemaphoreAdd(q->semid, -1)) return 1;
  if (Send(*q, kRequestType, sender, type, data, length)) return 0;
  if (bounded) SemaphoreAdd(q->semid, 1);
  return 1;
}

QueueRecord* QueueGet(int name) {
  SysvQueue* q = QueueOf(name);
  if (!q) return nullptr;
  bool replicator = name == kReplicatorQueueName;
  QueueRecord* record = Receive(*q, q->requests, kRequestType, !replicator);
  if (record && replicator) SemaphoreAdd(q->semid, 1);
  return record;
}

int QueueReply(int name, uint32_t addressee, uint32_t type, const uint8_t* data, size_t length) {
  SysvQueue* q = QueueOf(name);
  if (!q) return 1;
  long to = kReplyTypeBase + static_cast<long>(addressee);
  return Send(*q, to, addressee, type, data, length) ? 0 : 1;
}

QueueRecord* QueueWaitReply(int name, uint32_t addressee, int timeoutMs) {
  SysvQueue* q = QueueOf(name);
  if (!q) return nullptr;
  long type = kReplyTypeBase + static_cast<long>(addressee);
  if (timeoutMs < 0) {
    for (;;) {
      errno = 0;
      QueueRecord* record = Receive(*q, q->replies, type, true);
      if (record || errno != EINTR || g_stop) return record;
    }
  }
  // With a time-out: looks without waiting, in short pauses, until the reply is there or the time is up.
  for (int waited = 0;; waited += 20) {
    errno = 0;
    QueueRecord* record = Receive(*q, q->replies, type, false);
    if (record || (errno != ENOMSG && errno != EINTR && errno != 0) || g_stop || waited >= timeoutMs) return record;
    usleep(20 * 1000);
  }
}

const QueueBackend g_backend = [] {
  QueueBackend b;
  b.create = QueueCreate;
  b.destroy = QueueDestroy;
  b.enabled = QueueEnabled;
  b.post = QueuePost;
  b.get = QueueGet;
  b.reply = QueueReply;
  b.waitReply = QueueWaitReply;
  return b;
}();

}  // namespace

TaskLocals& Task() { return g_locals; }

uint32_t CurrentTaskId() { return static_cast<uint32_t>(getpid()); }

const QueueBackend& MessageQueueBackend() { return g_backend; }

uint32_t QueueAnnouncedSize(int queue) { return QueueOf(queue) ? QueueOf(queue)->announced : 0; }
uint32_t QueueReceiveBufferSize(int queue) { return QueueOf(queue) ? QueueOf(queue)->receiveSize : 0; }
int QueueMessageQueueId(int queue) { return QueueOf(queue) ? QueueOf(queue)->msqid : -1; }
int QueueSemaphoreId(int queue) { return QueueOf(queue) ? QueueOf(queue)->semid : -1; }

void RepQueueRemove() { QueueDestroy(kReplicatorQueueName); }

void SignalProcessGroup() { GroupStop(); }

int SendAllPlain(int socket, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t sent = ::send(socket, p, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -1;
    p += sent;
    length -= static_cast<size_t>(sent);
  }
  return 0;
}

int StartChildProcess(int socket, uint8_t byteSwap, uint32_t adminSlot, uint32_t clientVersion) {
  ChildStartRecord record;
  record.byteSwap = byteSwap;
  record.socket = socket;
  record.adminSlot = adminSlot;
  record.clientVersion = clientVersion;
  // The listener took the child's place before this start; it gives it back when it reaps the child.
  pid_t pid = ForkTask(SIGUSR1);
  if (pid < 0) return errno;
  if (pid > 0) {
    ::close(socket);
    g_clientChildren.push_back(pid);
    return 0;
  }
  g_clientChild = 1;
  SetHandler(SIGUSR1, TaskStopSignal);
  for (int s : {SIGINT, SIGQUIT, SIGTERM}) SetHandler(s, TaskStopSignal);
  for (int s : {SIGBUS, SIGILL, SIGSEGV}) SetHandler(s, FaultSignal);
  QuietStandardStreams();
  CloseListenSocket();
  g_locals.Connection.socket = -1;
  ChildTaskMain(record);
  std::exit(0);
}

void InstallProcessLayer() {
  TaskLayer layer;
  layer.processes = true;
  layer.listenerCountsChildren = true;
  layer.startChild = StartChildProcess;
  layer.startTask = StartTask;
  layer.sharedBlock = SharedBlock;
  layer.signalsInit = MainSignalsInit;
  layer.stopAllTasks = GroupStop;
  layer.stopTask = StopTask;
  layer.reapTasks = ReapTasks;
  SetTaskLayer(layer);
  SetQueueBackend(&g_backend);
}

}  // namespace talfm
