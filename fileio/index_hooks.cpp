/*
 * Keeps each hook in its own atomic and loads it once per call, so the null test and the call use
 * the same pointer. The three stores are not one step, so registration has to finish before tasks
 * run.
 */
#include "fileio/index_hooks.h"

#include <atomic>

namespace talfm {

namespace {

std::atomic<int (*)(DataFileDesc*)> g_flush{nullptr};
std::atomic<int (*)(DataFileDesc*)> g_reread{nullptr};
std::atomic<void (*)()> g_logInit{nullptr};

}  // namespace

void SetIndexHooks(const IndexHooks& hooks) {
  g_flush.store(hooks.IsamFlushBuffers);
  g_reread.store(hooks.IndexReread);
  g_logInit.store(hooks.IsiLogInit);
}

int IndexHookFlushBuffers(DataFileDesc* desc) {
  auto flush = g_flush.load();
  return flush ? flush(desc) : 0;
}

int IndexHookReread(DataFileDesc* desc) {
  auto reread = g_reread.load();
  return reread ? reread(desc) : 0;
}

void IndexHookLogInit() {
  auto init = g_logInit.load();
  if (init) init();
}

}  // namespace talfm
