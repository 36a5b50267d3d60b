// Many clients on one shared file at once, with a thread per client and with a process per client: readers that
// read while others write. Readers of one ISI pair always find the records that were there before and every
// writer finds its own, and the pair is sound under the checker afterwards; readers of a text file never see a
// record torn or half written while other clients append records and rewrite existing ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/tests/isi_checker.h"
#include "services/tests/index_request_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm {
namespace {

namespace ix = index_requests_test;
using services_test::ExpectSanitizerClean;
using services_test::Fields;
using services_test::Items;
using testing_support::GetU32;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

constexpr int kClients = 64;
constexpr int kWriters = 16;

class SharedReaders : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start("FM_MAXCONNECTIONS=200\n")) << server_.Output(); }
  void TearDown() override {
    server_.Stop();
    ExpectSanitizerClean(server_);
  }

  // Runs body(client index, logged-on client) in kClients threads at once; false when a client could not log on.
  template <class Body>
  bool RunClients(Body body) {
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        TestClient c;
        if (!c.Open(server_.port())) {
          ++refused;
          return;
        }
        body(i, c);
        c.Logoff();
      });
    }
    for (std::thread& t : threads) t.join();
    return refused == 0;
  }

  TestServer server_{GetParam()};
};

// A record of the pair: its 10-column key and a body that names the key again.
std::string PairRecord(const std::string& key) {
  std::string record = key + "=" + key + key;
  record.resize(ix::kSharedIsiRecordLength, '.');
  return record;
}
std::string KeyOf(char kind, int a, int b) {
  char key[16];
  std::snprintf(key, sizeof key, "%c%02d%07d", kind, a, b);
  return key;
}

TEST_P(SharedReaders, ReadersAndWritersOfOneIsiPairFindEveryRecordAndLeaveItSound) {
  constexpr int kStored = 400, kPerWriter = 50, kReads = 80;
  {
    TestClient c;
    ASSERT_TRUE(c.Open(server_.port()));
    auto prep = c.Request(ix::SharedPrep("pair.isi", "pair.dat", 0, "1-10"));
    ASSERT_TRUE(prep && GetU32(*prep, 4) == 0x5142u) << server_.Output();
    uint32_t id = GetU32(*prep, 12);
    for (int i = 0; i < kStored; ++i) {
      auto r = c.Request(ix::IsiWriteMessage(id, PairRecord(KeyOf('S', 0, i * 100))));
      ASSERT_TRUE(r && ix::ResultOf(*r) == 0);
    }
    c.Logoff();
  }
  std::atomic<int> wrong{0}, failed{0};
  ASSERT_TRUE(RunClients([&](int index, TestClient& c) {
    auto open = c.Request(ix::SharedOpen("pair.isi", false));
    if (!open || GetU32(*open, 4) != 0x5140u) {
      ++failed;
      return;
    }
    uint32_t id = GetU32(*open, 12);
    auto readBack = [&](const std::string& key) {
      auto r = c.Request(ix::IsiReadMessage(id, key));
      if (!r || ix::ResultOf(*r) != 0) ++failed;
      else if (ix::AtEnd(*r) || ix::Field(*r) != PairRecord(key)) ++wrong;
    };
    std::mt19937 random(static_cast<uint32_t>(index) + 1);
    if (index < kWriters) {
      // A writer: new keys between the stored ones all over the tree (the sectors that hold them split), each
      // read back at once.
      for (int n = 0; n < kPerWriter; ++n) {
        std::string key = KeyOf('S', 0, (n * 7 + index * 3) % kStored * 100 + index + 1);
        auto w = c.Request(ix::IsiWriteMessage(id, PairRecord(key)));
        if (!w || ix::ResultOf(*w) != 0) ++failed;
        readBack(key);
      }
    } else {
      for (int n = 0; n < kReads; ++n) readBack(KeyOf('S', 0, static_cast<int>(random() % kStored) * 100));
    }
  }));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "a read missed a record that was in the pair";
  server_.Stop();
  auto report = talfm::testing::CheckIsiFile((server_.dir() / "pair.isi").string());
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_EQ(report.entries.size(), static_cast<size_t>(kStored + kWriters * kPerWriter));
}

// The shared text file: fixed records of kWide characters, each of one letter throughout.
constexpr uint32_t kWide = 1500;

std::vector<uint8_t> OpenWide(const std::string& name) {
  std::vector<uint8_t> m = Message(346, 0x5050);
  PutU32(m, 12, kWide);
  PutU32(m, 20, 0x4);  // LF, shared
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;
  m[341] = 1;  // fixed-length records
  return m;
}

// A write of record n (-3: an append) or a read of it.
std::vector<uint8_t> WideRecord(uint32_t id, uint64_t n, char letter) {
  bool write = letter != 0;
  std::vector<uint8_t> m = Message(32, write ? 0x5053 : 0x5052, id);
  PutU32(m, 20, static_cast<uint32_t>(n));
  PutU32(m, 24, static_cast<uint32_t>(n >> 32));
  Items items;
  if (write) items.Text(std::string(kWide, letter)).Word(0);
  else items.ReadText(kWide).Word(0);
  PutU32(m, 28, items.words());
  m.insert(m.end(), items.bytes.begin(), items.bytes.end());
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

TEST_P(SharedReaders, ReadersOfATextFileNeverSeeARecordTornWhileOthersAppendAndRewrite) {
  constexpr int kStored = 64, kWrites = 40, kReads = 60;
  std::string text;
  for (int i = 0; i < kStored; ++i) text += std::string(kWide, static_cast<char>('A' + i % 26)) + "\n";
  server_.Write("wide.dat", text);
  std::atomic<int> torn{0}, failed{0}, full{0};
  ASSERT_TRUE(RunClients([&](int index, TestClient& c) {
    auto open = c.Request(OpenWide("wide.dat"));
    if (!open || GetU32(*open, 4) != 0x5150u) {
      ++failed;
      return;
    }
    uint32_t id = GetU32(*open, 12);
    std::mt19937 random(static_cast<uint32_t>(index) + 1);
    for (int n = 0; n < (index < kWriters ? kWrites : kReads); ++n) {
      char letter = static_cast<char>('A' + random() % 26);
      if (index < kWriters) {
        // Rewrites of the records that readers read, and appends.
        uint64_t target = n % 2 ? static_cast<uint64_t>(-3) : random() % kStored;
        auto w = c.Request(WideRecord(id, target, letter));
        if (!w || GetU32(*w, 4) == services_test::kError) ++failed;
        continue;
      }
      auto r = c.Request(WideRecord(id, random() % (kStored * 2), 0));
      if (!r || GetU32(*r, 4) == services_test::kError) {
        ++failed;
        continue;
      }
      if (ix::AtEnd(*r)) continue;  // past the records appended so far
      std::vector<std::string> fields = Fields(*r);
      std::string record = fields.empty() ? "" : fields[0];
      if (record.size() != kWide || record.find_first_not_of(record[0]) != std::string::npos) ++torn;
      else ++full;
    }
  }));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "a read saw a record torn or half written";
  EXPECT_GT(full.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SharedReaders, ::testing::Values(TALFM_BINARY, TALFM_FORK_BINARY),
                         [](const auto& info) { return info.index == 0 ? std::string("Threads") : "Processes"; });

}  // namespace
}  // namespace talfm
