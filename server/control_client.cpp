// Control client: sends one command to the server that runs on FM_HOSTNAME:FM_PORTNUM.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/task_locals.h"
#include "server/entry.h"
#include "server/net_util.h"
#include "server/transport.h"

namespace talfm {

// The server speaks first on a new connection, so the exchange is: receive one message, send a
// 12-byte message with the code, receive one reply. The reply's content is not examined; receiving
// it is what counts as success. The calling task's own message buffer and connection record carry
// the exchange.
int ControlClient(uint32_t code) {
  const char* host = GetConfigValue("FM_HOSTNAME");
  std::string hostName = host ? host : "";
  uint16_t port = ConfiguredPort();
  sockaddr_in server{};
  if (MakeSockAddr(server, hostName.c_str(), nullptr, port) != 0) return 1;
  const char* localIp = GetConfigValue("FM_LOCALIP");
  std::string localName = localIp ? localIp : "";
  sockaddr_in local{};
  if (MakeSockAddr(local, localName.c_str(), nullptr, 0) != 0) return 1;
  // With no server address given, the address from FM_LOCALIP takes its place; if that is
  // unspecified too, the next step uses loopback.
  if (server.sin_addr.s_addr == htonl(INADDR_ANY)) server.sin_addr = local.sin_addr;
  // Neither names an address: the server runs on this host.
  if (server.sin_addr.s_addr == htonl(INADDR_ANY)) server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int s = -1;
  int created = CreateBoundSocket(s, local);
  if (created == 1) {
    std::printf("Unable to create socket (%d)\n", errno);
    return 1;
  }
  if (created == 2) {
    std::printf("Unable to bind socket (%d)\n", errno);
    return 1;
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    // Saved first, because close and printf may change errno.
    int error = errno;
    close(s);
    std::printf("Unable to connect to talfm (%d)\n", error);
    std::printf("%s\n", SocketErrorText(error));
    return 1;
  }
  TaskLocals& task = Task();
  task.Context.MaxMessageSize = kInitialMessageSize;
  task.MessageBuffer.assign(kInitialMessageSize, 0);
  task.Connection.socket = s;
  task.Connection.buffer = &task.MessageBuffer;
  int result = 0;
  if (!RecvClientMsg(task.Connection, 0)) {
    std::printf("Error on recv from talfm (%d)\n", task.SocketErrorNumber);
    result = 1;
  } else {
    // The received message is still in the buffer. Clearing 12 bytes sends the third word as 0;
    // older bytes after them lie outside the stated length.
    std::fill(task.MessageBuffer.begin(), task.MessageBuffer.begin() + 12, 0);
    MutableByteView view(task.MessageBuffer.data(), task.MessageBuffer.size());
    view.PutU32(0, 12);
    view.PutU32(4, code);
    if (!SendClientMsg(task.Connection)) {
      std::printf("Error on send to talfm (%d)\n", task.SocketErrorNumber);
      result = 1;
    } else if (!RecvClientMsg(task.Connection, 0)) {
      std::printf("Error on recv from talfm (%d)\n", task.SocketErrorNumber);
      result = 1;
    }
  }
  close(s);
  task.Connection.socket = -1;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(task.MessageBuffer);
  std::fflush(stdout);
  return result;
}

}  // namespace talfm
