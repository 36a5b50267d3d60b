/*
 * Holds the process's one task layer, its hooks null until SetTaskLayer replaces it, and starts
 * detached threads.
 */
#include "core/task_layer.h"

#include <pthread.h>

namespace talfm {

namespace {

TaskLayer& Layer() {
  static TaskLayer layer;
  return layer;
}

}  // namespace

int StartDetachedThread(TaskEntryPoint entry, void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // A detached thread gives back its resources when it ends, without a join.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int result = pthread_create(&thread, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  return result;
}

const TaskLayer& CurrentTaskLayer() { return Layer(); }

void SetTaskLayer(const TaskLayer& layer) { Layer() = layer; }

}  // namespace talfm
