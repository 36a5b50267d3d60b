// End-to-end cases of talfm_odbc: a real talfm binds the driver through KOB_SQL and an [sql] setting and its
// clients run SQL against a real database. The cases are written once for any database: a backend class gives the
// connection string, the database's own texts and its start and stop. Include in one file per test program, which
// instantiates the suite for its backend.
//
// A backend B has:
//   static int Start(std::string& why)                  the database up: 1; 0 (with why) to skip the suite, where
//                                                       the database's programs are missing; -1 (with why) failed
//   static void Stop()                                  also after a failed or skipped start
//   static std::string ConnectionString(const std::filesystem::path& dir)   DSN-less, without ',', with PWD=secret
//   static std::vector<TypeCase> Types()                column types, the literal stored, the text read back
//   static const char* DbmsName()                       the start of the driver's own text
//   static std::string HugeText()                       a select of one field of more than 32 MB
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "odbc/talfm_odbc.h"
#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"
#include "services/tests/support/sql_client.h"

namespace talfm::odbc_test {

using namespace sql_test;
using sql_test::kError;
using sql_test::kOk;
using testing_support::TestClient;
using testing_support::TestServer;

struct TypeCase {
  std::string type;     // the column's SQL type
  std::string literal;  // the value inserted, as SQL
  std::string text;     // the field's text read back
};

constexpr uint32_t kNullLength = kOdbcNullLength;

template <class B>
class OdbcEndToEnd : public services_test::ServerSuite {
 protected:
  static void SetUpTestSuite() {
    int state = B::Start(why_);
    available_ = state > 0;
    failed_ = state < 0;
    if (!available_) return;
    MakeServer();
    std::string cs = B::ConnectionString(server_->dir());
    StartServer(std::string("KOB_SQL=") + TALFM_ODBC_DRIVER + "\n[sql]\nDB=" + TALFM_ODBC_DRIVER + "," + cs + "\n");
  }
  static void TearDownTestSuite() {
    if (server_) StopServer();
    B::Stop();
  }
  void SetUp() override {
    if (failed_) GTEST_FAIL() << why_;
    if (!available_) GTEST_SKIP() << why_;
    ASSERT_TRUE(client_.Open(server_->port()));
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    table_ = std::string("t_") + info->name();
  }
  void TearDown() override {
    if (available_) client_.Logoff();
  }

  // A connection through the [sql] setting, with the test's table made anew from columns.
  uint32_t ConnectWithTable(SqlClient& sql, const std::string& columns) {
    uint32_t c = sql.ConnectOk("DB;;");
    sql.ExecOk(c, "DROP TABLE IF EXISTS " + table_);
    sql.ExecOk(c, "CREATE TABLE " + table_ + " (" + columns + ")");
    return c;
  }

  // The texts of every row a select gives, read forward on a statement of its own (closed afterwards).
  static std::vector<std::vector<std::string>> Select(SqlClient& sql, uint32_t connection, const std::string& text) {
    uint32_t s = sql.OpenStmt(connection);
    sql.ExecOk(s, text);
    std::vector<std::vector<std::string>> rows;
    for (Row r = sql.Fetch(s); r.flags & 0x8; r = sql.Fetch(s)) rows.push_back(r.texts);
    EXPECT_EQ(GetU32(sql.Id(kCloseStmt, s), 4), kOk);
    return rows;
  }
  std::string Count(SqlClient& sql, uint32_t connection, const std::string& where = "") {
    auto rows = Select(sql, connection, "SELECT COUNT(*) FROM " + table_ + where);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "?";
  }

