/*
 * Gives the SORT and INDEX runs their common services: INI and environment lookups, file name
 * handling, output files and their replacement, argument splitting, messages and cancellation.
 * State of a run sits in a UtilityWork record that is current per thread; some helpers take it as
 * a parameter and others fetch it themselves. A setting travels from UtlGetEnv through
 * IniGetProfileString to IniReadLine, which keeps one read buffer in the record, so only one INI
 * file can be read at a time. Messages and progress lines go to the log, if any, and then to the
 * Progress hook, whose nonzero answer asks the run to stop.
 */
#include "utilities/utility_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio/file_names.h"
#include "utilities/sort_internal.h"

namespace talfm {

namespace {

// The record is per thread, so runs on different threads do not share it, while the usage hook
// serves the whole process.
thread_local UtilityWork* t_work = nullptr;
void (*g_usageHook)() = nullptr;

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Folds ASCII letters only, so the result does not depend on the locale.
int FoldCompare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// The section name of a section line (in place), or null when the line is no section line.
char* SectionName(char* line) {
  if (line[0] != '[') return nullptr;
  // Whatever follows the bracket is ignored, and blanks inside are trimmed: "[ environment ]"
  // gives "environment".
  char* close = std::strchr(line, ']');
  if (!close) return nullptr;
  *close = 0;
  char* name = line + 1;
  while (Blank(*name)) ++name;
  size_t n = std::strlen(name);
  while (n > 0 && Blank(name[n - 1])) name[--n] = 0;
  return name;
}

// Splits a key line in place: the key (trailing blanks removed) and the value (leading blanks skipped).
bool KeyLine(char* line, char** key, char** value) {
  // The first equals sign splits the line, so A=b=c has the value b=c. Leading blanks stay in the
  // key, which means an indented key does not match its plain name; trailing blanks stay in the
  // value.
  char* eq = std::strchr(line, '=');
  if (!eq) return false;
  *eq = 0;
  size_t n = std::strlen(line);
  while (n > 0 && Blank(line[n - 1])) line[--n] = 0;
  char* v = eq + 1;
  while (Blank(*v)) ++v;
  *key = line;
  *value = v;
  return true;
}

// Forgets buffered bytes. Without this, text left over from a file that was not read to its end
// would be served as the start of the next one.
void ResetIni(UtilityWork& w) {
  w.IniReadPos = 0;
  w.IniLinePos = 0;
  w.IniBuffered = 0;
}

// Reads up to the matching section line: true when found.
bool FindSection(UtilityWork& w, FileHandle h, const char* section) {
  while (IniReadLine(w, h) > 0) {
    char* name = SectionName(w.IniLine + w.IniLinePos);
    if (name && FoldCompare(name, section) == 0) return true;
  }
  return false;
}

// Appends one name of a double-NUL list.
void ListAppend(char* destination, int size, int& used, const char* name) {
  for (const char* p = name; *p; ++p) {
    // Stops while three bytes are still free, which keeps room for the NUL that ends the list. In
    // 8 bytes, k1 and k2 take 6 and the last NUL goes to index 6.
    if (size - used < 4) return;
    destination[used++] = *p;
  }
  if (size - used >= 3) destination[used++] = 0;
}

}  // namespace

UtilityWork* CurrentUtilityWork() { return t_work; }
void SetCurrentUtilityWork(UtilityWork* w) { t_work = w; }
void SetUtilityUsageHook(void (*hook)()) { g_usageHook = hook; }

// Returns the bytes consumed, with the line end counted, or 0 at the end of the file or on a read
// error. The text starts at IniLine + IniLinePos without its CR LF: "ab\r\n" returns 4 and leaves
// "ab". The next call may move or overwrite that text. A line longer than 900 bytes comes out in
// several pieces.
int IniReadLine(UtilityWork& w, FileHandle handle) {
  constexpr int kCap = 900;
  char* buf = w.IniLine;
  if (w.IniBuffered == 0) {
    int64_t n = FileRead(handle, buf, kCap);
    if (n <= 0) return 0;
    w.IniReadPos = 0;
    w.IniBuffered = static_cast<int>(n);
  }
  for (;;) {
    char* start = buf + w.IniReadPos;
    char* lf = static_cast<char*>(std::memchr(start, '\n', static_cast<size_t>(w.IniBuffered)));
    if (lf) {
      int length = static_cast<int>(lf - start) + 1;
      *lf = 0;
      // The test against start keeps an empty line from looking at the byte before it, which
      // belongs to the previous line.
      if (lf > start && lf[-1] == '\r') lf[-1] = 0;
      w.IniLinePos = w.IniReadPos;
      w.IniReadPos += length;
      w.IniBuffered -= length;
      return length;
    }
    if (w.IniBuffered == kCap) {
      buf[kCap] = 0;
      w.IniLinePos = 0;
      w.IniReadPos = 0;
      w.IniBuffered = 0;
      return kCap;
    }
    // The partial line moves to the front so that the rest of the buffer can take more of it.
    std::memmove(buf, start, static_cast<size_t>(w.IniBuffered));
    w.IniReadPos = 0;
    int64_t n = FileRead(handle, buf + w.IniBuffered, static_cast<uint64_t>(kCap - w.IniBuffered));
    if (n <= 0) {
      // A last line without LF gets one here, so the next turn of the loop returns it like the
      // others. There is room because a full buffer has already been handled above.
      buf[w.IniBuffered++] = '\n';
    } else {
      w.IniBuffered += static_cast<int>(n);
    }
  }
}

int IniSectionNames(UtilityWork& w, FileHandle handle, char* destination, int size) {
  int used = 0;
  while (IniReadLine(w, handle) > 0) {
    char* name = SectionName(w.IniLine + w.IniLinePos);
    if (name) ListAppend(destination, size, used, name);
  }
  if (used < size) destination[used] = 0;
  return used;
}

int IniKeyNames(UtilityWork& w, FileHandle handle, const char* section, char* destination, int size) {
  if (!FindSection(w, handle, section)) return -1;
  int used = 0;
  while (IniReadLine(w, handle) > 0) {
    char* line = w.IniLine + w.IniLinePos;
    // A bracket in the first column ends the section even without a closing one, although
    // FindSection accepts only a complete section line.
    if (line[0] == '[') break;
    char *key, *value;
    if (KeyLine(line, &key, &value)) ListAppend(destination, size, used, key);
  }
  if (used < size) destination[used] = 0;
  return used;
}

// Returns the length stored, cut to size - 1, or -1 when the section or key is absent. The first
// matching key of the first matching section wins; a later section of the same name is not
// searched.
int IniKeyValue(UtilityWork& w, FileHandle handle, const char* section, const char* key, char* destination,
                int size) {
  if (!FindSection(w, handle, section)) return -1;
  while (IniReadLine(w, handle) > 0) {
    char* line = w.IniLine + w.IniLinePos;
    if (line[0] == '[') return -1;
    char *k, *value;
    if (KeyLine(line, &k, &value) && FoldCompare(k, key) == 0) {
      size_t n = std::strlen(value);
      if (size <= 0) return 0;
      if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
      std::memcpy(destination, value, n);
      destination[n] = 0;
      return static_cast<int>(n);
    }
  }
  return -1;
}

// A null key asks for the section's key names, and a null section for the section names. The
// default goes in first, so it is already there when the file cannot be opened. A key that is
// present but empty returns 0 and not the default. The memmove allows defaultText to overlap
// destination.
int IniGetProfileString(UtilityWork& w, const char* section, const char* key, const char* defaultText,
                        char* destination, int size, const char* iniName) {
  if (size <= 0) return 0;
  const char* d = defaultText ? defaultText : "";
  size_t dn = std::strlen(d);
  if (dn > static_cast<size_t>(size - 1)) dn = static_cast<size_t>(size - 1);
  std::memmove(destination, d, dn);
  destination[dn] = 0;
  if (!iniName || !*iniName || std::strlen(iniName) >= sizeof w.NameWork) return static_cast<int>(dn);
  std::strcpy(w.NameWork, iniName);
  PrefixBaseDir(w.NameWork, sizeof w.NameWork);
  FileHandle h = FileOpen(w.NameWork, O_RDONLY, 0, 0666);
  if (!h) return static_cast<int>(dn);
  ResetIni(w);
  int r;
  if (section && key) {
    r = IniKeyValue(w, h, section, key, destination, size);
  } else if (section) {
    r = IniKeyNames(w, h, section, destination, size);
  } else {
    r = IniSectionNames(w, h, destination, size);
  }
  FileClose(h);
  ResetIni(w);
  if (r < 0) {
    std::memmove(destination, d, dn);
    destination[dn] = 0;
    return static_cast<int>(dn);
  }
  return r;
}

// An INI entry counts only when its value is not empty. The pointer returned for one is the
// record's Lookup buffer, which the next INI lookup overwrites, so a caller that needs the value
// longer must copy it.
const char* UtlGetEnv(const char* name) {
  UtilityWork* w = CurrentUtilityWork();
  if (w && w->IniName[0]) {
    if (IniGetProfileString(*w, "environment", name, "", w->Lookup, sizeof w->Lookup, w->IniName) > 0) {
      return w->Lookup;
    }
  }
  if (const char* v = HookGetEnv(name)) return v;
  return std::getenv(name);
}

// Returns a zeroed record, allocating one only when the thread has none. A reused record loses
// everything it held, so whatever it still owns must be released before this call. Null means that
// no memory was available.
UtilityWork* UtlRunRecord() {
  UtilityWork* record = CurrentUtilityWork();
  if (!record) {
    void* block = HookAlloc(sizeof(UtilityWork));
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(UtilityWork));
    record = new (block) UtilityWork();
    SetCurrentUtilityWork(record);
  }
  std::memset(static_cast<void*>(record), 0, sizeof(UtilityWork));
  return record;
}

