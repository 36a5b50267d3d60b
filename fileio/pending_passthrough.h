// Calls of the file layer into engines that are built later (file lists, utility settings). Each stands in with
// the plain behaviour until its engine replaces the body.
#pragma once

#include <cstdint>

namespace talfm {

struct DataFileDesc;

// Frees a descriptor's file-list record (and the block it owns).
void PassThroughFreeFileListRecord(DataFileDesc* desc);
// Volume keys: the utility settings, then the configuration.
const char* PassThroughUtlGetEnv(const char* name);

}  // namespace talfm
