// Throughput of a block operation, shared by the benchmark programs.
#pragma once

#include <chrono>
#include <cstddef>

namespace talfm::bench {

// MB/s of f, which handles size bytes a call, run until about total bytes have passed.
template <typename F>
double MegabytesPerSecond(size_t size, F&& f, size_t total = size_t{64} << 20) {
  size_t rounds = total / size;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rounds; ++i) f();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? double(rounds * size) / (1 << 20) / seconds : 0;
}

}  // namespace talfm::bench
