// End to end: a primary and a secondary talfm as real processes on this machine, each with its own port,
// replication port and directory. The primary names the secondary's copy of the replicated directory as the
// directory's alternate name for host 1; clients change files on the primary and the secondary's copies must end
// byte for byte equal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/tests/isi_checker.h"
#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"
#include "replication/tests/support/group_fixture.h"

namespace talfm {
namespace {

using namespace group_test;
using services_test::Items;
using services_test::kOk;
using testing_support::FreeLoopbackPort;
using testing_support::GetU32;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

namespace fs = std::filesystem;

// A file that existed before the group started reaches the secondary with the control information; then writes,
// a file made anew over an old one, a rename and a delete made by clients arrive byte for byte.
TEST_F(ReplicationGroup, ChangesOfClientsArriveByteForByte) {
  std::ofstream(primary_->dir() / "data" / "before.txt", std::ios::binary) << "made before the start\n";
  std::ofstream(secondary_->dir() / "data" / "stale.txt", std::ios::binary) << "only on the secondary\n";
  StartGroup();
  ASSERT_TRUE(WaitForCopies({"before.txt"})) << Differences({"before.txt"});

  TestClient a, b;
  ASSERT_TRUE(a.Open(primary_->port()));
  ASSERT_TRUE(b.Open(primary_->port()));
  WriteRecords(a, "data/one.txt", 50, "first");
  WriteRecords(b, "data/two.txt", 30, "second");
  WriteRecords(a, "data/gone.txt", 3, "gone");
  // Made anew: the old content is cut, the new one written.
  WriteRecords(a, "data/before.txt", 2, "new");
  EXPECT_EQ(TwoNames(b, 0x5065, "data/two.txt", "data/moved.txt"), kOk);
  EXPECT_EQ(Erase(a, "data/gone.txt"), kOk);
  // A raw byte-stream file written in blocks.
  std::string raw = "data/blocks.bin";
  std::vector<uint8_t> open = Message(static_cast<uint32_t>(17 + raw.size() + 1), 0x5091);
  PutU32(open, 12, 1024);  // block size
  open[16] = 1;
  std::memcpy(open.data() + 17, raw.data(), raw.size());
  ASSERT_EQ(GetU32(Ask(b, open), 4), kOk);
  for (const std::string& block : {std::string(1000, 'x'), std::string(1000, 'y'), std::string("tail of the raw file")}) {
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(16 + block.size()), 0x5093,
                                     static_cast<uint32_t>(block.size()));
    std::memcpy(m.data() + 16, block.data(), block.size());
    ASSERT_EQ(GetU32(Ask(b, m), 4), kOk);
  }
  ASSERT_EQ(GetU32(Ask(b, Message(12, 0x5094)), 4), kOk);
  a.Logoff();
  b.Logoff();
  std::vector<std::string> names = {"one.txt", "two.txt", "moved.txt", "gone.txt", "before.txt", "blocks.bin"};
  EXPECT_TRUE(WaitForCopies(names)) << Differences(names);
  EXPECT_EQ(ReadAll(secondary_->dir() / "data" / "gone.txt"), "<missing>");
  EXPECT_EQ(ReadAll(secondary_->dir() / "data" / "two.txt"), "<missing>");
}

// A client that writes inside a FILEPI bracket and then drops its connection, or logs off without ending the
// bracket: its session's end commits what it wrote, so a transactional secondary applies it.
TEST_F(ReplicationGroup, SessionThatEndsInsideFilepiCommitsItsWrites) {
  // The files exist on both sides before: their changes travel as writes alone (a new file would be copied whole).
  for (const char* name : {"dropped.txt", "loggedoff.txt"}) {
    std::ofstream(primary_->dir() / "data" / name, std::ios::binary) << "before\n";
  }
  StartGroup();
  ASSERT_TRUE(WaitForCopies({"dropped.txt", "loggedoff.txt"})) << Differences({"dropped.txt"});
  struct Case {
    const char* name;
    bool logoff;
  };
  const Case cases[] = {{"dropped.txt", false}, {"loggedoff.txt", true}};
  std::vector<std::string> names;
  // Connected first, so that its task is not one that reuses the number of a task that ended.
  TestClient other;
  ASSERT_TRUE(other.Open(primary_->port()));
  for (const Case& c : cases) {
    TestClient client;
    ASSERT_TRUE(client.Open(primary_->port()));
    uint32_t id = OpenText(client, std::string("data/") + c.name, false);
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> filepi = Message(20, 0x5067, 1);
    PutU32(filepi, 16, id);
    ASSERT_EQ(GetU32(Ask(client, filepi), 4), kOk);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(WriteText(client, id, static_cast<uint64_t>(-3), "inside " + std::to_string(i)), kOk);
    if (c.logoff) {
      client.Logoff();
    } else {
      client.Close();
    }
    names.push_back(c.name);
  }
  // A later change of another client shows that the group went on.
  WriteRecords(other, "data/after.txt", 2, "after");
  other.Logoff();
  names.push_back("after.txt");
  EXPECT_TRUE(WaitForCopies(names)) << Differences(names);
  EXPECT_NE(ReadAll(secondary_->dir() / "data" / "dropped.txt").find("inside 4"), std::string::npos);
}


// A secondary stopped and started again while a client kept writing on the primary catches up by the control file
// and block digests; copies truncated or changed on the secondary while it was down are recovered.
TEST_F(ReplicationGroup, RestartedSecondaryCatchesUpAndRecoversDamagedCopies) {
  StartGroup();
  TestClient a;
  ASSERT_TRUE(a.Open(primary_->port()));
  WriteRecords(a, "data/big.txt", 400, "big");
  WriteRecords(a, "data/cut.txt", 100, "cut");
  WriteRecords(a, "data/changed.txt", 100, "changed");
  std::vector<std::string> names = {"big.txt", "cut.txt", "changed.txt"};
  ASSERT_TRUE(WaitForCopies(names)) << Differences(names);

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    TestClient w;
    if (!w.Open(primary_->port())) return;
    uint32_t id = OpenText(w, "data/busy.txt", true);
    while (id != 0 && !stop.load()) {
      if (WriteText(w, id, static_cast<uint64_t>(-3), "busy " + std::to_string(written.load())) != kOk) break;
      written++;
    }
    if (id != 0) Close(w, id);
    w.Logoff();
  });
  secondary_->Stop();
  // While the secondary is down: more records on the primary, damage on the secondary's copies.
  uint32_t id = OpenText(a, "data/big.txt", false);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(WriteText(a, id, static_cast<uint64_t>(-3), "later " + std::to_string(i)), kOk);
  ASSERT_EQ(Close(a, id), kOk);
  fs::resize_file(secondary_->dir() / "data" / "cut.txt", 10);
  {
    std::fstream f(secondary_->dir() / "data" / "changed.txt", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(1500);
    f << "DAMAGED";
  }
  ASSERT_TRUE(secondary_->Start("", SecondaryConfig())) << secondary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Secondary replicator attached", 20000));
  while (written.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.store(true);
  writer.join();
  a.Logoff();
  names.push_back("busy.txt");
  EXPECT_TRUE(WaitForCopies(names)) << Differences(names);
}

// The primary is killed while a client writes: every copy on the secondary is a state the primary had
// acknowledged, whole records only, never a torn mix.
TEST_F(ReplicationGroup, KilledPrimaryLeavesAnAcknowledgedStateOnTheSecondary) {
  TestClient w;
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithLog(w, id));
  std::string record(300, 'r');
  int acknowledged = 0;
  // Enough records that batches are on the way when the primary dies.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (std::chrono::steady_clock::now() < deadline) {
    if (WriteText(w, id, static_cast<uint64_t>(-3), record + std::to_string(acknowledged)) != kOk) break;
    ++acknowledged;
  }
  primary_->Kill();
  ASSERT_TRUE(secondary_->WaitForLog("Replicator lost connection to primary.", 30000)) << secondary_->Log();
  std::string onPrimary = ReadAll(primary_->dir() / "data" / "log.txt");
  std::string onSecondary = ReadAll(secondary_->dir() / "data" / "log.txt");
  // A prefix of what the primary wrote, ending at a record's end.
  ASSERT_LE(onSecondary.size(), onPrimary.size());
  EXPECT_EQ(onPrimary.compare(0, onSecondary.size(), onSecondary), 0);
  ASSERT_FALSE(onSecondary.empty());
  EXPECT_EQ(onSecondary.back(), '\n');
  EXPECT_GT(acknowledged, 0);
}



