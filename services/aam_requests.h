// Request handlers of AAM files: open, prepare, close, read by key list, next and prior match, write, update,
// insert, delete, save and restore of a search. Each works on the request in the task's MessageBuffer, keeps the
// opened pair in an entry of the task's AAM list and returns an ErrorCode; the handlers with a reply of their own
// build it in place and clear TaskLocals::ReplyStandard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

constexpr uint32_t kMsgAamOpen = 0x5030;
constexpr uint32_t kMsgAamClose = 0x5031;
constexpr uint32_t kMsgAamRead = 0x5032;
constexpr uint32_t kMsgAamReadNext = 0x5033;
constexpr uint32_t kMsgAamReadPrior = 0x5034;
constexpr uint32_t kMsgAamWrite = 0x5035;
constexpr uint32_t kMsgAamUpdate = 0x5036;
constexpr uint32_t kMsgAamInsert = 0x5037;
constexpr uint32_t kMsgAamDelete = 0x5038;
constexpr uint32_t kMsgAamPrep = 0x5039;
constexpr uint32_t kMsgAamSaveState = 0x503A;
constexpr uint32_t kMsgAamRestoreState = 0x503B;

constexpr uint32_t kMsgAamOpenReply = 0x5130;
constexpr uint32_t kMsgAamReadReply = 0x5131;
constexpr uint32_t kMsgAamPrepReply = 0x5132;
constexpr uint32_t kMsgAamSaveStateReply = 0x5133;

// The end of the last fixed field of each layout.
constexpr uint32_t kAamOpenRequestLength = 353;
constexpr uint32_t kAamPrepRequestLength = 1445;
// The most a saved search may take.
constexpr uint32_t kAamSaveStateMax = 1000;

// Admin item of an open AAM pair.
constexpr uint32_t kItemOpenAamFile = 19;

ErrorCode AamCmdOpen();
ErrorCode AamCmdPrep();
ErrorCode AamCmdClose();
ErrorCode AamCmdRead();
ErrorCode AamCmdReadSeq();
ErrorCode AamCmdWrite();
ErrorCode AamCmdUpdate();
ErrorCode AamCmdInsert();
ErrorCode AamCmdDelete();
ErrorCode AamCmdSaveState();
ErrorCode AamCmdRestoreState();

// Closes every AAM entry of the task (end of session).
void CloseAllAamFiles();

}  // namespace talfm
