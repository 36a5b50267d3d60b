// End-to-end tests of the admin protocol: a real talfm with its admin logon listener on a loopback port, driven by
// the admin test client and by ordinary clients whose children the admin client steers.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adminwire/tests/support/admin_client.h"
#include "server/tests/support/test_client.h"

namespace talfm {
namespace {

using testing_support::AdminClient;
using testing_support::AdminUserEntry;
using testing_support::FreeLoopbackPort;
using testing_support::GetU32;
using testing_support::IpFilterEntry;
using testing_support::kNotAllowedWord;
using testing_support::Message;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;

constexpr uint64_t kAdminKey = 0x0123456789ABCDEFull;

// Waits until probe() holds (true) or the time is up (false).
bool Eventually(const std::function<bool()>& probe, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return probe();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The open request of a text file (exclusive when asked) and the new file id; 0 when refused.
uint32_t OpenTextFile(TestClient& client, const std::string& name, bool exclusive) {
  std::vector<uint8_t> m = Message(346, 0x505C);
  PutU32(m, 20, 0x4 | (exclusive ? 0x10 : 0));
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;
  auto reply = client.Request(m);
  if (!reply || GetU32(*reply, 4) != 0x5153u) return 0;
  return GetU32(*reply, 12);
}

class AdminProtocol : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!started_) return;
    server_.Stop();
    // The server runs under the sanitizers of the build: any report of theirs is a failure.
    std::string output = server_.Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  }

  // Starts talfm with its admin listener on a free port and the extra settings.
  void Start(const std::string& extra = "") {
    adminPort_ = FreeLoopbackPort();
    started_ = server_.Start("ADMIN_HOSTNAME=127.0.0.1\nADMIN_PORTNUM=" + std::to_string(adminPort_) + "\n" + extra);
    ASSERT_TRUE(started_) << server_.Output();
    ASSERT_TRUE(server_.WaitForLog("Admin PORTNUM being used is"));
  }

  void Logon(AdminClient& admin, uint64_t key = 0) {
    ASSERT_TRUE(Eventually([&] { return admin.Logon(adminPort_, key); })) << server_.Log();
  }

  // The text of a query that must be answered.
  std::string Ask(AdminClient& admin, uint32_t selector, int32_t field, const std::string& filter = "",
                  const std::string& fieldList = "") {
    auto text = admin.Query(selector, field, filter, fieldList);
    EXPECT_TRUE(text.has_value()) << "query " << selector << "/" << field;
    return text.value_or("<none>");
  }

  // The slots of the client children.
  std::vector<std::string> ClientSlots(AdminClient& admin) {
    std::string text = Ask(admin, 0, 0);
    std::vector<std::string> slots;
    if (!text.empty())
      for (const std::string& group : Split(text, ';')) slots.push_back(Split(group, ',')[0]);
    return slots;
  }
  // The slot of the only admin child.
  std::string AdminSlot(AdminClient& admin) { return Split(Ask(admin, 1, 0), ',')[0]; }

  TestServer server_;
  uint16_t adminPort_ = 0;
  bool started_ = false;
};

