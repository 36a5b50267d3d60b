// End-to-end tests of the SQL requests: a real talfm on a loopback port binds the fake driver libraries of
// tests/fake_sql_driver through KOB_SQL and named settings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/support/test_client.h"
#include "services/sql_driver.h"
#include "services/sql_requests.h"
#include "services/tests/support/request_suite.h"
#include "services/tests/support/sql_client.h"

namespace talfm {
namespace {

using testing_support::GetU32;
using testing_support::Message;
using testing_support::ParseError;
using testing_support::PutU32;
using testing_support::TestClient;
using testing_support::TestServer;
using services_test::ExpectSanitizerClean;
using namespace sql_test;
using sql_test::kError;
using sql_test::kOk;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SqlRequests : public services_test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    MakeServer();
    std::string log = LogPath();
    std::string env = std::string("KOB_SQL=") + TALFM_FAKE_SQL_FULL + "\n";
    // A library the server may not bind: named relative to its working directory, where it also lies.
    std::filesystem::copy_file(TALFM_FAKE_SQL_FULL, server_->dir() / "libfake.so");
    std::filesystem::create_directory(server_->dir() / "lib");
    std::filesystem::copy_file(TALFM_FAKE_SQL_FULL, server_->dir() / "lib" / "libfake.so");
    env += "\n[sql]\n";
    env += "RELATIVE=libfake.so\nDOTTED=./libfake.so\nSUBDIR=lib/libfake.so\n";
    env += std::string("SECRET=") + TALFM_FAKE_SQL_FULL + ",log=" + log + ";PWD=hidden;uid=me\n";
    env += std::string("NAMED=") + TALFM_FAKE_SQL_FULL + ",log=" + log + ";named,7\n";
    env += std::string("OTHER=") + TALFM_FAKE_SQL_FULL + "\n";
    env += std::string("RACE=") + TALFM_FAKE_SQL_FULL + "\n";
    env += std::string("MINI=") + TALFM_FAKE_SQL_MINIMAL + "\n";
    env += std::string("BROKEN=") + TALFM_FAKE_SQL_BROKEN + "\n";
    env += std::string("REFUSE=") + TALFM_FAKE_SQL_REFUSING + "\n";
    env += "MISSING=/nonexistent/dir/libnothing-here.so\n";
    StartServer(env);
  }
  static void TearDownTestSuite() { StopServer(); }
  void SetUp() override {
    ASSERT_TRUE(client_.Open(server_->port()));
    std::filesystem::remove(LogPath());
  }
  void TearDown() override { client_.Logoff(); }

