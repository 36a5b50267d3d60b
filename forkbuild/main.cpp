// talfm-fork: the server with one process per task.
#include "fileio/file_handle.h"
#include "forkbuild/process_layer.h"
#include "programs/server_parts.h"
#include "server/entry.h"

int main(int argc, char** argv) {
  // The layer comes first: the shared state is made at its first use.
  talfm::InstallProcessLayer();
  // Every process opens its files for itself; the operating system's record locks keep them apart.
  talfm::SetFileOpenOnce(false);
  talfm::InstallServerParts();
  return talfm::TalfmMain(argc, argv);
}
