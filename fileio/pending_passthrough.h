// Calls of the file layer into engines that are built later (text record I/O, transactions, multi-file locks,
// ISI buffers and diagnostics, file lists, utility settings). Each stands in with the plain behaviour until its
// engine replaces the body.
#pragma once

#include <cstdint>

namespace talfm {

struct DataFileDesc;

// Writes an ISI descriptor's pending sectors: 0 or an internal code.
int PassThroughIsamFlushBuffers(void* indexDesc);
// Initialises the ISI diagnostic log of the task.
void PassThroughIsiLogInit();
// Frees a descriptor's file-list record (and the block it owns).
void PassThroughFreeFileListRecord(DataFileDesc* desc);
// Volume keys: the utility settings, then the configuration.
const char* PassThroughUtlGetEnv(const char* name);

}  // namespace talfm
