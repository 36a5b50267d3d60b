/*
 * Checks the MD5 code against known digests, then checks that feeding data in pieces gives the
 * same result as one call and that finishing wipes the context. Digests are compared as hex text,
 * so a failure prints readably.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/md5.h"

namespace talfm {
namespace {

// Two digits per byte with the leading zero kept, so 0x0a becomes "0a" and 16 bytes give 32
// characters. The buffer's third byte holds the terminator.
std::string Hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    uint8_t digest[16];
    std::string in = c.input;
    Md5Digest(reinterpret_cast<const uint8_t*>(in.data()), in.size(), digest);
    EXPECT_EQ(c.digest, Hex(digest, 16)) << '"' << in << '"';
  }
}

TEST(Md5, PiecewiseUpdateEqualsOneUpdateAndFinalClears) {
  std::vector<uint8_t> data(1024 + 77);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
  uint8_t whole[16], pieces[16];
  Md5Digest(data.data(), data.size(), whole);
  Md5Context c;
  Md5Init(c);
  size_t at = 0;
  // The steps work around the 64-byte block: 1 + 63 fills one exactly, 64 starts on a boundary, 65
  // leaves a byte over and 0 must change nothing. They total 693, leaving 408 of the 1101 bytes
  // for the last update.
  for (size_t step : {1, 63, 64, 65, 0, 500}) {
    Md5Update(c, data.data() + at, step);
    at += step;
  }
  Md5Update(c, data.data() + at, data.size() - at);
  Md5Final(pieces, c);
  EXPECT_EQ(Hex(whole, 16), Hex(pieces, 16));
  Md5Context zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &c, sizeof c));
}

TEST(Md5, ZeroBlockOf1024Bytes) {
  std::vector<uint8_t> zeros(1024, 0);
  uint8_t digest[16];
  // 1024 bytes are exactly 16 blocks, so the padding and length take up a block of their own.
  Md5Digest(zeros.data(), zeros.size(), digest);
  EXPECT_EQ("0f343b0931126a20f133d67c2b018a3b", Hex(digest, 16));
}

}  // namespace
}  // namespace talfm
