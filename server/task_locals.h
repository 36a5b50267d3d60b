// The per-task block of the server.
//
// Every task (the main task that becomes the logon listener, each child task, the replicator, the admin tasks) owns
// one TaskLocals. Only the owning task touches it, so no member needs a lock. It is reached through Task(): in
// talfm the block is thread-local, in talfm-fork it is a process global of each forked process; the task layer
// linked into the program decides which (see task_layer.h).
#pragma once

#include <cstdint>
#include <vector>

#include "fileio/file_handler_state.h"
#include "fileio/ini_reader.h"
#include "fileio/task_context.h"

namespace talfm {

// The task's client socket and its message buffer: the argument of every send and receive routine.
struct ClientConnection {
  int socket = -1;
  std::vector<uint8_t>* buffer = nullptr;
};

constexpr uint32_t kInitialMessageSize = 2048;
constexpr size_t kLogTextBufferSize = 2048;

struct TaskLocals {
  ClientConnection Connection;
  std::vector<uint8_t> MessageBuffer;  // request received into it, reply built over it; size = MaxMessageSize

  TaskContext Context;
  FileHandlerState FileState;
  IniReaderState Ini;  // line window and value buffer of the configuration reader

  char LogTextBuffer[kLogTextBufferSize] = {};
  uint32_t AdminSlot = 0;  // 0 main, 1 admin logon listener, 2-100 admin children, 101 and up client children
  uint32_t TaskState = 0;
  uint32_t TaskId = 0;           // 32-bit task number given to the task when it started
  uint32_t SessionStartTime = 0;

  uint32_t ClientVersion = 0;
  char ClientAddress[64] = {};
  uint32_t CurrentCommand = 0;
  uint32_t LastCommand = 0;

  uint8_t StopRequested = 0;
  uint8_t StartedAsReplica = 0;
  uint8_t ByteSwap = 0;
  uint8_t ConnectionFailed = 0;
  int32_t SocketErrorNumber = 0;
  int32_t SocketFailureType = 0;
  uint32_t SizeAtFailure = 0;

  // Replicated changes made by this task since its last commit mark.
  uint32_t ReplicatedChangeCount = 0;

  int Errno = 0;  // extended error number of the engines (the ErrnoPtr slot points here)
};

// The current task's block.
TaskLocals& Task();

// The 32-bit number of the current task (talfm: a number given to each thread when it first asks; talfm-fork: the
// process id).
uint32_t CurrentTaskId();

}  // namespace talfm
