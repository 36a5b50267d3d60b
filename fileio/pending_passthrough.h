// Calls of the file layer into engines that are built later (text record I/O, transactions, multi-file locks,
// ISI buffers and diagnostics, file lists, utility settings). Each stands in with the plain behaviour until its
// engine replaces the body.
#pragma once

#include <cstdint>

namespace talfm {

struct DataFileDesc;

// Writes the descriptor's changed record buffer: 0 or an ErrorCode. (No record I/O yet: nothing to write.)
uint16_t PassThroughTxtFlushBuffer(DataFileDesc* desc);
// Writes an ISI descriptor's pending sectors: 0 or an internal code.
int PassThroughIsamFlushBuffers(void* indexDesc);
// Seek through the transaction layer.
int64_t PassThroughTxSeek(DataFileDesc* desc, uint64_t offset, int whence);
// Takes the descriptor out of the task's FILEPI chain.
void PassThroughFilepiRemove(DataFileDesc* desc);
// Initialises the ISI diagnostic log of the task.
void PassThroughIsiLogInit();
// Frees a descriptor's file-list record (and the block it owns).
void PassThroughFreeFileListRecord(DataFileDesc* desc);
// Volume keys: the utility settings, then the configuration.
const char* PassThroughUtlGetEnv(const char* name);

}  // namespace talfm
