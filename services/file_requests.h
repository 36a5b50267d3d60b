// Request handlers of file settings and information, reopening a suspended file, the file-level commands by name
// (erase, rename, copy, directory entry) and the block channel of one file.
//
// Each handler works on the request in the task's MessageBuffer and returns an ErrorCode; a handler that builds its
// own reply clears TaskLocals::ReplyStandard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

constexpr uint32_t kMsgTxtSetTerminator = 0x5060;
constexpr uint32_t kMsgTxtGetInfo = 0x5061;
constexpr uint32_t kMsgFileErase = 0x5064;
constexpr uint32_t kMsgFileRename = 0x5065;
constexpr uint32_t kMsgFileList = 0x5066;
constexpr uint32_t kMsgTxtReopen = 0x5079;
constexpr uint32_t kMsgFileCopy = 0x5090;
constexpr uint32_t kMsgFileBlockOpen = 0x5091;
constexpr uint32_t kMsgFileBlockRead = 0x5092;
constexpr uint32_t kMsgFileBlockWrite = 0x5093;
constexpr uint32_t kMsgFileBlockClose = 0x5094;

constexpr uint32_t kMsgInfoValue = 0x5160;
constexpr uint32_t kMsgInfoText = 0x5161;
constexpr uint32_t kMsgFileListReply = 0x5162;
constexpr uint32_t kMsgInfoBlock290 = 0x5163;
constexpr uint32_t kMsgInfoBlock309 = 0x5164;
constexpr uint32_t kMsgFileBlockData = 0x5190;

constexpr ErrorCode kErrBlockFile = 0x4972;  // I72

// Client option: information items are answered in their newer forms (OptionFlags).
constexpr uint32_t kOptionNewInfoItems = 0x8000;

ErrorCode TxtCmdSetTerminator();
ErrorCode TxtCmdGetInfo();
ErrorCode TxtCmdReopen();
ErrorCode FileCmdErase();
ErrorCode FileCmdRename();
ErrorCode FileCmdList();
ErrorCode FileCmdCopy();
ErrorCode FileCmdBlockOpen();
ErrorCode FileCmdBlockRead();
ErrorCode FileCmdBlockWrite();
ErrorCode FileCmdBlockClose();

// Closes the block file of the task, if one is open (end of session).
void FileBlockCloseAll();

}  // namespace talfm
