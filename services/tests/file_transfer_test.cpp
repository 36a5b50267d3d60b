// End-to-end tests of remote file transfer and directory listings: a real talfm on a loopback port, driven by the
// test client playing the client side of a copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/md5.h"
#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm {
namespace {

using namespace services_test;  // the client, the server, the fixtures, message helpers, kOk and kError

constexpr uint32_t kReadBlock = 0x5500, kCopyBlock = 0x5501, kBlockData = 0x5502, kWriteBlock = 0x5503;
constexpr uint32_t kResult = 0x5504, kClose = 0x5505, kOpenSource = 0x5506, kOpenDest = 0x5507;
constexpr uint32_t kOpenReply = 0x5508, kSourceDigests = 0x5509, kCompareDigests = 0x550A;
constexpr uint32_t kCompareBlocks = 0x550B, kDigests = 0x550C, kDiffers = 0x550D;
constexpr uint32_t kFirstPage = 0x5510, kNextPage = 0x5511, kPage = 0x5512;

constexpr uint32_t kSkipCompare = 0x100, kSkipWrites = 0x200, kNoTruncate = 0x10000, kDeleteOnAbandon = 0x40000;
constexpr uint32_t kAppend = 0x200000, kMakeWritable = 0x100000;

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kEnded = 0x80000000u, kClosedFull = 0xC0000000u;

using Bytes = std::string;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n, 0);
  for (auto& c : b) c = static_cast<char>(gen());
  return b;
}

std::vector<uint8_t> Digest(const Bytes& data, size_t block, uint32_t blockSize = kBlock) {
  std::vector<uint8_t> d(kMd5DigestSize);
  Md5Digest(reinterpret_cast<const uint8_t*>(data.data()) + block * blockSize, blockSize, d.data());
  return d;
}

// The six words of file information as a client sends them.
struct Info {
  uint64_t size = 0;
  uint32_t mtime = 1000000000, ctime = 1000000000, atime = 1000000100, attributes = 0x22000000u | 0640;
};

// What a copy cost on the wire.
struct Traffic {
  int blocksSent = 0;      // WriteBlock, ReadBlock or CopyBlock requests
  int digestRequests = 0;  // CompareDigests, SourceDigests or CompareBlocks requests
};

class FileTransfer : public services_test::ClientSuite {
 protected:
  static void WriteFile(const std::string& name, const Bytes& data) { server_->Write(name, data); }

  std::vector<uint8_t> Ask(const std::vector<uint8_t>& m, uint32_t code) {
    auto reply = client_.Request(m);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    EXPECT_EQ(GetU32(*reply, 4), code);
    return *reply;
  }

  // --- Requests ---

