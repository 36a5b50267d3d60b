#include "core/task_queue.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "core/task_layer.h"
#include "core/task_locals.h"

namespace talfm {

namespace {

// One request/reply queue. The mutex guards both lists and every allocation and release of records; it is
// recursive so that a task holding it may post again. Waiters for a reply sleep on replyArrived, which every
// appended reply and the disabling of the queue signal.
struct TaskQueue {
  explicit TaskQueue(int queueName) : name(queueName) {}
  const int name;  // QueueName, for the backend
  std::recursive_mutex mutex;
  std::condition_variable_any replyArrived;
  QueueRecord* requestHead = nullptr;
  QueueRecord* requestTail = nullptr;
  QueueRecord* replyHead = nullptr;
  QueueRecord* replyTail = nullptr;
  std::atomic<bool> enabled{false};
  int semId = -1;  // replicator queue: free request places
};

TaskQueue g_repQueue(kReplicatorQueueName);
TaskQueue g_admQueue(kAdminQueueName);
std::atomic<unsigned> g_repStartDelayMs{1000};
const QueueBackend* g_backend = nullptr;

size_t TextLength(const void* data) { return std::strlen(static_cast<const char*>(data)) + 1; }

// A zero-filled record with room for length data bytes and four zero bytes after them; null when out of memory.
QueueRecord* NewRecord(uint32_t address, uint32_t type, size_t length) {
  if (length > UINT32_MAX - 4) return nullptr;
  try {
    auto* record = new QueueRecord;
    record->address = address;
    record->type = type;
    record->length = static_cast<uint32_t>(length);
    record->data.assign(length + 4, 0);
    return record;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void FreeList(QueueRecord*& head, QueueRecord*& tail) {
  while (head != nullptr) {
    QueueRecord* next = head->next;
    delete head;
    head = next;
  }
  tail = nullptr;
}

void Append(QueueRecord*& head, QueueRecord*& tail, QueueRecord* record) {
  record->next = nullptr;
  if (tail != nullptr) {
    tail->next = record;
  } else {
    head = record;
  }
  tail = record;
}

// Changes the semaphore by delta; a wait for a free place is restarted after a signal.
bool SemaphoreAdd(int semId, short delta) {
  if (semId < 0) return false;
  sembuf op{};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = 0;
  for (;;) {
    if (semop(semId, &op, 1) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Appends a request. The caller has computed the data layout: pieces are copied one after the other.
struct Piece {
  const void* data;
  size_t length;
};

int PostRequest(TaskQueue& q, bool bounded, uint32_t sender, uint32_t type, const Piece* pieces, int count,
                size_t total) {
  if (g_backend) {
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(total);
    } catch (const std::bad_alloc&) {
      return 1;
    }
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      if (pieces[i].length == 0) continue;
      if (pieces[i].data != nullptr) std::memcpy(bytes.data() + at, pieces[i].data, pieces[i].length);
      at += pieces[i].length;
    }
    return g_backend->post(q.name, sender, type, bytes.data(), total);
  }
  if (!q.enabled.load()) return 1;
  int semId = -1;
  if (bounded) {
    {
      std::lock_guard<std::recursive_mutex> lock(q.mutex);
      semId = q.semId;
    }
    // Waits outside the mutex while the queue holds its limit of outstanding requests.
    if (!SemaphoreAdd(semId, -1)) return 1;
  }
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  QueueRecord* record = q.enabled.load() ? NewRecord(sender, type, total) : nullptr;
  if (record == nullptr) {
    if (bounded && q.semId == semId) SemaphoreAdd(semId, 1);
    return 1;
  }
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].length == 0) continue;
    if (pieces[i].data != nullptr) std::memcpy(record->data.data() + at, pieces[i].data, pieces[i].length);
    at += pieces[i].length;
  }
  Append(q.requestHead, q.requestTail, record);
  return 0;
}

QueueRecord* GetRequest(TaskQueue& q, bool bounded) {
  if (g_backend) return g_backend->get(q.name);
  if (!q.enabled.load()) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  QueueRecord* record = q.requestHead;
  if (record == nullptr) return nullptr;
  q.requestHead = record->next;
  if (q.requestHead == nullptr) q.requestTail = nullptr;
  record->next = nullptr;
  if (bounded) SemaphoreAdd(q.semId, 1);
  return record;
}

void FreeRecord(TaskQueue& q, QueueRecord* record) {
  if (record == nullptr || g_backend) return;
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  delete record;
}

int PostReply(TaskQueue& q, uint32_t addressee, uint32_t type, const void* data, size_t len) {
  if (data != nullptr && len == 0) len = TextLength(data);
  if (data == nullptr) len = 0;
  if (g_backend) return g_backend->reply(q.name, addressee, type, static_cast<const uint8_t*>(data), len);
  if (!q.enabled.load()) return 1;
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  if (!q.enabled.load()) return 1;
  QueueRecord* record = NewRecord(addressee, type, len);
  if (record == nullptr) return 1;
  if (len > 0) std::memcpy(record->data.data(), data, len);
  Append(q.replyHead, q.replyTail, record);
  q.replyArrived.notify_all();
  return 0;
}

// Removes and gives the first reply addressed to addressee; waits while there is none, at most timeoutMs (< 0: no
// time-out). Gives null when none came in time, or when the queue is (or becomes) not enabled: its serving task has
// ended and no reply will come.
QueueRecord* WaitReply(TaskQueue& q, uint32_t addressee, int timeoutMs = -1) {
  if (g_backend) return g_backend->waitReply(q.name, addressee, timeoutMs);
  if (!q.enabled.load()) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  std::unique_lock<std::recursive_mutex> lock(q.mutex);
  for (;;) {
    if (!q.enabled.load()) return nullptr;
    QueueRecord* prev = nullptr;
    for (QueueRecord* r = q.replyHead; r != nullptr; prev = r, r = r->next) {
      if (r->address != addressee) continue;
      if (prev != nullptr) {
        prev->next = r->next;
      } else {
        q.replyHead = r->next;
      }
      if (q.replyTail == r) q.replyTail = prev;
      r->next = nullptr;
      return r;
    }
    if (timeoutMs < 0) {
      q.replyArrived.wait(lock);
    } else {
      // A waiter also looks again now and then: a queue stopped from a signal handler cannot wake it.
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return nullptr;
      q.replyArrived.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                  std::chrono::milliseconds(200)));
    }
  }
}

