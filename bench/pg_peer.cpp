// The SQL server's trigram index beside the AAM query benchmark: loads the benchmark's records (written by
// talfm_aam_query_bench with a directory) into a table of three 20-character fields, each with a GIN trigram index,
// then runs the benchmark's own queries and compares the number of rows each finds with the AAM's.
//   F text: field LIKE '%text%'    L text: field LIKE 'text%'    R text: field LIKE '%text'    X text: field = text
// Each query is one statement (the pattern a parameter) whose rows are all fetched. Prints the COPY time (into the
// indexed table) and, per kind, queries and matches per second over the given rounds of the query list.
//
//   talfm_pg_peer conninfo directory [rounds]
#include <libpq-fe.h>

#include <map>
#include <sstream>

#include "bench/bench_util.h"

using namespace talfm::bench;

namespace {

struct Query {
  char kind;
  int field;
  std::string text;
  long matches;
};

bool Exec(PGconn* db, const char* sql) {
  PGresult* r = PQexec(db, sql);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql, PQerrorMessage(db));
  PQclear(r);
  return ok;
}

std::string Trimmed(const std::string& s, size_t from, size_t length) {
  std::string f = s.substr(from, length);
  f.erase(f.find_last_not_of(' ') + 1);
  return f;
}

// The records as COPY text, one row of three fields a line; the number of rows in rows.
bool CopyText(const std::string& path, std::string& text, int& rows) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  rows = 0;
  while (std::getline(in, line)) {
    if (line.size() != 60) return false;
    text += std::to_string(rows++) + '\t' + Trimmed(line, 0, 20) + '\t' + Trimmed(line, 20, 20) + '\t' +
            Trimmed(line, 40, 20) + '\n';
  }
  return rows > 0;
}

bool Load(PGconn* db, const std::string& dir) {
  std::string text;
  int rows = 0;
  if (!CopyText(dir + "/records.txt", text, rows)) {
    std::fprintf(stderr, "cannot read %s/records.txt\n", dir.c_str());
    return false;
  }
  if (!Exec(db, "CREATE EXTENSION IF NOT EXISTS pg_trgm") || !Exec(db, "DROP TABLE IF EXISTS aam_records") ||
      !Exec(db, "CREATE TABLE aam_records (id integer, f1 text, f2 text, f3 text)"))
    return false;
  for (const char* f : {"f1", "f2", "f3"}) {
    std::string sql = std::string("CREATE INDEX ON aam_records USING gin (") + f + " gin_trgm_ops)";
    if (!Exec(db, sql.c_str())) return false;
  }
  auto start = std::chrono::steady_clock::now();
  PGresult* r = PQexec(db, "COPY aam_records FROM STDIN");
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  ok = ok && PQputCopyData(db, text.data(), static_cast<int>(text.size())) == 1 && PQputCopyEnd(db, nullptr) == 1;
  r = PQgetResult(db);
  ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while ((r = PQgetResult(db)) != nullptr) PQclear(r);
  double seconds = Seconds(start);
  if (!ok) {
    std::fprintf(stderr, "COPY failed: %s", PQerrorMessage(db));
    return false;
  }
  std::printf("pg copy: %d records in %.2f s (%.0f writes/s) into a table with three trigram indexes\n", rows,
              seconds, rows / seconds);
  return Exec(db, "VACUUM ANALYZE aam_records");
}

std::vector<Query> ReadQueries(const std::string& path) {
  std::vector<Query> queries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Query q{};
    if (fields >> q.kind >> q.field >> q.text >> q.matches && q.field >= 1 && q.field <= 3) queries.push_back(q);
  }
  return queries;
}

// The statement and the parameter of a query.
std::pair<std::string, std::string> Statement(const Query& q) {
  std::string sql = "SELECT id, f1, f2, f3 FROM aam_records WHERE f";
  sql += static_cast<char>('0' + q.field);
  switch (q.kind) {
    case 'F': return {sql + " LIKE $1", "%" + q.text + "%"};
    case 'L': return {sql + " LIKE $1", q.text + "%"};
    case 'R': return {sql + " LIKE $1", "%" + q.text};
    default: return {sql + " = $1", q.text};
  }
}

// The rows of one query, -1 when it failed.
long Run(PGconn* db, const Query& q) {
  auto [sql, parameter] = Statement(q);
  const char* values[] = {parameter.c_str()};
  PGresult* r = PQexecParams(db, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
  long rows = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
  if (rows < 0) std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(db));
  PQclear(r);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s conninfo directory [rounds]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  std::vector<Query> queries = ReadQueries(dir + "/queries.txt");
  if (queries.empty()) {
    std::fprintf(stderr, "no queries in %s/queries.txt\n", dir.c_str());
    return 1;
  }
  PGconn* db = PQconnectdb(argv[1]);
  if (PQstatus(db) != CONNECTION_OK) {
    std::fprintf(stderr, "cannot connect: %s", PQerrorMessage(db));
    PQfinish(db);
    return 1;
  }
  int status = Load(db, dir) ? 0 : 1;
  std::map<char, std::vector<const Query*>> byKind;
  for (const Query& q : queries) byKind[q.kind].push_back(&q);
  for (auto& [kind, list] : byKind) {
    if (status != 0) break;
    long matches = 0, differ = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
      for (const Query* q : list) {
        long rows = Run(db, *q);
        if (rows < 0) {
          status = 1;
          break;
        }
        matches += rows;
        if (round == 0 && rows != q->matches) ++differ;
      }
    }
    double seconds = Seconds(start);
    size_t count = list.size() * static_cast<size_t>(rounds);
    std::printf("pg %c queries: %zu queries, %ld matches in %.3f s: %.0f matches/s, %.0f queries/s, %ld of %zu "
                "queries found another number of rows than the AAM\n",
                kind, count, matches, seconds, matches / seconds, count / seconds, differ, list.size());
  }
  PQfinish(db);
  return status;
}
