#include "fileio/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "fileio/file_change_hooks.h"
#include "fileio/file_locks.h"
#include "fileio/file_table_internal.h"

namespace talfm {

namespace {

// The replica flag: the server binds the file layer to its own process flag, so that one flag says it.
std::atomic<uint8_t> g_ownReplica{0};
std::atomic<std::atomic<uint8_t>*> g_replica{&g_ownReplica};
std::atomic<bool> g_openOnce{true};
std::atomic<bool> g_headerCache{true};

constexpr uint32_t kHandleChunkSize = 256;
constexpr uint32_t kMaxHandleChunks = 8192;

// Handle records live in chunks that are never freed, so a slot number stays valid for the life of the process.
std::atomic<HandleRecord*> g_handleChunks[kMaxHandleChunks];
uint32_t g_handleSlots = 0;             // slots made so far (guarded by the table mutex)
HandleRecord* g_freeHandles = nullptr;  // guarded by the table mutex

SharedFile* g_buckets[kSharedFileBuckets] = {};
SharedFile* g_freeShared = nullptr;
RangeLock* g_freeLocks = nullptr;

std::atomic<uint32_t> g_nextOwnerTask{1};
thread_local uint32_t t_ownerTask = 0;

uint32_t BucketOf(uint64_t inode, uint64_t device) { return static_cast<uint32_t>((inode + device) % kSharedFileBuckets); }

HandleRecord* RecordAt(uint32_t slot) {
  if (slot == 0) return nullptr;
  uint32_t index = slot - 1;
  uint32_t chunk = index / kHandleChunkSize;
  if (chunk >= kMaxHandleChunks) return nullptr;
  HandleRecord* base = g_handleChunks[chunk].load(std::memory_order_acquire);
  return base ? &base[index % kHandleChunkSize] : nullptr;
}

// A fresh handle record (table mutex held), or null.
HandleRecord* TakeHandleRecord() {
  if (g_freeHandles) {
    HandleRecord* r = g_freeHandles;
    g_freeHandles = r->nextFree;
    r->nextFree = nullptr;
    r->ownerTask = LockOwnerTask();
    return r;
  }
  if (g_handleSlots >= kHandleChunkSize * kMaxHandleChunks) return nullptr;
  uint32_t chunk = g_handleSlots / kHandleChunkSize;
  if (!g_handleChunks[chunk].load(std::memory_order_relaxed)) {
    HandleRecord* base = new (std::nothrow) HandleRecord[kHandleChunkSize];
    if (!base) return nullptr;
    for (uint32_t i = 0; i < kHandleChunkSize; ++i) base[i].slot = chunk * kHandleChunkSize + i + 1;
    g_handleChunks[chunk].store(base, std::memory_order_release);
  }
  HandleRecord* r = RecordAt(++g_handleSlots);
  r->ownerTask = LockOwnerTask();
  return r;
}

// Marks the record free (its generation moves on, so every copy of the old handle is dead) and puts it on the
// free list. Table mutex held.
void FreeHandleRecord(HandleRecord* r) {
  r->state.store(HandleState::kFree, std::memory_order_release);
  r->generation.fetch_add(1, std::memory_order_acq_rel);
  r->fd = -1;
  r->shared = nullptr;
  r->position = 0;
  r->repId = 0;
  r->privileged = false;
  r->nextFree = g_freeHandles;
  g_freeHandles = r;
}

FileHandle HandleOf(HandleRecord* r) { return FileHandle::FromParts(r->slot, r->generation.load(std::memory_order_acquire)); }

RangeLock* TakeLockRecord() {
  std::lock_guard<FileMutex> guard(LockListMutex());
  if (g_freeLocks) {
    RangeLock* l = g_freeLocks;
    g_freeLocks = l->next;
    l->next = nullptr;
    return l;
  }
  return new (std::nothrow) RangeLock();
}

// Lock-list mutex held.
void FreeLockRecord(RangeLock* l) {
  l->next = g_freeLocks;
  g_freeLocks = l;
}

// Whether a lock is an exclusive one over the change byte (see SharedFile::changeByteHeld).
bool CoversChangeByte(const RangeLock* l) {
  return l->exclusive && l->first <= kChangeLockByte && kChangeLockByte <= l->last;
}

// Wakes the tasks that wait for a range overlapping [first, last] of the file. File mutex held.
// The waiters that the calling thread has marked and will wake once it has let go of the file mutex (waiter
// records are never freed, so a late wake-up is harmless).
thread_local std::vector<RangeWaiter*> t_toWake;

thread_local int t_wakesDeferred = 0;

void WakeMarkedWaiters() {
  if (t_wakesDeferred > 0) return;
  for (RangeWaiter* w : t_toWake)
    if (w->exclusive) w->wake.notify_one();
  for (RangeWaiter* w : t_toWake)
    if (!w->exclusive) w->wake.notify_one();
  t_toWake.clear();
}

// Whether the task holds a lock that overlaps [first, last] (a shared request of its own is not held back by the
// exclusive requests that wait before it). File mutex held.
bool TaskHoldsPart(SharedFile* sf, uint32_t task, uint64_t first, uint64_t last) {
  for (RangeLock* l = sf->locks; l; l = l->next)
    if (l->ownerTask == task && l->first <= last && first <= l->last) return true;
  return false;
}

// Whether a lock that stays refuses the waiter's request (LockRange's rule): it is woken by that lock's release.
// File mutex held.
bool StillRefused(SharedFile* sf, const RangeWaiter* w) {
  for (RangeLock* l = sf->locks; l; l = l->next) {
    if (l->last < w->first || w->last < l->first) continue;
    if (w->exclusive ? l->ownerTask != w->ownerTask : l->exclusive) return true;
  }
  return false;
}

// The next wait for the same exclusive range as w, which was just let in, stays awake for w's release (see
// RangeWaiter::standby). File mutex held.
void StandBy(SharedFile* sf, const RangeWaiter* w) {
  for (RangeWaiter* n = w->next; n; n = n->next) {
    if (!n->exclusive || n->first != w->first || n->last != w->last) continue;
    if (n->released.load() || n->standby.load()) return;
    {
      std::lock_guard<std::mutex> guard(n->mutex);
      n->standby = true;
    }
    t_toWake.push_back(n);
    return;
  }
}

void WakeRangeWaiters(SharedFile* sf, uint64_t first, uint64_t last) {
  // The waits for exclusive locks passed so far (the few writers among many readers); past the array's end every
  // earlier waiter is looked at.
  constexpr int kKept = 16;
  const RangeWaiter* exclusives[kKept];
  int passed = 0;
  for (RangeWaiter* w = sf->waiters; w; w = w->next) {
    const RangeWaiter* self = w;
    if (w->exclusive && passed <= kKept) {
      if (passed < kKept) exclusives[passed] = self;
      ++passed;
    }
    if (w->last < first || last < w->first || w->released.load()) continue;
    // Not woken: a wait for an exclusive lock behind another for the same range that is woken already (they cannot
    // both have it), and a wait for a shared lock behind another task's wait for an exclusive one over it, which
    // would refuse it again (the release of that exclusive lock, or the end of its wait, wakes it).
    auto hopelessBehind = [&](const RangeWaiter* e) {
      if (w->exclusive) return e->released.load() && e->first == w->first && e->last == w->last;
      return e->ownerTask != w->ownerTask && e->first <= w->last && w->first <= e->last;
    };
    bool hopeless = false;
    if (passed <= kKept) {
      for (int i = 0; i < passed && !hopeless; ++i) hopeless = exclusives[i] != self && hopelessBehind(exclusives[i]);
    } else {
      for (RangeWaiter* e = sf->waiters; e != w && !hopeless; e = e->next) hopeless = e->exclusive && hopelessBehind(e);
    }
    if (hopeless && !w->exclusive && TaskHoldsPart(sf, w->ownerTask, w->first, w->last)) hopeless = false;
    if (hopeless || StillRefused(sf, w)) continue;
    {
      std::lock_guard<std::mutex> guard(w->mutex);
      w->released = true;
    }
    t_toWake.push_back(w);
    if (w->exclusive) StandBy(sf, w);
  }
}

// Returns the range locks of one handle (or of all when owner is null) to the free list. File mutex held.
void DropLocks(SharedFile* sf, const FileHandle* owner) {
  std::lock_guard<FileMutex> guard(LockListMutex());
  RangeLock** link = &sf->locks;
  bool released = false;
  while (*link) {
    RangeLock* l = *link;
    if (!owner || l->owner == *owner) {
      *link = l->next;
      if (CoversChangeByte(l)) sf->changeByteHeld.fetch_sub(1);
      FreeLockRecord(l);
      released = true;
    } else {
      link = &l->next;
    }
  }
  if (released) {
    WakeRangeWaiters(sf, 0, UINT64_MAX);
    WakeMarkedWaiters();
  }
}

bool WantsWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// A change of a shared file's bytes (see SharedFile::changeSeq), file mutex held: the count is odd while it lasts.
class ChangeWindow {
 public:
  explicit ChangeWindow(SharedFile* sf) : sf_(sf) { sf_->changeSeq.fetch_add(1); }
  ~ChangeWindow() { sf_->changeSeq.fetch_add(1); }
  ChangeWindow(const ChangeWindow&) = delete;
  ChangeWindow& operator=(const ChangeWindow&) = delete;

