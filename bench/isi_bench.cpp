// ISI index speed: builds an index of 1,000,000 records with 16-byte keys (random and ascending order), then
// 1,000,000 random keyed reads and one full read in key order. Prints operations per second and file sizes.
//
// isi_bench [directory] [records]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "fileio/file_handler_state.h"
#include "fileio/task_context.h"
#include "index/isam_keys.h"
#include "index/isi_file.h"

using namespace talfm;
using talfm::bench::KeyOf;
using talfm::bench::Seconds;

namespace {

// A failed stat gives -1, which the insert line then prints as the file size instead of ending the
// run.
long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The vector gives the insertion sequence and is also the pool from which the keyed reads draw, so
// those reads ask only for keys that were inserted.
int Run(const std::string& path, const char* label, const std::vector<uint32_t>& order) {
  DataFileDesc data;
  data.OpenMode = kModeExclusive;
  auto fd = std::make_unique<IsiFd>();
  IsiNewIndex spec;
  spec.keyLength = 16;
  spec.recordLength = 64;
  spec.segments[0][1] = 16;
  spec.dataFileName = "bench.txt";
  if (IsiCreateIndexFile(*fd, path.c_str(), spec, kModeExclusive) != 0) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  size_t n = order.size();
  auto start = std::chrono::steady_clock::now();
  for (uint32_t v : order) {
    // Iwrite and Iread take no key argument; the key travels in fd->Prev, so it has to be filled
    // in again before every call.
    KeyOf(v, fd->Prev.key);
    fd->Prev.cRecordLength = fd->cbTxtOpSize;
    if (int r = Iwrite(&data, *fd, kIwriteAllocate)) {
      std::fprintf(stderr, "insert failed: %d\n", r);
      return 1;
    }
  }
  // The flush comes before the clock is read, so the insert rate includes its cost, and the file
  // size is taken after it.
  IsamFlushBuffers(*fd);
  double t = Seconds(start);
  std::printf("%-10s insert %zu keys: %8.2f s  %10.0f inserts/s  index file %lld bytes\n", label, n, t, n / t,
              FileSize(path));

  std::mt19937 rng = bench::ReadGenerator();
  start = std::chrono::steady_clock::now();
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    // Keys are drawn with replacement: some are read several times and others not at all. So found
    // == n says that every read hit, not that every key was looked up; the full read below covers
    // the rest.
    KeyOf(order[rng() % n], fd->Prev.key);
    if (Iread(&data, *fd) == 0) ++found;
  }
  t = Seconds(start);
  std::printf("%-10s keyed reads %zu: %8.2f s  %10.0f reads/s  (%zu found)\n", label, n, t, n / t, found);

  start = std::chrono::steady_clock::now();
  // The keyed reads have moved the position in the index. Setting the start flag and clearing the
  // other two makes IreadSeq begin at the first key; starting elsewhere would leave stepped short
  // of n.
  fd->Flags2 = static_cast<uint8_t>((fd->Flags2 | kIsiAtStart) & ~(kIsiAtEnd | kIsiOnNext));
  size_t stepped = 0;
  while (IreadSeq(&data, *fd) == 0) ++stepped;
  t = Seconds(start);
  std::printf("%-10s full read in key order: %zu keys %8.2f s  %10.0f keys/s\n", label, stepped, t, stepped / t);
  IsiCloseIndexFile(*fd);
  return found == n && stepped == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
  TaskContext context;
  FileHandlerState state;
  int errnoValue = 0;
  context.Callbacks.ErrnoPtr = &errnoValue;
  context.HostName = "bench";
  context.UserName = "bench";
  FileLayerInit();
  // The context keeps counting across both runs, so the sector totals printed at the end cover the
  // ascending and the random build together.
  FileSystemInit(kFileSystemInterfaceVersion, &context, &state);
  std::string path = dir + "/isi_bench_" + std::to_string(getpid()) + ".isi";
  // Both runs use the same path, which is why one unlink at the end is enough. The |= lets the
  // random run go ahead after a failed ascending one and still keeps the failure in the exit
  // status.
  int status = Run(path, "ascending", bench::AscendingOrder(n));
  status |= Run(path, "random", bench::RandomOrder(n));
  std::printf("ISI sector reads %llu, writes %llu\n",
              static_cast<unsigned long long>(context.TrafficCounters[kIsiSectorReads]),
              static_cast<unsigned long long>(context.TrafficCounters[kIsiSectorWrites]));
  unlink(path.c_str());
  return status;
}
