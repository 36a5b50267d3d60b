// Raw byte-stream files of a task: open, position, read, write, name query and close by a raw handle.
//
// A raw handle is a 32-bit token that the task hands out at the open; it is resolved only by walking the task's
// own list (TaskContext::RawFileList, newest first), so a value the task never got, or one already closed, is not
// found and the call fails with errno EBADF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/file_handle.h"

namespace talfm {

using RawHandle = uint32_t;
// What RawOpen gives when the open fails (-1 as a 32-bit word).
constexpr int64_t kRawOpenFailed = -1;

struct RawFile {
  RawFile* Next = nullptr;
  uint32_t Spare = 0;
  FileHandle Handle;
  char* Name = nullptr;  // the path that opened, from the task's Alloc slot
  RawHandle Token = 0;
  // Opened read-only: writes are refused (EBADF) here, since a handle on a file that the process shares may be
  // read-write underneath.
  bool ReadOnly = false;
};

// mode is the open mode bits (& 0x70): 0x10 exclusive, 0x40 read-only, otherwise read-write. The raw handle, or
// -1 with errno 12 (no memory), 2 (open failed) or 13 (exclusive lock refused).
int64_t RawOpen(const char* name, uint32_t mode, uint8_t create);
RawFile* RawFind(RawHandle handle);
// 0, or -1 with errno 9 (the destination is emptied). The name is cut to fit size.
int RawGetName(RawHandle handle, char* destination, size_t size);
// The answer of a failed seek as a 32-bit value.
constexpr uint32_t kRawSeekFailed = 0xFFFFFFFFu;
// The new position, below kRawSeekFailed (offset is a signed move for SEEK_CUR and SEEK_END); -1 with errno 9 for
// a handle not found, EINVAL for a position before the start, EOVERFLOW for one that has no 32-bit answer.
int64_t RawSeek(RawHandle handle, uint32_t offset, int whence);
int64_t RawRead(RawHandle handle, void* buffer, uint64_t length);
// -1 with errno 9 also for a file opened read-only.
int64_t RawWrite(RawHandle handle, const void* buffer, uint64_t length);
int RawClose(RawHandle handle);
// Closes every raw file of the task (task end).
void RawCloseAll();

}  // namespace talfm
