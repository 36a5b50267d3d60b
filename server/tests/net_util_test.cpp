#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/net_util.h"

namespace talfm {
namespace {

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(NetUtil, MakeSockAddr) {
  sockaddr_in a{};
  EXPECT_EQ(0, MakeSockAddr(a, "", nullptr, 3003));
  EXPECT_EQ(AF_INET, a.sin_family);
  EXPECT_EQ(htonl(INADDR_ANY), a.sin_addr.s_addr);
  EXPECT_EQ(htons(3003), a.sin_port);

  EXPECT_EQ(0, MakeSockAddr(a, nullptr, "0", 3003));
  EXPECT_EQ(0, a.sin_port);

  EXPECT_EQ(0, MakeSockAddr(a, "10.1.2.3", "4444", 3003));
  EXPECT_EQ(htonl(0x0A010203), a.sin_addr.s_addr);
  EXPECT_EQ(htons(4444), a.sin_port);

  EXPECT_EQ(0, MakeSockAddr(a, "localhost", nullptr, 1));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), a.sin_addr.s_addr);

  EXPECT_EQ(3, MakeSockAddr(a, "no-such-host.invalid", "7", 1));
  EXPECT_EQ(htonl(INADDR_ANY), a.sin_addr.s_addr);
  EXPECT_EQ(htons(7), a.sin_port);
}

TEST(NetUtil, CreateBoundSocketOnLoopback) {
  sockaddr_in a{};
  ASSERT_EQ(0, MakeSockAddr(a, "127.0.0.1", "0", 0));
  int s = -1;
  ASSERT_EQ(0, CreateBoundSocket(s, a));
  ASSERT_GE(s, 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &len));
  EXPECT_NE(0, a.sin_port);
  ASSERT_EQ(0, listen(s, 1));

  // The same port again: bind fails, the socket is closed, errno is the bind's.
  int before = OpenDescriptors();
  int t = 5;
  EXPECT_EQ(2, CreateBoundSocket(t, a));
  EXPECT_EQ(EADDRINUSE, errno);
  EXPECT_EQ(-1, t);
  EXPECT_EQ(before, OpenDescriptors());
  close(s);
}

TEST(NetUtil, InetChecksum) {
  // RFC 1071 example: the sum of the 16-bit units is 0xDDF2 read in network order.
  uint8_t data[10] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7, 0, 0};
  uint16_t sum = InetChecksum(data, 8);
  std::memcpy(data + 8, &sum, 2);
  EXPECT_EQ(0x22, data[8]);
  EXPECT_EQ(0x0D, data[9]);
  EXPECT_EQ(0, InetChecksum(data, 10));
  // An odd last byte counts as a unit with a zero high byte.
  uint8_t odd[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(static_cast<uint16_t>(~(0x0201 + 0x0003)), InetChecksum(odd, 3));
}

TEST(NetUtil, PingOfAnUnresolvedNameLeavesNoSocket) {
  int before = OpenDescriptors();
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int expected = raw >= 0 ? 2 : 1;
  if (raw >= 0) close(raw);
  EXPECT_EQ(expected, PingHost("no-such-host.invalid"));
  EXPECT_EQ(before, OpenDescriptors());
}

TEST(NetUtil, DropSetUidKeepsTheRealUser) {
  uid_t real = getuid();
  EXPECT_EQ(0, DropSetUid());
  EXPECT_EQ(real, geteuid());
  EXPECT_EQ(real, getuid());
}

TEST(NetUtil, ErrnoAndErrorText) {
  EXPECT_EQ(0, SetErrno(EPIPE));
  EXPECT_EQ(EPIPE, GetErrno());
  EXPECT_STREQ(" ", SocketErrorText(111));
}

}  // namespace
}  // namespace talfm