  static inline bool available_ = false;
  static inline bool failed_ = false;
  static inline std::string why_;
  TestClient client_;
  SqlClient sql_{client_};
  std::string table_;
};

TYPED_TEST_SUITE_P(OdbcEndToEnd);

TYPED_TEST_P(OdbcEndToEnd, RowsInsertedWithAndWithoutParametersAreFetchedBothWays) {
  auto& sql = this->sql_;
  const std::string& t = this->table_;
  uint32_t c = this->ConnectWithTable(sql, "id INTEGER, name VARCHAR(20)");
  sql.ExecOk(c, "INSERT INTO " + t + " VALUES (1, 'one')");
  EXPECT_EQ(sql.Value(kFetchResult, c), 1u);
  EXPECT_EQ(GetU32(sql.ExecParams(c, "INSERT INTO " + t + " VALUES (?, ?)", {{1, 2, ""}, {kOdbcParamText, 0, "two"}}), 4),
            kOk);
  // An empty text runs the prepared statement again with new parameters.
  EXPECT_EQ(GetU32(sql.ExecParams(c, "", {{1, 3, ""}, {kOdbcParamText, 0, "three"}}), 4), kOk);
  EXPECT_EQ(GetU32(sql.ExecParams(c, "", {{1, 4, ""}, {kOdbcParamNull, 0, ""}}), 4), kOk);
  EXPECT_EQ(sql.Value(kFetchResult, c), 1u);
  // A prepared select runs on an empty text too.
  uint32_t s = sql.OpenStmt(c);
  EXPECT_EQ(GetU32(sql.WithText(kPrepare, s, "SELECT id, name FROM " + t + " ORDER BY id"), 4), kOk);
  sql.ExecOk(s, "");

  using Texts = std::vector<std::string>;
  const std::vector<Texts> expected = {{"1", "one"}, {"2", "two"}, {"3", "three"}, {"4", ""}};
  for (const Texts& want : expected) {
    Row r = sql.Fetch(s);
    EXPECT_EQ(r.flags, 0x8u);
    EXPECT_EQ(r.texts, want);
  }
  // Past the end: no row, then backward from the last row to the first.
  Reply end = sql.Word4(kFetchNext, s, 0);
  ASSERT_EQ(GetU32(end, 4), kRow);
  EXPECT_EQ(end.size(), 24u);
  EXPECT_EQ(GetU32(end, 12), 0u);
  for (size_t i = expected.size(); i-- > 0;) EXPECT_EQ(sql.Fetch(s, true).texts, expected[i]);
  EXPECT_EQ(sql.Fetch(s, true).flags, 0u);
  EXPECT_EQ(sql.Fetch(s).texts, expected[0]);

  // A forward-only statement reads forward only.
  uint32_t forward = sql.OpenStmt(c, kOdbcOpenForwardOnly);
  sql.ExecOk(forward, "SELECT id FROM " + t + " ORDER BY id");
  EXPECT_EQ(sql.Fetch(forward).texts, Texts{"1"});
  ExpectError(sql.Word4(kFetchPrior, forward, 0), kOdbcErrForwardOnly);
  EXPECT_EQ(sql.Fetch(forward).texts, Texts{"2"});
  // No result set to fetch from; an unknown parameter type.
  sql.ExecOk(forward, "DELETE FROM " + t + " WHERE id = 4");
  ExpectError(sql.Word4(kFetchNext, forward, 0), kOdbcErrNoResult);
  ExpectError(sql.ExecParams(c, "INSERT INTO " + t + " VALUES (?, ?)", {{1, 5, ""}, {9, 0, "x"}}), kOdbcErrParameter);
  // More parameters than ODBC numbers.
  sql.GrowBuffer(32768 * 12 + 4096);
  std::vector<SqlClient::Param> many(32768, SqlClient::Param{1, 0, ""});
  ExpectError(sql.ExecParams(c, "INSERT INTO " + t + " VALUES (?, ?)", many), kOdbcErrParameter);
  EXPECT_EQ(this->Count(sql, c), "3");
}

TYPED_TEST_P(OdbcEndToEnd, FieldTextsAndLengthsOfEachTypeAndNull) {
  auto& sql = this->sql_;
  const std::vector<TypeCase> types = TypeParam::Types();
  std::string columns, literals, nulls;
  for (size_t i = 0; i < types.size(); ++i) {
    std::string sep = i ? ", " : "";
    columns += sep + "c" + std::to_string(i) + " " + types[i].type;
    literals += sep + types[i].literal;
    nulls += sep + "NULL";
  }
  uint32_t c = this->ConnectWithTable(sql, "k INTEGER, " + columns);
  sql.ExecOk(c, "INSERT INTO " + this->table_ + " VALUES (1, " + literals + ")");
  sql.ExecOk(c, "INSERT INTO " + this->table_ + " VALUES (2, " + nulls + ")");
  uint32_t s = sql.OpenStmt(c);
  sql.ExecOk(s, "SELECT * FROM " + this->table_ + " ORDER BY k");
  Row values = sql.Fetch(s);
  Row nullRow = sql.Fetch(s);
  ASSERT_EQ(values.texts.size(), types.size() + 1);
  ASSERT_EQ(nullRow.texts.size(), types.size() + 1);
  for (size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i].type);
    EXPECT_EQ(values.texts[i + 1], types[i].text);
    EXPECT_EQ(values.lengths[i + 1], types[i].text.size());
    // NULL: an empty text whose length is the null length, apart from an empty text.
    EXPECT_EQ(nullRow.texts[i + 1], "");
    EXPECT_EQ(nullRow.lengths[i + 1], kNullLength);
  }
}

