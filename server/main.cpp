#include "server/entry.h"

int main(int argc, char** argv) { return talfm::TalfmMain(argc, argv); }
