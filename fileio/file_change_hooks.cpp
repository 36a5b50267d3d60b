/*
 * Passes the file layer's change events on to one process-wide table of callbacks. The open
 * callback gives a replication id, which later write, truncate and close calls hand back; id 0
 * stops those calls here.
 */
#include "fileio/file_change_hooks.h"

#include <sys/stat.h>

#include <atomic>

namespace talfm {

namespace {

// Installed once during start-up, before any task touches a file; read without a lock afterwards.
FileChangeHooks g_hooks;

}  // namespace

void InstallFileChangeHooks(const FileChangeHooks& hooks) {
  g_hooks = hooks;
  std::atomic_thread_fence(std::memory_order_release);
}

uint32_t FileHookOpen(const char* path) { return g_hooks.Open ? g_hooks.Open(path) : 0; }
void FileHookDelete(const char* path) {
  if (g_hooks.Delete) g_hooks.Delete(path);
}
void FileHookWrite(uint32_t fileId, uint64_t offset, uint32_t length, const uint8_t* data) {
  if (g_hooks.Write && fileId != 0 && length > 0) g_hooks.Write(fileId, offset, length, data);
}
void FileHookTruncate(uint32_t fileId, uint64_t size) {
  if (g_hooks.Truncate && fileId != 0) g_hooks.Truncate(fileId, size);
}
void FileHookClose(uint32_t fileId, uint32_t mtime, uint64_t size) {
  if (g_hooks.Close && fileId != 0) g_hooks.Close(fileId, mtime, size);
}

// The open hook is asked first, so with no hook, or with id 0, the function returns before the
// stat.
void FileHookNewName(const char* path) {
  uint32_t id = FileHookOpen(path);
  if (id == 0) return;
  struct stat st;
  if (stat(path, &st) == 0) FileHookClose(id, static_cast<uint32_t>(st.st_mtime), static_cast<uint64_t>(st.st_size));
}

}  // namespace talfm
