// Control client: sends one command to the server that runs on FM_HOSTNAME:FM_PORTNUM.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/config.h"
#include "server/entry.h"
#include "server/plain_link.h"
#include "server/task_locals.h"

namespace talfm {

int ControlClient(uint32_t code) {
  const char* host = GetConfigValue("FM_HOSTNAME");
  std::string hostName = host ? host : "";
  uint16_t port = ConfiguredPort();
  sockaddr_in server{};
  if (!ResolveAddress(hostName.c_str(), port, server)) return 1;
  const char* localIp = GetConfigValue("FM_LOCALIP");
  std::string localName = localIp ? localIp : "";
  sockaddr_in local{};
  if (!ResolveAddress(localName.c_str(), 0, local)) return 1;
  if (server.sin_addr.s_addr == htonl(INADDR_ANY)) server.sin_addr = local.sin_addr;
  if (server.sin_addr.s_addr == htonl(INADDR_ANY)) server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    std::printf("Unable to create socket (%d)\n", errno);
    return 1;
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::printf("Unable to bind socket (%d)\n", errno);
    close(s);
    return 1;
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    int error = errno;
    close(s);
    std::printf("Unable to connect to talfm (%d)\n", error);
    std::printf("%s\n", std::strerror(error));
    return 1;
  }
  Task().Context.MaxMessageSize = kInitialMessageSize;
  int result = 0;
  if (ReceiveFrame(s, kInitialMessageSize, 10).empty()) {
    std::printf("Error on recv from talfm (%d)\n", errno);
    result = 1;
  } else if (!SendShortFrame(s, 12, code)) {
    std::printf("Error on send to talfm (%d)\n", errno);
    result = 1;
  } else if (ReceiveFrame(s, kInitialMessageSize, 10).empty()) {
    std::printf("Error on recv from talfm (%d)\n", errno);
    result = 1;
  }
  close(s);
  std::fflush(stdout);
  return result;
}

}  // namespace talfm
