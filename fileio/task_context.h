// The per-task engine context.
//
// The file layer, the index engines and the utilities never call the server directly: they reach it through the
// TaskCallbacks slots of the current task's TaskContext, and read the task's engine settings from the fields that
// follow them. The server (or a command-line tool) fills a TaskContext for every task and binds it with
// FileSystemInit; programs without a server leave the slots at their defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fileio/error_code.h"

namespace talfm {

struct DataFileDesc;
struct TaskContext;
struct FileHandlerState;

// Interface version that FileSystemInit accepts.
constexpr uint32_t kFileSystemInterfaceVersion = 53;

// A tagged list of 32-bit words that carries record variables (decoded by the field-list callbacks).
struct ItemListRef {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The engines' calls into the server, in the order of their slots. Slots the server does not use stay null.
struct TaskCallbacks {
  int* ErrnoPtr = nullptr;                                           // where the extended error number is stored
  const char* (*GetEnv)(const char* name) = nullptr;                 // configuration, then environment
  ErrorCode (*ReadList)(DataFileDesc* desc, ItemListRef items) = nullptr;
  ErrorCode (*WriteList)(DataFileDesc* desc, ItemListRef items) = nullptr;
  ErrorCode (*EmptyList)(DataFileDesc* desc, ItemListRef items) = nullptr;
  // Finds an open data file of the task by name (or handle) and two selectors.
  DataFileDesc* (*FindOpenFile)(const char* name, uint32_t selector1, uint32_t selector2) = nullptr;
  int (*PrintOpen)(DataFileDesc* desc, const char* name) = nullptr;  // not used by the server
  void* (*Alloc)(size_t size) = nullptr;
  // Progress and cancel hook of the utilities: non-zero answer cancels the run.
  int (*Progress)(uint32_t kind, const char* text, uint32_t value) = nullptr;
  void (*Sleep)(uint32_t seconds) = nullptr;
  void (*Log)(const char* text, int level) = nullptr;   // server log line with its level
  void (*Free)(void* block) = nullptr;
  ErrorCode (*ResolveName)(DataFileDesc* desc, const char* clientName, int isi, int aam, int create,
                           uint32_t flags) = nullptr;
  int (*PrintPutChar)(DataFileDesc* desc, int ch) = nullptr;        // not used by the server
  int (*PrintFlush)(DataFileDesc* desc) = nullptr;                  // not used by the server
  int (*PrintClose)(DataFileDesc* desc) = nullptr;                  // not used by the server
  // Non-zero when a lock wait of the task must give up: the server's force flag or the task's stop request.
  // Empty: waits end only when the lock is granted.
  int (*StopCheck)() = nullptr;
};

// Indices of TaskContext::TrafficCounters.
enum TrafficCounter : int {
  kBytesSentOriginal = 0,       // sent, before compression
  kBytesRecvOriginal = 1,       // received, after decompression
  kBytesSentCompressed = 2,
  kBytesRecvCompressed = 3,
  kBytesSentUncompressed = 4,
  kBytesRecvUncompressed = 5,
  kMessagesSent = 6,
  kMessagesReceived = 7,
  kAamSectorReads = 8,
  kAamSectorWrites = 9,
  kIsiSectorReads = 10,
  kIsiSectorWrites = 11,
  kTrafficCounterCount = 12,
};

// Bits of TaskContext::OptionFlags (the client's logon flags word, adjusted by the server).
enum OptionFlag : uint32_t {
  kOptIpErrorShort = 0x2,
  kOptCompression = 0x4,
  kOptIsiReadKeyLength = 0x10,
  kOptIsiDiagnostics = 0x20,
  kOptNoReopen = 0x40,
  kOptRuntimeClient1 = 0x80,
  kOptOdbcClient = 0x100,
  kOptTalAccessClient = 0x200,
  kOptRuntimeClient2 = 0x400,
  kOptRuntimeClient3 = 0x800,
  kOptKeepalive = 0x1000,
  kOptRecovery = 0x2000,
  kOptOldFormats = 0x4000,
  kOptCurrentClient = 0x8000,
  kOptForceRecovery = 0x10000,
  kOptNoVolumeNames = 0x20000,
  kOptDefaultExtensions = 0x40000,
};

// Bit of TaskContext::EngineOptions: the file layer checks the 2 GB file-size limit.
constexpr uint32_t kEngineCheck2GB = 0x4;

struct TransactionRecord;

struct TaskContext {
  uint64_t ResultValue = 0;  // passed between engine layers (an ISI write may leave its data descriptor here)
  TaskCallbacks Callbacks;
  const char* HostName = nullptr;
  const char* UserName = nullptr;
  char* BaseDirectory = nullptr;
  const uint8_t* AamUpperTable = nullptr;  // 256 bytes, or null: the AAM engine's built-in table
  uint8_t* WorkBuffer = nullptr;
  uint8_t* SectorBufferPtr = nullptr;
  uint64_t DefaultLockGeometry[4] = {0, 0, 0, 0};
  uint32_t LastOsError = 0;
  uint32_t OptionFlags = 0;
  uint32_t WorkBufferSize = 0;
  uint32_t BaseDirectorySize = 0;
  uint64_t TrafficCounters[kTrafficCounterCount] = {};
  uint32_t MaxMessageSize = 0;
  uint32_t EngineOptions = 0;
  uint32_t BlockSize = 0;
  uint32_t FilepiYieldInterval = 0;
  uint8_t* SectorChainBuffer = nullptr;
  uint32_t FilepiYieldCount = 0;
  // Transaction state of the task.
  TransactionRecord* Transaction = nullptr;
  uint8_t* TxCompareBuffer = nullptr;
  uint32_t TxCompareBufferSize = 0;
  DataFileDesc* TxJoinedFiles = nullptr;
  // Bytes of the transaction pool this task holds, and the most it may hold (0: no limit). A task past its limit
  // gets "no memory in the transaction pool" like an empty pool, so one client cannot take the server's memory.
  uint64_t TxPoolBytes = 0;
  uint64_t TxPoolLimit = 0;
  void* RawFileList = nullptr;
  uint32_t CompressBufferSize = 0;
  uint8_t* CompressBuffer = nullptr;
  char NameBuffer[1000] = {};
  uint8_t SectorBuffer[1024] = {};
  // Copies of logon bytes 61-68.
  uint8_t ClientOptionBytes[8] = {};
  uint8_t OptWriteResult = 0;
  uint8_t NameSlashes = 0;
  uint8_t TxCommitted = 0;
  uint8_t OptDefaultTerminator = 0;
  uint8_t TxLevel = 0;
  char ExtendedErrorText[33] = {};
  char PathBuffer[316] = {};

