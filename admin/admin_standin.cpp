// Minimal admin task until the admin main task exists: lines go to standard error.
#include <cstdarg>
#include <cstdio>

#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "server/task_locals.h"

namespace talfm {

void ServerLog(const char* text, int level) {
  if (level != 0 || !text) return;
  std::fprintf(stderr, "%s\n", text);
}

void LogPrintf(int level, const char* format, ...) {
  TaskLocals& task = Task();
  va_list args;
  va_start(args, format);
  std::vsnprintf(task.LogTextBuffer, sizeof task.LogTextBuffer, format, args);
  va_end(args);
  ServerLog(task.LogTextBuffer, level);
}

int AdmStartup(uint32_t, const char*, uint32_t) { return 1; }
void AdmStop() {}

}  // namespace talfm
