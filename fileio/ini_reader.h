// Reader of ini-form files: the server configuration, the user key file, the address filter and the utilities'
// INI file.
//
// Syntax as the reader sees it: a line ends at LF (a CR before it is dropped; the last line needs no LF); a section
// header is a line starting with '[' that holds a ']', its name the text between them without blanks and tabs
// next to the brackets; an entry is a line holding '=', its key the text from column 0 to the last non-blank
// before the first '=', its value the text after '=' with leading blanks and tabs skipped. A section ends at the
// next line starting with '['. Names and keys compare ASCII case-insensitively. Lines are read through a
// 300-character window: a longer line comes back in pieces of 300 characters.
#pragma once

#include <cstddef>

namespace talfm {

constexpr int kIniWindowSize = 300;
constexpr int kIniValueSize = 300;

// Per-task reading state: the line window and the value buffer. Tasks never share one.
struct IniReaderState {
  char window[kIniWindowSize + 2] = {};  // one spare position before and after the 300 characters
  int count = 0;                         // characters in the window
  int lineStart = 0;                     // start of the current line (index into window + 1)
  int nextStart = 0;                     // start of the next line
  char value[kIniValueSize] = {};
  // Text in memory that the reader takes in place of the file while it is set (GetSectionValueInText).
  const char* source = nullptr;
  size_t sourceSize = 0;
  size_t sourceAt = 0;
};

// Next line of the open file descriptor fd: length including its end character(s), 0 at end of file. The text
// (without LF or CR LF) is at CurrentIniLine(state). Set state.count = 0 before the first call on a new file.
int ReadConfigLine(IniReaderState& state, int fd);
const char* CurrentIniLine(const IniReaderState& state);

// Reads lines from the reader's place until a section header "[section]" (any case, blanks and tabs next to the
// brackets ignored); true when found, the reader then stands on the header line.
bool SeekIniSection(IniReaderState& state, int fd, const char* section);

// 0 when the file holds the section, -2 when it does not, -4 when it cannot be opened.
int HasIniSection(const char* path, const char* section);

// Value of key in the first section of that name: length of the value (cut to size-1 into out), or -1 when the
// section or the key is not found.
int GetSectionValue(IniReaderState& state, int fd, const char* section, const char* key, char* out, int size);

// GetSectionValue over the text of a whole file held in memory.
int GetSectionValueInText(IniReaderState& state, const char* text, size_t length, const char* section, const char* key,
                          char* out, int size);

// out receives the default (cut to size-1); when the file at path opens and its first section of that name holds
// the key with a non-empty value, out receives the value instead. Result: the length of what out holds.
int GetProfileString(IniReaderState& state, const char* section, const char* key, const char* defaultText, char* out,
                     int size, const char* path);

// ASCII case-insensitive comparison (a-z folded to A-Z only).
int CompareNoCase(const char* a, const char* b);

// When path is relative (does not start with '/'), replaces it by the working directory, a '/' (unless the directory
// ends in one) and the path. A working directory longer than 250 characters, or a result that does not fit, leaves the path unchanged.
void MakeAbsolutePath(char* path, size_t size);

}  // namespace talfm
