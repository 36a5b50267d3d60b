// The Square block cipher: 128-bit blocks and keys, 8 rounds.
//
// Blocks and keys are 16 bytes in memory order. The key schedule gives 9 enciphering and 9 deciphering round keys:
// the first enciphering key is theta applied to the cipher key, the last one is the eighth round's key as the key
// evolution leaves it; the deciphering keys are the same keys in the order that deciphering needs them.
//
// The message links use the cipher in ECB mode over whole blocks, with a rule of their own for a tail shorter than a
// block (SqEncryptBuffer / SqDecryptBuffer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace talfm {

constexpr int kSquareRounds = 8;
constexpr size_t kSquareBlockSize = 16;

// 9 round keys of 16 bytes.
struct SquareRoundKeys {
  uint8_t key[kSquareRounds + 1][kSquareBlockSize];
};

// Expands a 16-byte key into its enciphering and deciphering round keys.
void SquareExpandKey(const uint8_t key[16], SquareRoundKeys& encipher, SquareRoundKeys& decipher);

// One block in place.
void SquareEncryptBlock(uint8_t block[16], const SquareRoundKeys& encipher);
void SquareDecryptBlock(uint8_t block[16], const SquareRoundKeys& decipher);

// `blocks` whole blocks from bytes, then `tailLength` (0-15) tail bytes: the tail's 16-bit units (little-endian) are
// rotated right by k, k-1, ... 1 bits (k = tailLength / 2) and XORed with the tail key; an odd last byte is XORed
// with the tail key's low byte. Deciphering undoes it (XOR, then rotate left).
void SqEncryptBuffer(uint8_t* bytes, const SquareRoundKeys& encipher, size_t blocks, size_t tailLength,
                     uint16_t tailKey);
void SqDecryptBuffer(uint8_t* bytes, const SquareRoundKeys& decipher, size_t blocks, size_t tailLength,
                     uint16_t tailKey);

}  // namespace talfm