  std::vector<uint8_t> OpenSource(const std::string& name, uint32_t flags = 0, uint32_t blockSize = kBlock) {
    std::vector<uint8_t> m = Message(24 + static_cast<uint32_t>(name.size()) + 1, kOpenSource);
    PutU32(m, 16, flags);
    PutU32(m, 20, blockSize);
    std::memcpy(m.data() + 24, name.data(), name.size());
    auto r = Ask(m, kOpenReply);
    EXPECT_EQ(r.size(), 40u);
    return r;
  }
  std::vector<uint8_t> OpenDest(const std::string& name, const Info& info, uint32_t flags = 0,
                                uint32_t blockSize = kBlock) {
    std::vector<uint8_t> m = Message(48 + static_cast<uint32_t>(name.size()) + 1, kOpenDest);
    PutU32(m, 16, flags);
    PutU32(m, 20, static_cast<uint32_t>(info.size));
    PutU32(m, 24, static_cast<uint32_t>(info.size >> 32));
    PutU32(m, 28, info.mtime);
    PutU32(m, 32, info.ctime);
    PutU32(m, 36, info.atime);
    PutU32(m, 40, info.attributes);
    PutU32(m, 44, blockSize);
    std::memcpy(m.data() + 48, name.data(), name.size());
    auto r = Ask(m, kOpenReply);
    EXPECT_EQ(r.size(), 40u);
    return r;
  }
  uint32_t Write(uint32_t block, const Bytes& data) {
    std::vector<uint8_t> m = Message(24, kWriteBlock);
    PutU32(m, 16, block);
    PutU32(m, 20, static_cast<uint32_t>(data.size()));
    m.insert(m.end(), data.begin(), data.end());
    auto r = Ask(m, kResult);
    EXPECT_EQ(r.size(), 16u);
    return GetU32(r, 12);
  }
  // Result and data of a block read.
  std::pair<uint32_t, Bytes> Read(uint32_t block) {
    std::vector<uint8_t> m = Message(20, kReadBlock);
    PutU32(m, 16, block);
    auto r = Ask(m, kBlockData);
    uint32_t count = GetU32(r, 16);
    EXPECT_EQ(r.size(), count + 24u);
    if (r.size() < count + 20u) return {GetU32(r, 12), {}};
    return {GetU32(r, 12), Bytes(reinterpret_cast<const char*>(r.data()) + 20, count)};
  }
  uint32_t Copy(uint32_t block) {
    std::vector<uint8_t> m = Message(20, kCopyBlock);
    PutU32(m, 16, block);
    return GetU32(Ask(m, kResult), 12);
  }
  uint32_t Close(bool abandoned = false) {
    std::vector<uint8_t> m = Message(20, kClose);
    PutU32(m, 16, abandoned ? 1 : 0);
    return GetU32(Ask(m, kResult), 12);
  }
  // Differs reply: result, then one byte per block compared.
  std::pair<uint32_t, std::vector<uint8_t>> Differs(const std::vector<uint8_t>& r) {
    EXPECT_EQ(r.size(), 120u);
    uint32_t count = std::min<uint32_t>(GetU32(r, 16), 100);
    return {GetU32(r, 12), std::vector<uint8_t>(r.begin() + 20, r.begin() + 20 + count)};
  }
  std::pair<uint32_t, std::vector<uint8_t>> CompareDigests(uint32_t first, const std::vector<std::vector<uint8_t>>& d) {
    std::vector<uint8_t> m = Message(24, kCompareDigests);
    PutU32(m, 16, first);
    PutU32(m, 20, static_cast<uint32_t>(d.size()));
    for (const auto& one : d) m.insert(m.end(), one.begin(), one.end());
    return Differs(Ask(m, kDiffers));
  }
  std::pair<uint32_t, std::vector<uint8_t>> CompareBlocks(uint32_t first, uint32_t count) {
    std::vector<uint8_t> m = Message(24, kCompareBlocks);
    PutU32(m, 16, first);
    PutU32(m, 20, count);
    return Differs(Ask(m, kDiffers));
  }
  // Digests reply: result and the digests.
  std::pair<uint32_t, std::vector<std::vector<uint8_t>>> SourceDigests(uint32_t first, uint32_t count) {
    std::vector<uint8_t> m = Message(24, kSourceDigests);
    PutU32(m, 16, first);
    PutU32(m, 20, count);
    auto r = Ask(m, kDigests);
    EXPECT_EQ(r.size(), 1620u);
    std::vector<std::vector<uint8_t>> out;
    uint32_t n = std::min<uint32_t>(GetU32(r, 16), 100);
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(r.begin() + 20 + 16 * i, r.begin() + 36 + 16 * i);
    return {GetU32(r, 12), out};
  }