void UtlClockText(char* output, time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  std::memcpy(output, text, 8);
  output[8] = 0;
}

// The name follows the option letter directly or is the next argument, in which case arg moves on
// to it. Only a dot after the last slash counts as an extension: /a.b/run becomes /a.b/run.ini.
bool UtlIniOption(UtilityWork& w, const char* option, int& arg, int argc, char** argv) {
  const char* name = option + 2;
  if (!*name) name = arg + 1 < argc ? argv[++arg] : nullptr;
  if (!name || !*name || name[0] == '-' || std::strlen(name) >= sizeof w.IniName) return false;
  std::snprintf(w.IniName, sizeof w.IniName, "%s", name);
  const char* last = std::strrchr(w.IniName, '/');
  if (!std::strchr(last ? last : w.IniName, '.') && std::strlen(w.IniName) + 4 < sizeof w.IniName) {
    std::strcat(w.IniName, ".ini");
  }
  return true;
}

// Measures the parts first because UtlSplitPath copies without bounds. The comparisons use >= to
// leave room for each NUL.
bool UtlSplitChecked(const char* path, char* drive, char* directory, char* name, char* extension) {
  const char* slash = std::strrchr(path, '/');
  const char* rest = slash ? slash + 1 : path;
  const char* dot = std::strrchr(rest, '.');
  size_t dirLength = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  size_t baseLength = dot ? static_cast<size_t>(dot - rest) : std::strlen(rest);
  size_t extLength = dot ? std::strlen(dot) : 0;
  if (dirLength >= kDirSize || baseLength >= kBaseSize || extLength >= kExtSize) return false;
  UtlSplitPath(path, drive, directory, name, extension);
  return true;
}

