/*
 * Guards one process-wide table with a mutex, so the copy a caller gets never mixes slots of two
 * registrations.
 */
#include "fileio/index_info_hooks.h"

#include <mutex>

namespace talfm {

namespace {

std::mutex g_mutex;
IndexInfoHooks g_hooks;

}  // namespace

void SetIndexInfoHooks(const IndexInfoHooks& hooks) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_hooks = hooks;
}

IndexInfoHooks GetIndexInfoHooks() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_hooks;
}

}  // namespace talfm