// The primary is killed once its acknowledged writes have reached the secondary: after FAIL_TIME the secondary,
// whose VALIDATE_ADDR answers, becomes primary, serves clients every one of those records and takes new writes.
TEST_F(TakeOverGroup, SecondaryTakesOverAKilledPrimaryWithEveryAcknowledgedWrite) {
  extraPrimary_ = "FAIL_TIME=2\nVALIDATE_ADDR=127.0.0.1\n";
  TestClient w;
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithLog(w, id));
  std::vector<std::string> acknowledged = {"start"};
  for (int i = 0; i < 200; ++i) {
    std::string record = "acknowledged record " + std::to_string(i);
    ASSERT_EQ(WriteText(w, id, static_cast<uint64_t>(-3), record), kOk);
    acknowledged.push_back(record);
  }
  // An acknowledged write is on the secondary already: the kill comes right after the last answer.
  primary_->Kill();
  ASSERT_TRUE(secondary_->WaitForLog("Replicator switching to be primary.", kArrivalMs)) << secondary_->Log();
  EXPECT_EQ(secondary_->Log().find("Remaining secondary"), std::string::npos) << secondary_->Log();

  // Client logons are taken once the replicator runs as primary.
  auto r = OpenWhenServing(secondary_->port());
  ASSERT_TRUE(r) << secondary_->Log();
  uint32_t readId = OpenText(*r, "data/log.txt", false);
  ASSERT_NE(readId, 0u) << secondary_->Log();
  EXPECT_EQ(ReadRecords(*r, readId, acknowledged.size() + 1), acknowledged) << secondary_->Log();
  // The new primary takes writes (no secondary is left to wait for).
  EXPECT_EQ(WriteText(*r, readId, static_cast<uint64_t>(-3), "after the take-over"), kOk);
  EXPECT_EQ(Close(*r, readId), kOk);
  r->Logoff();
}

