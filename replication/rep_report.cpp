/*
 * Turns numbered replication events and free-form messages into log lines. A numbered report looks
 * up its template, fills the placeholders from an optional file record and up to two arguments,
 * and puts a heading with the number in front; a free-form message is formatted printf-style. Both
 * end in the same output step, which writes to the server log and then calls an optional observer,
 * the only state kept between calls.
 */
#include "replication/rep_report.h"

#include <cstdarg>
#include <cstdio>

#include "admin/server_log.h"
#include "replication/rep_types.h"

namespace talfm {

namespace {

std::function<void(const std::string&)> g_observer;

struct ErrorText {
  int number;
  const char* text;
};

// Looked up by number, not by position, because the numbers have gaps (no 8, 10, 33 or 40).
// RepReport expands these templates itself and knows just %d, %s and %x without width or flags, so
// something like %5d would be printed literally. The order of the placeholders fixes the order in
// which callers pass their arguments.
constexpr ErrorText kErrorTexts[] = {
    {1, "Request type %d, on invalid file id %d"},
    {2, "Invalid master header size (%d)"},
    {3, "Invalid replication control file header"},
    {4, "Missing first communications record"},
    {5, "Out of memory (state: %d) (size: %d)"},
    {6, "Partial record in replication control file"},
    {7, "Unable to open replication control file %s"},
    {9, "Unable to read replication control file"},
    {11, "Unable to open file %s"},
    {12, "Unable to reposition file %s"},
    {13, "Unable to write file %s"},
    {14, "Unknown transaction size %d on file id %d"},
    {15, "Communication protocol expected 0x%x"},
    {16, "Unable to write file %s (missing data)"},
    {17, "Missing file id %d."},
    {18, "Unable to find the file %s."},
    {19, "Error sending message 0x%x."},
    {20, "Error receiving message 0x%x."},
    {21, "Unable to obtain info on file %s"},
    {22, "Unable to open or create file %s"},
    {23, "Missing directory id %d"},
    {24, "Unable to position in replication control file"},
    {25, "HOST00 or HOST01 is missing from [replication] section"},
    {26, "Unable to resolve address %s"},
    {27, "Unable to find HOST00 or invalid HOST00"},
    {28, "Unable to add directory %s"},
    {29, "Request type %d, on invalid directory id %d"},
    {30, "Unable to create socket for %s port %s"},
    {31, "Unable to bind socket for %s port %s"},
    {32, "Unable to connect socket for %s port %s"},
    {34, "Secondary found at %s port %s"},
    {35, "Rollover primary found at %s port %s"},
    {36, "Another primary found at %s port %s"},
    {37, "Error from primary. File: %s Msg: %d Errcode: %d"},
    {38, "Unable to add file %s"},
    {39, "Unable to remote read file %s"},
    {41, "File %s was on the error copy list when rollover occurred!"},
    {42, "Secondary backup found at %s port %s"},
    {43, "A dynamic slot was accessed by a secondary server."},
    {44, "Failed to make communications data."},
    {45, "Failed to find self in communications data."},
    {46, "Failed to get peer name on incoming connection."},
    {47, "Incoming connection %s not in communications list"},
    {48, "Missing LOGON_HOST entry."},
    {49, "Missing LOGON_HOST Port Number."},
    {50, "Unable to resolve logon address %s"},
    {51, "Error creating logon socket %d."},
    {52, "Error listening on logon socket %d."},
    {53, "Unable to create replication control file %s"},
    {58, "The primary does not support full file information."},
    {59, "The secondary does not support full file information."},
    {60, "File %s was on the pending I/O list when rollover occurred!"},
};

// The argument's own kind wins over the placeholder: a text is inserted even for %d, and a number
// under %s is printed in decimal.
std::string ArgText(const RepArg& arg, char conversion) {
  if (arg.isText) return arg.text;
  char buffer[32];
  if (conversion == 'x') {
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(arg.number));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(arg.number));
  }
  return buffer;
}

// The observer runs synchronously on the caller's thread, after the line has gone to the log.
void Emit(const std::string& line) {
  ServerLog(line.c_str(), kLogLevel0);
  if (g_observer) g_observer(line);
}

}  // namespace

const char* RepErrorText(int number) {
  for (const ErrorText& e : kErrorTexts) {
    if (e.number == number) return e.text;
  }
  // An empty string, not null, so that RepReport can walk the result unchecked; an unlisted number
  // then logs its heading alone.
  return "";
}

std::string RepReport(int number, const RepFileRecord* file, RepArg a, RepArg b) {
  // Changes only the wording of the heading; these reports go out at the same log level as errors.
  bool information = number == 7 || number == 34 || number == 42;
  char head[64];
  std::snprintf(head, sizeof head, information ? "Replication information %d. " : "Replication error %d. ", number);
  std::string line = head;
  const RepArg* args[2] = {&a, &b};
  size_t next = 0;
  bool fileUsed = false;
  for (const char* p = RepErrorText(number); *p; ++p) {
    // Reading p[1] stays within the string, since after a final '%' it is the terminator. A '%'
    // without a known letter is copied as it stands.
    if (*p != '%' || (p[1] != 'd' && p[1] != 's' && p[1] != 'x')) {
      line += *p;
      continue;
    }
    char conversion = *++p;
    // The file's path fills the first %s without using up an argument. For 37 with a file, a
    // becomes Msg and b Errcode; without one, a becomes File, b Msg, and Errcode stays blank.
    if (conversion == 's' && file != nullptr && !fileUsed) {
      fileUsed = true;
      line += file->Dir ? file->Dir->Path : std::string();
      line += '/';
      line += file->Name;
    } else if (next < 2) {
      const RepArg& arg = *args[next++];
      line += (conversion == 's' && !arg.hasValue) ? std::string("<unknown>") : ArgText(arg, conversion);
    }
  }
  Emit(line);
  return line;
}

void RepLog(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 2047 characters.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Emit(buffer);
}

// Replaces any earlier observer; an empty function turns observing off.
void SetRepLogObserver(std::function<void(const std::string&)> observer) { g_observer = std::move(observer); }

}  // namespace talfm
