// Sector layer of ISI files: sector transfers with their checks, the cached control area, free-sector
// allocation, byte-order conversion and the shared-file re-checks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fileio/file_info.h"
#include "fileio/task_context.h"
#include "fileio/transactions.h"
#include "index/isi_fd.h"
#include "index/isi_log.h"

namespace talfm {

namespace {

TaskContext* Ctx() { return CurrentTaskContext(); }
uint32_t Options() { return Ctx() ? Ctx()->OptionFlags : 0; }
bool TaskInTransaction() { return Ctx() && Ctx()->TxLevel != 0; }
int ExtendedNumber() {
  TaskContext* c = Ctx();
  return c && c->Callbacks.ErrnoPtr ? *c->Callbacks.ErrnoPtr : 0;
}
const char* ExtendedText() { return Ctx() ? Ctx()->ExtendedErrorText : ""; }
void SetLastOsError(int e) {
  if (Ctx()) Ctx()->LastOsError = static_cast<uint32_t>(e);
}
uint32_t LastOsError() { return Ctx() ? Ctx()->LastOsError : static_cast<uint32_t>(errno); }
void CountTraffic(int which) {
  if (Ctx()) Ctx()->TrafficCounters[which]++;
}
// I27 for a failed read inside a transaction whose error is a transaction error, else 0.
int TransactionReadError() {
  if (TaskInTransaction() && ExtendedNumber() > 100) return MakeError('I', 0x27);
  return 0;
}

enum ReadKind { kKindNone, kKindWin, kKindSiz, kKindFh, kKindLsk };

// Positions and reads Transfer/ReadSize at qLFA. Sector I/O goes through the transaction layer, so that a file
// that joined a transaction keeps its sector changes there (plain file I/O otherwise). Reopens the index file by
// name when its handle has gone bad.
int64_t SecRead(IsiFd& fd, ReadKind* kindOut) {
  ReadKind kind = kKindNone;
  uint32_t detail = 0;
  bool reopenFailed = false;
  int64_t n = -1;
  if (TxSeek(fd.IsiHandle, fd.qLFA, SEEK_SET) < 0) {
    if (errno == EBADF && !TaskInTransaction() && !(Options() & kOptNoReopen) && !fd.FileName.empty()) {
      int saved = errno;
      FileHandle fresh = FileOpen(fd.FileName.c_str(), O_RDWR, 0, 0666);
      if (fresh && FileSeek(fresh, fd.qLFA, SEEK_SET) >= 0) {
        FileHandle bad = fd.IsiHandle;
        fd.IsiHandle = fresh;
        IsiLogReportf(&fd, kIsiLogEntryWithDump,
                      "secread:     Bad File Handle = '0x%08x'....ISI file was REOPENED!\r\n", bad.slot());
      } else {
        if (fresh) FileClose(fresh);
        errno = saved;
        reopenFailed = true;
        kind = kKindFh;
      }
    } else {
      SetLastOsError(errno);
      kind = kKindLsk;
      detail = LastOsError();
    }
  }
  if (!reopenFailed) {
    n = TxRead(fd.IsiHandle, fd.Transfer, fd.ReadSize);
    if (n < 0) {
      SetLastOsError(errno);
      kind = kKindWin;
      detail = LastOsError();
    } else if (n != fd.ReadSize) {
      kind = kKindSiz;
      detail = static_cast<uint32_t>(n);
    }
  }
  if (kind != kKindNone) {
    static const char* const kWords[] = {"", "WIN", "SIZ", " FH", "LSK"};
    IsiSetExtendedText("SECRD:%08Xh %sERR:%Xh", static_cast<uint32_t>(fd.qLFA), kWords[kind], detail);
  }
  CountTraffic(kIsiSectorReads);
  *kindOut = kind;
  return n;
}

int64_t SectorReadRetry(IsiFd& fd, int64_t n) {
  int savedErrno = errno;
  int64_t size = TxSeek(fd.IsiHandle, 0, SEEK_END);
  int64_t result = n;
  if (size < 0 || static_cast<uint64_t>(size) < fd.qLFA + fd.SectorSize) {
    uint32_t savedOs = LastOsError();
    int savedNumber = ExtendedNumber();
    char savedText[sizeof(TaskContext::ExtendedErrorText)] = {};
    std::snprintf(savedText, sizeof savedText, "%s", ExtendedText());
    FileHandle fresh = fd.FileName.empty() ? FileHandle() : FileOpen(fd.FileName.c_str(), O_RDWR, 0, 0666);
    bool full = false;
    if (fresh && FileSeek(fresh, fd.qLFA, SEEK_SET) >= 0) {
      int64_t again = FileRead(fresh, fd.Transfer, fd.ReadSize);
      CountTraffic(kIsiSectorReads);
      if (again == fd.ReadSize) {
        FileClose(fd.IsiHandle);
        fd.IsiHandle = fresh;
        result = again;
        full = true;
      }
    }
    if (!full) {
      if (fresh) FileClose(fresh);
      SetLastOsError(static_cast<int>(savedOs));
      if (Ctx()) {
        if (Ctx()->Callbacks.ErrnoPtr) *Ctx()->Callbacks.ErrnoPtr = savedNumber;
        std::snprintf(Ctx()->ExtendedErrorText, sizeof Ctx()->ExtendedErrorText, "%s", savedText);
      }
    }
  } else {
    ReadKind kind;
    result = SecRead(fd, &kind);
  }
  if (result == fd.ReadSize) {
    errno = 0;
    if (Ctx()) Ctx()->ExtendedErrorText[0] = 0;
  } else {
    errno = savedErrno;
  }
  return result;
}

// Reads size bytes at lfa with read(into, want, at) until they are in, the file ends or a read fails: the bytes
// read, or -1 when the first read failed (the text and the traffic count kept).
template <typename Read>
int64_t ReadLoop(uint8_t* buffer, uint32_t size, uint64_t lfa, Read read) {
  uint32_t done = 0;
  while (done < size) {
    int64_t n = read(buffer + done, size - done, lfa + done);
    if (n < 0) {
      SetLastOsError(errno);
      IsiSetExtendedText("SECRD:%08Xh WINERR:%Xh", static_cast<uint32_t>(lfa), LastOsError());
      CountTraffic(kIsiSectorReads);
      return done ? done : -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  CountTraffic(kIsiSectorReads);
  if (done != size) IsiSetExtendedText("SECRD:%08Xh SIZERR:%Xh", static_cast<uint32_t>(lfa), done);
  return done;
}

// Reads size bytes at lfa straight from the file, past the file layer's header cache, so that changes made by
// another process are seen.
int64_t ReadFromFile(IsiFd& fd, uint8_t* buffer, uint32_t size, uint64_t lfa) {
  int os = FileDescriptor(fd.IsiHandle);
  if (os < 0 || TaskInTransaction()) {
    // Through the transaction layer, which sees the file's pieces; any offset (the change counter is a word).
    if (TxSeek(fd.IsiHandle, lfa, SEEK_SET) < 0) {
      SetLastOsError(errno);
      IsiSetExtendedText("SECRD:%08Xh LSKERR:%Xh", static_cast<uint32_t>(lfa), LastOsError());
      CountTraffic(kIsiSectorReads);
      return -1;
    }
    return ReadLoop(buffer, size, lfa, [&](uint8_t* into, uint32_t want, uint64_t) {
      return TxRead(fd.IsiHandle, into, want);
    });
  }
  return ReadLoop(buffer, size, lfa, [&](uint8_t* into, uint32_t want, uint64_t at) -> int64_t {
    ssize_t n;
    do {
      n = pread(os, into, want, static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    return n;
  });
}

// --- The sector cache ---

// Sectors owed to the file at most; the next write-back then writes them all.
constexpr size_t kDirtyLimit = 8192;
// Sectors written back in one transfer at most (the transfer size is a 16-bit count).
constexpr size_t kRunSectors = 64;

// The place (byte offset / 512) of a sector id; false for an id that is no sector boundary.
bool PlaceOf(const IsiFd& fd, uint32_t id, uint64_t* place) {
  uint64_t lfa = fd.SectorLfa(id);
  if (lfa % kIsiSectorSize != 0) return false;
  *place = lfa / kIsiSectorSize;
  return true;
}

// Sector writes of an exclusively open index wait in the cache for the next flush: nobody else reads the file
// before it. Not inside transactions (their writes belong to the transaction) and not for a file of the other byte
// order (its cached images are in host order).
bool WriteBack(const IsiFd& fd) {
  return (fd.OpenMode & kIsiModeExclusive) && !(fd.OpenMode & kIsiModeRead) && !TaskInTransaction() &&
         !fd.Swapped();
}

// Writes the cached sectors that the file does not hold yet, in ascending order, consecutive ones in one
// transfer. What reached the file stays cached as clean.
int WriteBackSectors(IsiFd& fd) {
  if (fd.SectorCache.DirtyCount() == 0) return 0;
  std::vector<uint64_t> places = fd.SectorCache.DirtyPlaces();
  std::vector<uint8_t> run;
  for (size_t i = 0; i < places.size();) {
    size_t j = i + 1;
    while (j < places.size() && places[j] == places[j - 1] + 1 && j - i < kRunSectors) ++j;
    run.resize((j - i) * kIsiSectorSize);
    for (size_t k = i; k < j; ++k)
      std::memcpy(run.data() + (k - i) * kIsiSectorSize, fd.SectorCache.Find(places[k]), kIsiSectorSize);
    fd.qLFA = places[i] * kIsiSectorSize;
    fd.Transfer = run.data();
    fd.WriteSize = static_cast<uint16_t>(run.size());
    if (SectorWrite(fd) != static_cast<int64_t>(run.size())) return kIsiWriteFailed;
    for (size_t k = i; k < j; ++k) fd.SectorCache.MarkClean(places[k]);
    i = j;
  }
  return 0;
}

// Empties the cache, after writing back what the file does not hold yet.
int DropCache(IsiFd& fd) {
  int r = WriteBackSectors(fd);
  fd.SectorCache.Clear();
  return r;
}

void ForgetCachedSectors(IsiFd& fd, uint64_t lfa, uint32_t size) {
  if (fd.SectorCache.empty() || size == 0) return;
  fd.SectorCache.Forget(lfa / kIsiSectorSize, (lfa + size - 1) / kIsiSectorSize);
}

// Keeps a tree sector image as the file holds it (outside transactions: their writes are not on disk yet).
void RememberSector(IsiFd& fd, uint32_t id, const uint8_t* image) {
  uint64_t place;
  if (TaskInTransaction() || !PlaceOf(fd, id, &place)) return;
  fd.SectorCache.Put(place, image, false, IsiGet16(image, kIsiSectorSize, kTreeLevel) > 0);
}

// Writes a buffer of WriteSize bytes at lfa. Cached copies of the sectors it covers are dropped.
int WriteAt(IsiFd& fd, const uint8_t* data, uint32_t size, uint64_t lfa) {
  ForgetCachedSectors(fd, lfa, size);
  fd.qLFA = lfa;
  fd.Transfer = const_cast<uint8_t*>(data);
  fd.WriteSize = static_cast<uint16_t>(size);
  return SectorWrite(fd) == static_cast<int64_t>(size) ? 0 : kIsiWriteFailed;
}

// Reads a sector at lfa: from the cache when it holds the place (its images are the file's bytes unless the file
// is of the other byte order), else from the file.
int ReadAt(IsiFd& fd, uint8_t* buffer, uint64_t lfa) {
  fd.qLFA = lfa;
  if (!fd.Swapped() && !TaskInTransaction() && lfa % kIsiSectorSize == 0) {
    if (const uint8_t* image = fd.SectorCache.Find(lfa / kIsiSectorSize)) {
      std::memcpy(buffer, image, kIsiSectorSize);
      return 0;
    }
  }
  fd.Transfer = buffer;
  fd.ReadSize = kIsiSectorSize;
  return SectorRead(fd) == kIsiSectorSize ? 0 : kIsiReadFailed;
}

// Tells a DDR sector, a free sector and a tree sector apart by their markers.
enum SectorShape { kShapeTree, kShapeFree, kShapeDdr };
SectorShape ShapeOf(const uint8_t* s) {
  if (s[kDdrMark1] == kDdrMark1Value && s[kDdrMark2] == kDdrMark2Value) return kShapeDdr;
  if (IsiGet32(s, kIsiSectorSize, 4) == kIsiFreeMarker && s[kTreeCount] == 0) return kShapeFree;
  return kShapeTree;
}

bool HasDdrList(IsiFd& fd) { return fd.H32(isih::kDDRSector) != kIsiEndLink; }

// Writes a sector image to disk at id, converted to the file's order when it is swapped.
int WriteImage(IsiFd& fd, const uint8_t* image, uint32_t id, SectorShape shape) {
  uint64_t place;
  if (shape == kShapeTree && WriteBack(fd) && PlaceOf(fd, id, &place)) {
    if (fd.SectorCache.DirtyCount() >= kDirtyLimit) {
      if (int r = WriteBackSectors(fd)) return r;
    }
    if (fd.SectorCache.Put(place, image, true, IsiGet16(image, kIsiSectorSize, kTreeLevel) > 0)) return 0;
  }
  int r;
  if (!fd.Swapped()) {
    r = WriteAt(fd, image, kIsiSectorSize, fd.SectorLfa(id));
  } else {
    uint8_t scratch[kIsiSectorSize];
    std::memcpy(scratch, image, sizeof scratch);
    if (shape == kShapeDdr) SwapDDRSectorBytes(scratch, false);
    else if (shape == kShapeFree) SwapFreeSectorBytes(scratch);
    else SwapTreeSectorBytes(scratch, fd.cbTotalKey, fd.cKeysPerSector);
    r = WriteAt(fd, scratch, kIsiSectorSize, fd.SectorLfa(id));
  }
  if (r == 0 && shape == kShapeTree) RememberSector(fd, id, image);
  return r;
}

// A failed sector read: I27 under a transaction error, else the log entry and -96.
int ReadFailure(IsiFd& fd, const char* who) {
  if (int tx = TransactionReadError()) return tx;
  IsiLogReportf(&fd, kIsiLogEntryWithDump, "%s: (I60)\r\n  LFA=0x%08x\r\n  Extended Error='%s'\r\n", who,
                static_cast<uint32_t>(fd.qLFA), ExtendedText());
  return kIsiReadFailed;
}

// The verify of a tree sector just read. A count beyond the sector's capacity is refused whether or not the log
// is on: nothing may index past the entries.
int VerifyTree(IsiFd& fd, const uint8_t* sector, const char* who, int errnoValue) {
  int check = 0;
  if (IsiLogEnabled()) check = IsiCheckSector(&fd, sector, fd.qLFA);
  else if (sector[kTreeCount] > fd.cKeysPerSector) check = 10;
  if (check == 0) return 0;
  IsiLogReportf(&fd, kIsiLogEntryWithDump, "%s: (Function)\r\n  Error='I58'\r\n  LFA=0x%08x  Verify Error: %d\r\n",
                who, static_cast<uint32_t>(fd.qLFA), check);
  char text[64];
  std::snprintf(text, sizeof text, "  Bad Data Offset=0x%.1x\r\n  Sector Data=\r\n", IsiLogBadOffset());
  IsiLogHexDump(&fd, text, sector, kIsiSectorSize);
  SetTaskErrno(errnoValue);
  return MakeError('I', 0x58);
}

// Another writer changed the index (or its state is to be read anew): nothing cached of it is kept.
void ResetPosition(IsiFd& fd) {
  // Only an exclusively open index holds writes back, and nobody else changes it: there is nothing to write here
  // but by a caller's mistake, and then it still reaches the file.
  DropCache(fd);
  fd.qCurrentSector = fd.RootId;
  std::memcpy(fd.TreeBuffer, fd.RootCache(), kIsiSectorSize);
  fd.NextSeqDRN = fd.H32(isih::kNextSeqDRN);
  fd.CurrentIndex = 1;
  fd.pStack = 0;
}

void ConvertControlFrom87(IsiFd& fd, const uint8_t* area, int64_t n) {
  uint16_t word = IsiGet16(area, kIsiControlSize, isi8::kVersion);
  bool swapped = word == 0x02FD || word == 0x01FE;
  bool lf = word == isi8::kVersionLf || word == 0x01FE;
  ConvertHeaderFrom87(area, fd.Control);
  uint16_t version = 0;
  if (word == isi8::kVersionCurrent || word == isi8::kVersionLf) version = kIsiVersion;
  else if (swapped) version = kIsiVersionSwapped;
  fd.SetH16(isih::kVersion, version);
  if (n > 512) std::memcpy(fd.RootCache(), area + 512, kIsiSectorSize);
  if (n > 1024) std::memcpy(fd.DdrCache(), area + 1024, kIsiSectorSize);
  if (fd.Swapped()) {
    SwapIsiHeaderBytes(fd.Control);
    if (n > 512) SwapTreeSectorBytes(fd.RootCache(), fd.cbTotalKey, fd.cKeysPerSector);
    if (n > 1024 && HasDdrList(fd)) SwapDDRSectorBytes(fd.DdrCache(), true);
  }
  if (lf) fd.Control[isih::kFlag1] = static_cast<uint8_t>((fd.Control[isih::kFlag1] & 0x3F) | 0x80);
  fd.Flags3 |= kIsiOldFormat;
}

// The control area in the file's order, for the writers of a swapped file.
void SwappedImages(IsiFd& fd, uint8_t* header, uint8_t* root, uint8_t* ddr) {
  std::memcpy(header, fd.Control, kIsiHeaderSize);
  bool ddrList = HasDdrList(fd);
  SwapIsiHeaderBytes(header);
  std::memcpy(root, fd.RootCache(), kIsiSectorSize);
  SwapTreeSectorBytes(root, fd.cbTotalKey, fd.cKeysPerSector);
  std::memcpy(ddr, fd.DdrCache(), kIsiSectorSize);
  if (ddrList) SwapDDRSectorBytes(ddr, false);
}

int WriteControlSectorsFor87(IsiFd& fd) {
  uint8_t header[kIsiHeaderSize], root[kIsiSectorSize], ddr[kIsiSectorSize];
  if (fd.Swapped()) {
    SwappedImages(fd, header, root, ddr);
  } else {
    std::memcpy(header, fd.Control, kIsiHeaderSize);
    std::memcpy(root, fd.RootCache(), kIsiSectorSize);
    std::memcpy(ddr, fd.DdrCache(), kIsiSectorSize);
  }
  uint8_t block[1536];
  ConvertHeaderTo87(header, block, fd.Swapped() ? 0x02FD : isi8::kVersionCurrent);
  uint32_t length = 512;
  uint8_t covers = kIsiHeaderDirty;
  if (fd.Flags1 & kIsiRootDirty) {
    std::memcpy(block + 512, root, kIsiSectorSize);
    length = 1024;
    covers |= kIsiRootDirty;
    if (fd.Flags1 & kIsiDdrDirty) {
      std::memcpy(block + 1024, ddr, kIsiSectorSize);
      length = 1536;
      covers |= kIsiDdrDirty;
    }
  }
  int r = WriteAt(fd, block, length, 0);
  if (r == 0) fd.Flags1 &= static_cast<uint8_t>(~covers);
  return r;
}

}  // namespace

void IsiSetExtendedText(const char* format, ...) {
  TaskContext* c = Ctx();
  if (!c) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(c->ExtendedErrorText, sizeof c->ExtendedErrorText, format, args);
  va_end(args);
}

bool IsiInTransaction(const DataFileDesc* d) { return d && (d->FlagsF & kFlagFJoined) && TaskInTransaction(); }
bool IsiFilepiLocked(const DataFileDesc* d) {
  return d && ((d->FlagsA & kFlagAUpdateLockFilepi) || (d->FlagsG & kFlagGLockByteFilepi));
}
bool IsiSharedUnlocked(const DataFileDesc* d) { return d && (d->OpenMode & kModeShared) && !IsiFilepiLocked(d); }

void IsiSetDerivedSizes(IsiFd& fd) {
  fd.cbKey = fd.H16(isih::kKeyLength);
  if (fd.cbKey > kIsiMaxKeyLength) fd.cbKey = kIsiMaxKeyLength;
  fd.cbTotalKey = IsiTotalKeySize(fd.cbKey);
  fd.cKeysPerSector = IsiKeysPerSector(fd.cbKey);
  if (fd.cKeysPerSector > 255) fd.cKeysPerSector = 255;
}

void IsiSetFixedIds(IsiFd& fd, bool afterCreate) {
  if (fd.NumberMode()) {
    fd.RootId = 2;
    fd.DdrId = 3;
  } else if (afterCreate && !fd.OldFormat()) {
    fd.RootId = 4;
    fd.DdrId = 516;
  } else {
    fd.RootId = 512;
    fd.DdrId = 1024;
  }
}

int64_t SectorRead(IsiFd& fd) {
  if (fd.qLFA % fd.SectorSize != 0) {
    IsiSetExtendedText("SECRD:%08Xh Invalid LFA!", static_cast<uint32_t>(fd.qLFA));
    SetTaskErrno(0);
    return -1;
  }
  ReadKind kind;
  int64_t n = SecRead(fd, &kind);
  if (n != fd.ReadSize && kind == kKindSiz && !(Options() & kOptNoReopen) && !TaskInTransaction()) {
    n = SectorReadRetry(fd, n);
  }
  return n;
}

int64_t SectorWrite(IsiFd& fd) {
  int64_t n = -1;
  if (TxSeek(fd.IsiHandle, fd.qLFA, SEEK_SET) >= 0) n = TxWrite(fd.IsiHandle, fd.Transfer, fd.WriteSize);
  if (n < 0) {
    SetLastOsError(errno);
    IsiSetExtendedText("SECWR:%08Xh WINERR:%Xh", static_cast<uint32_t>(fd.qLFA), LastOsError());
  } else if (n != fd.WriteSize) {
    IsiSetExtendedText("SECWR:%08Xh SIZERR:%Xh", static_cast<uint32_t>(fd.qLFA), static_cast<uint32_t>(n));
  }
  CountTraffic(kIsiSectorWrites);
  return n;
}

int ReadTreeSector(IsiFd& fd, uint32_t id) {
  if (id == fd.RootId) {
    std::memcpy(fd.TreeBuffer, fd.RootCache(), kIsiSectorSize);
    fd.qCurrentSector = id;
    return 0;
  }
  uint64_t place;
  if (TaskInTransaction()) {
    if (!fd.SectorCache.empty()) {
      if (int r = DropCache(fd)) return r;
    }
  } else if (const uint8_t* image = PlaceOf(fd, id, &place) ? fd.SectorCache.Find(place) : nullptr) {
    std::memcpy(fd.TreeBuffer, image, kIsiSectorSize);
    fd.qLFA = fd.SectorLfa(id);
    fd.qCurrentSector = id;
    return 0;
  }
  if (ReadAt(fd, fd.TreeBuffer, fd.SectorLfa(id)) != 0) return ReadFailure(fd, "ReadTreeSector");
  if (fd.Swapped()) SwapTreeSectorBytes(fd.TreeBuffer, fd.cbTotalKey, fd.cKeysPerSector);
  if (int v = VerifyTree(fd, fd.TreeBuffer, "ReadTreeSector", ENOTDIR)) return v;
  RememberSector(fd, id, fd.TreeBuffer);
  fd.qCurrentSector = id;
  return 0;
}

int ReadSector(IsiFd& fd, uint32_t id) {
  if (id == fd.RootId || fd.IsDdrHead(id)) {
    std::memcpy(fd.TreeBuffer, id == fd.RootId ? fd.RootCache() : fd.DdrCache(), kIsiSectorSize);
    fd.qCurrentSector = id;
    return 0;
  }
  if (ReadAt(fd, fd.TreeBuffer, fd.SectorLfa(id)) != 0) return ReadFailure(fd, "ReadSector");
  if (fd.Swapped()) SwapTreeSectorBytes(fd.TreeBuffer, fd.cbTotalKey, fd.cKeysPerSector);
  if (int v = VerifyTree(fd, fd.TreeBuffer, "ReadSector", EISDIR)) return v;
  fd.qCurrentSector = id;
  return 0;
}

int ReadExtraSector(IsiFd& fd, uint32_t id, int check) {
  if (id == fd.RootId || fd.IsDdrHead(id)) {
    std::memcpy(fd.ExtraBuffer, id == fd.RootId ? fd.RootCache() : fd.DdrCache(), kIsiSectorSize);
    return 0;
  }
  if (ReadAt(fd, fd.ExtraBuffer, fd.SectorLfa(id)) != 0) return ReadFailure(fd, "ReadExtraSector");
  if (check == 1) {
    if (fd.Swapped()) SwapDDRSectorBytes(fd.ExtraBuffer, true);
    if (!fd.OldFormat() &&
        (fd.ExtraBuffer[kDdrMark1] != kDdrMark1Value || fd.ExtraBuffer[kDdrMark2] != kDdrMark2Value)) {
      IsiLogReportf(&fd, kIsiLogEntryWithDump, "ReadExtraSector: (I37 Subcode 92)\r\n  LFA=0x%08x\r\n",
                    static_cast<uint32_t>(fd.qLFA));
      SetTaskErrno(ENOPROTOOPT);
      return kIsiBadMarker;
    }
    uint16_t count = IsiGet16(fd.ExtraBuffer, kIsiSectorSize, kDdrCount);
    if (count < 1 || count > kDdrMaxCount) {
      IsiLogReportf(&fd, kIsiLogEntryWithDump, "ReadExtraSector: (I65 Subcode 34)\r\n  LFA=0x%08x\r\n",
                    static_cast<uint32_t>(fd.qLFA));
      SetTaskErrno(ERANGE);
      return kIsiDdrCount;
    }
  } else if (check == 2) {
    if (fd.Swapped()) SwapTreeSectorBytes(fd.ExtraBuffer, fd.cbTotalKey, fd.cKeysPerSector);
    if (int v = VerifyTree(fd, fd.ExtraBuffer, "ReadExtraSector", EINVAL)) return v;
  } else if (fd.Swapped()) {
    SwapFreeSectorBytes(fd.ExtraBuffer);
  }
  return 0;
}

int ReadNewDDRSector(IsiFd& fd, uint32_t id) {
  if (ReadAt(fd, fd.DdrCache(), fd.SectorLfa(id)) != 0) return ReadFailure(fd, "ReadNewDDRSector");
  uint8_t* s = fd.DdrCache();
  if (fd.Swapped()) SwapDDRSectorBytes(s, true);
  if (!fd.OldFormat() && (s[kDdrMark1] != kDdrMark1Value || s[kDdrMark2] != kDdrMark2Value)) {
    IsiLogReportf(&fd, kIsiLogEntryWithDump, "ReadNewDDRSector: (I37 Subcode 93)\r\n  LFA=0x%08x\r\n",
                  static_cast<uint32_t>(fd.qLFA));
    SetTaskErrno(EPROTONOSUPPORT);
    return kIsiBadMarker;
  }
  uint16_t count = IsiGet16(s, kIsiSectorSize, kDdrCount);
  if (count < 1 || count > kDdrMaxCount) {
    IsiLogReportf(&fd, kIsiLogEntryWithDump, "ReadNewDDRSector: (I65 Subcode 32)\r\n  LFA=0x%08x\r\n",
                  static_cast<uint32_t>(fd.qLFA));
    SetTaskErrno(EPIPE);
    return kIsiDdrCount;
  }
  return 0;
}

int WriteTreeSector(IsiFd& fd, uint32_t id) {
  if (id == fd.RootId) {
    std::memcpy(fd.RootCache(), fd.TreeBuffer, kIsiSectorSize);
    fd.Flags1 |= kIsiRootDirty;
    return 0;
  }
  return WriteImage(fd, fd.TreeBuffer, id, kShapeTree);
}

int WriteSector(IsiFd& fd, uint32_t id) {
  if (id == fd.RootId || fd.IsDdrHead(id)) {
    bool root = id == fd.RootId;
    std::memcpy(root ? fd.RootCache() : fd.DdrCache(), fd.TreeBuffer, kIsiSectorSize);
    fd.Flags1 |= root ? kIsiRootDirty : kIsiDdrDirty;
    return 0;
  }
  return WriteImage(fd, fd.TreeBuffer, id, kShapeTree);
}

int WriteExtraSector(IsiFd& fd, uint32_t id) {
  if (id == fd.RootId || fd.IsDdrHead(id)) {
    bool root = id == fd.RootId;
    std::memcpy(root ? fd.RootCache() : fd.DdrCache(), fd.ExtraBuffer, kIsiSectorSize);
    fd.Flags1 |= root ? kIsiRootDirty : kIsiDdrDirty;
    return 0;
  }
  return WriteImage(fd, fd.ExtraBuffer, id, ShapeOf(fd.ExtraBuffer));
}

int WriteDDRSector(IsiFd& fd, uint32_t id) { return WriteImage(fd, fd.DdrCache(), id, kShapeDdr); }

int ReadControlSectors(DataFileDesc* dataDesc, IsiFd& fd, uint32_t size, uint32_t* got) {
  std::vector<uint8_t> area(size < kIsiControlSize ? kIsiControlSize : size, 0);
  fd.qLFA = 0;
  fd.Transfer = area.data();
  fd.ReadSize = static_cast<uint16_t>(size);
  int64_t n = SectorRead(fd);
  fd.Flags3 &= static_cast<uint8_t>(~kIsiOldFormat);
  if (dataDesc) dataDesc->FlagsF &= static_cast<uint8_t>(~kFlagFIndex8x);
  if (got) *got = n < 0 ? 0 : static_cast<uint32_t>(n);
  if (n == static_cast<int64_t>(size) && std::memcmp(area.data(), "TISI", 4) == 0) {
    std::memcpy(fd.Control, area.data(), kIsiControlSize);
    if (fd.Swapped()) {
      SwapIsiHeaderBytes(fd.Control);
      SwapTreeSectorBytes(fd.RootCache(), fd.cbTotalKey, fd.cKeysPerSector);
      if (size > 1024 && HasDdrList(fd)) SwapDDRSectorBytes(fd.DdrCache(), true);
    }
    return 0;
  }
  uint16_t word = IsiGet16(area.data(), area.size(), isi8::kVersion);
  bool word87 = word == 0xFD02 || word == 0x02FD || word == 0xFE01 || word == 0x01FE;
  if (n == static_cast<int64_t>(size) || (n == 1536 && word87)) {
    if (dataDesc) dataDesc->FlagsF |= kFlagFIndex8x;
    ConvertControlFrom87(fd, area.data(), n);
    return 0;
  }
  std::memset(fd.Control, 0, kIsiControlSize);
  if (n > 0) std::memcpy(fd.Control, area.data(), n < kIsiControlSize ? static_cast<size_t>(n) : kIsiControlSize);
  if (int tx = TransactionReadError()) return tx;
  char text[128];
  std::snprintf(text, sizeof text, "ReadControlSectors: (I60)\r\n  FD->qLFA=0x%08x\r\n  Extended Error='%s'\r\n",
                static_cast<uint32_t>(fd.qLFA), ExtendedText());
  IsiLogReportRead(&fd, text, kIsiLogEntryWithDump, 0, size);
  return kIsiReadFailed;
}

int ReadControlSectorsFor87(IsiFd& fd, uint32_t size, uint32_t* got) {
  if (size < 1024) {
    IsiLogReport(&fd, "ReadControlSectorsFor87: (I60)\r\n  Invalid read input read size!\r\n", kIsiLogEntryWithDump);
    return kIsiReadFailed;
  }
  uint32_t want = size >= 2048 ? 1536 : size >= 1536 ? 1024 : 512;
  uint8_t area[kIsiControlSize] = {};
  int64_t n = ReadFromFile(fd, area, want, 0);
  if (got) *got = n < 0 ? 0 : static_cast<uint32_t>(n);
  if (n != want) {
    if (int tx = TransactionReadError()) return tx;
    char text[128];
    std::snprintf(text, sizeof text, "ReadControlSectors: (I60)\r\n  FD->qLFA=0x%08x\r\n  Extended Error='%s'\r\n",
                  0u, ExtendedText());
    IsiLogReportRead(&fd, text, kIsiLogEntryWithDump, 0, want);
    return kIsiReadFailed;
  }
  ConvertControlFrom87(fd, area, n);
  return 0;
}

int RereadControlSectors(IsiFd& fd, uint32_t size, uint32_t* got) {
  if (fd.OldFormat()) return ReadControlSectorsFor87(fd, size, got);
  if (size > kIsiControlSize) size = kIsiControlSize;
  uint8_t area[kIsiControlSize];
  int64_t n = ReadFromFile(fd, area, size, 0);
  if (got) *got = n < 0 ? 0 : static_cast<uint32_t>(n);
  if (n != size) {
    if (int tx = TransactionReadError()) return tx;
    char text[128];
    std::snprintf(text, sizeof text, "ReadControlSectors: (I60)\r\n  FD->qLFA=0x%08x\r\n  Extended Error='%s'\r\n",
                  0u, ExtendedText());
    IsiLogReportRead(&fd, text, kIsiLogEntryWithDump, 0, size);
    return kIsiReadFailed;
  }
  std::memcpy(fd.Control, area, size);
  if (fd.Swapped()) {
    SwapIsiHeaderBytes(fd.Control);
    if (size > 1024) SwapTreeSectorBytes(fd.RootCache(), fd.cbTotalKey, fd.cKeysPerSector);
    if (size > 1536 && HasDdrList(fd)) SwapDDRSectorBytes(fd.DdrCache(), true);
  }
  return 0;
}

int WriteControlSectors(IsiFd& fd) {
  if (fd.OldFormat()) return WriteControlSectorsFor87(fd);
  uint8_t covers = kIsiHeaderDirty;
  uint32_t length = kIsiHeaderSize;
  if (fd.Flags1 & kIsiRootDirty) {
    covers |= kIsiRootDirty;
    length = 1536;
    if (fd.Flags1 & kIsiDdrDirty) {
      covers |= kIsiDdrDirty;
      length = kIsiControlSize;
    }
  }
  int r;
  if (!fd.Swapped()) {
    r = WriteAt(fd, fd.Control, length, 0);
  } else {
    uint8_t header[kIsiHeaderSize], root[kIsiSectorSize], ddr[kIsiSectorSize];
    SwappedImages(fd, header, root, ddr);
    r = WriteAt(fd, header, kIsiHeaderSize, 0);
    if (r == 0 && length > kIsiHeaderSize) r = WriteAt(fd, root, kIsiSectorSize, 1024);
    if (r == 0 && length > 1536) r = WriteAt(fd, ddr, kIsiSectorSize, 1536);
  }
  // The flags are cleared only for what reached the file.
  if (r == 0) fd.Flags1 &= static_cast<uint8_t>(~covers);
  return r;
}

int FlushRootSector(IsiFd& fd) {
  uint64_t place = fd.OldFormat() ? 512 : 1024;
  uint8_t block[1024];
  if (fd.Swapped()) {
    uint8_t header[kIsiHeaderSize];
    SwappedImages(fd, header, block, block + 512);
  } else {
    std::memcpy(block, fd.RootCache(), 1024);
  }
  bool withDdr = fd.Flags1 & kIsiDdrDirty;
  int r = WriteAt(fd, block, withDdr ? 1024 : 512, place);
  if (r == 0) fd.Flags1 &= static_cast<uint8_t>(~(kIsiRootDirty | (withDdr ? kIsiDdrDirty : 0)));
  return r;
}

int FlushDDRSector(IsiFd& fd) {
  uint64_t place = fd.OldFormat() ? 1024 : 1536;
  uint8_t block[kIsiSectorSize];
  std::memcpy(block, fd.DdrCache(), sizeof block);
  if (fd.Swapped() && HasDdrList(fd)) SwapDDRSectorBytes(block, false);
  int r = WriteAt(fd, block, kIsiSectorSize, place);
  if (r == 0) fd.Flags1 &= static_cast<uint8_t>(~kIsiDdrDirty);
  return r;
}

int IsamFlushBuffers(IsiFd& fd) {
  // The tree sectors first: the header and the root name them.
  if (int r = WriteBackSectors(fd)) return r;
  if (fd.Flags1 & kIsiHeaderDirty) {
    if (int r = WriteControlSectors(fd)) return r;
  }
  if (fd.Flags1 & kIsiRootDirty) {
    if (int r = FlushRootSector(fd)) return r;
  }
  if (fd.Flags1 & kIsiDdrDirty) {
    if (int r = FlushDDRSector(fd)) return r;
  }
  return 0;
}

namespace {

// The sector id of a file end (rounded up to a whole sector).
uint32_t EndId(IsiFd& fd, uint64_t end) {
  uint64_t aligned = (end + kIsiSectorSize - 1) / kIsiSectorSize * kIsiSectorSize;
  return static_cast<uint32_t>(fd.NumberMode() ? aligned / kIsiSectorSize : aligned);
}
uint32_t NextId(IsiFd& fd, uint32_t id, uint32_t sectors) {
  return fd.NumberMode() ? id + sectors : id + sectors * kIsiSectorSize;
}

int EofRefused(IsiFd& fd, const char* text, uint32_t endId) {
  IsiLogReport(&fd, text, kIsiLogEntryWithDump);
  IsiSetExtendedText("EofErr:%08Xh > %08Xh", fd.H32(isih::kEofSector), endId);
  SetTaskErrno(EMSGSIZE);
  return kIsiNoGrow;
}

int AllocateSectorBlock(IsiFd& fd) {
  thread_local std::vector<uint8_t> block;
  int64_t end = TxSeek(fd.IsiHandle, 0, SEEK_END);
  if (end < 0) {
    IsiLogReport(&fd, "AllocateSectorBlock: (Function.1.)\r\n", kIsiLogEntryWithDump);
    return kIsiNoGrow;
  }
  uint32_t first = EndId(fd, static_cast<uint64_t>(end));
  uint32_t eof = fd.H32(isih::kEofSector);
  if (eof != 0 && eof > first) return EofRefused(fd, "AllocateSectorBlock: (Function.2.)\r\n", first);
  // An 8.x file in number mode has its first free place at the DDR head's fixed id: that place stays unused.
  if (first == fd.RootId || fd.IsDdrHead(first)) first = NextId(fd, first, 1);
  if (block.empty()) block.assign(8 * kIsiSectorSize, 0);
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t* s = block.data() + i * kIsiSectorSize;
    IsiPut32(s, kIsiSectorSize, 0, i == 7 ? kIsiEndLink : NextId(fd, first, i + 1));
    IsiPut32(s, kIsiSectorSize, 4, kIsiFreeMarker);
    s[kTreeCount] = 0;
    if (fd.Swapped()) SwapFreeSectorBytes(s);
  }
  uint64_t lfa = fd.SectorLfa(first);
  if (WriteAt(fd, block.data(), 8 * kIsiSectorSize, lfa) != 0) return kIsiWriteFailed;
  fd.SetH32(isih::kFreeSector, first);
  fd.SetH32(isih::kEofSector, NextId(fd, first, 8));
  fd.Flags1 |= kIsiHeaderDirty;
  return 0;
}

}  // namespace

int64_t AllocateSector(IsiFd& fd) {
  if (fd.H32(isih::kFreeSector) == kIsiEndLink && (fd.Flags2 & kIsiPrealloc)) {
    if (int r = AllocateSectorBlock(fd)) return r;
  }
  uint32_t id;
  uint32_t head = fd.H32(isih::kFreeSector);
  if (head != kIsiEndLink) {
    if (int r = ReadExtraSector(fd, head, 0)) {
      IsiLogWrite(&fd, "AllocateSector: (Function.1.)\r\n", 0);
      return r;
    }
    if (IsiGet32(fd.ExtraBuffer, kIsiSectorSize, 4) != kIsiFreeMarker || head == fd.RootId || fd.IsDdrHead(head)) {
      IsiLogReport(&fd, "AllocateSector: (Function.2.)\r\n", kIsiLogEntryWithDump);
      IsiSetExtendedText("FreeErr:%08Xh", head);
      SetTaskErrno(EPROTOTYPE);
      return kIsiBadMarker;
    }
    fd.SetH32(isih::kFreeSector, IsiGet32(fd.ExtraBuffer, kIsiSectorSize, 0));
    id = head;
  } else {
    int64_t end = TxSeek(fd.IsiHandle, 0, SEEK_END);
    if (end < 0) {
      IsiLogReport(&fd, "AllocateSector: (Function.3.)\r\n", kIsiLogEntryWithDump);
      return kIsiNoGrow;
    }
    id = EndId(fd, static_cast<uint64_t>(end));
    uint32_t eof = fd.H32(isih::kEofSector);
    if (eof != 0 && eof > id) return EofRefused(fd, "AllocateSector: (Function.4.)\r\n", id);
    // An 8.x file in number mode has its first free place at the DDR head's fixed id: that place stays unused.
    if (id == fd.RootId || fd.IsDdrHead(id)) id = NextId(fd, id, 1);
    if (WriteAt(fd, fd.ExtraBuffer, kIsiSectorSize, fd.SectorLfa(id)) != 0) return kIsiWriteFailed;
    fd.SetH32(isih::kEofSector, NextId(fd, id, 1));
  }
  fd.Flags1 |= kIsiHeaderDirty;
  return id;
}

int DeallocateSector(IsiFd& fd, uint32_t id) {
  IsiPut32(fd.ExtraBuffer, kIsiSectorSize, 0, fd.H32(isih::kFreeSector));
  IsiPut32(fd.ExtraBuffer, kIsiSectorSize, 4, kIsiFreeMarker);
  fd.ExtraBuffer[kTreeCount] = 0;
  fd.ExtraBuffer[kDdrMark1] = 0;  // no longer a DDR sector
  // The chain names the sector only once it carries its link.
  if (int r = WriteImage(fd, fd.ExtraBuffer, id, kShapeFree)) return r;
  fd.SetH32(isih::kFreeSector, id);
  fd.Flags1 |= kIsiHeaderDirty;
  return 0;
}

void SwapIsiHeader(IsiFd&, uint8_t* header) { SwapIsiHeaderBytes(header); }
void SwapTreeSector(IsiFd& fd, uint8_t* sector) { SwapTreeSectorBytes(sector, fd.cbTotalKey, fd.cKeysPerSector); }
void SwapDDRSector(IsiFd& fd, uint8_t* sector, bool toHost) {
  if (HasDdrList(fd)) SwapDDRSectorBytes(sector, toHost);
}

int StackPush(IsiFd& fd, uint32_t id) {
  if (fd.pStack >= kIsiStackDepth) return kIsiStackFull;
  fd.qStack[fd.pStack++] = id;
  return 0;
}

int64_t StackPop(IsiFd& fd) {
  if (fd.pStack == 0) return kIsiStackEmpty;
  return fd.qStack[--fd.pStack];
}

void StackInsertBottom(IsiFd& fd, uint32_t id) {
  for (int i = kIsiStackDepth - 2; i >= 1; --i) fd.qStack[i + 1] = fd.qStack[i];
  fd.qStack[1] = id;
}

int IcheckOpen(IsiFd& fd, uint32_t size) {
  // Header and root both, when a read thrown away may have left either half-changed.
  if (fd.ControlSuspect && size < 1536) size = 1536;
  if (int r = RereadControlSectors(fd, size, nullptr)) {
    IsiLogWrite(&fd, "IcheckOpen: (Function.1.)\r\n", 0);
    return r;
  }
  if (fd.H32(isih::kSpinCntr) != fd.qSpinCntr || fd.ControlSuspect) {
    fd.ControlSuspect = false;
    ResetPosition(fd);
  }
  return 0;
}

int IcheckReread(IsiFd& fd) {
  fd.Flags1 &= static_cast<uint8_t>(~(kIsiHeaderDirty | kIsiRootDirty | kIsiDdrDirty));
  if (int r = RereadControlSectors(fd, kIsiControlSize, nullptr)) {
    IsiLogWrite(&fd, "IcheckReread: (Function.1.)\r\n", 0);
    return r;
  }
  fd.ControlSuspect = false;
  fd.qSpinCntr = fd.H32(isih::kSpinCntr);
  ResetPosition(fd);
  return 0;
}

void IsiDistrustReads(IsiFd& fd) {
  fd.ControlSuspect = true;
  DropCache(fd);
}

int IcheckSpin(IsiFd& fd) {
  uint8_t word[4];
  size_t off = fd.OldFormat() ? isi8::kSpinCntr : isih::kSpinCntr;
  if (ReadFromFile(fd, word, 4, off) != 4) {
    if (int tx = TransactionReadError()) return tx;
    return kIsiReadFailed;
  }
  uint32_t spin = IsiGet32(word, 4, 0);
  if (fd.Swapped()) spin = SwapU32(spin);
  fd.SetH32(isih::kSpinCntr, spin);
  if (spin == fd.qSpinCntr && !fd.ControlSuspect) return 0;
  if (int r = RereadControlSectors(fd, 1536, nullptr)) return r;
  fd.ControlSuspect = false;
  ResetPosition(fd);
  // The root comes with the control area: its count is checked as a tree sector's is when it is read.
  if (int v = VerifyTree(fd, fd.RootCache(), "IcheckSpin", ENOTDIR)) return v;
  return 0;
}

int IcheckOpenWrite(DataFileDesc* dataDesc, IsiFd& fd, uint32_t size) {
  if (IsiInTransaction(dataDesc) || IsiSharedUnlocked(dataDesc)) return IcheckOpen(fd, size);
  return 0;
}

int IcheckOpenRead(DataFileDesc* dataDesc, IsiFd& fd) {
  if (!dataDesc) return 0;
  if (IsiInTransaction(dataDesc) || (!(dataDesc->OpenMode & kModeExclusive) && !IsiFilepiLocked(dataDesc))) {
    return IcheckSpin(fd);
  }
  return 0;
}

}  // namespace talfm
