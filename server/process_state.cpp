/*
 * Holds the shared process state and the traffic totals into which tasks add their counters; each
 * addition is atomic, a whole set is not.
 */
#include "server/process_state.h"

#include <atomic>

namespace talfm {

namespace {

std::atomic<uint64_t> g_totals[kTrafficCounterCount];

}  // namespace

ProcessState& Process() {
  // Built on the first call, once even when several threads arrive together.
  static ProcessState state;
  return state;
}

void AddTaskCounters(const TaskContext& context) {
  for (int i = 0; i < kTrafficCounterCount; ++i)
    g_totals[i].fetch_add(context.TrafficCounters[i], std::memory_order_relaxed);
}

uint64_t ProcessTotal(int counter) {
  if (counter < 0 || counter >= kTrafficCounterCount) return 0;
  return g_totals[counter].load(std::memory_order_relaxed);
}

void ResetProcessTotals() {
  for (auto& total : g_totals) total.store(0, std::memory_order_relaxed);
}

}  // namespace talfm