// Texts longer than the driver's read buffer come whole, in either direction.
TYPED_TEST_P(OdbcEndToEnd, LongFieldTextsAreReadWhole) {
  auto& sql = this->sql_;
  uint32_t c = this->ConnectWithTable(sql, "id INTEGER, body VARCHAR(20000)");
  std::string body;
  for (int i = 0; body.size() < 10000; ++i) body += std::to_string(i) + ",";
  sql.GrowBuffer(30000);
  for (int id : {1, 2})
    EXPECT_EQ(GetU32(sql.ExecParams(c, "INSERT INTO " + this->table_ + " VALUES (?, ?)",
                                    {{1, uint32_t(id), ""}, {kOdbcParamText, 0, body}}),
                     4),
              kOk);
  uint32_t s = sql.OpenStmt(c);
  sql.ExecOk(s, "SELECT body, id FROM " + this->table_ + " ORDER BY id");
  Row first = sql.Fetch(s);
  EXPECT_EQ(first.texts, (std::vector<std::string>{body, "1"}));
  EXPECT_EQ(first.lengths, (std::vector<uint32_t>{uint32_t(body.size()), 1}));
  EXPECT_EQ(sql.Fetch(s).texts[0], body);
  EXPECT_EQ(sql.Fetch(s, true).texts, (std::vector<std::string>{body, "1"}));
  // A field too long for any reply is refused without reading it all; the connection goes on.
  sql.ExecOk(s, TypeParam::HugeText());
  ExpectError(sql.Word4(kFetchNext, s, 0), kOdbcErrNoMemory);
  EXPECT_NE(Text(sql.Id(kErrorReq, s), 16).find("longer than 32 MB"), std::string::npos);
  EXPECT_EQ(this->Count(sql, c), "2");
}

