// The talfm command line, run as a real process: usage and exit codes, the configuration-name rule, start-up checks,
// and the control client against a small fake server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fileio/bytes.h"

namespace talfm {
namespace {

namespace fs = std::filesystem;

// A status of -1 means that the program did not exit by itself, for example because a signal ended
// it; 98 and 99 come from Run's child when talfm could not be started. The text is standard output
// only, and the time runs from before the fork until the process has been collected.
struct RunResult {
  int status = -1;
  std::string out;
  double seconds = 0;
};

class CommandLine : public testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/talfm-cli-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // following Run. An existing file is replaced, which lets the loops below rewrite talfm.cfg
    // for each row.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Runs talfm with args in the test directory and a clean environment (plus env entries).
  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(pipeFds[0]);
      // Changes the directory in the child only. The test process keeps its own, which matters
      // when two threads call Run at the same time.
      if (chdir(dir_.c_str()) != 0) _exit(99);
      std::vector<char*> argv{const_cast<char*>(TALFM_BINARY)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // The list starts from env alone, so an FM_PORTNUM set in the shell of the person running
      // the tests cannot reach talfm. PATH is added before the pointers are taken, because a later
      // push_back could move the strings.
      std::vector<std::string> envCopy = env;
      envCopy.push_back("PATH=/usr/bin:/bin");
      std::vector<char*> envp;
      for (std::string& e : envCopy) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(TALFM_BINARY, argv.data(), envp.data());
      // Reached only when execve fails. _exit leaves without running the exit handlers and
      // buffered output that the child copied from the test process.
      _exit(98);
    }
    // The parent's write end has to go first, or the read loop below would never see the end of
    // the output. Reading comes before waitpid, since a program that fills the pipe blocks until
    // somebody reads.
    close(pipeFds[1]);
    RunResult result;
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }

  fs::path dir_;
};

// A fake server on a free loopback port: greets, takes one 12-byte command, answers with a shutdown ack.
class FakeServer {
 public:
  // Port 0 lets the system choose a free port, and getsockname tells which. The socket already
  // listens when the constructor returns, so a client may connect at once, even before the thread
  // reaches accept.
  FakeServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    // Wakes an accept that no client has answered; without it the join would wait forever in a
    // test whose talfm never connected.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  uint32_t code() const { return code_; }
  uint32_t length() const { return length_; }

