// Client side of the talfm wire protocol for end-to-end tests, and a talfm server process started by a test.
//
// TestServer writes a configuration into a fresh directory, starts the real talfm on a free loopback port (its test
// build, whose pauses are short) and stops it again. TestClient speaks the client side: greeting, start message,
// hello, logon (compression, keepalive, user key), requests and replies, each frame compressed (LZO1X-1) and
// enciphered (Square, connection key) the way the server expects. Everything is header-only so that the tests of
// every folder can use it; the cipher and key material are the independent ones of security_files.h.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/square_cipher.h"
#include "server/tests/support/security_files.h"

namespace talfm::testing_support {

// --- Little helpers over byte vectors ---

inline void PutU32(std::vector<uint8_t>& m, size_t at, uint32_t v, bool swap = false) {
  if (m.size() < at + 4) m.resize(at + 4);
  for (int b = 0; b < 4; ++b) m[at + b] = static_cast<uint8_t>(v >> (8 * (swap ? 3 - b : b)));
}
inline uint32_t GetU32(const std::vector<uint8_t>& m, size_t at, bool swap = false) {
  if (m.size() < at + 4) return 0;
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= uint32_t(m[at + b]) << (8 * (swap ? 3 - b : b));
  return v;
}
inline std::string GetText(const std::vector<uint8_t>& m, size_t at, size_t max) {
  if (at >= m.size()) return {};
  max = std::min(max, m.size() - at);
  const char* p = reinterpret_cast<const char*>(m.data() + at);
  return std::string(p, strnlen(p, max));
}

// A message {length, code, tag 0, word3} of the given length (the rest zero).
inline std::vector<uint8_t> Message(uint32_t length, uint32_t code, uint32_t word3 = 0) {
  std::vector<uint8_t> m(length, 0);
  PutU32(m, 0, length);
  PutU32(m, 4, code);
  if (length >= 16) PutU32(m, 12, word3);
  return m;
}

constexpr uint32_t kCodeOk = 0x5100;
constexpr uint32_t kCodeError = 0x5101;
constexpr uint32_t kCodeShutdownAck = 0x5102;
constexpr uint32_t kCodeHello = 0x5103;
constexpr uint32_t kCodeStartChild = 0x5002;
constexpr uint32_t kCodeLogoff = 0x5003;
constexpr uint32_t kCodeLogon = 0x5007;

// Logon flags of the client.
constexpr uint32_t kLogonCompression = 0x4;
constexpr uint32_t kLogonRuntime = 0x80;
constexpr uint32_t kLogonKeepalive = 0x1000;

// --- Cipher of one direction-independent key set ---

struct CipherKeys {
  bool on = false;
  SquareRoundKeys enc{}, dec{};
  uint16_t tailKey = 0;

  void Load(uint64_t first, uint64_t second) {
    uint8_t block[16];
    KeyBlock(first, second, block);
    SquareExpandKey(block, enc, dec);
    tailKey = static_cast<uint16_t>(enc.key[0][12] | (enc.key[0][13] << 8));
    on = true;
  }
  void Encipher(uint8_t* p, size_t n) const {
    if (on && n) SqEncryptBuffer(p, enc, n / 16, n % 16, tailKey);
  }
  void Decipher(uint8_t* p, size_t n) const {
    if (on && n) SqDecryptBuffer(p, dec, n / 16, n % 16, tailKey);
  }
};

// --- Options of a session ---

struct LogonOptions {
  uint32_t flags = kLogonRuntime;
  uint64_t userKey = 0;
  std::string computerName = "testhost";
  std::string userName = "tester";
  bool compression = false;  // adds kLogonCompression to flags
  bool keepalive = false;    // adds kLogonKeepalive
};

struct Hello {
  uint32_t version = 0, word4 = 0, flags = 0, keepalive = 0, taskId = 0, startTime = 0;
};

// Fields of a MsgError reply.
struct ErrorReply {
  uint32_t result = 0, errnoValue = 0, reason = 0;
  std::string text, fileText;
};
inline ErrorReply ParseError(const std::vector<uint8_t>& m) {
  ErrorReply e;
  e.result = GetU32(m, 12);
  e.errnoValue = e.reason = GetU32(m, 16);
  e.text = GetText(m, 20, 33);
  e.fileText = GetText(m, 53, 300);
  return e;
}

// --- The client ---

class TestClient {
 public:
  TestClient() = default;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() { Close(); }

