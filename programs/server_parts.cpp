/*
 * Puts the index and utility hooks, request services, replicator and admin protocol in place,
 * before main starts the server.
 */
#include "programs/server_parts.h"

#include "adminwire/admin_protocol.h"
#include "index/isi_records.h"
#include "replication/hooks.h"
#include "services/request_services.h"
#include "utilities/utility_hooks.h"

namespace talfm {

void InstallServerParts() {
  InstallIndexHooks();
  InstallUtilityHooks();
  InstallRequestServices();
  InstallReplicator();
  InstallAdminProtocol();
}

}  // namespace talfm