TEST_F(AdminProtocol, LogonListsTasksAndAnswersItemsAndServerFields) {
  Start("ADMIN_SRVNAME=AdminTestServerWithALongName\n");
  AdminClient admin;
  Logon(admin);
  EXPECT_TRUE(server_.WaitForLog("Admin Child Start.....: 127.0.0.1"));

  TestClient client;
  ASSERT_TRUE(client.Open(server_.port()));
  std::vector<std::string> slots;
  ASSERT_TRUE(Eventually([&] { return (slots = ClientSlots(admin)).size() == 1; }));
  const std::string& slot = slots[0];
  EXPECT_GE(std::stoul(slot), 101u);

  // One group per client child: slot, program name, seconds since start.
  std::vector<std::string> group = Split(Ask(admin, 0, 0, "", "0, 2 ,4"), ',');
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group[0], slot);
  EXPECT_FALSE(group[1].empty());
  EXPECT_LE(std::stoul(group[2]), 60u);

  // Numeric filters compare; one slot asked directly answers without its slot number.
  EXPECT_EQ(Ask(admin, 0, 0, "=" + slot), slot);
  EXPECT_EQ(Ask(admin, 0, 2, "", "2,0"), slot + "," + group[1] + "," + slot);
  EXPECT_EQ(Ask(admin, 0, 0, "<>" + slot), "");
  EXPECT_EQ(Ask(admin, 0, 0, ">=2600"), "");
  EXPECT_EQ(Ask(admin, std::stoul(slot), 0, "", "0,9"), slot + "," + std::to_string(0x10000));
  EXPECT_EQ(Ask(admin, 2600, 0), "");  // a free slot
  EXPECT_EQ(Ask(admin, 9999, 0), "");  // beyond the table

  // The admin side: its own record and its server fields.
  std::string adminSlot = AdminSlot(admin);
  EXPECT_EQ(Ask(admin, 1, 2), adminSlot + ",Admin Interface Task");
  EXPECT_EQ(Ask(admin, 1, 109), "100");
  EXPECT_EQ(Ask(admin, 0, 109), "2500");
  EXPECT_EQ(Ask(admin, 1, 100, "", "100, 104, 108"), "9106,2,1");
  EXPECT_EQ(Ask(admin, 0, 108), "1");
  EXPECT_EQ(Ask(admin, 0, 114), "AdminTestServerWithA");
  EXPECT_EQ(Ask(admin, 0, 107).find("server.log") != std::string::npos, true);

  // Log lines: the first three lines of the record-mode log, each without its trailing blanks.
  std::string lines = Ask(admin, 0, 113, "1,3");
  std::vector<std::string> parts = Split(lines, ';');
  ASSERT_EQ(parts.size(), 3u) << lines << "\n" << server_.Log().substr(0, 400);
  std::string log = server_.Log();
  for (size_t i = 0; i < 3; ++i) {
    std::string line = log.substr(i * 80, 79);
    line.erase(line.find_last_not_of(' ') + 1);
    EXPECT_EQ(parts[i], line);
  }

  // Identification texts become items 17 and 16 of the admin child's record.
  ASSERT_TRUE(admin.ClientId("console-pc", "operator"));
  EXPECT_EQ(Ask(admin, 1, 17), adminSlot + ",console-pc");
  EXPECT_EQ(Ask(admin, 1, 0, "", "16,17"), adminSlot + ",operator,console-pc");
  // A text pattern; case counts.
  EXPECT_EQ(Ask(admin, 1, 17, "cons*"), adminSlot + ",console-pc");
  EXPECT_EQ(Ask(admin, 1, 17, "CONS*"), "");

  // A message of an unknown code (here MsgAdmOk) gets no answer: the next answer is that of the next query.
  std::vector<uint8_t> ok(8, 0);
  PutU32(ok, 4, testing_support::kAdmOk);
  ASSERT_TRUE(admin.Send(ok));
  EXPECT_EQ(Ask(admin, 1, 109), "100");

  ASSERT_TRUE(admin.End());
  EXPECT_TRUE(admin.WaitClosed());
  EXPECT_TRUE(server_.WaitForLog("Admin Child Term.....: 127.0.0.1"));
  client.Logoff();
}

