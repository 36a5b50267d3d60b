// talindex and talaamdx run as real processes: usage and exit status, an index built and checked, the AAM
// header's command line shown, continuation lines from standard input, and the interrupt.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileio/bytes.h"
#include "index/aam_format.h"
#include "index/tests/isi_checker.h"

namespace talfm::testing {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

class CliTest : public ::testing::Test {
 protected:
  std::string dir;
  CliTest() {
    char tmpl[] = "/tmp/talfm-cli-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~CliTest() override {
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
  std::string P(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(P(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(P(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) const {
    struct stat st;
    return stat(P(name).c_str(), &st) == 0;
  }
  // Runs the program in the scratch directory with its output in a file and standard input from one.
  // cwd: a directory below the scratch directory to run in, or empty.
  pid_t Start(const char* binary, const std::vector<std::string>& args, const std::string& input,
              const std::string& cwd = "") {
    Write("stdin.txt", input);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(99);
      int in = open("stdin.txt", O_RDONLY);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(97);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      char path[] = "PATH=/usr/bin:/bin";
      char term[] = "TERM=none-such-terminal";
      char* envp[] = {path, term, nullptr};
      execve(binary, argv.data(), envp);
      _exit(98);
    }
    return pid;
  }
  Outcome Finish(pid_t pid) {
    Outcome o;
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = Read("stdout.txt");
    return o;
  }
  Outcome Run(const char* binary, const std::vector<std::string>& args, const std::string& input = "") {
    return Finish(Start(binary, args, input));
  }
  Outcome RunIn(const std::string& cwd, const char* binary, const std::vector<std::string>& args) {
    return Finish(Start(binary, args, "", cwd));
  }
  std::vector<std::string> Entries(const std::string& sub) const {
    std::vector<std::string> names;
    if (DIR* d = opendir(P(sub).c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }
  void WriteRecords(const std::string& name, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char line[64];
      long long key = static_cast<long long>(i) * 7919 % 1000003;
      std::snprintf(line, sizeof line, "key%07lld  %08d\n", key, i);
      text += line;
    }
    Write(name, text);
  }
  AamHeader Header(const std::string& name) const {
    std::string image = Read(name);
    AamHeader h;
    EXPECT_TRUE(AamDecodeHeader(ByteView(reinterpret_cast<const uint8_t*>(image.data()), image.size()), h));
    return h;
  }
};

TEST_F(CliTest, WithoutArgumentsBothShowTheirUsageAndFail) {
  Outcome i = Run(TALINDEX_BINARY, {});
  EXPECT_EQ(i.status, 1);
  EXPECT_NE(i.out.find("\nTALVANE INDEX COMMAND   "), std::string::npos);
  EXPECT_NE(i.out.find("\ntalindex [-l{log}] {data}[,{isi}[,{Lnnn}[,{tmppath}]]] -[{opts}]{keyspecs}"),
            std::string::npos);
  EXPECT_NE(i.out.find("  z = Discard Path in ISI header\n"), std::string::npos);
  Outcome a = Run(TALAAMDX_BINARY, {});
  EXPECT_EQ(a.status, 1);
  EXPECT_NE(a.out.find("\nTALVANE UNIX FILE AAMDEX COMMAND   "), std::string::npos);
  EXPECT_NE(a.out.find("\ntalaamdx [-l{log}] {data}[,{aam}[,{Lnnn}]] -[{opts}]{keyspecs}[:]\ntalaamdx {aam} -{i|r}\n"),
            std::string::npos);
  EXPECT_NE(a.out.find("  talaamdx TEST.DAT,TEST.AM2 -p1='03',s,11-20,1-5,7-8,x21-30\n"), std::string::npos);
  Outcome q = Run(TALAAMDX_BINARY, {"-?"});
  EXPECT_EQ(q.status, 1);
  EXPECT_NE(q.out.find("(95 keyspecs Max)"), std::string::npos);
}

TEST_F(CliTest, TalindexBuildsACheckedIndex) {
  WriteRecords("data.TXT", 3000);
  Outcome o = Run(TALINDEX_BINARY, {"data,data.ISI", "-1-10"});
  ASSERT_EQ(o.status, 0) << o.out;
  IsiCheckReport report = CheckIsiFile(P("data.ISI"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), 3000u);
  Outcome bad = Run(TALINDEX_BINARY, {"nodata,x.ISI", "-q1-10"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("Can't open source file nodata.TXT"), std::string::npos) << bad.out;
}

TEST_F(CliTest, TalaamdxBuildsShowsAndRebuilds) {
  WriteRecords("data.TXT", 2500);
  Outcome o = Run(TALAAMDX_BINARY, {"data", "-u,1-10,x3-4,13-20"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("Aamdexing data.TXT into data.AAM\n"), std::string::npos);
  EXPECT_NE(o.out.find("2500 records, 0 deleted entries\n"), std::string::npos);
  std::string built = Read("data.AAM");
  EXPECT_EQ(built.size(), 768u + 2 * 65536u);
  // -i shows the command line and ends with status 1 (its driver result is -20).
  Outcome show = Run(TALAAMDX_BINARY, {"data.AAM", "-i"});
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.out.find("\ntalaamdx data.TXT data.AAM L20 -u,1-10,x3-4,13-20\n"), std::string::npos) << show.out;
  // -r builds the same file again.
  Write("data.AAM", "");
  Outcome missing = Run(TALAAMDX_BINARY, {"data.AAM", "-r"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Not a valid .aam file data.AAM"), std::string::npos) << missing.out;
  EXPECT_TRUE(Exists("data.AAM"));  // an index the run only read is never deleted
  Write("data.AAM", built);
  Outcome rebuilt = Run(TALAAMDX_BINARY, {"data.AAM", "-r"});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
  EXPECT_EQ(Read("data.AAM"), built);
}

TEST_F(CliTest, ContinuationLinesComeFromStandardInput) {
  WriteRecords("data.TXT", 10);
  std::string longLine(3000, ',');
  longLine.replace(0, 5, "14-15");
  Outcome o = Run(TALAAMDX_BINARY, {"data,two", "-1-3,:"}, "5-8,9:\n" + longLine + "\n");
  ASSERT_EQ(o.status, 0) << o.out;
  // The prompt, then the echo of each line read from a file (a long line keeps its first 2046 characters).
  EXPECT_NE(o.out.find(":5-8,9:\n:14-15"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(longLine.substr(0, 2046) + "\n"), std::string::npos);
  EXPECT_EQ(o.out.find(longLine.substr(0, 2047) + "\n"), std::string::npos);
  AamHeader h = Header("two.AAM");
  ASSERT_EQ(h.KeyCount(), 4);
  EXPECT_EQ(h.KeyColumn(1), 4);
  EXPECT_EQ(h.KeyLength[1], 4);
  EXPECT_EQ(h.KeyColumn(3), 13);
  EXPECT_EQ(h.KeyLength[3], 2);
}

TEST_F(CliTest, InterruptEndsTheRunWithStatusOne) {
  WriteRecords("data.TXT", 10);
  // The program waits for a continuation line on a pipe that stays open.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fds[0], 0);
    close(fds[1]);
    dup2(out, 1);
    char* argv[] = {const_cast<char*>(TALAAMDX_BINARY), const_cast<char*>("data"), const_cast<char*>("-1-3,:"),
                    nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    execve(TALAAMDX_BINARY, argv, envp);
    _exit(98);
  }
  close(fds[0]);
  auto prompted = [&] {
    std::string s = Read("stdout.txt");
    return !s.empty() && s.back() == ':';
  };
  for (int i = 0; i < 500 && !prompted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGINT);
  Outcome o = Finish(pid);
  close(fds[1]);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Processing aborted via user interrupt.\n"), std::string::npos) << o.out;
  EXPECT_FALSE(Exists("data.AAM"));
}

// 2,000,000 records with a 150-byte key: three entries per block, a tree of eleven levels, checked whole. About
// 300 MB of data and about a minute under the sanitizers: a long case, run with TALFM_LONG_TESTS=1 (the default
// run builds the same depth from 70,000 records at a lower fill, in the utility tests).
TEST_F(CliTest, TwoMillionRecordsWithA150ByteKey) {
  if (!std::getenv("TALFM_LONG_TESTS")) GTEST_SKIP() << "long case: set TALFM_LONG_TESTS=1";
  const int count = 2000000;
  {
    std::ofstream out(P("big.TXT"), std::ios::binary);
    std::string record(151, 'k');
    record[150] = '\n';
    char number[16];
    for (int i = 0; i < count; ++i) {
      std::snprintf(number, sizeof number, "%08lld", static_cast<long long>(i) * 7919 % count);
      std::memcpy(&record[0], number, 8);
      out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
  }
  Outcome o = Run(TALINDEX_BINARY, {"-m64000000", "big,big", "-x1-150"});
  ASSERT_EQ(o.status, 0) << o.out;
  unlink(P("big.TXT").c_str());
  IsiCheckReport report = CheckIsiFile(P("big.ISI"));
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), static_cast<size_t>(count));
  EXPECT_GE(report.rootLevel, 10);
}

TEST_F(CliTest, TalindexBannerFollowsTheEchoOnTheLog) {
  WriteRecords("d.TXT", 10);
  Outcome o = Run(TALINDEX_BINARY, {"-l", "run.log", "d,d", "-1-10"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out.find("TALVANE"), std::string::npos) << o.out;
  std::string log = Read("run.log");
  std::string echo = std::string(TALINDEX_BINARY) + " -l run.log d,d -1-10 \n";
  EXPECT_EQ(log.rfind(echo + "\nTALVANE INDEX COMMAND   ", 0), 0u) << log;
  // Without -l the same order on the standard output.
  Outcome plain = Run(TALINDEX_BINARY, {"d,d", "-1-10"});
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out.rfind(std::string(TALINDEX_BINARY) + " d,d -1-10 \n\nTALVANE INDEX COMMAND   ", 0), 0u)
      << plain.out;
}

// Ctrl-C during a rebuild: the run stops at its next check, removes its new file and leaves the old index whole.
TEST_F(CliTest, InterruptDuringARebuildKeepsTheOldIndex) {
  struct Tool {
    const char* binary;
    const char* index;
  } const tools[] = {{TALINDEX_BINARY, "d.ISI"}, {TALAAMDX_BINARY, "d.AAM"}};
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.index);
    WriteRecords("d.TXT", 1000);
    ASSERT_EQ(Run(t.binary, {"d", "-1-10"}).status, 0);
    std::string old = Read(t.index);
    WriteRecords("d.TXT", 1000000);
    pid_t pid = Start(t.binary, {t.index, "-r"}, "");
    // The new file appears beside the index when the build starts.
    auto started = [&] {
      for (const std::string& name : Entries("")) {
        if (name.rfind("dsort", 0) == 0) return true;
      }
      return false;
    };
    for (int i = 0; i < 20000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started());
    kill(pid, SIGINT);
    Outcome o = Finish(pid);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("Processing aborted via user interrupt.\n"), std::string::npos) << o.out;
    EXPECT_EQ(Read(t.index), old);
    EXPECT_FALSE(started());
  }
}

// A rebuild finds the data file beside the index, wherever it is started from; a missing data file is an error
// that leaves the index as it was and creates nothing.
TEST_F(CliTest, RebuildsFindTheDataBesideTheIndex) {
  ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("other").c_str(), 0755), 0);
  struct Tool {
    const char* binary;
    const char* build;
    const char* index;
  } const tools[] = {{TALINDEX_BINARY, "sub/d,sub/d", "d.ISI"}, {TALAAMDX_BINARY, "sub/d,sub/d", "d.AAM"}};
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.index);
    WriteRecords("sub/d.TXT", 500);
    Outcome built = Run(t.binary, {t.build, "-1-10"});
    ASSERT_EQ(built.status, 0) << built.out;
    std::string first = Read(std::string("sub/") + t.index);
    WriteRecords("sub/d.TXT", 700);
    Outcome rebuilt = RunIn("other", t.binary, {std::string("../sub/") + t.index, "-r"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_TRUE(Entries("other").empty());
    std::string second = Read(std::string("sub/") + t.index);
    EXPECT_NE(second, first);
    if (std::string(t.index) == "d.ISI") {
      IsiCheckReport report = CheckIsiFile(P("sub/d.ISI"));
      EXPECT_TRUE(report.ok()) << report.Summary();
      EXPECT_EQ(report.entries.size(), 700u);
    } else {
      EXPECT_EQ(second.size(), 768u + 65536u);  // 700 records: one group
    }
    // Without its data file the index stays as it was and nothing is created.
    ASSERT_EQ(unlink(P("sub/d.TXT").c_str()), 0);
    Outcome missing = RunIn("other", t.binary, {std::string("../sub/") + t.index, "-r"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Can't open source file "), std::string::npos) << missing.out;
    EXPECT_EQ(Read(std::string("sub/") + t.index), second);
    EXPECT_FALSE(Exists("sub/d.TXT"));
    EXPECT_TRUE(Entries("other").empty());
    for (const std::string& name : Entries("sub")) EXPECT_EQ(name.find("dsort"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace talfm::testing