// An AAM index with its data file, made and filled through the AAM requests on the primary, arrives byte for byte.
TEST_F(ReplicationGroup, AamFilePairArrivesByteForByte) {
  StartGroup();
  TestClient c;
  ASSERT_TRUE(c.Open(primary_->port()));
  std::string aam = "data/people.aam", dat = "data/people.dat";
  std::vector<uint8_t> prep = Message(1445, 0x5039);
  auto put16 = [&](size_t at, uint16_t v) {
    prep[at] = static_cast<uint8_t>(v);
    prep[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(24, 30);  // data record length
  PutU32(prep, 32, 0x10);
  put16(40, 30);  // header record length
  const uint16_t starts[] = {0, 10, 20}, lengths[] = {10, 10, 2};
  for (int i = 0; i < 3; ++i) {
    put16(48 + 4 * i, starts[i]);
    put16(432 + 4 * i, lengths[i]);
  }
  std::memcpy(prep.data() + 816, aam.data(), aam.size());
  std::memcpy(prep.data() + 1116, dat.data(), dat.size());
  prep[1420] = 2;  // LF
  prep[1422] = 1;  // fixed records
  prep[1433] = '?';
  auto r = Ask(c, prep);
  ASSERT_EQ(GetU32(r, 4), 0x5132u);
  uint32_t id = GetU32(r, 12);
  for (int i = 0; i < 200; ++i) {
    std::string record = "name" + std::to_string(i);
    record += std::string(10 - record.size(), ' ') + "city" + std::to_string(i % 17);
    record += std::string(20 - record.size(), ' ') + "TX";
    record += std::string(30 - record.size(), ' ');
    Items items = Items().Text(record).Word(0);
    std::vector<uint8_t> m = Message(20, 0x5035, id);
    PutU32(m, 16, items.words());
    m.insert(m.end(), items.bytes.begin(), items.bytes.end());
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    ASSERT_EQ(GetU32(Ask(c, m), 4), kOk) << i;
  }
  ASSERT_EQ(GetU32(Ask(c, Message(24, 0x5031, id)), 4), kOk);
  c.Logoff();
  std::vector<std::string> names = {"people.aam", "people.dat"};
  EXPECT_TRUE(WaitForCopies(names)) << Differences(names);
  EXPECT_NE(ReadAll(secondary_->dir() / "data" / "people.aam"), "<missing>");
}

// An ISI pair made and filled through the index requests on the primary arrives whole: both files equal, and the
// secondary's index passes the checker with every key.
TEST_F(ReplicationGroup, IndexedFilePairArrivesSound) {
  StartGroup();
  TestClient c;
  ASSERT_TRUE(c.Open(primary_->port()));
  std::string isi = "data/keys.isi", dat = "data/keys.dat", keyText = "1-10";
  std::vector<uint8_t> prep = Message(374, 0x504A);
  prep[28] = 40;                // record length
  PutU32(prep, 32, 0x14);       // exclusive, LF
  PutU32(prep, 36, 10);         // key length
  prep[204] = 10;               // one segment: 10 columns from column 1
  PutU32(prep, 328, static_cast<uint32_t>(isi.size() + 1));
  PutU32(prep, 332, static_cast<uint32_t>(isi.size() + 1 + dat.size() + 1));
  prep[344] = 2;  // LF
  for (const std::string& text : {isi, dat, keyText}) {
    prep.insert(prep.end(), text.begin(), text.end());
    prep.push_back(0);
  }
  PutU32(prep, 0, static_cast<uint32_t>(prep.size()));
  auto r = Ask(c, prep);
  ASSERT_EQ(GetU32(r, 4), 0x5142u);
  uint32_t id = GetU32(r, 12);
  constexpr int kRecords = 300;
  for (int i = 0; i < kRecords; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "K%09d", (i * 7919) % 100000);
    Items items = Items().Text(std::string(key) + " R" + std::to_string(i)).Word(0);
    std::vector<uint8_t> m = Message(20, 0x5045, id);
    PutU32(m, 16, items.words());
    m.insert(m.end(), items.bytes.begin(), items.bytes.end());
    m.push_back(0);  // no key text: the key comes from the record
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    ASSERT_EQ(GetU32(Ask(c, m), 4), kOk) << i;
  }
  ASSERT_EQ(GetU32(Ask(c, Message(24, 0x5041, id)), 4), kOk);
  c.Logoff();
  std::vector<std::string> names = {"keys.isi", "keys.dat"};
  ASSERT_TRUE(WaitForCopies(names)) << Differences(names);
  talfm::testing::IsiCheckReport report = talfm::testing::CheckIsiFile((secondary_->dir() / "data" / "keys.isi").string());
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), static_cast<size_t>(kRecords));
}