// A client child's traffic reaches its record: bytes sent and received (fields 12 and 13).
TEST_F(AdminProtocol, ClientTrafficReachesTheDataSet) {
  Start();
  AdminClient admin;
  Logon(admin);
  TestClient client;
  ASSERT_TRUE(client.Open(server_.port()));
  std::vector<std::string> slots;
  ASSERT_TRUE(Eventually([&] { return (slots = ClientSlots(admin)).size() == 1; }));
  std::vector<std::string> fields;
  // The child posts its totals at most every few seconds, after a message: keep the client talking.
  ASSERT_TRUE(Eventually([&] {
    client.Request(Message(12, 0x500A));  // a no-op request
    fields = Split(Ask(admin, std::stoul(slots[0]), 0, "", "12,13"), ',');
    return fields.size() == 2 && std::stoul(fields[0]) > 0 && std::stoul(fields[1]) > 0;
  }, 10000)) << Ask(admin, std::stoul(slots[0]), 0, "", "12,13");
  client.Logoff();
}

TEST_F(AdminProtocol, ListenerRefusesAnythingButALogon) {
  Start();
  AdminClient admin;
  ASSERT_TRUE(Eventually([&] { return admin.Connect(adminPort_) && admin.ReadGreeting(); }));
  std::vector<uint8_t> query = AdminClient::QueryMessage(1, 0, "", "");
  PutU32(query, 0, static_cast<uint32_t>(query.size()));
  ASSERT_TRUE(admin.Send(query));
  auto reply = admin.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(GetU32(*reply, 4), testing_support::kAdmError);
  EXPECT_EQ(GetU32(*reply, 8), 8u);
  EXPECT_TRUE(admin.WaitClosed());

  // A first frame whose length word does not match what came, and one that never comes: the listener goes on.
  AdminClient liar;
  ASSERT_TRUE(liar.Connect(adminPort_) && liar.ReadGreeting());
  std::vector<uint8_t> bad(24, 0);
  PutU32(bad, 0, 400);
  ASSERT_TRUE(liar.SendRaw(bad));
  EXPECT_TRUE(liar.WaitClosed());
  AdminClient good;
  Logon(good);
  EXPECT_EQ(Ask(good, 1, 109), "100");
}

TEST_F(AdminProtocol, UserKeyFileDecidesTheLogon) {
  server_.Write("admin.key", "[user]\n" + AdminUserEntry(kAdminKey) + AdminUserEntry(0x1111222233334444ull, "0"));
  Start("ADMIN_KEYFILE=admin.key\n");

  // The right key: the session goes on under the user key, whose short name is the record's item 10.
  AdminClient admin;
  Logon(admin, kAdminKey);
  EXPECT_EQ(Ask(admin, 1, 10), AdminSlot(admin) + ",User_CDEF");

  struct Case {
    uint64_t key;
    const char* logged;
  } cases[] = {
      {0, "User LOGON REQUIRED!"},
      {0x0BADBADBADBADBADull, "User_DBAD Not Found!"},
      {0x1111222233334444ull, "User_4444 Disabled!"},
  };
  for (const Case& c : cases) {
    AdminClient refused;
    ASSERT_TRUE(refused.Connect(adminPort_) && refused.ReadGreeting());
    ASSERT_TRUE(refused.Send(AdminClient::StartMessage(c.key)));
    EXPECT_FALSE(refused.ReadHello(c.key)) << std::hex << c.key;
    EXPECT_TRUE(server_.WaitForLog(c.logged)) << c.logged;
  }
  EXPECT_EQ(Count(server_.Log(), "Admin Ait: Logon Key Failure."), 3u);
  // The keys never reach the log in the clear.
  std::string log = server_.Log();
  EXPECT_EQ(log.find("0123456789"), std::string::npos);
  EXPECT_EQ(log.find("89ABCDEF"), std::string::npos);
  EXPECT_EQ(log.find("BADBADBAD"), std::string::npos);
  // The refusals took no admin slot.
  EXPECT_EQ(Ask(admin, 1, 108), "1");
}

