/*
 * Wraps usleep and time() for callers that count in milliseconds and 64-bit seconds.
 */
#include "core/clock.h"

#include <unistd.h>

#include <ctime>

namespace talfm {

void PauseMs(unsigned ms) {
  if (ms) usleep(static_cast<useconds_t>(ms) * 1000);
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace talfm
