// File-change hooks of a replication primary: they post file-change records to the replicator queue.
#pragma once

#include <cstdint>

namespace talfm {

// Record types posted to the replicator queue by the hooks, and the reply to an open.
enum RepHookRecordType : uint32_t {
  kRepRecWrite = 4,
  kRepRecOpen = 6,
  kRepRecOpenReply = 7,
  kRepRecTruncate = 18,
  kRepRecClose = 19,
  kRepRecDelete = 20,
  kRepRecCommit = 37,
  kRepRecAwait = 38,       // u32 token: answer when the secondary has received every change posted before it
  kRepRecAwaitReply = 39,  // u32 token of the request answered; u32 1 when the changes may never reach a secondary
};

uint32_t RepHookOpen(const char* path);
void RepHookDelete(const char* path);
// Posts one write record per piece of at most 1024 bytes, at consecutive offsets; each adds 1 to the change count.
void RepHookWrite(uint32_t fileId, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length, const uint8_t* data);
void RepHookTruncate(uint32_t fileId, uint32_t sizeLow, uint32_t sizeHigh);
void RepHookClose(uint32_t fileId, uint32_t mtime, uint32_t sizeLow, uint32_t sizeHigh);
void RepHookCommit();
// At the answer to a request: when the request posted file-change records and a synchronised secondary is
// attached, waits until that secondary has received them (the primary answers when it has acknowledged them, or
// when the secondary is lost, the server stops or is forced down). False when the wait ended unanswered: the
// replicator ended, or this task is told to stop.
bool RepHookAwaitSecondary();

// Installs the hooks above into the file layer's hook table.
void InstallReplicationHooks();

// The file-change hooks above, and the listener's start and stop of the replicator: the programs call it before
// the server starts.
void InstallReplicator();

}  // namespace talfm
