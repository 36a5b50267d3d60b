// The key-value server beside the request benchmark: the same client counts and the same shape of work, over plain
// loopback sockets speaking its wire protocol (RESP), one blocking client per thread like the request benchmark's.
//   get/set 80/20: 1, 8 and 64 clients, each request a GET of one of 1000 stored 64-byte values or (one in five) a
//                  SET of a new key of its own; the clock starts once every client has connected.
//   connect + ping: 64, 256 and 1000 clients connecting at once and each getting its PONG, with the wall time until
//                  the last is served and the server's resident memory per connection (when its pid is given).
// The server must already listen on 127.0.0.1 at the port.
//
//   talfm_redis_peer port [seconds per run] [server pid]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <optional>

#include "bench/bench_util.h"

using namespace talfm::bench;

namespace {

constexpr int kStoredKeys = 1000;
constexpr size_t kValueLength = 64;

class Client {
 public:
  ~Client() { Close(); }

  bool Connect(uint16_t port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    used_ = filled_ = 0;
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends one command (its words as a RESP array) and reads one reply; the reply's first line, or nothing when the
  // connection failed. A bulk reply's body is read and dropped.
  std::optional<std::string> Command(std::initializer_list<std::string_view> words) {
    std::string m(1, '*');
    m += std::to_string(words.size());
    m += "\r\n";
    for (std::string_view w : words) {
      m += '$';
      m += std::to_string(w.size());
      m += "\r\n";
      m += w;
      m += "\r\n";
    }
    for (size_t sent = 0; sent < m.size();) {
      ssize_t n = ::send(fd_, m.data() + sent, m.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    std::optional<std::string> line = ReadLine();
    if (line && !line->empty() && (*line)[0] == '$') {
      long length = std::atol(line->c_str() + 1);
      if (length >= 0 && !Skip(static_cast<size_t>(length) + 2)) return std::nullopt;
    }
    return line;
  }

 private:
  bool Fill() {
    if (used_ == filled_) used_ = filled_ = 0;
    if (filled_ == sizeof buffer_) {
      std::memmove(buffer_, buffer_ + used_, filled_ - used_);
      filled_ -= used_;
      used_ = 0;
    }
    ssize_t n = ::recv(fd_, buffer_ + filled_, sizeof buffer_ - filled_, 0);
    if (n <= 0) return false;
    filled_ += static_cast<size_t>(n);
    return true;
  }

  std::optional<std::string> ReadLine() {
    for (;;) {
      for (size_t i = used_; i + 1 < filled_; ++i) {
        if (buffer_[i] == '\r' && buffer_[i + 1] == '\n') {
          std::string line(buffer_ + used_, i - used_);
          used_ = i + 2;
          return line;
        }
      }
      if (filled_ - used_ >= sizeof buffer_) return std::nullopt;  // a line longer than the buffer
      if (!Fill()) return std::nullopt;
    }
  }

  bool Skip(size_t count) {
    while (count > 0) {
      if (used_ == filled_ && !Fill()) return false;
      size_t n = std::min(count, filled_ - used_);
      used_ += n;
      count -= n;
    }
    return true;
  }

  int fd_ = -1;
  char buffer_[4096];
  size_t used_ = 0, filled_ = 0;
};

void RunClient(uint16_t port, int index, double seconds, std::barrier<>& ready, ClientResult& out) {
  Client c;
  bool ok = WithRetry([&] { return c.Connect(port); });
  ready.arrive_and_wait();
  if (!ok) {
    ++out.failures;
    return;
  }
  std::mt19937 random(static_cast<uint32_t>(index) * 7919u + 1);
  const std::string value(kValueLength, 'v');
  uint32_t written = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    bool write = random() % 5 == 0;
    std::string k = write ? WriterKey(index, written++) : StoredKey(random() % kStoredKeys);
    auto start = std::chrono::steady_clock::now();
    std::optional<std::string> r = write ? c.Command({"SET", k, value}) : c.Command({"GET", k});
    auto stop = std::chrono::steady_clock::now();
    if (!r || r->empty() || (*r)[0] == '-' || *r == "$-1") {
      ++out.failures;
      if (!r) return;
      continue;
    }
    ++out.requests;
    out.latenciesUs.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s port [seconds per run] [server pid]\n", argv[0]);
    return 2;
  }
  RaiseFileLimit();
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  const pid_t server = argc > 3 ? static_cast<pid_t>(std::atol(argv[3])) : 0;

  {
    Client c;
    if (!c.Connect(port)) {
      std::fprintf(stderr, "no server on 127.0.0.1:%u\n", port);
      return 1;
    }
    const std::string value(kValueLength, 'A');
    for (uint32_t i = 0; i < kStoredKeys; ++i) {
      auto r = c.Command({"SET", StoredKey(i), value});
      if (!r || *r != "+OK") {
        std::fprintf(stderr, "the stored keys could not be set\n");
        return 1;
      }
    }
  }

  PrintRequestHeader();
  for (int clients : {1, 8, 64}) {
    RunRequests("get/set 80/20", clients, seconds,
                [&](int i, std::barrier<>& ready, ClientResult& out) { RunClient(port, i, seconds, ready, out); });
  }
  PrintStormHeader();
  for (int clients : {64, 256, 1000}) {
    RunStorm<Client>(
        "connect + ping", clients, server,
        [&](Client& c) {
          if (!WithRetry([&] { return c.Connect(port); })) return false;
          std::optional<std::string> r = c.Command({"PING"});
          return r && *r == "+PONG";
        },
        [](Client& c) { c.Close(); });
  }
  return 0;
}