TYPED_TEST_P(OdbcEndToEnd, ASyntaxErrorAnswersWithTheDatabasesText) {
  auto& sql = this->sql_;
  uint32_t c = sql.ConnectOk("DB;;");
  Reply r = sql.Exec(c, "SELEC 1");
  ExpectError(r, kOdbcErrFailed);
  EXPECT_NE(ParseError(r).text.find("syntax"), std::string::npos) << ParseError(r).text;
  Reply e = sql.Id(kErrorReq, c);
  ASSERT_EQ(GetU32(e, 4), kErrorReply);
  EXPECT_EQ(GetU32(e, 12), 1u);
  std::string text = Text(e, 16);
  EXPECT_NE(text.find("syntax"), std::string::npos) << text;
  EXPECT_NE(text.find("SELEC"), std::string::npos) << text;
  EXPECT_NE(text.find("(SQLSTATE "), std::string::npos) << text;
  EXPECT_EQ(e.size(), 20 + text.size());
  // The next statement clears it; a missing table is the database's text too.
  sql.ExecOk(c, "SELECT 1");
  EXPECT_EQ(GetU32(sql.Id(kErrorReq, c), 12), 0u);
  ExpectError(sql.Exec(c, "SELECT * FROM no_such_table_here"), kOdbcErrFailed);
  EXPECT_NE(Text(sql.Id(kErrorReq, c), 16).find("no_such_table_here"), std::string::npos);
  // A connect the database refuses carries its text.
  Reply refused = sql.Connect("DSN=no_such_data_source_here");
  ExpectError(refused, kBadConnect);
  EXPECT_FALSE(ParseError(refused).text.empty());
}

TYPED_TEST_P(OdbcEndToEnd, CommitAndRollbackAreSeenByASecondConnection) {
  auto& sql = this->sql_;
  uint32_t c = this->ConnectWithTable(sql, "id INTEGER");
  TestClient otherClient;
  ASSERT_TRUE(otherClient.Open(this->server_->port()));
  SqlClient other(otherClient);
  uint32_t o = other.ConnectOk("DB;;");

  EXPECT_EQ(sql.Value(kState, c), uint32_t(kOdbcStateIdle));
  EXPECT_EQ(GetU32(sql.Word4(kTrans, c, kOdbcTransBegin), 4), kOk);
  EXPECT_EQ(sql.Value(kState, c), uint32_t(kOdbcStateTransaction));
  sql.ExecOk(c, "INSERT INTO " + this->table_ + " VALUES (1)");
  EXPECT_EQ(this->Count(other, o), "0");
  EXPECT_EQ(GetU32(sql.Word4(kTrans, c, kOdbcTransCommit), 4), kOk);
  EXPECT_EQ(this->Count(other, o), "1");
  EXPECT_EQ(sql.Value(kState, c), uint32_t(kOdbcStateIdle));

  EXPECT_EQ(GetU32(sql.Word4(kTrans, c, kOdbcTransBegin), 4), kOk);
  sql.ExecOk(c, "INSERT INTO " + this->table_ + " VALUES (2)");
  EXPECT_EQ(this->Count(sql, c), "2");
  EXPECT_EQ(GetU32(sql.Word4(kTrans, c, kOdbcTransRollback), 4), kOk);
  EXPECT_EQ(this->Count(sql, c), "1");
  EXPECT_EQ(this->Count(other, o), "1");
  // After the transaction each statement commits by itself again.
  sql.ExecOk(c, "INSERT INTO " + this->table_ + " VALUES (3)");
  EXPECT_EQ(this->Count(other, o), "2");
  ExpectError(sql.Word4(kTrans, c, 77), kOdbcErrOperation);
  otherClient.Logoff();
}

