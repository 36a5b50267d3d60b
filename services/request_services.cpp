// The services' entries of the request table and their session hooks.
#include "services/request_services.h"

#include <iterator>

#include "fileio/raw_files.h"
#include "replication/hooks.h"
#include "server/request_table.h"
#include "server/transport.h"
#include "services/aam_requests.h"
#include "services/directory_listing.h"
#include "services/file_list_requests.h"
#include "services/file_requests.h"
#include "services/file_transfer.h"
#include "services/isi_requests.h"
#include "services/lock_tx_requests.h"
#include "services/raw_spool_requests.h"
#include "services/sql_requests.h"
#include "services/table_access.h"
#include "services/txt_requests.h"
#include "services/utility_requests.h"

namespace talfm {

namespace {

// Sorted by code. The smallest frame is the end of the last fixed field a handler reads; the handlers check every
// further field and list against the frame themselves.
constexpr RequestEntry kServiceRequests[] = {
    {kMsgRunSortIndex, UtilityCmdSortIndex, kUtilityRequestLength, 0},
    {kMsgRunAamdex, UtilityCmdAamdex, kUtilityRequestLength, 0},
    {kMsgTxBegin, TxCmdBegin, 16, 0},
    {kMsgTxSavepoint, TxCmdSavepoint, 12, 0},
    {kMsgTxRollback, TxCmdRollback, 16, 0},
    {kMsgTxDiscard, TxCmdDiscard, 12, 0},
    {kMsgTxCommit, TxCmdCommit, 20, 0},
    {kMsgTxEnd, TxCmdEnd, 13, 0},
    {kMsgTxJoin, TxCmdJoin, kTxJoinRequestLength, 0},
    {kMsgAamOpen, AamCmdOpen, kAamOpenRequestLength, 0},
    {kMsgAamClose, AamCmdClose, 16, kRequestCloseSuspend},
    {kMsgAamRead, AamCmdRead, 44, 0},
    {kMsgAamReadNext, AamCmdReadSeq, 32, 0},
    {kMsgAamReadPrior, AamCmdReadSeq, 32, 0},
    {kMsgAamWrite, AamCmdWrite, 20, 0},
    {kMsgAamUpdate, AamCmdUpdate, 20, 0},
    {kMsgAamInsert, AamCmdInsert, 16, 0},
    {kMsgAamDelete, AamCmdDelete, 17, 0},
    {kMsgAamPrep, AamCmdPrep, kAamPrepRequestLength, 0},
    {kMsgAamSaveState, AamCmdSaveState, 20, 0},
    {kMsgAamRestoreState, AamCmdRestoreState, 33, 0},
    {kMsgIsiOpen, IsiCmdOpen, kIsiOpenRequestLength, 0},
    {kMsgIsiClose, IsiCmdClose, 16, kRequestCloseSuspend},
    {kMsgIsiRead, IsiCmdRead, 40, 0},
    {kMsgIsiReadNext, IsiCmdReadSeq, 28, 0},
    {kMsgIsiReadPrior, IsiCmdReadSeq, 28, 0},
    {kMsgIsiWrite, IsiCmdWrite, 20, 0},
    {kMsgIsiUpdate, IsiCmdUpdate, 20, 0},
    {kMsgIsiInsert, IsiCmdInsert, 17, 0},
    {kMsgIsiDelete, IsiCmdDelete, 18, 0},
    {kMsgIsiPrep, IsiCmdPrep, kIsiPrepRequestLength, 0},
    {kMsgIsiPrepEx, IsiCmdPrepEx, kIsiPrepExRequestLength, 0},
    {kMsgTxtOpen, TxtCmdOpen, kOpenRequestLength, 0},
    {kMsgTxtClose, TxtCmdClose, 16, kRequestCloseSuspend},
    {kMsgTxtRead, TxtCmdRead, 32, 0},
    {kMsgTxtWrite, TxtCmdWrite, 32, 0},
    {kMsgTxtUpdate, TxtCmdUpdate, 24, 0},
    {kMsgTxtDelete, TxtCmdDelete, 25, 0},
    {kMsgTxtSetEof, TxtCmdSetEof, 28, 0},
    {kMsgTxtSeekEof, TxtCmdSeekEof, 16, 0},
    {kMsgTxtGetPosition, TxtCmdGetPosition, 25, 0},
    {kMsgTxtReposition, TxtCmdReposition, 28, 0},
    {kMsgTxtFlush, TxtCmdFlush, 16, 0},
    {kMsgTxtUnlock, TxtCmdUnlock, 16, 0},
    {kMsgTxtPrep, TxtCmdPrep, kOpenRequestLength, 0},
    {kMsgTxtSetTerminator, TxtCmdSetTerminator, 20, 0},
    {kMsgTxtGetInfo, TxtCmdGetInfo, 20, 0},
    {kMsgTxtReleaseSharedLocks, TxtCmdReleaseSharedLocks, 16, 0},
    {kMsgTxtReleaseLocks, TxtCmdReleaseLocks, 16, 0},
    {kMsgFileErase, FileCmdErase, 14, 0},
    {kMsgFileRename, FileCmdRename, 17, 0},
    {kMsgFileList, FileCmdList, 17, 0},
    {kMsgFilepiRequest, DoFilepi, 16, 0},
    {kMsgUnFilepiRequest, DoUnFilepi, 12, 0},
    {kMsgFlistWrite, FlistCmdWrite, kFlistWriteRequestLength, 0},
    {kMsgFlistUpdate, FlistCmdUpdate, kFlistWriteRequestLength, 0},
    {kMsgFlistDelete, FlistCmdDelete, kFlistDeleteRequestLength, 0},
    {kMsgTxtReopen, TxtCmdReopen, 16, 0},
    {kMsgSpoolOpen, SpoolCmdOpen, kSpoolOpenRequestLength, 0},
    {kMsgSpoolClose, SpoolCmdClose, 18, 0},
    {kMsgSpoolWrite, SpoolCmdWrite, 20, 0},
    {kMsgSpoolReopen, SpoolCmdReopen, 17, 0},
    {kMsgFileCopy, FileCmdCopy, 18, 0},
    {kMsgFileBlockOpen, FileCmdBlockOpen, 18, 0},
    {kMsgFileBlockRead, FileCmdBlockRead, 12, 0},
    {kMsgFileBlockWrite, FileCmdBlockWrite, 16, 0},
    {kMsgFileBlockClose, FileCmdBlockClose, 12, 0},
    {kMsgOdbcOpen, OdbcCmdOpen, kOdbcOpenRequestLength, 0},
    {kMsgOdbcCreate, OdbcCmdCreate, kOdbcCreateRequestLength, 0},
    {kMsgOdbcSelect, OdbcCmdSelect, kOdbcSelectRequestLength, 0},
    {kMsgOdbcNext, OdbcCmdNext, kOdbcTableRequestLength, 0},
    {kMsgOdbcReadAt, OdbcCmdReadAt, kOdbcReadAtRequestLength, 0},
    {kMsgOdbcWriteRow, OdbcCmdWriteRow, kOdbcWriteRowRequestLength, 0},
    {kMsgOdbcDeleteRow, OdbcCmdDeleteRow, kOdbcTableRequestLength, 0},
    {kMsgOdbcClose, OdbcCmdClose, kOdbcTableRequestLength, 0},
    {kMsgOdbcSort, OdbcCmdSort, kOdbcSortRequestLength, 0},
    {kMsgOdbcAttachAam, OdbcCmdAttachAam, kOdbcAttachAamRequestLength, 0},
    {kMsgOdbcAttachIsi, OdbcCmdAttachIsi, kOdbcAttachIsiRequestLength, 0},
    {kMsgSqlBreak, SqlCmdBreak, kSqlIdRequestLength, 0},
    {kMsgSqlDisconnect, SqlCmdDisconnect, kSqlIdRequestLength, 0},
    {kMsgSqlExec, SqlCmdExec, kSqlTextRequestLength, 0},
    {kMsgSqlState, SqlCmdState, kSqlIdRequestLength, 0},
    {kMsgSqlConnect, SqlCmdConnect, kSqlConnectRequestLength, 0},
    {kMsgSqlError, SqlCmdError, kSqlIdRequestLength, 0},
    {kMsgSqlFetchNext, SqlCmdFetchNext, kSqlWord4RequestLength, 0},
    {kMsgSqlOpenStmt, SqlCmdOpenStmt, kSqlWord4RequestLength, 0},
    {kMsgSqlCloseStmt, SqlCmdCloseStmt, kSqlIdRequestLength, 0},
    {kMsgSqlExecParams, SqlCmdExecParams, kSqlExecParamsRequestLength, 0},
    {kMsgSqlPrepare, SqlCmdPrepare, kSqlTextRequestLength, 0},
    {kMsgSqlTrans, SqlCmdTrans, kSqlWord4RequestLength, 0},
    {kMsgSqlFetchResult, SqlCmdFetchResult, kSqlIdRequestLength, 0},
    {kMsgSqlFetchPrior, SqlCmdFetchPrior, kSqlWord4RequestLength, 0},
    {kMsgSqlInfo, SqlCmdInfo, kSqlWord4RequestLength, 0},
    {kMsgRawOpen, RawCmdOpen, 17, 0},
    {kMsgRawSeek, RawCmdSeek, 24, 0},
    {kMsgRawRead, RawCmdRead, kRawPositionedRequestLength, 0},
    {kMsgRawWrite, RawCmdWrite, kRawPositionedRequestLength, 0},
    {kMsgRawClose, RawCmdClose, 16, 0},
    {kMsgXferReadBlock, XferCmdReadBlock, kXferBlockRequestLength, kRequestOwnResult},
    {kMsgXferCopyBlock, XferCmdCopyBlock, kXferBlockRequestLength, kRequestOwnResult},
    {kMsgXferWriteBlock, XferCmdWriteBlock, kXferWriteRequestLength, kRequestOwnResult},
    {kMsgXferClose, XferCmdClose, kXferCloseRequestLength, kRequestOwnResult},
    {kMsgXferOpenSource, XferCmdOpenSource, kXferOpenSourceRequestLength, kRequestOwnResult},
    {kMsgXferOpenDest, XferCmdOpenDest, kXferOpenDestRequestLength, kRequestOwnResult},
    {kMsgXferSourceDigests, XferCmdSourceDigests, kXferRunRequestLength, kRequestOwnResult},
    {kMsgXferCompareDigests, XferCmdCompareDigests, kXferRunRequestLength, kRequestOwnResult},
    {kMsgXferCompareBlocks, XferCmdCompareBlocks, kXferRunRequestLength, kRequestOwnResult},
    {kMsgDirFirstPage, DirCmdFirstPage, kDirFirstPageRequestLength, kRequestOwnResult},
    {kMsgDirNextPage, DirCmdNextPage, kDirNextPageRequestLength, kRequestOwnResult},
};

// The remote file transfer and the block channel of one file.
void CloseTransfers() {
  // SessionHooks has a single closeTransfer member, so the two kinds of transfer are closed
  // together behind one function. Both calls run each time; neither depends on a result of the
  // other.
  XferCloseAll();
  FileBlockCloseAll();
}

// Ties each session hook to the service that owns the state, so the dispatcher can end a session
// without knowing the services. The order of the assignments does not set the order in which the
// hooks run. A service that starts to keep state per task needs its release reachable from here,
// either through a hook of its own or, like the block channel in CloseTransfers, through a
// function that serves an existing hook.
SessionHooks ServiceHooks() {
  SessionHooks hooks;
  // Each kind of open file has a separate hook because each has its own list in the task. The
  // close functions must cope with a task that has no such file open; CloseAllSpoolFiles, for one,
  // finds its list empty and returns at once.
  hooks.closeAamFiles = CloseAllAamFiles;
  hooks.closeIsiFiles = CloseAllIsiFiles;
  hooks.closeTxtFiles = CloseAllTxtFiles;
  hooks.closeSpoolFiles = CloseAllSpoolFiles;
  // Comes from the raw file layer itself: raw files are known by handle and have no open-file
  // entry in a task list that a service could walk.
  hooks.closeRawFiles = RawCloseAll;
  hooks.closeTransfer = CloseTransfers;
  hooks.closeDirectoryListing = DirListClose;
  hooks.releaseUtilityWork = ReleaseUtilityWork;
  hooks.closeSqlConnections = SqlCloseAll;
  hooks.closeOdbcTables = OdbcCloseAllTables;
  // The same function that InstallRequestServices gives to the transport, so the session code and
  // the transport cannot disagree on whether the client holds the lock.
  hooks.holdsMultiFileLock = TaskHoldsFilepi;
  hooks.postCommitMark = RepHookCommit;
  hooks.awaitReplication = RepHookAwaitSecondary;
  return hooks;
}

// Compares each row with the one before it at compile time. Equality counts as unsorted, so the
// check also catches a code entered twice, which would leave it unclear which handler answers.
// Codes 0x5082, 0x5083, 0x5400 pass; 0x5083, 0x5082 and 0x5400, 0x5400 do not.
constexpr bool Sorted() {
  // Starts at 1 so that i - 1 is a valid row from the first pass on; a table of one row has
  // nothing to compare and counts as sorted.
  for (size_t i = 1; i < std::size(kServiceRequests); ++i)
    if (kServiceRequests[i - 1].code >= kServiceRequests[i].code) return false;
  return true;
}
// Stops the build when a row is out of place. A new row goes where the value of its code belongs,
// not next to related handlers: the raw requests, 0x5400 to 0x5404, stand far below the spool
// requests, 0x5080 to 0x5083, though one source file serves both.
static_assert(Sorted(), "the services' request table must be sorted by code");

}  // namespace

// Sets the transport's hook first and then hands over the table with the session hooks. Both are
// process-wide settings made without a lock here, which is why this has to run before the server
// starts to take requests.
void InstallRequestServices() {
  // The quit check and the replica check of the transport wait while the client holds a multi-file lock.
  GetTransportHooks().HoldsMultiFileLock = TaskHoldsFilepi;
  // Static because InstallServiceRequests is given its address: a local object would be gone on
  // return, leaving any kept pointer dangling. It is built on the first call and stays unchanged
  // for the life of the process, as does the constexpr table.
  static const SessionHooks hooks = ServiceHooks();
  // The row count comes from the array itself, so adding a request means adding a row and nothing
  // else here. The row's smallest frame has to follow its handler: SpoolCmdClose reads a byte at
  // 17 and so needs 18, and RawCmdOpen needs 17 for the bits at 12 and at least the NUL of the
  // name at 16.
  InstallServiceRequests(kServiceRequests, std::size(kServiceRequests), &hooks);
}

}  // namespace talfm