// Transactions on the primary: a committed one arrives, one undone after its commit and one discarded leave the
// secondary's copy as the primary's.
TEST_F(ReplicationGroup, TransactionsArriveAsTheyEndOnThePrimary) {
  // The file exists on both sides first, so that its changes travel as journal entries.
  std::ofstream(primary_->dir() / "data" / "tx.txt", std::ios::binary) << "old\n";
  StartGroup();
  ASSERT_TRUE(WaitForCopies({"tx.txt"})) << Differences({"tx.txt"});
  TestClient c;
  ASSERT_TRUE(c.Open(primary_->port()));
  uint32_t id = OpenText(c, "data/tx.txt", false);
  ASSERT_NE(id, 0u);
  auto begin = [&] {
    std::vector<uint8_t> m = Message(20, 0x5020, 1);
    PutU32(m, 16, id);
    return GetU32(Ask(c, m), 4);
  };
  auto commit = [&] {
    std::vector<uint8_t> m = Message(20, 0x5024, 1);
    return GetU32(Ask(c, m), 4);
  };
  auto end = [&](uint8_t undo) {
    std::vector<uint8_t> m = Message(16, 0x5025);
    m[12] = undo;
    return GetU32(Ask(c, m), 4);
  };
  ASSERT_EQ(begin(), kOk);
  ASSERT_EQ(WriteText(c, id, static_cast<uint64_t>(-3), "committed"), kOk);
  ASSERT_EQ(commit(), kOk);
  ASSERT_EQ(end(0), kOk);
  ASSERT_EQ(begin(), kOk);
  ASSERT_EQ(WriteText(c, id, static_cast<uint64_t>(-3), "undone"), kOk);
  ASSERT_EQ(commit(), kOk);
  ASSERT_EQ(end(1), kOk);
  ASSERT_EQ(begin(), kOk);
  ASSERT_EQ(WriteText(c, id, static_cast<uint64_t>(-3), "discarded"), kOk);
  ASSERT_EQ(GetU32(Ask(c, Message(12, 0x5023)), 4), kOk);
  ASSERT_EQ(Close(c, id), kOk);
  c.Logoff();
  EXPECT_EQ(ReadAll(primary_->dir() / "data" / "tx.txt"), "old\ncommitted\n");
  EXPECT_TRUE(WaitForCopies({"tx.txt"})) << Differences({"tx.txt"});
}