// Rewrites name in place and returns false when it cannot be resolved or a substituted name does
// not fit. Substitution works on a copy because its result is written back over name.
bool UtlResolveName(char* name, size_t size, char separator, bool substitute) {
  if (substitute && name[0] == '$') {
    char copy[kNameLimit + 1];
    char scratch[kNameLimit];
    std::snprintf(copy, sizeof copy, "%s", name);
    const char* s = SubstituteEnvName(copy, scratch);
    if (!s || std::strlen(s) >= size) return false;
    std::memmove(name, s, std::strlen(s) + 1);
  }
  return ResolveVolumeName(name, size, separator ? separator : '.', 0) != 0;
}

void UtlPrefixed(const char* name, char* output, size_t size) {
  std::snprintf(output, size, "%s", name);
  PrefixBaseDir(output, size);
}

// The first variable that is set wins. Its value is copied out of the reusable lookup buffer, and
// the caller owns the copy, which came from HookAlloc.
char* UtlDataSearchPath() {
  for (const char* key : {"KOB_PATH", "TALDB_DBPATH", "DBPATH"}) {
    if (const char* v = UtlGetEnv(key)) {
      size_t n = std::strlen(v);
      char* copy = static_cast<char*>(HookAlloc(n + 1));
      if (copy) std::memcpy(copy, v, n + 1);
      return copy;
    }
  }
  return nullptr;
}