TEST_F(AdminProtocol, AddressFilterRefusesThePeer) {
  server_.Write("admin.ip", "[IP_NotAllowed]\n" + IpFilterEntry(kNotAllowedWord, "127.0.0.0", "255.0.0.0") + "\n");
  Start("ADMIN_IPFILE=admin.ip\n");
  AdminClient admin;
  ASSERT_TRUE(Eventually([&] { return admin.Connect(adminPort_) && admin.ReadGreeting(); }));
  ASSERT_TRUE(admin.Send(AdminClient::StartMessage(0)));
  EXPECT_FALSE(admin.ReadHello(0));
  EXPECT_TRUE(server_.WaitForLog("Admin Ait: I/P Logon Failure."));
}

TEST_F(AdminProtocol, MainPortAdminLogon) {
  server_.Write("admin.key", "[user]\n" + AdminUserEntry(kAdminKey));
  Start("ADMIN_KEYFILE=admin.key\n");
  AdminClient admin;
  ASSERT_TRUE(admin.LogonMainPort(server_.port(), kAdminKey)) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog("Logon StartAitChild Executed!"));
  EXPECT_EQ(Ask(admin, 1, 2), AdminSlot(admin) + ",Admin Interface Task");

  // Without the user key the key file refuses it here as well.
  AdminClient refused;
  EXPECT_FALSE(refused.LogonMainPort(server_.port(), 0));
  EXPECT_TRUE(server_.WaitForLog("Admin Ait: Logon Key Failure."));
}

// Without an admin key file the built-in admin key proves nothing, so admin logons come only from this host;
// 127.0.0.2 plays the foreign host. With a key file a listed key is admitted from anywhere.
TEST_F(AdminProtocol, WithoutAdminKeyFileOnlyThisHostLogsOn) {
  Start();
  AdminClient foreign;
  ASSERT_TRUE(Eventually([&] { return foreign.Connect(adminPort_, "127.0.0.2") && foreign.ReadGreeting(); }));
  ASSERT_TRUE(foreign.Send(AdminClient::StartMessage(0)));
  EXPECT_FALSE(foreign.ReadHello(0));
  EXPECT_TRUE(server_.WaitForLog("Admin Ait: I/P Logon Failure."));
  AdminClient foreignMain;
  EXPECT_FALSE(foreignMain.LogonMainPort(server_.port(), 0, "127.0.0.2"));

  AdminClient local, localMain;
  Logon(local);
  EXPECT_TRUE(localMain.LogonMainPort(server_.port(), 0)) << server_.Log();
}

TEST_F(AdminProtocol, WithAdminKeyFileAListedKeyLogsOnFromAnotherHost) {
  server_.Write("admin.key", "[user]\n" + AdminUserEntry(kAdminKey));
  Start("ADMIN_KEYFILE=admin.key\n");
  AdminClient foreign, foreignMain;
  ASSERT_TRUE(Eventually([&] { return foreign.Logon(adminPort_, kAdminKey, "127.0.0.2"); })) << server_.Log();
  EXPECT_TRUE(foreignMain.LogonMainPort(server_.port(), kAdminKey, "127.0.0.2")) << server_.Log();
}