  static mode_t ModeOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(PathOf(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }

  // The modes of destinations under the server's umask: the attribute word's mode only with its Unix-mode
  // marker, and the make-writable flag only for a file the transfer creates, as 0666 less the umask.
  void ModeCases(mode_t mask) {
    const mode_t writable = 0666 & ~mask;
    struct Case {
      const char* name;
      uint32_t attributes, flags;
      mode_t existing;  // 0: the transfer creates the file
      mode_t afterOpen, afterClose;
    };
    const Case cases[] = {
        {"m-marked.bin", 0x22000000u | 0640, 0, 0, writable, 0640},
        {"m-unmarked.bin", 0x20000000u | 0640, 0, 0, writable, writable},
        {"m-none.bin", 0, 0, 0, writable, writable},
        {"m-new-writable.bin", 0, kMakeWritable, 0, writable, writable},
        {"m-old-writable.bin", 0, kMakeWritable | kNoTruncate, 0600, 0600, 0600},
        {"m-old-marked.bin", 0x22000000u | 0604, kMakeWritable | kNoTruncate, 0600, 0600, 0604},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.existing) {
        WriteFile(c.name, "old");
        ASSERT_EQ(::chmod(PathOf(c.name).c_str(), c.existing), 0);
      }
      Info info;
      info.size = 3;
      info.attributes = c.attributes;
      ASSERT_EQ(GetU32(OpenDest(c.name, info, c.flags), 12), 0u);
      EXPECT_EQ(ModeOf(c.name), c.afterOpen);
      EXPECT_EQ(Write(0, "new"), 0u);
      EXPECT_EQ(Close(), 0u);
      EXPECT_EQ(ModeOf(c.name), c.afterClose);
      EXPECT_EQ(FileText(c.name), "new");
    }
    // A link to a file outside: the flag leaves the target's mode alone.
    WriteFile("m-secret.cfg", "key");
    ASSERT_EQ(::chmod(PathOf("m-secret.cfg").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(PathOf("m-secret.cfg").c_str(), PathOf("m-link.bin").c_str()), 0);
    Info info;
    info.size = 3;
    info.attributes = 0;
    ASSERT_EQ(GetU32(OpenDest("m-link.bin", info, kMakeWritable | kNoTruncate), 12), 0u);
    EXPECT_EQ(Close(true), 0u);
    EXPECT_EQ(ModeOf("m-secret.cfg"), 0600u);
  }

  // --- The client side of whole copies ---

  // Copies data to the server file as a client does: digests of its whole blocks first, then only the blocks that
  // differ or that the server does not have, then the short last block.
  Traffic Upload(const Bytes& data, const std::string& name, uint32_t flags = 0, const Info* given = nullptr) {
    Traffic t;
    Info info = given ? *given : Info{};
    info.size = data.size();
    EXPECT_EQ(GetU32(OpenDest(name, info, flags), 12), 0u);
    uint32_t whole = static_cast<uint32_t>(data.size() / kBlock);
    for (uint32_t start = 0; start < whole; start += 100) {
      uint32_t n = std::min(100u, whole - start);
      std::vector<std::vector<uint8_t>> digests;
      for (uint32_t i = 0; i < n; ++i) digests.push_back(Digest(data, start + i));
      auto [result, differs] = CompareDigests(start, digests);
      ++t.digestRequests;
      EXPECT_EQ(result, 0u);
      for (uint32_t i = 0; i < n; ++i) {
        if (i < differs.size() && !differs[i]) continue;
        EXPECT_EQ(Write(start + i, data.substr(size_t(start + i) * kBlock, kBlock)), 0u);
        ++t.blocksSent;
      }
    }
    if (data.size() % kBlock) {
      EXPECT_EQ(Write(whole, data.substr(size_t(whole) * kBlock)), 0u);
      ++t.blocksSent;
    }
    EXPECT_EQ(Close(), 0u);
    return t;
  }

  // Copies the server file to the client, block by block.
  Bytes Download(const std::string& name, Traffic* t = nullptr) {
    auto open = OpenSource(name);
    EXPECT_EQ(GetU32(open, 12), 0u);
    uint64_t size = GetU32(open, 16) | uint64_t(GetU32(open, 20)) << 32;
    Bytes out;
    for (uint32_t b = 0; uint64_t(b) * kBlock < size; ++b) {
      auto [result, data] = Read(b);
      EXPECT_EQ(result, 0u);
      out += data;
      if (t) ++t->blocksSent;
    }
    EXPECT_EQ(Close(), 0u);
    return out;
  }

  // A copy on the server: blocks whose digests match are not copied.
  Traffic ServerCopy(const std::string& from, const std::string& to, uint32_t flags = 0) {
    Traffic t;
    auto open = OpenSource(from, flags);
    EXPECT_EQ(GetU32(open, 12), 0u);
    Info info;
    info.size = GetU32(open, 16) | uint64_t(GetU32(open, 20)) << 32;
    info.mtime = GetU32(open, 24);
    info.ctime = GetU32(open, 28);
    info.atime = GetU32(open, 32);
    info.attributes = GetU32(open, 36);
    EXPECT_EQ(GetU32(OpenDest(to, info), 12), 0u);
    uint32_t blocks = static_cast<uint32_t>((info.size + kBlock - 1) / kBlock);
    uint32_t whole = static_cast<uint32_t>(info.size / kBlock);
    for (uint32_t start = 0; start < whole; start += 100) {
      uint32_t n = std::min(100u, whole - start);
      auto [result, differs] = CompareBlocks(start, whole - start);
      ++t.digestRequests;
      EXPECT_EQ(result, 0u);
      for (uint32_t i = 0; i < n; ++i) {
        if (i < differs.size() && !differs[i]) continue;
        EXPECT_EQ(Copy(start + i), 0u);
        ++t.blocksSent;
      }
    }
    for (uint32_t b = whole; b < blocks; ++b) {
      EXPECT_EQ(Copy(b), 0u);
      ++t.blocksSent;
    }
    EXPECT_EQ(Close(), 0u);
    return t;
  }
};

// --- Whole copies ---

TEST_F(FileTransfer, CopiesToTheServerAndBackWhateverTheSize) {
  struct Case {
    size_t size;
    int blocksSent;
  } cases[] = {{0, 0}, {1, 1}, {kBlock - 1, 1}, {kBlock, 1}, {kBlock + 1, 2}, {100 * kBlock, 100},
               {100 * kBlock + 7, 101}, {250 * kBlock + 300, 251}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    Traffic up = Upload(data, "roundtrip.bin");
    EXPECT_EQ(up.blocksSent, c.blocksSent);
    EXPECT_EQ(FileText("roundtrip.bin"), data);
    Traffic down;
    EXPECT_EQ(Download("roundtrip.bin", &down), data);
    EXPECT_EQ(down.blocksSent, c.blocksSent);
  }
}

TEST_F(FileTransfer, SecondCopySendsOnlyTheChangedBlocks) {
  Bytes data = RandomBytes(250 * kBlock + 300, 7);
  Upload(data, "delta.bin");
  data[3 * kBlock + 10] ^= 0x55;
  data[150 * kBlock] ^= 0x01;
  data[data.size() - 1] ^= 0x01;
  Traffic t = Upload(data, "delta.bin", kNoTruncate);
  // Two changed whole blocks and the short last block, which has no digest.
  EXPECT_EQ(t.blocksSent, 3);
  EXPECT_EQ(t.digestRequests, 3);
  EXPECT_EQ(FileText("delta.bin"), data);

  // Unchanged: only the short last block travels. A shorter copy cuts the longer file to its size.
  EXPECT_EQ(Upload(data, "delta.bin", kNoTruncate).blocksSent, 1);
  Bytes shorter = data.substr(0, 120 * kBlock);
  EXPECT_EQ(Upload(shorter, "delta.bin", kNoTruncate).blocksSent, 0);
  EXPECT_EQ(FileText("delta.bin"), shorter);
  // Truncated at open (the default), every block travels again.
  EXPECT_EQ(Upload(shorter, "delta.bin").blocksSent, 120);
  EXPECT_EQ(FileText("delta.bin"), shorter);
}

TEST_F(FileTransfer, CopyOnTheServerSkipsEqualBlocksAndTakesModeAndTimes) {
  Bytes data = RandomBytes(130 * kBlock + 5, 11);
  WriteFile("server-a.bin", data);
  ::chmod(PathOf("server-a.bin").c_str(), 0640);
  struct utimbuf times {1100000000, 1200000000};
  ::utime(PathOf("server-a.bin").c_str(), &times);

  Traffic first = ServerCopy("server-a.bin", "server-b.bin");
  EXPECT_EQ(first.blocksSent, 131);
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("server-b.bin").c_str(), &st), 0);  // before a read moves the access time
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(st.st_atime, 1100000000);
  EXPECT_EQ(FileText("server-b.bin"), data);

  // The destination differs in one block: with a truncating open every block is copied again, without truncation
  // only that block and the short last one.
  Bytes changed = data;
  changed[120 * kBlock] ^= 0x7F;
  WriteFile("server-a.bin", changed);
  ::chmod(PathOf("server-a.bin").c_str(), 0640);
  Traffic second = ServerCopy("server-a.bin", "server-b.bin", kNoTruncate);
  EXPECT_EQ(second.blocksSent, 2);
  EXPECT_EQ(FileText("server-b.bin"), changed);
}

