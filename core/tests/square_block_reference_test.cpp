// The table-driven Square block functions against a plain byte-wise version of the cipher, kept here as the
// reference: field arithmetic, gamma, pi, theta and the key evolution computed one byte at a time.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "core/square_cipher.h"

namespace talfm {
namespace {

namespace reference {

// GF(2^8) modulo x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1.
uint8_t FieldMul(uint8_t a, uint8_t b) {
  // Shift-and-add multiplication: x is a times a rising power of two, added to r for each set bit
  // of b. Reducing as soon as bit 8 appears keeps x within a byte. For 0x80 times 2, x becomes
  // 0x100, then 0xF5, which is the result.
  unsigned x = a, r = 0;
  while (b) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x1F5;
    b >>= 1;
  }
  return static_cast<uint8_t>(r);
}

// Raises a to the power 254 by repeated squaring; nonzero elements satisfy a^255 = 1, so this is
// the inverse.
uint8_t FieldInverse(uint8_t a) {
  uint8_t result = 1, power = a;
  for (unsigned e = 254; e; e >>= 1) {
    if (e & 1) result = FieldMul(result, power);
    power = FieldMul(power, power);
  }
  return result;
}

// Each gamma entry is the field inverse of its index put through a bit matrix, one column per set
// bit, plus a constant. Index 0 gives 0xB1, and index 1 gives 0xB1 ^ 0x7F = 0xCE. The inverse
// table is filled by swapping index and value, which covers every entry only because gamma is
// one-to-one.
struct Boxes {
  std::array<uint8_t, 256> gamma{}, inverse{};
  Boxes() {
    const uint8_t columns[8] = {0x7F, 0xDA, 0xBC, 0x78, 0xF0, 0x60, 0xC0, 0x80};
    for (unsigned a = 0; a < 256; ++a) {
      uint8_t inv = a ? FieldInverse(static_cast<uint8_t>(a)) : 0;
      uint8_t s = 0xB1;
      for (int i = 0; i < 8; ++i)
        if (inv >> i & 1) s ^= columns[i];
      gamma[a] = s;
      inverse[s] = static_cast<uint8_t>(a);
    }
  }
};

// Built at the first call and shared afterwards, so the tables do not depend on the order of
// static initialisation.
const Boxes& GetBoxes() {
  static const Boxes boxes;
  return boxes;
}

// The two rows undo each other under MixRows. For the first coefficient of their product, 2*0x0E ^
// 0x0B ^ 0x0D ^ 3*0x09 = 0x1C ^ 0x0B ^ 0x0D ^ 0x1B = 1; the other three come to 0.
constexpr uint8_t kTheta[4] = {0x02, 0x01, 0x01, 0x03};
constexpr uint8_t kThetaInverse[4] = {0x0E, 0x09, 0x0D, 0x0B};

// Multiplies each row by the circulant matrix of c; the mask wraps negative indexes, so -1 selects
// c[3]. With kTheta, the row 1, 0, 0, 0 becomes 2, 1, 1, 3. The result is built aside because each
// output byte needs all four old ones.
void MixRows(uint8_t s[16], const uint8_t c[4]) {
  for (int i = 0; i < 4; ++i) {
    uint8_t* row = s + 4 * i;
    uint8_t out[4];
    for (int j = 0; j < 4; ++j)
      out[j] = static_cast<uint8_t>(FieldMul(c[j & 3], row[0]) ^ FieldMul(c[(j - 1) & 3], row[1]) ^
                                    FieldMul(c[(j - 2) & 3], row[2]) ^ FieldMul(c[(j - 3) & 3], row[3]));
    std::memcpy(row, out, 4);
  }
}

// Substitutes and transposes in one pass: byte 4 lands at index 1. The two steps may be merged
// because every position uses the same box.
void SubstituteTranspose(uint8_t s[16], const std::array<uint8_t, 256>& box) {
  uint8_t out[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = box[s[4 * j + i]];
  std::memcpy(s, out, 16);
}

void AddKey(uint8_t s[16], const uint8_t k[16]) {
  for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

// Serves both directions; only the box, the mixing row and the key order differ. The last round
// leaves out the mixing, which is what lets deciphering have the same shape.
void RunRounds(uint8_t block[16], const SquareRoundKeys& keys, const std::array<uint8_t, 256>& box,
               const uint8_t mix[4]) {
  AddKey(block, keys.key[0]);
  for (int r = 1; r < kSquareRounds; ++r) {
    SubstituteTranspose(block, box);
    MixRows(block, mix);
    AddKey(block, keys.key[r]);
  }
  SubstituteTranspose(block, box);
  AddKey(block, keys.key[kSquareRounds]);
}

void EncryptBlock(uint8_t block[16], const SquareRoundKeys& keys) {
  RunRounds(block, keys, GetBoxes().gamma, kTheta);
}
void DecryptBlock(uint8_t block[16], const SquareRoundKeys& keys) {
  RunRounds(block, keys, GetBoxes().inverse, kThetaInverse);
}

// Encipher keys other than the last are stored already mixed, as the rounds add them after
// MixRows. Deciphering takes the evolved keys in reverse and unmixed, because its inverse mixing
// strips theta from the key added in the matching encipher round.
void ExpandKey(const uint8_t key[16], SquareRoundKeys& encipher, SquareRoundKeys& decipher) {
  uint8_t evolved[kSquareRounds + 1][16];
  std::memcpy(evolved[0], key, 16);
  uint8_t constant = 1;
  for (int t = 1; t <= kSquareRounds; ++t) {
    const uint8_t* p = evolved[t - 1];
    uint8_t* k = evolved[t];
    // The first row takes in the previous key's last row rotated by one byte: 13, 14, 15, 12.
    k[0] = static_cast<uint8_t>(p[0] ^ p[13] ^ constant);
    k[1] = static_cast<uint8_t>(p[1] ^ p[14]);
    k[2] = static_cast<uint8_t>(p[2] ^ p[15]);
    k[3] = static_cast<uint8_t>(p[3] ^ p[12]);
    // Reads k[i - 4] from the new key, not from p, so the bytes must be computed in ascending
    // order.
    for (int i = 4; i < 16; ++i) k[i] = static_cast<uint8_t>(p[i] ^ k[i - 4]);
    constant = FieldMul(constant, 2);
  }
  for (int t = 0; t <= kSquareRounds; ++t) {
    std::memcpy(decipher.key[kSquareRounds - t], evolved[t], 16);
    std::memcpy(encipher.key[t], evolved[t], 16);
    if (t < kSquareRounds) MixRows(encipher.key[t], kTheta);
  }
  // Deciphering ends without a mixing step, so it must remove the first encipher key in its mixed
  // form. This has to follow the loop that mixes it.
  std::memcpy(decipher.key[kSquareRounds], encipher.key[0], 16);
}

}  // namespace reference

using Block = std::array<uint8_t, 16>;

class SquareReferenceTest : public ::testing::Test {
 protected:
  Block RandomBlock() {
    Block b;
    for (auto& byte : b) byte = static_cast<uint8_t>(random_());
    return b;
  }
  // The fixed seed repeats the same keys and blocks in every run, so a failure can be reproduced;
  // each test starts the sequence anew with its own fixture object.
  std::mt19937 random_{0x5A17u};
};

TEST_F(SquareReferenceTest, ScheduledKeysMatchByteWiseCipher) {
  // 64 keys x 64 blocks, each block enciphered and (independently) deciphered both ways.
  for (int k = 0; k < 64; ++k) {
    Block key = RandomBlock();
    SquareRoundKeys enc, dec, refEnc, refDec;
    SquareExpandKey(key.data(), enc, dec);
    reference::ExpandKey(key.data(), refEnc, refDec);
    // Schedules are compared before any block, so a later mismatch points to the block functions
    // rather than to the keys.
    ASSERT_EQ(0, std::memcmp(&enc, &refEnc, sizeof enc)) << "key " << k;
    ASSERT_EQ(0, std::memcmp(&dec, &refDec, sizeof dec)) << "key " << k;
    for (int b = 0; b < 64; ++b) {
      const Block plain = RandomBlock();
      Block fast = plain, slow = plain;
      SquareEncryptBlock(fast.data(), enc);
      reference::EncryptBlock(slow.data(), refEnc);
      ASSERT_EQ(fast, slow) << "encipher, key " << k << " block " << b;
      SquareDecryptBlock(fast.data(), dec);
      ASSERT_EQ(fast, plain) << "round trip, key " << k << " block " << b;

      // Deciphers a block that did not come from enciphering. A round trip alone would also pass
      // if both directions were wrong in matching ways.
      fast = slow = plain;
      SquareDecryptBlock(fast.data(), dec);
      reference::DecryptBlock(slow.data(), refDec);
      ASSERT_EQ(fast, slow) << "decipher, key " << k << " block " << b;
    }
  }
}

TEST_F(SquareReferenceTest, ArbitraryRoundKeysMatchByteWiseCipher) {
  // Round keys of random bytes, not from the schedule: every byte of every round key must reach the right place.
  for (int k = 0; k < 32; ++k) {
    SquareRoundKeys keys;
    for (auto& roundKey : keys.key)
      for (auto& byte : roundKey) byte = static_cast<uint8_t>(random_());
    for (int b = 0; b < 32; ++b) {
      const Block plain = RandomBlock();
      Block fast = plain, slow = plain;
      SquareEncryptBlock(fast.data(), keys);
      reference::EncryptBlock(slow.data(), keys);
      ASSERT_EQ(fast, slow) << "encipher, keys " << k << " block " << b;
      // Starts again from plain instead of round-tripping: one key set used in the same order both
      // ways does not make the two functions inverses.
      fast = slow = plain;
      SquareDecryptBlock(fast.data(), keys);
      reference::DecryptBlock(slow.data(), keys);
      ASSERT_EQ(fast, slow) << "decipher, keys " << k << " block " << b;
    }
  }
}

TEST_F(SquareReferenceTest, BufferBlocksMatchByteWiseCipher) {
  // The buffer functions run whole blocks on their own path; a 37-block buffer with a 13-byte tail.
  Block key = RandomBlock();
  SquareRoundKeys enc, dec;
  SquareExpandKey(key.data(), enc, dec);
  const size_t blocks = 37, tail = 13;
  std::vector<uint8_t> data(blocks * 16 + tail);
  for (auto& byte : data) byte = static_cast<uint8_t>(random_());
  const std::vector<uint8_t> original = data;

  std::vector<uint8_t> expected = original;
  // Whole blocks are expected to be enciphered independently of one another, with no chaining.
  for (size_t b = 0; b < blocks; ++b) reference::EncryptBlock(expected.data() + 16 * b, enc);
  SqEncryptBuffer(data.data(), enc, blocks, tail, 0x1234);
  // Compares the 592 bytes of whole blocks only; the 13 tail bytes have no reference here and are
  // checked by the round trip below.
  EXPECT_EQ(0, std::memcmp(data.data(), expected.data(), blocks * 16));
  SqDecryptBuffer(data.data(), dec, blocks, tail, 0x1234);
  EXPECT_EQ(data, original);

  expected = original;
  for (size_t b = 0; b < blocks; ++b) reference::DecryptBlock(expected.data() + 16 * b, dec);
  // Works on the data restored by the round trip, with a tail length of 0, so only whole blocks
  // are asked for and compared.
  SqDecryptBuffer(data.data(), dec, blocks, 0, 0);
  EXPECT_EQ(0, std::memcmp(data.data(), expected.data(), blocks * 16));
}

}  // namespace
}  // namespace talfm
