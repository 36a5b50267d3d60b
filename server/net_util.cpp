#include "server/net_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "fileio/bytes.h"

namespace talfm {

namespace {

// First IPv4 address of a name, through the resolver (thread-safe form of the name look-up).
bool LookUpName(const char* name, in_addr& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return false;
  bool found = false;
  for (addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

constexpr size_t kEchoSize = 48;
constexpr size_t kEchoReplyRoom = 324;
constexpr int kEchoWaitMs = 5000;

}  // namespace

int MakeSockAddr(sockaddr_in& address, const char* hostText, const char* portText, uint16_t defaultPort) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  long port = portText ? std::atol(portText) : defaultPort;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!hostText || !*hostText) return 0;
  in_addr_t dotted = inet_addr(hostText);
  if (dotted != INADDR_NONE) {
    address.sin_addr.s_addr = dotted;
    return 0;
  }
  in_addr found{};
  if (!LookUpName(hostText, found)) return 3;
  address.sin_addr = found;
  return 0;
}

int CreateBoundSocket(int& socketOut, const sockaddr_in& address) {
  socketOut = -1;
  int s = ::socket(address.sin_family, SOCK_STREAM, 0);
  if (s < 0) return 1;
  // A server that restarts on its port must not wait for the old connections' TIME_WAIT to run out.
  if (address.sin_port != 0) {
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int saved = errno;
    ::close(s);
    errno = saved;
    return 2;
  }
  socketOut = s;
  return 0;
}

uint16_t InetChecksum(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8;
  if (i < length) sum += bytes[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

namespace {

// The raw ICMP socket kept for the echo test when datagram ICMP sockets are not allowed to this process; opened by
// PingPrepare before the privileges are given up. The mutex keeps two echo tests from taking each other's answers.
std::mutex g_pingMutex;
int g_keptRawSocket = -1;

int OpenDatagramPing() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP); }
int OpenRawPing() { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }

// True when the packet is the echo answer to request n: from a datagram socket the ICMP message alone (the kernel
// chose the identifier), from a raw socket the IP packet with the answering address and our identifier.
bool IsEchoAnswer(const uint8_t* packet, size_t length, bool datagram, const in_addr& target, uint16_t n) {
  size_t offset = 0;
  if (!datagram) {
    if (length < 20) return false;
    offset = size_t(packet[0] & 0x0F) * 4;
    in_addr source{};
    std::memcpy(&source, packet + 12, sizeof source);
    if (offset < 20 || source.s_addr != target.s_addr) return false;
  }
  ByteView view(packet, length);
  uint8_t type = 0xFF;
  uint16_t identifier = 0, sequence = 0;
  if (!view.GetU8(offset, type) || !view.GetU16(offset + 4, identifier) || !view.GetU16(offset + 6, sequence))
    return false;
  if (type != ICMP_ECHOREPLY || ntohs(sequence) != n) return false;
  return datagram || ntohs(identifier) == n;
}

}  // namespace

int PingPrepare() {
  std::lock_guard<std::mutex> lock(g_pingMutex);
  if (g_keptRawSocket >= 0) return 0;
  if (int s = OpenDatagramPing(); s >= 0) {
    ::close(s);
    return 0;
  }
  g_keptRawSocket = OpenRawPing();
  return g_keptRawSocket >= 0 ? 0 : 1;
}

void PingRelease() {
  std::lock_guard<std::mutex> lock(g_pingMutex);
  if (g_keptRawSocket >= 0) ::close(g_keptRawSocket);
  g_keptRawSocket = -1;
}

int PingHost(const char* hostName) {
  std::lock_guard<std::mutex> lock(g_pingMutex);
  bool datagram = true, kept = false;
  int s = OpenDatagramPing();
  if (s < 0 && g_keptRawSocket >= 0) {
    s = g_keptRawSocket;
    datagram = false;
    kept = true;
  }
  if (s < 0) {
    // errno stays as the raw socket's refusal left it (EPERM without the privilege).
    s = OpenRawPing();
    datagram = false;
    if (s < 0) return 1;
  }
  auto release = [&] {
    int saved = errno;
    if (!kept) ::close(s);
    errno = saved;
  };
  in_addr target{};
  if (!hostName || !LookUpName(hostName, target)) {
    release();
    return 2;
  }
  // Answers left on a kept socket by an earlier test that gave up are not this test's.
  if (kept) {
    uint8_t stale[kEchoReplyRoom];
    while (::recv(s, stale, sizeof stale, MSG_DONTWAIT) > 0) {
    }
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = target;
  int result = 0;
  for (uint16_t n = 1; n <= 4 && result == 0; ++n) {
    uint8_t packet[kEchoSize] = {};
    MutableByteView view(packet, sizeof packet);
    view.PutU8(0, ICMP_ECHO);
    view.PutU8(1, 0);
    // Identifier and sequence number in network order, as the receiver reads them.
    view.PutU16(4, htons(n));
    view.PutU16(6, htons(n));
    view.PutU32(12, static_cast<uint32_t>(std::clock()));
    for (size_t i = 16; i < kEchoSize; ++i) packet[i] = static_cast<uint8_t>(0x20 + (i - 16));
    // The checksum is a sum of the packet's 16-bit units in memory order and is stored as it came out.
    view.PutU16(2, InetChecksum(packet, sizeof packet));
    if (::sendto(s, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
      result = 3;
      break;
    }
    // A raw socket sees every ICMP packet of the host (also our own request on the loopback): only the answer to
    // this request counts, within the 5 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEchoWaitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = 5;
        break;
      }
      pollfd p{s, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        result = 4;
        break;
      }
      if (ready == 0) {
        result = 5;
        break;
      }
      uint8_t reply[kEchoReplyRoom];
      ssize_t got = ::recv(s, reply, sizeof reply, 0);
      if (got < 0) {
        result = 6;
        break;
      }
      if (IsEchoAnswer(reply, static_cast<size_t>(got), datagram, target, n)) break;
    }
  }
  release();
  return result;
}

int DropSetUid() {
  uid_t real = getuid();
  if (geteuid() != 0) {
    // Real, effective and saved user all become the real user, so the privilege cannot be taken back.
    if (setresuid(real, real, real) != 0 || geteuid() != real) return -1;
    return 0;
  }
  if (setuid(real) != 0 || geteuid() != real) return -2;
  return 0;
}

int GetErrno() { return errno; }
int SetErrno(int value) {
  errno = value;
  return 0;
}

const char* SocketErrorText(int) { return " "; }

uint32_t PeerAddressWord(int socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
    return 0xFFFFFFFFu;
  return peer.sin_addr.s_addr;
}

std::string PeerAddressText(int socket) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char text[INET_ADDRSTRLEN] = "";
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET)
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

bool PeerIsOwnHost(int socket) {
  sockaddr_in peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || peer.sin_family != AF_INET)
    return false;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET &&
      local.sin_addr.s_addr == peer.sin_addr.s_addr)
    return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* entry = list; entry && !own; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == peer.sin_addr.s_addr;
  }
  freeifaddrs(list);
  return own;
}

}  // namespace talfm
