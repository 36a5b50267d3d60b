// Cipher contexts of the message links and the key blocks of each role.
//
// A KeyContext holds the expanded Square keys of up to two keys (set 1: the role's public key, set 2: the user key)
// and a mode that says which of them is in use. Each task has its own connection and admin contexts (TaskLocals);
// the replication context is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/key_settings.h"
#include "core/square_cipher.h"

namespace talfm {

enum KeyMode : uint32_t { kKeyModeOff = 0, kKeyModeSet1 = 1, kKeyModeSet2 = 2 };

struct KeyContext {
  uint32_t mode = kKeyModeOff;
  SquareRoundKeys set2Encipher{};
  SquareRoundKeys set2Decipher{};
  SquareRoundKeys set1Encipher{};
  SquareRoundKeys set1Decipher{};
};

// Operations of CipherBuffer and SessionCipher.
enum CipherOperation : int { kEncipher = 1, kDecipher = 2 };
enum SessionOperation : int { kSessionEncipher = 11, kSessionDecipher = 12 };

// The tail key of a set: the 16-bit little-endian value at bytes 12-13 of its first enciphering round key.
uint16_t TailKey(const SquareRoundKeys& encipher);

// Expands a 16-byte KeyBlock into one set of a context.
void LoadKeySet(KeyContext& context, int set, const uint8_t keyBlock[16]);

// First half of a role's KeyBlock: role 1 is the connection key of the process, role 2 the calling task's user key,
// roles 3, 4 and 6 are process-wide values kept here (3 and 6 start at their defaults, 4 at 0). 0 means no key.
uint64_t KeyFirstHalf(KeyRole role);
// Sets the first half of role 3, 4 or 6 (role 2: the calling task's user key; role 1 lives in the process state).
void SetKeyFirstHalf(KeyRole role, uint64_t firstHalf);

// The KeyBlock of a role: its first half and its second half.
void RoleKeyBlock(KeyRole role, uint8_t out[16]);

// Expands the role's KeyBlock into its set: roles 1 and 2 into the task's connection context (sets 1 and 2), roles
// 3 and 4 into the task's admin context, role 6 into the replication context. A role whose first half is 0 is left
// alone; roles 0, 5 and above 6 do nothing.
void LoadKeySchedule(int role);

// A 64-bit number from hexadecimal text (only the last 16 digits count; empty text: 0); false, value unchanged, at
// any other character.
bool ParseHexWord(const char* text, uint64_t& value);

// Parses text as a 64-bit hexadecimal number (only the last 16 digits count). Any other character: 0, nothing
// changed. A non-zero value becomes the first half of the admin public key (which == 1) or of the admin user key
// (which != 1); a null text leaves the key as it is. Then loads roles 3 and 4, sets the task's admin context to
// mode 1 and returns 1.
int SetAdminKey(const char* text, int which);

// Enciphers (kEncipher) or deciphers (kDecipher) bytes in place with the set of the context's mode: whole blocks
// in ECB, then the tail rule. For a peer of the other byte order every 32-bit word of the blocks and every 16-bit
// unit of the tail is turned before and turned back after. Nothing happens in mode 0 or for length 0.
void CipherBuffer(uint8_t* bytes, size_t length, int operation, const KeyContext& context, bool otherOrder);

// CipherBuffer without byte-order turning (kSessionEncipher / kSessionDecipher).
void SessionCipher(int operation, uint8_t* bytes, size_t length, const KeyContext& context);

// The process-wide replication context (role 6).
KeyContext& ReplicationKeyContext();

// Keys of the address filter entries: {section word, kind word, the two words of role 1's second half}.
struct IpFilterKeys {
  SquareRoundKeys nameEncipher, nameDecipher;
  SquareRoundKeys valueEncipher, valueDecipher;
};
// Expands the name and value keys of a filter section (its section word: kIpSectionWordNotAllowed or
// kIpSectionWordAllowed).
void LoadIpFilterKeys(uint32_t sectionWord, IpFilterKeys& keys);
// Deciphers one 16-byte entry block (no tail).
void DecipherIpFilterBlock(uint8_t block[16], const SquareRoundKeys& decipher);

}  // namespace talfm
