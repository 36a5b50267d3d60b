// The replicator's log lines and its numbered error reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace talfm {

struct RepFileRecord;

// One argument of a report: a number or a text.
struct RepArg {
  RepArg() = default;
  RepArg(int64_t n) : number(n), hasValue(true) {}          // NOLINT: reports take numbers and texts alike
  RepArg(int n) : number(n), hasValue(true) {}              // NOLINT
  RepArg(uint32_t n) : number(n), hasValue(true) {}         // NOLINT
  RepArg(const char* t) : text(t ? t : ""), isText(true), hasValue(true) {}  // NOLINT
  RepArg(const std::string& t) : text(t), isText(true), hasValue(true) {}    // NOLINT
  int64_t number = 0;
  std::string text;
  bool isText = false;
  bool hasValue = false;
};

// The text of a report number ("" for numbers without a text).
const char* RepErrorText(int number);

// Builds and logs (level 0) "Replication information %d. " for 7, 34 and 42, else "Replication error %d. ", then
// the number's text with its arguments: a "%s" stands for the file (its directory path, '/', its name) when a file
// record is given, the other specifiers take a and b in order. The arguments are never read as a format.
std::string RepReport(int number, const RepFileRecord* file, RepArg a = {}, RepArg b = {});

// Formats and logs one replicator line at level 0.
void RepLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sees every line the replicator logs (for tests); an empty function ends it.
void SetRepLogObserver(std::function<void(const std::string&)> observer);

}  // namespace talfm
