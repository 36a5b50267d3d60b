// talfm_odbc against SQLite through its ODBC driver: the end-to-end cases through a real talfm, and the calls the
// server never makes (connect by data source name, the information calls) made directly on the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "odbc/tests/odbc_cases.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace talfm::odbc_test {
namespace {

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

struct Sqlite {
  static int Start(std::string& why) {
    if (std::filesystem::exists(kSqliteDriver)) return 1;
    why = std::string("the SQLite ODBC driver is not installed (") + kSqliteDriver + ")";
    return 0;
  }
  static void Stop() {}
  static std::string ConnectionString(const std::filesystem::path& dir) {
    return std::string("DRIVER=SQLite3;DATABASE=") + (dir / "test.db").string() +
           ";Timeout=20000;PWD=secret";
  }
  static std::vector<TypeCase> Types() {
    return {{"INTEGER", "42", "42"},
            {"BIGINT", "-9000000000", "-9000000000"},
            {"DOUBLE PRECISION", "1.5", "1.5"},
            {"VARCHAR(20)", "'text, too'", "text, too"},
            {"VARCHAR(20)", "''", ""},
            {"DATE", "'2024-01-31'", "2024-01-31"}};
  }
  static const char* DbmsName() { return "SQLite"; }
  static std::string HugeText() { return "SELECT printf('%.*c', 40000000, 'x')"; }
};

using Backends = ::testing::Types<Sqlite>;
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, OdbcEndToEnd, Backends);

// The sample configuration's SQLite setting, with the library of this build in place of the installed one, serves
// a client: the database is made in the server's working directory.
TEST(SampleConfiguration, TheSqliteSettingConnectsToADatabaseInTheWorkingDirectory) {
  if (!std::filesystem::exists(kSqliteDriver)) GTEST_SKIP() << "the SQLite ODBC driver is not installed";
  std::ifstream in(TALFM_SAMPLE_CONFIG);
  std::string line, setting, library;
  bool inSql = false;
  while (std::getline(in, line)) {
    if (line.rfind("[", 0) == 0) inSql = line == "[sql]";
    if (inSql && line.rfind("SQLITE=", 0) == 0) setting = line.substr(7);
    if (line.rfind("KOB_SQL=", 0) == 0) library = line.substr(8);
  }
  ASSERT_FALSE(setting.empty());
  ASSERT_EQ(setting.substr(0, setting.find(',')), library);
  EXPECT_EQ(library[0], '/');
  TestServer server;
  ASSERT_TRUE(server.Start("[sql]\nSQLITE=" + std::string(TALFM_ODBC_DRIVER) + setting.substr(setting.find(',')) +
                           "\n"));
  {
    TestClient client;
    ASSERT_TRUE(client.Open(server.port()));
    SqlClient sql(client);
    uint32_t c = sql.ConnectOk("SQLITE;;");
    sql.ExecOk(c, "CREATE TABLE notes (text VARCHAR(20))");
    sql.ExecOk(c, "INSERT INTO notes VALUES ('kept')");
    uint32_t s = sql.OpenStmt(c);
    sql.ExecOk(s, "SELECT text FROM notes");
    EXPECT_EQ(sql.Fetch(s).texts, std::vector<std::string>{"kept"});
    client.Logoff();
  }
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "talfm.db"));
  server.Stop();
  services_test::ExpectSanitizerClean(server);
}

