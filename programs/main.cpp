#include "adminwire/admin_protocol.h"
#include "index/isi_records.h"
#include "replication/hooks.h"
#include "server/entry.h"
#include "services/request_services.h"
#include "utilities/utility_hooks.h"

int main(int argc, char** argv) {
  talfm::InstallIndexHooks();
  talfm::InstallUtilityHooks();
  talfm::InstallRequestServices();
  // The file layer reports changes of replicated files through the replicator's hooks; they post only while a
  // primary runs.
  talfm::InstallReplicator();
  talfm::InstallAdminProtocol();
  return talfm::TalfmMain(argc, argv);
}
