#include "fileio/transactions.h"

#include "fileio/task_context.h"

namespace talfm {

int64_t TxRead(FileHandle handle, void* buffer, uint64_t length) { return FileRead(handle, buffer, length); }
int64_t TxWrite(FileHandle handle, const void* buffer, uint64_t length) {
  return FileWrite(handle, buffer, length);
}
int64_t TxSeek(FileHandle handle, uint64_t offset, int whence) { return FileSeek(handle, offset, whence); }

int TxJoinFile(DataFileDesc*) { return kTxRefused; }

}  // namespace talfm
