/*
 * Carries out client requests on whole files, turning raw client text into a result word or a
 * record length. Names are copied and completed first, and the lower file functions then work on
 * the resolved path. Requests on an open file start from its descriptor, and index details come
 * through hooks that may not be installed. Failures leave the file's name or descriptor in the
 * task state for the error report. The directory functions share the task's lower-case flag, and
 * the text items share its name buffer, so a later answer overwrites an earlier one.
 */
#include "fileio/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fileio/bytes.h"
#include "fileio/file_change_hooks.h"
#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_locks.h"
#include "fileio/file_names.h"
#include "fileio/index_info_hooks.h"
#include "fileio/record_locks.h"
#include "fileio/task_context.h"
#include "fileio/text_records.h"
#include "fileio/txt_open.h"

namespace talfm {

namespace {

constexpr ErrorCode kErrReadFailed = MakeError('I', 0x00);
constexpr ErrorCode kErrBadName = MakeError('I', 0x11);
constexpr ErrorCode kErrNotFound = MakeError('I', 0x30);
constexpr ErrorCode kErrBusy = MakeError('I', 0x31);
constexpr ErrorCode kErrCopy = MakeError('I', 0x72);

constexpr size_t kCompletedNameSize = 1000;
// The limit includes the ending zero, so a text item has at most 999 characters.
constexpr size_t kInfoTextLimit = 1000;

// The task's error report names a file of which only the text is known.
void ReportName(const char* text) {
  SetErrorFileName(nullptr, text, true);
  if (FileHandlerState* state = CurrentFileHandlerState()) state->ErrorDesc = nullptr;
}

void ReportDesc(DataFileDesc* desc) {
  SetErrorFileName(desc, nullptr);
  if (FileHandlerState* state = CurrentFileHandlerState()) state->ErrorDesc = desc;
}

// EraseFile uses this when nothing was removed and the flags ask for no error: it returns 0 with
// this byte set.
void SetEndCondition() {
  if (FileHandlerState* state = CurrentFileHandlerState()) state->ConditionBytes[3] = 1;
}

// Without a task state names keep their case, and so they do under kLowerCaseSuspended, which
// DirectoryCommand sets for one call.
bool LowerCaseOn() {
  FileHandlerState* state = CurrentFileHandlerState();
  return state && state->LowerCaseNames == kLowerCaseOn;
}

// Only the ASCII capitals change, so bytes of 0x80 and above and the length of the text stay as
// they are.
void LowerCaseText(char* s) {
  for (; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
  }
}

// Names that start with "./" or "../" count as absolute too, which keeps DirectoryLookup from
// trying them along the search path.
bool IsAbsoluteName(const char* name) {
  return name[0] == '/' || std::strncmp(name, "./", 2) == 0 || std::strncmp(name, "../", 3) == 0;
}

// Copies the client's text up to its first control character into out (size bytes): false when it does not fit.
bool CopyClientText(const char* text, char* out, size_t size) {
  if (!text) return false;
  size_t n = 0;
  // The comparison is unsigned because a plain char may be signed: bytes of 0x80 and above would
  // then be negative and end the name like control characters.
  while (text[n] && static_cast<unsigned char>(text[n]) >= 32) {
    // One byte is kept for the ending zero: with size 8, seven characters fit and an eighth gives
    // false.
    if (n + 1 >= size) return false;
    out[n] = text[n];
    ++n;
  }
  out[n] = 0;
  return true;
}

// Normalises and completes a client name (no default extension): false when it cannot be completed.
bool CompleteClientName(const char* clientName, char* path, size_t size) {
  char work[kNameLimit];
  if (!CopyClientText(clientName, work, sizeof work)) return false;
  NormalizeSlashes(work);
  return CompleteFileName(work, nullptr, kNameNoDefaultExtension, path, size) != 0;
}

// Bounded writer of the directory entry record.
class RecordWriter {
 public:
  RecordWriter(uint8_t* buffer, size_t size) : out_(buffer, size) {}
  // The position moves on even when a byte does not fit, but ok_ then stays false, so a later
  // success cannot hide the gap.
  void Byte(uint8_t v) {
    ok_ = ok_ && out_.PutU8(at_, v);
    ++at_;
  }
  // The highest byte goes first: 0x0102 in 4 bytes is written as 00 00 01 02.
  void BigEndian(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The length goes in front as a single byte, hence the cut: a 300-byte name is written as 255
  // and its first 255 bytes.
  void Text(const std::string& text) {
    size_t n = text.size() > kDirTextFieldLimit ? kDirTextFieldLimit : text.size();
    Byte(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) Byte(static_cast<uint8_t>(text[i]));
  }
  bool ok() const { return ok_; }
  size_t length() const { return at_; }

 private:
  MutableByteView out_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Local time as 14 digits, for example 20240305070809 for 5 March 2024, 07:08:09.
std::string ModificationStamp(time_t when) {
  struct tm parts;
  // Cleared first, so that a time that cannot be converted does not print whatever was on the
  // stack.
  std::memset(&parts, 0, sizeof parts);
  localtime_r(&when, &parts);
  int year = parts.tm_year + 1900;
  // The year is held to four digits because BuildEntryRecord copies exactly 14 characters and
  // writes 14 as the length.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

// Fields come in a fixed order, each behind a length byte, and a field not asked for is a single
// 0, so a reader can walk the record without knowing the flags. With kDirSize and kDirName,
// "a.txt" takes 9 bytes for the size, 1 for no time, 6 for the name, 4 for the other empty fields
// and 4 closing zeros: 24 bytes.
int BuildEntryRecord(const std::string& directory, const std::string& name, const struct stat& st, uint8_t* buffer,
                     size_t size, uint32_t flags) {
  std::string shownName = name;
  std::string shownDirectory = directory;
  // Only the copies shown in the record are lower-cased; the caller has already found the file
  // under its real name.
  if (LowerCaseOn()) {
    LowerCaseText(shownName.data());
    LowerCaseText(shownDirectory.data());
  }
  RecordWriter w(buffer, size);
  if (flags & kDirSize) {
    w.Byte(8);
    w.BigEndian(static_cast<uint64_t>(st.st_size), 8);
  } else {
    w.Byte(0);
  }
  if (flags & kDirTime) {
    std::string stamp = ModificationStamp(st.st_mtime);
    w.Byte(14);
    for (size_t i = 0; i < 14; ++i) w.Byte(static_cast<uint8_t>(stamp[i]));
  } else {
    w.Byte(0);
  }
  if (flags & kDirName) w.Text(shownName); else w.Byte(0);
  // The second name needs both name flags, while the second directory below needs only its own.
  if ((flags & kDirName) && (flags & kDirNameAgain)) w.Text(shownName); else w.Byte(0);
  if (flags & kDirMode) {
    w.Byte(4);
    w.BigEndian(static_cast<uint32_t>(st.st_mode), 4);
  } else {
    w.Byte(0);
  }
  if (flags & kDirDirectory) w.Text(shownDirectory); else w.Byte(0);
  if (flags & kDirDirectoryAgain) w.Text(shownDirectory); else w.Byte(0);
  w.BigEndian(0, 4);
  // After an overrun the length also counts bytes that were never stored, so -1 is returned in its
  // place.
  return w.ok() ? static_cast<int>(w.length()) : -1;
}

// The completed path is tried first and the search path only after a miss. A bad name gives the
// negated error code, -0x4911 or -18705, which callers can tell from the -1 for nothing found.
int DirectoryLookup(const char* pattern, uint8_t* buffer, size_t size, uint32_t flags) {
  char path[kCompletedNameSize];
  if (!CompleteClientName(pattern, path, sizeof path)) {
    ReportName(pattern);
    return -static_cast<int>(kErrBadName);
  }
  // The pattern is lower-cased as well, and the match respects case, so its letters then fit only
  // lower-case letters in entry names.
  if (LowerCaseOn()) LowerCaseText(path);
  int result = ListDirectory(path, buffer, size, flags);
  if (result != -1) return result;
  // After a miss the task keeps the completed path, cut to kPathBufferShown bytes; the ending zero
  // needs one byte more than that.
  if (TaskContext* context = CurrentTaskContext()) {
    size_t n = std::strlen(path);
    if (n > kPathBufferShown) n = kPathBufferShown;
    std::memcpy(context->PathBuffer, path, n);
    context->PathBuffer[n] = 0;
  }
  FileHandlerState* state = CurrentFileHandlerState();
  if (IsAbsoluteName(path) || !state || !state->SearchPath) return -1;
  char candidate[kNameLimit];
  result = -1;
  // The callback keeps the last result and returns true as soon as a lookup gives something other
  // than -1.
  WalkSearchPath(state->SearchPath, path, candidate, [&](const char* name) {
    result = ListDirectory(name, buffer, size, flags);
    return result != -1;
  });
  return result;
}

// Reads the ISI control area of the descriptor through the index hooks: false when there is none.
bool IsiArea(DataFileDesc* desc, bool reread, uint8_t* area) {
  if ((desc->FlagsC & kFlagCKindMask) != kFlagCKindIsi || !desc->IndexDesc) return false;
  // Without the hook there is no area to read, and callers treat that like a file without an
  // index. The area's contents count only when the result is true.
  IndexInfoHooks hooks = GetIndexInfoHooks();
  if (!hooks.IsiControlArea) return false;
  return hooks.IsiControlArea(desc, reread, area, kIsiControlAreaBytes) == 0;
}

uint32_t HeaderU32(const uint8_t* area, size_t offset) {
  uint32_t v = 0;
  ByteView(area, kIsiHeaderBytes).GetU32(offset, v);
  return v;
}

// The view spans the whole control area, not just the header as in HeaderU32, because
// kRootLevelOffset lies behind the header.
uint16_t AreaU16(const uint8_t* area, size_t offset) {
  uint16_t v = 0;
  ByteView(area, kIsiControlAreaBytes).GetU16(offset, v);
  return v;
}

constexpr size_t kRootLevelOffset = kIsiHeaderBytes + 506;
constexpr size_t kHeaderNameOffset = 240;
constexpr size_t kHeaderNameBytes = 255;
constexpr size_t kHeaderTextOffset = 496;

// An index that the hook marks as old does not report its stored version: 0xFC03 becomes 0xFD02,
// and other values become 0x02FD, the same two bytes swapped. Without the hook, or when it gives 0
// or less, the stored version is used.
uint16_t SummaryVersion(const DataFileDesc* desc, const uint8_t* area) {
  uint16_t version = AreaU16(area, 4);
  IndexInfoHooks hooks = GetIndexInfoHooks();
  int bits = hooks.IndexFormatBits ? hooks.IndexFormatBits(desc) : 0;
  if (bits > 0 && (bits & kIndexFormatOld)) return version == 0xFC03 ? 0xFD02 : 0x02FD;
  return version;
}

// The search stops at the header's end, since a text that fills the space has no ending zero.
size_t HeaderTextLength(const uint8_t* area) {
  return strnlen(reinterpret_cast<const char*>(area + kHeaderTextOffset), kIsiHeaderBytes - kHeaderTextOffset);
}

// Items 309 (full) and 316 (short) into the name buffer: the word for the reply.
uint32_t BuildSummary(DataFileDesc* desc, const uint8_t* area, bool full, char* nameBuffer) {
  size_t textLength = HeaderTextLength(area);
  // Both items report the length of the full layout: 288 bytes, the text and a zero. A 10-byte
  // text gives 299; in the short layout its zero is at byte 286, and bytes 287 to 298 are zero
  // padding.
  uint32_t word = static_cast<uint32_t>(289 + textLength);
  size_t textAt = full ? 288 : 276;
  MutableByteView out(reinterpret_cast<uint8_t*>(nameBuffer), kInfoTextLimit);
  // Every byte the reply carries is set, so that nothing of an earlier answer goes out again.
  std::memset(nameBuffer, 0, word);
  uint16_t version = SummaryVersion(desc, area);
  size_t at = 0;
  out.PutU32(at, HeaderU32(area, 44));
  out.PutU32(at + 4, HeaderU32(area, 48));
  at += 8;
  if (full) {
    out.PutU32(at, HeaderU32(area, 32));
    out.PutU32(at + 4, AreaU16(area, kRootLevelOffset));
    out.PutU32(at + 8, HeaderU32(area, 12));
    at += 12;
  }
  // From here both layouts hold the same fields, starting at 20 in the full one and 8 in the short
  // one. The name begins 12 bytes on and takes 255, so it ends at 286 or 274, and the cleared byte
  // after it closes it before the text.
  out.PutU16(at, version);
  out.PutU16(at + 2, AreaU16(area, 8));
  out.PutU16(at + 4, AreaU16(area, 10));
  out.PutU8(at + 6, area[6]);
  out.PutU8(at + 7, area[7]);
  out.PutBytes(at + 8, area, 4);
  out.PutBytes(at + 12, area + kHeaderNameOffset, kHeaderNameBytes);
  out.PutBytes(textAt, area + kHeaderTextOffset, textLength);
  out.PutU8(textAt + textLength, 0);
  return word;
}

// A text item: the text (or nothing) into the name buffer and its length into the word.
void PutInfoText(const char* text, char* nameBuffer, uint32_t* word) {
  // A null text gives an empty string and length 0, and a longer one is cut to leave room for the
  // zero.
  size_t n = text ? strnlen(text, kInfoTextLimit - 1) : 0;
  if (n) std::memcpy(nameBuffer, text, n);
  nameBuffer[n] = 0;
  *word = static_cast<uint32_t>(n);
}

// The kind bits alone are not enough: a file marked as indexed but without an IndexDesc is treated
// as having no index.
bool KindIs(const DataFileDesc* desc, uint8_t kind) {
  return (desc->FlagsC & kFlagCKindMask) == kind && desc->IndexDesc != nullptr;
}

}  // namespace

ErrorCode EraseCommand(const char* name, uint8_t flags) {
  char path[kCompletedNameSize];
  if (!CompleteClientName(name, path, sizeof path)) {
    ReportName(name);
    return kErrBadName;
  }
  return EraseFile(path, flags);
}

// Opens the file on a scratch descriptor, locks it and unlinks the name that the open resolved,
// which may differ from path. What a failure returns depends on the flags; without them it is 0
// with the end condition set.
ErrorCode EraseFile(const char* path, uint8_t flags) {
  DataFileDesc scratch;
  SetDefaultLockAttrs(&scratch);
  FileHandle handle = OpenWithSearch(&scratch, path, O_RDWR, kNameModeDescriptor);
  if (handle) {
    scratch.Handle = handle;
    // F_SETLK does not wait, so a file locked elsewhere fails at once, and the order of the tests
    // keeps the unlink from running before the lock is held.
    bool removed = FileLockExclusive(&scratch, F_SETLK, 0, SEEK_SET) == 0 && scratch.Name &&
                   FileUnlink(scratch.Name) == 0;
    // Both errno and the resolved name are saved before the release, since closing can change
    // errno and the report comes later.
    int e = errno;
    std::string opened = scratch.Name ? scratch.Name : path;
    TxtReleaseFd(&scratch);  // the close gives back the lock
    if (removed) return 0;
    if (flags & kEraseBusyIsError) {
      SetTaskErrno(e);
      ReportName(opened.c_str());
      return kErrBusy;
    }
    SetEndCondition();
    return 0;
  }
  int e = errno;
  TxtReleaseFd(&scratch);
  SetTaskErrno(e);
  // This test comes first, so with both flags a file refused with EACCES gives I30; with
  // kEraseBusyIsError alone it gives I31.
  if (flags & kEraseMissingIsError) {
    ReportName(path);
    return kErrNotFound;
  }
  if (e == EACCES && (flags & kEraseBusyIsError)) {
    ReportName(path);
    return kErrBusy;
  }
  SetEndCondition();
  return 0;
}

// Both names are completed before the disk is touched. Since a hard link does the work, a new name
// on another file system fails too.
ErrorCode RenameCommand(const char* oldName, const char* newName) {
  char oldPath[kCompletedNameSize];
  char newPath[kCompletedNameSize];
  if (!CompleteClientName(oldName, oldPath, sizeof oldPath)) {
    ReportName(oldName);
    return kErrBadName;
  }
  if (!CompleteClientName(newName, newPath, sizeof newPath)) {
    ReportName(newName);
    return kErrBadName;
  }
  // The new name is a second link to the file, so an existing file of that name is never replaced.
  if (link(oldPath, newPath) != 0) {
    // Whatever made the link fail, the client gets I31; the task's errno tells the causes apart.
    SetTaskErrno(errno);
    ReportName(oldPath);
    return kErrBusy;
  }
  if (FileUnlink(oldPath) != 0) {
    int e = errno;
    // A plain unlink is used here because the new name was never announced to the change hooks, so
    // no delete should be either.
    unlink(newPath);  // the file keeps its old name only, as before the request
    SetTaskErrno(e);
    ReportName(oldPath);
    return kErrReadFailed;
  }
  // FileUnlink has already reported the old name as deleted; this reports the new one.
  FileHookNewName(newPath);
  return 0;
}

ErrorCode CopyFileCommand(const char* source, const char* destination) {
  char from[kNameLimit];
  char to[kNameLimit];
  bool fits = CopyClientText(source ? source : "", from, sizeof from) &&
              CopyClientText(destination ? destination : "", to, sizeof to);
  if (!fits) {
    // No system call has failed at this point, so the errno for the report is set by hand.
    SetTaskErrno(ENAMETOOLONG);
    ReportName(source);
    return kErrCopy;
  }
  for (char* names[] = {from, to}; char* name : names) {
    for (char* c = name; *c; ++c) {
      if (*c == '\\') *c = '/';
    }
    // An empty name stays empty instead of becoming the base directory. FileCopy then does nothing
    // and returns 0 for an empty source, and fails with EINVAL for an empty destination alone.
    if (*name) PrefixBaseDir(name, kNameLimit);
  }
  if (FileCopy(from, to) != 0) {
    SetTaskErrno(errno);
    ReportName(from);
    return kErrCopy;
  }
  return 0;
}

// The case flag is changed in the task state because DirectoryLookup and BuildEntryRecord both
// read it there. It is put back whatever the lookup gave, so the change lasts for one call.
int DirectoryCommand(const char* pattern, uint8_t* buffer, size_t size, uint32_t flags) {
  FileHandlerState* state = CurrentFileHandlerState();
  uint8_t saved = state ? state->LowerCaseNames : 0;
  if (state && (flags & kDirKeepCase)) state->LowerCaseNames = kLowerCaseSuspended;
  int result = DirectoryLookup(pattern, buffer, size, flags);
  if (state) state->LowerCaseNames = saved;
  return result;
}

// Gives one record at most: the first matching entry in the order readdir delivers, which is not
// sorted.
int ListDirectory(const char* path, uint8_t* buffer, size_t size, uint32_t flags) {
  if (!path || !buffer) return -1;
  std::string full;
  // Relative dots need something in front to work on: in /a/b, "../x" becomes /a/b/../x before the
  // dot segments are removed.
  if (std::strncmp(path, "..", 2) == 0 || std::strncmp(path, "./", 2) == 0) {
    char cwd[kNameLimit * 2];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    full = cwd;
    full += '/';
  }
  full += path;
  if (full.size() >= kNameLimit * 2) return -1;
  char normal[kNameLimit * 2];
  std::memcpy(normal, full.c_str(), full.size() + 1);
  if (RemoveDotSegments(normal) != 0) return -1;
  std::string directory;
  std::string pattern;
  const char* slash = std::strrchr(normal, '/');
  if (slash) {
    directory.assign(normal, static_cast<size_t>(slash - normal));
    // For "/x" nothing is left in front of the slash, and opendir needs the root by name.
    if (directory.empty()) directory = "/";
    pattern = slash + 1;
  } else {
    directory = ".";
    pattern = normal;
  }
  DIR* dir = opendir(directory.c_str());
  if (!dir) return -1;
  std::string shownDirectory = directory == "/" ? directory : directory + "/";
  int result = -1;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // The directory itself and its parent are not entries of the directory named.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // With flags 0 a "*" also matches a leading period, so hidden files can be found.
    if (fnmatch(pattern.c_str(), name, 0) != 0) continue;
    struct stat st;
    std::string entryPath = shownDirectory + name;
    if (stat(entryPath.c_str(), &st) == 0) result = BuildEntryRecord(shownDirectory, name, st, buffer, size, flags);
    // The search ends at the first match even if its stat failed, and the result is then -1.
    break;
  }
  closedir(dir);
  return result;
}

ErrorCode SetTerminatorCommand(DataFileDesc* desc, uint8_t kind) {
  if (!desc) return 0;
  desc->Terminator = kind;
  TxtSetTerminator(desc);
  return 0;
}

// Opens the file again by its stored name, then renews the identity, size, buffer, index and lock
// in that order. The suspended bit is cleared last, so MatchOpenFile passes the file over until
// the whole sequence has succeeded.
ErrorCode TxtReopen(DataFileDesc* desc) {
  if (!desc || !(desc->OpenMode & kModeSuspended) || desc->Handle) return 0;  // nothing closed to reopen
  FileHandle handle = desc->Name ? FileOpen(desc->Name, O_RDWR, 0, 0666) : kNoFileHandle;
  // Only a file opened read-only may fall back to a read-only handle; for other modes a failed
  // read-write open is an error.
  if (!handle && desc->Name && (desc->OpenMode & kModeReadOnly)) handle = FileOpen(desc->Name, O_RDONLY, 0, 0666);
  if (!handle) {
    // Without a name no open was tried, so ENOENT is supplied as the cause.
    if (!desc->Name) SetTaskErrno(ENOENT);
    ErrorCode code = MapErrno();
    ReportDesc(desc);
    desc->Handle = kNoFileHandle;
    TxtReleaseFd(desc);
    return code;
  }
  desc->Handle = handle;
  // Keeps the descriptor from staying open in a program that this process starts with exec.
  FileControl(handle, F_SETFD, FD_CLOEXEC);
  struct stat st;
  if (FileStat(handle, &st) == 0) {
    desc->Inode = static_cast<uint64_t>(st.st_ino);
    desc->Device = static_cast<uint64_t>(st.st_dev);
  }
  // A failure after the open leaves the descriptor suspended as it was, so that the client can try again.
  auto backOut = [desc](ErrorCode code) {
    ReportDesc(desc);
    int e = errno;
    FileClose(desc->Handle);
    desc->Handle = kNoFileHandle;
    errno = e;
    return code;
  };
  int64_t end = FileSeek(handle, 0, SEEK_END);
  if (end < 0) return backOut(MapErrno());
  desc->EndOfFile = static_cast<uint64_t>(end);
  // The file may have changed while it was closed, so a buffer that held data is read again from
  // disk. The offset is saved around the fill so that the reader's place in the buffer is kept.
  if (desc->BufferValid > 0 && desc->RecordBuffer) {
    uint16_t offset = desc->BufferOffset;
    ErrorCode code = TxtFillBufferAt(desc, 0);
    if (code != 0) return backOut(code);
    desc->BufferOffset = offset;
  }
  uint8_t kind = desc->FlagsC & kFlagCKindMask;
  if ((kind == kFlagCKindIsi || kind == kFlagCKindAam) && desc->IndexDesc) {
    IndexInfoHooks hooks = GetIndexInfoHooks();
    if (hooks.ReopenIndex && hooks.ReopenIndex(desc) != 0) {
      ErrorCode code = MapErrno();
      ReportDesc(desc);
      TxtReleaseFd(desc);
      return code;
    }
  }
  ErrorCode code = TxtLockByOpenMode(desc);
  if (code != 0) return code;
  desc->OpenMode &= static_cast<uint8_t>(~kModeSuspended);
  return 0;
}

// Returns 0 in every case, and an item that does not apply can leave word untouched, so callers
// should set it beforehand. Item 308 adds its bits to word and needs it to start at 0.
ErrorCode FileInfoQuery(DataFileDesc* desc, uint32_t item, uint32_t* word) {
  if (!desc || !word || item < 257 || item > 320) return 0;
  TaskContext* context = CurrentTaskContext();
  if (!context) return 0;
  char* names = context->NameBuffer;
  IndexInfoHooks hooks = GetIndexInfoHooks();
  bool isi = KindIs(desc, kFlagCKindIsi);
  bool aam = KindIs(desc, kFlagCKindAam);
  uint8_t area[kIsiControlAreaBytes];
  switch (item) {
    case 257:
    case 261:
      PutInfoText((isi || aam) && hooks.IndexFileName ? hooks.IndexFileName(desc) : nullptr, names, word);
      break;
    case 258: *word = desc->RecordLength; break;
    case 259: *word = desc->Terminator; break;
    case 263: PutInfoText(desc->Name, names, word); break;
    case 266:
      // The first mode bit found decides, so the order of these tests matters when several are
      // set.
      if (desc->OpenMode & kModeShareNF) *word = 4;
      else if (desc->OpenMode & kModeExclusive) *word = 1;
      else if (desc->OpenMode & kModeShared) *word = 2;
      else if (desc->OpenMode & kModeReadOnly) *word = 3;
      else *word = 0;
      break;
    case 267: *word = 3; break;
    case 268:
      // The reread is skipped for an exclusive open or when UnderFilepi holds; the other items
      // that read the area always ask for a fresh copy.
      if (IsiArea(desc, !((desc->OpenMode & kModeExclusive) || UnderFilepi(desc)), area)) {
        *word = AreaU16(area, kRootLevelOffset);
      }
      break;
    case 270:
    case 288:
    case 289:
      if (IsiArea(desc, true, area)) *word = HeaderU32(area, item == 270 ? 32 : item == 288 ? 44 : 48);
      break;
    case 308:
      if ((isi || aam) && hooks.IndexFormatBits) {
        // Negative bits leave word alone. An old-format ISI file gives 1 + 32 = 33; a newer AAM
        // file with the option bit gives 2 + 16 + 64 = 82.
        int bits = hooks.IndexFormatBits(desc);
        if (bits >= 0) {
          *word |= isi ? 1u : 2u;
          *word |= (bits & kIndexFormatOld) ? 32u : 16u;
          if (bits & kIndexFormatOption) *word |= 64u;
        }
      }
      break;
    case 309:
    case 316:
      *word = IsiArea(desc, true, area) ? BuildSummary(desc, area, item == 309, names) : 0;
      break;
    case 313:
      if (aam && hooks.AamStoredText) PutInfoText(hooks.AamStoredText(desc), names, word);
      break;
    case 319:
      if (aam && hooks.AamExtensionSize) {
        int64_t size = hooks.AamExtensionSize(desc);
        if (size >= 0) *word = static_cast<uint32_t>(size + 24);
      }
      break;
    case 320:
      if (aam) {
        // Data name, index name and command line are joined by commas, which stay even when a name
        // is missing, so the parts keep their places.
        std::string text = desc->Name ? desc->Name : "";
        text += ',';
        if (const char* index = hooks.IndexFileName ? hooks.IndexFileName(desc) : nullptr) text += index;
        text += ',';
        if (text.size() > kInfoTextLimit - 1) text.resize(kInfoTextLimit - 1);
        std::memcpy(names, text.c_str(), text.size() + 1);
        size_t used = text.size();
        if (hooks.AamCommandLine && used + 1 < kInfoTextLimit) {
          hooks.AamCommandLine(desc, names + used, kInfoTextLimit - used);
          // The hook gets only the space left over, and this zero bounds the text even if the hook
          // filled it completely.
          names[kInfoTextLimit - 1] = 0;
        }
        *word = static_cast<uint32_t>(strnlen(names, kInfoTextLimit));
      }
      break;
    default: break;
  }
  return 0;
}

DataFileDesc* MatchOpenFile(DataFileDesc* desc, const char* name, FileHandle handle, int mode) {
  if (!desc || (desc->OpenMode & kModeSuspended) || !desc->Handle) return nullptr;
  if (mode != kMatchByNameOrHandle) return nullptr;
  // A null name selects comparison by handle; when a name is given, the handle is ignored.
  if (!name) return handle == desc->Handle ? desc : nullptr;
  return CompareFileNames(desc->Name, name) == 0 ? desc : nullptr;
}

int CompareFileNames(const char* a, const char* b) {
  if (!a || !b) return -1;
  TaskContext* context = CurrentTaskContext();
  // Without a task context the short comparison applies: "C:/data/a.dat" equals "/x/a.dat", while
  // a client of platform 3 sees two different names.
  if (!context || context->OptClientPlatform() != 3) {
    auto lastPart = [](const char* s) {
      // Needed for names such as "C:a.dat", where no slash separates the drive from the name.
      if (s[0] && s[1] == ':') s += 2;
      const char* slash = std::strrchr(s, '/');
      return slash ? slash + 1 : s;
    };
    a = lastPart(a);
    b = lastPart(b);
  }
  // Only zero or nonzero can be relied on, as strcmp may also return the -1 used for a missing
  // name.
  return std::strcmp(a, b);
}

int CompareDescNames(const DataFileDesc* a, const DataFileDesc* b) {
  if (!a || !b) return -1;
  return CompareFileNames(a->Name, b->Name);
}

}  // namespace talfm
