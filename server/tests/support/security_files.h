// Writers of user key files and address filter files for the tests.
//
// They use the default key material of the cipher links directly (the same values every client and tool must use),
// not the server's key settings, so that a test compares the server with an independent writer.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/square_cipher.h"

namespace talfm::testing_support {

// Default key material.
constexpr uint64_t kClientPublicFirst = 0x0F738FAAD4197229ull;
constexpr uint64_t kClientPublicSecond = 0x74E92147775C845Aull;
constexpr uint64_t kUserSecond = 0x46CAE22FA5E65BF0ull;
constexpr uint32_t kNotAllowedWord = 0x49504E41;
constexpr uint32_t kAllowedWord = 0x49504157;
constexpr uint32_t kNameKindWord = 0x4E414D45;
constexpr uint32_t kValueKindWord = 0x56414C55;

// Four 32-bit words into 16 bytes, each word little-endian.
inline void PutWords(uint8_t out[16], uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  const uint32_t words[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
}

inline uint32_t GetWord(const uint8_t* in, int i) {
  return uint32_t(in[i * 4]) | uint32_t(in[i * 4 + 1]) << 8 | uint32_t(in[i * 4 + 2]) << 16 |
         uint32_t(in[i * 4 + 3]) << 24;
}

// A key block: first half as {high, low}, second half as {high, low}.
inline void KeyBlock(uint64_t first, uint64_t second, uint8_t out[16]) {
  PutWords(out, uint32_t(first >> 32), uint32_t(first), uint32_t(second >> 32), uint32_t(second));
}

// 32 hexadecimal digits: the block's four words, word 0 first, each most significant digit first.
inline std::string BlockHex(const uint8_t block[16]) {
  std::string text;
  char digits[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(digits, sizeof digits, "%08X", GetWord(block, i));
    text += digits;
  }
  return text;
}

// The 32-bit network word of a dotted address as it lies in a socket address.
inline uint32_t AddressWord(const char* dotted) { return inet_addr(dotted); }

// One filter entry line of a section (kNotAllowedWord or kAllowedWord) for network/mask (dotted texts).
inline std::string IpFilterEntry(uint32_t sectionWord, const char* network, const char* mask) {
  uint8_t key[16];
  SquareRoundKeys nameEnc, nameDec, valueEnc, valueDec;
  PutWords(key, sectionWord, kNameKindWord, uint32_t(kClientPublicSecond >> 32), uint32_t(kClientPublicSecond));
  SquareExpandKey(key, nameEnc, nameDec);
  PutWords(key, sectionWord, kValueKindWord, uint32_t(kClientPublicSecond >> 32), uint32_t(kClientPublicSecond));
  SquareExpandKey(key, valueEnc, valueDec);
  uint8_t name[16], value[16];
  uint32_t net = AddressWord(network);
  PutWords(name, net, AddressWord(mask), 0, 0);
  PutWords(value, net, 0, 0, 0);
  SquareEncryptBlock(name, nameEnc);
  SquareEncryptBlock(value, valueEnc);
  return "ip_" + BlockHex(name) + " = " + BlockHex(value);
}

// The [user] entry key of a user key under the client public key first half.
inline std::string UserEntryKey(uint64_t userKey, uint64_t publicFirst = kClientPublicFirst) {
  uint8_t key[16];
  KeyBlock(publicFirst, kClientPublicSecond, key);
  SquareRoundKeys enc, dec;
  SquareExpandKey(key, enc, dec);
  uint8_t block[16];
  PutWords(block, uint32_t(userKey >> 32), uint32_t(userKey), 0, 0);
  SquareEncryptBlock(block, enc);
  return "User_" + BlockHex(block);
}

}  // namespace talfm::testing_support