// Disables the queue, wakes every waiter and releases the records still listed.
void Disable(TaskQueue& q) {
  if (g_backend) return g_backend->destroy(q.name);
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  q.enabled.store(false);
  FreeList(q.requestHead, q.requestTail);
  FreeList(q.replyHead, q.replyTail);
  if (q.semId >= 0) {
    semctl(q.semId, 0, IPC_RMID);
    q.semId = -1;
  }
  q.replyArrived.notify_all();
}

void* ReplicatorThread(void* arg) {
  auto entry = reinterpret_cast<TaskEntry>(arg);
  entry();
  return nullptr;
}

bool Enabled(const TaskQueue& q) { return g_backend ? g_backend->enabled(q.name) : q.enabled.load(); }

// Starts the replicator task on a queue made by the backend.
int StartReplicatorTask(TaskEntry entry) {
  if (g_backend->create(kReplicatorQueueName) != 0) return 1;
  const TaskLayer& layer = CurrentTaskLayer();
  int rc = layer.startTask ? layer.startTask(TaskKind::kReplicator, ReplicatorThread, reinterpret_cast<void*>(entry), -1)
                           : ENOSYS;
  if (rc != 0) {
    g_backend->destroy(kReplicatorQueueName);
    return rc;
  }
  unsigned delay = g_repStartDelayMs.load();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 0;
}

}  // namespace

void SetQueueBackend(const QueueBackend* backend) { g_backend = backend; }

void SetRepQueueStartDelay(unsigned milliseconds) { g_repStartDelayMs.store(milliseconds); }

