// Request handlers of ISI files: open, prepare (names at fixed places or packed), close, read by key, read next
// and prior in key order, write, update, insert and delete. Each works on the request in the task's MessageBuffer,
// keeps the opened pair in an entry of the task's ISI list and returns an ErrorCode; the handlers with a reply of
// their own build it in place and clear TaskLocals::ReplyStandard.
#pragma once

#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

constexpr uint32_t kMsgIsiOpen = 0x5040;
constexpr uint32_t kMsgIsiClose = 0x5041;
constexpr uint32_t kMsgIsiRead = 0x5042;
constexpr uint32_t kMsgIsiReadNext = 0x5043;
constexpr uint32_t kMsgIsiReadPrior = 0x5044;
constexpr uint32_t kMsgIsiWrite = 0x5045;
constexpr uint32_t kMsgIsiUpdate = 0x5046;
constexpr uint32_t kMsgIsiInsert = 0x5047;
constexpr uint32_t kMsgIsiDelete = 0x5048;
constexpr uint32_t kMsgIsiPrep = 0x5049;
constexpr uint32_t kMsgIsiPrepEx = 0x504A;

constexpr uint32_t kMsgIsiOpenReply = 0x5140;
constexpr uint32_t kMsgIsiReadReply = 0x5141;
constexpr uint32_t kMsgIsiPrepReply = 0x5142;

// The end of the last fixed field of each layout.
constexpr uint32_t kIsiOpenRequestLength = 348;
constexpr uint32_t kIsiPrepRequestLength = 962;
constexpr uint32_t kIsiPrepExRequestLength = 375;

// Admin item of an open ISI pair.
constexpr uint32_t kItemOpenIsiFile = 20;

ErrorCode IsiCmdOpen();
ErrorCode IsiCmdPrep();
ErrorCode IsiCmdPrepEx();
ErrorCode IsiCmdClose();
ErrorCode IsiCmdRead();
ErrorCode IsiCmdReadSeq();
ErrorCode IsiCmdWrite();
ErrorCode IsiCmdUpdate();
ErrorCode IsiCmdInsert();
ErrorCode IsiCmdDelete();

// Closes every ISI entry of the task (end of session).
void CloseAllIsiFiles();

}  // namespace talfm
