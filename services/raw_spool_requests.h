// Request handlers of raw byte-stream files and print (spool) files.
//
// Raw files are named by the raw handle that the open reply gives; every raw reply is built by its handler and
// carries the errno of the call in word 3. Print files are entries of the task's spool list, named by their spool
// id (an open-file id).
#pragma once

#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

constexpr uint32_t kMsgSpoolOpen = 0x5080;
constexpr uint32_t kMsgSpoolClose = 0x5081;
constexpr uint32_t kMsgSpoolWrite = 0x5082;
constexpr uint32_t kMsgSpoolReopen = 0x5083;
constexpr uint32_t kMsgSpoolOpenReply = 0x5180;

constexpr uint32_t kMsgRawOpen = 0x5400;
constexpr uint32_t kMsgRawSeek = 0x5401;
constexpr uint32_t kMsgRawRead = 0x5402;
constexpr uint32_t kMsgRawWrite = 0x5403;
constexpr uint32_t kMsgRawClose = 0x5404;
constexpr uint32_t kMsgRawOpenReply = 0x5450;
constexpr uint32_t kMsgRawSeekReply = 0x5451;
constexpr uint32_t kMsgRawReadReply = 0x5452;
constexpr uint32_t kMsgRawWriteReply = 0x5453;
constexpr uint32_t kMsgRawCloseReply = 0x5455;

// MsgRawRead and MsgRawWrite word 5: read or write at the current position.
constexpr uint32_t kRawAtCurrentPosition = 0xFFFFFFFF;

constexpr size_t kSpoolOpenRequestLength = 24;  // the name at 23 has at least its NUL
constexpr size_t kRawPositionedRequestLength = 28;

ErrorCode RawCmdOpen();
ErrorCode RawCmdSeek();
ErrorCode RawCmdRead();
ErrorCode RawCmdWrite();
ErrorCode RawCmdClose();

ErrorCode SpoolCmdOpen();
ErrorCode SpoolCmdClose();
ErrorCode SpoolCmdWrite();
ErrorCode SpoolCmdReopen();

// Closes every spool entry of the task (end of session).
void CloseAllSpoolFiles();

}  // namespace talfm
