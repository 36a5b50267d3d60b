#include "replication/hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/process_state.h"
#include "core/task_locals.h"
#include "core/task_queue.h"
#include "fileio/bytes.h"
#include "fileio/file_change_hooks.h"
#include "replication/rep_main.h"
#include "server/listener.h"

namespace talfm {

namespace {

// Largest piece of written data carried by one write record.
constexpr uint32_t kWritePiece = 1024;

bool RunningPrimary() { return Process().replicationState.load() > 99; }

uint32_t AdapterOpen(const char* path) { return RepHookOpen(path); }
void AdapterDelete(const char* path) { RepHookDelete(path); }
void AdapterWrite(uint32_t fileId, uint64_t offset, uint32_t length, const uint8_t* data) {
  RepHookWrite(fileId, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), length, data);
}
void AdapterTruncate(uint32_t fileId, uint64_t size) {
  RepHookTruncate(fileId, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32));
}
void AdapterClose(uint32_t fileId, uint32_t mtime, uint64_t size) {
  RepHookClose(fileId, mtime, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32));
}

// Posts a file-change record; the answer to the current request then waits for the secondary. A change whose
// record could not be posted (the replicator is ending) counts too: its answer must not come as if it were safe.
int PostChange(uint32_t type, const void* data1, size_t len1, const void* data2, size_t len2) {
  Task().ReplicationPosted = 1;
  return RepQueuePost(type, data1, len1, data2, len2);
}

// The reply is the answer to this task's wait: a reply left over from an earlier wait of a task with the same id
// never ends a later one.
uint32_t NextAwaitToken() {
  static std::atomic<uint32_t> counter{0};
  uint32_t clock = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return clock ^ (counter.fetch_add(1) * 0x9E3779B9u);
}

bool IsAwaitReply(const QueueRecord* reply, uint32_t token) {
  uint32_t word = 0;
  return reply->type == kRepRecAwaitReply && ByteView(reply->data.data(), reply->length).GetU32(0, word) &&
         word == token;
}

}  // namespace

uint32_t RepHookOpen(const char* path) {
  if (path == nullptr || !RunningPrimary() || Process().replica.load() != 0) return 0;
  if (PostChange(kRepRecOpen, path, 0, nullptr, 0) != 0) return 0;
  QueueRecord* reply = RepQueueWaitReply();
  // An answer to an earlier wait of a task with this id is not the answer to the open.
  while (reply != nullptr && reply->type == kRepRecAwaitReply) {
    RepQueueFree(reply);
    reply = RepQueueWaitReply();
  }
  if (reply == nullptr) return 0;
  uint32_t fileId = 0;
  if (reply->type == kRepRecOpenReply) {
    ByteView view(reply->data.data(), reply->length);
    if (!view.GetU32(0, fileId)) fileId = 0;
  }
  RepQueueFree(reply);
  return fileId;
}

void RepHookDelete(const char* path) {
  if (path == nullptr || !RunningPrimary()) return;
  PostChange(kRepRecDelete, path, 0, nullptr, 0);
}

void RepHookWrite(uint32_t fileId, uint32_t offsetLow, uint32_t offsetHigh, uint32_t length, const uint8_t* data) {
  if (data == nullptr) return;
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  uint32_t done = 0;
  while (done < length) {
    uint32_t piece = std::min(kWritePiece, length - done);
    uint64_t at = offset + done;
    uint8_t header[16];
    ByteWriter w(MutableByteView(header, sizeof header));
    w.U32(fileId);
    w.U32(static_cast<uint32_t>(at));
    w.U32(static_cast<uint32_t>(at >> 32));
    w.U32(piece);
    Task().ReplicatedChangeCount++;
    PostChange(kRepRecWrite, header, sizeof header, data + done, piece);
    done += piece;
  }
}

void RepHookTruncate(uint32_t fileId, uint32_t sizeLow, uint32_t sizeHigh) {
  uint8_t record[12];
  ByteWriter w(MutableByteView(record, sizeof record));
  w.U32(fileId);
  w.U32(sizeLow);
  w.U32(sizeHigh);
  Task().ReplicatedChangeCount++;
  PostChange(kRepRecTruncate, record, sizeof record, nullptr, 0);
}

void RepHookClose(uint32_t fileId, uint32_t mtime, uint32_t sizeLow, uint32_t sizeHigh) {
  uint8_t record[16];
  ByteWriter w(MutableByteView(record, sizeof record));
  w.U32(fileId);
  w.U32(mtime);
  w.U32(sizeLow);
  w.U32(sizeHigh);
  PostChange(kRepRecClose, record, sizeof record, nullptr, 0);
}

void RepHookCommit() {
  if (Task().ReplicatedChangeCount == 0) return;
  PostChange(kRepRecCommit, nullptr, 0, nullptr, 0);
  Task().ReplicatedChangeCount = 0;
}

bool RepHookAwaitSecondary() {
  TaskLocals& task = Task();
  if (!task.ReplicationPosted) return true;
  task.ReplicationPosted = 0;
  if (Process().replicationState.load() != 101 || Shared().replicationSynced.load() == 0) return true;
  uint8_t token[4];
  uint32_t value = NextAwaitToken();
  MutableByteView(token, sizeof token).PutU32(0, value);
  if (RepQueuePost(kRepRecAwait, token, sizeof token, nullptr, 0) != 0) return false;
  // Null: the replicator ended (or this task is told to stop) and no answer will come.
  while (QueueRecord* reply = RepQueueWaitReply()) {
    bool mine = IsAwaitReply(reply, value);
    uint32_t unreplicated = 0;
    if (mine) ByteView(reply->data.data(), reply->length).GetU32(4, unreplicated);
    RepQueueFree(reply);
    if (mine) return unreplicated == 0;
  }
  return false;
}

void InstallReplicationHooks() {
  FileChangeHooks hooks;
  hooks.Open = AdapterOpen;
  hooks.Delete = AdapterDelete;
  hooks.Write = AdapterWrite;
  hooks.Truncate = AdapterTruncate;
  hooks.Close = AdapterClose;
  InstallFileChangeHooks(hooks);
}

void InstallReplicator() {
  InstallReplicationHooks();
  ListenerPlugins& plugins = GetListenerPlugins();
  plugins.startReplicator = RepStartFromLogon;
  plugins.stopReplicator = RepStopFromLogon;
  plugins.postPeer = RepPostPeerFromLogon;
}

}  // namespace talfm
