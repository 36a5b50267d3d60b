// talfm_odbc against a real PostgreSQL server through psqlODBC: the end-to-end cases through a real talfm. The
// suite starts its own database server in a temporary directory (initdb, pg_ctl on a free loopback port) and stops
// it at the end; a watcher process stops it and removes the directory also when this program dies. As root, the
// database programs run as the postgres account (or nobody), which owns the directory. Without the PostgreSQL
// programs or psqlODBC the suite is skipped with a message saying so.
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "odbc/tests/odbc_cases.h"

namespace talfm::odbc_test {
namespace {

constexpr const char* kPsqlOdbc = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

// The bin directory of the newest PostgreSQL installed, or empty.
std::string PostgresBin() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0) {
    std::vector<std::string> all(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return std::atoi(a.c_str() + 20) < std::atoi(b.c_str() + 20);  // after "/usr/lib/postgresql/"
    });
    found = std::filesystem::path(all.back()).parent_path().string();
  }
  globfree(&g);
  return found;
}

class PostgresServer {
 public:
  // 1 running; 0 (skip) where the PostgreSQL programs or psqlODBC are missing; -1 when it did not start.
  int Start(std::string& why) {
    bin_ = PostgresBin();
    if (bin_.empty() || !std::filesystem::exists(bin_ + "/initdb")) {
      why = "PostgreSQL tests skipped: the PostgreSQL server programs (initdb, pg_ctl) are not installed";
      return 0;
    }
    if (!std::filesystem::exists(kPsqlOdbc)) {
      why = std::string("PostgreSQL tests skipped: psqlODBC is not installed (") + kPsqlOdbc + ")";
      return 0;
    }
    char pattern[] = "/tmp/talfm-pg-XXXXXX";
    if (!mkdtemp(pattern)) {
      why = "no temporary directory";
      return -1;
    }
    dir_ = pattern;
    uid_ = getuid();
    gid_ = getgid();
    if (uid_ == 0) {
      const passwd* pw = getpwnam("postgres");
      if (!pw) pw = getpwnam("nobody");
      if (!pw) {
        why = "no unprivileged account to run PostgreSQL";
        rmdir(dir_.c_str());
        return -1;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (chown(dir_.c_str(), uid_, gid_) != 0) {
        why = "cannot hand the directory to the database account";
        rmdir(dir_.c_str());
        return -1;
      }
    }
    StartWatcher();
    port_ = testing_support::FreeLoopbackPort();
    std::string data = dir_ + "/data";
    if (Run({bin_ + "/initdb", "-D", data, "-U", "talfm", "--auth=trust", "-E", "UTF8", "--no-sync"}) != 0) {
      why = "initdb failed: " + Log();
      return -1;
    }
    std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                          " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=40";
    if (Run({bin_ + "/pg_ctl", "-D", data, "-o", options, "-l", dir_ + "/server.log", "-w", "-t", "60", "start"}) !=
        0) {
      why = "pg_ctl start failed: " + Log();
      return -1;
    }
    return 1;
  }

  // Stops the server and removes its directory (the watcher does both when the pipe closes).
  void Stop() {
    if (watcherPipe_ >= 0) ::close(watcherPipe_);
    watcherPipe_ = -1;
    if (watcher_ > 0) waitpid(watcher_, nullptr, 0);
    watcher_ = -1;
  }

  uint16_t port() const { return port_; }

 private:
  // Runs a database program as the database account; its exit status.
  int Run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
      int out = ::open((dir_ + "/tool.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(97);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::string path = "PATH=" + bin_ + ":/usr/bin:/bin";
      char* envp[] = {path.data(), const_cast<char*>("LC_ALL=C"), nullptr};
      execve(args[0], args.data(), envp);
      _exit(98);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Log() const {
    std::ifstream in(dir_ + "/tool.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str().substr(0, 2000);
  }

  // A process that waits for this one to close the pipe (or to die), then stops the database server and removes
  // the directory.
  void StartWatcher() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    watcher_ = fork();
    if (watcher_ == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) > 0) {
      }
      Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      _exit(0);
    }
    ::close(fds[0]);
    watcherPipe_ = fds[1];
  }

  std::string bin_;
  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  uint16_t port_ = 0;
  pid_t watcher_ = -1;
  int watcherPipe_ = -1;
};

PostgresServer& Server() {
  static PostgresServer server;
  return server;
}

struct Postgres {
  static int Start(std::string& why) { return Server().Start(why); }
  static void Stop() { Server().Stop(); }
  static std::string ConnectionString(const std::filesystem::path&) {
    // A lock that is never released fails the statement instead of holding the test.
    return "DRIVER={PostgreSQL Unicode};SERVER=127.0.0.1;PORT=" + std::to_string(Server().port()) +
           ";DATABASE=postgres;UID=talfm;PWD=secret;ConnSettings=SET lock_timeout TO 20000";
  }
  static std::vector<TypeCase> Types() {
    return {{"INTEGER", "42", "42"},
            {"BIGINT", "-9000000000", "-9000000000"},
            {"DOUBLE PRECISION", "1.5", "1.5"},
            {"NUMERIC(6,2)", "12.5", "12.50"},
            {"VARCHAR(20)", "'text, too'", "text, too"},
            {"VARCHAR(20)", "''", ""},
            {"DATE", "'2024-01-31'", "2024-01-31"}};
  }
  static const char* DbmsName() { return "PostgreSQL"; }
  static std::string HugeText() { return "SELECT repeat('x', 40000000)"; }
};

using Backends = ::testing::Types<Postgres>;
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, OdbcEndToEnd, Backends);

}  // namespace
}  // namespace talfm::odbc_test
