// talindex: builds an ISI index from the command line.
#include "tools/cli_support.h"

int main(int argc, char** argv) { return talfm::IndexCliMain(argc, argv); }