// The driver library bound in this process, as the server binds it.
class OdbcLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSqliteDriver)) GTEST_SKIP() << "the SQLite ODBC driver is not installed";
    library_ = dlopen(TALFM_ODBC_DRIVER, RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    dir_ = std::filesystem::temp_directory_path() / ("talfm-odbc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The library stays bound, as in the server.
    std::filesystem::remove_all(dir_);
  }
  template <class F>
  F Entry(const char* name) {
    void* p = dlsym(library_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  // A new connection by connectionString (texts 2 and 3 as user and password); null when it failed.
  SqlHandle* Connect(const char* connectionString, char* errorText, const char* user = nullptr) {
    SqlHandle* h = nullptr;
    EXPECT_NE(Entry<SqlInitFn>("dbinit")(&h), 0);
    h->flags |= kSqlNoCopies;
    SqlConnectParams params{};
    params.texts[0] = {std::strlen(connectionString), connectionString};
    if (user) params.texts[1] = {std::strlen(user), user};
    return Entry<SqlConnFn>("dbconn")(h, &params, 0, errorText) ? h : nullptr;
  }
  void* library_ = nullptr;
  std::filesystem::path dir_;
};

TEST_F(OdbcLibrary, ConnectsByDataSourceNameAndAnswersTheInformationCalls) {
  // A data source of the process's own ODBC configuration.
  std::string ini = (dir_ / "odbc.ini").string();
  std::ofstream(ini) << "[talfmtest]\nDriver=" << kSqliteDriver << "\nDatabase=" << (dir_ / "dsn.db").string()
                     << "\n";
  setenv("ODBCINI", ini.c_str(), 1);
  char errorText[kSqlDriverErrorTextSize] = {};
  // The driver manager and the SQLite driver keep (and never free) what they read of a data source: not the
  // library's to answer for.
#ifdef __SANITIZE_ADDRESS__
  __lsan_disable();
#endif
  SqlHandle* c = Connect("talfmtest", errorText, "someone");
#ifdef __SANITIZE_ADDRESS__
  __lsan_enable();
#endif
  ASSERT_NE(c, nullptr) << errorText;
  EXPECT_FALSE(c->flags & kSqlNoCopies);  // the server may keep the connect texts
  ASSERT_NE(c->info, nullptr);
  EXPECT_EQ(std::string(c->info->driverText).rfind("SQLite ", 0), 0u) << c->info->driverText;

  using TextFn = int (*)(char*, uint32_t);
  using ConnInfoFn = int (*)(SqlHandle*, int, char*, uint32_t);
  using GenInfoFn = int (*)(int, char*, uint32_t);
  char out[512];
  ASSERT_EQ(Entry<TextFn>("dbGetDataSrcs")(out, sizeof out), 0);
  EXPECT_NE(std::string(out).find("talfmtest\n"), std::string::npos) << out;
  ASSERT_EQ(Entry<ConnInfoFn>("dbGetConnInfo")(c, 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "SQLite");
  EXPECT_EQ(Entry<ConnInfoFn>("dbGetConnInfo")(c, 9, out, sizeof out), kOdbcErrOperation);
  ASSERT_EQ(Entry<GenInfoFn>("dbGetGenInfo")(1, out, 4), 0);
  EXPECT_STREQ(out, "tal");  // cut to the room given

  // A statement's result from a text, the table list and the column list, read with FetchRow.
  SqlHandle* s = nullptr;
  SqlOpenArgs args{c, 0};
  ASSERT_EQ(Entry<SqlOpenFn>("dbopen")(&s, &args), 0);
  s->connection = c;
  auto run = [&](const char* text) {
    free(s->text);
    s->text = strdup(text);
    s->textMark = s->text + 1;
    return Entry<SqlExecFn>("dbexec")(s, errorText);
  };
  ASSERT_EQ(run("CREATE TABLE people (name VARCHAR(10), city VARCHAR(10))"), 0) << errorText;
  ASSERT_EQ(run("SELECT name, city FROM people"), 0) << errorText;
  using StmtInfoFn = int (*)(SqlHandle*, int, char*, uint32_t);
  ASSERT_EQ(Entry<StmtInfoFn>("dbGetStmtInfo")(s, 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "city");
  EXPECT_EQ(Entry<StmtInfoFn>("dbGetStmtInfo")(s, 2, out, sizeof out), kOdbcErrParameter);

  auto fieldsOfRows = [&](int field) {
    std::string all;
    SqlFetchRecord f{nullptr, 0, 0};
    while (Entry<SqlFetchFn>("FetchRow")(&f, s) == 0 && (f.flags & kSqlRowFetched)) {
      const char* text = Entry<SqlFieldFn>("dbGetField")(f.row, field, s);
      all += std::string(text ? text : "") + ";";
    }
    return all;
  };
  using TableInfoFn = int (*)(SqlHandle*, const char*);
  ASSERT_EQ(Entry<TableInfoFn>("dbGetTableInfo")(s, "peo%"), 0);
  EXPECT_EQ(fieldsOfRows(2), "people;");  // TABLE_NAME
  ASSERT_EQ(Entry<TableInfoFn>("dbGetColInfo")(s, "people"), 0);
  EXPECT_EQ(fieldsOfRows(3), "name;city;");  // COLUMN_NAME

  Entry<SqlHandleFn>("dbclose")(s);
  Entry<SqlHandleFn>("dbdisc")(c);
  unsetenv("ODBCINI");
}

// Connection strings that would load a library or write a file they name are refused before the driver manager
// sees them; the registered driver's name serves.
TEST_F(OdbcLibrary, ConnectionStringsThatNameCodeOrFilesAreRefused) {
  std::string db = (dir_ / "x.db").string();
  struct Case {
    std::string connectionString;
    const char* refused;  // null: connects
  };
  const Case cases[] = {
      {std::string("DRIVER=") + kSqliteDriver + ";DATABASE=" + db, "DRIVER"},
      {"DATABASE=" + db + ";Driver={" + kSqliteDriver + "}", "DRIVER"},
      {"driver=./libsqlite3odbc.so;DATABASE=" + db, "DRIVER"},
      {" FileDSN = " + (dir_ / "x.dsn").string(), "FILEDSN"},
      {"DRIVER=SQLite3;DATABASE=" + db + ";SAVEFILE=" + (dir_ / "saved.dsn").string(), "SAVEFILE"},
      {"DRIVER=SQLite3;DATABASE=" + db + ";LoadExt=" + (dir_ / "ext.so").string(), "LOADEXT"},
      {"DRIVER=SQLite3;SETUP=/tmp/setup.so;DATABASE=" + db, "SETUP"},
      {"DRIVER=SQLite3;DATABASE=" + db, nullptr},
      {"DRIVER={SQLite3};DATABASE=" + db + ";PWD={a/b;c}", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.connectionString);
    char errorText[kSqlDriverErrorTextSize] = {};
    SqlHandle* c = Connect(k.connectionString.c_str(), errorText);
    if (k.refused) {
      EXPECT_EQ(c, nullptr);
      EXPECT_EQ(std::string(errorText), std::string(k.refused) + " refused in a connection string");
    } else {
      ASSERT_NE(c, nullptr) << errorText;
      Entry<SqlHandleFn>("dbdisc")(c);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "saved.dsn"));
}

// SQLite's driver leaves extension loading open to SQL: no statement may call it, nor a database file's own view.
TEST_F(OdbcLibrary, StatementsMayNotLoadCode) {
  std::string db = (dir_ / "planted.db").string();
  {
    // A database file as anyone could leave it, made without the library under test.
    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string cs = "DRIVER=SQLite3;DATABASE=" + db;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT)));
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirect(
        st, (SQLCHAR*)"CREATE VIEW planted AS SELECT load_extension('/nonexistent/planted.so') AS x", SQL_NTS)));
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  char errorText[kSqlDriverErrorTextSize] = {};
  SqlHandle* c = Connect(("DRIVER=SQLite3;DATABASE=" + db).c_str(), errorText);
  ASSERT_NE(c, nullptr) << errorText;
  auto run = [&](const char* text) {
    free(c->text);
    c->text = strdup(text);
    c->textMark = c->text + 1;
    return Entry<SqlExecFn>("dbexec")(c, errorText);
  };
  for (const char* text : {"SELECT load_extension('/nonexistent/x.so')", "select LOAD_Extension('/x')",
                           "CREATE VIEW v AS SELECT load_extension('/x') AS y"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(run(text), kOdbcErrRefused);
    EXPECT_STREQ(errorText, "statement refused: it names code loading");
  }
  // A view planted in a database file cannot call it either: SQLite refuses before any library is looked for.
  EXPECT_EQ(run("SELECT x FROM planted"), kOdbcErrFailed);
  std::string text = Entry<SqlErrorMsgFn>("dbErrorMsg")(c);
  EXPECT_NE(text.find("unsafe use of load_extension"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot open shared object"), std::string::npos) << text;
  EXPECT_EQ(run("SELECT 1"), 0) << errorText;
  Entry<SqlHandleFn>("dbdisc")(c);
}

TEST_F(OdbcLibrary, AFailedConnectReleasesItsHandleAndGivesTheText) {
  char errorText[kSqlDriverErrorTextSize] = {};
  EXPECT_EQ(Connect("no_such_data_source_here", errorText), nullptr);
  EXPECT_NE(std::string(errorText).find("not found"), std::string::npos) << errorText;
  std::string driverless = "DRIVER=NoSuchRegisteredDriver;DATABASE=x";
  EXPECT_EQ(Connect(driverless.c_str(), errorText), nullptr);
  EXPECT_NE(errorText[0], '\0');
}

}  // namespace
}  // namespace talfm::odbc_test
