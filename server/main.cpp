/*
 * Installs the index, utility and request-service hooks, then hands control to TalfmMain for the
 * exit status.
 */
#include "index/isi_records.h"
#include "server/entry.h"
#include "services/request_services.h"
#include "utilities/utility_hooks.h"

int main(int argc, char** argv) {
  talfm::InstallIndexHooks();
  talfm::InstallUtilityHooks();
  talfm::InstallRequestServices();
  return talfm::TalfmMain(argc, argv);
}
