// The admin main task: owner of the server log and of the task data set.
#pragma once

#include <cstdint>

namespace talfm {

// Starts the admin main task. 1 on success, 0 when it could not be started.
int AdmStartup(uint32_t maxConnections, const char* keyPrefix, uint32_t serverType);

// Asks the admin main task to end, and gives it a second to do so.
void AdmStop();

}  // namespace talfm
