// Program entry, command line, start-up and shutdown of the server, and its control client.
#pragma once

#include <cstdint>

namespace talfm {

// Codes of the control commands that the control client sends to a running server.
enum ControlCode : uint32_t {
  kMsgShutdown = 0x5001,
  kMsgForceShutdown = 0x5004,
  kMsgServicePause = 0x500C,
  kMsgServiceContinue = 0x500D,
  kMsgReplicationUpdate = 0x5011,
  kMsgQuit = 0x5012,
  kMsgDebugDump = 0x5013,
  kMsgShutdownAll = 0x501A,
  kMsgShutdownXfer = 0x501B,
  kMsgForceShutdownAll = 0x501C,
  kMsgForceShutdownXfer = 0x501D,
  kMsgQuitAll = 0x501E,
  kMsgQuitXfer = 0x501F,
};

constexpr uint32_t kMsgOk = 0x5100;
constexpr uint32_t kMsgError = 0x5101;
constexpr uint32_t kMsgShutdownAck = 0x5102;

constexpr uint32_t kMaxConnectionsLimit = 2500;

// The whole command line of talfm and talfm-fork; the process exit status.
int TalfmMain(int argc, char** argv);

void PrintUsage();

// FM_PORTNUM must be present with a non-zero low 16 bits; otherwise the start-up error is printed and the process
// ends with status 1 after the start-up pause.
void RequirePortNumber();
// A configuration file that cannot be read stops the start-up: "Startup error: Unable to read configuration file"
// with its path and the reason, a pause of 4 seconds and exit status 1.
void RequireReadableConfig();
uint16_t ConfiguredPort();

// Reads MaxConnections from FM_MAXCONNECTIONS (1 to 2500, default 2500): 0 on success, -1 when out of range.
int LoadMaxConnections();

// 0 loaded; -1 the file cannot be opened; -2 its size is not 256 bytes; -3 fewer than 256 bytes could be read.
int LoadAamUpperTable(const char* path);

// Sends one control command to the running server on FM_HOSTNAME:FM_PORTNUM. 0 when the exchange completed,
// 1 when it could not resolve, connect, send or receive (the message has been printed).
int ControlClient(uint32_t code);

// The main task from start to end; bypass 1 starts with replication bypassed.
void RunServer(int bypass);

void SleepSeconds(uint32_t seconds);

struct TaskLocals;
// Lets the transport count each task's traffic and idle time into the admin data set.
void InstallAdminTrafficHooks();
// Fills the main task's TaskContext: slots and settings of the main task.
void FillMainTaskContext(TaskLocals& task);


// Version text of the banner and of the log lines.
const char* VersionText();

}  // namespace talfm
