#include "core/task_layer.h"

namespace talfm {

namespace {

TaskLayer& Layer() {
  static TaskLayer layer;
  return layer;
}

}  // namespace

const TaskLayer& CurrentTaskLayer() { return Layer(); }

void SetTaskLayer(const TaskLayer& layer) { Layer() = layer; }

}  // namespace talfm
