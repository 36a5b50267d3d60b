// talaamdx: builds an AAM index from the command line.
#include "tools/cli_support.h"

int main(int argc, char** argv) { return talfm::AamdexCliMain(argc, argv); }
