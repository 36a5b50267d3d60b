// Print (spool) files: a data file descriptor of kind print whose PrintStream is the buffered output stream of the
// spool file that the client's print statements write character by character.
//
// The spool file is named like any other file (CompleteFileName) and locked over the descriptor's lock region
// while it is open, so that two writers (tasks of this process or other processes) never mix their output.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"

namespace talfm {

constexpr ErrorCode kSplLockBusy = MakeError('S', 0x01);
constexpr ErrorCode kSplOpenFailed = MakeError('S', 0x10);
constexpr ErrorCode kSplCloseFailed = MakeError('S', 0x12);
constexpr ErrorCode kSplWriteFailed = MakeError('S', 0x15);
constexpr ErrorCode kSplNotPrintFile = MakeError('S', 0x16);
constexpr ErrorCode kSplLockFailed = MakeError('S', 0x20);
constexpr ErrorCode kSplNoMemory = MakeError('U', 0x09);
// Result of an open whose lock wait was interrupted by a signal.
constexpr ErrorCode kSplInterrupted = 1;

constexpr uint32_t kSpoolLineBufferSize = 8192;
constexpr uint32_t kDefaultSpoolOpenLimitMillis = 2000;

// The longest time an open of the spool file may take (process-wide; tests shorten it).
void SetSpoolOpenLimit(uint32_t milliseconds);

// buffering 0: line-buffered through the descriptor's record buffer; otherwise unbuffered. The print option is
// for the print hooks, which this server leaves empty.
ErrorCode SplOpen(DataFileDesc* desc, uint8_t newFile, uint16_t pageValue, uint16_t buffering, uint8_t noWait,
                  uint8_t printOption);
// Reopens a suspended print file for append with its stored page and buffering values.
ErrorCode SplReopen(DataFileDesc* desc, uint8_t noWait);
ErrorCode SplPutChar(DataFileDesc* desc, int ch);
ErrorCode SplFlush(DataFileDesc* desc);
// freeBuffer: the record buffer goes back to the Alloc slot (otherwise the descriptor keeps it). The print-slot
// flag has no effect here.
ErrorCode SplTerminate(DataFileDesc* desc, uint8_t freeBuffer, uint8_t printSlotFlag);

}  // namespace talfm
