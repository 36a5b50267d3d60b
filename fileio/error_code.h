// Result words of the file layer and of every request handler.
//
// An ErrorCode is 16 bits: an ASCII class letter (A, D, F, I, S, U) in the high byte and two BCD digits in the low
// byte, printed as "%c%.2x" (0x4958 is I58). 0 means success.
#pragma once

#include <cstdint>
#include <string>

namespace talfm {

using ErrorCode = uint16_t;

constexpr ErrorCode kOk = 0;

// MakeError('I', 0x58) == 0x4958 (I58): the digits are written as a BCD byte.
constexpr ErrorCode MakeError(char cls, uint8_t bcd) {
  return static_cast<ErrorCode>((static_cast<uint8_t>(cls) << 8) | bcd);
}

// "I58" for 0x4958.
std::string FormatErrorCode(ErrorCode code);

}  // namespace talfm
