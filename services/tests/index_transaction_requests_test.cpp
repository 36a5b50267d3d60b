// End-to-end tests of transactions over a shared ISI: what a client's index looks like after its transaction ends
// without its changes while another client changed the index meanwhile.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "index/tests/isi_checker.h"
#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

class IndexTransactionEnds : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }
};

// After DISCARD, END with undo or a refused COMMIT the client sees the index as it is on disk: its own dropped key
// is gone and the other client's key, written while the transaction ran, is found. The other client makes as many
// index changes as the transaction did.
TEST_F(IndexTransactionEnds, TheClientSeesTheIndexOnDiskAfterwards) {
  struct Case {
    const char* name;
    std::vector<uint8_t> end;
  } cases[] = {
      {"discard", Message(12, 0x5023)},
      {"end with undo", [] {
         std::vector<uint8_t> m = Message(16, 0x5025);
         m[12] = 1;
         return m;
       }()},
      {"refused commit", [] {
         std::vector<uint8_t> m = Message(20, 0x5024, 1);
         PutU32(m, 16, 1);  // verify what the transaction wrote
         return m;
       }()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "txend" + std::to_string(n++);
    auto prep = Ask(SharedPrep(base + ".isi", base + ".dat", 0, "1-10"));
    ASSERT_EQ(GetU32(prep, 4), 0x5142u);
    uint32_t mine = GetU32(prep, 12);
    TestClient other;
    ASSERT_TRUE(other.Open(server_->port()));
    auto opened = Ask(SharedOpen(base + ".isi", false), &other);
    ASSERT_EQ(GetU32(opened, 4), 0x5140u);
    uint32_t theirs = GetU32(opened, 12);
    const std::string before = "AAAAAAAAAA before", dropped = "XXXXXXXXXX dropped", meanwhile = "BBBBBBBBBB theirs";
    ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(mine, before))), 0u);

    std::vector<uint8_t> begin = Message(20, 0x5020, 1);
    PutU32(begin, 16, mine);
    ASSERT_EQ(ResultOf(Ask(begin)), 0u);
    ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(mine, dropped))), 0u);
    ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(theirs, meanwhile), &other)), 0u);
    auto ended = Ask(c.end);
    if (std::string(c.name) == "refused commit") EXPECT_NE(ResultOf(ended), 0u) << "the commit was not refused";

    EXPECT_EQ(Field(Ask(IsiReadMessage(mine, "XXXXXXXXXX"))), "");
    EXPECT_EQ(Field(Ask(IsiReadMessage(mine, "BBBBBBBBBB"))).substr(0, meanwhile.size()), meanwhile);
    EXPECT_EQ(Field(Ask(IsiReadMessage(mine, "AAAAAAAAAA"))).substr(0, before.size()), before);
    // A write of the client after the end keeps every other key.
    const std::string after = "CCCCCCCCCC after";
    ASSERT_EQ(ResultOf(Ask(IsiWriteMessage(mine, after))), 0u);
    auto report = talfm::testing::CheckIsiFile(PathOf(base + ".isi"));
    EXPECT_TRUE(report.ok()) << report.Summary();
    std::set<std::string> keys;
    for (const auto& e : report.entries) keys.insert(e.key);
    EXPECT_EQ(keys, (std::set<std::string>{"AAAAAAAAAA", "BBBBBBBBBB", "CCCCCCCCCC"}));
    for (const std::string& r : {before, meanwhile, after})
      EXPECT_EQ(Field(Ask(IsiReadMessage(theirs, r.substr(0, 10)), &other)).substr(0, r.size()), r);
    other.Logoff();
  }
}

}  // namespace
}  // namespace talfm::index_requests_test