// The listener stop 4010 is obeyed only from this host.
TEST_F(AdminProtocol, ListenerStopFromAnotherHostIsRefused) {
  Start();
  AdminClient foreign;
  ASSERT_TRUE(Eventually([&] { return foreign.Connect(adminPort_, "127.0.0.2") && foreign.ReadGreeting(); }));
  std::vector<uint8_t> stop(8, 0);
  PutU32(stop, 4, testing_support::kAdmLogonStop);
  ASSERT_TRUE(foreign.Send(stop, false));
  auto answer = foreign.Receive(5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(GetU32(*answer, 4), testing_support::kAdmError);
  EXPECT_TRUE(server_.WaitForLog("Admin Logon: Stop from another host refused!"));
  AdminClient local;
  Logon(local);  // still listening

  AdminClient stopper;
  ASSERT_TRUE(stopper.Connect(adminPort_) && stopper.ReadGreeting());
  ASSERT_TRUE(stopper.Send(stop, false));
  EXPECT_TRUE(server_.WaitForLog("Admin Logon: Normal termination"));
}

TEST_F(AdminProtocol, MainPortAdminLogonCanBeTurnedOff) {
  Start("ADMIN_MAINLOGON=off\n");
  AdminClient admin;
  EXPECT_FALSE(admin.LogonMainPort(server_.port(), 0));
  // The admin port still serves.
  AdminClient other;
  Logon(other);
}

TEST_F(AdminProtocol, LogLevelCommandsChangeWhatReachesTheLog) {
  Start();
  AdminClient admin;
  Logon(admin);
  std::string adminSlot = AdminSlot(admin);

  // A level-1 text of the admin client reaches the log only once its own slot has level 1.
  ASSERT_TRUE(admin.Command(9, 0, "", "first level-one text"));
  ASSERT_TRUE(admin.Command(8, 0, "", "a level-zero text"));
  EXPECT_TRUE(server_.WaitForLog("a level-zero text"));
  EXPECT_EQ(server_.Log().find("first level-one text"), std::string::npos);
  ASSERT_TRUE(admin.Command(5, 0, adminSlot, "1"));
  EXPECT_EQ(Ask(admin, 1, 5), adminSlot + ",1");
  ASSERT_TRUE(admin.Command(9, 0, "", "second level-one text"));
  EXPECT_TRUE(server_.WaitForLog("second level-one text"));
  ASSERT_TRUE(admin.Command(10, 0, "", "a level-two text"));
  ASSERT_TRUE(admin.Command(5, 0, adminSlot, "3"));  // no such level: nothing changes
  EXPECT_EQ(Ask(admin, 1, 5), adminSlot + ",1");
  // Logging off stops even level 0.
  ASSERT_TRUE(admin.Command(3, 0, adminSlot));
  EXPECT_EQ(Ask(admin, 1, 11), adminSlot + ",0");
  ASSERT_TRUE(admin.Command(8, 0, "", "muted level-zero text"));
  ASSERT_TRUE(admin.Command(4, 0, adminSlot));
  ASSERT_TRUE(admin.Command(8, 0, "", "marker after muting"));
  EXPECT_TRUE(server_.WaitForLog("marker after muting"));
  std::string log = server_.Log();
  EXPECT_EQ(log.find("a level-two text"), std::string::npos);
  EXPECT_EQ(log.find("muted level-zero text"), std::string::npos);

  // A client child whose level is raised before its logon writes its level-2 start lines.
  TestClient raised;
  ASSERT_TRUE(raised.Connect(server_.port()) && raised.Start());
  std::vector<std::string> slots;
  ASSERT_TRUE(Eventually([&] { return (slots = ClientSlots(admin)).size() == 1; }));
  ASSERT_TRUE(admin.Command(5, 0, slots[0], "2"));
  EXPECT_EQ(Ask(admin, std::stoul(slots[0]), 5), "2");
  auto reply = raised.Logon({});
  ASSERT_TRUE(reply && GetU32(*reply, 4) == testing_support::kCodeOk);
  EXPECT_TRUE(server_.WaitForLog("KeepAliveTime"));
  EXPECT_EQ(Count(server_.Log(), "KeepAliveTime"), 1u);

  // One at the default level does not.
  TestClient plain;
  ASSERT_TRUE(plain.Open(server_.port()));
  ASSERT_TRUE(admin.Command(8, 0, "", "marker after plain logon"));
  EXPECT_TRUE(server_.WaitForLog("marker after plain logon"));
  EXPECT_EQ(Count(server_.Log(), "KeepAliveTime"), 1u);

  // Command 6 keeps a user value in the low 16 bits.
  ASSERT_TRUE(admin.Command(6, 0, slots[0], "65537"));
  EXPECT_EQ(std::stoul(Ask(admin, std::stoul(slots[0]), 9)) & 0xFFFF, 1u);
  raised.Logoff();
  plain.Logoff();
}

class AdminStops : public AdminProtocol, public ::testing::WithParamInterface<uint32_t> {};

// A soft or a hard stop of one of two client children: it ends, its files are closed, the count drops by one.
TEST_P(AdminStops, StoppedChildEndsOnceAndClosesItsFiles) {
  uint32_t command = GetParam();
  Start();
  server_.Write("held.txt", "one\n");
  AdminClient admin;
  Logon(admin);
  TestClient holder, other;
  ASSERT_TRUE(holder.Open(server_.port()));
  std::vector<std::string> slots;
  ASSERT_TRUE(Eventually([&] { return (slots = ClientSlots(admin)).size() == 1; }));
  std::string target = slots[0];
  ASSERT_TRUE(other.Open(server_.port()));
  ASSERT_TRUE(Eventually([&] { return ClientSlots(admin).size() == 2; }));
  ASSERT_NE(OpenTextFile(holder, "held.txt", true), 0u);
  EXPECT_EQ(OpenTextFile(other, "held.txt", true), 0u);
  EXPECT_NE(Ask(admin, std::stoul(target), 3).find("held.txt"), std::string::npos);
  EXPECT_EQ(Ask(admin, 0, 108), "2");

  ASSERT_TRUE(admin.Command(command, 0, target));
  EXPECT_TRUE(holder.WaitClosed(5000));
  char logged[80];
  std::snprintf(logged, sizeof logged, "AdmCmd%sTerm received for child id: '%.4d'", command == 1 ? "Soft" : "Hard",
                std::stoi(target));
  EXPECT_TRUE(server_.WaitForLog(logged)) << logged;
  EXPECT_TRUE(Eventually([&] { return Ask(admin, 0, 108) == "1"; }));
  EXPECT_TRUE(Eventually([&] { return ClientSlots(admin).size() == 1; }));
  EXPECT_NE(ClientSlots(admin)[0], target);
  EXPECT_NE(OpenTextFile(other, "held.txt", true), 0u);
  // The count stays at one: the ended child lowered it once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Ask(admin, 0, 108), "1");
  EXPECT_EQ(Count(server_.Log(), "Child Term......"), 1u);
  other.Logoff();
}

INSTANTIATE_TEST_SUITE_P(SoftAndHard, AdminStops, ::testing::Values(1u, 2u));

TEST_F(AdminProtocol, SoftStopOfTheAdminListAndTheListenerStop) {
  Start();
  AdminClient first, second;
  Logon(first);
  Logon(second);
  EXPECT_EQ(Ask(first, 1, 108), "2");
  // Filter 1 with field 0: every admin child.
  ASSERT_TRUE(first.Command(1, 0, "1"));
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());

  AdminClient third;
  Logon(third);
  ASSERT_TRUE(third.Command(7, 0, ""));
  EXPECT_TRUE(server_.WaitForLog("Admin Logon: Normal termination"));
  AdminClient late;
  EXPECT_TRUE(Eventually([&] { return !late.Connect(adminPort_); }));
  // The admin child of the stopped listener goes on.
  EXPECT_EQ(Ask(third, 1, 109), "100");
}