 private:
  SharedFile* sf_;
};

// Clips the header cache to a new file size. File mutex held, in a change window.
void ClipHeaderCache(SharedFile* sf, uint64_t size) {
  if (sf->headerCache.load() && size < sf->cacheValid.load()) sf->cacheValid.store(static_cast<uint32_t>(size));
}

// Takes into the header cache the bytes that a write really wrote at offset. File mutex held, in a change window.
void UpdateHeaderCache(SharedFile* sf, uint64_t offset, const uint8_t* data, uint64_t written) {
  uint8_t* cache = sf->headerCache.load();
  if (!cache || offset >= kHeaderCacheSize || written == 0) return;
  uint64_t end = offset + written;
  if (end > kHeaderCacheSize) end = kHeaderCacheSize;
  uint32_t valid = sf->cacheValid.load();
  if (offset > valid) {
    // The bytes between the old end of file and the write are a hole of zero bytes.
    std::memset(cache + valid, 0, offset - valid);
  }
  std::memcpy(cache + offset, data, end - offset);
  if (end > valid) sf->cacheValid.store(static_cast<uint32_t>(end));
}

// Bytes of the mirrors' present buffers, for all files of the process.
std::atomic<uint64_t> g_mirrorBytes{0};

// Gives up the file's mirror: its buffers go to the retired list (freed with the file). File mutex held, in a change
// window.
void GiveUpMirror(SharedFile* sf) {
  sf->mirrorGivenUp = true;
  if (uint8_t* m = sf->mirror.exchange(nullptr)) sf->mirrorRetired.push_back(m);
  sf->mirrorValid.store(0);
}

// Frees the file's mirror buffers (the file is closed: nobody reads them). File mutex held.
void FreeMirror(SharedFile* sf) {
  if (uint8_t* m = sf->mirror.exchange(nullptr)) sf->mirrorRetired.push_back(m);
  for (uint8_t* m : sf->mirrorRetired) std::free(m);
  sf->mirrorRetired.clear();
  g_mirrorBytes.fetch_sub(sf->mirrorCapacity);
  sf->mirrorCapacity = 0;
  sf->mirrorValid.store(0);
  sf->mirrorGivenUp = false;
}

// Makes the mirror hold at least size bytes (zeros past what it holds); false when it was given up. File mutex held,
// in a change window.
bool MirrorReach(SharedFile* sf, uint64_t size) {
  uint8_t* m = sf->mirror.load();
  if (!m) return false;
  if (size > kMirrorMaxBytes) {
    GiveUpMirror(sf);
    return false;
  }
  if (size > sf->mirrorCapacity) {
    uint64_t capacity = sf->mirrorCapacity * 2 > size ? sf->mirrorCapacity * 2 : size;
    if (capacity > kMirrorMaxBytes) capacity = kMirrorMaxBytes;
    const uint64_t more = capacity - sf->mirrorCapacity;
    uint8_t* grown = nullptr;
    if (g_mirrorBytes.fetch_add(more) + more <= kMirrorProcessBytes)
      grown = static_cast<uint8_t*>(std::malloc(capacity));
    if (!grown) {
      g_mirrorBytes.fetch_sub(more);
      GiveUpMirror(sf);
      return false;
    }
    std::memcpy(grown, m, sf->mirrorValid.load());
    sf->mirrorCapacity = capacity;
    sf->mirrorRetired.push_back(m);
    sf->mirror.store(grown);
    m = grown;
  }
  const uint64_t valid = sf->mirrorValid.load();
  if (size > valid) {
    std::memset(m + valid, 0, size - valid);
    sf->mirrorValid.store(size);
  }
  return true;
}

// Takes into the mirror the bytes that a write wrote at offset. File mutex held, in a change window.
void UpdateMirror(SharedFile* sf, uint64_t offset, const uint8_t* data, uint64_t written) {
  if (!sf->mirror.load() || written == 0) return;
  if (!MirrorReach(sf, offset + written)) return;
  std::memcpy(sf->mirror.load() + offset, data, written);
}

// A new size of the file: the mirror holds as many bytes (zeros where the file grew). File mutex held, in a change
// window.
void ResizeMirror(SharedFile* sf, uint64_t size) {
  if (!sf->mirror.load()) return;
  if (size < sf->mirrorValid.load()) sf->mirrorValid.store(size);
  else MirrorReach(sf, size);
}

// One positioned read of a shared file: from the header cache when it holds the bytes, else pread.
ssize_t ReadSharedAt(SharedFile* sf, void* buffer, uint64_t length, uint64_t pos) {
  if (uint8_t* m = sf->mirror.load()) {
    const uint64_t valid = sf->mirrorValid.load();
    if (pos <= valid && length <= valid - pos) {
      std::memcpy(buffer, m + pos, length);
      return static_cast<ssize_t>(length);
    }
  }
  uint8_t* cache = sf->headerCache.load();
  if (cache && pos < kHeaderCacheSize && length <= kHeaderCacheSize - pos && pos + length <= sf->cacheValid.load()) {
    std::memcpy(buffer, cache + pos, length);
    return static_cast<ssize_t>(length);
  }
  return pread(sf->fd, buffer, length, static_cast<off_t>(pos));
}

// A read of a shared file without the file mutex: the bytes stand still while the locks of the caller keep
// changes away, and a change that overlapped the read anyway (seen by the change count) makes the read again under
// the mutex, where no change runs.
ssize_t ReadShared(SharedFile* sf, void* buffer, uint64_t length, uint64_t pos) {
  uint64_t before = sf->changeSeq.load();
  if (!(before & 1)) {
    ssize_t n = ReadSharedAt(sf, buffer, length, pos);
    if (sf->changeSeq.load() == before) return n;
  }
  std::lock_guard<FileMutex> fileGuard(sf->mutex);
  return ReadSharedAt(sf, buffer, length, pos);
}

// Closes a shared file whose last user has gone: descriptor, range locks, bucket link, header cache. Table mutex
// held. Returns the close result.
int ReleaseSharedFile(SharedFile* sf) {
  int result;
  {
    std::lock_guard<FileMutex> fileGuard(sf->mutex);
    result = close(sf->fd);
    sf->fd = -1;
    DropLocks(sf, nullptr);
    std::free(sf->headerCache.exchange(nullptr));
    sf->cacheValid.store(0);
    FreeMirror(sf);
  }
  SharedFile** link = &g_buckets[BucketOf(sf->inode, sf->device)];
  while (*link && *link != sf) link = &(*link)->next;
  if (*link) *link = sf->next;
  sf->flags = 0;
  sf->handleCount = 0;
  sf->repId.store(0);
  sf->next = g_freeShared;
  g_freeShared = sf;
  return result;
}

SharedFile* FindShared(uint64_t inode, uint64_t device) {
  for (SharedFile* sf = g_buckets[BucketOf(inode, device)]; sf; sf = sf->next) {
    if (sf->inode == inode && sf->device == device) return sf;
  }
  return nullptr;
}

// The shared-form open, table mutex held by the caller. On success the handle record is counted on its shared
// file. O_TRUNC is left to the caller (EmptyAtOpen): *truncated is always false.
HandleRecord* SharedOpenLocked(const char* path, int flags, int32_t mode, bool* truncated) {
  *truncated = false;
  flags &= ~O_TRUNC;
  struct stat st;
  if (stat(path, &st) == 0) {
    SharedFile* sf = FindShared(static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev));
    if (sf) {
      if ((flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return nullptr;
      }
      if ((WantsWrite(flags) || (flags & O_TRUNC)) && !(sf->flags & kSharedReadWrite)) {
        errno = EACCES;
        return nullptr;
      }
      HandleRecord* r = TakeHandleRecord();
      if (!r) {
        errno = EACCES;
        return nullptr;
      }
      r->shared = sf;
      r->position = 0;
      r->state.store(HandleState::kShared, std::memory_order_release);
      sf->handleCount++;
      return r;
    }
  } else if (!(flags & O_CREAT)) {
    return nullptr;
  }

  unsigned permissions = static_cast<unsigned>(mode) & 0xFFFF;
  int fd;
  bool readWrite;
  if (!WantsWrite(flags)) {
    fd = open(path, (flags & ~O_ACCMODE) | O_RDWR, permissions);
    readWrite = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = open(path, flags, permissions);
  } else {
    fd = open(path, flags, permissions);
    readWrite = true;
  }
  if (fd < 0) return nullptr;

  short type = readWrite ? F_WRLCK : F_RDLCK;
  if (FcntlLock(fd, F_SETLK, type, 0, 0x7FFFFFFFFFFFFFFFull) != 0) {
    int e = errno == EAGAIN ? EACCES : errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  if (FcntlLock(fd, F_SETLK, type, WHOLE_FILE_LOCK_BYTE, 1) != 0) {
    int e = errno == EAGAIN ? EACCES : errno;
    FcntlLock(fd, F_SETLK, F_UNLCK, 0, 0x7FFFFFFFFFFFFFFFull);
    close(fd);
    errno = e;
    return nullptr;
  }
  struct stat fst;
  if (fstat(fd, &fst) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  HandleRecord* r = TakeHandleRecord();
  SharedFile* sf = nullptr;
  if (r) {
    if (g_freeShared) {
      sf = g_freeShared;
      g_freeShared = sf->next;
    } else {
      sf = new (std::nothrow) SharedFile();
    }
  }
  if (!r || !sf) {
    if (r) FreeHandleRecord(r);
    close(fd);
    errno = EACCES;
    return nullptr;
  }
  sf->fd = fd;
  sf->inode = static_cast<uint64_t>(fst.st_ino);
  sf->device = static_cast<uint64_t>(fst.st_dev);
  sf->handleCount = 1;
  sf->flags = kSharedInUse | (readWrite ? kSharedReadWrite : 0);
  sf->repId.store(0);
  sf->locks = nullptr;
  sf->changeByteHeld.store(0);
  sf->waiters = nullptr;
  sf->headerCache.store(nullptr);
  sf->cacheValid.store(0);
  uint32_t bucket = BucketOf(sf->inode, sf->device);
  sf->next = g_buckets[bucket];
  g_buckets[bucket] = sf;
  r->shared = sf;
  r->position = 0;
  r->state.store(HandleState::kShared, std::memory_order_release);
  return r;
}

// Shared-form close of a counted handle record, table mutex held. Sets *last and the close hook values when this
// was the file's last handle.
int SharedCloseLocked(HandleRecord* r, bool* last, uint32_t* repId, struct stat* st, bool* haveStat) {
  SharedFile* sf = r->shared;
  FileHandle self = HandleOf(r);
  FreeHandleRecord(r);
  *last = false;
  *haveStat = false;
  if (sf->handleCount > 1) {
    std::lock_guard<FileMutex> fileGuard(sf->mutex);
    DropLocks(sf, &self);
    sf->handleCount--;
    return 0;
  }
  *last = true;
  *repId = sf->repId.load();
  if (*repId != 0) *haveStat = fstat(sf->fd, st) == 0;
  return ReleaseSharedFile(sf);
}

// Whether an open other than r holds r's file: another handle of the open-file table (with otherTasks, only one
// that another task opened), or a lock that another process holds on it. Table mutex held.
bool HeldElsewhere(HandleRecord* r, bool priv, bool otherTasks) {
  if (!priv) {
    SharedFile* sf = r->shared;
    if (sf->handleCount < 2) return false;
    for (uint32_t slot = 1; slot <= g_handleSlots; ++slot) {
      HandleRecord* o = RecordAt(slot);
      if (o && o != r && o->shared == sf && o->state.load() == HandleState::kShared &&
          (!otherTasks || o->ownerTask != r->ownerTask))
        return true;
    }
    return false;
  }
  // F_GETLK reports the locks of other processes only: this process is one task (the process-per-client form).
  struct flock probe;
  std::memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(r->fd, F_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// The rule of everything that empties a file through an open: a file that another task holds is never emptied
// under it (EACCES, which the open-mode lock error reports); a privileged open (the server's own) is not refused.
// Table mutex held.
bool RefuseEmptying(HandleRecord* r, bool priv) {
  if (r->privileged || !HeldElsewhere(r, priv, true)) return false;
  errno = EACCES;
  return true;
}

// O_TRUNC of an open, after the open: table mutex held.
int EmptyAtOpen(HandleRecord* r, bool priv) {
  if (RefuseEmptying(r, priv)) return -1;
  if (priv) return ftruncate(r->fd, 0) == 0 ? 0 : -1;
  SharedFile* sf = r->shared;
  std::lock_guard<FileMutex> fileGuard(sf->mutex);
  ChangeWindow change(sf);
  if (ftruncate(sf->fd, 0) != 0) return -1;
  ClipHeaderCache(sf, 0);
  ResizeMirror(sf, 0);
  return 0;
}

bool Truncating(int flags) { return (flags & O_TRUNC) && WantsWrite(flags); }

}  // namespace

FileMutex& TableMutex() {
  static FileMutex m;
  return m;
}
FileMutex& LockListMutex() {
  static FileMutex m;
  return m;
}

HandleRecord* ResolveHandle(FileHandle handle) {
  HandleRecord* r = RecordAt(handle.slot());
  if (!r || r->state.load(std::memory_order_acquire) == HandleState::kFree ||
      r->generation.load(std::memory_order_acquire) != handle.generation()) {
    errno = EBADF;
    return nullptr;
  }
  return r;
}

void BindFileLayerReplicaFlag(std::atomic<uint8_t>* flag) { g_replica.store(flag ? flag : &g_ownReplica); }
void SetFileLayerReplica(bool replica) { g_replica.load()->store(replica ? 1 : 0); }
bool FileLayerIsReplica() { return g_replica.load()->load() != 0; }
void SetFileOpenOnce(bool on) { g_openOnce.store(on); }
bool FileOpenOnce() { return g_openOnce.load(); }
void SetFileHeaderCacheEnabled(bool on) { g_headerCache.store(on); }

int FileLayerInit() {
  // The mutexes are made on first use and cannot fail to be made; touching them here keeps their construction
  // out of the tasks.
  TableMutex();
  LockListMutex();
  return 0;
}

uint32_t LockOwnerTask() {
  if (t_ownerTask == 0) t_ownerTask = g_nextOwnerTask.fetch_add(1);
  return t_ownerTask;
}

FileHandle PrivateFileOpen(const char* path, int flags, int32_t mode) {
  int fd = open(path, flags & ~O_TRUNC, static_cast<unsigned>(mode) & 0xFFFF);
  if (fd < 0) return kNoFileHandle;
  HandleRecord* r;
  {
    std::lock_guard<FileMutex> guard(TableMutex());
    r = TakeHandleRecord();
  }
  if (!r) {
    close(fd);
    errno = ENOMEM;
    return kNoFileHandle;
  }
  r->fd = fd;
  r->privileged = mode < 0;
  if (Truncating(flags)) {
    std::lock_guard<FileMutex> guard(TableMutex());
    if (EmptyAtOpen(r, true) != 0) {
      int e = errno;
      FreeHandleRecord(r);
      close(fd);
      errno = e;
      return kNoFileHandle;
    }
  }
  r->repId = FileHookOpen(path);
  if (r->repId != 0 && (flags & O_TRUNC) && WantsWrite(flags)) FileHookTruncate(r->repId, 0);
  r->state.store(HandleState::kPrivate, std::memory_order_release);
  return HandleOf(r);
}

FileHandle FileOpen(const char* path, int flags, uint32_t, int32_t mode) {
  if (!path) {
    errno = EINVAL;
    return kNoFileHandle;
  }
  if (mode < 0 || !FileOpenOnce()) return PrivateFileOpen(path, flags, mode);
  HandleRecord* r;
  SharedFile* sf;
  FileHandle handle;
  {
    std::lock_guard<FileMutex> guard(TableMutex());
    bool truncated;
    r = SharedOpenLocked(path, flags, mode, &truncated);
    if (!r) return kNoFileHandle;
    if (Truncating(flags) && EmptyAtOpen(r, false) != 0) {
      int e = errno;
      bool last;
      uint32_t id = 0;
      struct stat st;
      bool haveStat;
      SharedCloseLocked(r, &last, &id, &st, &haveStat);
      errno = e;
      return kNoFileHandle;
    }
    sf = r->shared;
    handle = HandleOf(r);
  }
  uint32_t id = FileHookOpen(path);
  sf->repId.store(id);
  if (id != 0 && (flags & O_TRUNC) && WantsWrite(flags)) FileHookTruncate(id, 0);
  return handle;
}

FileHandle FileOpenPath(const char* path, int flags, int32_t mode) { return FileOpen(path, flags, 0, mode); }

int FileClose(FileHandle handle) {
  std::unique_lock<FileMutex> guard(TableMutex());
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  if (r->state.load() == HandleState::kPrivate) {
    int fd = r->fd;
    uint32_t id = r->repId;
    struct stat st;
    bool haveStat = id != 0 && fstat(fd, &st) == 0;
    // The record is freed whatever close says: the descriptor is gone either way. Its locks go with it.
    ForgetPrivateLocks(handle);
    FreeHandleRecord(r);
    guard.unlock();
    int result = close(fd);
    if (result == 0 && haveStat) {
      FileHookClose(id, static_cast<uint32_t>(st.st_mtime), static_cast<uint64_t>(st.st_size));
    }
    return result == 0 ? 0 : -1;
  }
  bool last;
  uint32_t id = 0;
  struct stat st;
  bool haveStat;
  int result = SharedCloseLocked(r, &last, &id, &st, &haveStat);
  int e = errno;
  guard.unlock();
  if (last && haveStat) FileHookClose(id, static_cast<uint32_t>(st.st_mtime), static_cast<uint64_t>(st.st_size));
  errno = e;
  return result == 0 ? 0 : -1;
}

namespace {

// The turn of one change of a shared file to call its hook (see SharedFile::hookTicket): waits for the changes
// made before it, and lets the next one go when it ends. The caller holds a handle of the file, so the file stays.
class HookTurn {
 public:
  HookTurn(SharedFile* sf, uint64_t ticket) : sf_(sf), lock_(sf->hookMutex) {
    sf_->hookTurnArrived.wait(lock_, [&] { return sf_->hookTurn == ticket; });
  }
  ~HookTurn() {
    sf_->hookTurn++;
    lock_.unlock();
    sf_->hookTurnArrived.notify_all();
  }
  HookTurn(const HookTurn&) = delete;
  HookTurn& operator=(const HookTurn&) = delete;

 private:
  SharedFile* sf_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

int64_t FileRead(FileHandle handle, void* buffer, uint64_t length) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  if (length > static_cast<uint64_t>(INT64_MAX)) length = static_cast<uint64_t>(INT64_MAX);
  if (r->state.load() == HandleState::kPrivate) {
    ssize_t n = read(r->fd, buffer, length);
    return n < 0 ? -1 : n;
  }
  uint64_t pos = r->position.load();
  ssize_t n = ReadShared(r->shared, buffer, length, pos);
  if (n < 0) return -1;
  r->position.store(pos + static_cast<uint64_t>(n));
  return n;
}

// The record of a handle that may change its file: null for an unknown handle, and (EACCES) on a replica for any
// handle but the replicator's own privileged ones.
static HandleRecord* ChangeableHandle(FileHandle handle) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return nullptr;
  if (FileLayerIsReplica() && !r->privileged) {
    errno = EACCES;
    return nullptr;
  }
  return r;
}

int64_t FileWrite(FileHandle handle, const void* buffer, uint64_t length) {
  HandleRecord* r = ChangeableHandle(handle);
  if (!r) return -1;
  bool priv = r->state.load() == HandleState::kPrivate;
  if (length > static_cast<uint64_t>(INT64_MAX)) length = static_cast<uint64_t>(INT64_MAX);
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  if (priv) {
    ssize_t n = write(r->fd, buffer, length);
    if (n < 0) return -1;
    if (n > 0 && r->repId != 0) {
      // The position after the write less its length is where it really went, also for an O_APPEND descriptor.
      off_t end = lseek(r->fd, 0, SEEK_CUR);
      if (end >= n) FileHookWrite(r->repId, static_cast<uint64_t>(end - n), static_cast<uint32_t>(n), data);
    }
    return n;
  }
  SharedFile* sf = r->shared;
  uint64_t pos, done = 0, ticket = 0;
  uint32_t id;
  {
    std::lock_guard<FileMutex> fileGuard(sf->mutex);
    pos = r->position.load();
    if (pos > static_cast<uint64_t>(INT64_MAX) - length) {
      errno = EFBIG;
      return -1;
    }
    ChangeWindow change(sf);
    while (done < length) {
      ssize_t n = pwrite(sf->fd, data + done, length - done, static_cast<off_t>(pos + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      done += static_cast<uint64_t>(n);
    }
    if (done == 0 && length > 0) return -1;
    UpdateHeaderCache(sf, pos, data, done);
    UpdateMirror(sf, pos, data, done);
    r->position.store(pos + done);
    id = sf->repId.load();
    if (id != 0) ticket = sf->hookTicket++;
  }
  if (id != 0) {
    HookTurn turn(sf, ticket);
    // The hook takes a 32-bit length: post very long writes in pieces.
    for (uint64_t posted = 0; posted < done;) {
      uint64_t piece = done - posted;
      if (piece > 0x40000000u) piece = 0x40000000u;
      FileHookWrite(id, pos + posted, static_cast<uint32_t>(piece), data + posted);
      posted += piece;
    }
  }
  return static_cast<int64_t>(done);
}

int64_t FileSeek(FileHandle handle, uint64_t offset, int whence) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  if (r->state.load() == HandleState::kPrivate) {
    off_t result = lseek(r->fd, static_cast<off_t>(offset), whence);
    return result < 0 ? -1 : result;
  }
  // The handle's own position, and the size as fstat sees it: no change of the file is waited for.
  SharedFile* sf = r->shared;
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(r->position.load()); break;
    case SEEK_END: {
      struct stat st;
      if (fstat(sf->fd, &st) != 0) return -1;
      base = st.st_size;
      break;
    }
    default: errno = EINVAL; return -1;
  }
  int64_t delta = static_cast<int64_t>(offset);
  int64_t target;
  if (__builtin_add_overflow(base, delta, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  r->position.store(static_cast<uint64_t>(target));
  return target;
}

int FileTruncate(FileHandle handle, uint64_t size) {
  HandleRecord* r = ChangeableHandle(handle);
  if (!r) return -1;
  bool priv = r->state.load() == HandleState::kPrivate;
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (priv) {
    if (ftruncate(r->fd, static_cast<off_t>(size)) != 0) return -1;
    FileHookTruncate(r->repId, size);
    return 0;
  }
  SharedFile* sf = r->shared;
  uint64_t ticket = 0;
  uint32_t id;
  {
    std::lock_guard<FileMutex> fileGuard(sf->mutex);
    ChangeWindow change(sf);
    if (ftruncate(sf->fd, static_cast<off_t>(size)) != 0) return -1;
    ClipHeaderCache(sf, size);
    ResizeMirror(sf, size);
    id = sf->repId.load();
    if (id != 0) ticket = sf->hookTicket++;
  }
  if (id != 0) {
    HookTurn turn(sf, ticket);
    FileHookTruncate(id, size);
  }
  return 0;
}

bool FileHeldElsewhere(FileHandle handle) {
  std::lock_guard<FileMutex> guard(TableMutex());
  HandleRecord* r = ResolveHandle(handle);
  return r && HeldElsewhere(r, r->state.load() == HandleState::kPrivate, false);
}

int FileEmptyUnlessHeld(FileHandle handle) {
  std::unique_lock<FileMutex> guard(TableMutex());
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  if (RefuseEmptying(r, r->state.load() == HandleState::kPrivate)) return -1;
  guard.unlock();
  return FileTruncate(handle, 0);
}

int FileDescriptor(FileHandle handle) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  return r->state.load() == HandleState::kPrivate ? r->fd : r->shared->fd;
}

bool FileIsShared(FileHandle handle) {
  HandleRecord* r = ResolveHandle(handle);
  return r && r->state.load() == HandleState::kShared;
}

int FileStat(FileHandle handle, struct stat* st) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  return fstat(r->state.load() == HandleState::kPrivate ? r->fd : r->shared->fd, st);
}

int FileControl(FileHandle handle, int command, long argument) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  if (r->state.load() == HandleState::kPrivate) return fcntl(r->fd, command, argument);
  std::lock_guard<FileMutex> fileGuard(r->shared->mutex);
  return fcntl(r->shared->fd, command, argument);
}

int FileSameFile(FileHandle a, FileHandle b) {
  HandleRecord* ra = ResolveHandle(a);
  HandleRecord* rb = ResolveHandle(b);
  if (!ra || !rb) return -1;
  bool sa = ra->state.load() == HandleState::kShared;
  bool sb = rb->state.load() == HandleState::kShared;
  if (sa != sb) return -1;
  if (sa) return ra->shared == rb->shared ? 0 : 1;
  struct stat x, y;
  if (fstat(ra->fd, &x) != 0 || fstat(rb->fd, &y) != 0) return -1;
  return x.st_ino == y.st_ino && x.st_dev == y.st_dev ? 0 : 1;
}

int FileGetInfo(FileHandle handle, RepFileInfo& info) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  if (r->state.load() == HandleState::kPrivate) return GetFileAttr(r->fd, info);
  std::lock_guard<FileMutex> fileGuard(r->shared->mutex);
  return GetFileAttr(r->shared->fd, info);
}

int FileChmod(FileHandle handle, const RepFileInfo& info) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r) return -1;
  if (r->state.load() == HandleState::kPrivate) return SetFileModeFromAttr(r->fd, info);
  std::lock_guard<FileMutex> fileGuard(r->shared->mutex);
  return SetFileModeFromAttr(r->shared->fd, info);
}

bool FileEnableMirror(FileHandle handle) {
  if (!g_headerCache.load()) return false;
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return false;
  SharedFile* sf = r->shared;
  std::lock_guard<FileMutex> fileGuard(sf->mutex);
  if (sf->mirror.load()) return true;
  if (sf->mirrorGivenUp) return false;
  struct stat st;
  if (fstat(sf->fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMirrorMaxBytes) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t capacity = size < 65536 ? 65536 : size;
  if (g_mirrorBytes.fetch_add(capacity) + capacity > kMirrorProcessBytes) {
    g_mirrorBytes.fetch_sub(capacity);
    return false;
  }
  uint8_t* m = static_cast<uint8_t*>(std::malloc(capacity));
  uint64_t got = 0;
  while (m && got < size) {
    ssize_t n = pread(sf->fd, m + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (!m || got != size) {
    std::free(m);
    g_mirrorBytes.fetch_sub(capacity);
    return false;
  }
  ChangeWindow change(sf);
  sf->mirrorCapacity = capacity;
  sf->mirrorValid.store(size);
  sf->mirror.store(m);
  return true;
}

const uint8_t* FileMirrorView(FileHandle handle, uint64_t offset, uint64_t* available, uint64_t* ticket) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return nullptr;
  SharedFile* sf = r->shared;
  const uint64_t seq = sf->changeSeq.load();
  if (seq & 1) return nullptr;
  uint8_t* m = sf->mirror.load();
  const uint64_t valid = sf->mirrorValid.load();
  if (!m || offset > valid) return nullptr;
  *available = valid - offset;
  *ticket = seq;
  return m + offset;
}

bool FileMirrorStillGood(FileHandle handle, uint64_t ticket) {
  HandleRecord* r = ResolveHandle(handle);
  return r && r->state.load() == HandleState::kShared && r->shared->changeSeq.load() == ticket;
}

void FileEnableHeaderCache(FileHandle handle, bool newFile) {
  if (!g_headerCache.load()) return;
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return;
  SharedFile* sf = r->shared;
  std::lock_guard<FileMutex> fileGuard(sf->mutex);
  if (sf->flags & kSharedHeaderCache) return;
  uint8_t* cache = static_cast<uint8_t*>(std::calloc(1, kHeaderCacheSize));
  if (!cache) return;
  sf->flags |= kSharedHeaderCache;
  ssize_t n = newFile ? 0 : pread(sf->fd, cache, kHeaderCacheSize, 0);
  if (n < 0) {
    // Reads go to the file.
    std::free(cache);
    return;
  }
  // A file shorter than the cache: the cache holds what the file has, and grows with the writes.
  ChangeWindow change(sf);
  sf->cacheValid.store(static_cast<uint32_t>(n));
  sf->headerCache.store(cache);
}

int FileUnlink(const char* path) {
  int result = unlink(path);
  int e = errno;
  if (result == 0 || e == ENOENT) FileHookDelete(path);
  errno = e;
  return result;
}

int FileCopy(const char* source, const char* destination) {
  if (!source || !*source) return 0;
  if (!destination || !*destination) {
    errno = EINVAL;
    return -1;
  }
  FileHandle in = FileOpenPath(source, O_RDONLY, 0666);
  if (!in) return -1;
  // The destination is not truncated before it is known to be another file than the source.
  FileHandle out = FileOpenPath(destination, O_RDWR | O_CREAT, 0666);
  if (!out) {
    int e = errno;
    FileClose(in);
    errno = e;
    return -1;
  }
  int result = 0;
  if (FileSameFile(in, out) == 0) {
    errno = EINVAL;
    result = -1;
  } else if (FileEmptyUnlessHeld(out) != 0) {
    result = -1;
  } else {
    static constexpr size_t kBlock = 4096;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(kBlock));
    if (!block) {
      errno = ENOMEM;
      result = -1;
    }
    while (block) {
      int64_t n = FileRead(in, block, kBlock);
      if (n < 0) {
        result = -1;
        break;
      }
      if (n == 0) break;
      if (FileWrite(out, block, static_cast<uint64_t>(n)) != n) {
        if (errno == 0) errno = ENOSPC;
        result = -1;
        break;
      }
    }
    std::free(block);
  }
  int e = errno;
  FileClose(out);
  FileClose(in);
  errno = e;
  return result;
}

int CloseFd(int fd) { return close(fd); }

int LockRange(FileHandle handle, uint64_t start, uint64_t length, bool exclusive) {
  if (length == 0) return 1;
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return 0;
  uint64_t last = length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
  uint32_t me = LockOwnerTask();
  SharedFile* sf = r->shared;
  std::lock_guard<FileMutex> fileGuard(sf->mutex);
  RangeWaiter* waiter = ArmedRangeWaiter();
  // Refused: a task that will wait for the range is woken by a release that overlaps it.
  auto refuse = [&] {
    if (waiter && !waiter->file) {
      waiter->file = sf;
      waiter->first = start;
      waiter->last = last;
      waiter->exclusive = exclusive;
      waiter->ownerTask = me;
      waiter->next = nullptr;
      RangeWaiter** tail = &sf->waiters;
      while (*tail) tail = &(*tail)->next;
      *tail = waiter;
    }
    return 0;
  };
  bool holdsOwn = false;
  for (RangeLock* l = sf->locks; l; l = l->next) {
    bool overlap = l->first <= last && start <= l->last;
    if (!overlap) continue;
    if ((exclusive && l->ownerTask != me) || (!exclusive && l->exclusive)) return refuse();
    holdsOwn |= l->ownerTask == me;
  }
  // A shared request that waits stands behind another task's waiting exclusive request, so that a stream of readers
  // never keeps a change out; a task that already holds part of the range is not held back by it.
  if (!exclusive && waiter && !holdsOwn) {
    for (RangeWaiter* w = sf->waiters; w; w = w->next)
      if (w->exclusive && w->ownerTask != me && w->first <= last && start <= w->last) return refuse();
  }
  RangeLock* l = TakeLockRecord();
  if (!l) return 0;
  l->owner = handle;
  l->ownerTask = me;
  l->first = start;
  l->last = last;
  l->exclusive = exclusive;
  l->next = sf->locks;
  sf->locks = l;
  if (CoversChangeByte(l)) {
    // Held before granted: a quiet reader that finds none held began before this grant and sees it counted.
    sf->changeByteHeld.fetch_add(1);
    sf->changeByteGrants.fetch_add(1);
  }
  return 1;
}

QuietReadTicket QuietReadBegin(FileHandle handle) {
  QuietReadTicket t;
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return t;
  SharedFile* sf = r->shared;
  t.grants = sf->changeByteGrants.load();
  t.open = sf->changeByteHeld.load() == 0;
  return t;
}

bool QuietReadAwait(FileHandle handle, int64_t nanos) {
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return false;
  SharedFile* sf = r->shared;
  return SpinUntil([sf] { return sf->changeByteHeld.load() == 0; }, SteadyNanos() + nanos);
}

LockWakeDeferral::LockWakeDeferral() { ++t_wakesDeferred; }

LockWakeDeferral::~LockWakeDeferral() {
  if (--t_wakesDeferred == 0) WakeMarkedWaiters();
}

bool QuietReadStillGood(FileHandle handle, const QuietReadTicket& ticket) {
  if (!ticket.open) return false;
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return false;
  SharedFile* sf = r->shared;
  return sf->changeByteHeld.load() == 0 && sf->changeByteGrants.load() == ticket.grants;
}

void UnregisterRangeWaiter(RangeWaiter* w, bool wakeBehind) {
  SharedFile* sf = w->file;
  if (!sf) return;
  {
    std::lock_guard<FileMutex> fileGuard(sf->mutex);
    for (RangeWaiter** link = &sf->waiters; *link; link = &(*link)->next) {
      if (*link == w) {
        *link = w->next;
        break;
      }
    }
    w->next = nullptr;
    w->file = nullptr;
    // The shared requests that stood behind a wait that ends try again.
    if (w->exclusive && wakeBehind) WakeRangeWaiters(sf, w->first, w->last);
  }
  WakeMarkedWaiters();
}

namespace {

int UnlockRangeOf(FileHandle handle, uint64_t start, uint64_t length) {
  if (length == 0) return 0;
  HandleRecord* r = ResolveHandle(handle);
  if (!r || r->state.load() != HandleState::kShared) return -1;
  uint64_t last = length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
  SharedFile* sf = r->shared;
  std::lock_guard<FileMutex> fileGuard(sf->mutex);
  std::lock_guard<FileMutex> listGuard(LockListMutex());
  RangeLock** link = &sf->locks;
  bool released = false;
  while (*link) {
    RangeLock* l = *link;
    if (!(l->owner == handle) || l->last < start || last < l->first) {
      link = &l->next;
      continue;
    }
    released = true;
    bool before = l->first < start;  // part of the lock in front of the range stays
    bool after = l->last > last;     // part behind it stays
    // A lock over the change byte whose part over the byte goes no longer counts as held.
    const bool dropsChangeByte = CoversChangeByte(l) && start <= kChangeLockByte && kChangeLockByte <= last;
    if (!before && !after) {
      *link = l->next;
      FreeLockRecord(l);
      if (dropsChangeByte) sf->changeByteHeld.fetch_sub(1);
      continue;
    }
    if (before && after) {
      RangeLock* piece = TakeLockRecord();
      if (!piece) {
        link = &l->next;  // no record: the lock stays whole
        continue;
      }
      if (dropsChangeByte) sf->changeByteHeld.fetch_sub(1);
      *piece = *l;
      piece->first = last + 1;
      l->last = start - 1;
      piece->next = l->next;
      l->next = piece;
      link = &piece->next;
      continue;
    }
    if (before) {
      l->last = start - 1;
    } else {
      l->first = last + 1;
    }
    if (dropsChangeByte) sf->changeByteHeld.fetch_sub(1);
    link = &l->next;
  }
  // Under the file mutex: a task whose request was refused before this release is woken.
  if (released) WakeRangeWaiters(sf, start, last);
  return 0;
}

}  // namespace

int UnlockRange(FileHandle handle, uint64_t start, uint64_t length) {
  int rc = UnlockRangeOf(handle, start, length);
  WakeMarkedWaiters();  // once the file mutex is free for the tasks woken
  return rc;
}

int SharedFileOpenHeld(const char* path, uint32_t, SharedFile** out) {
  TableMutex().lock();
  bool truncated;
  HandleRecord* r = SharedOpenLocked(path, FileLayerIsReplica() ? O_RDWR : O_RDONLY, 0666, &truncated);
  if (!r) {
    int e = errno;
    TableMutex().unlock();
    errno = e;
    return -1;
  }
  SharedFile* sf = r->shared;
  // The handle record goes straight back; the count stays as the receiver's use of the file. The receiver writes
  // through the descriptor: its hold is a change of the file.
  FreeHandleRecord(r);
  sf->mutex.lock();
  sf->changeSeq.fetch_add(1);
  GiveUpMirror(sf);  // what the receiver writes through the descriptor does not reach it
  if (out) *out = sf;
  return sf->fd;
}

void SharedFileReleaseHeld(SharedFile* sf) {
  if (!sf) return;
  sf->changeSeq.fetch_add(1);
  if (sf->handleCount < 2) {
    sf->mutex.unlock();
    ReleaseSharedFile(sf);
  } else {
    sf->handleCount--;
    sf->mutex.unlock();
  }
  TableMutex().unlock();
}

int SharedFileOpenFd(const char* path, uint32_t, FileHandle* out) {
  std::lock_guard<FileMutex> guard(TableMutex());
  bool truncated;
  HandleRecord* r = SharedOpenLocked(path, FileLayerIsReplica() ? O_RDWR : O_RDONLY, 0666, &truncated);
  if (!r) return -1;
  // The replication receiver's own handle: it writes the secondary's copy while clients may only read.
  r->privileged = true;
  if (out) *out = HandleOf(r);
  return r->shared->fd;
}

int SharedFileCloseFd(FileHandle handle) { return FileClose(handle); }

}  // namespace talfm
