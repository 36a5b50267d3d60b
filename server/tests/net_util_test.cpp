#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  int datagram = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int expected = datagram >= 0 || raw >= 0 ? 2 : 1;
  if (datagram >= 0) close(datagram);
  if (raw >= 0) close(raw);
  EXPECT_EQ(expected, PingHost("no-such-host.invalid"));
  EXPECT_EQ(before, OpenDescriptors());
}

// The echo test in a network namespace of its own (made by a child process and gone with it), with the loopback
// up or down, echo answers switched off, datagram ICMP sockets allowed to a group or not, and the privileges given
// up before the test (the raw socket kept from before the drop, or none).
struct PingCase {
  const char* name;
  bool loopbackUp;
  bool ignoreEcho;         // the namespace answers no echo request
  const char* groupRange;  // net.ipv4.ping_group_range, null: the namespace's default (none allowed)
  bool prepare;            // PingPrepare while still root
  bool drop;               // become the unprivileged user before the test
  int expected;
  bool expectEperm;
};

bool WriteProc(const char* path, const char* text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  bool ok = std::fputs(text, f) >= 0;
  return std::fclose(f) == 0 && ok;
}

bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  close(s);
  return ok;
}

// The child's exit code: the result, plus 100 when errno was EPERM; 255 when the namespace could not be made.
int PingInNamespace(const PingCase& c) {
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(255);
    if (c.loopbackUp && !LoopbackUp()) _exit(254);
    if (c.ignoreEcho && !WriteProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1")) _exit(253);
    if (c.groupRange && !WriteProc("/proc/sys/net/ipv4/ping_group_range", c.groupRange)) _exit(252);
    if (c.prepare) PingPrepare();
    if (c.drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(251);
    errno = 0;
    int r = PingHost("127.0.0.1");
    _exit(r + (errno == EPERM ? 100 : 0));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(NetUtil, PingInANamespaceOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const PingCase cases[] = {
      {"loopback answers (raw socket of its own)", true, false, nullptr, false, false, 0, false},
      {"datagram socket allowed to the dropped user", true, false, "65534 65534", false, true, 0, false},
      {"raw socket kept from before the drop", true, false, nullptr, true, true, 0, false},
      {"neither socket after the drop", true, false, nullptr, false, true, 1, true},
      {"no route: loopback down", false, false, nullptr, false, false, 3, false},
      // A raw socket also sees the request itself on the loopback: that is no answer.
      {"raw socket, echo answers off", true, true, nullptr, false, false, 5, false},
      {"datagram socket, echo answers off", true, true, "0 0", false, false, 5, false},
  };
  for (const PingCase& c : cases) {
    int code = PingInNamespace(c);
    if (code == 255) GTEST_SKIP() << "cannot make a network namespace here";
    ASSERT_LT(code, 250) << c.name << ": the namespace could not be set up (" << code << ")";
    EXPECT_EQ(c.expected, code % 100) << c.name;
    if (c.expectEperm) EXPECT_GE(code, 100) << c.name << ": errno is not EPERM";
  }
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
