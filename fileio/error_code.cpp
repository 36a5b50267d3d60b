/*
 * A result word becomes printable text; a code of 0 gives an empty string.
 */
#include "fileio/error_code.h"

#include <cstdio>

namespace talfm {

std::string FormatErrorCode(ErrorCode code) {
  char text[8];
  std::snprintf(text, sizeof text, "%c%.2x", static_cast<char>(code >> 8), static_cast<unsigned>(code & 0xFF));
  return text;
}

}  // namespace talfm
