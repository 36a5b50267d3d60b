/*
 * Looks up sections and keys in ini text that is read through a small fixed window. ReadConfigLine
 * alone fills the window, through ReadSome, and ends each line in place with a zero; the section
 * search and key lookup work on that line through CurrentIniLine. A line pointer therefore holds
 * only until the next ReadConfigLine call. Reading only moves forward, so a lookup finds nothing
 * that lies before the reader's place.
 */
#include "fileio/ini_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talfm {

namespace {

// The window holds count characters at positions 1 .. count; position 0 and position kIniWindowSize + 1 are
// spare, so the text of a full 300-character piece can be ended by a zero.
constexpr int kFirst = 1;

int ReadSome(IniReaderState& state, int fd, char* into, int room) {
  // Text in memory takes precedence over fd, which is why GetSectionValueInText can pass -1 as the
  // descriptor.
  if (state.source) {
    size_t n = std::min(static_cast<size_t>(room), state.sourceSize - state.sourceAt);
    std::memcpy(into, state.source + state.sourceAt, n);
    state.sourceAt += n;
    return static_cast<int>(n);
  }
  for (;;) {
    ssize_t n = read(fd, into, static_cast<size_t>(room));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return 0;  // a read error ends the file as far as the reader is concerned
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares the length characters at text with name, folding case; true when they match and name ends there.
bool MatchesNoCase(const char* text, size_t length, const char* name) {
  // The text has no zero at length, so length bounds the loop, and the test for the end of name
  // stops a longer text from running past it. "KEY1" against "key" fails at index 3; "KE" passes
  // the loop and fails on the final test.
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || Fold(text[i]) != Fold(name[i])) return false;
  }
  return name[length] == '\0';
}

// Section header: the line starts with '[' and holds a ']'; its name is between them without the blanks and tabs
// next to the brackets.
bool IsSectionHeader(const char* line, const char** name, size_t* length) {
  if (line[0] != '[') return false;
  const char* close = std::strchr(line + 1, ']');
  if (close == nullptr) return false;
  const char* start = line + 1;
  while (start < close && IsBlank(*start)) ++start;
  // The end never moves below start, so a header of blanks only, "[  ]", gives a name of length 0.
  const char* end = close;
  while (end > start && IsBlank(end[-1])) --end;
  *name = start;
  *length = static_cast<size_t>(end - start);
  return true;
}

}  // namespace

const char* CurrentIniLine(const IniReaderState& state) { return state.window + state.lineStart; }

int ReadConfigLine(IniReaderState& state, int fd) {
  char* w = state.window;
  // The window is used up once nextStart passes its last character; a count of 0 forces a fresh
  // read whatever nextStart holds.
  if (state.count == 0 || state.nextStart >= kFirst + state.count) {
    int n = ReadSome(state, fd, w + kFirst, kIniWindowSize);
    if (n <= 0) {
      state.count = 0;
      return 0;
    }
    state.count = n;
    state.nextStart = kFirst;
  }
  for (;;) {
    int end = kFirst + state.count;
    char* lf = static_cast<char*>(std::memchr(w + state.nextStart, '\n', static_cast<size_t>(end - state.nextStart)));
    if (lf != nullptr) {
      int at = static_cast<int>(lf - w);
      // Counting the LF makes a blank line return 1, which keeps it apart from the 0 of end of
      // file. "a=1\r\n" at positions 1 to 5 returns 5 and leaves the text "a=1".
      int length = at - state.nextStart + 1;
      w[at] = '\0';
      if (at > state.nextStart && w[at - 1] == '\r') w[at - 1] = '\0';
      state.lineStart = state.nextStart;
      state.nextStart = at + 1;
      return length;
    }
    int remaining = end - state.nextStart;
    if (remaining >= kIniWindowSize) {
      // A full window without an end of line: its 300 characters are one line, the rest of the file line follows
      // as further lines.
      w[kFirst + kIniWindowSize] = '\0';
      state.lineStart = kFirst;
      state.count = 0;
      state.nextStart = kFirst;
      return kIniWindowSize;
    }
    // The unfinished line moves to the front to make room for its rest. With 300 characters held
    // and a line starting at 281, 20 move to positions 1 to 20 and up to 280 more are read behind
    // them; the loop then searches again.
    std::memmove(w + kFirst, w + state.nextStart, static_cast<size_t>(remaining));
    state.nextStart = kFirst;
    int n = ReadSome(state, fd, w + kFirst + remaining, kIniWindowSize - remaining);
    if (n <= 0) {
      // Fewer than 300 characters remain here, so the added LF still falls inside the window, and
      // the next pass returns this line the normal way.
      w[kFirst + remaining] = '\n';  // the last line needs no LF
      state.count = remaining + 1;
    } else {
      state.count = remaining + n;
    }
  }
}

