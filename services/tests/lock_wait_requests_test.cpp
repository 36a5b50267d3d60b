// A client that waits for another client's record lock, with a thread per client and with a process per client:
// the wait ends at its time-out with the busy answer, it is granted once the holder lets go, and a forced shutdown
// with a client waiting ends the server cleanly. (That the wait itself gives up at the force flag is shown by the
// stop cases of the file layer's lock tests: the flag reaches a wait through the task's stop check.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using testing_support::GetU32;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

// An open of a text file with record locking; wait: wait for a locked record, as long as timeout says.
std::vector<uint8_t> OpenText(const std::string& name, bool wait, uint32_t timeout) {
  std::vector<uint8_t> m = Message(346, 0x5050);
  PutU32(m, 16, timeout);
  PutU32(m, 20, 0x4);  // LF records
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;
  m[342] = 1;  // record locking
  m[343] = wait;
  return m;
}

// A read of record 0 for update (it stays locked).
std::vector<uint8_t> ReadForUpdate(uint32_t id) {
  std::vector<uint8_t> m = Message(32, 0x5052, id);
  m[16] = 1;
  std::vector<uint8_t> item;
  PutU32(item, 0, 0x603);
  PutU32(item, 4, 3);
  PutU32(item, 8, 0);
  PutU32(m, 28, uint32_t(item.size() / 4));
  m.insert(m.end(), item.begin(), item.end());
  PutU32(m, 0, uint32_t(m.size()));
  return m;
}

uint32_t Opened(TestClient& c, const std::vector<uint8_t>& open) {
  auto r = c.Request(open);
  return r && GetU32(*r, 4) == 0x5150u ? GetU32(*r, 12) : 0;
}

class LockWaitRequests : public ::testing::TestWithParam<const char*> {};

TEST_P(LockWaitRequests, AWaitEndsAtItsTimeOutIsGrantedAtTheReleaseAndAForcedShutdownEndsTheServer) {
  TestServer server(GetParam());
  ASSERT_TRUE(server.Start()) << server.Output();
  server.Write("held.txt", "one\ntwo\n");
  TestClient holder, timed, patient;
  ASSERT_TRUE(holder.Open(server.port()) && timed.Open(server.port()) && patient.Open(server.port()));
  uint32_t h = Opened(holder, OpenText("held.txt", false, 0));
  uint32_t t = Opened(timed, OpenText("held.txt", true, 1));
  uint32_t p = Opened(patient, OpenText("held.txt", true, 0xFFFFFFFFu));
  ASSERT_TRUE(h && t && p);
  auto held = holder.Request(ReadForUpdate(h));
  ASSERT_TRUE(held && GetU32(*held, 4) == 0x5151u && (*held)[9] == 0);

  // A time-out of one second: the busy answer.
  auto busy = timed.Request(ReadForUpdate(t));
  ASSERT_TRUE(busy);
  ASSERT_EQ(GetU32(*busy, 4), 0x5151u);
  EXPECT_EQ((*busy)[9], 1);

  // Waiting without end: granted when the holder lets go (its logoff).
  ASSERT_TRUE(patient.Send(ReadForUpdate(p)));
  EXPECT_FALSE(patient.Receive(200).has_value());
  holder.Logoff();
  auto granted = patient.Receive(20000);
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)[9], 0);

  // The other waits for it now, without end, until the server is forced down.
  auto retimed = Opened(timed, OpenText("held.txt", true, 0xFFFFFFFFu));
  ASSERT_NE(retimed, 0u);
  ASSERT_TRUE(timed.Send(ReadForUpdate(retimed)));
  EXPECT_FALSE(timed.Receive(200).has_value());
  ASSERT_TRUE(server.Command(0x5004).has_value());
  EXPECT_TRUE(timed.WaitClosed(15000));
  EXPECT_EQ(server.Wait(15000), 0) << server.Output();
  EXPECT_EQ(server.Output().find("Sanitizer"), std::string::npos) << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Servers, LockWaitRequests, ::testing::Values(TALFM_BINARY, TALFM_FORK_BINARY),
                         [](const auto& info) { return info.index == 0 ? std::string("Threads") : "Processes"; });

}  // namespace
}  // namespace talfm
