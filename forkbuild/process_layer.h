// The process layer of talfm-fork: every task is a forked process.
//
// The main process is the logon listener; the listener forks a child process for each client, the admin interface
// forks its main task, its logon listener and a child per admin connection, and the replicator queue forks the
// replicator. The state the tasks share lies in private System V shared memory (made before the forks, so every
// later process inherits it); the replicator and admin queues are System V message queues. Each process keeps
// its own TaskLocals as a plain global.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/task_queue.h"

namespace talfm {

// Installs the process layer and the message-queue backend; first thing in main, before anything else runs.
void InstallProcessLayer();

// Starts a client child process on an accepted connection (the listener's copy of the socket is closed); 0 or the
// fork's errno.
int StartChildProcess(int socket, uint8_t byteSwap, uint32_t adminSlot, uint32_t clientVersion);

// Sends SIGUSR1 to every process of the server's process group (the main process ignores it).
void SignalProcessGroup();

// Sends the socket buffer until everything is sent: 0, or -1 on a send failure.
int SendAllPlain(int socket, const void* data, size_t length);

// Removes the replicator queue and its semaphore.
void RepQueueRemove();

// The System V message-queue backend of the two task queues (installed by InstallProcessLayer).
const QueueBackend& MessageQueueBackend();

// The largest size this process has announced on a queue, and its receive buffer size (for the tests).
constexpr uint32_t kQueueInitialBuffer = 4096;
uint32_t QueueAnnouncedSize(int queue);
uint32_t QueueReceiveBufferSize(int queue);
// The System V ids of a queue (-1 when it has none), for the tests.
int QueueMessageQueueId(int queue);
int QueueSemaphoreId(int queue);

}  // namespace talfm