TEST_F(FileTransfer, DownloadByDigestsFetchesOnlyTheDifferingBlocks) {
  // Exactly 100 blocks: one digest request covers them all.
  Bytes data = RandomBytes(100 * kBlock, 3);
  WriteFile("digests.bin", data);
  Bytes local = data;
  local[42 * kBlock] ^= 1;
  ASSERT_EQ(GetU32(OpenSource("digests.bin"), 12), 0u);
  auto [result, digests] = SourceDigests(0, 100);
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(digests.size(), 100u);
  std::vector<uint32_t> differing;
  for (uint32_t i = 0; i < 100; ++i)
    if (digests[i] != Digest(local, i)) differing.push_back(i);
  EXPECT_EQ(differing, std::vector<uint32_t>{42});
  EXPECT_EQ(Read(42).second, data.substr(42 * kBlock, kBlock));
  // A run beyond the end digests nothing; a short last block is never digested.
  EXPECT_TRUE(SourceDigests(100, 5).second.empty());
  EXPECT_EQ(Close(), 0u);

  WriteFile("digests.bin", data + "tail");
  ASSERT_EQ(GetU32(OpenSource("digests.bin"), 12), 0u);
  EXPECT_EQ(SourceDigests(98, 10).second.size(), 2u);
  EXPECT_EQ(Close(), 0u);
}

// --- Refusals: nothing is written that the server has not checked ---

