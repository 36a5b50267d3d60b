// talfm: the server with one thread per task.
#include "programs/server_parts.h"
#include "server/entry.h"

int main(int argc, char** argv) {
  talfm::InstallServerParts();
  return talfm::TalfmMain(argc, argv);
}