// A replicator that cannot start ends the server with status 1 and the reason of its role.
TEST_F(ReplicationGroup, FailedStartsEndTheServerWithTheirReason) {
  struct Case {
    const char* name;
    bool primary;
    const char* controlFile;  // written into the working directory first (null: none)
    std::string config;
    const char* text;
  };
  std::string noHost = "[replication]\nTYPE=SECONDARY\nPEER_ID=SECOND1\nLOGON_HOST=127.0.0.1:" +
                       std::to_string(repSecondary_) + "\n";
  const Case cases[] = {
      {"corrupt control file", true, "not a control file", PrimaryConfig(),
       "Primary Replication detected corrupt Control File!"},
      {"secondary without its primary", false, nullptr, noHost,
       "Secondary Replication communication data was invalid!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Binary());
    if (c.controlFile) server.Write("talfmrep.fm", c.controlFile);
    EXPECT_FALSE(server.Start("", c.config));
    EXPECT_EQ(server.Wait(20000), 1);
    EXPECT_NE((server.Log() + server.Output()).find(c.text), std::string::npos) << server.Log() << server.Output();
  }
  // A primary killed while it ran did not stop cleanly: without option b it refuses to start again.
  StartGroup();
  primary_->Kill();
  EXPECT_FALSE(primary_->Start("", PrimaryConfig()));
  EXPECT_EQ(primary_->Wait(20000), 1);
  EXPECT_NE(primary_->Output().find("Primary Replication Control File was not terminated properly!"), std::string::npos)
      << primary_->Output() << primary_->Log();
  EXPECT_NE(primary_->Output().find("No roll over master detected - TALFM terminated!"), std::string::npos);
}

// A primary that stopped cleanly pings VALIDATE_ADDR at its next start: one that does not answer keeps it from
// starting (the reason logged and printed); without the clean stop nothing is pinged.
TEST_F(ReplicationGroup, PrimaryWhoseValidateAddrDoesNotAnswerRefusesToStart) {
  ASSERT_TRUE(primary_->Start("", PrimaryConfig())) << primary_->Output();
  ASSERT_TRUE(primary_->WaitForLog("Primary Replication is ENABLED!", 10000)) << primary_->Log();
  primary_->Stop();
  ASSERT_EQ(primary_->Wait(20000), 0) << primary_->Log();
  extraPrimary_ = "VALIDATE_ADDR=no-such-host.invalid\n";
  EXPECT_FALSE(primary_->Start("", PrimaryConfig()));
  EXPECT_EQ(primary_->Wait(20000), 1);
  // The log's lines wrap at 80 characters.
  EXPECT_TRUE(primary_->WaitForLog("Ping error for IP address 'no-such-host.invalid' (Pi")) << primary_->Log();
  EXPECT_NE(primary_->Output().find("Primary Replication unable to contact verify IP!"), std::string::npos)
      << primary_->Output() << primary_->Log();
}

// The control client's replication update reaches the primary's replicator: it logs its secondaries off and reads
// its configuration again.
TEST_F(ReplicationGroup, UpdateCommandReachesTheReplicator) {
  StartGroup();
  auto reply = primary_->Command(0x5011);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(GetU32(*reply, 4), kOk);
  EXPECT_TRUE(primary_->WaitForLog("Replication configuration update requested!", 10000));
  EXPECT_TRUE(secondary_->WaitForLog("Primary replicator logoff.", 30000)) << secondary_->Log();
}

// talfm-fork replicates the same way: its replicator is a process of its own.
class ForkReplicationGroup : public ReplicationGroup {
 protected:
  std::string Binary() const override { return TALFM_FORK_BINARY; }
};

TEST_F(ForkReplicationGroup, ChangesOfClientsArriveByteForByte) {
  std::ofstream(primary_->dir() / "data" / "before.txt", std::ios::binary) << "made before the start\n";
  StartGroup();
  TestClient a;
  ASSERT_TRUE(a.Open(primary_->port()));
  WriteRecords(a, "data/one.txt", 50, "first");
  WriteRecords(a, "data/gone.txt", 3, "gone");
  EXPECT_EQ(TwoNames(a, 0x5065, "data/one.txt", "data/moved.txt"), kOk);
  EXPECT_EQ(Erase(a, "data/gone.txt"), kOk);
  a.Logoff();
  std::vector<std::string> names = {"before.txt", "one.txt", "moved.txt", "gone.txt"};
  EXPECT_TRUE(WaitForCopies(names)) << Differences(names);
}

}  // namespace
}  // namespace talfm
