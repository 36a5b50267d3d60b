// Multi-file locks (FILEPI): a chain of descriptors whose files are locked together.
//
// The request handler builds the chain through the descriptors' FILEPI links with its head in the task's
// FileHandlerState, then calls FilepiLock. The files are taken in chain order, all or nothing: when one is busy
// everything taken is given back before a retry, so two tasks never hold part of each other's chain while waiting.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"

namespace talfm {

// 0, A02, A03, U41, or -3 busy (without wait, or when a wait was stopped).
int FilepiLock(uint8_t wait, uint8_t indexFilesAllowed);
void FilepiUnlock();
void FilepiUndo(DataFileDesc* head, DataFileDesc* stop);
void FilepiRemove(DataFileDesc* desc);
// 0 when a descriptor of the same file (device and inode) stands in the chain before stop (anywhere when stop is
// null); -1 otherwise.
int FilepiCovers(const DataFileDesc* desc, const DataFileDesc* stop);

// Whether two descriptors name the same open file (device and inode).
bool SameDataFile(const DataFileDesc* a, const DataFileDesc* b);

}  // namespace talfm