// Fills directory only when the name had none. It stays empty when the file opens without a
// search, since UtlSearchPath then returns 0.
void UtlSearchDirectory(const char* pathList, char* directory, const char* name, const char* extension) {
  if (!pathList || !*pathList || directory[0]) return;
  char file[kNameSize];
  UtlJoinPath(file, sizeof file, "", "", name, extension);
  char found[kNameSize];
  int n = UtlSearchPath(file, found, pathList);
  if (n > 0 && static_cast<size_t>(n) < kDirSize) {
    std::memcpy(directory, found, static_cast<size_t>(n));
    directory[n] = 0;
  }
}

// The separator is byte 512 and the extension length byte 514, so fewer than 515 bytes are
// useless. The three extensions start 5 bytes apart, and each is marked present only if the file
// reaches its end: with length 3, the last needs 528 bytes.
bool UtlReadDefinition(UtlDefinition& definition) {
  definition = UtlDefinition{};
  char directory[kNameSize] = "/usr/koc";
  for (const char* key : {"KOB_SYSTEM", "TALDB_DBC", "DBC"}) {
    if (const char* v = UtlGetEnv(key)) {
      std::snprintf(directory, sizeof directory, "%s", v);
      break;
    }
  }
  const char* term = nullptr;
  for (const char* key : {"KOB_TERM", "TALDB_TERM", "TERM"}) {
    if ((term = UtlGetEnv(key)) != nullptr) break;
  }
  if (!term) return false;
  // Built larger than a name may be, so that an overlong path is noticed and refused instead of
  // being opened in a shortened form.
  char path[kNameSize * 2 + 8];
  std::snprintf(path, sizeof path, "%s/%s.def", directory, term);
  if (std::strlen(path) >= kNameSize) return false;
  PrefixBaseDir(path, kNameSize);
  FileHandle h = FileOpen(path, O_RDWR, 0, 0666);
  if (!h) return false;
  uint8_t b[540] = {};
  FileSeek(h, 0, SEEK_SET);
  int64_t got = FileRead(h, b, sizeof b);
  FileClose(h);
  if (got < 515) return false;
  definition.Separator = static_cast<char>(b[512]);
  uint32_t n = b[514] > 4 ? 4 : b[514];  // the extension fields hold at most 4 characters
  auto take = [&](int64_t offset, char* out) {
    if (got < offset + static_cast<int64_t>(n)) return false;
    std::memcpy(out, b + offset, n);
    out[n] = 0;
    return true;
  };
  definition.HasData = take(515, definition.DataExt);
  definition.HasIndex = take(520, definition.IndexExt);
  definition.HasAam = take(525, definition.AamExt);
  return true;
}

