/*
 * Computes MD5 digests incrementally, with all progress held in the caller's Md5Context. Md5Init
 * must come first, then any number of Md5Update calls, then Md5Final. Updates collect bytes in the
 * context's buffer and pass each full 64-byte block to Transform, which mixes it into the four
 * state words. Md5Final feeds the padding and the length through the same update path, so the last
 * block needs no special handling. The context is cleared at the end and needs a new Md5Init
 * before it is used again.
 */
#include "server/md5.h"

#include <bit>
#include <cstring>

namespace talfm {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// The four round functions and one step of each round; every step is written out so that the compiler keeps the
// sixteen words and the four state words in registers.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Takes the bit of x where z is 1 and the bit of y where z is 0, with one operation fewer than (x
// & z) | (y & ~z).
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Only the first register changes. The calls rotate the register names instead of moving values,
// so after four steps each name is back in its place.
#define TALFM_MD5_STEP(fn, a, b, c, d, word, sine, shift) (a) = (b) + RotateLeft((a) + (word) + (sine) + fn((b), (c), (d)), (shift))

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // MD5 reads the block as little-endian words. The copy also allows for input at any alignment,
  // since Md5Update passes pointers straight into the caller's data.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(x, block, sizeof x);
  } else {
    for (int i = 0; i < 16; ++i)
      x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
             uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Round 1 takes the words in order, with shifts 7, 12, 17 and 22.
  TALFM_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
  TALFM_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
  TALFM_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
  TALFM_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
  TALFM_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
  TALFM_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
  TALFM_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
  TALFM_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
  TALFM_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
  TALFM_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
  TALFM_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
  TALFM_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
  TALFM_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
  TALFM_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
  TALFM_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
  TALFM_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

  // Round 2 takes word (5i + 1) mod 16 at step i: 1, 6, 11, 0 and so on.
  TALFM_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
  TALFM_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
  TALFM_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
  TALFM_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  TALFM_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
  TALFM_MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
  TALFM_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
  TALFM_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  TALFM_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
  TALFM_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
  TALFM_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
  TALFM_MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
  TALFM_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
  TALFM_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  TALFM_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
  TALFM_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
  TALFM_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
  TALFM_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
  TALFM_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
  TALFM_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
  TALFM_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
  TALFM_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  TALFM_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  TALFM_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
  TALFM_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
  TALFM_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
  TALFM_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
  TALFM_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
  TALFM_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
  TALFM_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
  TALFM_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  TALFM_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // Round 4 takes word 7i mod 16: 0, 7, 14, 5 and so on.
  TALFM_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
  TALFM_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
  TALFM_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
  TALFM_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
  TALFM_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
  TALFM_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  TALFM_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
  TALFM_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
  TALFM_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  TALFM_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  TALFM_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
  TALFM_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
  TALFM_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
  TALFM_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
  TALFM_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  TALFM_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The result is added to the state from before the block, modulo 2^32, which chains the blocks
  // together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef TALFM_MD5_STEP

}  // namespace

void Md5Init(Md5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.count[0] = context.count[1] = 0;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

void Md5Update(Md5Context& context, const uint8_t* data, size_t length) {
  if (length == 0) return;
  // The count is in bits; divided by 8 and taken modulo 64 it gives the number of bytes waiting in
  // the buffer.
  size_t index = (context.count[0] >> 3) & 0x3F;
  // The sum is made in 64 bits so that the low word carries into the high one: 0xFFFFFFF8 plus one
  // byte gives low 0 and high 1.
  uint64_t bits = (uint64_t(context.count[1]) << 32 | context.count[0]) + uint64_t(length) * 8;
  context.count[0] = static_cast<uint32_t>(bits);
  context.count[1] = static_cast<uint32_t>(bits >> 32);
  size_t room = 64 - index;
  size_t i = 0;
  // With 60 bytes waiting and 70 new ones, 4 complete the buffered block, 64 are transformed
  // directly from data, and 2 stay for the next call.
  if (length >= room) {
    std::memcpy(context.buffer + index, data, room);
    Transform(context.state, context.buffer);
    for (i = room; i + 64 <= length; i += 64) Transform(context.state, data + i);
    index = 0;
  }
  std::memcpy(context.buffer + index, data + i, length - i);
}

void Md5Final(uint8_t digest[kMd5DigestSize], Md5Context& context) {
  uint8_t bits[8];
  // The length is saved before the padding goes in, because Md5Update would count the padding too.
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(context.count[0] >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(context.count[1] >> (8 * i));
  }
  static const uint8_t padding[64] = {0x80};
  size_t index = (context.count[0] >> 3) & 0x3F;
  // Pads to 56 modulo 64, leaving 8 bytes for the length. Index 3 needs 53 bytes; index 56 has no
  // room left and needs 64, which runs into another block. At least one byte is added, and never
  // more than the array holds.
  size_t padLength = index < 56 ? 56 - index : 120 - index;
  Md5Update(context, padding, padLength);
  // These 8 bytes fill the block exactly, so the last Transform runs here and the state is final.
  Md5Update(context, bits, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(context.state[i] >> (8 * j));
  std::memset(&context, 0, sizeof context);
}

void Md5Digest(const uint8_t* data, size_t length, uint8_t digest[kMd5DigestSize]) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, data, length);
  Md5Final(digest, context);
}

}  // namespace talfm
