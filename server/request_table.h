// The table of request codes of the child's dispatcher, and the session hooks that the request services fill.
//
// Every request code a child serves has one entry here: its handler, the smallest frame its handler reads from, and
// how the dispatcher treats it. Codes without an entry are unknown (MsgError I81, errno 4). Handlers work on the
// calling task's MessageBuffer and return an ErrorCode; a handler that builds its own reply clears
// TaskLocals::ReplyStandard on success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

using RequestHandler = ErrorCode (*)();

enum RequestFlags : uint32_t {
  kRequestCloseSuspend = 0x1,  // request byte 20 is the close-suspend flag of the file layer during the handler
  kRequestOwnResult = 0x2,     // the handler writes its result into its own reply and never answers MsgError
  kRequestBeforeLogon = 0x4,   // served before a passed logon even when logon security is configured
};

struct RequestEntry {
  uint32_t code;
  RequestHandler handler;
  uint32_t minLength;  // a shorter frame is answered I81, errno 22
  uint32_t flags;
};

// The entry of a code, or null when the code is unknown.
const RequestEntry* FindRequest(uint32_t code);

// What a session leaves behind, released at its end in this order. A hook left null has nothing to release.
struct SessionHooks {
  void (*closeAamFiles)() = nullptr;
  void (*closeIsiFiles)() = nullptr;
  void (*closeTxtFiles)() = nullptr;
  void (*closeSpoolFiles)() = nullptr;
  void (*closeRawFiles)() = nullptr;
  void (*closeTransfer)() = nullptr;
  void (*closeDirectoryListing)() = nullptr;
  void (*releaseUtilityWork)() = nullptr;
  void (*releaseTxCompareBuffer)() = nullptr;
  void (*closeSqlConnections)() = nullptr;
  void (*closeOdbcTables)() = nullptr;
  // After a request: the task holds no multi-file lock (the replication commit mark is then posted).
  bool (*holdsMultiFileLock)() = nullptr;
  void (*postCommitMark)() = nullptr;
  // Just before the answer to a request, after its commit mark: waits until the replicated changes of the request
  // have reached the synchronised secondary. False: the wait ended without that (the replicator or this task is
  // ending), and the answer must not tell the client that its changes are safe.
  bool (*awaitReplication)() = nullptr;
};
const SessionHooks& GetSessionHooks();

// The request services' entries (sorted by code, none of the child's own codes) and their session hooks. The
// program installs them once before the server starts; the server library itself never names a service, so that
// programs and tests without the services link without them.
void InstallServiceRequests(const RequestEntry* entries, size_t count, const SessionHooks* hooks);

// The inline requests of the child (child_task.cpp).
ErrorCode ChildCmdLogoff();
ErrorCode ChildCmdLogon();
ErrorCode ChildCmdSetProgramName();
ErrorCode ChildCmdNoop();
ErrorCode ChildCmdLongKeepalive();
ErrorCode ChildCmdGetTime();
ErrorCode ChildCmdBufferSize();

}  // namespace talfm