int RepQueueCreate(TaskEntry entry) {
  if (g_backend) return StartReplicatorTask(entry);
  TaskQueue& q = g_repQueue;
  {
    std::lock_guard<std::recursive_mutex> lock(q.mutex);
    if (q.enabled.load()) return 1;
    q.enabled.store(true);
    // Private to this process: only its own tasks use the semaphore.
    int semId = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (semId >= 0) {
      union {
        int val;
        semid_ds* buf;
        unsigned short* array;
      } arg{};
      arg.val = kReplicatorQueueLimit;
      if (semctl(semId, 0, SETVAL, arg) != 0) {
        semctl(semId, 0, IPC_RMID);
        semId = -1;
      }
    }
    if (semId < 0) {
      q.enabled.store(false);
      std::printf("\nUnable to create Unix OS Message Semaphore!\n");
      std::fflush(stdout);
      return 1;
    }
    q.semId = semId;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ReplicatorThread, reinterpret_cast<void*>(entry));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    Disable(q);
    return rc;
  }
  unsigned delay = g_repStartDelayMs.load();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 0;
}

void RepQueueDestroy() { Disable(g_repQueue); }

bool RepQueueEnabled() { return Enabled(g_repQueue); }

int RepQueuePost(uint32_t type, const void* data1, size_t len1, const void* data2, size_t len2) {
  if (data1 != nullptr && len1 == 0) len1 = TextLength(data1);
  if (data1 == nullptr) len1 = 0;
  if (data2 == nullptr) len2 = 0;
  if (len1 > UINT32_MAX || len2 > UINT32_MAX - len1) return 1;
  const Piece pieces[] = {{data1, len1}, {data2, len2}};
  return PostRequest(g_repQueue, true, CurrentTaskId(), type, pieces, 2, len1 + len2);
}

QueueRecord* RepQueueGet() { return GetRequest(g_repQueue, true); }

void RepQueueFree(QueueRecord* record) { FreeRecord(g_repQueue, record); }

int RepQueueReply(uint32_t addressee, uint32_t type, const void* data, size_t len) {
  return PostReply(g_repQueue, addressee, type, data, len);
}

QueueRecord* RepQueueWaitReply() { return WaitReply(g_repQueue, CurrentTaskId()); }

int AdmQueueCreate() {
  if (g_backend) return g_backend->create(kAdminQueueName);
  TaskQueue& q = g_admQueue;
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  if (q.enabled.load()) return 1;
  q.enabled.store(true);
  return 0;
}

void AdmQueueDestroy() { Disable(g_admQueue); }

bool AdmQueueEnabled() { return Enabled(g_admQueue); }

int AdmQueuePost(uint32_t type, const void* data1, long len1, const void* data2, long len2, const void* data3,
                 long len3) {
  if (data1 != nullptr && len1 == 0) len1 = static_cast<long>(TextLength(data1));
  if (data1 == nullptr || len1 < 0) len1 = 0;
  bool join = false;
  if (len2 == kJoinText) {
    if (data2 != nullptr) {
      len2 = static_cast<long>(TextLength(data2));
      join = len1 > 0;
    } else {
      len2 = 0;
    }
  }
  if (data2 == nullptr || len2 < 0) len2 = 0;
  if (data3 == nullptr || len3 < 0) len3 = 0;
  static const uint8_t kZero = 0;
  size_t total = static_cast<size_t>(len1) + static_cast<size_t>(len2) + 1 + (len3 > 0 ? len3 + 1 : 0);
  if (total > UINT32_MAX - 4) return 1;
  // A text joined to data1 replaces data1's terminating zero by '%'.
  static const uint8_t kPercent = '%';
  const Piece pieces[] = {
      {data1, static_cast<size_t>(join ? len1 - 1 : len1)},
      {join ? &kPercent : nullptr, join ? 1u : 0u},
      {data2, static_cast<size_t>(len2)},
      {&kZero, 1},
      {data3, static_cast<size_t>(len3)},
      {&kZero, len3 > 0 ? 1u : 0u},
  };
  return PostRequest(g_admQueue, false, Task().AdminSlot, type, pieces, 6, total);
}

QueueRecord* AdmQueueGet() {
  QueueRecord* record = GetRequest(g_admQueue, false);
  if (record == nullptr && !g_backend) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return record;
}

void AdmQueueFree(QueueRecord* record) { FreeRecord(g_admQueue, record); }

int AdmQueueReply(uint32_t addressee, uint32_t type, const void* data, size_t len) {
  return PostReply(g_admQueue, addressee, type, data, len);
}

QueueRecord* AdmQueueWaitReply(int timeoutMs) { return WaitReply(g_admQueue, Task().AdminSlot, timeoutMs); }

void AdmQueueMarkStopped() { g_admQueue.enabled.store(false); }

}  // namespace talfm