bool SeekIniSection(IniReaderState& state, int fd, const char* section) {
  while (ReadConfigLine(state, fd) > 0) {
    const char* name;
    size_t length;
    if (IsSectionHeader(CurrentIniLine(state), &name, &length) && MatchesNoCase(name, length, section)) return true;
  }
  return false;
}

int HasIniSection(const char* path, const char* section) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return -4;
  IniReaderState state;
  int found = SeekIniSection(state, fd, section) ? 0 : -2;
  ::close(fd);
  return found;
}

int GetSectionValue(IniReaderState& state, int fd, const char* section, const char* key, char* out, int size) {
  if (!SeekIniSection(state, fd, section)) return -1;
  for (;;) {
    if (ReadConfigLine(state, fd) == 0) return -1;
    const char* line = CurrentIniLine(state);
    // A '[' without a closing ']' also ends the section, although SeekIniSection would not accept
    // that line as a header.
    if (line[0] == '[') return -1;
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr) continue;
    // Only blanks before the '=' are trimmed: "Port = 80" gives the key "Port" and the value "80",
    // while an indented key keeps its leading blanks and does not match.
    const char* keyEnd = eq;
    while (keyEnd > line && IsBlank(keyEnd[-1])) --keyEnd;
    if (!MatchesNoCase(line, static_cast<size_t>(keyEnd - line), key)) continue;
    const char* value = eq + 1;
    while (IsBlank(*value)) ++value;
    int length = static_cast<int>(std::strlen(value));
    // Without a usable buffer the result is 0, which still tells a key that was found from the -1
    // of a missing one.
    if (size <= 0 || out == nullptr) return 0;
    if (length > size - 1) length = size - 1;
    std::memcpy(out, value, static_cast<size_t>(length));
    out[length] = '\0';
    return length;
  }
}

int GetSectionValueInText(IniReaderState& state, const char* text, size_t length, const char* section, const char* key,
                          char* out, int size) {
  state.source = text ? text : "";
  state.sourceSize = text ? length : 0;
  state.sourceAt = 0;
  state.count = 0;
  int result = GetSectionValue(state, -1, section, key, out, size);
  // Left set, the source would make later file reads through this state take the memory text
  // instead.
  state.source = nullptr;
  state.sourceSize = state.sourceAt = 0;
  return result;
}

int GetProfileString(IniReaderState& state, const char* section, const char* key, const char* defaultText, char* out,
                     int size, const char* path) {
  if (out == nullptr || size <= 0) return 0;
  auto putDefault = [&] {
    int length = defaultText ? static_cast<int>(std::strlen(defaultText)) : 0;
    if (length > size - 1) length = size - 1;
    if (length > 0) std::memcpy(out, defaultText, static_cast<size_t>(length));
    out[length] = '\0';
    return length;
  };
  // Filling out first covers the early returns below. The default is put in again at the end
  // because an empty value has by then overwritten out with a zero.
  int defaultLength = putDefault();
  if (section == nullptr || key == nullptr || path == nullptr) return defaultLength;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return defaultLength;
  // Drops what the window still holds from an earlier file, which would otherwise be searched
  // first.
  state.count = 0;
  int result = GetSectionValue(state, fd, section, key, out, size);
  close(fd);
  // An empty value counts as absent: out keeps the default.
  if (result <= 0) return putDefault();
  return result;
}

int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // The unsigned casts make bytes above 127 sort after ASCII, whether or not char is signed.
    int ca = static_cast<unsigned char>(Fold(*a));
    int cb = static_cast<unsigned char>(Fold(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

void MakeAbsolutePath(char* path, size_t size) {
  if (path == nullptr || path[0] == '/' || path[0] == '\0') return;
  char cwd[250];
  if (getcwd(cwd, sizeof cwd) == nullptr) return;
  size_t dirLength = std::strlen(cwd);
  bool slash = dirLength > 0 && cwd[dirLength - 1] == '/';
  size_t pathLength = std::strlen(path);
  size_t total = dirLength + (slash ? 0 : 1) + pathLength;
  if (total + 1 > size) return;
  // The path moves before the directory is copied over its old place, and its zero moves along.
  // With "/srv" and "a.ini" the total is 10, so size must be at least 11; the path goes to offset
  // 5 and the slash to 4.
  std::memmove(path + total - pathLength, path, pathLength + 1);
  std::memcpy(path, cwd, dirLength);
  if (!slash) path[dirLength] = '/';
}

}  // namespace talfm
