// Request handlers of file lists: one record written, updated or deleted through a data file and all the ISI and
// AAM indexes over it that the request names, the head first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

constexpr uint32_t kMsgFlistWrite = 0x5070;
constexpr uint32_t kMsgFlistUpdate = 0x5071;
constexpr uint32_t kMsgFlistDelete = 0x5072;

constexpr size_t kFlistWriteRequestLength = 20;
constexpr size_t kFlistDeleteRequestLength = 16;

ErrorCode FlistCmdWrite();
ErrorCode FlistCmdUpdate();
ErrorCode FlistCmdDelete();

}  // namespace talfm
