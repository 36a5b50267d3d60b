// The utility requests: SORT or INDEX (0x5016) and AAMDEX (0x5019) run in the child's task on a command text,
// with the utility's messages and progress lines sent to the client as interim replies when it asks for them.
#pragma once

#include <cstdint>

#include "fileio/error_code.h"

namespace talfm {

constexpr uint32_t kMsgRunSortIndex = 0x5016;
constexpr uint32_t kMsgRunAamdex = 0x5019;
// Byte 12 the SORT flag (0x5016), byte 13 the progress flag, the command text from byte 14.
constexpr uint32_t kUtilityRequestLength = 14;
constexpr uint32_t kUtilityTextMax = 2047;
// Result of a run whose command text is longer than the server takes.
constexpr int kUtilityTextTooLong = -144;

ErrorCode UtilityCmdSortIndex();
ErrorCode UtilityCmdAamdex();
// Releases the task's utility run record (end of session).
void ReleaseUtilityWork();

}  // namespace talfm
