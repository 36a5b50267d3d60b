#include "core/square_cipher.h"

#include <array>
#include <cstring>

namespace talfm {

namespace {

// Arithmetic in GF(2^8) modulo x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1.
constexpr unsigned kFieldPolynomial = 0x1F5;

constexpr uint8_t FieldMul(uint8_t a, uint8_t b) {
  unsigned x = a, r = 0;
  while (b) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= kFieldPolynomial;
    b >>= 1;
  }
  return static_cast<uint8_t>(r);
}

struct Tables {
  std::array<uint8_t, 256> se{};  // gamma
  std::array<uint8_t, 256> sd{};  // gamma inverse
  uint8_t mul[16][256] = {};      // products by the small constants of theta and its inverse
};

// a^254, the multiplicative inverse of a non-zero a.
constexpr uint8_t FieldInverse(uint8_t a) {
  uint8_t result = 1, power = a;
  for (unsigned e = 254; e; e >>= 1) {
    if (e & 1) result = FieldMul(result, power);
    power = FieldMul(power, power);
  }
  return result;
}

// gamma: inversion in the field (0 maps to 0) followed by the affine map b = A * a + 0xB1, A given by its columns.
constexpr Tables MakeTables() {
  constexpr uint8_t columns[8] = {0x7F, 0xDA, 0xBC, 0x78, 0xF0, 0x60, 0xC0, 0x80};
  Tables t;
  for (unsigned a = 0; a < 256; ++a) {
    uint8_t inverse = a ? FieldInverse(static_cast<uint8_t>(a)) : 0;
    uint8_t s = 0xB1;
    for (int i = 0; i < 8; ++i)
      if (inverse >> i & 1) s ^= columns[i];
    t.se[a] = s;
    t.sd[s] = static_cast<uint8_t>(a);
    for (unsigned c = 0; c < 16; ++c) t.mul[c][a] = FieldMul(static_cast<uint8_t>(c), static_cast<uint8_t>(a));
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// theta multiplies each row (4 bytes) by c(x) = 2 + x + x^2 + 3x^3 modulo x^4 + 1; its inverse by
// d(x) = 0x0E + 0x09x + 0x0Dx^2 + 0x0Bx^3.
constexpr uint8_t kTheta[4] = {0x02, 0x01, 0x01, 0x03};
constexpr uint8_t kThetaInverse[4] = {0x0E, 0x09, 0x0D, 0x0B};

void MixRows(uint8_t s[16], const uint8_t c[4]) {
  for (int i = 0; i < 4; ++i) {
    uint8_t* row = s + 4 * i;
    uint8_t out[4];
    for (int j = 0; j < 4; ++j) {
      out[j] = static_cast<uint8_t>(kTables.mul[c[j & 3]][row[0]] ^ kTables.mul[c[(j - 1) & 3]][row[1]] ^
                                    kTables.mul[c[(j - 2) & 3]][row[2]] ^ kTables.mul[c[(j - 3) & 3]][row[3]]);
    }
    std::memcpy(row, out, 4);
  }
}

// Words of the state: word i is row i (bytes 4i .. 4i+3 of the block), byte j of the row in bits 8j .. 8j+7.
uint32_t LoadWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void StoreWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// One direction's round tables. After gamma and pi, row i holds box[byte i of row k] in its byte k; theta then
// gives byte j of the new row i as the XOR over k of mul[c[(j - k) & 3]][box[byte i of row k]]. round[k][x] is
// the contribution of x taken from row k, all four output bytes at once, so a full round is 16 look-ups and XORs.
// last[k][x] is box[x] placed in byte k, for the final round without theta.
struct alignas(64) RoundTables {
  uint32_t round[4][256] = {};
  uint32_t last[4][256] = {};
};

constexpr RoundTables MakeRoundTables(const std::array<uint8_t, 256>& box, const uint8_t c[4]) {
  RoundTables t;
  for (unsigned x = 0; x < 256; ++x) {
    uint8_t b = box[x];
    for (unsigned k = 0; k < 4; ++k) {
      uint32_t w = 0;
      for (unsigned j = 0; j < 4; ++j) w |= uint32_t(kTables.mul[c[(j - k) & 3]][b]) << (8 * j);
      t.round[k][x] = w;
      t.last[k][x] = uint32_t(b) << (8 * k);
    }
  }
  return t;
}

constexpr RoundTables kEncipherTables = MakeRoundTables(kTables.se, kTheta);
constexpr RoundTables kDecipherTables = MakeRoundTables(kTables.sd, kThetaInverse);

struct KeyWords {
  uint32_t w[kSquareRounds + 1][4];
};

KeyWords LoadKeyWords(const SquareRoundKeys& keys) {
  KeyWords k;
  for (int r = 0; r <= kSquareRounds; ++r)
    for (int i = 0; i < 4; ++i) k.w[r][i] = LoadWord(keys.key[r] + 4 * i);
  return k;
}

// Both directions have the same shape: key, 7 x (gamma, pi, theta, key), then gamma, pi, key. N blocks at a
// time (N > 1 on the buffer path): the blocks are independent, so their look-ups overlap.
template <size_t N>
inline void RunRounds(uint8_t* blocks, const KeyWords& k, const RoundTables& t) {
  uint32_t s[N][4], n[N][4];
  for (size_t b = 0; b < N; ++b)
    for (int i = 0; i < 4; ++i) s[b][i] = LoadWord(blocks + 16 * b + 4 * i) ^ k.w[0][i];
  const auto& T = t.round;
  for (int r = 1; r < kSquareRounds; ++r) {
    for (size_t b = 0; b < N; ++b)
      for (int i = 0; i < 4; ++i) {
        const unsigned shift = 8 * i;
        n[b][i] = T[0][s[b][0] >> shift & 0xFF] ^ T[1][s[b][1] >> shift & 0xFF] ^ T[2][s[b][2] >> shift & 0xFF] ^
                  T[3][s[b][3] >> shift & 0xFF] ^ k.w[r][i];
      }
    std::memcpy(s, n, sizeof s);
  }
  const auto& L = t.last;
  for (size_t b = 0; b < N; ++b)
    for (int i = 0; i < 4; ++i) {
      const unsigned shift = 8 * i;
      StoreWord(blocks + 16 * b + 4 * i, L[0][s[b][0] >> shift & 0xFF] ^ L[1][s[b][1] >> shift & 0xFF] ^
                                             L[2][s[b][2] >> shift & 0xFF] ^ L[3][s[b][3] >> shift & 0xFF] ^
                                             k.w[kSquareRounds][i]);
    }
}

void RunBuffer(uint8_t* bytes, size_t blocks, const KeyWords& k, const RoundTables& t) {
  size_t b = 0;
  for (; b + 2 <= blocks; b += 2) RunRounds<2>(bytes + 16 * b, k, t);
  if (b < blocks) RunRounds<1>(bytes + 16 * b, k, t);
}

uint16_t RotateRight16(uint16_t v, unsigned n) {
  n &= 15;
  return n ? static_cast<uint16_t>((v >> n) | (v << (16 - n))) : v;
}
uint16_t RotateLeft16(uint16_t v, unsigned n) {
  n &= 15;
  return n ? static_cast<uint16_t>((v << n) | (v >> (16 - n))) : v;
}

uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void SquareExpandKey(const uint8_t key[16], SquareRoundKeys& encipher, SquareRoundKeys& decipher) {
  uint8_t evolved[kSquareRounds + 1][16];
  std::memcpy(evolved[0], key, 16);
  uint8_t constant = 1;
  for (int t = 1; t <= kSquareRounds; ++t) {
    const uint8_t* p = evolved[t - 1];
    uint8_t* k = evolved[t];
    // Row 0: previous row 0 ^ previous row 3 rotated one byte ^ the round constant in its first byte.
    k[0] = static_cast<uint8_t>(p[0] ^ p[13] ^ constant);
    k[1] = static_cast<uint8_t>(p[1] ^ p[14]);
    k[2] = static_cast<uint8_t>(p[2] ^ p[15]);
    k[3] = static_cast<uint8_t>(p[3] ^ p[12]);
    for (int i = 4; i < 16; ++i) k[i] = static_cast<uint8_t>(p[i] ^ k[i - 4]);
    constant = FieldMul(constant, 2);
  }
  for (int t = 0; t <= kSquareRounds; ++t) {
    std::memcpy(decipher.key[kSquareRounds - t], evolved[t], 16);
    std::memcpy(encipher.key[t], evolved[t], 16);
    if (t < kSquareRounds) MixRows(encipher.key[t], kTheta);
  }
  // Deciphering ends with the enciphering start key theta(k0).
  std::memcpy(decipher.key[kSquareRounds], encipher.key[0], 16);
}

void SquareEncryptBlock(uint8_t block[16], const SquareRoundKeys& encipher) {
  RunRounds<1>(block, LoadKeyWords(encipher), kEncipherTables);
}

void SquareDecryptBlock(uint8_t block[16], const SquareRoundKeys& decipher) {
  RunRounds<1>(block, LoadKeyWords(decipher), kDecipherTables);
}

void SqEncryptBuffer(uint8_t* bytes, const SquareRoundKeys& encipher, size_t blocks, size_t tailLength,
                     uint16_t tailKey) {
  const KeyWords keys = LoadKeyWords(encipher);
  RunBuffer(bytes, blocks, keys, kEncipherTables);
  uint8_t* tail = bytes + 16 * blocks;
  size_t units = tailLength / 2;
  for (size_t i = 0; i < units; ++i)
    StoreU16(tail + 2 * i, static_cast<uint16_t>(RotateRight16(LoadU16(tail + 2 * i), unsigned(units - i)) ^ tailKey));
  if (tailLength & 1) tail[tailLength - 1] ^= static_cast<uint8_t>(tailKey);
}

void SqDecryptBuffer(uint8_t* bytes, const SquareRoundKeys& decipher, size_t blocks, size_t tailLength,
                     uint16_t tailKey) {
  const KeyWords keys = LoadKeyWords(decipher);
  RunBuffer(bytes, blocks, keys, kDecipherTables);
  uint8_t* tail = bytes + 16 * blocks;
  size_t units = tailLength / 2;
  for (size_t i = 0; i < units; ++i)
    StoreU16(tail + 2 * i, RotateLeft16(static_cast<uint16_t>(LoadU16(tail + 2 * i) ^ tailKey), unsigned(units - i)));
  if (tailLength & 1) tail[tailLength - 1] ^= static_cast<uint8_t>(tailKey);
}

}  // namespace talfm
