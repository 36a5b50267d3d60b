// Request handlers of multi-file locks (FILEPI), transactions and the release of a file's record locks.
//
// Each handler works on the request in the task's MessageBuffer and returns an ErrorCode. The files are named by
// the FileIds of the task's open-file entries (TXT, ISI or AAM); the handlers work on the entries' data file
// descriptors.
#pragma once

#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

constexpr uint32_t kMsgTxBegin = 0x5020;
constexpr uint32_t kMsgTxSavepoint = 0x5021;
constexpr uint32_t kMsgTxRollback = 0x5022;
constexpr uint32_t kMsgTxDiscard = 0x5023;
constexpr uint32_t kMsgTxCommit = 0x5024;
constexpr uint32_t kMsgTxEnd = 0x5025;
constexpr uint32_t kMsgTxJoin = 0x5026;
constexpr uint32_t kMsgTxtReleaseSharedLocks = 0x5062;
constexpr uint32_t kMsgTxtReleaseLocks = 0x5063;
constexpr uint32_t kMsgFilepiRequest = 0x5067;
constexpr uint32_t kMsgUnFilepiRequest = 0x5068;

// MsgFilepi word 3: the count in its low 24 bits, then the wait and index-files-allowed bits.
constexpr uint32_t kFilepiCountMask = 0x00FFFFFF;
constexpr uint32_t kFilepiWait = 0x01000000;
constexpr uint32_t kFilepiIndexFilesAllowed = 0x02000000;

constexpr size_t kFileIdsOffset = 16;  // the FileIds of MsgFilepi and MsgTxBegin
constexpr size_t kTxJoinRequestLength = 17;

ErrorCode TxtCmdReleaseSharedLocks();
ErrorCode TxtCmdReleaseLocks();
ErrorCode DoFilepi();
ErrorCode DoUnFilepi();
ErrorCode TxCmdBegin();
ErrorCode TxCmdJoin();
ErrorCode TxCmdSavepoint();
ErrorCode TxCmdRollback();
ErrorCode TxCmdDiscard();
ErrorCode TxCmdCommit();
ErrorCode TxCmdEnd();

// Whether the calling task holds a multi-file lock (its FILEPI chain is not empty).
bool TaskHoldsFilepi();

}  // namespace talfm
