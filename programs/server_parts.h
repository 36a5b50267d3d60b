// The parts of the server programs that stand above the server, put in their places before it starts.
#pragma once

namespace talfm {

// The engines' index and utility hooks, the request services, the replicator (its file-change hooks post only
// while a primary runs) and the admin protocol.
void InstallServerParts();

}  // namespace talfm