  static std::string LogPath() { return (server_->dir() / "sql.log").string(); }
  static std::string DriverLog() { return ReadFile(LogPath()); }
  // A connection string that makes the driver log its calls.
  static std::string Logged(const std::string& more = "") { return "log=" + LogPath() + more; }
  // Waits until the driver log holds text.
  static bool WaitForDriverLog(const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      if (DriverLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TestClient client_;
  SqlClient sql_{client_};
};

TEST_F(SqlRequests, RowsFetchedForwardAndBackwardWithFieldsAndLengths) {
  uint32_t c = sql_.ConnectOk(Logged());
  uint32_t s = sql_.OpenStmt(c);
  EXPECT_NE(s, c);
  sql_.ExecOk(s, "SELECT");

  Row ann = sql_.Fetch(s);
  EXPECT_EQ(ann.flags, 0x8u);
  EXPECT_EQ(ann.texts, (std::vector<std::string>{"Ann", "Oslo"}));
  EXPECT_EQ(ann.lengths, (std::vector<uint32_t>{3, 4}));
  // A two-character text and a field without text: offsets 16 and 19, length 44.
  Reply bo = sql_.Word4(kFetchNext, s, 0x100);
  ASSERT_EQ(GetU32(bo, 4), kRow);
  EXPECT_EQ(bo.size(), 44u);
  Row boRow = ParseRow(bo);
  EXPECT_EQ(boRow.flags, 0x108u);  // the fetch option reached the driver, the flags came back
  EXPECT_EQ(boRow.offsets, (std::vector<uint32_t>{16, 19}));
  EXPECT_EQ(boRow.texts, (std::vector<std::string>{"Bo", ""}));
  EXPECT_EQ(boRow.lengths, (std::vector<uint32_t>{2, 0xFFFFFFFFu}));
  EXPECT_EQ(sql_.Fetch(s).texts, (std::vector<std::string>{"Cy", "Rome"}));

  // The end: no row, word 4 zero, 24 bytes.
  Reply end = sql_.Word4(kFetchNext, s, 0);
  ASSERT_EQ(GetU32(end, 4), kRow);
  EXPECT_EQ(end.size(), 24u);
  EXPECT_EQ(GetU32(end, 12), 0x4u);
  EXPECT_EQ(GetU32(end, 16), 0u);

  EXPECT_EQ(sql_.Fetch(s, true).texts, (std::vector<std::string>{"Cy", "Rome"}));
  EXPECT_EQ(sql_.Fetch(s, true).texts, (std::vector<std::string>{"Bo", ""}));
  EXPECT_EQ(sql_.Fetch(s, true).texts, (std::vector<std::string>{"Ann", "Oslo"}));
  EXPECT_EQ(sql_.Fetch(s, true).flags, 0x4u);
  EXPECT_EQ(sql_.Value(kFetchResult, s), 3u);
  EXPECT_EQ(sql_.Value(kState, s), 5u);
  EXPECT_EQ(sql_.Value(kState, c), 1u);
}

TEST_F(SqlRequests, DriverErrorsTravelWithTheirTexts) {
  uint32_t c = sql_.ConnectOk(Logged());
  ExpectError(sql_.Exec(c, "BOGUS stuff"), 7, "syntax error");
  Reply e = sql_.Id(kErrorReq, c);
  ASSERT_EQ(GetU32(e, 4), kErrorReply);
  std::string text = "syntax error near 'BOGUS'";
  EXPECT_EQ(GetU32(e, 12), 1u);
  EXPECT_EQ(Text(e, 16), text);
  EXPECT_EQ(e.size(), 20 + text.size());

  sql_.ExecOk(c, "DELETE");
  e = sql_.Id(kErrorReq, c);
  EXPECT_EQ(GetU32(e, 12), 0u);
  EXPECT_EQ(e.size(), 20u);
  EXPECT_EQ(e[16], 0);

  ExpectError(sql_.WithText(kPrepare, c, "DELETE"), 9);
  EXPECT_EQ(Text(sql_.Id(kErrorReq, c), 16), "cannot prepare");
  EXPECT_EQ(GetU32(sql_.WithText(kPrepare, c, "SELECT name"), 4), kOk);
  // A driver that refuses a statement.
  ExpectError(sql_.Word4(kOpenStmt, c, 666), 13);
}

TEST_F(SqlRequests, AnEmptyStatementTextRunsTheLastTextAgain) {
  uint32_t c = sql_.ConnectOk(Logged());
  // Right after the connect there is no text yet: the driver gets the empty text.
  sql_.ExecOk(c, "");
  EXPECT_NE(DriverLog().find("exec []"), std::string::npos) << DriverLog();
  sql_.ExecOk(c, "INSERT Dee Bern");
  sql_.ExecOk(c, "");
  EXPECT_EQ(sql_.Value(kFetchResult, c), 1u);
  // A longer text replaces the buffer; a text of the longest length still fits 16 bits.
  sql_.GrowBuffer(70000);
  sql_.ExecOk(c, "INSERT " + std::string(3000, 'E') + " Paris");
  ExpectError(sql_.Exec(c, std::string(64511, 'Z')), 7);
  ExpectError(sql_.Exec(c, std::string(64512, 'Z')), kNoMemory);

  uint32_t s = sql_.OpenStmt(c);
  sql_.ExecOk(s, "SELECT");
  std::vector<std::string> names;
  for (Row r = sql_.Fetch(s); r.flags & 0x8; r = sql_.Fetch(s)) names.push_back(r.texts[0].substr(0, 3));
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bo", "Cy", "Dee", "Dee", "EEE"}));
  EXPECT_EQ(DriverLog().find("BAD MARK"), std::string::npos);
}

TEST_F(SqlRequests, TransactionsCommitAndRollBack) {
  uint32_t c = sql_.ConnectOk(Logged());
  uint32_t s = sql_.OpenStmt(c);
  auto count = [&] {
    sql_.ExecOk(s, "SELECT");
    return sql_.Value(kFetchResult, s);
  };
  EXPECT_EQ(GetU32(sql_.Word4(kTrans, c, 1), 4), kOk);
  EXPECT_EQ(sql_.Value(kState, c), 4u);
  sql_.ExecOk(c, "INSERT Dee Bern");
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(GetU32(sql_.Word4(kTrans, c, 3), 4), kOk);
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(GetU32(sql_.Word4(kTrans, s, 1), 4), kOk);  // through a statement of the connection
  sql_.ExecOk(c, "INSERT Dee Bern");
  EXPECT_EQ(GetU32(sql_.Word4(kTrans, c, 2), 4), kOk);
  EXPECT_EQ(count(), 4u);
  ExpectError(sql_.Word4(kTrans, c, 9), 12);
}

TEST_F(SqlRequests, ParametersPointIntoTheRequest) {
  uint32_t c = sql_.ConnectOk(Logged());
  // Two descriptors {type, value, offset}: a text of 5 bytes at offset 24 (from 24), a value; then the text.
  auto request = [&](uint32_t count, uint32_t dataOffset, uint32_t textOffset, uint32_t dataLength = 5) {
    std::vector<uint8_t> m = Message(24, kExecParams, c);
    PutU32(m, 16, count);
    PutU32(m, 20, textOffset);
    PutU32(m, 24, 2);
    PutU32(m, 28, dataLength);
    PutU32(m, 32, dataOffset);
    PutU32(m, 36, 1);
    PutU32(m, 40, 42);
    PutU32(m, 44, 0xDEAD);  // a value descriptor's offset is not an address: never touched
    std::string data = "Zoe--";
    m.insert(m.end(), data.begin(), data.end());  // at 48 = 24 + 24
    std::string text = "INSERT ? ?";
    m.insert(m.end(), text.begin(), text.end());  // at 53 = 24 + 29
    m.push_back(0);
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return m;
  };
  EXPECT_EQ(GetU32(sql_.Ask(request(2, 24, 29)), 4), kOk);
  uint32_t s = sql_.OpenStmt(c);
  sql_.ExecOk(s, "SELECT");
  Row last;
  for (Row r = sql_.Fetch(s); r.flags & 0x8; r = sql_.Fetch(s)) last = r;
  EXPECT_EQ(last.texts, (std::vector<std::string>{"Zoe--", "42"}));

  // Offsets and counts that leave the frame.
  ExpectError(sql_.Ask(request(2, 1000, 29)), kI81, "", 22);
  ExpectError(sql_.Ask(request(2, 24, 1000)), kI81, "", 22);
  // A value that starts inside the frame and ends past it; one that ends at the frame's end is taken.
  ExpectError(sql_.Ask(request(2, 24, 29, 1000)), kI81, "", 22);
  ExpectError(sql_.Ask(request(2, 24, 29, 0xFFFFFFFFu)), kI81, "", 22);
  EXPECT_EQ(GetU32(sql_.Ask(request(2, 24, 29, 16)), 4), kOk);
  ExpectError(sql_.Ask(request(1000, 24, 29)), kI81, "", 22);
  ExpectError(sql_.Ask(request(0x80000000u, 24, 29)), kI81, "", 22);
  // The statement text's NUL must lie inside the frame.
  std::vector<uint8_t> cut = request(2, 24, 29);
  cut.pop_back();
  PutU32(cut, 0, static_cast<uint32_t>(cut.size()));
  ExpectError(sql_.Ask(cut), kI81, "", 22);
}

TEST_F(SqlRequests, DisconnectClosesTheConnectionsStatements) {
  uint32_t c = sql_.ConnectOk(Logged());
  uint32_t s1 = sql_.OpenStmt(c);
  uint32_t s2 = sql_.OpenStmt(c, 5);
  uint32_t other = sql_.ConnectOk(Logged());
  uint32_t s3 = sql_.OpenStmt(other);
  sql_.ExecOk(s1, "SELECT");
  EXPECT_EQ(GetU32(sql_.Id(kDisconnect, c), 4), kOk);
  for (uint32_t id : {c, s1, s2}) {
    ExpectError(sql_.Exec(id, "SELECT"), kUnknownId);
    ExpectError(sql_.Id(kCloseStmt, id), kUnknownId);
  }
  std::string log = DriverLog();
  EXPECT_NE(log.find("open option=5"), std::string::npos);
  EXPECT_NE(log.find("close\nclose\ndisc\n"), std::string::npos) << log;
  // The other connection and its statement go on.
  sql_.ExecOk(s3, "SELECT");
  EXPECT_EQ(sql_.Fetch(s3).texts[0], "Ann");
  EXPECT_EQ(GetU32(sql_.Id(kCloseStmt, s3), 4), kOk);
  ExpectError(sql_.Id(kCloseStmt, s3), kUnknownId);
  ExpectError(sql_.Id(kCloseStmt, other), kUnknownId);  // a connection is no statement
  ExpectError(sql_.Id(kDisconnect, s1), kUnknownId);
  EXPECT_EQ(GetU32(sql_.Id(kDisconnect, other), 4), kOk);
  log = DriverLog();
  EXPECT_EQ(log.find("open statements"), std::string::npos) << log;
  EXPECT_EQ(log.find("without notice"), std::string::npos) << log;
  EXPECT_EQ(log.find("copies left"), std::string::npos) << log;
}

TEST_F(SqlRequests, TheSessionsEndClosesStatementsThenConnections) {
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  SqlClient sql(other);
  uint32_t c = sql.ConnectOk(Logged());
  sql.OpenStmt(c);
  sql.OpenStmt(c);
  sql.ConnectOk(Logged());
  ASSERT_TRUE(other.Logoff());
  ASSERT_TRUE(WaitForDriverLog("disc\ndisc\n")) << DriverLog();
  std::string log = DriverLog();
  EXPECT_NE(log.find("close\nclose\ndisc\ndisc\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("open statements"), std::string::npos) << log;
}

TEST_F(SqlRequests, ANamedSettingGivesLibraryConnectionStringAndNumber) {
  // The rest after ";;" is not used: the setting's connection string and number text are.
  uint32_t c = sql_.ConnectOk("NAMED;;ignored", {"two", "three", "four"}, 3);
  std::string log = DriverLog();
  EXPECT_NE(log.find("connect log=" + LogPath() + ";named number=7 word12=3 t2=two t3=three t4=four t5=7"),
            std::string::npos)
      << log;
  EXPECT_EQ(sql_.InfoText(c, 303), "log=" + LogPath() + ";named");
  EXPECT_EQ(sql_.InfoText(c, 304), "two");
  EXPECT_EQ(sql_.InfoText(c, 305), "three");
  EXPECT_EQ(sql_.InfoText(c, 302), "four");
  EXPECT_EQ(sql_.InfoText(c, 306), "7");
  std::string driver = sql_.InfoText(c, 307);
  EXPECT_NE(driver.find("number=7"), std::string::npos) << driver;
  // The same name in another case reuses the slot: the driver is not initialised again. Another name binds anew.
  uint32_t again = sql_.ConnectOk("named;;");
  EXPECT_EQ(sql_.InfoText(again, 307), driver);
  uint32_t third = sql_.ConnectOk("OTHER;;x", {"", "", "", "12"});
  std::string inits = driver.substr(0, driver.find(' '));
  EXPECT_NE(sql_.InfoText(third, 307), driver);
  EXPECT_EQ(sql_.InfoText(third, 307).find(inits + " "), std::string::npos);
  EXPECT_NE(sql_.InfoText(third, 307).find("number=12"), std::string::npos);
  // A single ';' is no prefix: the whole text goes to the KOB_SQL driver.
  uint32_t plain = sql_.ConnectOk(Logged(";x"));
  EXPECT_EQ(sql_.InfoText(plain, 303), Logged(";x"));
}

// Setting names reach only the [sql] section; libraries are bound only by absolute path or a bare system name.
TEST_F(SqlRequests, ClientsNameOnlySqlSettingsAndNoRelativeLibraries) {
  // PATH is in the process's environment, KOB_SQL and FM_LOGNAME in [environment]: none is a setting.
  for (const char* name : {"PATH;;", "KOB_SQL;;", "FM_LOGNAME;;", "TALFM_TEST_DELAYS;;"}) {
    SCOPED_TRACE(name);
    ExpectError(sql_.Connect(name), kBadConnect);
  }
  // A bare name that is no system library is not found; paths relative to the working directory are refused
  // before the loader sees them, though the library lies there.
  ExpectError(sql_.Connect("RELATIVE;;"), kNotBound);
  for (const char* name : {"DOTTED;;", "SUBDIR;;"}) {
    SCOPED_TRACE(name);
    ExpectError(sql_.Connect(name), kNotBound, "library path not absolute");
  }
  sql_.ConnectOk("NAMED;;");
}

TEST_F(SqlRequests, TheConnectionStringIsShownWithoutItsSecrets) {
  uint32_t c = sql_.ConnectOk("SECRET;;");
  EXPECT_EQ(sql_.InfoText(c, 303), "log=" + LogPath() + ";PWD=****;uid=me");
  // The driver got the secret.
  EXPECT_NE(DriverLog().find(";PWD=hidden;uid=me"), std::string::npos) << DriverLog();
  uint32_t own = sql_.ConnectOk(Logged(";Password={a;b};x=1"));
  EXPECT_EQ(sql_.InfoText(own, 303), Logged(";Password=****;x=1"));
}

// Library names the server binds: absolute paths, and bare names while the loader's own search path holds only
// absolute directories (an empty or relative entry of LD_LIBRARY_PATH is the working directory).
TEST(SqlLibraryNames, OnlyAbsolutePathsAndBareNamesOfTheSystemDirectories) {
  struct Case {
    const char* searchPath;  // null: LD_LIBRARY_PATH unset
    const char* name;
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, "/usr/lib/libdriver.so", true}, {nullptr, "libdriver.so", true},
      {nullptr, "./libdriver.so", false},       {nullptr, "lib/libdriver.so", false},
      {nullptr, "../x/libdriver.so", false},    {nullptr, "", false},
      {"", "libdriver.so", true},               {"/usr/lib:/opt/lib", "libdriver.so", true},
      {"/usr/lib;/opt/lib", "libdriver.so", true}, {":/usr/lib", "libdriver.so", false},
      {"/usr/lib::/opt", "libdriver.so", false},   {"/usr/lib:", "libdriver.so", false},
      {"lib:/usr/lib", "libdriver.so", false},     {"lib", "/abs/libdriver.so", true},
  };
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  std::string keep = saved ? saved : "";
  for (const Case& k : cases) {
    if (k.searchPath) setenv("LD_LIBRARY_PATH", k.searchPath, 1);
    else unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(SqlLibraryNameAllowed(k.name), k.allowed) << (k.searchPath ? k.searchPath : "(unset)") << " " << k.name;
  }
  if (saved) setenv("LD_LIBRARY_PATH", keep.c_str(), 1);
  else unsetenv("LD_LIBRARY_PATH");
  EXPECT_FALSE(SqlLibraryNameAllowed(nullptr));
}

TEST(SqlConnectionSecrets, MaskedValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"DSN=db;UID=ann;PWD=s3cret", "DSN=db;UID=ann;PWD=****"},
      {"pwd=x;password=y;Passwd=z;ACCESS_TOKEN=t;ClientSecret=c", "pwd=****;password=****;Passwd=****;ACCESS_TOKEN=****;ClientSecret=****"},
      {" PWD =a b;DATABASE=/d/x.db", " PWD =****;DATABASE=/d/x.db"},
      {"PWD={a;b=c};UID=u", "PWD=****;UID=u"},
      {"PWD=;UID=u", "PWD=;UID=u"},
      {"DSN=plain", "DSN=plain"},
      {"no pairs;at all;", "no pairs;at all;"},
      {"PWD", "PWD"},
      {"PWD={unclosed", "PWD=****"},
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(MaskConnectionSecrets(k.in), k.out) << k.in;
  EXPECT_EQ(MaskConnectionSecrets(nullptr), "");
}

// A driver may fill the whole error buffer: the error answer carries its first 32 characters.
TEST_F(SqlRequests, LongDriverErrorTextsAreCut) {
  ExpectError(sql_.Connect(Logged(";longerror")), kBadConnect, std::string(32, 'E'));
  uint32_t c = sql_.ConnectOk(Logged());
  ExpectError(sql_.Exec(c, "LONGERROR"), 7, std::string(32, 'L'));
  // A shorter text after it is not mixed with the longer one.
  ExpectError(sql_.Exec(c, "BOGUS"), 7, "syntax error");
  sql_.ExecOk(c, "DELETE");
}

TEST_F(SqlRequests, InformationAnswers) {
  std::string longText(1200, 'L');
  uint32_t c = sql_.ConnectOk(Logged(), {longText, "", "", "five"});
  Reply r = sql_.Info(c, 304);
  EXPECT_EQ(GetU32(r, 12), 999u);
  EXPECT_EQ(r.size(), 1019u);
  EXPECT_EQ(Text(r, 16), std::string(999, 'L'));
  EXPECT_EQ(sql_.InfoText(c, 306), "five");
  EXPECT_EQ(sql_.InfoText(c, 305), "");  // a text that was not given
  for (uint32_t code : {0u, 301u, 308u, 0xFFFFFFFFu}) EXPECT_EQ(sql_.InfoText(c, code), "") << code;
  // A driver that keeps the copies off, or that gives no information.
  uint32_t noCopy = sql_.ConnectOk(Logged(";nocopy"));
  uint32_t noInfo = sql_.ConnectOk(Logged(";noinfo"));
  for (uint32_t id : {noCopy, noInfo}) {
    EXPECT_EQ(sql_.InfoText(id, 303), "");
    EXPECT_EQ(sql_.InfoText(id, 307), "");
  }
  EXPECT_EQ(sql_.InfoText(sql_.OpenStmt(c), 303), "");
}

TEST_F(SqlRequests, ConnectFailures) {
  ExpectError(sql_.Connect(Logged(";fail")), kBadConnect, "login refused");
  // The loader's text after its first ':', its last 32 characters.
  Reply missing = sql_.Connect("MISSING;;x");
  ExpectError(missing, kNotBound);
  std::string text = ParseError(missing).text;
  EXPECT_EQ(text.size(), 32u);
  std::string whole = " cannot open shared object file: No such file or directory";
  EXPECT_EQ(text, whole.substr(whole.size() - 32));
  ExpectError(sql_.Connect("BROKEN;;"), kNotBound, "dbHasError");
  ExpectError(sql_.Connect("REFUSE;;"), kInitRefused);
  ExpectError(sql_.Connect("refuse;;"), kInitRefused);  // a refused driver took no slot
  ExpectError(sql_.Connect("NOSUCHSETTING;;"), kBadConnect);
  ExpectError(sql_.Connect(std::string(40, 'N') + ";;"), kBadConnect);
  ExpectError(sql_.Connect(";;x"), kBadConnect);
  // A name selects a setting; it is no path and no expression.
  ExpectError(sql_.Connect("../MISSING;;"), kBadConnect);
  ExpectError(sql_.Connect("NA MED;;"), kBadConnect);
  sql_.GrowBuffer(70000);
  ExpectError(sql_.Connect("x", {std::string(65536, 't')}), kBadConnect);
  // The session goes on and a good connect still works.
  sql_.ConnectOk(Logged());
}

TEST_F(SqlRequests, ADriverWithOnlyTheRequiredEntryPoints) {
  uint32_t c = sql_.ConnectOk("MINI;;" + Logged());
  EXPECT_EQ(sql_.Value(kState, c), 2u);
  ExpectError(sql_.Word4(kOpenStmt, c, 0), kNoEntryPoint);
  ExpectError(sql_.WithText(kPrepare, c, "SELECT"), kNoEntryPoint);
  ExpectError(sql_.Word4(kTrans, c, 1), kNoEntryPoint);
  ExpectError(sql_.Id(kFetchResult, c), kNoEntryPoint);
  ExpectError(sql_.Word4(kFetchPrior, c, 0), kNoEntryPoint);
  std::vector<uint8_t> m = Message(24, kExecParams, c);
  m.push_back(0);
  PutU32(m, 0, 25);
  ExpectError(sql_.Ask(m), kNoEntryPoint);
  sql_.ExecOk(c, "INSERT A B");
  EXPECT_EQ(GetU32(sql_.Id(kBreak, c), 4), kOk);
  EXPECT_EQ(GetU32(sql_.Id(kDisconnect, c), 4), kOk);
}

TEST_F(SqlRequests, BreakStateAndLargeRows) {
  uint32_t c = sql_.ConnectOk(Logged(";nobreak"));
  ExpectError(sql_.Id(kBreak, c), kBreakFailed);
  uint32_t s = sql_.OpenStmt(c);
  ExpectError(sql_.Id(kState, s), kStateFailed);  // no result yet
  EXPECT_EQ(GetU32(sql_.Id(kBreak, sql_.ConnectOk(Logged())), 4), kOk);
  // A row that does not fit the message buffer is refused; a smaller one comes.
  sql_.ExecOk(s, "WIDE 5000");
  ExpectError(sql_.Word4(kFetchNext, s, 0), kNoMemory);
  sql_.ExecOk(s, "WIDE 1500");
  Row r = sql_.Fetch(s);
  EXPECT_EQ(r.texts, (std::vector<std::string>{std::string(1500, 'x')}));
  EXPECT_EQ(r.lengths, (std::vector<uint32_t>{1500}));
}

// Every request: an unknown id answers 0x4405, a frame that does not hold its fields I81 with errno 22.
TEST_F(SqlRequests, UnknownIdsAndMalformedRequests) {
  uint32_t c = sql_.ConnectOk(Logged());
  struct Case {
    uint32_t code;
    uint32_t minLength;
  };
  const Case cases[] = {{kBreak, 16},      {kDisconnect, 16}, {kExec, 17},        {kState, 16},
                        {kErrorReq, 16},   {kFetchNext, 20},  {kOpenStmt, 20},    {kCloseStmt, 16},
                        {kExecParams, 25}, {kPrepare, 17},    {kTrans, 20},       {kFetchResult, 16},
                        {kFetchPrior, 20}, {kInfo, 20}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    std::vector<uint8_t> m = Message(k.minLength, k.code, c + 1000);
    ExpectError(sql_.Ask(m), kUnknownId);
    m = Message(k.minLength, k.code, 0);
    ExpectError(sql_.Ask(m), kUnknownId);
    m = Message(k.minLength - 1, k.code, c);
    ExpectError(sql_.Ask(m), kI81, "", 22);
  }
  // Texts without their NUL inside the frame.
  std::vector<uint8_t> exec = Message(20, kExec, c);
  std::memset(exec.data() + 16, 'A', 4);
  ExpectError(sql_.Ask(exec), kI81, "", 22);
  std::vector<uint8_t> connect = Message(40, kConnect);
  std::memset(connect.data() + 32, 'A', 8);
  ExpectError(sql_.Ask(connect), kI81, "", 22);
  connect = Message(40, kConnect);
  PutU32(connect, 12, 100);  // the second text lies past the frame
  ExpectError(sql_.Ask(connect), kI81, "", 22);
  PutU32(connect, 12, 0xFFFFFFF0u);
  ExpectError(sql_.Ask(connect), kI81, "", 22);
  ExpectError(sql_.Ask(Message(32, kConnect)), kI81, "", 22);
  // The session goes on.
  sql_.ExecOk(c, "DELETE");
}

// Tasks that bind the same new driver at once bind it once.
TEST_F(SqlRequests, TasksBindingAtOnceShareOneSlot) {
  constexpr int kTasks = 8;
  std::vector<std::string> texts(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      TestClient client;
      if (!client.Open(server_->port())) return;
      SqlClient sql(client);
      uint32_t c = sql.ConnectOk(i % 2 ? "race;;" : "RACE;;");
      texts[i] = sql.InfoText(c, 307);
      client.Logoff();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_FALSE(texts[i].empty());
    EXPECT_EQ(texts[i], texts[0]);
  }
}

// A server of its own: without KOB_SQL, and with 17 named drivers.
TEST(SqlDriverTable, SixteenDriversAtMostAndNoKobSql) {
  TestServer server;
  std::string env = "[sql]\n";
  for (int i = 1; i <= 17; ++i) env += "D" + std::to_string(i) + "=" + TALFM_FAKE_SQL_FULL + "\n";
  ASSERT_TRUE(server.Start(env));
  {
    TestClient client;
    ASSERT_TRUE(client.Open(server.port()));
    SqlClient sql(client);
    ExpectError(sql.Connect("plain"), kNotBound);
    for (int i = 1; i <= 16; ++i) sql.ConnectOk("D" + std::to_string(i) + ";;");
    ExpectError(sql.Connect("D17;;"), kNotBound);
    sql.ConnectOk("d16;;");  // the slots in use still serve
    client.Logoff();
  }
  server.Stop();
  ExpectSanitizerClean(server);
}

// KOB_SQL follows the same rule as a named setting: a library beside the server's files is not bound.
TEST(SqlDriverTable, ARelativeKobSqlIsRefused) {
  TestServer server;
  std::filesystem::copy_file(TALFM_FAKE_SQL_FULL, server.dir() / "libfake.so");
  ASSERT_TRUE(server.Start("KOB_SQL=./libfake.so\n"));
  {
    TestClient client;
    ASSERT_TRUE(client.Open(server.port()));
    SqlClient sql(client);
    ExpectError(sql.Connect("plain"), kNotBound, "library path not absolute");
    client.Logoff();
  }
  server.Stop();
  ExpectSanitizerClean(server);
}

}  // namespace
}  // namespace talfm
