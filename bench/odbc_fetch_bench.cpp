// SQL pass-through fetch speed: a 100,000-row select on an SQLite database, read row by row by a client of a talfm
// on a free loopback port through talfm_odbc, beside the same select read directly through ODBC in this process.
// Prints the rows per second of each and their ratio.
//
//   talfm_odbc_fetch_bench [rows] [path of talfm] [path of talfm_odbc]
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"

using namespace talfm::testing_support;

namespace {

// This path only serves the check in main. The connection string selects the driver by the name
// SQLite3, so the driver must also be registered with the ODBC driver manager under that name.
constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr const char* kSelect = "SELECT id, name, amount FROM items ORDER BY id";

// SQL_NO_DATA does not count as success, and that is how the loop in DirectFetch ends after the
// last row.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Owns the three handles of one connection. They start as null, so the destructor can clean up
// after a Connect that failed at any step.
struct Odbc {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool Connect(const std::string& cs) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The ODBC version has to be set before a connection handle is allocated from the environment;
    // the driver manager refuses the allocation otherwise.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!Ok(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
      return false;
    return Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt));
  }
  bool Exec(const std::string& text) { return Ok(SQLExecDirect(stmt, (SQLCHAR*)text.c_str(), SQL_NTS)); }
  ~Odbc() {
    // Handles are freed in the reverse order of their allocation, and the connection is closed
    // before its handle is freed, as ODBC requires.
    if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (dbc) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

// The table of rows rows, made in one transaction.
bool Populate(const std::string& cs, long rows) {
  Odbc db;
  if (!db.Connect(cs) || !db.Exec("DROP TABLE IF EXISTS items") ||
      !db.Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(40), amount DOUBLE PRECISION)"))
    return false;
  // Without an explicit transaction SQLite would commit each INSERT by itself, which would make
  // filling 100,000 rows far slower.
  db.Exec("BEGIN");
  SQLPrepare(db.stmt, (SQLCHAR*)"INSERT INTO items VALUES (?, ?, ?)", SQL_NTS);
  SQLINTEGER id = 0;
  char name[41];
  SQLLEN nameLength = SQL_NTS;
  double amount = 0;
  // The parameters are bound once, by address. Each SQLExecute reads the current contents of id,
  // name and amount, so the loop only assigns new values; these variables must stay alive until
  // the bindings are reset.
  SQLBindParameter(db.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
  SQLBindParameter(db.stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, name, sizeof name, &nameLength);
  SQLBindParameter(db.stmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &amount, 0, nullptr);
  for (long i = 0; i < rows; ++i) {
    id = static_cast<SQLINTEGER>(i);
    std::snprintf(name, sizeof name, "item number %ld", i);
    // Row 3 gets the amount 0.75. Multiples of a quarter are exact in binary, so the stored values
    // carry no rounding error.
    amount = i * 0.25;
    if (!Ok(SQLExecute(db.stmt))) return false;
  }
  // Drops the bindings to the local variables before the same statement handle is used for COMMIT,
  // which has no parameters.
  SQLFreeStmt(db.stmt, SQL_RESET_PARAMS);
  return db.Exec("COMMIT");
}

// The select read directly: every field of every row as text, as the driver library reads them.
long DirectFetch(const std::string& cs) {
  Odbc db;
  if (!db.Connect(cs) || !db.Exec(kSelect)) return -1;
  long rows = 0;
  char text[256];
  SQLLEN indicator = 0;
  while (Ok(SQLFetch(db.stmt))) {
    // Asking for SQL_C_CHAR makes the driver convert the integer and the double to text too, so
    // the cost of conversion is part of the direct rate. Columns are read in ascending order,
    // which SQLGetData may demand.
    for (SQLUSMALLINT c = 1; c <= 3; ++c) SQLGetData(db.stmt, c, SQL_C_CHAR, text, sizeof text, &indicator);
    ++rows;
  }
  return rows;
}

// The text follows the 16-byte header with a closing zero byte, and the total length is written at
// offset 0 last, once it is known. For kSelect, with 46 characters, that is 16 + 46 + 1 = 63.
std::vector<uint8_t> WithText(uint32_t code, uint32_t id, const std::string& text) {
  std::vector<uint8_t> m = Message(16, code, id);
  m.insert(m.end(), text.begin(), text.end());
  m.push_back(0);
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

// The select through talfm: MsgSqlFetchNext until no row comes. Rows fetched, or -1.
long ServerFetch(TestClient& client, uint32_t option) {
  std::vector<uint8_t> connect = Message(32, 0x5304);
  // DB is the entry that main writes into the [sql] section of the server's settings; the two
  // names must agree.
  std::string cs = "DB;;";
  connect.insert(connect.end(), cs.begin(), cs.end());
  connect.push_back(0);
  PutU32(connect, 0, static_cast<uint32_t>(connect.size()));
  auto reply = client.Request(connect);
  if (!reply || GetU32(*reply, 4) != 0x5310) return -1;
  // Each step depends on the id in the reply before it: the connection id opens the statement, and
  // the statement id is then used to execute and to fetch.
  uint32_t connection = GetU32(*reply, 12);
  std::vector<uint8_t> open = Message(20, 0x5307, connection);
  PutU32(open, 16, option);
  reply = client.Request(open);
  if (!reply || GetU32(*reply, 4) != 0x5314) return -1;
  uint32_t statement = GetU32(*reply, 12);
  reply = client.Request(WithText(0x5302, statement, kSelect));
  if (!reply || GetU32(*reply, 4) != 0x5100) return -1;
  // The request is the same for every row, so it is built once. Each row costs a full request and
  // reply, and this round trip is a large part of what the benchmark sets against the direct read.
  std::vector<uint8_t> fetch = Message(20, 0x5306, statement);
  long rows = 0;
  for (;;) {
    reply = client.Request(fetch);
    if (!reply || GetU32(*reply, 4) != 0x5313) return -1;
    // Bit 0x8 of the word at offset 12 tells that a row came with the reply. The reply without it
    // ends the loop and is not counted, so 100,000 rows take 100,001 fetches.
    if (!(GetU32(*reply, 12) & 0x8)) break;
    ++rows;
  }
  client.Request(Message(16, 0x5301, connection));
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  std::string binary = argc > 2 ? argv[2] : TALFM_BINARY;
  std::string driver = argc > 3 ? argv[3] : TALFM_ODBC_DRIVER;
  if (!std::filesystem::exists(kSqliteDriver)) {
    std::fprintf(stderr, "the SQLite ODBC driver is not installed (%s)\n", kSqliteDriver);
    return 1;
  }
  // The server object is made before the table because its directory holds the database file; the
  // server itself is started only after the table has been committed.
  TestServer server(binary);
  std::string cs = "DRIVER=SQLite3;DATABASE=" + (server.dir() / "bench.db").string();
  auto start = std::chrono::steady_clock::now();
  if (!Populate(cs, rows)) {
    std::fprintf(stderr, "cannot make the table\n");
    return 1;
  }
  std::printf("table of %ld rows made in %.2f s\n", rows, Seconds(start));
  // The server gets the same connection string that DirectFetch uses, so both ways read the same
  // table through the same SQLite driver.
  if (!server.Start("KOB_SQL=" + driver + "\n[sql]\nDB=" + driver + "," + cs + "\n")) {
    std::fprintf(stderr, "talfm did not start\n");
    return 1;
  }
  TestClient client;
  if (!client.Open(server.port())) {
    std::fprintf(stderr, "no logon\n");
    return 1;
  }

  start = std::chrono::steady_clock::now();
  // The time covers connecting and executing as well as fetching. ServerFetch also connects and
  // executes inside its timed span, so the two rates compare like with like; only the logon to
  // talfm stays outside.
  long direct = DirectFetch(cs);
  double directSeconds = Seconds(start);
  double directRate = direct / directSeconds;
  std::printf("direct through ODBC:           %8ld rows in %6.3f s: %10.0f rows/s\n", direct, directSeconds,
              directRate);
  // Option 1 is the forward-only statement and 0 the scrollable one. Both runs share one logon,
  // but each opens its own connection and statement.
  for (uint32_t option : {1u, 0u}) {
    start = std::chrono::steady_clock::now();
    long fetched = ServerFetch(client, option);
    double seconds = Seconds(start);
    double rate = fetched / seconds;
    // The last figure is relative to the direct rate: 25,000 rows/s against 100,000 direct prints
    // 25.0%.
    std::printf("through talfm (%s): %8ld rows in %6.3f s: %10.0f rows/s (%.1f%% of direct)\n",
                option ? "forward-only" : "scrollable  ", fetched, seconds, rate, 100.0 * rate / directRate);
    // This also catches the -1 that ServerFetch returns when a reply is missing or has an
    // unexpected code.
    if (fetched != rows) std::fprintf(stderr, "expected %ld rows\n", rows);
  }
  client.Logoff();
  server.Stop();
  return 0;
}
