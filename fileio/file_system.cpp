// Binding of a task's engine records.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio/file_handler_state.h"
#include "fileio/index_hooks.h"
#include "fileio/task_context.h"

namespace talfm {

namespace {

thread_local TaskContext* t_context = nullptr;
thread_local FileHandlerState* t_state = nullptr;

void EmptyLogHook(const char*, int) {}
void* SystemAlloc(size_t size) { return std::malloc(size); }
void SystemFree(void* block) { std::free(block); }

char* CopyThroughAlloc(TaskContext* context, const char* text) {
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(context->Callbacks.Alloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

TaskContext* CurrentTaskContext() { return t_context; }
FileHandlerState* CurrentFileHandlerState() { return t_state; }

// Fills the node name and the user name of the context when they are missing.
void FileSystemIdentity() {
  TaskContext* context = t_context;
  if (!context) return;
  if (!context->HostName) {
    struct utsname names;
    if (uname(&names) == 0 && names.nodename[0]) context->HostName = CopyThroughAlloc(context, names.nodename);
  }
  if (!context->UserName) {
    // The process's login name does not change while it runs: it is looked up once (a file read each time).
    static const std::string login = [] {
      const char* name = getlogin();
      if (!name || !*name) name = std::getenv("LOGNAME");
      return std::string(name ? name : "");
    }();
    if (!login.empty()) context->UserName = CopyThroughAlloc(context, login.c_str());
  }
}

void ReleaseContextNames(TaskContext& context) {
  ContextFree(context, const_cast<char*>(context.HostName));
  ContextFree(context, const_cast<char*>(context.UserName));
  context.HostName = context.UserName = nullptr;
}

int FileSystemInit(uint32_t version, TaskContext* context, FileHandlerState* state) {
  if (version != kFileSystemInterfaceVersion) return 1;
  if (!context) return 2;
  t_context = context;
  t_state = state;
  context->FilepiYieldCount = 1;
  if (!context->Callbacks.Log) context->Callbacks.Log = EmptyLogHook;
  if (!context->Callbacks.Alloc || !context->Callbacks.Free) {
    context->Callbacks.Alloc = SystemAlloc;
    context->Callbacks.Free = SystemFree;
  }
  context->SectorBufferPtr = context->SectorBuffer;
  IndexHookLogInit();  // the task's ISI diagnostic log
  FileSystemIdentity();
  return 0;
}

}  // namespace talfm
