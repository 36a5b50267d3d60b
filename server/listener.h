// The logon listener: the main task's second life after start-up.
#pragma once

namespace talfm {

// Listens on FM_HOSTNAME:FM_PORTNUM and serves connections until the server is to end.
void LogonTask(int bypass);

}  // namespace talfm
