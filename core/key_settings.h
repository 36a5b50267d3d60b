// Key material of the cipher links, in one place.
//
// Each role's 16-byte key is made of two 64-bit halves. The first halves of the public roles come from FM_PUBLIC,
// ADMIN_PUBLIC and [replication] PUBLIC, with the defaults below when those are absent; the first halves of the
// user roles are the user keys of the logons. The second halves are settings too, with the defaults below.
#pragma once

#include <cstdint>

namespace talfm {

enum class KeyRole : int {
  kClientPublic = 1,
  kUser = 2,
  kAdminPublic = 3,
  kAdminUser = 4,
  kReplication = 6,
};

constexpr uint64_t kDefaultClientPublicFirstHalf = 0x0F738FAAD4197229ull;
constexpr uint64_t kDefaultAdminPublicFirstHalf = 0xE6AB124F3CD27851ull;
constexpr uint64_t kDefaultReplicationFirstHalf = 0x2A7FE3149930D8E7ull;

// Address filter entry key words.
constexpr uint32_t kIpSectionWordNotAllowed = 0x49504E41;
constexpr uint32_t kIpSectionWordAllowed = 0x49504157;
constexpr uint32_t kIpKindWordName = 0x4E414D45;
constexpr uint32_t kIpKindWordValue = 0x56414C55;

// Default second half of a role, and the configured one (its setting, when present and a valid key).
uint64_t DefaultSecondHalf(KeyRole role);
uint64_t KeySecondHalf(KeyRole role);
// Name of the setting that replaces the second half of a role ([replication] section for kReplication).
const char* SecondHalfSettingName(KeyRole role);

// Result of reading a hexadecimal key text.
enum class HexKeyResult { kOk, kEmpty, kBadCharacter, kTooLong, kZero };

// Leading '0' characters are skipped; every further character must be a hexadecimal digit; at most 16 digits
// after the skipped zeros; the value must not be 0.
HexKeyResult ParseHexKey(const char* text, uint64_t& out);

// A 16-byte KeyBlock from two halves: each half as two 32-bit words in host order, high word first.
void MakeKeyBlock(uint64_t firstHalf, uint64_t secondHalf, uint8_t out[16]);

}  // namespace talfm
