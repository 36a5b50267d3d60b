// Transactions over the open files of a task.
//
// Inside a transaction nothing is written to the files: every write of a participating file is kept in memory as
// a piece (with one version per savepoint level and a base image of what the disk held), reads see the pieces laid
// over the disk contents, and seeks to the end see the size the pieces give. Savepoints snapshot the descriptors
// so that a rollback can return to them. COMMIT locks the files, checks that nobody changed what the transaction
// read or overwrote, and writes the pieces; END confirms or undoes a commit and frees everything.
//
// TxRead, TxWrite and TxSeek behave exactly like FileRead, FileWrite and FileSeek when no transaction runs or the
// handle takes no part in it; all engine file I/O goes through them.
//
// Results of the transaction operations are 0 or an extended error number (also stored in errno):
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/file_handle.h"

namespace talfm {

constexpr int kTxErrNoMemory = 101;        // no memory in the transaction pool
constexpr int kTxErrJoinSeek = 102;        // end-of-file seek failed when a file joined
constexpr int kTxErrSizeChanged = 103;     // the file's size on disk changed under the transaction
constexpr int kTxErrLockTimeout = 104;     // COMMIT did not get its locks, or a changed range is record-locked
constexpr int kTxErrDiskChanged = 105;     // disk bytes differ from what the transaction read or overwrote
constexpr int kTxErrCommitWrite = 106;     // COMMIT: flushing a descriptor or writing a piece failed
constexpr int kTxErrTooManyPieces = 107;   // a write touches more than 20 pieces at once
constexpr int kTxErrJoinFlush = 108;       // flushing a file failed when it joined
constexpr int kTxErrUndoFailed = 209;      // undo of a written piece failed

// A request that the transaction state does not allow (BEGIN while one runs, a rollback level outside 1 to the
// current level, a savepoint past level 255, a join at level 0): refused with I27.
constexpr ErrorCode kTxRefused = 0x4927;

constexpr uint8_t kTxPartData = 0;
constexpr uint8_t kTxPartIsi = 1;
constexpr uint8_t kTxPartAam = 2;

int64_t TxRead(FileHandle handle, void* buffer, uint64_t length);
int64_t TxWrite(FileHandle handle, const void* buffer, uint64_t length);
int64_t TxSeek(FileHandle handle, uint64_t offset, int whence);

int TxBegin(DataFileDesc* chain);
int TxJoinFile(DataFileDesc* desc);
int TxSavepoint();
int TxRollback(uint32_t level);
int TxCommit(uint32_t flags, uint32_t lockTimeoutSeconds);
int TxEnd(uint8_t undo);
int TxDiscard();
// A joined file is being closed: it leaves the transaction and its pieces are discarded.
void TxForgetFile(DataFileDesc* desc);
// Frees the task's commit compare buffer (task end).
void TxFreeCompareBuffer();

// The process-wide pool of transaction records.
void* TxPoolAlloc(size_t size);
void TxPoolFree(void* block);
// 1 creates the pool's mutex, 0 destroys it (start-up and end of the server).
int TxPoolMutex(int create);

// The index part of a data file's descriptor as the index engines register it: the handle of the index file and
// its part (kTxPartIsi or kTxPartAam), or an empty handle when the descriptor has none.
struct TxIndexPart {
  FileHandle handle;
  uint8_t part = kTxPartData;
};
void SetTxIndexPartHook(TxIndexPart (*hook)(DataFileDesc* desc));

// Diagnostics for tests and the debug dump: pieces of the file part that handle takes part through.
uint32_t TxPieceCount(FileHandle handle);
bool TxPieceRange(FileHandle handle, uint32_t index, uint64_t* offset, uint32_t* length);

}  // namespace talfm
