// Request handlers of multi-file locks, transactions and record-lock releases.
#include "services/lock_tx_requests.h"

#include <cstdio>
#include <cstring>

#include "admin/server_log.h"
#include "core/task_locals.h"
#include "fileio/filepi.h"
#include "fileio/record_locks.h"
#include "fileio/transactions.h"
#include "server/request_buffers.h"
#include "services/open_files.h"
#include "services/request_view.h"
#include "services/txt_requests.h"

namespace talfm {

namespace {

// The ids of a request that lists `count` FileIds from kFileIdsOffset must all lie inside the frame.
bool IdsFit(const RequestView& request, uint32_t count) {
  // Counted in 64 bits because TxCmdBegin passes a full 32-bit count: 0x40000000 ids would
  // otherwise come to 0 bytes and seem to fit.
  return static_cast<uint64_t>(count) * 4 + kFileIdsOffset <= request.length();
}

uint32_t IdAt(const RequestView& request, uint32_t i) {
  // The result of the read is not checked, so callers must have passed IdsFit for an index below
  // the count.
  uint32_t id = 0;
  request.U32(kFileIdsOffset + 4 * static_cast<size_t>(i), id);
  return id;
}

// Empties a chain built through the FILEPI links.
void ClearFilepiChain(FileHandlerState& state) {
  for (DataFileDesc* d = state.FilepiChain; d;) {
    // The successor is saved before the link is cleared. Clearing every link keeps a descriptor
    // from carrying an old neighbour into the next chain.
    DataFileDesc* next = d->FilepiNext;
    d->FilepiNext = nullptr;
    d = next;
  }
  state.FilepiChain = nullptr;
}

bool InFilepiChain(const FileHandlerState& state, const DataFileDesc* d) {
  for (const DataFileDesc* c = state.FilepiChain; c; c = c->FilepiNext)
    if (c == d) return true;
  return false;
}

// Follows TxNext, while InFilepiChain follows FilepiNext; the links are separate, so a file can
// stand in both chains at once.
bool InChain(const DataFileDesc* chain, const DataFileDesc* d) {
  for (const DataFileDesc* c = chain; c; c = c->TxNext)
    if (c == d) return true;
  return false;
}

// Posts the FILEPI entry line with the name of the first file.
void PostFilepiEntry(uint32_t word3, const char* firstName) {
  if (!FilepiDebug()) return;
  LogPrintf(kLogLevel2, "DoFilepi...Entry: ThreadId: (%04x) Count = 0x%x File:'%s'", CurrentTaskId(), word3,
            firstName ? firstName : "");
}

ErrorCode Filepi() {
  TaskLocals& task = Task();
  FileHandlerState& state = task.FileState;
  RequestView request;
  uint32_t word3 = 0;
  if (!request.U32(12, word3)) return RequestView::Refuse();
  // A word of 0x01000003 means three files with the wait bit set.
  uint32_t count = word3 & kFilepiCountMask;
  if (!IdsFit(request, count)) return RequestView::Refuse();

  // The earlier lock is given up before the new ids are looked up, so a request that fails on an
  // unknown id leaves the task without it. A frame too short for its ids is refused above and
  // changes nothing.
  if (state.FilepiChain) FilepiUnlock();
  ClearFilepiChain(state);
  const char* firstName = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    OpenFileEntry* e = TxtFindFromId(IdAt(request, i));
    if (!e) {
      // The entry line is posted once per request: here if the first id is unknown, below with the
      // first file's name, or after the loop if there are no ids.
      if (i == 0) PostFilepiEntry(word3, nullptr);
      // The files linked so far are dropped, so TaskHoldsFilepi does not report a lock for a
      // request that failed halfway.
      ClearFilepiChain(state);
      return kErrUnknownFile;
    }
    DataFileDesc* d = &e->desc;
    if (i == 0) {
      firstName = d->Name;
      PostFilepiEntry(word3, firstName);
    }
    // An id named twice stands in the chain once: linking it again would close the chain into a ring.
    if (InFilepiChain(state, d)) continue;
    // Linking at the front reverses the order: ids 5, 7, 9 give the chain 9, 7, 5.
    d->FilepiNext = state.FilepiChain;
    state.FilepiChain = d;
  }
  if (count == 0) PostFilepiEntry(word3, nullptr);
  return static_cast<ErrorCode>(
      FilepiLock((word3 & kFilepiWait) ? 1 : 0, (word3 & kFilepiIndexFilesAllowed) ? 1 : 0));
}

// Returns a reference, so that TxCmdJoin's write to TxLevel reaches the task's own context.
TaskContext& Ctx() { return Task().Context; }

}  // namespace