TEST_F(FileTransfer, CorruptedDigestMarksTheBlockDifferent) {
  Bytes data = RandomBytes(10 * kBlock, 5);
  Upload(data, "digest-check.bin");
  Info info;
  info.size = data.size();
  ASSERT_EQ(GetU32(OpenDest("digest-check.bin", info, kNoTruncate), 12), 0u);
  std::vector<std::vector<uint8_t>> digests;
  for (uint32_t i = 0; i < 10; ++i) digests.push_back(Digest(data, i));
  digests[4][0] ^= 0xFF;
  auto [result, differs] = CompareDigests(0, digests);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(differs, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Close(), 0u);
  EXPECT_EQ(FileText("digest-check.bin"), data);
}

TEST_F(FileTransfer, LyingLengthsAreRefusedAndNothingIsWritten) {
  Bytes data = RandomBytes(4 * kBlock, 9);
  Upload(data, "lies.bin");
  Info info;
  info.size = data.size();
  ASSERT_EQ(GetU32(OpenDest("lies.bin", info, kNoTruncate), 12), 0u);

  // A count beyond the data in the frame.
  std::vector<uint8_t> m = Message(24, kWriteBlock);
  PutU32(m, 16, 1);
  PutU32(m, 20, 900);
  m.insert(m.end(), 100, 'x');
  auto r = Ask(m, kError);
  EXPECT_EQ(GetU32(r, 12), 0x4981u);
  EXPECT_EQ(GetU32(r, 16), 22u);
  // More than one block (it would overwrite the next one).
  EXPECT_EQ(Write(1, Bytes(kBlock + 1, 'y')), 10u);
  // More digests than a run holds, or digests beyond the frame.
  std::vector<uint8_t> c = Message(24, kCompareDigests);
  PutU32(c, 20, 101);
  c.resize(24 + 101 * 16);
  EXPECT_EQ(GetU32(Ask(c, kError), 12), 0x4981u);
  c = Message(24 + 16, kCompareDigests);
  PutU32(c, 20, 2);
  EXPECT_EQ(GetU32(Ask(c, kError), 12), 0x4981u);
  // A frame shorter than the fixed fields, a name without its end.
  EXPECT_EQ(GetU32(Ask(Message(16, kReadBlock), kError), 12), 0x4981u);
  std::vector<uint8_t> o = Message(30, kOpenSource);
  PutU32(o, 20, kBlock);
  std::memset(o.data() + 24, 'a', 6);
  EXPECT_EQ(GetU32(Ask(o, kError), 12), 0x4981u);

  EXPECT_EQ(Close(), 0u);
  EXPECT_EQ(FileText("lies.bin"), data);
}

TEST_F(FileTransfer, ResultNumbersOfTheOpensAndOfNoTransfer) {
  WriteFile("results.bin", "some data");
  // Nothing open.
  EXPECT_EQ(Read(0).first, 5u);
  EXPECT_EQ(Write(0, "x"), 5u);
  EXPECT_EQ(Copy(0), 5u);
  EXPECT_EQ(SourceDigests(0, 1).first, 5u);
  EXPECT_EQ(CompareBlocks(0, 1).first, 5u);
  EXPECT_EQ(CompareDigests(0, {}).first, 5u);
  EXPECT_EQ(Close(), 0u);

  EXPECT_EQ(GetU32(OpenSource("missing.bin"), 12), 1u);
  EXPECT_EQ(GetU32(OpenSource("results.bin", 0, 0), 12), 4u);
  EXPECT_EQ(GetU32(OpenSource(std::string(600, 'n')), 12), 1u);
  EXPECT_EQ(GetU32(OpenDest("no-such-dir/file.bin", Info{}), 12), 2u);
  // A failed open leaves nothing open: the next one starts afresh.
  auto open = OpenSource("results.bin");
  EXPECT_EQ(GetU32(open, 12), 0u);
  EXPECT_EQ(GetU32(open, 16), 9u);
  EXPECT_EQ(GetU32(open, 36) & 0xF2000000u, 0x22000000u);
  EXPECT_EQ(GetU32(OpenSource("results.bin"), 12), 3u);
  // The source itself as destination would be destroyed by the truncating open: refused, the source intact.
  EXPECT_EQ(GetU32(OpenDest("results.bin", Info{}), 12), 2u);
  EXPECT_EQ(FileText("results.bin"), "some data");
  EXPECT_EQ(Read(0).first, 5u);  // the failed destination open ended the transfer

  ASSERT_EQ(GetU32(OpenDest("results-copy.bin", Info{}), 12), 0u);
  EXPECT_EQ(GetU32(OpenDest("results-other.bin", Info{}), 12), 3u);
  EXPECT_FALSE(Exists("results-other.bin"));
  // Only a destination: reads answer nothing, copies have no source.
  EXPECT_EQ(Read(0), (std::pair<uint32_t, Bytes>{0, ""}));
  EXPECT_EQ(Copy(0), 9u);
  EXPECT_EQ(Close(), 0u);
}

