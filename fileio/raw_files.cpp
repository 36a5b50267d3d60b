#include "fileio/raw_files.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "fileio/data_file_desc.h"
#include "fileio/file_info.h"
#include "fileio/file_names.h"
#include "fileio/task_context.h"
#include "fileio/txt_open.h"

namespace talfm {

namespace {

std::atomic<uint32_t> g_nextToken{1};

RawFile* ListHead(TaskContext* context) { return static_cast<RawFile*>(context->RawFileList); }
void SetListHead(TaskContext* context, RawFile* head) { context->RawFileList = head; }

bool TokenInUse(TaskContext* context, RawHandle token) {
  for (RawFile* f = ListHead(context); f; f = f->Next) {
    if (f->Token == token) return true;
  }
  return false;
}

// A token that is neither 0, nor the failure word, nor held by another raw file of the task.
RawHandle NewToken(TaskContext* context) {
  for (;;) {
    RawHandle token = g_nextToken.fetch_add(1);
    if (token == 0 || token == 0xFFFFFFFFu || TokenInUse(context, token)) continue;
    return token;
  }
}

void FreeNode(RawFile* node) {
  HookFree(node->Name);
  HookFree(node);
}

int Fail(int e) {
  SetTaskErrno(e);
  return -1;
}

}  // namespace

int64_t RawOpen(const char* name, uint32_t mode, uint8_t create) {
  TaskContext* context = CurrentTaskContext();
  void* memory = context ? HookAlloc(sizeof(RawFile)) : nullptr;
  if (!memory) return Fail(ENOMEM);
  RawFile* node = new (memory) RawFile();
  bool exclusive = (mode & kOpenModeExclusive) != 0;
  bool readOnly = !exclusive && (mode & kOpenModeReadOnly) != 0;
  int flags = exclusive ? (O_RDWR | O_EXCL) : readOnly ? O_RDONLY : O_RDWR;
  if (create) {
    flags |= O_CREAT;
    // A read-only open never empties the file; it only creates a missing one.
    if (!readOnly) flags |= O_TRUNC;
  }
  DataFileDesc scratch;
  if (create && exclusive) {
    // The search tries run without O_CREAT and would open (and truncate) an existing file: an exclusive create
    // finds the name unused first, or fails.
    FileHandle probe = OpenWithSearch(&scratch, name, O_RDONLY, kNameModeNone);
    if (probe) {
      FileClose(probe);
      FreeNode(node);
      return Fail(ENOENT);
    }
  }
  FileHandle handle = OpenWithSearch(&scratch, name, flags, kNameModeDescriptor);
  if (!handle) {
    // A create that would empty a file another task holds is refused as a lock is.
    int e = errno == EACCES ? EACCES : ENOENT;
    HookFree(scratch.Name);
    FreeNode(node);
    return Fail(e);
  }
  scratch.Handle = handle;
  FileControl(handle, F_SETFD, FD_CLOEXEC);
  if (exclusive) {
    SetDefaultLockAttrs(&scratch);
    scratch.OpenMode = kModeExclusive;
    if (TxtLockByOpenMode(&scratch) != 0) {  // closed the handle and freed the name
      FreeNode(node);
      return Fail(EACCES);
    }
  }
  node->Handle = scratch.Handle;
  node->Name = scratch.Name;  // the resolved name, already a copy from the Alloc slot
  scratch.Name = nullptr;
  node->Token = NewToken(context);
  node->ReadOnly = readOnly;
  node->Next = ListHead(context);
  SetListHead(context, node);
  return node->Token;
}

RawFile* RawFind(RawHandle handle) {
  TaskContext* context = CurrentTaskContext();
  if (!context || handle == 0) return nullptr;
  for (RawFile* f = ListHead(context); f; f = f->Next) {
    if (f->Token == handle) return f;
  }
  return nullptr;
}

int RawGetName(RawHandle handle, char* destination, size_t size) {
  RawFile* f = RawFind(handle);
  if (!f) {
    if (destination && size) destination[0] = 0;
    return Fail(EBADF);
  }
  if (destination && size) {
    size_t n = f->Name ? std::strlen(f->Name) : 0;
    if (n >= size) n = size - 1;
    if (n) std::memcpy(destination, f->Name, n);
    destination[n] = 0;
  }
  return 0;
}

int64_t RawSeek(RawHandle handle, uint32_t offset, int whence) {
  RawFile* f = RawFind(handle);
  if (!f) return Fail(EBADF);
  // A position to set is unsigned; a move from the current position or from the end is signed, so that it can go
  // back.
  int64_t signedMove = static_cast<int32_t>(offset);
  uint64_t move = whence == SEEK_SET ? offset : static_cast<uint64_t>(signedMove);
  int64_t position = FileSeek(f->Handle, move, whence);
  if (position < 0) return Fail(errno);
  if (position >= static_cast<int64_t>(kRawSeekFailed)) return Fail(EOVERFLOW);  // no 32-bit answer for it
  return position;
}

int64_t RawRead(RawHandle handle, void* buffer, uint64_t length) {
  RawFile* f = RawFind(handle);
  if (!f) return Fail(EBADF);
  return FileRead(f->Handle, buffer, length);
}

int64_t RawWrite(RawHandle handle, const void* buffer, uint64_t length) {
  RawFile* f = RawFind(handle);
  if (!f || f->ReadOnly) return Fail(EBADF);
  return FileWrite(f->Handle, buffer, length);
}

int RawClose(RawHandle handle) {
  TaskContext* context = CurrentTaskContext();
  RawFile* f = RawFind(handle);
  if (!f) return Fail(EBADF);
  int result = FileClose(f->Handle);
  int e = errno;
  if (ListHead(context) == f) {
    SetListHead(context, f->Next);
  } else {
    for (RawFile* p = ListHead(context); p; p = p->Next) {
      if (p->Next == f) {
        p->Next = f->Next;
        break;
      }
    }
  }
  FreeNode(f);
  errno = e;
  return result;
}

void RawCloseAll() {
  TaskContext* context = CurrentTaskContext();
  if (!context) return;
  while (RawFile* f = ListHead(context)) {
    SetListHead(context, f->Next);
    FileClose(f->Handle);
    FreeNode(f);
  }
}

}  // namespace talfm
