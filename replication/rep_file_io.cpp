/*
 * Carries out the replicator's file work with POSIX calls and, when it is on, the process's shared
 * open-file table. One directory scan at a time lives in the context as Scan and ScanPath, so
 * starting another lookup ends it. Opening a replicated file stores a descriptor in its record and
 * sets a flag for how it was opened: held, shared, or private when neither is set. Seek, read,
 * write, lock and close branch on those flags, so an open must come first and RepCloseFile ends
 * the sequence. The control file functions take bare descriptors and use no record.
 */
#include "replication/rep_file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/process_state.h"
#include "fileio/ini_reader.h"
#include "replication/rep_report.h"

namespace talfm {

namespace {

// Kept apart from errno, which the caller's next library call may overwrite. Each RepFindNext
// resets it.
int g_findEndError = 0;

bool DebugIo() { return Rep().DebugIo; }

std::string Slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// F_SETLK returns -1 at once when another process holds a conflicting lock. These locks belong to
// the process, and closing any descriptor of the same file in this process drops them.
int FcntlByte(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(DEFAULT_LOCK_BYTE);
  lock.l_len = 1;
  return fcntl(fd, F_SETLK, &lock);
}

// Fills out from a stat of path (of a symbolic link itself unless follow): 0, or 1 with errno set.
int StatEntry(const std::string& path, RepFileInfo& info, bool follow = true) {
  struct stat st;
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 1;
  RepStatInfo(st, info);
  return 0;
}

}  // namespace

// Slashes are not folded: "/" with "a" gives "//a", and an empty dir gives "/a".
std::string RepJoinPath(std::string_view dir, std::string_view name) {
  std::string out = Slashes(dir);
  out += '/';
  out += Slashes(name);
  return out;
}

// A null path counts as empty and gives the working directory with a final slash. From /srv/data,
// "../x/./f" starts as "/srv/data/", shrinks to "/srv/", gains "x/", skips "./" and ends as
// "/srv/x/f". A last ".." with no slash after it is copied as it stands.
int RepFullPath(const char* path, std::string& out) {
  if (DebugIo()) RepLog("Replicator full path of %s", path ? path : "");
  std::string input = Slashes(path ? path : "");
  if (!input.empty() && input[0] == '/') {
    out = input;
  } else {
    char cwd[PATH_MAX + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    out = cwd;
    if (out.empty()) out = "/";
    if (out.back() != '/') out += '/';
    for (size_t i = 0; i < input.size();) {
      // Dots count only at the start of a component, so "a../b" keeps its name intact.
      bool componentStart = i == 0 || input[i - 1] == '/';
      if (componentStart && input.compare(i, 2, "./") == 0) {
        i += 2;
        continue;
      }
      if (componentStart && input.compare(i, 3, "../") == 0) {
        i += 3;
        // A length of 1 is the root, where "../" is consumed without effect.
        if (out.size() > 1) {
          out.pop_back();  // the '/' that ends the last component
          size_t slash = out.rfind('/');
          out.resize(slash == std::string::npos ? 1 : slash + 1);
        }
        continue;
      }
      out += input[i++];
    }
  }
  if (out.size() > PATH_MAX) return 0;
  if (DebugIo()) RepLog("Replicator full path found: %s", out.c_str());
  return 1;
}

void RepStatInfo(const struct stat& st, RepFileInfo& info) { FileInfoFromStat(st, info, false); }

// Both modes close the open scan first, so even a single stat lookup in the middle of a scan ends
// that scan.
int RepFindFirst(std::string_view dir, const char* name, size_t nameLength, RepFindEntry& out, bool statMode) {
  RepFindClose();
  std::string path = name ? RepJoinPath(dir, std::string_view(name, nameLength)) : Slashes(dir);
  if (DebugIo()) RepLog("Replicator find first %s", path.c_str());
  if (statMode) {
    out.Name = name ? std::string(name, nameLength) : std::string();
    out.Info = RepFileInfo{};
    // Links are followed here, so a symbolic link reports its target, while the scan reports the
    // link itself.
    return StatEntry(path, out.Info);
  }
  RepContext& rep = Rep();
  rep.Scan = opendir(path.c_str());
  if (rep.Scan == nullptr) return 1;
  // readdir yields bare names; RepFindNext needs this path to stat them.
  rep.ScanPath = path;
  return RepFindNext(out);
}

int RepFindNext(RepFindEntry& out) {
  RepContext& rep = Rep();
  g_findEndError = 0;
  if (rep.Scan == nullptr) return 1;
  // readdir returns null both at the end and on an error. Only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  struct dirent* entry = readdir(rep.Scan);
  if (entry == nullptr) {
    g_findEndError = errno;
    return 1;
  }
  // The "." and ".." entries are returned like the others, so callers must skip them.
  out.Name = entry->d_name;
  out.Info = RepFileInfo{};
  // A symbolic link is neither a file nor a directory to the scan: it never leads out of a replicated directory.
  if (StatEntry(RepJoinPath(rep.ScanPath, out.Name), out.Info, false) != 0) {
    out.Info = RepFileInfo{};
    return kRepFindUnexamined;
  }
  return 0;
}

int RepFindEndError() { return g_findEndError; }

void RepFindClose() {
  RepContext& rep = Rep();
  if (rep.Scan != nullptr) closedir(rep.Scan);
  // Clearing the pointer makes a repeated close harmless and lets RepFindNext return 1 when no
  // scan is open.
  rep.Scan = nullptr;
  rep.ScanPath.clear();
}

std::string RepFilePath(const RepFileRecord& file) {
  return RepJoinPath(file.Dir ? std::string_view(file.Dir->Path) : std::string_view(), file.Name);
}

// Without O_EXCL or O_TRUNC an existing file counts as success and keeps its contents and mode. No
// descriptor stays open; RepOpenCreate opens the file for writing afterwards.
int RepCreateFile(std::string_view dir, std::string_view name) {
  std::string path = RepJoinPath(dir, name);
  if (DebugIo()) RepLog("Replicator creating file %s", path.c_str());
  // Only the owner may use a file that is being made; its close gives it the primary's mode.
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    int e = errno;
    if (DebugIo()) RepLog("Unable create file (%d:%s)", e, std::strerror(e));
    // Logging may change errno, so it is put back for the caller.
    errno = e;
    return -1;
  }
  close(fd);
  return 0;
}

// The umask narrows the mode 0777. An existing directory gives -1 with EEXIST.
int RepMakeDir(std::string_view path) {
  std::string p = Slashes(path);
  RepLog("Replicator creating directory %s", p.c_str());
  int result = mkdir(p.c_str(), 0777);
  if (result != 0 && DebugIo()) {
    int e = errno;
    RepLog("Unable create dir (%d:%s)", e, std::strerror(e));
    errno = e;
  }
  return result;
}

// "/d/old" becomes "/d/_1_old", or "/d/_2_old" when the first name is taken. A failed rename also
// moves on to the next number, and a path without a slash gives 1.
int RepRenameDir(std::string_view path) {
  std::string p = Slashes(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return 1;
  std::string parent = p.substr(0, slash + 1);
  std::string last = p.substr(slash + 1);
  for (int n = 1; n <= 998; ++n) {
    std::string target = parent + "_" + std::to_string(n) + "_" + last;
    if (DebugIo()) RepLog("Replicator rename dir %s to %s", p.c_str(), target.c_str());
    // A name already taken is never replaced: rename would put a directory over an empty one.
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) continue;
    if (rename(p.c_str(), target.c_str()) == 0) return 0;
  }
  return 1;
}

namespace {

// The end of both opens: the descriptor kept in the record, or the failure logged with errno kept.
int KeepOpened(RepFileRecord& file, int fd) {
  if (fd < 0) {
    int e = errno;
    if (DebugIo()) RepLog("Unable open file (%d:%s)", e, std::strerror(e));
    errno = e;
    return -1;
  }
  file.Fd = fd;
  return fd;
}

}  // namespace

// A held file has kRepFileShared cleared, so seek, read and write use its descriptor directly
// instead of the handle calls. After a successful held open RepCloseFile must follow, as it
// releases Held.
int RepOpenFile(RepFileRecord& file) {
  std::string path = RepFilePath(file);
  if (DebugIo()) RepLog("Replicator opening file %s", path.c_str());
  int fd;
  if (FileOpenOnce()) {
    SharedFile* held = nullptr;
    fd = SharedFileOpenHeld(path.c_str(), 0, &held);
    if (fd >= 0) {
      file.Held = held;
      file.Flags = (file.Flags | kRepFileHeld) & ~kRepFileShared;
    }
  } else {
    fd = open(path.c_str(), O_RDONLY, 0666);
    file.Flags &= ~(kRepFileHeld | kRepFileShared);
  }
  return KeepOpened(file, fd);
}

namespace {

// Lets the owner write a file that is about to be applied to: the primary's permission bits (the file's own when
// the record has none yet) with the owner's write bit, never set-user-id or set-group-id, never more for others.
void MakeOwnerWritable(const std::string& path, const RepFileInfo& info) {
  mode_t mode = static_cast<mode_t>(info.Attributes & kAttrModeBits);
  if (mode == 0) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    mode = st.st_mode & 07777;
  }
  // Mode 0444 becomes 0644 and 04755 becomes 0755.
  chmod(path.c_str(), (mode & ~static_cast<mode_t>(S_ISUID | S_ISGID)) | S_IWUSR);
}

}  // namespace

