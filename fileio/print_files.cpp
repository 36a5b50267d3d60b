#include "fileio/print_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fileio/file_handler_state.h"
#include "fileio/file_locks.h"
#include "fileio/file_names.h"
#include "fileio/task_context.h"
#include "fileio/txt_open.h"

namespace talfm {

namespace {

std::atomic<uint32_t> g_openLimitMillis{kDefaultSpoolOpenLimitMillis};

struct OpenAttempt {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the caller gave up: the opener closes what it gets
  int fd = -1;
  int error = 0;
};

// open(2) in a helper thread, waited for at most the limit: a spool file that cannot be opened in time (a FIFO
// without a reader, a hung mount) fails this task's open only.
int OpenWithinLimit(const std::string& path, int flags) {
  auto attempt = std::make_shared<OpenAttempt>();
  uint32_t limit = g_openLimitMillis.load();
  try {
    std::thread([attempt, path, flags, limit] {
      // Without blocking, a FIFO that has no reader answers at once (ENXIO) instead of holding this thread for
      // ever: the open is tried again until a reader comes, the caller gives up or the limit has passed.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
      int fd, e;
      for (;;) {
        fd = open(path.c_str(), flags | O_NONBLOCK, 0666);
        e = errno;
        if (fd >= 0) {
          int status = fcntl(fd, F_GETFL);
          if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
          break;
        }
        if (e != ENXIO || std::chrono::steady_clock::now() >= deadline) break;
        {
          std::lock_guard<std::mutex> guard(attempt->mutex);
          if (attempt->abandoned) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::lock_guard<std::mutex> guard(attempt->mutex);
      if (attempt->abandoned) {
        if (fd >= 0) close(fd);
        return;
      }
      attempt->fd = fd;
      attempt->error = e;
      attempt->finished = true;
      attempt->done.notify_one();
    }).detach();
  } catch (...) {
    return -1;  // no thread: errno tells why
  }
  std::unique_lock<std::mutex> lock(attempt->mutex);
  bool finished = attempt->done.wait_for(lock, std::chrono::milliseconds(limit),
                                         [&] { return attempt->finished; });
  if (!finished) {
    attempt->abandoned = true;
    errno = ETIMEDOUT;
    return -1;
  }
  errno = attempt->error;
  return attempt->fd;
}

bool IsPrint(const DataFileDesc* desc) { return (desc->FlagsC & kFlagCKindMask) == kFlagCKindPrint; }

FILE* StreamOf(const DataFileDesc* desc) { return static_cast<FILE*>(desc->PrintStream); }

void ReportName(const char* text) {
  SetErrorFileName(nullptr, text, true);
  if (FileHandlerState* state = CurrentFileHandlerState()) state->ErrorDesc = nullptr;
}

// The spool file's path by the file layer's name rules: false when the name cannot be completed.
bool SpoolPath(const char* name, char* path, size_t size) {
  if (!name) return false;
  char work[kNameLimit];
  size_t n = strnlen(name, sizeof work);
  if (n >= sizeof work) return false;
  std::memcpy(work, name, n + 1);
  NormalizeSlashes(work);
  return CompleteFileName(work, nullptr, kNameNoDefaultExtension, path, size) != 0;
}

}  // namespace

void SetSpoolOpenLimit(uint32_t milliseconds) { g_openLimitMillis.store(milliseconds); }

ErrorCode SplOpen(DataFileDesc* desc, uint8_t newFile, uint16_t pageValue, uint16_t buffering, uint8_t noWait,
                  uint8_t) {
  if (!desc) return kSplNotPrintFile;
  desc->Reserved64 = 0;
  if (desc->LockRegionLength == 0 && desc->LockRegionStart == 0) SetDefaultLockAttrs(desc);
  desc->BufferOffset = 1;
  char path[1000];
  if (!SpoolPath(desc->Name, path, sizeof path)) {
    SetTaskErrno(ENOENT);
    ReportName(desc->Name);
    return kSplOpenFailed;
  }
  // A new file is emptied only once its lock is held, so a writer that has to wait destroys nothing.
  int fd = OpenWithinLimit(path, O_WRONLY | O_CREAT | O_CLOEXEC | (newFile ? 0 : O_APPEND));
  if (fd < 0) {
    SetTaskErrno(errno);
    ReportName(path);
    return kSplOpenFailed;
  }
  int locked = FdLockRegion(desc, fd, noWait ? F_SETLK : F_SETLKW, 0, SEEK_END);
  if (locked != 0) {
    int e = errno;
    close(fd);
    SetTaskErrno(e);
    ReportName(path);
    if (!noWait && e == EINTR) return kSplInterrupted;
    return noWait && locked == -3 ? kSplLockBusy : kSplLockFailed;
  }
  if (newFile && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
    SetTaskErrno(errno);
    close(fd);
    ReportName(path);
    return kSplOpenFailed;
  }
  FILE* stream = fdopen(fd, newFile ? "w" : "a");
  if (!stream) {
    SetTaskErrno(errno);
    close(fd);
    ReportName(path);
    return kSplOpenFailed;
  }
  if (buffering == 0) {
    if (!desc->RecordBuffer) {
      desc->RecordBuffer = static_cast<uint8_t*>(HookAlloc(kSpoolLineBufferSize));
      if (!desc->RecordBuffer) {
        fclose(stream);
        SetTaskErrno(ENOMEM);
        return kSplNoMemory;
      }
      desc->RecordBufferSize = kSpoolLineBufferSize;
      desc->RecordData = desc->RecordBuffer + 2;
    }
    setvbuf(stream, reinterpret_cast<char*>(desc->RecordBuffer), _IOLBF, desc->RecordBufferSize);
  } else {
    setvbuf(stream, nullptr, _IONBF, 0);
  }
  desc->WindowLength = buffering;
  desc->BufferValid = pageValue;
  desc->FlagsC = static_cast<uint8_t>((desc->FlagsC & ~kFlagCKindMask) | kFlagCKindPrint);
  desc->OpenMode &= static_cast<uint8_t>(~kModeSuspended);
  desc->PrintStream = stream;
  return 0;
}

ErrorCode SplReopen(DataFileDesc* desc, uint8_t noWait) {
  if (!desc || !IsPrint(desc)) return kSplNotPrintFile;
  if (desc->PrintStream) return 0;  // still open
  return SplOpen(desc, 0, desc->BufferValid, desc->WindowLength, noWait, 0);
}

ErrorCode SplPutChar(DataFileDesc* desc, int ch) {
  if (!desc || !desc->PrintStream) return 0;
  if (!IsPrint(desc)) return kSplNotPrintFile;
  if (std::fputc(ch, StreamOf(desc)) == EOF) {
    SetTaskErrno(errno);
    return kSplWriteFailed;
  }
  return 0;
}

ErrorCode SplFlush(DataFileDesc* desc) {
  if (!desc || !desc->PrintStream) return 0;
  if (!IsPrint(desc)) return kSplNotPrintFile;
  if (std::fflush(StreamOf(desc)) != 0) {
    SetTaskErrno(errno);
    return kSplWriteFailed;
  }
  return 0;
}

ErrorCode SplTerminate(DataFileDesc* desc, uint8_t freeBuffer, uint8_t) {
  if (!desc || !desc->PrintStream) return 0;
  if (!IsPrint(desc)) return kSplNotPrintFile;
  FILE* stream = StreamOf(desc);
  desc->PrintStream = nullptr;
  // The stream is closed before its line buffer (the record buffer) can go.
  int closed = std::fclose(stream);
  int e = errno;
  FileHandlerState* state = CurrentFileHandlerState();
  if (state && state->SuspendClose) {
    desc->OpenMode |= kModeSuspended;
  } else {
    HookFree(desc->Name);
    uint8_t* buffer = desc->RecordBuffer;
    uint32_t bufferSize = desc->RecordBufferSize;
    if (freeBuffer) {
      HookFree(buffer);
      buffer = nullptr;
      bufferSize = 0;
    }
    *desc = DataFileDesc{};
    // A buffer the caller keeps stays reachable through the descriptor.
    desc->RecordBuffer = buffer;
    desc->RecordBufferSize = bufferSize;
    desc->RecordData = buffer ? buffer + 2 : nullptr;
  }
  if (closed != 0) {
    SetTaskErrno(e);
    return kSplCloseFailed;
  }
  return 0;
}

}  // namespace talfm
