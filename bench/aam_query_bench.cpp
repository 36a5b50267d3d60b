// Associative index writes and queries: 100,000 records written through the engine (records per second, read and
// write system calls per record as the kernel counts them in /proc/self/io, index sector transfers per record),
// then fragment queries of each kind (F, L, R, X), matches per second.
//
// Usage: talfm_aam_query_bench [records] [queries per kind] [directory]
// With a directory, also writes there the records (records.txt, one a line) and each query with the number of its
// matches (queries.txt: kind, field number, text, matches), so that a peer can run the same queries on the same
// records and compare what it finds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fileio/file_handler_state.h"
#include "fileio/task_context.h"
#include "index/aam_ops.h"

using namespace talfm;

namespace {

std::string Word(std::mt19937& rng, int length) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  for (int i = 0; i < length; ++i) s += letters[rng() % 26];
  return s;
}

// Bytes the process read so far through read system calls (rchar of /proc/self/io), or -1.
long long BytesRead() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return -1;
  long long bytes = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f)) std::sscanf(line, "rchar: %lld", &bytes);
  std::fclose(f);
  return bytes;
}

// Read and write system calls of the process so far (syscr + syscw of /proc/self/io), or -1.
long long SystemCalls() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return -1;
  long long reads = -1, writes = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "syscr: %lld", &reads);
    std::sscanf(line, "syscw: %lld", &writes);
  }
  std::fclose(f);
  return reads < 0 || writes < 0 ? -1 : reads + writes;
}

std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  std::ofstream recordsOut, queriesOut;
  if (argc > 3) {
    recordsOut.open(std::string(argv[3]) + "/records.txt");
    queriesOut.open(std::string(argv[3]) + "/queries.txt");
    if (!recordsOut || !queriesOut) {
      std::fprintf(stderr, "cannot write to %s\n", argv[3]);
      return 1;
    }
  }
  TaskContext context;
  FileHandlerState state;
  int err = 0;
  context.Callbacks.ErrnoPtr = &err;
  context.HostName = "bench";
  context.UserName = "bench";
  context.DefaultLockGeometry[1] = context.DefaultLockGeometry[2] = 0x7FFFFFFFFFFFFFFEull;
  FileSystemInit(kFileSystemInterfaceVersion, &context, &state);

  char tmpl[] = "/tmp/talfm-aam-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  DataFileDesc data;
  AamDescriptor aam;
  data.IndexDesc = &aam;
  data.Terminator = kTermLf;
  data.FlagsA = kFlagAFixedRecords;
  aam.Header.RecordLength = 60;
  const int starts[] = {0, 20, 40};
  for (int k = 0; k < 3; ++k) {
    aam.Header.KeyStart[k] = static_cast<int16_t>(starts[k]);
    aam.Header.KeyLength[k] = 20;
  }
  if (AamPrepFile(data, (dir + "/bench.txt").c_str(), (dir + "/bench.aam").c_str(), 0x10) != kOk) {
    std::fprintf(stderr, "create failed\n");
    return 1;
  }
  std::mt19937 rng(42);
  std::vector<std::string> firsts, thirds;
  const long long callsBefore = SystemCalls();
  const uint64_t readsBefore = context.TrafficCounters[kAamSectorReads];
  const uint64_t writesBefore = context.TrafficCounters[kAamSectorWrites];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i) {
    std::string a = Word(rng, 4 + static_cast<int>(rng() % 12));
    // The third field is filled to its end, so that right-anchored queries find something.
    std::string c = Word(rng, 20);
    std::string rec = Pad(a, 20) + Pad(Word(rng, 8), 20) + c;
    if (AamWrite(data, ByteView(reinterpret_cast<const uint8_t*>(rec.data()), rec.size())) != kOk) {
      std::fprintf(stderr, "write failed at %d\n", i);
      return 1;
    }
    if (recordsOut.is_open()) recordsOut << rec << '\n';
    if (i % 97 == 0) {
      firsts.push_back(a);
      thirds.push_back(c);
    }
  }
  double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long long callsAfter = SystemCalls();
  std::printf("aam build: %d records in %.2f s (%.0f writes/s), %.1f read+write system calls/record, %.1f sector "
              "reads and %.1f sector writes/record\n",
              records, writeSeconds, records / writeSeconds,
              callsBefore < 0 || callsAfter < 0 ? -1.0 : double(callsAfter - callsBefore) / records,
              double(context.TrafficCounters[kAamSectorReads] - readsBefore) / records,
              double(context.TrafficCounters[kAamSectorWrites] - writesBefore) / records);

  const char kinds[] = {'F', 'L', 'R', 'X'};
  for (char kind : kinds) {
    long matches = 0;
    uint64_t sectorReads = context.TrafficCounters[kAamSectorReads];
    const long long bytesBefore = BytesRead();
    auto start = std::chrono::steady_clock::now();
    for (int q = 0; q < queries; ++q) {
      const size_t pick = rng() % firsts.size();
      const std::string& a = firsts[pick];
      std::string text;
      std::string key = "01";
      switch (kind) {
        case 'F': text = a.substr(1, 3); break;
        case 'L': text = a.substr(0, 3); break;
        case 'R':
          text = thirds[pick].substr(18);
          key = "03";
          break;
        default: text = a; break;
      }
      std::string keys = key + kind + text;
      state.ConditionBytes[3] = 0;
      long found = 0;
      if (AamRead(data, kAamForward, {}, false, false, keys.c_str()) == kOk) {
        while (!state.ConditionBytes[3]) {
          ++found;
          if (AamReadNext(data, {}, false) != kOk) break;
        }
      }
      matches += found;
      if (queriesOut.is_open()) queriesOut << kind << ' ' << key.substr(1) << ' ' << text << ' ' << found << '\n';
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long bytesAfter = BytesRead();
    std::printf("aam %c queries: %d queries, %ld matches in %.3f s: %.0f matches/s, %.0f queries/s, %.1f sector "
                "reads/query, %.0f KB read/query\n",
                kind, queries, matches, seconds, matches / seconds, queries / seconds,
                double(context.TrafficCounters[kAamSectorReads] - sectorReads) / queries,
                bytesBefore < 0 || bytesAfter < 0 ? -1.0 : double(bytesAfter - bytesBefore) / 1024 / queries);
  }
  AamCloseFile(data, 2);
  rmdir(dir.c_str());
  return 0;
}
