/*
 * Turns the file names that clients give into paths and opens them, and also holds the task's
 * memory, environment and progress hooks and its work buffer. CompleteFileName runs the naming
 * steps in a fixed order: $NAME substitution, lower-casing, volume or directory resolution, then
 * the default extension. OpenWithSearch takes a name and tries it as given, then along the search
 * path, and creates a file only after those tries have failed. Both read their settings from the
 * current task context and file handler state, and cope with either being absent. Names are edited
 * in place in buffers bounded by kNameLimit, so a step that lengthens a name checks the room
 * first.
 */
#include "fileio/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fileio/data_file_desc.h"
#include "fileio/file_handler_state.h"
#include "fileio/pending_passthrough.h"
#include "fileio/task_context.h"

namespace talfm {

namespace {

// Settings that hold key material: a $NAME of one of them is never expanded, so that no key reaches a file
// name, an error text or the log.
const char* const kKeySettings[] = {"FM_PUBLIC",        "ADMIN_PUBLIC",  "PUBLIC",
                                    "FM_PUBLIC_HALF2",  "FM_USER_HALF2", "ADMIN_PUBLIC_HALF2",
                                    "ADMIN_USER_HALF2", "PUBLIC_HALF2"};

// Compares a counted, unterminated a with a terminated b. Only ASCII letters are folded, so the
// result does not depend on the locale.
bool SameNoCase(const char* a, size_t alen, const char* b) {
  size_t blen = std::strlen(b);
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The whole name must match. SubstituteEnvName asks this before it builds a key, so a listed name
// is looked up neither with the KOBENV_ prefix nor without it.
bool IsKeySetting(const char* name, size_t length) {
  for (const char* key : kKeySettings) {
    if (SameNoCase(name, length, key)) return true;
  }
  return false;
}

// prefix + part into out (size bytes): false when it does not fit.
bool BuildKey(char* out, size_t size, const char* prefix, const char* part, size_t partLength) {
  size_t p = std::strlen(prefix);
  // The 1 is for the terminator; out is untouched when the key does not fit.
  if (p + partLength + 1 > size) return false;
  std::memcpy(out, prefix, p);
  std::memcpy(out + p, part, partLength);
  out[p + partLength] = 0;
  return true;
}

// Folds ASCII only, so bytes above 127 in a name stay as they are.
void LowerCase(char* s) {
  for (; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
  }
}

TaskContext* Context() { return CurrentTaskContext(); }
FileHandlerState* State() { return CurrentFileHandlerState(); }

// Names that start with ./ or ../ count as absolute too: they are tied to the current directory,
// so OpenWithSearch neither searches for them nor creates them under the KOB_PREP directory.
bool IsAbsoluteName(const char* name) {
  return name[0] == '/' || std::strncmp(name, "./", 2) == 0 || std::strncmp(name, "../", 3) == 0;
}

// One try of the search: name lower-cased and normalised as the task asks.
FileHandle TryOpen(char* path, int flags, DataFileDesc* desc) {
  // The caller's buffer is changed in place, so after a successful try it holds the name that was
  // really opened; OpenWithSearch records that one.
  NormalizeSlashes(path);
  FileHandlerState* state = State();
  if (state && state->LowerCaseNames == 1) LowerCase(path);  // 2: lower-casing suspended for the call
  return OpenForSearch(path, flags, 0, desc);
}

}  // namespace

// A zero setting means unset and gives the dot.
char ExtensionSeparator() {
  FileHandlerState* state = State();
  return state && state->ExtensionSeparator ? static_cast<char>(state->ExtensionSeparator) : '.';
}

int TrimTrailingBlanks(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
  return static_cast<int>(n);
}

// Returns name itself when nothing is substituted, scratch when a value was found, or null when
// the name is blank or the result too long. For "$DATA/x.dbf" the key is "DATA": KOBENV_DATA is
// asked first, then DATA, and a value of "/srv" gives "/srv/x.dbf". An unknown name keeps its $
// and is used literally. scratch must hold kNameLimit bytes.
const char* SubstituteEnvName(char* name, char* scratch) {
  if (TrimTrailingBlanks(name) == 0) return nullptr;
  if (name[0] != '$') return name;
  const char* slash = std::strchr(name + 1, '/');
  size_t keyLength = slash ? static_cast<size_t>(slash - (name + 1)) : std::strlen(name + 1);
  if (keyLength == 0 || IsKeySetting(name + 1, keyLength)) return name;
  char key[kNameLimit + 16];
  const char* value = nullptr;
  if (BuildKey(key, sizeof key, "KOBENV_", name + 1, keyLength)) value = HookGetEnv(key);
  if (!value && BuildKey(key, sizeof key, "", name + 1, keyLength)) value = HookGetEnv(key);
  if (!value) return name;
  size_t valueLength = std::strlen(value);
  size_t restLength = slash ? std::strlen(slash) : 0;
  if (valueLength + restLength >= kNameLimit) return nullptr;
  std::memcpy(scratch, value, valueLength);
  if (restLength) std::memcpy(scratch + valueLength, slash, restLength);
  scratch[valueLength + restLength] = 0;
  // The value itself may end in blanks or consist of them, so the result is trimmed again.
  if (TrimTrailingBlanks(scratch) == 0) return nullptr;
  return scratch;
}

// Resolves "file:volume" through the environment and otherwise decides what a single slash means.
// Returns the new length, with kVolumeNoExtension added when no extension may follow, or 0 when
// the result does not fit. With KOBVOL_DATA set to "/srv/db", "lib/sales:data" becomes
// "/srv/db/lib.sales" and gives 17.
uint32_t ResolveVolumeName(char* name, size_t size, char separator, uint8_t flags) {
  size_t length = std::strlen(name);
  if (std::strchr(name, '|')) return static_cast<uint32_t>(length);
  char* colon = std::strrchr(name, ':');
  if (colon) {
    char volume[kNameLimit];
    size_t volumeLength = std::strlen(colon + 1);
    if (volumeLength < sizeof volume) {
      // Runs through volumeLength itself so that the terminator is copied as well.
      for (size_t i = 0; i <= volumeLength; ++i) {
        char c = colon[1 + i];
        volume[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      }
      const char* directory = nullptr;
      char key[kNameLimit + 16];
      // The order is the precedence: the first prefix with a value wins.
      for (const char* prefix : {"KOBVOL_", "KOB_", "TALDB_"}) {
        if (BuildKey(key, sizeof key, prefix, volume, volumeLength)) directory = PassThroughUtlGetEnv(key);
        if (directory) break;
      }
      if (directory) {
        *colon = 0;
        size_t nameLength = static_cast<size_t>(colon - name);
        char* lastSlash = std::strrchr(name, '/');
        // Inside a volume directory the last slash of the name becomes the separator, so
        // "lib/sales" is looked for as the one file "lib.sales".
        if (lastSlash) *lastSlash = separator;
        size_t dirLength = std::strlen(directory);
        bool addSlash = dirLength == 0 || (directory[dirLength - 1] != ':' && directory[dirLength - 1] != '/');
        size_t total = dirLength + (addSlash ? 1 : 0) + nameLength;
        // The name has already been cut at the colon here, so after a 0 the caller must not go on
        // using it.
        if (total >= size) return 0;
        // The name moves up before the directory is copied over its old place; the two ranges may
        // overlap, hence memmove. The extra byte carries the terminator.
        std::memmove(name + dirLength + (addSlash ? 1 : 0), name, nameLength + 1);
        std::memcpy(name, directory, dirLength);
        if (addSlash) name[dirLength] = '/';
        return static_cast<uint32_t>(total);
      }
    }
  }
  // Reached only when no volume directory was found, so a resolved volume name never carries the
  // no-extension bit.
  if (flags & kNameNoDefaultExtension) return static_cast<uint32_t>(length) | kVolumeNoExtension;
  char* first = std::strchr(name, '/');
  char* last = std::strrchr(name, '/');
  // Two or more slashes, or an absolute name with its one slash in front: the name stays.
  if (first && first == last && first != name) {
    *first = 0;
    struct stat st;
    // The name is cut at its slash for the moment to ask whether the front part is a directory. If
    // it is, or if access to it is refused so that this cannot be told, "lib/sales" stays;
    // otherwise it becomes "lib.sales".
    int rc = stat(name, &st);
    int e = errno;
    *first = '/';
    bool directory = rc == 0 && S_ISDIR(st.st_mode);
    if (!directory && !(rc != 0 && e == EACCES)) *first = separator;
  }
  return static_cast<uint32_t>(length);
}

// Returns the name's length afterwards, or -1 when the extension does not fit. Scanning back from
// the end stops at a slash or separator, so only the last component counts: "a.b/c" with "dbf"
// becomes "a.b/c.dbf", while "a/c.x" stays.
int AddDefaultExtension(char* name, size_t length, size_t size, const char* extension, bool deviceCheck) {
  char separator = ExtensionSeparator();
  size_t i = length;
  while (i > 0 && name[i - 1] != '/' && name[i - 1] != separator) --i;
  bool found = i > 0 && name[i - 1] == separator;
  if (!found) {
    if (deviceCheck && std::strncmp(name, "/dev", 4) == 0) return static_cast<int>(length);
    if (!extension || !*extension) return static_cast<int>(length);
    size_t extLength = std::strlen(extension);
    // The two ones are the separator and the terminator.
    if (length + 1 + extLength + 1 > size) return -1;
    name[length] = separator;
    std::memcpy(name + length + 1, extension, extLength + 1);
    return static_cast<int>(length + 1 + extLength);
  }
  // "sales." asks for no extension: none is added, and with DropBareSeparator set the name becomes
  // "sales".
  if (i == length) {  // a bare separator at the end
    FileHandlerState* state = State();
    if (state && state->DropBareSeparator) {
      name[length - 1] = 0;
      return static_cast<int>(length - 1);
    }
  }
  return static_cast<int>(length);
}

// Returns the length including the terminator, or 0 on failure, when destination is left
// unwritten. With "dbf" as default extension and no volume, "sales" gives "sales.dbf" and 10.
int CompleteFileName(const char* clientName, const char* defaultExtension, uint8_t flags, char* destination,
                     size_t destinationSize) {
  if (!clientName || !destination) return 0;
  char name[kNameLimit + 1];
  size_t n = 0;
  // The client's name ends at the first control character as well as at a zero. The cast keeps
  // bytes above 127 from looking negative and ending it early.
  while (clientName[n] && static_cast<unsigned char>(clientName[n]) >= 32) {
    if (n >= kNameLimit - 1) return 0;
    name[n] = clientName[n];
    ++n;
  }
  name[n] = 0;
  char scratch[kNameLimit];
  const char* substituted = SubstituteEnvName(name, scratch);
  if (!substituted) return 0;
  char work[kNameLimit];
  size_t length = std::strlen(substituted);
  if (length >= sizeof work) return 0;
  std::memmove(work, substituted, length + 1);
  FileHandlerState* state = State();
  if (state && state->LowerCaseNames == 1) LowerCase(work);
  TaskContext* context = Context();
  bool noExtension;
  // With this option, colons and single slashes stay literal, and the no-extension flag has to be
  // read here because ResolveVolumeName is not called.
  if (context && (context->OptionFlags & kOptNoVolumeNames)) {
    length = std::strlen(work);
    noExtension = (flags & kNameNoDefaultExtension) != 0;
  } else {
    uint32_t r = ResolveVolumeName(work, sizeof work, ExtensionSeparator(), flags);
    if (r == 0) return 0;
    noExtension = (r & kVolumeNoExtension) != 0;
    // The flag bit must come off before the value serves as a length.
    length = r & ~kVolumeNoExtension;
  }
  if (defaultExtension && !noExtension) {
    int r = AddDefaultExtension(work, length, sizeof work, defaultExtension, true);
    if (r < 0 || static_cast<size_t>(r) >= kNameLimit) return 0;
    length = static_cast<size_t>(r);
  }
  if (length + 1 > destinationSize) return 0;
  std::memcpy(destination, work, length);
  destination[length] = 0;
  return static_cast<int>(length + 1);
}

// Types 1 to 3 select slots 0 to 2. destination needs five bytes, four for the extension and one
// for the terminator; on a 0 it is left alone.
int CopyClientExtension(char* destination, int fileType) {
  TaskContext* context = Context();
  FileHandlerState* state = State();
  if (!context || !state || !(context->OptionFlags & kOptDefaultExtensions) || fileType < 1 || fileType > 3) return 0;
  std::memcpy(destination, state->DefaultExtensions[fileType - 1], 4);
  destination[4] = 0;
  return 1;
}

void NormalizeSlashes(char* name) {
  TaskContext* context = Context();
  if (!context || !context->NameSlashes) return;
  for (; *name; ++name) {
    if (*name == '\\') *name = '/';
  }
}

FileHandle OpenForSearch(const char* path, int flags, uint32_t, DataFileDesc*) { return FileOpen(path, flags, 0, 0666); }

// On failure returns kNoFileHandle with the reason in errno. nameMode selects where the opened
// name is recorded, which may differ from the given one through the search path, lower-casing or
// the KOB_PREP directory.
FileHandle OpenWithSearch(DataFileDesc* desc, const char* name, int flags, int nameMode) {
  if (!name) {
    errno = EINVAL;
    return kNoFileHandle;
  }
  size_t nameLength = std::strlen(name);
  if (nameLength >= kNameLimit) {
    errno = ENAMETOOLONG;
    return kNoFileHandle;
  }
  char base[kNameLimit];
  std::memcpy(base, name, nameLength + 1);
  NormalizeSlashes(base);
  bool absolute = IsAbsoluteName(base);
  TaskContext* context = Context();
  FileHandlerState* state = State();
  // The first tries must not create, or a new empty file would hide an existing one further along
  // the search path.
  int firstFlags = flags & ~O_CREAT;
  if (context) context->PathBuffer[0] = 0;

  char tried[kNameLimit];
  std::memcpy(tried, base, nameLength + 1);
  FileHandle handle = TryOpen(tried, firstFlags, desc);
  if (!handle && context) {
    size_t keep = nameLength < kPathBufferShown ? nameLength : kPathBufferShown;
    // Keeps the name of the failed first try, cut to kPathBufferShown; it stays there even when a
    // later try succeeds.
    std::memcpy(context->PathBuffer, tried, keep);
    context->PathBuffer[keep] = 0;
  }
  if (!handle && !absolute && state && state->SearchPath && *state->SearchPath) {
    bool failed = false;
    WalkSearchPath(state->SearchPath, base, tried, [&](char* name) {
      handle = TryOpen(name, firstFlags, desc);
      // Only "not found" lets the search go on. Another error ends the open, so a file that exists
      // but cannot be opened is neither passed over for a namesake in a later directory nor
      // followed by a creation elsewhere.
      failed = !handle && errno != ENOENT;
      return handle || failed;
    });
    if (failed) return kNoFileHandle;
  }
  if (!handle && (flags & O_CREAT)) {
    if (!absolute) {
      const char* directory = HookGetEnv("KOB_PREP");
      if (!directory) directory = HookGetEnv("TALDB_PREP");
      size_t dirLength = directory ? std::strlen(directory) : 0;
      // A directory that is empty or too long for the buffer is skipped, and the file is then
      // created under the name as given.
      if (directory && dirLength > 0 && dirLength + 1 + nameLength < kNameLimit) {
        std::memcpy(tried, directory, dirLength);
        size_t at = dirLength;
        if (directory[dirLength - 1] != '/') tried[at++] = '/';
        std::memcpy(tried + at, base, nameLength + 1);
        handle = TryOpen(tried, flags, desc);
      }
    }
    if (!handle) {
      // Earlier tries have overwritten tried, so it is filled again from base.
      std::memcpy(tried, base, nameLength + 1);
      handle = TryOpen(tried, flags, desc);
    }
  }
  if (!handle) return kNoFileHandle;
  size_t openedLength = std::strlen(tried);
  if (nameMode == kNameModeDescriptor && desc) {
    // The copy is made before the old name is freed, so a failed allocation leaves the
    // descriptor's name intact. The descriptor owns the block, which must go back through
    // HookFree.
    char* copy = static_cast<char*>(HookAlloc(openedLength + 1));
    if (!copy) {
      FileClose(handle);
      // Set after FileClose, which could change errno itself.
      errno = ENOMEM;
      return kNoFileHandle;
    }
    std::memcpy(copy, tried, openedLength + 1);
    if (desc->Name) HookFree(desc->Name);
    desc->Name = copy;
    // NameLength counts the terminator, here and in the state mode below.
    desc->NameLength = static_cast<uint16_t>(openedLength + 1);
  } else if (nameMode == kNameModeState && desc && state) {
    // This buffer belongs to the file handler state, so the next open in this mode overwrites it.
    std::memcpy(state->NameBuffer, tried, openedLength + 1);
    desc->NameLength = static_cast<uint16_t>(openedLength + 1);
  }
  return handle;
}

// Returns 1 when the base directory was put in front and 0 when the name is unchanged: no base, a
// name with a drive-like "X:" start, or too little room.
int PrefixBaseDir(char* name, size_t size) {
  TaskContext* context = Context();
  const char* base = context ? context->BaseDirectory : nullptr;
  if (!base || !*base) return 0;
  if (name[0] && name[1] == ':') return 0;
  size_t baseLength = std::strlen(base), nameLength = std::strlen(name);
  if (baseLength + nameLength + 2 >= size) return 0;
  bool addSlash = base[baseLength - 1] != ':' && base[baseLength - 1] != '/';
  std::memmove(name + baseLength + (addSlash ? 1 : 0), name, nameLength + 1);
  std::memcpy(name, base, baseLength);
  if (addSlash) name[baseLength] = '/';
  return 1;
}

// The counted form writes a length byte and no terminator, hence its limit of 255: "/srv/a.dbf"
// gives 5 and then "a.dbf". Either form needs one byte more than the base name. Returns -1 when it
// does not fit.
int CopyBaseName(char* destination, const char* path, size_t size, bool counted) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  size_t length = std::strlen(base);
  if (length >= size || (counted && length > 255)) return -1;
  if (counted) {
    destination[0] = static_cast<char>(length);
    std::memcpy(destination + 1, base, length);
  } else {
    std::memcpy(destination, base, length + 1);
  }
  return 0;
}

// Copies the name at the start of source and returns how many source characters were used, leading
// blanks and quotes included. Relaxed, `  "a b" x` gives "a b" and 7; strict, the blank inside the
// quotes makes it -1. Gives 0 without input, -1 for a blank name or bad quoting, and -2 when
// destination is too small.
int ValidateFileName(const char* source, char* destination, int length, int size, bool relaxed) {
  if (!source || length <= 0) return 0;
  int i = 0;
  while (i < length && source[i] == ' ') ++i;
  if (i >= length) return -1;
  static const char kStrict[] = "<>*|?+=[];,\\#^&()";
  static const char kRelaxedQuoted[] = "<>*|?";
  static const char kRelaxedUnquoted[] = "<>*|?\";,";
  bool quoted = source[i] == '"';
  if (quoted) {
    ++i;
    if (i >= length) return -1;
  }
  auto ends = [&](char c) {
    if (c == 0) return true;
    if (relaxed) {
      if (quoted) return std::strchr(kRelaxedQuoted, c) != nullptr;
      return c == ' ' || std::strchr(kRelaxedUnquoted, c) != nullptr;
    }
    if (c == ' ' || std::strchr(kStrict, c) != nullptr) return true;
    return !quoted && c == '"';
  };
  int out = 0;
  int quotes = quoted ? 1 : 0;
  while (i < length) {
    char c = source[i];
    if (quoted && c == '"') {
      if (i + 1 < length && source[i + 1] == '"') {  // a doubled quote is skipped
        quotes += 2;
        i += 2;
        continue;
      }
      ++quotes;
      ++i;
      break;
    }
    if (ends(c)) {
      // Inside quotes a forbidden character is an error, while in an unquoted name it just marks
      // the end.
      if (quoted) {
        if (size > 0) destination[0] = 0;
        return -1;
      }
      break;
    }
    // Keeps a byte for the terminator. On -2 the destination has not been terminated, so it must
    // not be read as a string.
    if (out + 1 >= size) return -2;
    destination[out++] = c;
    ++i;
  }
  if (out < size) destination[out] = 0;
  // An odd count means the opening quote was never closed; doubled quotes add two and do not
  // disturb this.
  if (quotes % 2 != 0) {
    if (size > 0) destination[0] = 0;
    return -1;
  }
  return i;
}

// Works in out and copies back only at the end, so path is unchanged on -1. In "/a/b/../c", b
// starts at 2 in out; the two dots climb one component, output resumes at 2, and the result is
// "/a/c".
int RemoveDotSegments(char* path) {
  // Segments after a slash that are made of dots alone: n dots remove the segment and n - 1 components before it.
  size_t length = std::strlen(path);
  char out[kNameLimit * 2];
  if (length >= sizeof out) return -1;
  size_t starts[kNameLimit];  // start in out of each kept component
  size_t depth = 0;
  size_t o = 0;
  size_t i = 0;
  // The first segment of a relative path is kept as it stands.
  while (i < length && path[i] != '/') out[o++] = path[i++];
  while (i < length) {
    size_t segStart = i + 1;
    size_t segEnd = segStart;
    while (segEnd < length && path[segEnd] != '/') ++segEnd;
    size_t segLength = segEnd - segStart;
    bool dots = segLength > 0;
    for (size_t k = segStart; k < segEnd && dots; ++k) dots = path[k] == '.';
    if (dots) {
      size_t climb = segLength - 1;
      // Climbing above the recorded components fails. The first segment of a relative path is not
      // recorded, so "x/../y" gives -1.
      if (climb > depth) return -1;
      depth -= climb;
      // Going back to the start of the last removed component drops it together with its slash.
      if (climb > 0) o = starts[depth];
    } else {
      if (depth >= kNameLimit) return -1;
      starts[depth++] = o;
      out[o++] = '/';
      std::memcpy(out + o, path + segStart, segLength);
      o += segLength;
    }
    i = segEnd;
  }
  // When everything was removed, as in "/a/..", the root remains rather than an empty name.
  if (o == 0 && length > 0 && path[0] == '/') out[o++] = '/';
  out[o] = 0;
  std::memcpy(path, out, o + 1);
  return 0;
}

size_t WorkBufferFloor(uint32_t maxMessageSize) {
  // Widened to size_t before adding. A maximum of 4096 gives 4096 + 64 + 27 = 4187.
  return static_cast<size_t>(maxMessageSize) + maxMessageSize / 64 + 27;
}

size_t WorkBufferNeed(size_t size, uint32_t maxMessageSize) { return std::max(size, WorkBufferFloor(maxMessageSize)); }

// Makes the buffer at least as large as asked and as the floor; it never shrinks here. Growing
// does not keep the contents, and pointers into the old block become invalid.
int GrowWorkBuffer(TaskContext& context, size_t size) {
  size_t need = WorkBufferNeed(size, context.MaxMessageSize);
  if (context.WorkBuffer && context.WorkBufferSize >= need) return 0;
  // WorkBufferSize has 32 bits. This refusal comes before the free, so the old buffer survives it,
  // whereas a failed allocation leaves the task with no buffer and size 0.
  if (need > UINT32_MAX) return -1;
  ContextFree(context, context.WorkBuffer);
  context.WorkBuffer = static_cast<uint8_t*>(ContextAlloc(context, need));
  context.WorkBufferSize = context.WorkBuffer ? static_cast<uint32_t>(need) : 0;
  return context.WorkBuffer ? 0 : -1;
}

void ReleaseWorkBuffer(TaskContext& context) {
  if (!context.WorkBuffer) return;
  ContextFree(context, context.WorkBuffer);
  context.WorkBuffer = nullptr;
  context.WorkBufferSize = 0;
}

// Turns GrowWorkBuffer's result round: 1 is success, 0 failure or no task context.
int SetWorkBuffer(uint32_t size) {
  TaskContext* context = Context();
  if (!context) return 0;
  return GrowWorkBuffer(*context, size) == 0 ? 1 : 0;
}

// Without a callback the answer is 0, the same as from a callback that returns 0.
uint8_t HookProgress(uint32_t kind, const char* text, uint32_t value) {
  TaskContext* context = Context();
  if (!context || !context->Callbacks.Progress) return 0;
  return static_cast<uint8_t>(context->Callbacks.Progress(kind, text, value));
}

// Blocks must go back through HookFree while the same callbacks are in force, because the
// allocator is chosen anew at each call. May return null.
void* HookAlloc(size_t size) {
  TaskContext* context = Context();
  if (context && context->Callbacks.Alloc) return context->Callbacks.Alloc(size);
  return std::malloc(size);
}

// There is no fallback to the process environment: without the callback, $NAME and KOB_PREP count
// as unset. Volume lookups go through PassThroughUtlGetEnv instead.
const char* HookGetEnv(const char* name) {
  TaskContext* context = Context();
  if (context && context->Callbacks.GetEnv) return context->Callbacks.GetEnv(name);
  return nullptr;
}

void HookFree(void* block) {
  if (!block) return;
  TaskContext* context = Context();
  if (context && context->Callbacks.Free) {
    context->Callbacks.Free(block);
  } else {
    std::free(block);
  }
}

}  // namespace talfm