// The direct opens pass no O_CREAT, so the file must already exist. With replica at zero the
// descriptor is private, which is the case where RepCloseFile can restore mode and times.
int RepOpenCreate(RepFileRecord& file) {
  std::string path = RepFilePath(file);
  if (DebugIo()) RepLog("Replicator opening file %s", path.c_str());
  int fd;
  if (Process().replica.load() == 0) {
    // No client task can have the file open: make it writable first unless replicated modes are not applied.
    if (!(Rep().Header.Flags & kRepCtlNoFileAttributes)) MakeOwnerWritable(path, file.Info);
    fd = open(path.c_str(), O_RDWR, 0600);
    file.Flags &= ~(kRepFileHeld | kRepFileShared);
  } else if (FileOpenOnce()) {
    FileHandle handle;
    fd = SharedFileOpenFd(path.c_str(), 0, &handle);
    if (fd >= 0) {
      file.Handle = handle;
      file.Flags = (file.Flags | kRepFileShared) & ~kRepFileHeld;
    }
  } else {
    fd = open(path.c_str(), O_RDWR, 0666);
    file.Flags &= ~(kRepFileHeld | kRepFileShared);
  }
  return KeepOpened(file, fd);
}

int RepSeekFile(RepFileRecord& file, uint32_t offsetHigh, uint32_t offsetLow, bool truncate) {
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  // High word 1 and low word 16 give 4294967312. A high word of 0x80000000 or more would turn
  // negative as an off_t, so it is refused before any call.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (file.Flags & kRepFileShared) {
    if (FileSeek(file.Handle, offset, SEEK_SET) < 0) return -1;
    if (truncate && FileTruncate(file.Handle, offset) != 0) return -1;
    return 0;
  }
  if (lseek(file.Fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  if (truncate && ftruncate(file.Fd, static_cast<off_t>(offset)) != 0) return -1;
  return 0;
}

// One read may return fewer bytes than asked, and 0 at the end of the file.
int64_t RepReadFile(RepFileRecord& file, void* buffer, size_t length) {
  if (file.Flags & kRepFileShared) return FileRead(file.Handle, buffer, length);
  ssize_t n = read(file.Fd, buffer, length);
  return n < 0 ? -1 : n;
}

// A single write that may be short; unlike RepWriteControlFile it does not loop, so the caller
// must compare the count with length.
int64_t RepWriteFile(RepFileRecord& file, const void* buffer, size_t length) {
  if (DebugIo()) RepLog("Replicator file write on: %d for %d", file.Fd, static_cast<int>(length));
  if (file.Flags & kRepFileShared) return FileWrite(file.Handle, buffer, length);
  ssize_t n = write(file.Fd, buffer, length);
  return n < 0 ? -1 : n;
}

// kRepFileLocked is set only after a grant, so a refusal leaves the flags as they were.
int RepLockFile(RepFileRecord& file) {
  bool granted;
  if (file.Flags & kRepFileShared) {
    granted = LockRange(file.Handle, DEFAULT_LOCK_BYTE, 1, true) == 1;
  } else {
    granted = FcntlByte(file.Fd, F_WRLCK) == 0;
  }
  if (!granted) return 0;
  file.Flags |= kRepFileLocked;
  return 1;
}

// The results of the unlock calls are ignored: both lock flags are cleared and 1 is returned in
// every case.
int RepUnlockFile(RepFileRecord& file) {
  if (file.Flags & kRepFileShared) {
    UnlockRange(file.Handle, DEFAULT_LOCK_BYTE, 1);
  } else if (file.Fd >= 0) {
    FcntlByte(file.Fd, F_UNLCK);
  }
  file.Flags &= ~(kRepFileLocked | kRepFileLocked2);
  return 1;
}

int RepStatFile(RepFileRecord& file, RepFindEntry& out) {
  out.Name.clear();
  out.Info = RepFileInfo{};
  return GetFileAttr(file.Fd, out.Info) == 0 ? 0 : -1;
}

// Held is tested before shared, and restore has no effect on either. The final reset makes a
// second close do nothing to the file.
int RepCloseFile(RepFileRecord& file, bool restore) {
  if (DebugIo()) RepLog("Replicator file close on: %d", file.Fd);
  if (file.Flags & kRepFileHeld) {
    SharedFileReleaseHeld(file.Held);
  } else if (file.Flags & kRepFileShared) {
    SharedFileCloseFd(file.Handle);
  } else if (file.Fd >= 0) {
    if (restore) SetFileModeFromAttr(file.Fd, file.Info);
    close(file.Fd);
    // Times are set by path after the close, so nothing done through this descriptor can change
    // them again.
    if (restore) SetFileTimesFromAttr(RepFilePath(file).c_str(), file.Info);
  }
  file.Fd = -1;
  file.Handle = kNoFileHandle;
  file.Held = nullptr;
  file.Flags &= ~(kRepFileApplying | kRepFileHeld | kRepFileShared | kRepFileLocked | kRepFileLocked2);
  return 0;
}

int RepDeleteFile(std::string_view dir, std::string_view name) {
  std::string path = RepJoinPath(dir, name);
  RepLog("Replicator will delete file %s", path.c_str());
  return unlink(path.c_str());
}

int RepChmodFile(std::string_view dir, std::string_view name, const RepFileInfo& info) {
  std::string path = RepJoinPath(dir, name);
  // Only permission bits: set-user-id and set-group-id never come from a peer's attribute word.
  return chmod(path.c_str(), info.Attributes & kAttrModeBits & ~static_cast<uint32_t>(S_ISUID | S_ISGID));
}

// A name without a slash is resolved and written back to path, so the caller sees the name that
// was opened. With create, existing contents are lost at once.
int RepOpenControlFile(std::string& path, bool create) {
  if (path.find('/') == std::string::npos) {
    char buffer[PATH_MAX + 1];
    std::strncpy(buffer, path.c_str(), PATH_MAX);
    // strncpy adds no terminator when the source fills all PATH_MAX bytes.
    buffer[PATH_MAX] = '\0';
    MakeAbsolutePath(buffer, sizeof buffer);
    path = buffer;
  }
  int fd = open(path.c_str(), create ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDWR, 0666);
  if (fd < 0) return -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

int RepSeekControl(int fd, uint32_t offsetHigh, uint32_t offsetLow, bool truncate) {
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  if (offset > static_cast<uint64_t>(INT64_MAX) || lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
  if (truncate && ftruncate(fd, static_cast<off_t>(offset)) != 0) return -1;
  return 0;
}

int64_t RepReadControlFile(int fd, void* buffer, size_t length) {
  ssize_t n = read(fd, buffer, length);
  return n < 0 ? -1 : n;
}

// Loops over short writes: if 5000 of 8192 bytes go out, the next write starts at 5000 for 3192.
// An interrupted write is retried, while another error gives -1 even after partial output. A write
// of 0 ends the loop with a short count, so compare the result with length.
int64_t RepWriteControlFile(int fd, const void* buffer, size_t length) {
  if (DebugIo()) RepLog("Replicator master file write on: %d for %d", fd, static_cast<int>(length));
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// A negative descriptor, as a failed open returns, is accepted and gives 0.
int RepCloseControlFile(int fd) { return fd >= 0 ? close(fd) : 0; }

}  // namespace talfm
