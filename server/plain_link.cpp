/*
 * Builds IPv4 addresses and moves length-prefixed frames over stream sockets. The first word of a
 * frame counts the whole frame, itself included, so the sender fills it from its buffer size and
 * the receiver reads it before the rest. Nothing is kept between calls, and a failed transfer
 * leaves the socket open for the caller.
 */
#include "server/plain_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio/bytes.h"

namespace talfm {

bool ResolveAddress(const char* host, uint16_t port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (!host || !*host) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (inet_pton(AF_INET, host, &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

bool SendAll(int socket, const uint8_t* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would by default end the process.
    ssize_t n = send(socket, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SendShortFrame(int socket, uint32_t length, uint32_t code, uint32_t word3, uint32_t word4) {
  std::vector<uint8_t> frame(length < 12 ? 12 : length, 0);
  MutableByteView w(frame.data(), frame.size());
  w.PutU32(0, static_cast<uint32_t>(frame.size()));
  w.PutU32(4, code);
  w.PutU32(12, word3);
  w.PutU32(16, word4);
  return SendAll(socket, frame.data(), frame.size());
}

std::vector<uint8_t> ReceiveFrame(int socket, size_t limit, int seconds) {
  std::vector<uint8_t> frame;
  size_t want = 4;
  uint8_t chunk[4096];
  while (frame.size() < want) {
    pollfd p{socket, POLLIN, 0};
    int ready = poll(&p, 1, seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return {};
    }
    // Asking for no more than this frame still lacks leaves the bytes of a following frame in the
    // socket.
    size_t room = want - frame.size();
    ssize_t n = recv(socket, chunk, room < sizeof chunk ? room : sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ECONNRESET;
      return {};
    }
    frame.insert(frame.end(), chunk, chunk + n);
    if (want == 4 && frame.size() >= 4) {
      uint32_t word0 = 0;
      ByteView(frame.data(), frame.size()).GetU32(0, word0);
      // A first word of 0x01000010 gives 16, so 12 more bytes are read; below 4 the frame could
      // not hold its own length word.
      want = word0 & 0xFFFFFF;
      if (want < 4 || want > limit) {
        errno = EMSGSIZE;
        return {};
      }
    }
  }
  return frame;
}

}  // namespace talfm