  // Connects to 127.0.0.1:port (or address); false on failure.
  // Connects to the address and port; with source, from that local address (127.0.0.2 plays a foreign host).
  bool Connect(uint16_t port, const char* address = "127.0.0.1", const char* source = nullptr) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = inet_addr(source);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        Close();
        return false;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    keys_ = CipherKeys{};
    compression_ = false;
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Receives the listener's 12-byte greeting (plain).
  bool ReadGreeting() {
    auto m = Receive();
    return m && GetU32(*m, 0) == 12 && GetU32(*m, 4) == kCodeOk;
  }

  // The 60-byte start message: client version in word 3, newest version in word 4.
  static std::vector<uint8_t> StartMessage(uint32_t version = 9106, uint32_t newest = 9106, uint32_t length = 60) {
    std::vector<uint8_t> m = Message(length, kCodeStartChild, version);
    if (length >= 20) PutU32(m, 16, newest);
    m.resize(length);
    return m;
  }

  // Greeting, start message and hello. After the hello the connection key is on.
  std::optional<Hello> Start(uint32_t version = 9106, uint64_t publicFirst = kClientPublicFirst) {
    if (!ReadGreeting()) return std::nullopt;
    if (!SendPlain(StartMessage(version))) return std::nullopt;
    auto m = Receive();
    if (!m || GetU32(*m, 4) != kCodeHello || GetU32(*m, 0) != 68) return std::nullopt;
    Hello h;
    h.version = GetU32(*m, 12);
    h.word4 = GetU32(*m, 16);
    h.flags = GetU32(*m, 20);
    h.keepalive = GetU32(*m, 24);
    h.taskId = GetU32(*m, 28);
    h.startTime = GetU32(*m, 32);
    keys_.Load(publicFirst, kClientPublicSecond);
    return h;
  }

  // The logon request of the options.
  static std::vector<uint8_t> LogonMessage(const LogonOptions& o) {
    uint32_t flags = o.flags | (o.compression ? kLogonCompression : 0) | (o.keepalive ? kLogonKeepalive : 0);
    std::vector<uint8_t> m = Message(100, kCodeLogon, flags);
    PutU32(m, 16, static_cast<uint32_t>(o.userKey >> 32));
    PutU32(m, 20, static_cast<uint32_t>(o.userKey));
    PutU32(m, 24, static_cast<uint32_t>(o.computerName.size()));
    PutU32(m, 28, static_cast<uint32_t>(o.userName.size()));
    m.insert(m.end(), o.computerName.begin(), o.computerName.end());
    m.insert(m.end(), o.userName.begin(), o.userName.end());
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return m;
  }

  // Sends the logon and returns the reply. A passed logon with a user key switches to the user key, and with
  // compression on the client compresses its requests too.
  std::optional<std::vector<uint8_t>> Logon(const LogonOptions& o) {
    if (!Send(LogonMessage(o))) return std::nullopt;
    auto reply = Receive();
    if (reply && GetU32(*reply, 4) == kCodeOk) {
      if (o.userKey) keys_.Load(o.userKey, kUserSecond);
      compression_ = o.compression;
    }
    return reply;
  }

  // Start and logon; true when both succeeded.
  bool Open(uint16_t port, const LogonOptions& o = LogonOptions{}) {
    if (!Connect(port) || !Start()) return false;
    auto reply = Logon(o);
    return reply && GetU32(*reply, 4) == kCodeOk;
  }

  // One request and its reply.
  std::optional<std::vector<uint8_t>> Request(const std::vector<uint8_t>& message) {
    if (!Send(message)) return std::nullopt;
    return Receive();
  }