// A disconnect and the end of a session close the statements and end the database connection: the uncommitted
// row it held no longer blocks another connection's row of the same key.
TYPED_TEST_P(OdbcEndToEnd, DisconnectAndSessionEndCloseStatementsAndConnection) {
  auto& sql = this->sql_;
  const std::string& t = this->table_;
  uint32_t keeper = this->ConnectWithTable(sql, "id INTEGER PRIMARY KEY");
  auto holdKey = [&](SqlClient& holder, int key, uint32_t& statement) {
    uint32_t c = holder.ConnectOk("DB;;");
    EXPECT_EQ(GetU32(holder.Word4(kTrans, c, kOdbcTransBegin), 4), kOk);
    holder.ExecOk(c, "INSERT INTO " + t + " VALUES (" + std::to_string(key) + ")");
    statement = holder.OpenStmt(c);
    holder.ExecOk(statement, "SELECT id FROM " + t);
    holder.OpenStmt(c);
    return c;
  };
  uint32_t s = 0;
  uint32_t c = holdKey(sql, 7, s);
  EXPECT_EQ(GetU32(sql.Id(kDisconnect, c), 4), kOk);
  ExpectError(sql.Word4(kFetchNext, s, 0), kUnknownId);
  ExpectError(sql.Id(kCloseStmt, s), kUnknownId);
  sql.ExecOk(keeper, "INSERT INTO " + t + " VALUES (7)");

  {
    TestClient leaving;
    ASSERT_TRUE(leaving.Open(this->server_->port()));
    SqlClient left(leaving);
    holdKey(left, 8, s);
    ASSERT_TRUE(leaving.Logoff());
  }
  // The database waits for the lock of the ended session's row, which its end released.
  sql.ExecOk(keeper, "INSERT INTO " + t + " VALUES (8)");
  EXPECT_EQ(this->Count(sql, keeper), "2");
}

TYPED_TEST_P(OdbcEndToEnd, TwoClientsAtOnce) {
  auto& sql = this->sql_;
  uint32_t c = this->ConnectWithTable(sql, "client INTEGER, n INTEGER, text VARCHAR(20)");
  constexpr int kRows = 25;
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int k = 1; k <= 2; ++k) {
    clients.emplace_back([&, k] {
      TestClient client;
      if (!client.Open(this->server_->port())) return;
      SqlClient mine(client);
      uint32_t own = mine.ConnectOk("DB;;");
      int ok = 0;
      for (int i = 0; i < kRows; ++i) {
        Reply r = mine.ExecParams(own, "INSERT INTO " + this->table_ + " VALUES (?, ?, ?)",
                                  {{1, uint32_t(k), ""}, {1, uint32_t(i), ""}, {kOdbcParamText, 0, "row" + std::to_string(i)}});
        ok += GetU32(r, 4) == kOk;
      }
      if (ok == kRows && this->Count(mine, own, " WHERE client = " + std::to_string(k)) == std::to_string(kRows))
        ++done;
      client.Logoff();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(this->Count(sql, c), std::to_string(2 * kRows));
}

TYPED_TEST_P(OdbcEndToEnd, StateInformationAndBreak) {
  auto& sql = this->sql_;
  uint32_t c = this->ConnectWithTable(sql, "id INTEGER");
  std::string driver = sql.InfoText(c, 307);
  EXPECT_EQ(driver.rfind(TypeParam::DbmsName(), 0), 0u) << driver;
  std::string shown = sql.InfoText(c, 303);
  EXPECT_NE(shown.find("PWD=****"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  uint32_t s = sql.OpenStmt(c);
  EXPECT_EQ(GetU32(sql.Id(kBreak, s), 4), kOk);  // nothing runs: nothing to cancel
  sql.ExecOk(s, "SELECT id FROM " + this->table_);
  EXPECT_EQ(sql.Value(kState, s), uint32_t(kOdbcStateResult));
  EXPECT_EQ(GetU32(sql.Id(kBreak, s), 4), kOk);
  // KOB_SQL binds the same library for a connection string of the client's own.
  uint32_t own = sql.ConnectOk(TypeParam::ConnectionString(this->server_->dir()));
  EXPECT_EQ(sql.InfoText(own, 307), driver);
}

REGISTER_TYPED_TEST_SUITE_P(OdbcEndToEnd, RowsInsertedWithAndWithoutParametersAreFetchedBothWays,
                            FieldTextsAndLengthsOfEachTypeAndNull, LongFieldTextsAreReadWhole,
                            ASyntaxErrorAnswersWithTheDatabasesText,
                            CommitAndRollbackAreSeenByASecondConnection,
                            DisconnectAndSessionEndCloseStatementsAndConnection, TwoClientsAtOnce,
                            StateInformationAndBreak);

}  // namespace talfm::odbc_test