// Every output must be large enough, as nothing is checked here. The drive is always empty, the
// directory keeps its slash and the extension its dot, so joining the parts gives the path again.
void UtlSplitPath(const char* path, char* drive, char* directory, char* name, char* extension) {
  drive[0] = directory[0] = name[0] = extension[0] = 0;
  const char* slash = std::strrchr(path, '/');
  const char* rest = path;
  if (slash) {
    size_t n = static_cast<size_t>(slash - path) + 1;
    std::memcpy(directory, path, n);
    directory[n] = 0;
    rest = slash + 1;
  }
  const char* dot = std::strrchr(rest, '.');
  if (dot) {
    std::memcpy(name, rest, static_cast<size_t>(dot - rest));
    name[dot - rest] = 0;
    std::strcpy(extension, dot);
  } else {
    std::strcpy(name, rest);
  }
}

// Cuts the result to size - 1 characters and skips null parts. With LowerCaseNames set, the
// directory is lowered along with the name.
void UtlJoinPath(char* destination, size_t size, const char* drive, const char* directory, const char* name,
                 const char* extension) {
  if (size == 0) return;
  size_t used = 0;
  for (const char* part : {drive, directory, name, extension}) {
    for (const char* p = part; p && *p && used + 1 < size; ++p) destination[used++] = *p;
  }
  destination[used] = 0;
  UtilityWork* w = CurrentUtilityWork();
  if (w && w->LowerCaseNames) {
    for (char* p = destination; *p; ++p) {
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
    }
  }
}

int UtlListElement(const char* list, char* destination) {
  int n = 0;
  while (list[n] && list[n] != ':') {
    destination[n] = list[n];
    ++n;
  }
  return n;
}

// Returns 0 both when the name opens as it stands and when it is found nowhere, since neither case
// supplies a directory. Otherwise the directory is stored with a slash but no NUL, and its length
// returned: a hit in /d2 stores "/d2/" and returns 4. The base directory prefix is used for the
// open only and is not part of the result.
int UtlSearchPath(const char* name, char* directory, const char* pathList) {
  if (std::strchr(name, '/')) return 0;
  char work[kNameSize + 2];
  if (std::strlen(name) >= kNameSize) return 0;
  std::strcpy(work, name);
  PrefixBaseDir(work, kNameSize);
  FileHandle h = FileOpen(work, O_RDWR, 0, 0666);
  if (h) {
    FileClose(h);
    return 0;
  }
  if (!pathList) return 0;
  const char* p = pathList;
  while (*p) {
    if (*p == ':') {
      ++p;
      continue;
    }
    char element[kNameSize];
    int n = 0;
    while (p[n] && p[n] != ':') ++n;
    if (static_cast<size_t>(n) + 2 + std::strlen(name) < kNameSize) {
      std::memcpy(element, p, static_cast<size_t>(n));
      element[n] = '/';
      std::strcpy(element + n + 1, name);
      std::strcpy(work, element);
      PrefixBaseDir(work, kNameSize);
      h = FileOpen(work, O_RDWR, 0, 0666);
      if (h) {
        FileClose(h);
        std::memcpy(directory, p, static_cast<size_t>(n));
        directory[n] = '/';
        return n + 1;
      }
    }
    p += n;
  }
  return 0;
}

// Only an existing file leads to the second open, which empties it. After any other failure errno
// still tells why the creation failed.
FileHandle UtlCreateOutput(const char* name) {
  FileHandle h = FileOpen(name, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0, 0666);
  if (!h && errno == EEXIST) h = FileOpen(name, O_RDWR | O_TRUNC, 0, 0666);
  return h;
}

// Returns the index of the first argument left for the run: 1 without a log option, 2 for
// -lrun.log and 3 for -l run.log. L starts the log afresh and Q appends. A log that cannot be
// opened is passed over, but its option still counts as used.
int UtlLogOption(UtilityWork& w, int argc, char** argv) {
  if (!(argc > 2 && argv[1] && argv[1][0] == '-')) return 1;
  char letter = argv[1][1];
  if (letter != 'l' && letter != 'L' && letter != 'q' && letter != 'Q') return 1;
  bool append = letter == 'q' || letter == 'Q';
  const char* name = argv[1] + 2;
  int next = 2;
  if (!*name) {
    name = argv[2];
    // An argument that begins with '-' is no log name: it is the run's next argument.
    if (name && name[0] != '-') next = 3;
  }
  if (name && *name && name[0] != '-') {
    char path[kNameSize];
    std::snprintf(path, sizeof path, "%s", name);
    PrefixBaseDir(path, sizeof path);
    if (FILE* f = std::fopen(path, append ? "a" : "w")) {
      w.Log = f;
      w.LogOpened = 1;
    }
  }
  return next;
}