TEST_F(AdminProtocol, ListenerEndsAfterTooManyFailedReceivesInARow) {
  Start();
  for (int i = 0; i < 2048; ++i) {
    TestClient quitter;
    ASSERT_TRUE(quitter.Connect(adminPort_)) << i;
    // Closed at once: the listener's receive fails.
    quitter.Close();
    if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(server_.WaitForLog("Terminated by EXCESSIVE 'FetchSockMsg'", 20000));
  AdminClient late;
  EXPECT_TRUE(Eventually([&] { return !late.Connect(adminPort_); }));
}

TEST_F(AdminProtocol, LargeResultAsksForBufferGrowthFirst) {
  Start();
  AdminClient writer;
  Logon(writer);
  // The identification text needs bigger server buffers first.
  EXPECT_EQ(writer.BufferSize(0x7FFFFFFF), testing_support::kAdmError);
  EXPECT_EQ(writer.BufferSize(40000), testing_support::kAdmOk);
  std::string big(30000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + (i * 13) % 26);
  ASSERT_TRUE(writer.ClientId(big, "writer"));
  std::string writerSlot = AdminSlot(writer);

  AdminClient reader;
  Logon(reader);
  auto text = reader.Query(std::stoul(writerSlot), 17);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, big);
  EXPECT_EQ(reader.bufferRequests, 1);
  EXPECT_EQ(reader.lastBufferRequest, big.size() + 16);
  EXPECT_TRUE(reader.LastCompressed());
  // The grown buffers take the next one without asking.
  EXPECT_EQ(reader.Query(std::stoul(writerSlot), 17).value_or(""), big);
  EXPECT_EQ(reader.bufferRequests, 1);

  // Refusing the growth: no data comes, and the session goes on.
  AdminClient refuser;
  Logon(refuser);
  EXPECT_FALSE(refuser.Query(std::stoul(writerSlot), 17, "", "", false).has_value());
  EXPECT_EQ(Ask(refuser, 1, 109), "100");
}