  // Sends a message as a frame: compressed when compression is on and it saves, enciphered when the key is on.
  bool Send(std::vector<uint8_t> m) {
    PutU32(m, 0, static_cast<uint32_t>(m.size()) | (GetU32(m, 0) & 0xFF000000u));
    std::vector<uint8_t> frame = m;
    if (compression_ && m.size() > 16) {
      std::vector<uint8_t> out(m.size() + m.size() / 16 + 64 + 3 + 8);
      std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
      lzo_uint packed = 0;
      if (lzo1x_1_compress(m.data() + 4, m.size() - 4, out.data() + 8, &packed, work.data()) == LZO_E_OK &&
          packed + 8 < m.size()) {
        out.resize(packed + 8);
        PutU32(out, 0, 0x10000000u | static_cast<uint32_t>(packed + 8));
        PutU32(out, 4, static_cast<uint32_t>(m.size()));
        frame = out;
      }
    }
    keys_.Encipher(frame.data() + 4, frame.size() - 4);
    return SendRaw(frame);
  }

  // Sends bytes as they are.
  bool SendPlain(const std::vector<uint8_t>& m) { return SendRaw(m); }
  bool SendRaw(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Receives one frame (within timeoutMs) and returns the message: deciphered, decompressed, word 0 = its length.
  std::optional<std::vector<uint8_t>> Receive(int timeoutMs = 10000) {
    std::vector<uint8_t> head(4);
    if (!ReadExactly(head.data(), 4, timeoutMs)) return std::nullopt;
    uint32_t word0 = GetU32(head, 0);
    uint32_t length = word0 & 0xFFFFFF;
    if (length < 4) return std::nullopt;
    std::vector<uint8_t> frame(length);
    std::memcpy(frame.data(), head.data(), 4);
    if (!ReadExactly(frame.data() + 4, length - 4, timeoutMs)) return std::nullopt;
    keys_.Decipher(frame.data() + 4, length - 4);
    lastFrameCompressed_ = (word0 & 0x10000000u) != 0;
    if (!lastFrameCompressed_) {
      PutU32(frame, 0, length);
      return frame;
    }
    uint32_t n = GetU32(frame, 4);
    std::vector<uint8_t> m(std::max<uint32_t>(n, 8));
    lzo_uint out = m.size() - 4;
    if (lzo1x_decompress_safe(frame.data() + 8, length - 8, m.data() + 4, &out, nullptr) != LZO_E_OK)
      return std::nullopt;
    m.resize(out + 4);
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return m;
  }
  bool LastFrameCompressed() const { return lastFrameCompressed_; }

  // True when the server closed the connection (end of file or reset) within timeoutMs.
  bool WaitClosed(int timeoutMs = 5000) {
    uint8_t byte;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n <= 0) return true;
    }
  }

  // Logoff and its MsgOk.
  // Logs off and waits until the child has ended its side: by then it has closed every file the client left open.
  bool Logoff() {
    auto reply = Request(Message(12, kCodeLogoff));
    if (!reply || GetU32(*reply, 4) != kCodeOk) return false;
    WaitClosed(5000);
    return true;
  }

  void SetCompression(bool on) { compression_ = on; }

 private:
  bool ReadExactly(uint8_t* p, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, timeoutMs) <= 0) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  CipherKeys keys_;
  bool compression_ = false;
  bool lastFrameCompressed_ = false;
};

// --- A talfm server process ---

