// Load program of replication: a primary and a secondary talfm on loopback ports, each with its own directory,
// against the same server without replication. Prints the write throughput of 1 and 16 clients that append records
// to files of their own (records per second, replicated and not), and the lag from a write acknowledged by the
// primary to its arrival in the secondary's copy (median and 99th percentile over the samples).
//
//   talfm_replication_bench [seconds per run] [lag samples] [path of talfm]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/support/test_client.h"

using namespace talfm::testing_support;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

uint32_t OpenText(TestClient& c, const std::string& name) {
  std::vector<uint8_t> m = Message(346, 0x505C);
  PutU32(m, 20, 0x4);
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;
  auto r = c.Request(m);
  return r && GetU32(*r, 4) == 0x5153u ? GetU32(*r, 12) : 0;
}

bool Append(TestClient& c, uint32_t id, const std::string& text) {
  std::vector<uint8_t> m = Message(32, 0x5053, id);
  PutU32(m, 20, 0xFFFFFFFDu);
  PutU32(m, 24, 0xFFFFFFFFu);
  std::vector<uint8_t> items;
  PutU32(items, items.size(), 0x603);
  PutU32(items, items.size(), static_cast<uint32_t>(text.size()));
  items.insert(items.end(), text.begin(), text.end());
  while (items.size() % 4) items.push_back(0);
  PutU32(items, items.size(), 0);
  PutU32(m, 28, static_cast<uint32_t>(items.size() / 4));
  m.insert(m.end(), items.begin(), items.end());
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  auto r = c.Request(m);
  return r && GetU32(*r, 4) == 0x5100u;
}

// Records per second of n clients appending 64-character records to files of their own for the given time.
double Throughput(uint16_t port, int clients, double seconds, const std::string& prefix) {
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      TestClient c;
      if (!c.Open(port)) return;
      uint32_t id = OpenText(c, prefix + std::to_string(clients) + "-" + std::to_string(i) + ".txt");
      if (id == 0) return;
      std::string record(64, 'a' + i % 26);
      long n = 0;
      while (Clock::now() < end && Append(c, id, record)) ++n;
      total += n;
      c.Logoff();
    });
  }
  for (std::thread& t : threads) t.join();
  return static_cast<double>(total.load()) / seconds;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitServing(uint16_t port) {
  for (int i = 0; i < 1200; ++i) {
    TestClient c;
    if (c.Open(port)) {
      c.Logoff();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int samples = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string binary = argc > 3 ? argv[3] : TALFM_BINARY;

  TestServer plain(binary), primary(binary), secondary(binary);
  fs::create_directories(plain.dir() / "data");
  fs::create_directories(primary.dir() / "data");
  fs::create_directories(secondary.dir() / "data");
  uint16_t repPrimary = FreeLoopbackPort(), repSecondary = FreeLoopbackPort();
  std::string p = std::to_string(repPrimary), s = std::to_string(repSecondary);
  if (!plain.Start() ||
      !primary.Start("", "[replication]\nTYPE=PRIMARY\nHOST00=PRIMARY:127.0.0.1:" + p + "\nHOST01=SECOND1:127.0.0.1:" +
                             s + "\nLOGON_HOST=127.0.0.1:" + p + "\nUNMANAGED_RECURS_DIR01=" +
                             (primary.dir() / "data").string() + "|" + (secondary.dir() / "data").string() + "\n") ||
      !secondary.Start("", "[replication]\nTYPE=SECONDARY\nPEER_ID=SECOND1\nHOST00=PRIMARY:127.0.0.1:" + p +
                               "\nLOGON_HOST=127.0.0.1:" + s + "\n") ||
      !WaitServing(primary.port())) {
    std::fprintf(stderr, "the servers did not start\n");
    return 1;
  }

  std::printf("%-28s %14s %14s\n", "clients appending", "unreplicated/s", "replicated/s");
  for (int clients : {1, 16}) {
    double alone = Throughput(plain.port(), clients, seconds, "data/plain");
    double replicated = Throughput(primary.port(), clients, seconds, "data/rep");
    std::printf("%-28d %14.0f %14.0f\n", clients, alone, replicated);
  }

  // Lag: one record at a time, from the primary's acknowledgement to its bytes in the secondary's copy.
  TestClient c;
  if (!c.Open(primary.port())) return 1;
  uint32_t id = OpenText(c, "data/lag.txt");
  std::vector<double> lags;
  fs::path copy = secondary.dir() / "data" / "lag.txt";
  for (int i = 0; i < samples && id != 0; ++i) {
    std::string marker = "lag sample " + std::to_string(i) + ";";
    if (!Append(c, id, marker)) break;
    auto start = Clock::now();
    while (ReadAll(copy).find(marker) == std::string::npos) {
      if (Clock::now() - start > std::chrono::seconds(120)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    lags.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  c.Logoff();
  if (!lags.empty()) {
    std::sort(lags.begin(), lags.end());
    double median = lags[lags.size() / 2];
    double p99 = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
    std::printf("lag over %zu samples: median %.1f ms, p99 %.1f ms\n", lags.size(), median, p99);
  }
  secondary.Stop();
  primary.Stop();
  plain.Stop();
  return 0;
}
