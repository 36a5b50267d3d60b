// File handles and the shared open-file table.
//
// Every engine, utility and service opens, reads, writes, positions, truncates, locks and closes files through a
// FileHandle. POSIX record locks belong to the process, so in talfm each OS file is opened once for the whole
// process into a shared file of the open-file table: the file is locked with fcntl against other processes, the
// locks between the tasks of the process are kept in an in-process range-lock list, and every handle of a shared
// file keeps its own 64-bit position (reads and writes are positioned, so no handle moves another). Without the
// open-once switch (talfm-fork) every handle is a private OS descriptor and every lock is an fcntl lock.
//
// A handle is a value resolved in the table; it never reaches the wire. A closed handle stays closed: using it
// again fails with EBADF, even after its record has been reused for another open.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "fileio/file_info.h"

namespace talfm {

class FileHandle {
 public:
  constexpr FileHandle() = default;
  constexpr bool valid() const { return slot_ != 0; }
  constexpr explicit operator bool() const { return valid(); }
  constexpr bool operator==(const FileHandle&) const = default;
  // Opaque parts, for the table only.
  constexpr uint32_t slot() const { return slot_; }
  constexpr uint32_t generation() const { return generation_; }
  static constexpr FileHandle FromParts(uint32_t slot, uint32_t generation) { return FileHandle(slot, generation); }

