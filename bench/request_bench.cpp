// Load program of the file service: starts talfm on a free loopback port and drives it with 1, 8 and 64
// concurrent clients. Workloads: noop requests (the floor of what one request costs), a mix of reads by record
// number and appends on one shared fixed-length file, the same mix on one file per client, and keyed reads and
// writes on one shared ISI pair. Prints requests per second and the 50th and 99th percentile latency of each run;
// the clock of a run starts once all its clients have logged on and opened their files. Then logon storms: 64,
// 256 and 1000 clients connecting and logging on at once, with the wall time until the last is served and the
// server's resident memory per open connection.
//
//   talfm_request_bench [seconds per run] [path of talfm] [workload]
//
// An empty path is the talfm of this build. A workload name ("noop", "shared file", "file per client", "isi keyed",
// or "logon" / "storms" for the logon storms) runs that one alone.
#include <pthread.h>
#include <signal.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "server/tests/support/test_client.h"

using namespace talfm::testing_support;
using namespace talfm::bench;

namespace {

constexpr uint32_t kRecordLength = 64;
constexpr uint32_t kInitialRecords = 1000;

std::vector<uint8_t> OpenMessage(const std::string& name) {
  std::vector<uint8_t> m = Message(346, 0x5050);
  PutU32(m, 12, kRecordLength);
  PutU32(m, 20, 0x4);  // LF, shared
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;
  m[341] = 1;  // fixed-length records
  return m;
}

std::vector<uint8_t> RecordMessage(uint32_t code, uint32_t id, uint64_t record, bool write) {
  std::vector<uint8_t> m = Message(32, code, id);
  PutU32(m, 20, static_cast<uint32_t>(record));
  PutU32(m, 24, static_cast<uint32_t>(record >> 32));
  std::vector<uint32_t> words;
  if (write) {
    words = {0x603, 16 | (kRecordLength << 16), 0x64636261, 0x68676665, 0x6C6B6A69, 0x706F6E6D, 0};
  } else {
    words = {0x603, kRecordLength, 0};
  }
  PutU32(m, 28, static_cast<uint32_t>(words.size()));
  for (uint32_t w : words) PutU32(m, m.size(), w);
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

// The shared ISI pair: variable records of up to 64 characters keyed by their first 12 columns.
constexpr uint32_t kIsiKeyLength = 12;

std::vector<uint8_t> IsiPrepMessage(const std::string& isi, const std::string& data) {
  std::vector<uint8_t> m = Message(374, 0x504A);
  PutU32(m, 28, kRecordLength);
  PutU32(m, 32, 0x4);  // LF, shared
  PutU32(m, 36, kIsiKeyLength);
  PutU32(m, 204, kIsiKeyLength);  // one key segment: columns 1-12
  PutU32(m, 328, static_cast<uint32_t>(isi.size() + 1));
  PutU32(m, 332, static_cast<uint32_t>(isi.size() + data.size() + 2));
  m[344] = 2;  // LF
  for (const std::string& text : {isi, data, std::string("1-12")}) {
    m.insert(m.end(), text.begin(), text.end());
    m.push_back(0);
  }
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

std::vector<uint8_t> IsiOpenMessage(const std::string& isi) {
  std::vector<uint8_t> m = Message(348, 0x5040);
  PutU32(m, 28, kRecordLength);
  PutU32(m, 32, 0x4);  // LF, shared
  std::memcpy(m.data() + 36, isi.data(), isi.size());
  return m;
}

// MsgIsiWrite of a record whose key is built from its first columns, or MsgIsiRead by key.
std::vector<uint8_t> IsiRecordMessage(uint32_t id, const std::string& key, bool write) {
  std::vector<uint8_t> m = Message(write ? 20 : 40, write ? 0x5045 : 0x5042, id);
  std::vector<uint32_t> words;
  if (write) {
    words = {0x603, static_cast<uint32_t>(kIsiKeyLength + 8)};
  } else {
    words = {0x603, kRecordLength, 0};
  }
  PutU32(m, write ? 16 : 28, static_cast<uint32_t>(words.size() + (write ? 1 + (kIsiKeyLength + 8) / 4 : 0)));
  for (uint32_t w : words) PutU32(m, m.size(), w);
  if (write) {
    std::string text = key + " payload";
    m.insert(m.end(), text.begin(), text.end());
    PutU32(m, m.size(), 0);
    m.push_back(0);  // empty key text: the key is built from the record
  } else {
    m.insert(m.end(), key.begin(), key.end());
    m.push_back(0);
  }
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

enum class Workload { kNoop, kSharedFile, kFilePerClient, kIsiKeyed };

// Opens the file of the workload; its id in id. False when the open was refused.
bool OpenWorkloadFile(TestClient& c, Workload workload, int index, uint32_t& id) {
  if (workload == Workload::kIsiKeyed) {
    auto r = c.Request(IsiOpenMessage("keyed.isi"));
    if (!r || GetU32(*r, 4) != 0x5140) return false;
    id = GetU32(*r, 12);
  } else if (workload != Workload::kNoop) {
    std::string name = workload == Workload::kSharedFile ? "shared.dat" : "client" + std::to_string(index) + ".dat";
    auto r = c.Request(OpenMessage(name));
    if (!r || GetU32(*r, 4) != 0x5150) return false;
    id = GetU32(*r, 12);
  }
  return true;
}

// One client: logs on and opens its file, waits at the barrier for the others (the run's clock starts there), then
// sends requests until its time is over.
void RunClient(uint16_t port, Workload workload, int index, double seconds, std::barrier<>& ready, ClientResult& out) {
  TestClient c;
  uint32_t id = 0;
  bool ok = WithRetry([&] { return c.Open(port); }) && OpenWorkloadFile(c, workload, index, id);
  ready.arrive_and_wait();
  if (!ok) {
    ++out.failures;
    return;
  }
  std::mt19937 random(static_cast<uint32_t>(index) * 7919u + 1);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<uint8_t> noop = Message(12, 0x500A);
  uint32_t written = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<uint8_t> m;
    if (workload == Workload::kNoop) m = noop;
    else if (workload == Workload::kIsiKeyed)
      m = random() % 5 == 0 ? IsiRecordMessage(id, WriterKey(index, written++), true)
                            : IsiRecordMessage(id, StoredKey(random() % kInitialRecords), false);
    else if (random() % 5 == 0) m = RecordMessage(0x5053, id, static_cast<uint64_t>(-3), true);
    else m = RecordMessage(0x5052, id, random() % kInitialRecords, false);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Request(m);
    auto stop = std::chrono::steady_clock::now();
    if (!r || GetU32(*r, 4) == 0x5101) {
      ++out.failures;
      if (!r) return;
      continue;
    }
    ++out.requests;
    out.latenciesUs.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  c.Logoff();
}

void Populate(TestServer& server, const std::string& name) {
  std::string text;
  for (uint32_t i = 0; i < kInitialRecords; ++i) text += std::string(kRecordLength, static_cast<char>('A' + i % 26)) + "\n";
  server.Write(name, text);
}

// The shared ISI pair with kInitialRecords keyed records.
bool PopulateIsi(uint16_t port) {
  TestClient c;
  if (!c.Open(port)) return false;
  auto r = c.Request(IsiPrepMessage("keyed.isi", "keyed.dat"));
  if (!r || GetU32(*r, 4) != 0x5142) return false;
  uint32_t id = GetU32(*r, 12);
  for (uint32_t i = 0; i < kInitialRecords; ++i) {
    r = c.Request(IsiRecordMessage(id, StoredKey(i), true));
    if (!r || GetU32(*r, 4) != 0x5100) return false;
  }
  r = c.Request(Message(24, 0x5041, id));
  c.Logoff();
  return r && GetU32(*r, 4) == 0x5100;
}

// A signal (a time limit, an interrupt) ends the benchmark, and the server with its directory goes with it. Called
// before any other thread starts, so that the signals reach only the thread that waits for them.
void EndOnSignal(TestServer& server) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([&server, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.Kill();
    std::error_code error;
    std::filesystem::remove_all(server.dir(), error);
    _exit(128 + signal);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
#ifdef TALFM_BINARY
  std::string binary = argc > 2 && *argv[2] ? argv[2] : TALFM_BINARY;
#else
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seconds talfm-path\n", argv[0]);
    return 2;
  }
  std::string binary = argv[2];
#endif
  std::string only = argc > 3 ? argv[3] : "";
  if (only == "storms") only = "logon";
  TestServer server(binary);
  EndOnSignal(server);
  Populate(server, "shared.dat");
  for (int i = 0; i < 64; ++i) Populate(server, "client" + std::to_string(i) + ".dat");
  if (!server.Start("FM_MAXCONNECTIONS=1100\n")) {
    std::fprintf(stderr, "talfm did not start (%s)\n", binary.c_str());
    return 1;
  }
  if (!PopulateIsi(server.port())) {
    std::fprintf(stderr, "the shared ISI pair could not be made\n");
    server.Stop();
    return 1;
  }
  if (only != "logon") PrintRequestHeader();
  const std::pair<Workload, const char*> workloads[] = {{Workload::kNoop, "noop"},
                                                        {Workload::kSharedFile, "shared file"},
                                                        {Workload::kFilePerClient, "file per client"},
                                                        {Workload::kIsiKeyed, "isi keyed"}};
  for (auto [workload, label] : workloads) {
    if (!only.empty() && only != label) continue;
    for (int clients : {1, 8, 64}) {
      RunRequests(label, clients, seconds, [&, workload = workload](int i, std::barrier<>& ready, ClientResult& out) {
        RunClient(server.port(), workload, i, seconds, ready, out);
      });
    }
  }
  if (!only.empty() && only != "logon") {
    server.Stop();
    return 0;
  }
  PrintStormHeader();
  for (int clients : {64, 256, 1000}) {
    RunStorm<TestClient>(
        "logon + hello", clients, server.pid(),
        [&](TestClient& c) { return WithRetry([&] { return c.Open(server.port()); }); },
        [](TestClient& c) { c.Logoff(); });
  }
  server.Stop();
  return 0;
}
