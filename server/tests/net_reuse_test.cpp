#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/net_util.h"

namespace talfm {
namespace {

// A listener that served a connection can be bound again at once on the same port (server restart).
TEST(CreateBoundSocket, ListeningPortCanBeBoundAgainAfterAConnection) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int probe = -1;
  ASSERT_EQ(CreateBoundSocket(probe, any), 0);
  socklen_t len = sizeof any;
  getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len);
  close(probe);

  int listener = -1;
  ASSERT_EQ(CreateBoundSocket(listener, any), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  close(served);  // the server side closes first and keeps the TIME_WAIT
  close(client);
  close(listener);

  int again = -1;
  EXPECT_EQ(CreateBoundSocket(again, any), 0);
  if (again >= 0) close(again);
}

}  // namespace
}  // namespace talfm
