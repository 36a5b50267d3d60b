// Helpers shared by the benchmark programs and the peer programs beside them, so that both sides of a comparison
// make the same keys, the same orders and the same statistics.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talfm::bench {

inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The 16-byte key of a value: its decimal digits, zero-filled, so that byte order is numeric order.
inline void KeyOf(uint32_t value, uint8_t* key) {
  char text[17];
  std::snprintf(text, sizeof text, "%016u", value);
  std::memcpy(key, text, 16);
}

// The insert orders of the index benchmark: 0..n-1 ascending, and the same values shuffled.
inline std::vector<uint32_t> AscendingOrder(size_t n) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

inline std::vector<uint32_t> RandomOrder(size_t n) {
  std::vector<uint32_t> order = AscendingOrder(n);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  return order;
}

// The generator of the keyed reads: each read takes order[generator() % n].
inline std::mt19937 ReadGenerator() { return std::mt19937(42); }

// The keys of the keyed request workloads (12 characters): the n-th stored key, and the n-th new key of a writer.
inline std::string StoredKey(uint32_t n) {
  char key[32];
  std::snprintf(key, sizeof key, "K-%010u", n);
  return key;
}

inline std::string WriterKey(int writer, uint32_t n) {
  char key[32];
  std::snprintf(key, sizeof key, "W%02d%09u", writer % 100, n % 1000000000u);
  return key;
}

// The p-th fraction (0..1) of the values, which it reorders; 0 for none.
inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Resident memory of a process in KB (VmRSS), 0 when it cannot be read.
inline long ResidentKilobytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A thousand connections need two thousand descriptors in the client and in a server that inherits the limit.
inline void RaiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Tries to connect a few times while the server is busy; false when it never got in.
inline bool WithRetry(const std::function<bool()>& attempt) {
  for (int i = 0; i < 100; ++i) {
    if (attempt()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What one client of a request run did.
struct ClientResult {
  uint64_t requests = 0;
  uint64_t failures = 0;
  std::vector<double> latenciesUs;
};

inline void PrintRequestHeader() {
  std::printf("%-18s %8s %12s %10s %10s %9s\n", "workload", "clients", "requests/s", "p50 us", "p99 us", "failures");
}

// One request run: each client runs client(index, ready, result) in its own thread, arriving at ready once it is
// connected; the clock starts when all have arrived, and the clients stop sending after the given seconds. Prints
// the requests per second and the latency percentiles of all clients on one line.
inline void RunRequests(const char* label, int clients, double seconds,
                        const std::function<void(int, std::barrier<>&, ClientResult&)>& client) {
  std::vector<ClientResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::barrier<> ready(clients + 1);
  for (int i = 0; i < clients; ++i)
    threads.emplace_back(client, i, std::ref(ready), std::ref(results[static_cast<size_t>(i)]));
  ready.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  for (std::thread& t : threads) t.join();
  // The clients stop sending at start + seconds; what they do after (a logoff) is not counted.
  double elapsed = std::min(Seconds(start), seconds + 0.05);
  std::vector<double> all;
  uint64_t requests = 0, failures = 0;
  for (ClientResult& r : results) {
    requests += r.requests;
    failures += r.failures;
    all.insert(all.end(), r.latenciesUs.begin(), r.latenciesUs.end());
  }
  std::printf("%-18s %8d %12.0f %10.1f %10.1f %9llu\n", label, clients, static_cast<double>(requests) / elapsed,
              Percentile(all, 0.50), Percentile(all, 0.99), static_cast<unsigned long long>(failures));
  std::fflush(stdout);
}

inline void PrintStormHeader() {
  std::printf("\n%-18s %8s %12s %14s %9s\n", "logon storm", "clients", "wall s", "KB/connection", "failures");
}

// One storm: the clients connect at once, each in its own thread (connect(session) true when it got in), and stay
// connected until the last is in; prints the wall time from the start to then and the server's resident memory per
// connection (when its pid is known). Then finish(session) ends each session.
template <typename Session>
void RunStorm(const char* label, int clients, pid_t server, const std::function<bool(Session&)>& connect,
              const std::function<void(Session&)>& finish) {
  long before = server > 0 ? ResidentKilobytes(server) : 0;
  std::vector<std::unique_ptr<Session>> sessions(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  std::barrier<> go(clients + 1), held(clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Session& session = *(sessions[static_cast<size_t>(i)] = std::make_unique<Session>());
      go.arrive_and_wait();
      if (!connect(session)) ++failures;
      held.arrive_and_wait();
    });
  }
  go.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  held.arrive_and_wait();
  double wall = Seconds(start);
  long during = server > 0 ? ResidentKilobytes(server) : 0;
  for (std::thread& t : threads) t.join();
  for (auto& s : sessions) finish(*s);
  int served = clients - failures.load();
  std::printf("%-18s %8d %12.3f %14.1f %9d\n", label, clients, wall,
              served > 0 && during > before ? static_cast<double>(during - before) / served : 0.0, failures.load());
  std::fflush(stdout);
}

}  // namespace talfm::bench
