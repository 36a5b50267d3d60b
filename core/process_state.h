// Process-wide state of the server shared between its tasks: flags written by one task and read by others, the
// traffic totals, and the settings read at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "fileio/task_context.h"

namespace talfm {

enum ServiceState : uint8_t { kServiceStart = 0, kServiceRunning = 1, kServicePaused = 2, kServiceEnded = 5 };

// The part of the process state that every task must see as one: in talfm-fork it lies in shared memory.
struct SharedStatus {
  std::atomic<int32_t> activeChildren{0};
  std::atomic<uint8_t> replicationState{0};
  std::atomic<uint8_t> quit{0};
  std::atomic<uint8_t> replica{0};
  // 1 while a running primary has a secondary that is synchronised: the answer to a request that changed replicated
  // files then waits until that secondary has received the changes.
  std::atomic<uint8_t> replicationSynced{0};
  std::atomic<uint64_t> totals[kTrafficCounterCount] = {};
};
SharedStatus& Shared();
// The shared status lies in the process's own memory because shared memory could not be had (talfm-fork).
bool SharedStatusPrivate();

struct ProcessState {
  std::string programName;
  uint32_t maxConnections = 2500;
  std::atomic<uint8_t> serviceState{kServiceStart};
  std::atomic<uint8_t> shutdownPending{0};
  std::atomic<uint8_t> force{0};
  std::atomic<uint8_t>& quit = Shared().quit;
  std::atomic<uint8_t>& replicationState = Shared().replicationState;  // > 99: a running primary
  std::atomic<uint8_t>& replica = Shared().replica;
  std::atomic<uint8_t> role{0};  // 1 primary, 2 secondary, 3 backup
  std::atomic<int32_t>& activeChildren = Shared().activeChildren;
  std::atomic<uint8_t> bypass{0};
  // AAM upper-case translation table (KOB_AAMUPPER), when loaded.
  bool aamUpperLoaded = false;
  uint8_t aamUpperTable[256] = {};
  // Security settings read at start-up.
  uint64_t connectionKey = 0;  // first half of the client public key
  std::string keyFilePath;
  std::string ipFilterPath;
  uint32_t ipFilterBits = 0;  // 1: IP_NotAllowed section present, 2: IP_Allowed section present
};

ProcessState& Process();

// The twelve process totals of the task traffic counters; each task adds its own at its end.
void AddTaskCounters(const TaskContext& context);
uint64_t ProcessTotal(int counter);
void ResetProcessTotals();

}  // namespace talfm
