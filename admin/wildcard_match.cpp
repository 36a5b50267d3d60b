/*
 * Matches a text against a pattern in one pass from left to right, without recursion or copies.
 * Both lengths are first cut back over trailing blanks.
 */
#include "admin/wildcard_match.h"

#include <cctype>

namespace talfm {

namespace {

bool SameChar(char a, char b, bool exactCase) {
  if (exactCase) return a == b;
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

size_t TrimmedLength(const char* text, size_t length) {
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

}  // namespace

bool WildcardMatch(const char* value, size_t valueLength, const char* pattern, size_t patternLength, bool exactCase) {
  // This test comes before trimming, so a pattern of blanks alone is not empty here: it trims to
  // nothing and then matches just an empty or blank value.
  if (!pattern || patternLength == 0) return true;
  if (!value) valueLength = 0;
  size_t vn = TrimmedLength(value, valueLength);
  size_t pn = TrimmedLength(pattern, patternLength);
  // Greedy match with one back-track point at the last '*'.
  size_t v = 0, p = 0;
  size_t starP = static_cast<size_t>(-1), starV = 0;
  while (v < vn) {
    if (p < pn && pattern[p] == '*') {
      starP = p++;
      starV = v;
      continue;
    }
    if (p < pn) {
      bool literal = pattern[p] == '#' && p + 1 < pn;
      char pc = literal ? pattern[p + 1] : pattern[p];
      if ((!literal && pc == '?') || SameChar(value[v], pc, exactCase)) {
        p += literal ? 2 : 1;
        ++v;
        continue;
      }
    }
    if (starP == static_cast<size_t>(-1)) return false;
    // The last star takes one more character and the rest is retried: "aab" with "*ab" fails at
    // v=1, p=2, restarts with v=1, p=1 and then matches.
    p = starP + 1;
    v = ++starV;
  }
  while (p < pn && pattern[p] == '*') ++p;
  return p == pn;
}

}  // namespace talfm
