// Task layer of talfm: every task is a thread and owns a thread-local TaskLocals.
#include <atomic>

#include "core/task_locals.h"

namespace talfm {

namespace {

std::atomic<uint32_t> g_nextTaskNumber{1};
thread_local TaskLocals t_locals;
thread_local uint32_t t_taskNumber = 0;

}  // namespace

TaskLocals& Task() { return t_locals; }

uint32_t CurrentTaskId() {
  if (t_taskNumber == 0) t_taskNumber = g_nextTaskNumber.fetch_add(1, std::memory_order_relaxed);
  return t_taskNumber;
}

}  // namespace talfm
