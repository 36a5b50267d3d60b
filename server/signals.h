// Signal handling of the server.
#pragma once

namespace talfm {

void ServerSignalsInit();

}  // namespace talfm