// Leaves destination alone unless the extension is usable, so the caller can put its default there
// first. A leading dot and trailing blanks are dropped; an inner blank, dot, slash or control
// character rejects the whole text.
void UtlClientExtension(char* destination, int fileType) {
  char ext[8] = {};
  if (!CopyClientExtension(ext, fileType)) return;
  const char* text = ext[0] == '.' ? ext + 1 : ext;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == '.' || c == '/' || c == 0x7F) return;
  }
  std::memcpy(destination, text, n);
  destination[n] = 0;
}

// Compares device and inode, so links and different spellings of one path are recognized as the
// same file.
bool UtlNamesOpenFile(FileHandle handle, const char* path) {
  struct stat open, named;
  return handle && FileStat(handle, &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Looks beside the index first, so a pair of files moved together is still found. For index
// /new/a.ISI and stored name /old/a.txt it tries /new/a.txt and then /old/a.txt. On failure out is
// empty.
bool UtlDataBesideIndex(const char* indexPath, const char* storedName, char* out, size_t size) {
  const char* slash = std::strrchr(storedName, '/');
  const char* base = slash ? slash + 1 : storedName;
  const char* indexSlash = std::strrchr(indexPath, '/');
  int dirLength = indexSlash ? static_cast<int>(indexSlash - indexPath) + 1 : 0;
  struct stat st;
  if (*base && std::snprintf(out, size, "%.*s%s", dirLength, indexPath, base) < static_cast<int>(size) &&
      stat(out, &st) == 0) {
    return true;
  }
  if (slash && std::snprintf(out, size, "%s", storedName) < static_cast<int>(size)) {
    PrefixBaseDir(out, size);
    if (stat(out, &st) == 0) return true;
  }
  out[0] = 0;
  return false;
}

// Places the new file in the target's directory. mkstemp picks an unused name and creates the
// file, which is then reopened through FileOpen to get a FileHandle. On failure name is emptied
// and no file is meant to stay.
FileHandle UtlCreateReplacement(const char* target, char* name, size_t size) {
  const char* slash = std::strrchr(target, '/');
  int dirLength = slash ? static_cast<int>(slash - target) + 1 : 0;
  if (std::snprintf(name, size, "%.*sdsortXXXXXX", dirLength, target) >= static_cast<int>(size)) {
    name[0] = 0;
    return kNoFileHandle;
  }
  int fd = mkstemp(name);
  if (fd < 0) {
    name[0] = 0;
    return kNoFileHandle;
  }
  close(fd);
  FileHandle h = FileOpen(name, O_RDWR, 0, 0600);
  if (!h) {
    unlink(name);
    name[0] = 0;
  }
  return h;
}

// Copies source over target instead of renaming it, so target keeps its inode, permissions and
// links. Returns 0, or -1 with errno set. Source is deleted only after full success; if the copy
// itself breaks off, target may be partly overwritten and source is the whole version.
int UtlReplaceContents(const char* target, const char* source) {
  FileHandle from = FileOpen(source, O_RDONLY, 0, 0600);
  if (!from) return -1;
  FileHandle to = FileOpen(target, O_RDWR, 0, 0666);
  struct stat fromStat, toStat;
  if (!to || FileStat(from, &fromStat) != 0 || FileStat(to, &toStat) != 0) {
    int e = errno;
    FileClose(from);
    if (to) FileClose(to);
    errno = e;
    return -1;
  }
  uint64_t newSize = static_cast<uint64_t>(fromStat.st_size);
  uint64_t oldSize = static_cast<uint64_t>(toStat.st_size);
  int result = 0;
  int e = 0;
  uint64_t bufferSize = 1u << 20;
  uint8_t* buffer = static_cast<uint8_t*>(HookAlloc(bufferSize));
  if (!buffer) {
    bufferSize = 65536;
    buffer = static_cast<uint8_t*>(HookAlloc(bufferSize));
  }
  if (!buffer) {
    FileClose(from);
    FileClose(to);
    errno = ENOMEM;
    return -1;
  }
  // Room first: the size limit shows in the truncate, a full file system in the allocation.
  if (newSize > oldSize) {
    int fd = FileDescriptor(to);
    int a = 0;
    // Growing happens before the first old byte is overwritten, so a lack of room leaves target's
    // contents as they were. For 90,000 bytes growing to 100,000, the last 10,000 are allocated.
    // posix_fallocate returns its error instead of setting errno, and a file system that does not
    // support it is no failure.
    if (FileTruncate(to, newSize) != 0) {
      a = errno;
    } else if (fd >= 0) {
      a = posix_fallocate(fd, static_cast<off_t>(oldSize), static_cast<off_t>(newSize - oldSize));
      if (a == EOPNOTSUPP || a == EINVAL) a = 0;
    }
    if (a) {
      FileTruncate(to, oldSize);
      HookFree(buffer);
      FileClose(from);
      FileClose(to);
      errno = a;
      return -1;
    }
  }
  uint64_t done = 0;
  while (result == 0 && done < newSize) {
    int64_t n = FileRead(from, buffer, bufferSize);
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      result = -1;
      break;
    }
    int64_t put = 0;
    while (put < n) {
      int64_t m = FileWrite(to, buffer + put, static_cast<uint64_t>(n - put));
      if (m <= 0) {
        e = m < 0 ? errno : EIO;
        result = -1;
        break;
      }
      put += m;
    }
    if (result) break;
    done += static_cast<uint64_t>(n);
  }
  HookFree(buffer);
  // Cuts off the old tail when the new contents are shorter, which must wait until all of them are
  // written.
  if (result == 0 && FileTruncate(to, newSize) != 0) {
    e = errno;
    result = -1;
  }
  // The data must reach the disk before source, the only other copy, is deleted.
  if (result == 0 && FileDescriptor(to) >= 0 && fsync(FileDescriptor(to)) != 0) {
    e = errno;
    result = -1;
  }
  FileClose(from);
  if (FileClose(to) != 0 && result == 0) {
    e = errno;
    result = -1;
  }
  if (result == 0) FileUnlink(source);
  errno = e;
  return result;
}

// Returns 0 or an error number. A short write is continued, so the call after it brings out the
// real cause, such as a full disk; a write that takes nothing counts as EIO.
int UtlWriteFully(FileHandle handle, const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < length) {
    int64_t n = FileWrite(handle, p + done, length - done);
    if (n <= 0) return n < 0 && errno ? errno : EIO;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

void UtlReportWriteError(const char* runName, const char* name, int error) {
  UtlMessagef("WARNING!  %s failed writing to file %s.\n", runName, name);
  if (error) UtlMessagef("Errno=%d %s\n", error, std::strerror(error));
}

void UtlReportReplaceFailure(const char* runName, const char* target, const char* kept, int error) {
  UtlReportWriteError(runName, target, error);
  UtlMessagef("The new file is kept as %s.\n", kept);
}

// Writes nine bytes with the NUL. The hours have two digits and wrap at 100, so 360,000 seconds
// give 00:00:00.
void UtlFormatElapsed(uint32_t seconds, char* output) {
  uint32_t h = seconds / 3600, rest = seconds % 3600;
  output[0] = static_cast<char>('0' + (seconds / 36000) % 10);
  output[1] = static_cast<char>('0' + h % 10);
  output[2] = ':';
  output[3] = static_cast<char>('0' + (rest / 60) / 10);
  output[4] = static_cast<char>('0' + (rest / 60) % 10);
  output[5] = ':';
  output[6] = static_cast<char>('0' + (rest % 60) / 10);
  output[7] = static_cast<char>('0' + (rest % 60) % 10);
  output[8] = 0;
}

// Splits a copy of the text in place, so the Argv entries point into ArgText. An opening quote
// stays in the text and is noted in ArgQuote; the closing one becomes the NUL and ends the
// argument even with no blank after it. An empty text still gives an empty Argv[1].
void UtlBuildArgv(UtilityWork& w, const char* commandText) {
  size_t n = std::strlen(commandText);
  if (n >= sizeof w.ArgText) n = sizeof w.ArgText - 1;
  std::memcpy(w.ArgText, commandText, n);
  w.ArgText[n] = 0;
  w.Argv[0] = w.RunName;
  w.ArgQuote[0] = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(w.ArgText);
  int argc = 2;
  w.Argv[1] = w.ArgText;
  w.ArgQuote[1] = 0;
  int current = 1;
  bool quoted = false;
  if (*p == '"') {
    w.ArgQuote[1] = '"';
    quoted = true;
    ++p;
  }
  while (*p) {
    bool ends = false;
    if (quoted) {
      if (*p == '"') ends = true;
    } else if (*p > 32) {
      if (*p == '"') {
        quoted = true;
        w.ArgQuote[current] = '"';
      }
    } else {
      ends = true;
    }
    if (!ends) {
      ++p;
      continue;
    }
    quoted = false;
    *p++ = 0;
    while (*p && *p <= 32) ++p;
    if (!*p) break;
    current = argc;
    w.Argv[current] = reinterpret_cast<char*>(p);
    w.ArgQuote[current] = 0;
    if (*p == '"') {
      w.ArgQuote[current] = '"';
      quoted = true;
      ++p;
    }
    // At the limit the count stops, and each further argument lands in slot kMaxArgs, which the
    // null below then replaces. Argv and ArgQuote therefore need one slot more than kMaxArgs.
    if (argc < kMaxArgs) ++argc;
  }
  w.Argc = argc;
  w.Argv[argc] = nullptr;
}

void UtlMessage(const char* text) {
  UtilityWork* w = CurrentUtilityWork();
  if (w && w->Log) {
    std::fputs(text, w->Log);
    std::fflush(w->Log);
  }
  HookProgress(kProgressMessage, text, 0);
}

namespace {
// A type that a signal handler may set. No function clears it, so a stop request holds for the
// rest of the process.
volatile std::sig_atomic_t g_stopRequested = 0;
bool g_interruptReported = false;
}  // namespace

void UtlRequestStop() { g_stopRequested = 1; }
bool UtlStopRequested() { return g_stopRequested != 0; }
bool UtlInterruptReported() { return g_interruptReported; }

// Called once a run has decided to stop: it tells an interrupt from a cancel by the hook and
// supplies the result code to return.
int UtlCanceled() {
  if (UtlStopRequested()) {
    UtlMessage(kInterruptMessage);
    g_interruptReported = true;
  } else {
    UtlMessage(kCancelMessage);
  }
  return kCanceled;
}

// Nonzero tells the caller to stop. A pending stop request answers at once, without writing the
// line or asking the hook.
int UtlProgress(const char* text) {
  if (UtlStopRequested()) return 1;
  UtilityWork* w = CurrentUtilityWork();
  if (w && w->Log && w->ProgressToLog) {
    std::fputs(text, w->Log);
    std::fflush(w->Log);
  }
  return HookProgress(kProgressLine, text, 0);
}

void UtlMessagef(const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  UtlMessage(text);
}

int UtlProgressf(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return UtlProgress(text);
}

void UtlUsage() {
  if (g_usageHook) g_usageHook();
}

// Closes only a log that UtlLogOption opened; one supplied from elsewhere is flushed and left open
// for its owner. Clearing Log makes a second call harmless.
void UtlCloseLog() {
  UtilityWork* w = CurrentUtilityWork();
  if (!w || !w->Log) return;
  std::fflush(w->Log);
  if (w->LogOpened) std::fclose(w->Log);
  w->Log = nullptr;
  w->LogOpened = 0;
}

}  // namespace talfm