 private:
  constexpr FileHandle(uint32_t slot, uint32_t generation) : slot_(slot), generation_(generation) {}
  uint32_t slot_ = 0;
  uint32_t generation_ = 0;
};

constexpr FileHandle kNoFileHandle{};

// The one byte locked to lock a whole data file, and the default lock byte of a data file descriptor.
constexpr uint64_t WHOLE_FILE_LOCK_BYTE = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t DEFAULT_LOCK_BYTE = 0x7FFFFFFFFFFFFFFEull;
constexpr uint64_t kDefaultLockRegionLength = 0x7FFFFFFFFFFFFFFEull;

constexpr uint32_t kHeaderCacheSize = 2048;

// Mode argument of FileOpen for the server log: a privileged private handle (it may write on a replica), 0666.
constexpr int32_t kPrivilegedOpenMode = static_cast<int32_t>(0x800001B6u);

// Process switches of the file layer, set during start-up (and the replica flag by the role changes).
// The flag that says the process is a replica (the server's own process flag); null: the file layer's own.
void BindFileLayerReplicaFlag(std::atomic<uint8_t>* flag);
void SetFileLayerReplica(bool replica);   // writes and truncates are refused (privileged private handles excepted)
bool FileLayerIsReplica();
void SetFileOpenOnce(bool on);            // on in talfm (default), off in talfm-fork
bool FileOpenOnce();
void SetFileHeaderCacheEnabled(bool on);  // FM_OPENONCE_CACHED; on by default

// Creates the file layer's mutexes. 0, or non-zero when they cannot be made: the caller must then stop with a
// failure status.
int FileLayerInit();

// The results below are plain integers: -1 with errno set means failure unless said otherwise.
FileHandle FileOpen(const char* path, int flags, uint32_t ignored, int32_t mode);
FileHandle FileOpenPath(const char* path, int flags, int32_t mode);
FileHandle PrivateFileOpen(const char* path, int flags, int32_t mode);
int FileClose(FileHandle handle);
int64_t FileRead(FileHandle handle, void* buffer, uint64_t length);
int64_t FileWrite(FileHandle handle, const void* buffer, uint64_t length);
// New position or -1 (EINVAL for a position that would be negative).
int64_t FileSeek(FileHandle handle, uint64_t offset, int whence);
int FileTruncate(FileHandle handle, uint64_t size);
// Whether an open other than handle holds its file: another handle of the open-file table, or a lock of another
// process's open.
bool FileHeldElsewhere(FileHandle handle);
// Empties the file of handle unless another task holds it (-1, EACCES). Opens with O_TRUNC follow the same rule.
int FileEmptyUnlessHeld(FileHandle handle);
int FileStat(FileHandle handle, struct stat* st);
int FileControl(FileHandle handle, int command, long argument);
// 0 when both name the same file (device and inode); 1 when not; -1 when one is private and the other shared,
// or a handle is bad or fstat fails.
int FileSameFile(FileHandle a, FileHandle b);
int FileGetInfo(FileHandle handle, RepFileInfo& info);
int FileChmod(FileHandle handle, const RepFileInfo& info);
// The OS descriptor of a handle (-1 when none): for fcntl locks and the engines' own checks. Positioned I/O must
// go through the handle.
int FileDescriptor(FileHandle handle);
bool FileIsShared(FileHandle handle);
// Gives the handle's shared file its header cache (talfm, shared handles, header-cache switch on). For an
// existing file the first 2048 bytes are read at once; for a file being created nothing is read.
void FileEnableHeaderCache(FileHandle handle, bool newFile);
// Gives the handle's shared file a copy of all its bytes in memory (talfm, shared handles, header-cache switch on),
// for scans that read most of the file: true when it has one (now or already). None is made for a file of more than
// kMirrorMaxBytes, and none past kMirrorProcessBytes for all files of the process; a file that grows past the
// limit loses its copy. Reads of the file are then served from memory.
constexpr uint64_t kMirrorMaxBytes = uint64_t{64} << 20;
constexpr uint64_t kMirrorProcessBytes = uint64_t{256} << 20;
bool FileEnableMirror(FileHandle handle);
// The file's bytes from offset on in its copy (*available of them, to the end of the file), or null when it has no
// copy or the file ends before offset. They may be read until FileMirrorStillGood(handle, *ticket) says whether a
// change of the file ran meanwhile (then what was read of them is not to be used).
const uint8_t* FileMirrorView(FileHandle handle, uint64_t offset, uint64_t* available, uint64_t* ticket);
bool FileMirrorStillGood(FileHandle handle, uint64_t ticket);
// unlink; the delete hook runs when the unlink succeeded or the file was already gone.
int FileUnlink(const char* path);
// Copies source to destination: 0 or -1. An empty source name succeeds at once; a missing source leaves no
// destination; a file is never copied onto itself.
int FileCopy(const char* source, const char* destination);
int CloseFd(int fd);

// In-process range locks between tasks on a shared file (1 granted, 0 refused; they never wait).
int LockRange(FileHandle handle, uint64_t start, uint64_t length, bool exclusive);
int UnlockRange(FileHandle handle, uint64_t start, uint64_t length);
// The 32-bit number of the calling task as owner of range locks.
uint32_t LockOwnerTask();

// Reads of a shared file that take no lock. Every change of an index pair runs while its task holds the data
// file's change byte (kChangeLockByte) exclusively; a reader that takes a ticket before its reads and finds it
// still good after them read no byte of such a change (none was on when it began, none began meanwhile). A
// ticket that is not open (a change is on, or the handle is not shared) asks for the locked read.
constexpr uint64_t kChangeLockByte = DEFAULT_LOCK_BYTE;
struct QuietReadTicket {
  bool open = false;
  uint64_t grants = 0;
};
QuietReadTicket QuietReadBegin(FileHandle handle);
bool QuietReadStillGood(FileHandle handle, const QuietReadTicket& ticket);
// Waits awake, at most the nanoseconds given, until no change of the file is on: true when none is (a change takes
// less time than a sleep and its wake-up).
bool QuietReadAwait(FileHandle handle, int64_t nanos);

// While one lives the waits that the calling thread's releases of range locks let in are woken only at its end, the
// waits for exclusive locks first: a task that gives back several locks hands them on before it wakes the readers.
struct LockWakeDeferral {
  LockWakeDeferral();
  ~LockWakeDeferral();
  LockWakeDeferral(const LockWakeDeferral&) = delete;
  LockWakeDeferral& operator=(const LockWakeDeferral&) = delete;
};

// Opens for the replication receiver (no open hook).
struct SharedFile;
// Opens the path read-write on a replica, else read-only, and keeps the table mutex and the file mutex held.
// Returns the OS descriptor (and the shared file), or -1 with no mutex held.
int SharedFileOpenHeld(const char* path, uint32_t ignored, SharedFile** out);
void SharedFileReleaseHeld(SharedFile* shared);
int SharedFileOpenFd(const char* path, uint32_t ignored, FileHandle* out);
int SharedFileCloseFd(FileHandle handle);

}  // namespace talfm
