// Inter-task request and reply queues.
//
// The replicator task and the admin main task each serve a TaskQueue: any task posts a request record, the serving
// task takes records one at a time and may answer the poster with a reply record addressed to it; the poster waits
// for the reply that carries its own address. The replicator queue holds at most 50 outstanding requests (posters
// block while it is full) and addresses replies by task id (CurrentTaskId); the admin queue is unbounded and
// addresses replies by admin slot (Task().AdminSlot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talfm {

struct QueueRecord {
  QueueRecord* next = nullptr;
  uint32_t address = 0;  // request: the poster; reply: the task it is for
  uint32_t type = 0;
  uint32_t length = 0;        // data bytes
  std::vector<uint8_t> data;  // length bytes followed by 4 zero bytes
};

constexpr int kReplicatorQueueLimit = 50;

// Replicator queue. RepQueueCreate creates the queue and starts entry as the replicator task (a detached thread);
// 0 on success.
using TaskEntry = void (*)();
int RepQueueCreate(TaskEntry entry);
// Pause of RepQueueCreate after starting the replicator task, so that it gets going (1000 ms unless changed).
void SetRepQueueStartDelay(unsigned milliseconds);
// Marks the queue not enabled and releases it; called by the replicator task when it ends.
void RepQueueDestroy();
bool RepQueueEnabled();
// 0 posted, 1 not. len1 0 with data1 given means strlen(data1) + 1.
int RepQueuePost(uint32_t type, const void* data1, size_t len1, const void* data2, size_t len2);
QueueRecord* RepQueueGet();  // never waits; null when empty
void RepQueueFree(QueueRecord* record);
int RepQueueReply(uint32_t addressee, uint32_t type, const void* data, size_t len);
// The reply addressed to CurrentTaskId(), removed from the reply list; no time-out. Null when the queue is not
// enabled or stops being enabled while waiting (its serving task ended).
QueueRecord* RepQueueWaitReply();

// Admin queue.
int AdmQueueCreate();
void AdmQueueDestroy();
bool AdmQueueEnabled();
// len2 == kJoinText with data2 given joins the text data2 to data1 (data1's terminating zero becomes '%').
constexpr long kJoinText = -1;
int AdmQueuePost(uint32_t type, const void* data1, long len1, const void* data2, long len2, const void* data3,
                 long len3);
QueueRecord* AdmQueueGet();  // pauses 10 ms and gives null when empty
void AdmQueueFree(QueueRecord* record);
int AdmQueueReply(uint32_t addressee, uint32_t type, const void* data, size_t len);
// The reply addressed to Task().AdminSlot, waiting at most timeoutMs (0: only a reply already there); null as
// RepQueueWaitReply, and when none came in time.
constexpr int kAdmReplyWaitMs = 30000;
QueueRecord* AdmQueueWaitReply(int timeoutMs = kAdmReplyWaitMs);
// The admin main task ended by a fault: the queue takes no more posts and no waiter waits for a reply (safe inside
// a signal handler).
void AdmQueueMarkStopped();

// Where the records of the two queues travel. Without a backend they stay in this process's memory, where every
// task (a thread) reaches them; talfm-fork installs one that carries them between processes. A record that get or
// waitReply gives belongs to the backend until the same call comes again in that process: freeing it does nothing.
enum QueueName : int { kReplicatorQueueName = 0, kAdminQueueName = 1 };
struct QueueBackend {
  int (*create)(int queue) = nullptr;  // 0 ready; 1 not (the reason printed)
  void (*destroy)(int queue) = nullptr;
  bool (*enabled)(int queue) = nullptr;
  // 0 posted, 1 not; the replicator queue waits while it holds its limit.
  int (*post)(int queue, uint32_t sender, uint32_t type, const uint8_t* data, size_t length) = nullptr;
  QueueRecord* (*get)(int queue) = nullptr;  // replicator: never waits; admin: waits (null after a signal)
  int (*reply)(int queue, uint32_t addressee, uint32_t type, const uint8_t* data, size_t length) = nullptr;
  // timeoutMs < 0: no time-out.
  QueueRecord* (*waitReply)(int queue, uint32_t addressee, int timeoutMs) = nullptr;
};
// Installed before any queue is created; null restores the in-memory queues.
void SetQueueBackend(const QueueBackend* backend);

}  // namespace talfm
