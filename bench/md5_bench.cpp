// MD5 throughput of the server's own digest beside a peer library's, in MB/s for block sizes of 64 bytes, 1 KB,
// 4 KB (the transfer block) and 64 KB. Both digests of every size are compared before anything is timed.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/throughput.h"
#include "server/md5.h"

using namespace talfm;
using talfm::bench::MegabytesPerSecond;

namespace {

constexpr size_t kTotal = size_t{256} << 20;  // about 256 MB per measurement

void PeerDigest(const uint8_t* data, size_t size, uint8_t digest[16]) {
  unsigned length = 16;
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
}

}  // namespace

int main() {
  std::printf("%-8s %14s %14s %8s\n", "size", "talfm md5", "peer md5", "ratio");
  for (size_t size : {size_t(64), size_t(1024), size_t(4096), size_t(65536)}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    uint8_t ours[16], theirs[16];
    Md5Digest(data.data(), size, ours);
    PeerDigest(data.data(), size, theirs);
    if (std::memcmp(ours, theirs, 16) != 0) {
      std::printf("digests of %zu bytes differ\n", size);
      return 1;
    }
    double a = MegabytesPerSecond(size, [&] { Md5Digest(data.data(), size, ours); }, kTotal);
    double b = MegabytesPerSecond(size, [&] { PeerDigest(data.data(), size, theirs); }, kTotal);
    std::printf("%-8zu %9.1f MB/s %9.1f MB/s %8.2f\n", size, a, b, b > 0 ? a / b : 0);
  }
  return 0;
}
