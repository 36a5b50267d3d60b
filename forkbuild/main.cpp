// talfm-fork: the server with one process per task.
#include "adminwire/admin_protocol.h"
#include "fileio/file_handle.h"
#include "forkbuild/process_layer.h"
#include "index/isi_records.h"
#include "replication/hooks.h"
#include "server/entry.h"
#include "services/request_services.h"
#include "utilities/utility_hooks.h"

int main(int argc, char** argv) {
  // The layer comes first: the shared state is made at its first use.
  talfm::InstallProcessLayer();
  // Every process opens its files for itself; the operating system's record locks keep them apart.
  talfm::SetFileOpenOnce(false);
  talfm::InstallIndexHooks();
  talfm::InstallUtilityHooks();
  talfm::InstallRequestServices();
  // The file layer reports changes of replicated files through the replicator's hooks; they post only while a
  // primary runs.
  talfm::InstallReplicator();
  talfm::InstallAdminProtocol();
  return talfm::TalfmMain(argc, argv);
}
