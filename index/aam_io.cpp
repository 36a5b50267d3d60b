// Positioned I/O of the associative index engine.
#include "index/aam_io.h"

#include "fileio/transactions.h"

#include <sys/types.h>
#include <unistd.h>

namespace talfm {

// Performs each transfer as one seek and then repeated calls until the length is reached, since a
// call may move fewer bytes than asked. All three functions move the handle's file position.
int64_t AamIoReadAt(FileHandle handle, uint64_t offset, void* buffer, uint64_t length) {
  if (TxSeek(handle, offset, SEEK_SET) < 0) return -1;
  uint64_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < length) {
    int64_t n = TxRead(handle, out + done, length - done);
    // Bytes already read outrank a later error, so callers must compare the count with the length.
    if (n < 0) return done ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t AamIoWriteAt(FileHandle handle, uint64_t offset, const void* buffer, uint64_t length) {
  if (TxSeek(handle, offset, SEEK_SET) < 0) return -1;
  uint64_t done = 0;
  auto* in = static_cast<const uint8_t*>(buffer);
  while (done < length) {
    int64_t n = TxWrite(handle, in + done, length - done);
    // Zero counts as failure here, otherwise the loop could spin forever.
    if (n <= 0) return done ? static_cast<int64_t>(done) : -1;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t AamIoSize(FileHandle handle) { return TxSeek(handle, 0, SEEK_END); }

}  // namespace talfm