ErrorCode TxtCmdReleaseSharedLocks() {
  RequestView request;
  uint32_t id = 0;
  if (!request.U32(12, id)) return RequestView::Refuse();
  // This lookup goes through the TXT, ISI and AAM lists in turn, so the id of an index file works
  // here as well.
  OpenFileEntry* e = TxtFindFromId(id);
  if (!e) return kErrUnknownFile;
  return RecReleaseSharedCmd(&e->desc);
}

ErrorCode TxtCmdReleaseLocks() {
  RequestView request;
  uint32_t id = 0;
  if (!request.U32(12, id)) return RequestView::Refuse();
  OpenFileEntry* e = TxtFindFromId(id);
  if (!e) return kErrUnknownFile;
  return RecReleaseSingleCmd(&e->desc);
}

ErrorCode DoFilepi() {
  // The work sits in a function of its own so that the exit line is logged for each of its return
  // paths.
  ErrorCode rc = Filepi();
  if (FilepiDebug())
    LogPrintf(kLogLevel2, "DoFilepi....Exit: ThreadId: (%04x) error = 0x%x", CurrentTaskId(),
              static_cast<unsigned>(rc));
  return rc;
}

ErrorCode DoUnFilepi() {
  if (FilepiDebug()) LogPrintf(kLogLevel2, "DoUnFilepi.Entry: ThreadId: (%04x) error = 0x%x", CurrentTaskId(), 0u);
  // The unlock runs while the chain still names the files; only then are the links cleared.
  FilepiUnlock();
  ClearFilepiChain(Task().FileState);
  if (FilepiDebug()) LogPrintf(kLogLevel2, "DoUnFilepi..Exit: ThreadId: (%04x) error = 0x%x", CurrentTaskId(), 0u);
  return 0;
}

ErrorCode TxCmdBegin() {
  RequestView request;
  uint32_t count = 0;
  if (!request.U32(12, count) || !IdsFit(request, count)) return RequestView::Refuse();
  // The descriptors' transaction links of a running transaction hold its joined list: a second BEGIN is refused
  // before any link is touched.
  if (Ctx().TxLevel) return kTxRefused;
  // A first pass over all ids, so that one unknown id ends the request before any link changes.
  // The second pass relies on it and uses the found entries without a null test.
  for (uint32_t i = 0; i < count; ++i)
    if (!TxtFindFromId(IdAt(request, i))) return kErrUnknownFile;
  DataFileDesc* chain = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    DataFileDesc* d = &TxtFindFromId(IdAt(request, i))->desc;
    if (InChain(chain, d)) continue;  // named twice: it joins once
    // The first file linked gets a null link, which ends the chain and overwrites whatever its
    // TxNext held before.
    d->TxNext = chain;
    chain = d;
  }
  return static_cast<ErrorCode>(TxBegin(chain));
}

ErrorCode TxCmdJoin() {
  RequestView request;
  uint32_t id = 0;
  uint8_t level = 0;
  if (!request.U32(12, id) || !request.U8(16, level)) return RequestView::Refuse();
  OpenFileEntry* e = TxtFindFromId(id);
  if (!e) return kErrUnknownFile;
  TaskContext& c = Ctx();
  bool started = false;
  // A join outside a transaction starts one with no files and takes the level from the request;
  // inside a running transaction the level byte is ignored.
  if (c.TxLevel == 0) {
    int rc = TxBegin(nullptr);
    if (rc) return static_cast<ErrorCode>(rc);
    c.TxLevel = level;
    started = true;
  }
  int rc = TxJoinFile(&e->desc);
  // Only a transaction started by this very request is discarded after a failed join; one that was
  // already running goes on. The caller gets the join's error, not the result of the discard.
  if (rc && started) TxDiscard();
  return static_cast<ErrorCode>(rc);
}

ErrorCode TxCmdSavepoint() { return static_cast<ErrorCode>(TxSavepoint()); }

ErrorCode TxCmdRollback() {
  RequestView request;
  uint32_t level = 0;
  if (!request.U32(12, level)) return RequestView::Refuse();
  return static_cast<ErrorCode>(TxRollback(level));
}

ErrorCode TxCmdDiscard() { return static_cast<ErrorCode>(TxDiscard()); }

ErrorCode TxCmdCommit() {
  RequestView request;
  uint32_t timeout = 0, flags = 0;
  if (!request.U32(12, timeout) || !request.U32(16, flags)) return RequestView::Refuse();
  // The request holds the timeout first and the flags second, while TxCommit takes them the other
  // way round.
  return static_cast<ErrorCode>(TxCommit(flags, timeout));
}

ErrorCode TxCmdEnd() {
  RequestView request;
  uint8_t undo = 0;
  if (!request.U8(12, undo)) return RequestView::Refuse();
  return static_cast<ErrorCode>(TxEnd(undo));
}

bool TaskHoldsFilepi() { return Task().FileState.FilepiChain != nullptr; }

}  // namespace talfm