  // Named views of the client option bytes that the engines read.
  uint8_t OptWriteBlanks() const { return ClientOptionBytes[62 - 61]; }
  uint8_t OptShareExclusive() const { return ClientOptionBytes[64 - 61]; }
  uint8_t OptClientPlatform() const { return ClientOptionBytes[66 - 61]; }
  uint8_t OptDetectTerminator() const { return ClientOptionBytes[67 - 61]; }
};

// The current task's engine records, as bound by FileSystemInit (null before the task binds them).
TaskContext* CurrentTaskContext();
FileHandlerState* CurrentFileHandlerState();

// Binds the task's records to the engines. Returns 0, or non-zero when the interface version differs.
int FileSystemInit(uint32_t version, TaskContext* context, FileHandlerState* state);
// Frees the node and user names that the binding copied into the context (through its allocator) and clears them.
void ReleaseContextNames(TaskContext& context);

// Memory of a task: through its allocator slots where they are bound, else the C library's. ContextFree ignores a
// null block.
inline void* ContextAlloc(const TaskContext& context, size_t size) {
  return context.Callbacks.Alloc ? context.Callbacks.Alloc(size) : std::malloc(size);
}
inline void ContextFree(const TaskContext& context, void* block) {
  if (!block) return;
  if (context.Callbacks.Free) context.Callbacks.Free(block);
  else std::free(block);
}

}  // namespace talfm
