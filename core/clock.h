// The pause and the clock of the server's tasks.
#pragma once

#include <cstdint>

namespace talfm {

// Pauses the calling task for ms milliseconds (0: no pause).
void PauseMs(unsigned ms);

// The wall clock in whole seconds since the epoch, and in the 32 bits that records and messages carry.
int64_t NowSeconds();
inline uint32_t NowSeconds32() { return static_cast<uint32_t>(NowSeconds()); }

}  // namespace talfm
