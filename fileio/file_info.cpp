/*
 * Turns what the system reports about a file into the server's own forms and applies such records
 * back to files. A stat record becomes a six-word information record, whose attribute word is
 * built from the mode, and can then be laid out in a message; in the other direction the mode and
 * times of a record are set on a file. Failed system calls leave their reason in errno, so the
 * mapping to a result word must run before another call changes it.
 */
#include "fileio/file_info.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fileio/task_context.h"

namespace talfm {

// A regular file of mode 0644 gives 0x220001A4; with mode 0444 the read-only bit joins in and the
// word is 0x22020124.
uint32_t AttributeWordFromMode(uint32_t st_mode) {
  uint32_t word = kAttrUnixMode | (st_mode & kAttrModeBits);
  if (S_ISDIR(st_mode)) {
    word |= kAttrKindDirectory;
  } else if (S_ISREG(st_mode)) {
    word |= kAttrKindRegular;
  }
  if ((st_mode & S_IWUSR) == 0) word |= kAttrReadOnly;  // the owner may not write
  return word;
}

ErrorCode MapErrnoValue(int e, uint8_t transactionLevel) {
  if (e > 100 && transactionLevel != 0) return MakeError('I', 0x27);
  // The switch below sees only values up to 30 (EROFS). Value 110 gives I27 inside a transaction
  // but I80 outside one, and an errno of 0 also ends as I80, not as success.
  if (e > 30) return MakeError('I', 0x80);
  switch (e) {
    case ENOENT: return MakeError('I', 0x03);
    case EIO:
    case EFBIG:
    case ENOSPC: return MakeError('I', 0x08);
    case EBADF: return MakeError('I', 0x05);
    case EACCES:
    case EROFS: return MakeError('I', 0x10);
    case ENOTDIR:
    case EISDIR: return MakeError('I', 0x11);
    case ENFILE:
    case EMFILE: return MakeError('I', 0x06);
    default: return MakeError('I', 0x80);
  }
}

void SetTaskErrno(int value) {
  errno = value;
  TaskContext* context = CurrentTaskContext();
  if (context && context->Callbacks.ErrnoPtr) *context->Callbacks.ErrnoPtr = value;
}

ErrorCode MapErrno() {
  int e = errno;
  TaskContext* context = CurrentTaskContext();
  uint8_t level = 0;
  if (context) {
    if (context->Callbacks.ErrnoPtr) *context->Callbacks.ErrnoPtr = e;
    level = context->TxLevel;
  }
  return MapErrnoValue(e, level);
}

void PutFileInfo(MutableByteView v, size_t at, const RepFileInfo& info) {
  v.PutU32(at, info.SizeLow);
  v.PutU32(at + 4, info.SizeHigh);
  v.PutU32(at + 8, info.ModifyTime);
  v.PutU32(at + 12, info.ChangeTime);
  v.PutU32(at + 16, info.AccessTime);
  v.PutU32(at + 20, info.Attributes);
}

void FileInfoFromStat(const struct stat& st, RepFileInfo& info, bool readOnlyBit) {
  uint64_t size = static_cast<uint64_t>(st.st_size);
  info.SizeLow = static_cast<uint32_t>(size);
  // A size of 0x140000000 bytes is split into SizeHigh 1 and SizeLow 0x40000000.
  info.SizeHigh = static_cast<uint32_t>(size >> 32);
  info.ModifyTime = static_cast<uint32_t>(st.st_mtime);
  info.ChangeTime = static_cast<uint32_t>(st.st_ctime);
  info.AccessTime = static_cast<uint32_t>(st.st_atime);
  info.Attributes = AttributeWordFromMode(st.st_mode);
  if (!readOnlyBit) info.Attributes &= ~kAttrReadOnly;
}

int GetFileAttr(int fd, RepFileInfo& info) {
  struct stat st;
  // On failure info keeps its old contents and errno is that of fstat.
  if (fstat(fd, &st) != 0) return -1;
  FileInfoFromStat(st, info, true);
  return 0;
}

mode_t ProcessUmask() {
  // The kernel shows the mask without changing it; changing and restoring it is the fallback, under a lock so
  // that two threads of this process never see the zero mask between.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  static std::mutex guard;
  // Without the lock a second caller could read the temporary 077 as the mask and later restore it
  // for good.
  std::lock_guard<std::mutex> lock(guard);
  mode_t mask = umask(077);
  umask(mask);
  return mask;
}

// A umask of 027 gives 0640.
mode_t WritableMode() { return static_cast<mode_t>(0666) & ~ProcessUmask(); }

// The whole mode is replaced, so execute bits go too: 0755 becomes 0644 under umask 022.
int SetFileWritable(int fd) { return fchmod(fd, WritableMode()); }

int SetFileWritable(const char* path) { return chmod(path, WritableMode()); }

int SetFileModeFromAttr(int fd, const RepFileInfo& info) {
  // Without the marker the low bits are no Unix mode: there is nothing to apply.
  if (!(info.Attributes & kAttrUnixMode)) return 0;
  // The sticky bit passes, and 04755 is applied as 0755; kAttrReadOnly is not consulted.
  mode_t mode = static_cast<mode_t>(info.Attributes & kAttrModeBits) & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return fchmod(fd, mode);
}

// ChangeTime is not applied, since utime sets only the other two times.
int SetFileTimesFromAttr(const char* path, const RepFileInfo& info) {
  struct utimbuf times;
  times.actime = static_cast<time_t>(info.AccessTime);
  times.modtime = static_cast<time_t>(info.ModifyTime);
  return utime(path, &times);
}

}  // namespace talfm