TEST_F(AdminProtocol, MalformedMessagesNeverHurtTheServer) {
  Start();
  AdminClient admin;
  Logon(admin);
  auto quiet = [&](int ms = 300) { return !admin.Receive(ms).has_value(); };

  // A frame longer than the server's buffers is read past and dropped.
  std::vector<uint8_t> huge(30000, 0x5A);
  PutU32(huge, 0, 30000);
  ASSERT_TRUE(admin.SendRaw(huge));
  EXPECT_EQ(Ask(admin, 1, 109), "100");

  // Texts said to be longer than the message: no answer.
  std::vector<uint8_t> query = AdminClient::QueryMessage(1, 2, "", "");
  PutU32(query, 16, 0xFFFFFFF0u);
  ASSERT_TRUE(admin.Send(query));
  EXPECT_TRUE(quiet());
  PutU32(query, 16, 4);
  PutU32(query, 20, 0xFFFFFFFEu);
  ASSERT_TRUE(admin.Send(query));
  EXPECT_TRUE(quiet());
  std::vector<uint8_t> command = AdminClient::CommandMessage(1, 0, "0", "");
  PutU32(command, 16, 1000);
  ASSERT_TRUE(admin.Send(command));
  EXPECT_TRUE(quiet());
  std::vector<uint8_t> id = AdminClient::ClientIdMessage("a", "b");
  PutU32(id, 12, 0x7FFFFFFF);
  ASSERT_TRUE(admin.Send(id));
  EXPECT_TRUE(quiet());
  // Too short to carry what their codes need, and frames without a code.
  for (uint32_t code : {4003u, 4008u, 4011u}) {
    std::vector<uint8_t> shortOne(8, 0);
    PutU32(shortOne, 4, code);
    ASSERT_TRUE(admin.Send(shortOne));
    EXPECT_TRUE(quiet()) << code;
  }
  // A buffer request without its size is refused.
  std::vector<uint8_t> noSize(8, 0);
  PutU32(noSize, 4, testing_support::kAdmBufferSize);
  ASSERT_TRUE(admin.Send(noSize));
  auto refusal = admin.Receive();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(GetU32(*refusal, 4), testing_support::kAdmError);
  EXPECT_EQ(GetU32(*refusal, 8), 3u);
  std::vector<uint8_t> tiny(6, 0);
  PutU32(tiny, 0, 6);
  ASSERT_TRUE(admin.SendRaw(tiny));
  // A compressed frame whose data does not decompress.
  std::vector<uint8_t> junk(40, 0xEE);
  PutU32(junk, 0, 0x10000000u | 40u);
  ASSERT_TRUE(admin.SendEnciphered(junk));
  EXPECT_TRUE(quiet());
  // Embedded NULs in the texts are only the texts' ends.
  std::string list("2\0" "9", 3);
  EXPECT_EQ(admin.Query(1, 0, "", list).value_or("<none>"), AdminSlot(admin) + ",Admin Interface Task");
  EXPECT_EQ(Ask(admin, 1, 109), "100");

  // A frame shorter than its own length word ends the connection, and only that one.
  std::vector<uint8_t> broken(8, 0);
  PutU32(broken, 0, 2);
  ASSERT_TRUE(admin.SendRaw(broken));
  EXPECT_TRUE(admin.WaitClosed());
  AdminClient next;
  Logon(next);
  EXPECT_EQ(Ask(next, 1, 108), "1");
  TestClient client;
  ASSERT_TRUE(client.Open(server_.port()));
  client.Logoff();
}

