// How the server starts its tasks and what they share.
//
// In talfm every task is a thread of one process: the defaults below (all hooks null) keep the thread forms that
// live beside the code that starts each task. talfm-fork installs its process layer with SetTaskLayer before
// anything else runs: every task is then a forked process, and the state that tasks share lies in shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace talfm {

// The tasks that the server starts besides the client children.
enum class TaskKind { kReplicator, kAdminMain, kAdminLogon, kAdminChild };

using TaskEntryPoint = void* (*)(void* argument);

struct TaskLayer {
  // Tasks are processes: each has its own copy of the start data, no watchdog, crash logs or debug table exist,
  // and a task is stopped by a signal to its process.
  bool processes = false;
  // The listener keeps each client child's place in the active child count: it takes it when it starts the child
  // and gives it back when it reaps the child, however the child ended. The children only read the count.
  bool listenerCountsChildren = false;
  // Starts a client child on an accepted connection; 0 or an error number (the client is then refused).
  int (*startChild)(int socket, uint8_t byteSwap, uint32_t adminSlot, uint32_t clientVersion) = nullptr;
  // Starts entry(argument) as a task of the kind; socket is the connection the new task owns (-1: none). 0 or an
  // error number.
  int (*startTask)(TaskKind kind, TaskEntryPoint entry, void* argument, int socket) = nullptr;
  // Zero-filled storage that every task sees (also tasks started later); null when it cannot be made.
  void* (*sharedBlock)(size_t bytes) = nullptr;
  // Signal handling of the main task (stands for the thread form of ServerSignalsInit).
  void (*signalsInit)() = nullptr;
  // The listener carries out a forced shutdown, and the listener's end: stop every task that still runs.
  void (*stopAllTasks)() = nullptr;
  // Stops the task whose task number is given (the admin interface's hard stop).
  void (*stopTask)(uint32_t taskId) = nullptr;
  // The listener's look at tasks that ended: a client child that was killed or crashed gives back its place in the
  // active child count here. Called in every wait of the listener and before the connection limit is checked.
  void (*reapTasks)() = nullptr;
};

// Starts entry(argument) on a detached thread of this process; 0 or the thread library's error.
int StartDetachedThread(TaskEntryPoint entry, void* argument);

const TaskLayer& CurrentTaskLayer();
void SetTaskLayer(const TaskLayer& layer);

// sizeof(T) bytes of storage shared by the tasks (private storage when the layer has none or cannot make it), with
// a T constructed in it; never released. shared (when given) tells which.
template <typename T>
T* NewSharedObject(bool* shared = nullptr) {
  void* block = CurrentTaskLayer().sharedBlock ? CurrentTaskLayer().sharedBlock(sizeof(T)) : nullptr;
  if (shared) *shared = block != nullptr;
  if (block == nullptr) block = ::operator new(sizeof(T));
  return new (block) T{};
}

}  // namespace talfm