TEST_F(FileTransfer, BlocksLargerThanTheMessageBufferNeedAGrownBuffer) {
  Bytes data = RandomBytes(3 * 4096 + 10, 21);
  WriteFile("large-blocks.bin", data);
  ASSERT_EQ(GetU32(OpenSource("large-blocks.bin", 0, 4096), 12), 0u);
  EXPECT_EQ(Read(0), (std::pair<uint32_t, Bytes>{9, ""}));
  std::vector<uint8_t> grow = Message(16, 0x5104, 8192);
  Ask(grow, kOk);
  EXPECT_EQ(Read(1), (std::pair<uint32_t, Bytes>{0, data.substr(4096, 4096)}));
  EXPECT_EQ(Read(3), (std::pair<uint32_t, Bytes>{0, data.substr(3 * 4096)}));
  EXPECT_EQ(Close(), 0u);
}

// --- Flags ---

TEST_F(FileTransfer, AppendWritesAfterTheOldEnd) {
  Bytes old(1000, 'o');
  WriteFile("append.bin", old);
  Info info;
  info.size = 5;
  auto open = OpenDest("append.bin", info, kAppend);
  ASSERT_EQ(GetU32(open, 12), 0u);
  EXPECT_EQ(GetU32(open, 16), 1000u);
  EXPECT_EQ(Write(0, "hello"), 0u);
  EXPECT_EQ(Write(1, "world"), 0u);
  EXPECT_EQ(Close(), 0u);
  Bytes expected = old + "hello" + Bytes(kBlock - 5, '\0') + "world";
  EXPECT_EQ(FileText("append.bin"), expected);
}

TEST_F(FileTransfer, OpenWithoutTruncationCutsALongerDestination) {
  WriteFile("cut.bin", Bytes(5000, 'c'));
  Info info;
  info.size = 3000;
  auto open = OpenDest("cut.bin", info, kNoTruncate);
  ASSERT_EQ(GetU32(open, 12), 0u);
  EXPECT_EQ(GetU32(open, 16), 3000u);
  EXPECT_EQ(FileText("cut.bin"), Bytes(3000, 'c'));
  EXPECT_EQ(Close(), 0u);

  WriteFile("cut.bin", Bytes(5000, 'c'));
  ASSERT_EQ(GetU32(OpenDest("cut.bin", info), 12), 0u);
  EXPECT_EQ(FileText("cut.bin"), "");
  EXPECT_EQ(Close(), 0u);
}

TEST_F(FileTransfer, SkipFlagsWriteNothingAndCompareNothing) {
  Bytes data = RandomBytes(3 * kBlock, 13);
  Upload(data, "skip.bin");
  Info info;
  info.size = data.size();
  ASSERT_EQ(GetU32(OpenDest("skip.bin", info, kNoTruncate | kSkipWrites | kSkipCompare), 12), 0u);
  EXPECT_EQ(Write(0, Bytes(kBlock, 'z')), 0u);
  // Without a comparison no block may be taken as equal.
  auto [result, differs] = CompareDigests(0, {Digest(data, 0), Digest(data, 1)});
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(differs, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(Close(), 0u);
  EXPECT_EQ(FileText("skip.bin"), data);
}

TEST_F(FileTransfer, AbandonedCopiesAreDeletedOnlyWhenAsked) {
  Info info;
  info.size = 10;
  ASSERT_EQ(GetU32(OpenDest("abandon-keep.bin", info), 12), 0u);
  EXPECT_EQ(Write(0, "partial"), 0u);
  EXPECT_EQ(Close(true), 0u);
  EXPECT_EQ(FileText("abandon-keep.bin"), "partial");
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("abandon-keep.bin").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, static_cast<time_t>(info.mtime));  // an abandoned copy does not take the source's times

  ASSERT_EQ(GetU32(OpenDest("abandon-delete.bin", info, kDeleteOnAbandon), 12), 0u);
  EXPECT_EQ(Write(0, "partial"), 0u);
  EXPECT_EQ(Close(true), 0u);
  EXPECT_FALSE(Exists("abandon-delete.bin"));
}

