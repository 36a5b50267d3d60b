// First logon listener: owns the server port, greets every connection and carries out the shutdown family of
// control commands; every other first message is refused.
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "admin/server_log.h"
#include "fileio/bytes.h"
#include "server/config.h"
#include "server/entry.h"
#include "server/listener.h"
#include "server/plain_link.h"
#include "server/process_state.h"
#include "server/task_locals.h"

namespace talfm {

namespace {

constexpr uint32_t kRefusalLength = 356;
// The same value as kRefuseUnknownCommand in listener.h.
constexpr uint32_t kUnknownCommandReason = 4;

// Returns a listening descriptor that the caller must close, or -1 after logging the reason; a
// socket that was already created is closed on the way out.
int CreateListeningSocket(const sockaddr_in& address) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    LogPrintf(0, "Unable to create socket (%d)", errno);
    return -1;
  }
  int on = 1;
  // Lets bind succeed after a restart while old connections of the port are still in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    LogPrintf(0, "Unable to bind socket (%d:%s)", errno, std::strerror(errno));
    close(s);
    return -1;
  }
  if (listen(s, 10) != 0) {
    LogPrintf(0, "Unable to listen on socket (%d)", errno);
    close(s);
    return -1;
  }
  return s;
}

void ActOnCommand(int client, const std::vector<uint8_t>& message) {
  ProcessState& process = Process();
  uint32_t word0 = 0, code = 0;
  ByteView v(message.data(), message.size());
  v.GetU32(0, word0);
  v.GetU32(4, code);
  // The low 24 bits of the first word are the message size; the top byte is masked off, so
  // 0x0100000C gives 12.
  uint32_t size = word0 & 0xFFFFFF;
  bool sizeOk = size >= 12 && size <= 24;
  switch (code) {
    case kMsgShutdown:
    case kMsgShutdownAll:
    case kMsgShutdownXfer:
    case kMsgForceShutdown:
    case kMsgForceShutdownAll:
    case kMsgForceShutdownXfer:
    case kMsgQuit:
    case kMsgQuitAll:
    case kMsgQuitXfer: {
      // The plain, "All" and "Xfer" forms of a command are treated alike here; only force and quit
      // make a difference.
      bool force = code == kMsgForceShutdown || code == kMsgForceShutdownAll || code == kMsgForceShutdownXfer;
      bool quit = code == kMsgQuit || code == kMsgQuitAll || code == kMsgQuitXfer;
      const char* name = force ? "ForceShutdown" : quit ? "Quit" : "Shutdown";
      if (!sizeOk) {
        LogPrintf(0, force  ? "Logon MsgForceShutdown Invalid! size = (%d)"
                     : quit ? "Logon MsgQuit Invalid! size = (%d)"
                            : "Logon Shutdown Invalid! size = (%d)",
                  static_cast<int>(size));
        // A command of the wrong size changes no flag and gets no answer; the caller just closes
        // the connection.
        break;
      }
      LogPrintf(0, "Logon %s Executed!", name);
      // This alone does not end LogonTask: its loop goes on accepting connections until the count
      // of active children is 0.
      process.shutdownPending = 1;
      // With force set, the loop ends at its next test, however many children are still active.
      if (force) process.force = 1;
      // The answer carries the number of children active at this moment, so the sender can tell
      // whether the server still has to wait.
      SendShortFrame(client, 16, kMsgShutdownAck, static_cast<uint32_t>(process.activeChildren.load()));
      if (quit) process.quit = 1;
      break;
    }
    default:
      LogPrintf(0, "Logon command UNKNOWN: (%d) size = (%d)", static_cast<int>(code), static_cast<int>(size));
      SendShortFrame(client, kRefusalLength, kMsgError, 0x4981, kUnknownCommandReason);
      break;
  }
}

}  // namespace

void LogonTask(int) {
  ProcessState& process = Process();
  uint16_t port = ConfiguredPort();
  LogPrintf(0, "PORTNUM being used is: (%u)", port);
  const char* host = GetConfigValue("FM_HOSTNAME");
  std::string hostName = host ? host : "";
  if (host) LogPrintf(0, "HOSTNAME being used is: (%s)", hostName.c_str());
  else LogPrintf(0, "User HOSTNAME not found!");
  sockaddr_in address{};
  if (!ResolveAddress(hostName.c_str(), port, address)) return;
  LogPrintf(0, "Logon socket is being created.");
  int listener = CreateListeningSocket(address);
  if (listener < 0) return;

  // Tested before each wait and after each connection. Force ends the loop at once, a pending
  // shutdown only when no child is left.
  while (!process.force && !(process.shutdownPending && process.activeChildren == 0)) {
    fd_set readable;
    // select overwrites both the set and, on Linux, the timeout, so both are built anew in each
    // round.
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait{2, 0};
    int ready = select(listener + 1, &readable, nullptr, nullptr, &wait);
    // A timeout and a failed select both lead back to the loop condition. The two-second limit is
    // what lets a pending shutdown notice that the last child has ended when no new connection
    // arrives.
    if (ready <= 0) continue;
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) {
      LogPrintf(0, "Accept on socket failed (%d)", errno);
      continue;
    }
    if (!SendShortFrame(client, 12, kMsgOk)) {
      LogPrintf(0, "Error in send on logon socket (%d)", errno);
      close(client);
      continue;
    }
    // Connections are served strictly one after another: until this returns, the next one waits in
    // the listen queue. An empty result means that no message was received.
    std::vector<uint8_t> message = ReceiveFrame(client, kInitialMessageSize, 10);
    if (message.empty()) {
      LogPrintf(0, "Error in recv on logon socket (%d)", errno);
      close(client);
      continue;
    }
    ActOnCommand(client, message);
    // A connection carries one command and is closed whether or not that command was answered.
    close(client);
  }
  close(listener);
  LogPrintf(0, "Talfm Terminating! Child Count = (%d)", static_cast<int>(process.activeChildren.load()));
  process.serviceState = kServiceEnded;
}

}  // namespace talfm
