/*
 * Keeps one status block for the tasks and one state object per process, both built on first use;
 * tasks add their traffic counters to the block's totals.
 */
#include "core/process_state.h"

#include <atomic>

#include "core/task_layer.h"

namespace talfm {

namespace {

bool g_sharedStatusPrivate = false;

}  // namespace

SharedStatus& Shared() {
  static SharedStatus* status = [] {
    bool shared = false;
    SharedStatus* block = NewSharedObject<SharedStatus>(&shared);
    // Without a sharedBlock hook private storage is the normal case, so only a hook that returned
    // null sets the flag.
    g_sharedStatusPrivate = CurrentTaskLayer().sharedBlock != nullptr && !shared;
    return block;
  }();
  return *status;
}

bool SharedStatusPrivate() {
  // Runs the initialiser that sets the flag, in case nothing has yet.
  Shared();
  return g_sharedStatusPrivate;
}

ProcessState& Process() {
  static ProcessState state;
  return state;
}

void AddTaskCounters(const TaskContext& context) {
  for (int i = 0; i < kTrafficCounterCount; ++i)
    Shared().totals[i].fetch_add(context.TrafficCounters[i], std::memory_order_relaxed);
}

uint64_t ProcessTotal(int counter) {
  if (counter < 0 || counter >= kTrafficCounterCount) return 0;
  return Shared().totals[counter].load(std::memory_order_relaxed);
}

void ResetProcessTotals() {
  for (auto& total : Shared().totals) total.store(0, std::memory_order_relaxed);
}

}  // namespace talfm