 private:
  // Serves a single connection and then ends, so every run of talfm needs a FakeServer of its own.
  // The server side speaks first: the client gets a 12-byte greeting (length, code 0x5100, a zero
  // word) before its command is read.
  void Serve() {
    int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t hello[12] = {};
    MutableByteView(hello, 12).PutU32(0, 12);
    MutableByteView(hello, 12).PutU32(4, 0x5100);
    send(c, hello, 12, MSG_NOSIGNAL);
    uint8_t cmd[12] = {};
    size_t got = 0;
    // TCP may deliver the command in pieces. If the client closes early, the missing bytes stay
    // zero and the test's comparison of code and length fails.
    while (got < 12) {
      ssize_t n = recv(c, cmd + got, 12 - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    uint32_t w0 = 0, w1 = 0;
    ByteView(cmd, 12).GetU32(0, w0);
    ByteView(cmd, 12).GetU32(4, w1);
    // Stored before the acknowledgement is sent, so a client that waits for the answer cannot exit
    // before the test can read both values.
    length_ = w0;
    code_ = w1;
    uint8_t ack[16] = {};
    MutableByteView(ack, 16).PutU32(0, 16);
    MutableByteView(ack, 16).PutU32(4, 0x5102);
    send(c, ack, 16, MSG_NOSIGNAL);
    close(c);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  // Atomic because Serve's thread writes them while the test's thread reads them without joining
  // first.
  std::atomic<uint32_t> code_{0};
  std::atomic<uint32_t> length_{0};
  std::thread thread_;
};

// The socket is closed again before the return, so that talfm can bind the port itself, or so that
// a connection to it finds no listener.
uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The extra text follows directly, so its settings belong to [environment] unless it opens a
// section of its own, as the replication case does. Each of its lines must bring its own line end.
std::string Config(uint16_t port, const std::string& extra = "") {
  return "[environment]\nFM_PORTNUM=" + std::to_string(port) + "\nFM_HOSTNAME=127.0.0.1\n" + extra;
}

TEST_F(CommandLine, ProgramNameAlonePrintsUsageAndExitsAtOnce) {
  RunResult r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nTALVANE FILE MANAGER COMMAND   Version "), std::string::npos);
  EXPECT_NE(r.out.find("\ntalfm [cfg name] -<options>\n\noptions:\n\n  b = Start Primary file manager in bypass mode\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  fa= Forced termination for all file managers (Primary/Secondary/Backup)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  u = Update Replication Information\n"), std::string::npos);
  // Tells this path from the two below, which show the same option list but wait three or four
  // seconds.
  EXPECT_LT(r.seconds, 2.0);
}

TEST_F(CommandLine, UnknownOptionPausesThreeSecondsAndBadFormFourSeconds) {
  RunResult unknown = Run({"-k"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("options:"), std::string::npos);
  // Only a lower limit, a little under the pause, so a slow machine cannot fail the test.
  EXPECT_GE(unknown.seconds, 2.9);
  // Two words without an option between them are a bad form, not an unknown option.
  RunResult badForm = Run({"one", "two"});
  EXPECT_EQ(badForm.status, 1);
  EXPECT_NE(badForm.out.find("options:"), std::string::npos);
  EXPECT_GE(badForm.seconds, 3.9);
}

TEST_F(CommandLine, ServiceOptionsOnlyPrint) {
  struct Case {
    const char* option;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"-i", 0, "\nFile Manager Service Install Initiated!\n"},
      {"-D", 1, "\nFile Manager Service Removal Initiated!\n"},
      {"-l", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunResult r = Run({c.option});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.text), std::string::npos);
  }
}

TEST_F(CommandLine, BannerIsLeftOutForTheThirdWordStartingWithL) {
  // The third word counts the program name: talfm, cfg, -l.
  RunResult r = Run({"cfg", "-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("TALVANE"), std::string::npos);
}

TEST_F(CommandLine, OverlongConfigurationNameIsRefused) {
  RunResult r = Run({std::string(300, 'c'), "-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("options:"), std::string::npos);
}

TEST_F(CommandLine, MissingPortNumberStopsStartup) {
  // The directory has no talfm.cfg and the environment is clean, so no source gives a port. The
  // message is about the port and not the file: a missing default configuration is no error, while
  // a missing named one is (see UnreadableConfigurationStopsStartup).
  RunResult r = Run({"-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nStartup error: Unable to find FM_PORTNUM parameter.\n"), std::string::npos);
  EXPECT_GE(r.seconds, 3.9);
}

TEST_F(CommandLine, ZeroPortInTheLow16BitsCountsAsMissing) {
  // 65536 is 0x10000, whose low 16 bits are 0. The run uses -t, so the check also holds for the
  // control client.
  WriteFile("talfm.cfg", "[environment]\nFM_PORTNUM=65536\n");
  RunResult r = Run({"-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Unable to find FM_PORTNUM"), std::string::npos);
}

TEST_F(CommandLine, MaxConnectionsOutOfRangeStopsStartup) {
  // The values next to both ends of the allowed range, and one that is no number.
  for (const char* value : {"0", "2501", "many"}) {
    SCOPED_TRACE(value);
    WriteFile("talfm.cfg", Config(FreePort(), std::string("FM_MAXCONNECTIONS=") + value + "\n"));
    RunResult r = Run({"-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("FM_MAXCONNECTIONS must be a number from 1 to 2500"), std::string::npos);
  }
}

TEST_F(CommandLine, ControlOptionsSendTheirCommands) {
  struct Case {
    const char* option;
    uint32_t code;
    const char* announcement;
  };
  // Capital letters work like small ones (-TA, -FX). A second letter with no meaning of its own is
  // passed over: -tz sends the same 0x5001 as -t.
  const Case cases[] = {
      {"-t", 0x5001, "\nFile Manager Termination Initiated!\n"},
      {"-TA", 0x501A, "\nFile Manager Termination Initiated!\n"},
      {"-tx", 0x501B, ""},
      {"-tz", 0x5001, ""},
      {"-f", 0x5004, "\nFile Manager Forced Termination Initiated!\n"},
      {"-fa", 0x501C, ""},
      {"-FX", 0x501D, ""},
      {"-q", 0x5012, "\nFile Manager Quit Termination Initiated!\n"},
      {"-qa", 0x501E, ""},
      {"-qx", 0x501F, ""},
      {"-p", 0x500C, "\nFile Manager Initiated!\n"},
      {"-c", 0x500D, "\nFile Manager Continue Initiated!\n"},
      {"-u", 0x5011, "\nFile Manager Replication Configuration Update!\n"},
      {"-z", 0x5013, "\nFile Manager Debug Information Saved to 'talfmdebug.txt'! (FM_DEBUGDATA required!)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    FakeServer server;
    WriteFile("talfm.cfg", Config(server.port()));
    RunResult r = Run({c.option});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.announcement), std::string::npos);
    EXPECT_EQ(server.code(), c.code);
    EXPECT_EQ(server.length(), 12u);
  }
}

TEST_F(CommandLine, ConfigurationNameRule) {
  struct Case {
    const char* word;
    const char* file;
  };
  // A word without an extension gets .cfg added; one that has an extension is used as it stands.
  // The port is written only in that file, so reaching the server proves that the right file was
  // read.
  const Case cases[] = {{"myserver", "myserver.cfg"}, {"my.conf", "my.conf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    FakeServer server;
    WriteFile(c.file, Config(server.port()));
    RunResult r = Run({c.word, "-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server.code(), 0x5001u);
  }
}

TEST_F(CommandLine, ControlClientWithoutServerFails) {
  // Nothing listens on this port, so the connection fails and the client has to report it with
  // status 1.
  WriteFile("talfm.cfg", Config(FreePort()));
  RunResult r = Run({"-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Unable to connect to talfm ("), std::string::npos);
}

TEST_F(CommandLine, PortFromTheEnvironmentWhenTheFileHasNone) {
  FakeServer server;
  RunResult r = Run({"-t"}, {"FM_PORTNUM=" + std::to_string(server.port()), "FM_HOSTNAME=127.0.0.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server.code(), 0x5001u);
}

TEST_F(CommandLine, BadPublicKeysStopStartup) {
  struct Case {
    const char* value;
    const char* reason;
  };
  // One row for each reason: a value of zero, 17 characters where 16 are allowed, and a G, which
  // is no hexadecimal digit.
  const Case cases[] = {
      {"0000", "Zero Key Value Not allowed!"},
      {"12345678901234567", "Key string limited to 16 characters!"},
      {"12G4", "Only Characters allowed are '1 to 9' and 'A to F'!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteFile("talfm.cfg", Config(FreePort(), std::string("FM_PUBLIC=") + c.value + "\n"));
    RunResult r = Run({"-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Invalid Encryption Key String for FM_PUBLIC!\n\r"), std::string::npos);
    EXPECT_NE(r.out.find(c.reason), std::string::npos);
  }
}

TEST_F(CommandLine, AamUpperTableMustHold256Bytes) {
  // One byte short of the full table. The relative name is looked up in the test directory,
  // talfm's working directory.
  WriteFile("upper.tbl", std::string(255, 'A'));
  WriteFile("talfm.cfg", Config(FreePort(), "KOB_AAMUPPER=upper.tbl\n"));
  RunResult r = Run({"-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nInvalid format for AAM Uppercase Translation file!\n"), std::string::npos);
  EXPECT_NE(r.out.find("Filename accessed:'upper.tbl'\n"), std::string::npos);
}

TEST_F(CommandLine, ServerStartsAndStopsOnTerminate) {
  uint16_t port = FreePort();
  // The key has 19 characters, three of them leading zeros, and is still accepted, so the limit of
  // 16 applies to what follows the leading zeros.
  WriteFile("talfm.cfg", Config(port, "FM_PUBLIC=000123456789ABCDEF0\nFM_LOGNAME=server.log\nFM_MAXCONNECTIONS=7\n"));
  RunResult server;
  // Run returns only when the program ends, so the server needs a thread of its own while this one
  // sends the stop command.
  std::thread runner([&] { server = Run({"-s"}); });
  RunResult stop;
  // Until the server listens, -t fails with status 1, so it is repeated, with 100 ms before each
  // of up to 50 attempts.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = Run({"-t"});
    if (stop.status == 0) break;
  }
  // The runner writes the server's result, so it may be read only after the join. The log is
  // complete by then too, with the counters and the END line checked below.
  runner.join();
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(server.status, 0);
  EXPECT_NE(server.out.find("\nFile Manager Startup Initiated!\n"), std::string::npos);
  EXPECT_NE(server.out.find("Public Logon is ENABLED!\n\r"), std::string::npos);
  EXPECT_NE(server.out.find("User   Logon is NOT USED!\n\r"), std::string::npos);
  EXPECT_NE(server.out.find("IP Filtering is NOT USED!\n\r"), std::string::npos);
  EXPECT_NE(server.out.find("File Manager Terminated\n"), std::string::npos);

  std::ifstream logFile(dir_ / "server.log", std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  for (const char* line : {"File Manager Version: '", "Ported Machine......: 'Linux Intel'", "Maximum connections : 7",
                           "Running in threading mode.", "Public Encryption USED without LOGON required!",
                           "IP Filtering is NOT USED!", "Send:Original Data....:", "Recv:Messages.........:",
                           "Isi Sector Writes.....:", "************************END*************************"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// A configuration that cannot be read stops the start-up with its path and the reason: a file that does not exist,
// and a directory in the place of the file.
TEST_F(CommandLine, UnreadableConfigurationStopsStartup) {
  // Linux opens a directory for reading without complaint and refuses only the read, so a program
  // that checked just the open would miss this case.
  fs::create_directory(dir_ / "folder.cfg");
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {{"missing.cfg", "No such file or directory"}, {"folder.cfg", "Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port comes from the environment, so a missing port cannot be what stops the start.
    RunResult r = Run({c.name, "-s"}, {"FM_PORTNUM=" + std::to_string(FreePort())});
    EXPECT_EQ(r.status, 1);
    std::string text = "\nStartup error: Unable to read configuration file '" + (dir_ / c.name).string() + "' (" +
                       c.reason + ").\n";
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    // The start ends before the point from which talfm reports its termination; the listener
    // failures in the next test come later and do print that line.
    EXPECT_EQ(r.out.find("File Manager Terminated"), std::string::npos);
  }
}

// Start-up failures of the listener end the program with status 1: the port is in use, and a replication type that
// the server does not know.
TEST_F(CommandLine, ListenerStartFailuresExitWithOne) {
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Stays open and listening until the end of the test, so that talfm's own bind to the same
  // address and port fails.
  ASSERT_EQ(0, listen(busy, 1));
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t busyPort = ntohs(a.sin_port);
  struct Case {
    const char* name;
    std::string config;
    const char* text;
  };
  // The second row uses a free port, so its failure can come only from the replication type.
  const Case cases[] = {
      {"port in use", Config(busyPort), "Unable to bind socket ("},
      {"unknown replication type", Config(FreePort()) + "[replication]\nTYPE=TERTIARY\n",
       "\nUnknown replication type: TERTIARY!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("talfm.cfg", c.config);
    RunResult r = Run({"-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("File Manager Terminated\n"), std::string::npos);
  }
  close(busy);
}

}  // namespace
}  // namespace talfm
