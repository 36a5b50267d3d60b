// Throughput of the message transport's building blocks: the cipher, MD5 and LZO compression, in MB/s for
// message sizes of 64 bytes, 2 KB and 64 KB.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/throughput.h"
#include "core/key_context.h"
#include "server/md5.h"
#include "server/transport.h"

using namespace talfm;
using talfm::bench::MegabytesPerSecond;

namespace {


// Gives text-like bytes that repeat, so the compressor finds matches.
std::vector<uint8_t> MessageLike(size_t size) {
  std::vector<uint8_t> m(size);
  const char text[] = "CUSTOMER RECORD 000123  SMITH JOHN       1999-12-31   ";
  // The minus one keeps the text's closing zero out of the data. Each 97th byte, from index 0 on,
  // is raised by one, so the first C becomes D and the repeats are not perfect.
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(text[i % (sizeof text - 1)] + (i % 97 == 0));
  return m;
}

}  // namespace

int main() {
  KeyContext keys;
  uint8_t block[16];
  MakeKeyBlock(kDefaultClientPublicFirstHalf, DefaultSecondHalf(KeyRole::kClientPublic), block);
  LoadKeySet(keys, 1, block);
  // CipherBuffer returns at once in mode 0, so without this line the cipher column would time an
  // empty call.
  keys.mode = kKeyModeSet1;
  std::printf("%-10s %12s %12s %12s %12s\n", "size", "cipher", "md5", "compress", "decompress");
  for (size_t size : {size_t(64), size_t(2048), size_t(65536)}) {
    std::vector<uint8_t> data = MessageLike(size);
    std::vector<uint8_t> packed(CompressBound(size)), out(size);
    uint8_t digest[16];
    size_t packedLength = 0, outLength = 0;
    double cipher = MegabytesPerSecond(size, [&] { CipherBuffer(data.data(), size, kEncipher, keys, false); });
    double md5 = MegabytesPerSecond(size, [&] { Md5Digest(data.data(), size, digest); });
    // The cipher rounds worked in place and left data enciphered; the compressor needs the text
    // again.
    data = MessageLike(size);
    double compress = MegabytesPerSecond(
        size, [&] { MsgCompress(data.data(), size, packed.data(), packed.size(), packedLength); });
    // Needs packed and packedLength as the last compress round left them, so it has to run after
    // compress.
    double decompress = MegabytesPerSecond(
        size, [&] { MsgDecompress(packed.data(), packedLength, out.data(), out.size(), outLength); });
    std::printf("%-10zu %9.1f MB/s %7.1f MB/s %7.1f MB/s %7.1f MB/s\n", size, cipher, md5, compress, decompress);
  }
  return 0;
}
