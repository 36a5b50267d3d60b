/*
 * Picks the second 64-bit half of a role's key and packs two halves into a 16-byte key block.
 * KeySecondHalf finds the role's setting name, reads its text and has ParseHexKey check it;
 * whatever is refused there gives way to the built-in default.
 */
#include "core/key_settings.h"

#include <cstring>

#include "core/config.h"

namespace talfm {

uint64_t DefaultSecondHalf(KeyRole role) {
  switch (role) {
    case KeyRole::kClientPublic: return 0x74E92147775C845Aull;
    case KeyRole::kUser: return 0x46CAE22FA5E65BF0ull;
    case KeyRole::kAdminPublic: return 0x00F8444009EF1EEEull;
    case KeyRole::kAdminUser: return 0x3FEAE47C083883CAull;
    case KeyRole::kReplication: return 0xE8AF3FD3A13CE41Bull;
  }
  return 0;
}

const char* SecondHalfSettingName(KeyRole role) {
  switch (role) {
    case KeyRole::kClientPublic: return "FM_PUBLIC_HALF2";
    case KeyRole::kUser: return "FM_USER_HALF2";
    case KeyRole::kAdminPublic: return "ADMIN_PUBLIC_HALF2";
    case KeyRole::kAdminUser: return "ADMIN_USER_HALF2";
    case KeyRole::kReplication: return "PUBLIC_HALF2";
  }
  return "";
}

uint64_t KeySecondHalf(KeyRole role) {
  const char* name = SecondHalfSettingName(role);
  const char* text = role == KeyRole::kReplication ? GetReplicationValue(name) : GetConfigValue(name);
  uint64_t value = 0;
  if (text && ParseHexKey(text, value) == HexKeyResult::kOk) return value;
  return DefaultSecondHalf(role);
}

HexKeyResult ParseHexKey(const char* text, uint64_t& out) {
  if (!text || !*text) return HexKeyResult::kEmpty;
  while (*text == '0') ++text;
  uint64_t value = 0;
  int digits = 0;
  for (; *text; ++text) {
    char c = *text;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return HexKeyResult::kBadCharacter;
    // Leading zeros were skipped uncounted, so 16 digits fill the 64 bits exactly and a 17th would
    // shift the first one out.
    if (++digits > 16) return HexKeyResult::kTooLong;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  // Text of zeros alone, such as "000", ends here with no digit counted; out stays untouched on
  // each failure.
  if (value == 0) return HexKeyResult::kZero;
  out = value;
  return HexKeyResult::kOk;
}

void MakeKeyBlock(uint64_t firstHalf, uint64_t secondHalf, uint8_t out[16]) {
  const uint32_t words[4] = {static_cast<uint32_t>(firstHalf >> 32), static_cast<uint32_t>(firstHalf),
                             static_cast<uint32_t>(secondHalf >> 32), static_cast<uint32_t>(secondHalf)};
  // On a little-endian host a firstHalf of 0x0011223344556677 is stored as 33 22 11 00 77 66 55
  // 44.
  std::memcpy(out, words, sizeof words);
}

}  // namespace talfm
