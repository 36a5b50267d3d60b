// The ISI diagnostic log.
#include "index/isi_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fileio/file_handle.h"
#include "fileio/task_context.h"
#include "fileio/transactions.h"
#include "index/isi_fd.h"

namespace talfm {

namespace {

// State of one thread's log. fileName outlives the close, and badOffset belongs to the last sector
// check that failed.
struct LogState {
  FileHandle handle;
  std::string directory;
  std::string fileName;
  bool initialised = false;
  uint32_t badOffset = 0;
};

thread_local LogState t_log;

// The task's error state, saved around the log's own file operations.
struct SavedErrorState {
  char text[sizeof(TaskContext::ExtendedErrorText)] = {};
  uint32_t lastOsError = 0;
  int number = 0;
  int savedErrno = 0;
  // Takes errno first, before any other call can change it. Without a task context, errno is the
  // only thing kept.
  SavedErrorState() {
    savedErrno = errno;
    if (TaskContext* c = CurrentTaskContext()) {
      std::memcpy(text, c->ExtendedErrorText, sizeof text);
      lastOsError = c->LastOsError;
      if (c->Callbacks.ErrnoPtr) number = *c->Callbacks.ErrnoPtr;
    }
  }
  // Puts errno back last, so that nothing done during the restore can disturb it.
  ~SavedErrorState() {
    if (TaskContext* c = CurrentTaskContext()) {
      std::memcpy(c->ExtendedErrorText, text, sizeof text);
      c->LastOsError = lastOsError;
      if (c->Callbacks.ErrnoPtr) *c->Callbacks.ErrnoPtr = number;
    }
    errno = savedErrno;
  }
};

void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf returns the length the full line would need, so a 600-character result is appended as
// the 511 characters that fit the buffer. A formatting error appends nothing.
void Appendf(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void AppendDescriptorDump(std::string& out, IsiFd& fd) {
  out += "                                Exclusive Share Read ShareNF\r\n";
  Appendf(out, "Open Mode                    =  %1x         %1x     %1x    %1x\r\n",
          (fd.OpenMode & kIsiModeExclusive) ? 1 : 0, (fd.OpenMode & kIsiModeShare) ? 1 : 0,
          (fd.OpenMode & kIsiModeRead) ? 1 : 0, (fd.OpenMode & kIsiModeShareNF) ? 1 : 0);
  Appendf(out, "qSpinCntr                    = '0x%08x'\r\n", fd.qSpinCntr);
  // Only the low 32 bits of the position are shown.
  Appendf(out, "qLFA                         = '0x%08x'\r\n", static_cast<uint32_t>(fd.qLFA));
  Appendf(out, "NextSeqDRN                   = '0x%08x\r\n", fd.NextSeqDRN);
  Appendf(out, "cbKey                        = '%d'\r\n", fd.cbKey);
  Appendf(out, "cbTotalKey                   = '%d'\r\n", fd.cbTotalKey);
  Appendf(out, "cKeysPerSector               = '%d'\r\n", fd.cKeysPerSector);
  Appendf(out, "cbTxtOpSize                  = '%d'\r\n", fd.cbTxtOpSize);
  Appendf(out, "pStack                       = '%d'\r\n", fd.pStack);
  for (int i = 0; i < kIsiStackShown; ++i) Appendf(out, "qStack[%02d]                   = '0x%08x'\r\n", i, fd.qStack[i]);
  Appendf(out, "Prev.qDataRecordNo           = '0x%08x'\r\n", fd.Prev.qDataRecordNo);
  Appendf(out, "Prev.qLessThanSector         = '0x%08x'\r\n", fd.Prev.qLessThanSector);
  Appendf(out, "Prev.duplicatID              = '0x%04x'\r\n", fd.Prev.duplicatID);
  Appendf(out, "Prev.cRecordLength           = '0x%04x'\r\n", fd.Prev.cRecordLength);
  // The key is printed with an explicit length, capped at the longest legal key so that a bad
  // cbKey cannot run past it.
  int keyLength = fd.cbKey <= kIsiMaxKeyLength ? fd.cbKey : kIsiMaxKeyLength;
  Appendf(out, "Prev.key                     = '%.*s'\r\n", keyLength, reinterpret_cast<const char*>(fd.Prev.key));
  Appendf(out, "NoDupKey                     = '%1x'\r\n", (fd.Flags1 & kIsiNoDupKey) ? 1 : 0);
  Appendf(out, "HeaderBuffer->TxtRecLen      = '%d'\r\n", fd.H16(isih::kTxtRecLen));
  Appendf(out, "HeaderBuffer->KeyLength      = '%d'\r\n", fd.H16(isih::kKeyLength));
  Appendf(out, "HeaderBuffer->I_Version      = '0x%04x'\r\n", fd.H16(isih::kVersion));
  Appendf(out, "HeaderBuffer->Flag1          = '0x%02x'\r\n", fd.Control[isih::kFlag1]);
  Appendf(out, "HeaderBuffer->Flag2          = '0x%02x'\r\n", fd.Control[isih::kFlag2]);
  Appendf(out, "HeaderBuffer->NextSeqDRN     = '0x%08x'\r\n", fd.H32(isih::kNextSeqDRN));
  Appendf(out, "HeaderBuffer->DDRSector      = '0x%08x'\r\n", fd.H32(isih::kDDRSector));
  Appendf(out, "HeaderBuffer->RootSector     = '0x%08x'\r\n", fd.H32(isih::kRootSector));
  Appendf(out, "HeaderBuffer->FreeSector     = '0x%08x'\r\n", fd.H32(isih::kFreeSector));
  Appendf(out, "HeaderBuffer->FirstMapSector = '0x%08x'\r\n", fd.H32(isih::kFirstMapSector));
  Appendf(out, "HeaderBuffer->SpinCntr       = '0x%08x'\r\n", fd.H32(isih::kSpinCntr));
  int64_t size = fd.IsiHandle ? TxSeek(fd.IsiHandle, 0, SEEK_END) : -1;
  Appendf(out, "ISI FILE SIZE                = '0x%08x'\r\n", static_cast<uint32_t>(size < 0 ? 0 : size));
}

// Depth of the calling thread's quiet scopes: what they would log is left out.
thread_local int t_quiet = 0;

// Text is dropped silently when no log is open or a quiet scope is active, and a failed write is
// not reported to the caller.
void Append(const std::string& text) {
  if (!t_log.handle || text.empty() || t_quiet > 0) return;
  // The log never grows past its cap: an entry that would pass it starts the file again from its beginning, as
  // the server log wraps to its first line.
  struct stat st;
  if (FileStat(t_log.handle, &st) == 0 && static_cast<uint64_t>(st.st_size) + text.size() > kIsiLogMaxBytes)
    FileTruncate(t_log.handle, 0);
  // One write per call: lines of several tasks never overwrite each other.
  FileWrite(t_log.handle, text.data(), text.size() < kIsiLogMaxBytes ? text.size() : kIsiLogMaxBytes);
}

}  // namespace

bool IsiLogEnabled() {
  TaskContext* c = CurrentTaskContext();
  return c && (c->OptionFlags & kOptIsiDiagnostics);
}

// Reads the directory from the environment. Without a value it stays empty, and the default log
// name is then relative to the current directory.
void IsiLogInit() {
  t_log.directory.clear();
  TaskContext* c = CurrentTaskContext();
  const char* value = c && c->Callbacks.GetEnv ? c->Callbacks.GetEnv("KOB_ISILOGPATH") : nullptr;
  if (value && *value) {
    t_log.directory = value;
    // The file name is joined on directly, so "/var/log" has to become "/var/log/".
    if (t_log.directory.back() != '/') t_log.directory += '/';
  }
  // Set even when no directory was found, so that IsiLogOpen does not look again.
  t_log.initialised = true;
}

// Replaces a log that is already open. The old one is closed first, so after a failed open the
// thread has no log at all.
int IsiLogOpen(const char* name) {
  SavedErrorState keep;
  if (t_log.handle) IsiLogClose(false);
  if (!t_log.initialised) IsiLogInit();
  std::string path;
  // A given name is used as it is, without the configured directory.
  if (name && *name) {
    path = name;
  } else {
    char file[32];
    // At least four hex digits of the process id: 26 gives "001a.log", 70000 gives "11170.log".
    // Threads of one process thus share the default file, each through its own handle.
    std::snprintf(file, sizeof file, "%4.4x.log", static_cast<unsigned>(getpid()));
    path = t_log.directory + file;
  }
  // Never through a symbolic link: the log's name is fixed and lies in a directory others may write to.
  FileHandle h = PrivateFileOpen(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (!h) return -1;
  t_log.handle = h;
  t_log.fileName = path;
  return 0;
}

int IsiLogOpenIfEnabled(const char* name) {
  if (!IsiLogEnabled()) return -1;
  return IsiLogOpen(name);
}

// With keepErrorState false, the error state left by the close stays visible to the caller.
// IsiLogOpen can pass false because it holds its own saved state.
void IsiLogClose(bool keepErrorState) {
  if (!t_log.handle) return;
  if (keepErrorState) {
    SavedErrorState keep;
    FileClose(t_log.handle);
  } else {
    FileClose(t_log.handle);
  }
  // The empty handle makes a second close do nothing and lets IsiLogReport open the log anew.
  t_log.handle = FileHandle();
}

// Without kIsiLogNewEntry only the text is appended, which continues the entry before it; the
// heading and the descriptor dump belong to new entries. A result of 0 means that a log was open,
// not that the text reached the file.
int IsiLogWrite(IsiFd* fd, const char* text, int mode) {
  if (!t_log.handle) return -1;
  SavedErrorState keep;
  std::string out;
  if (mode & kIsiLogNewEntry) {
    out += "=============================================================\r\n";
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // tm_mon counts from 0 and the year is cut to two digits: 5 March 2024 prints as 3-5-24.
    Appendf(out, "Date: %d-%d-%02d  Time: %.2d:%.2d:%.2d\r\n", local.tm_mon + 1, local.tm_mday, local.tm_year % 100,
            local.tm_hour, local.tm_min, local.tm_sec);
    Appendf(out, "Process ID                   = '0x%08x'\r\n", static_cast<unsigned>(getpid()));
    if (fd) {
      Appendf(out, "FileName                     = '%s'\r\n", fd->FileName.c_str());
      if (mode & kIsiLogCopyLine) out += "Copy of ISI FILE             = 'Not Copied!'\r\n";
      Appendf(out, "IsiHandle                    = '0x%08x'\r\n", fd->IsiHandle.slot());
    }
  }
  if (fd && (mode & kIsiLogNewEntry) && !(mode & kIsiLogNoDump)) AppendDescriptorDump(out, *fd);
  if (text) out += text;
  // The entry is gathered in one string so that it goes out in a single write and stays together.
  Append(out);
  return 0;
}

// A counter rather than a flag, so that the end of an inner scope does not switch logging back on
// inside an outer one. It counts per thread, so a scope must end on the thread that began it.
IsiLogQuietScope::IsiLogQuietScope() { ++t_quiet; }
IsiLogQuietScope::~IsiLogQuietScope() { --t_quiet; }

// Opens the default log on first use. The quiet test comes before the open, so a quiet scope does
// not create a file.
int IsiLogReport(IsiFd* fd, const char* text, int mode) {
  if (!IsiLogEnabled() || t_quiet > 0) return -1;
  if (!t_log.handle && IsiLogOpen(nullptr) != 0) return -1;
  return IsiLogWrite(fd, text, mode);
}

// The position is stored in the descriptor even when diagnostics are off, and the dump then shows
// it as qLFA.
int IsiLogReportRead(IsiFd* fd, const char* text, int mode, uint64_t lfa, uint32_t) {
  if (fd) fd->qLFA = lfa;
  return IsiLogReport(fd, text, mode);
}

// Sixteen bytes a line, in hex and then as characters. A short last line is not padded, so its
// character column starts further left. Zero length writes just the text.
int IsiLogHexDump(IsiFd* fd, const char* text, const uint8_t* data, size_t length) {
  if (!t_log.handle) return -1;
  SavedErrorState keep;
  std::string out = text ? text : "";
  for (size_t line = 0; line < length; line += 16) {
    size_t n = length - line < 16 ? length - line : 16;
    for (size_t i = 0; i < n; ++i) {
      Appendf(out, "%02x ", data[line + i]);
      if (i == 7) out += "  ";
    }
    out += "  ";
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = data[line + i];
      // Control characters and the space show as a dot; bytes from 33 up go out unchanged.
      out += b > 32 ? static_cast<char>(b) : '.';
    }
    out += "\r\n";
  }
  (void)fd;
  Append(out);
  return 0;
}

// Writes only to a log already open, whether or not diagnostics are enabled. Text beyond 1023
// characters is cut.
int IsiLogWritef(IsiFd* fd, int mode, const char* format, ...) {
  if (!t_log.handle) return -1;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return IsiLogWrite(fd, text, mode);
}

// Unlike IsiLogWritef this needs no open log, as IsiLogReport opens one. The option is tested
// first to spare the formatting.
int IsiLogReportf(IsiFd* fd, int mode, const char* format, ...) {
  if (!IsiLogEnabled()) return -1;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return IsiLogReport(fd, text, mode);
}

// Tests a host-order tree sector against the descriptor and the file size. The result is 0 when it
// passes or diagnostics are off, else the number of the first test that failed, with the offending
// offset kept for IsiLogBadOffset.
int IsiCheckSector(IsiFd* fd, const uint8_t* s, uint64_t lfa) {
  if (!IsiLogEnabled() || !fd) return 0;
  SavedErrorState keep;
  // The size the engine sees: inside a transaction sectors not yet on disk are part of the file.
  int64_t end = TxSeek(fd->IsiHandle, 0, SEEK_END);
  uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  // In number mode a link is a sector number, so 3 means byte 1536; otherwise it is the byte
  // position itself.
  auto sectorPos = [&](uint32_t id) { return fd->NumberMode() ? static_cast<uint64_t>(id) * kIsiSectorSize : id; };
  bool fixed = !(fd->Control[isih::kFlag1] & kIsiF1Variable);
  // Takes whichever of the descriptor's and the header's value is ahead, as the lower one could
  // refuse a valid entry.
  uint32_t nextSeq = fd->NextSeqDRN > fd->H32(isih::kNextSeqDRN) ? fd->NextSeqDRN : fd->H32(isih::kNextSeqDRN);
  // TreeSector wants a writable pointer, but only its getters are used here.
  TreeSector t(const_cast<uint8_t*>(s), fd->cbTotalKey);
  auto fail = [&](int check, uint32_t offset) {
    t_log.badOffset = offset;
    return check;
  };
  uint8_t count = t.Count();
  // The place directly behind the header, 512 bytes in the old form and 1024 otherwise. Only the
  // sector there may be empty.
  uint64_t rootPlace = fd->OldFormat() ? 512 : 1024;
  // Must come first: it bounds the loop below to entries that fit the sector.
  if (count > fd->cKeysPerSector) return fail(10, kTreeCount);
  if (count == 0 && lfa != rootPlace) return fail(11, kTreeCount);
  uint32_t greater = t.Greater();
  // A link of 0 means no child, so it is exempt from the range and alignment tests.
  if (greater != 0 && sectorPos(greater) >= size) return fail(15, kTreeGreater);
  if (greater != 0 && sectorPos(greater) % kIsiSectorSize != 0) return fail(16, kTreeGreater);
  for (int i = 0; i < count; ++i) {
    uint32_t off = static_cast<uint32_t>(t.EntryOffset(i));
    uint32_t drn = t.Drn(i);
    uint64_t recordPos = fd->NumberMode() ? static_cast<uint64_t>(drn) * fd->cbTxtOpSize : drn;
    if (drn > nextSeq) return fail(20, off);
    // Matters for byte positions only, since in number mode the product is a multiple by
    // construction. With 82-byte records, 164 passes and 165 fails.
    if (fixed && fd->cbTxtOpSize && recordPos % fd->cbTxtOpSize != 0) return fail(21, off);
    uint32_t less = t.Less(i);
    if (less != 0 && sectorPos(less) >= size) return fail(22, off + 4);
    if (less != 0 && sectorPos(less) % kIsiSectorSize != 0) return fail(23, off + 4);
    if ((fd->Flags1 & kIsiNoDupKey) && t.Dup(i) != 0) return fail(24, off + 8);
    if (fd->cbTxtOpSize && t.RecLen(i) > fd->cbTxtOpSize) return fail(25, off + 10);
    // Variable records may be shorter than cbTxtOpSize, fixed ones must match it exactly.
    if (fixed && fd->cbTxtOpSize && t.RecLen(i) != fd->cbTxtOpSize) return fail(26, off + 10);
  }
  return 0;
}

// Meaningful only after IsiCheckSector returned nonzero on this thread; a passing check does not
// reset it.
uint32_t IsiLogBadOffset() { return t_log.badOffset; }

// The pointer refers to this thread's stored name, so copy it before the next IsiLogOpen replaces
// that.
const char* IsiLogFileName() { return t_log.fileName.c_str(); }

}  // namespace talfm
