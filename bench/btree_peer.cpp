// Embedded B-tree stores beside the ISI benchmark: the same keys (16 bytes) in the same orders, an 8-byte record
// address as the value like an index entry's, then the same random keyed reads and a full read in key order.
// Prints lines of the ISI benchmark's form, for one order per run.
//   bdb:  Berkeley DB B-tree in a private environment with a cache of the given size, no logging or transactions;
//         the time of the inserts includes writing the cache's dirty pages to the file.
//   lmdb: LMDB, one write transaction per 1000 inserts, one read transaction for the reads.
// Neither syncs to disk, like the ISI benchmark.
//
//   talfm_btree_peer bdb|lmdb ascending|random directory [records] [cache bytes]
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench/bench_util.h"

#ifdef TALFM_PEER_BDB
#include <db.h>
#endif
#ifdef TALFM_PEER_LMDB
#include <lmdb.h>
#endif

using namespace talfm::bench;

namespace {

// One store behind the three operations the benchmark times.
class Store {
 public:
  virtual ~Store() = default;
  virtual bool Insert(const uint8_t* key, uint64_t address) = 0;
  virtual bool Finish() = 0;  // after the last insert: what makes them complete
  virtual bool Read(const uint8_t* key) = 0;
  virtual size_t ReadAll() = 0;  // the number of keys met in key order
  virtual long long Bytes() = 0;
};

long long TreeBytes(const std::string& path) {
  std::error_code error;
  long long total = 0;
  if (std::filesystem::is_directory(path, error)) {
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
      if (entry.is_regular_file(error)) total += static_cast<long long>(entry.file_size(error));
    return total;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

#ifdef TALFM_PEER_BDB
class BdbStore : public Store {
 public:
  ~BdbStore() override {
    if (db_) db_->close(db_, 0);
    if (env_) env_->close(env_, 0);
  }

  bool Open(const std::string& dir, unsigned long long cacheBytes) {
    dir_ = dir;
    if (db_env_create(&env_, 0) != 0) return false;
    if (cacheBytes > 0 &&
        env_->set_cachesize(env_, static_cast<uint32_t>(cacheBytes >> 30),
                            static_cast<uint32_t>(cacheBytes & ((1u << 30) - 1)), 1) != 0)
      return false;
    if (env_->open(env_, dir.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0600) != 0) return false;
    if (db_create(&db_, env_, 0) != 0) return false;
    return db_->open(db_, nullptr, "tree.db", nullptr, DB_BTREE, DB_CREATE, 0600) == 0;
  }

  bool Insert(const uint8_t* key, uint64_t address) override {
    DBT k = Dbt(key, 16), v = Dbt(&address, sizeof address);
    return db_->put(db_, nullptr, &k, &v, DB_NOOVERWRITE) == 0;
  }
  // Writes every dirty page of the cache to the file, without a sync to disk (the ISI side does none either).
  bool Finish() override { return env_->memp_trickle(env_, 100, nullptr) == 0; }
  bool Read(const uint8_t* key) override {
    DBT k = Dbt(key, 16), v{};
    return db_->get(db_, nullptr, &k, &v, 0) == 0 && v.size == sizeof(uint64_t);
  }
  size_t ReadAll() override {
    DBC* cursor = nullptr;
    if (db_->cursor(db_, nullptr, &cursor, 0) != 0) return 0;
    DBT k{}, v{};
    size_t n = 0;
    while (cursor->get(cursor, &k, &v, DB_NEXT) == 0) ++n;
    cursor->close(cursor);
    return n;
  }
  long long Bytes() override { return TreeBytes(dir_ + "/tree.db"); }

 private:
  static DBT Dbt(const void* data, size_t size) {
    DBT d{};
    d.data = const_cast<void*>(data);
    d.size = static_cast<uint32_t>(size);
    return d;
  }
  std::string dir_;
  DB_ENV* env_ = nullptr;
  DB* db_ = nullptr;
};
#endif

#ifdef TALFM_PEER_LMDB
class LmdbStore : public Store {
 public:
  ~LmdbStore() override {
    if (txn_) mdb_txn_abort(txn_);
    if (env_) mdb_env_close(env_);
  }

  bool Open(const std::string& dir) {
    dir_ = dir;
    if (mdb_env_create(&env_) != 0) return false;
    if (mdb_env_set_mapsize(env_, size_t(4) << 30) != 0) return false;
    if (mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0600) != 0) return false;
    if (mdb_txn_begin(env_, nullptr, 0, &txn_) != 0) return false;
    return mdb_dbi_open(txn_, nullptr, 0, &dbi_) == 0;
  }

  bool Insert(const uint8_t* key, uint64_t address) override {
    if (!txn_ && mdb_txn_begin(env_, nullptr, 0, &txn_) != 0) return false;
    MDB_val k{16, const_cast<uint8_t*>(key)}, v{sizeof address, &address};
    if (mdb_put(txn_, dbi_, &k, &v, MDB_NOOVERWRITE) != 0) return false;
    return ++pending_ < 1000 || Commit();
  }
  bool Finish() override {
    if (txn_ && !Commit()) return false;
    return mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_) == 0;
  }
  bool Read(const uint8_t* key) override {
    MDB_val k{16, const_cast<uint8_t*>(key)}, v{};
    return mdb_get(txn_, dbi_, &k, &v) == 0 && v.mv_size == sizeof(uint64_t);
  }
  size_t ReadAll() override {
    MDB_cursor* cursor = nullptr;
    if (mdb_cursor_open(txn_, dbi_, &cursor) != 0) return 0;
    MDB_val k{}, v{};
    size_t n = 0;
    while (mdb_cursor_get(cursor, &k, &v, MDB_NEXT) == 0) ++n;
    mdb_cursor_close(cursor);
    return n;
  }
  long long Bytes() override { return TreeBytes(dir_ + "/data.mdb"); }

 private:
  bool Commit() {
    int r = mdb_txn_commit(txn_);
    txn_ = nullptr;
    pending_ = 0;
    return r == 0;
  }
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
  int pending_ = 0;
};
#endif

std::unique_ptr<Store> OpenStore(const std::string& engine, const std::string& dir, unsigned long long cacheBytes) {
#ifdef TALFM_PEER_BDB
  if (engine == "bdb") {
    auto s = std::make_unique<BdbStore>();
    return s->Open(dir, cacheBytes) ? std::move(s) : nullptr;
  }
#endif
#ifdef TALFM_PEER_LMDB
  if (engine == "lmdb") {
    auto s = std::make_unique<LmdbStore>();
    return s->Open(dir) ? std::move(s) : nullptr;
  }
#endif
  (void)dir;
  (void)cacheBytes;
  std::fprintf(stderr, "engine %s is not built in\n", engine.c_str());
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s bdb|lmdb ascending|random directory [records] [cache bytes]\n", argv[0]);
    return 2;
  }
  const std::string engine = argv[1], label = argv[2];
  const size_t n = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000000;
  const unsigned long long cacheBytes = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  if (label != "ascending" && label != "random") {
    std::fprintf(stderr, "the order is ascending or random\n");
    return 2;
  }
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/btree-peer-XXXXXX", argv[3]);
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "cannot make a directory in %s\n", argv[3]);
    return 1;
  }
  const std::string dir = tmpl;
  int status = 1;
  {
    std::unique_ptr<Store> store = OpenStore(engine, dir, cacheBytes);
    if (store) {
      const std::vector<uint32_t> order = label == "ascending" ? AscendingOrder(n) : RandomOrder(n);
      uint8_t key[16];
      bool ok = true;
      auto start = std::chrono::steady_clock::now();
      for (uint32_t v : order) {
        KeyOf(v, key);
        if (!(ok = store->Insert(key, uint64_t(v) * 64))) break;
      }
      ok = ok && store->Finish();
      double t = Seconds(start);
      if (!ok) std::fprintf(stderr, "%s: insert failed\n", engine.c_str());
      std::printf("%-10s insert %zu keys: %8.2f s  %10.0f inserts/s  index file %lld bytes\n", label.c_str(), n, t,
                  n / t, store->Bytes());

      std::mt19937 rng = ReadGenerator();
      size_t found = 0;
      start = std::chrono::steady_clock::now();
      for (size_t i = 0; i < n; ++i) {
        KeyOf(order[rng() % n], key);
        if (store->Read(key)) ++found;
      }
      t = Seconds(start);
      std::printf("%-10s keyed reads %zu: %8.2f s  %10.0f reads/s  (%zu found)\n", label.c_str(), n, t, n / t, found);

      start = std::chrono::steady_clock::now();
      size_t stepped = store->ReadAll();
      t = Seconds(start);
      std::printf("%-10s full read in key order: %zu keys %8.2f s  %10.0f keys/s\n", label.c_str(), stepped, t,
                  stepped / t);
      status = ok && found == n && stepped == n ? 0 : 1;
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