// The thread of the server process whose name is name (the admin tasks name their threads); 0 when none.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

bool FaultThread(pid_t pid, const std::string& name, int signal) {
  pid_t tid = 0;
  if (!Eventually([&] { return (tid = ThreadNamed(pid, name)) != 0; })) return false;
  return ::syscall(SYS_tgkill, pid, tid, signal) == 0;
}

// A fault in an admin child ends that child only: its client sees the connection close, the log says why, and its
// slot is free again for the next admin client. A fault in the admin logon listener closes the admin port.
TEST_F(AdminProtocol, FaultsOfTheAdminChildAndListenerEndOnlyThatTask) {
  Start();
  AdminClient first;
  Logon(first);
  EXPECT_EQ(AdminSlot(first), "2");
  ASSERT_TRUE(FaultThread(server_.pid(), "adm-child", SIGSEGV));
  EXPECT_TRUE(first.WaitClosed(5000));
  // The line is longer than one log line: its end continues on the next.
  EXPECT_TRUE(server_.WaitForLog("Admin Child terminated (GPF)! Ip: 127.0.0.1, Slot: 2")) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog("signal: 11")) << server_.Log();
  AdminClient second;
  Logon(second);
  EXPECT_TRUE(Eventually([&] { return Ask(second, 1, 0) == "2"; })) << Ask(second, 1, 0);

  second.Close();
  ASSERT_TRUE(FaultThread(server_.pid(), "adm-logon", SIGBUS));
  EXPECT_TRUE(server_.WaitForLog("Admin Logon terminated (GPF)! signal: 7")) << server_.Log();
  EXPECT_TRUE(Eventually([&] {
    AdminClient late;
    return !late.Connect(adminPort_);
  }));
  // The server goes on serving its clients.
  TestClient client;
  EXPECT_TRUE(client.Open(server_.port()));
  EXPECT_TRUE(client.Logoff());
}

// A fault in the admin main task leaves its crash lines in fm_adminamt.gpf and stops the admin queue: nothing waits
// for it, clients are still served and the server still ends.
TEST_F(AdminProtocol, FaultOfTheAdminMainTaskWritesItsCrashFile) {
  Start();
  ASSERT_TRUE(FaultThread(server_.pid(), "adm-main", SIGILL));
  std::string crash;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(server_.dir() / "fm_adminamt.gpf", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    crash = text.str();
    return crash.find("Signal............: 4\r\n\r\n") != std::string::npos;
  })) << crash;
  EXPECT_EQ(crash.rfind("****ADMIN MAIN*************************\r\nServer Version....: ", 0), 0u) << crash;
  EXPECT_NE(crash.find("Ported Machine....: Linux Intel\r\n"), std::string::npos);
  EXPECT_NE(crash.find("Context State.....: "), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    TestClient client;
    EXPECT_TRUE(client.Open(server_.port())) << i;
    EXPECT_TRUE(client.Logoff());
  }
  auto ack = server_.Command(0x5004);
  EXPECT_TRUE(ack.has_value());
  EXPECT_EQ(server_.Wait(15000), 0);
}

}  // namespace
}  // namespace talfm
