// Open, prepare and close of text data files, terminator detection, and the error report of the task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"

namespace talfm {

// OPEN (create 0) or PREPARE (create 1) of a client's data file; the descriptor's options are preset.
ErrorCode TxtOpenPrep(DataFileDesc* desc, const char* clientName, uint32_t openFlags, int create);
// osFlags is O_CREAT or 0.
ErrorCode TxtOpen(DataFileDesc* desc, const char* path, uint32_t openFlags, int osFlags);
int TxtOpenFile(DataFileDesc* desc, const char* path, uint32_t openFlags, int osFlags);
// The whole-file lock of the descriptor's open mode (exclusive or shared): 0, or the refusal's code. The lock form
// keeps the descriptor; TxtLockByOpenMode releases it when refused.
ErrorCode TxtTakeOpenModeLock(DataFileDesc* desc);
ErrorCode TxtLockByOpenMode(DataFileDesc* desc);
void SetDefaultLockAttrs(DataFileDesc* desc);
// Writes a changed data buffer and an index's dirty parts: what a change must have on the file before its locks
// go. 0 or the first failure.
ErrorCode TxtFlushChanges(DataFileDesc* desc);
// TxtFlushChanges, then the update lock goes.
ErrorCode TxtFlushUnlock(DataFileDesc* desc, uint8_t unlockForm);
// Close modes: 0 normal, 2 delete when exclusive, 4 counts as 0.
constexpr int kCloseNormal = 0;
constexpr int kCloseDelete = 2;
ErrorCode TxtClose(DataFileDesc* desc, int mode);
int TxtReleaseFd(DataFileDesc* desc);
// Fills the task's error-name record from the descriptor's name, else from name (nameOnly: name always).
void SetErrorFileName(const DataFileDesc* desc, const char* name, bool nameOnly = false);
void TxtSetTerminator(DataFileDesc* desc);
int TxtTerminatorMatches(const DataFileDesc* desc, uint32_t openFlags);
int TxtDetectTerminator(DataFileDesc* desc, uint8_t* scratch, size_t scratchSize, uint32_t openFlags);
int TxtSetupTerminator(DataFileDesc* desc, uint32_t openFlags);

}  // namespace talfm