inline uint16_t FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class TestServer {
 public:
#ifdef TALFM_BINARY
  explicit TestServer(std::string binary = TALFM_BINARY) : binary_(std::move(binary)) { MakeDir(); }
#else
  explicit TestServer(std::string binary) : binary_(std::move(binary)) { MakeDir(); }
#endif
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    Kill();
    std::filesystem::remove_all(dir_);
  }

  const std::filesystem::path& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  // The option of the next starts: -s unless set (-b starts with replication bypassed).
  void SetStartOption(std::string option) { startOption_ = std::move(option); }
  pid_t pid() const { return pid_; }

  // Words put before the program on its command line (the first a full path), e.g. {"/usr/sbin/ip", "netns",
  // "exec", "NAME"} to run the server inside a network namespace. None by default.
  void SetCommandPrefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Starts talfm -s with [environment] FM_PORTNUM, FM_HOSTNAME=127.0.0.1, FM_LOGNAME=server.log and the extra
  // lines; waits until it greets. False when it did not come up. A configName other than talfm.cfg (a path
  // relative to the server's directory) is written there and named on the command line.
  bool Start(const std::string& extraEnvironment = "", const std::string& extraSections = "",
             const std::string& configName = "talfm.cfg") {
    // A free port can be taken by a neighbouring test between its choice and the server's bind: the server then
    // ends, or another test's server answers the probe. Either way this start is made again on another port.
    for (int start = 0; start < 5; ++start) {
      int result = StartOnce(extraEnvironment, extraSections, configName);
      if (result >= 0) return result == 1;
    }
    return false;
  }

  // The listener's own line of a bind that failed (the port was taken meanwhile).
  bool LostItsPort() const {
    std::istringstream lines(Output());
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind("Unable to bind socket (", 0) == 0) return true;
    return false;
  }

  // The port of a listening socket that this server's process holds (in its own network namespace): false when the
  // port's listener belongs to another process.
  bool HoldsListener() const {
    if (pid_ <= 0) return false;
    std::ifstream table("/proc/" + std::to_string(pid_) + "/net/tcp");
    std::string line, inode;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port_));
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node))
        continue;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) inode = node;
    }
    if (inode.empty()) return false;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(entry.path(), linkError).string() == target) return true;
    }
    return false;
  }

  // One start: 1 up and listening, 0 it did not come up, -1 it lost its port to another process.
  int StartOnce(const std::string& extraEnvironment, const std::string& extraSections,
                const std::string& configName) {
    port_ = FreeLoopbackPort();
    Write(configName, "[environment]\nFM_PORTNUM=" + std::to_string(port_) +
                          "\nFM_HOSTNAME=127.0.0.1\nFM_LOGNAME=server.log\n" + extraEnvironment + extraSections);
    std::vector<std::string> words = prefix_;
    words.push_back(binary_);
    if (configName != "talfm.cfg") words.push_back(configName);
    words.push_back(startOption_);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int out = ::open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir_.c_str()) != 0) _exit(99);
      std::string path = "PATH=/usr/bin:/bin";
      // A test that gives the server a temporary directory of its own sets TMPDIR; nothing else passes.
      const char* tmp = getenv("TMPDIR");
      std::string tmpdir = tmp ? std::string("TMPDIR=") + tmp : std::string();
      char* envp[] = {path.data(), tmp ? tmpdir.data() : nullptr, nullptr};
      execve(argv[0], argv.data(), envp);
      _exit(98);
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
      TestClient probe;
      if (probe.Connect(port_) && probe.ReadGreeting()) {
        if (!HoldsListener()) {
          // Another process's server answered on this port.
          Kill();
          return -1;
        }
        // An unknown command: refused and closed, nothing else happens.
        probe.SendPlain(Message(12, 0x7777));
        probe.WaitClosed(2000);
        return 1;
      }
      if (Exited()) return LostItsPort() ? -1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
  }

  // Sends one control command from this host and returns the answer (nothing when the server gave none).
  std::optional<std::vector<uint8_t>> Command(uint32_t code, uint32_t length = 12, const char* source = nullptr) {
    TestClient c;
    if (!c.Connect(port_, "127.0.0.1", source) || !c.ReadGreeting()) return std::nullopt;
    if (!c.SendPlain(Message(length, code))) return std::nullopt;
    return c.Receive(5000);
  }

  // Waits for the process to end; its exit status, or -1 when it did not end in time.
  int Wait(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  // Force and wait; a server that does not end is killed.
  void Stop() {
    if (pid_ <= 0) return;
    Command(0x5004);
    if (Wait(15000) < 0) Kill();
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The server log's text (lines of 80 characters; a long text continues on the next line).
  std::string Log() const { return ReadFile("server.log"); }
  std::string Output() const { return ReadFile("stdout.txt"); }

  // Waits until the server log contains text.
  bool WaitForLog(const std::string& text, int timeoutMs = 5000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  void MakeDir() {
    char pattern[] = "/tmp/talfm-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  std::string ReadFile(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string binary_;
  std::string startOption_ = "-s";
  std::vector<std::string> prefix_;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace talfm::testing_support