TEST_F(FileTransfer, SessionEndAbandonsAnOpenTransfer) {
  Info info;
  info.size = 10;
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  std::vector<uint8_t> m = Message(48 + 20, kOpenDest);
  PutU32(m, 16, kDeleteOnAbandon);
  PutU32(m, 20, 10);
  PutU32(m, 44, kBlock);
  std::memcpy(m.data() + 48, "session-end.bin", 15);
  auto r = other.Request(m);
  ASSERT_TRUE(r);
  ASSERT_EQ(GetU32(*r, 12), 0u);
  ASSERT_TRUE(Exists("session-end.bin"));
  other.Close();  // the connection breaks with the transfer open
  for (int i = 0; i < 200 && Exists("session-end.bin"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Exists("session-end.bin"));
}

// The finishing calls of a completed copy report their failure. As root a read-only directory stops none of
// them, so the destination's directory is removed under the open transfer: the times cannot be set on its name.
TEST_F(FileTransfer, CloseReportsAFinishThatFailed) {
  std::filesystem::create_directories(PathOf("finish"));
  Info info;
  info.size = 4;
  ASSERT_EQ(GetU32(OpenDest("finish/dest.bin", info), 12), 0u);
  EXPECT_EQ(Write(0, "data"), 0u);
  std::filesystem::remove_all(PathOf("finish"));
  EXPECT_EQ(Close(), 7u);
  // The transfer is closed all the same: the next one opens afresh.
  EXPECT_EQ(Close(), 0u);
  Upload("next", "after-finish.bin");
  EXPECT_EQ(FileText("after-finish.bin"), "next");
}

TEST_F(FileTransfer, ClientNamesTakeBackslashesAsSlashes) {
  std::filesystem::create_directories(PathOf("names"));
  Upload("abc", "names\\backslash.bin");
  EXPECT_EQ(FileText("names/backslash.bin"), "abc");
}

// A server of its own under each umask.
template <mode_t kMask>
class FileTransferUnderUmask : public FileTransfer {
 protected:
  static void SetUpTestSuite() {
    mode_t old = umask(kMask);
    StartServer();
    umask(old);
  }
};
using FileTransferUmask022 = FileTransferUnderUmask<022>;
using FileTransferUmask077 = FileTransferUnderUmask<077>;

TEST_F(FileTransferUmask022, DestinationModes) { ModeCases(022); }
TEST_F(FileTransferUmask077, DestinationModes) { ModeCases(077); }

TEST_F(FileTransfer, MalformedRequestsAreAnsweredAndTheSessionGoesOn) {
  // Random frames of every length up to past the fixed fields; names stay inside the server's directory.
  std::mt19937 gen(99);
  const uint32_t codes[] = {kReadBlock, kCopyBlock, kWriteBlock, kClose, kOpenSource, kOpenDest, kSourceDigests,
                            kCompareDigests, kCompareBlocks, kFirstPage, kNextPage};
  std::filesystem::create_directories(PathOf("fuzz"));
  for (uint32_t code : codes) {
    for (uint32_t length = 12; length <= 90; length += 3) {
      std::vector<uint8_t> m = Message(length, code);
      for (uint32_t i = 12; i < length; ++i) {
        uint8_t b = static_cast<uint8_t>(gen());
        m[i] = (b == '/' || b == '\\') ? 'q' : b;
      }
      for (size_t at : {20u, 24u, 48u})
        if (at < length) m[at] = 'f';
      auto reply = client_.Request(m);
      ASSERT_TRUE(reply) << std::hex << code << " length " << std::dec << length;
      uint32_t answer = GetU32(*reply, 4);
      EXPECT_TRUE(answer == kError || (answer >= 0x5502 && answer <= 0x5512)) << std::hex << answer;
    }
  }
  Close(true);
  Ask(Message(12, 0x500A), kOk);
}

// --- Directory listings ---

struct Page {
  uint32_t word3 = 0;
  std::vector<std::string> entries;  // as sent: kind letter and name
  uint32_t bytes = 0;
};

class DirectoryListing : public FileTransfer {
 protected:
  Page Parse(const std::vector<uint8_t>& r, bool nextPage) {
    Page p;
    p.word3 = GetU32(r, 12);
    p.bytes = GetU32(r, 16);
    EXPECT_EQ(r.size(), p.bytes + 24u);
    if (r.size() < p.bytes + 20u) return p;
    std::string text(reinterpret_cast<const char*>(r.data()) + 20, p.bytes);
    if (text.empty()) return p;
    if (nextPage) {
      EXPECT_EQ(text[0], '|');
      text.erase(0, 1);
    }
    std::stringstream s(text);
    for (std::string e; std::getline(s, e, '|');) p.entries.push_back(e);
    return p;
  }
  Page First(const std::string& path, uint32_t limit = 3000, uint32_t mask = 0) {
    std::vector<uint8_t> m = Message(20 + static_cast<uint32_t>(path.size()) + 1, kFirstPage, mask);
    PutU32(m, 16, limit);
    std::memcpy(m.data() + 20, path.data(), path.size());
    return Parse(Ask(m, kPage), false);
  }
  Page Next(uint32_t limit) { return Parse(Ask(Message(16, kNextPage, limit), kPage), true); }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static void MakeTree() {
    std::filesystem::create_directories(PathOf("tree/sub.txt"));
    std::filesystem::create_directories(PathOf("tree/other"));
    for (const char* f : {"tree/a.txt", "tree/b.txt", "tree/c.dat", "tree/.hidden.txt"}) WriteFile(f, "x");
  }
};

TEST_F(DirectoryListing, PatternsAndTypeMasks) {
  MakeTree();
  std::string tree = PathOf("tree");
  struct Case {
    std::string path;
    uint32_t mask;
    std::vector<std::string> expected;
  } cases[] = {
      {tree + "/*.txt", 0, {"f.hidden.txt", "dsub.txt", "fa.txt", "fb.txt"}},
      {tree + "/*.txt", 0x1, {"dsub.txt", "fa.txt", "fb.txt"}},
      {tree + "/*.txt", 0x2, {"f.hidden.txt", "fa.txt", "fb.txt"}},
      {tree + "/*", 0x4, {"d.", "d..", "dother", "dsub.txt"}},
      {tree + "/*", 0x5, {"dother", "dsub.txt"}},
      {tree + "/", 0x3, {"fa.txt", "fb.txt", "fc.dat"}},
      {tree + "\\?.dat", 0, {"fc.dat"}},
      {"tree/[ab].txt", 0, {"fa.txt", "fb.txt"}},
      {"tree", 0, {"dtree"}},  // without a slash: the pattern in the working directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mask " + std::to_string(c.mask));
    Page p = First(c.path, 3000, c.mask);
    EXPECT_EQ(p.word3, kEnded | static_cast<uint32_t>(c.expected.size()));
    EXPECT_EQ(Sorted(p.entries), Sorted(c.expected));
  }
}

TEST_F(DirectoryListing, MissingDirectoryOrNoMatchEndsAtOnce) {
  MakeTree();
  for (const std::string& path : {PathOf("no-such-dir/*"), PathOf("tree/*.none"), std::string(600, 'p')}) {
    SCOPED_TRACE(path.substr(0, 80));
    Page p = First(path);
    EXPECT_EQ(p.word3, kEnded);
    EXPECT_EQ(p.bytes, 0u);
  }
  Page after = Next(3000);
  EXPECT_EQ(after.word3, kEnded);
  EXPECT_TRUE(after.entries.empty());
}

TEST_F(DirectoryListing, PagesThroughALongListing) {
  std::filesystem::create_directories(PathOf("long"));
  std::set<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-number-%04d.dat", i);
    WriteFile(std::string("long/") + name, "");
    expected.insert(std::string("f") + name);
  }
  // A limit above 4000 is cut to 4000 and a full page keeps the listing open.
  Page p = First(PathOf("long/entry-*"), 5000);
  std::set<std::string> seen(p.entries.begin(), p.entries.end());
  int pages = 1;
  EXPECT_LT(p.bytes, 4000u);
  EXPECT_GT(p.bytes, 3900u);
  EXPECT_EQ(p.word3, p.entries.size());
  while (!(p.word3 & kEnded)) {
    p = Next(9000);
    ++pages;
    EXPECT_LT(p.bytes, 4000u);
    EXPECT_EQ(p.word3 & 0xFFFF, p.entries.size());
    seen.insert(p.entries.begin(), p.entries.end());
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(pages, 4);  // 600 entries of 23 bytes
  EXPECT_EQ(Next(9000).word3, kEnded);
}

TEST_F(DirectoryListing, ASmallLimitClosesTheListingWhenFull) {
  std::filesystem::create_directories(PathOf("small"));
  for (const char* f : {"small/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.dat",
                        "small/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.dat",
                        "small/cccccccccccccccccccccccccccccccccccccccccccccccccc.dat"})
    WriteFile(f, "");
  Page p = First(PathOf("small/*.dat"), 100);
  EXPECT_EQ(p.word3, kClosedFull | 1u);
  EXPECT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(Next(100).word3, kEnded);
  // The same listing with room for all of it.
  EXPECT_EQ(First(PathOf("small/*.dat"), 200).word3, kEnded | 3u);
}

TEST_F(DirectoryListing, PatternRightBelowTheRootListsTheRoot) {
  Page p = First("/tm?", 3000, 0);
  EXPECT_EQ(p.word3, kEnded | 1u);
  EXPECT_EQ(p.entries, std::vector<std::string>{"dtmp"});
}

}  // namespace
}  // namespace talfm
