// The request handlers of the client services, installed into the child's dispatcher by the program at start-up.
#pragma once

namespace talfm {

// Installs the services' request entries and session hooks (once, before the server starts).
void InstallRequestServices();

}  // namespace talfm
