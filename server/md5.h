// MD5 digests (RFC 1321) of blocks of bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talfm {

constexpr size_t kMd5DigestSize = 16;

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits processed, low word first
  uint8_t buffer[64];
};

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const uint8_t* data, size_t length);
// Pads, appends the length, writes the 16-byte digest (state words little-endian) and clears the context.
void Md5Final(uint8_t digest[kMd5DigestSize], Md5Context& context);

// The digest of one block: init, one update, final.
void Md5Digest(const uint8_t* data, size_t length, uint8_t digest[kMd5DigestSize]);

}  // namespace talfm
