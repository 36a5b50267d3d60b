// Command line of talfm: start the server, or act as the control client of a running one.
#include "server/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/process_state.h"
#include "core/task_locals.h"
#include "fileio/file_handle.h"
#include "server/listener.h"

#ifndef TALFM_VERSION
#define TALFM_VERSION "1.0.0"
#endif

namespace talfm {

namespace {

// The flush comes before the pause, so the message shows while the program waits. The call never
// returns.
[[noreturn]] void FailAfterPause(uint32_t seconds) {
  std::fflush(stdout);
  SleepSeconds(seconds);
  std::exit(1);
}

struct OptionLine {
  const char* option;
  const char* text;
};

constexpr OptionLine kUsageLines[] = {
    {"b", "Start Primary file manager in bypass mode"},
    {"c", "Continue a paused file manager service (Windows only)"},
    {"d", "Delete file manager as a service (Windows only)"},
    {"f", "Forced termination for file manager"},
    {"fa", "Forced termination for all file managers (Primary/Secondary/Backup)"},
    {"fx", "Forced termination for file manager (Primary xfer to Secondary)"},
    {"i", "Install file manager as a service (Windows only)"},
    {"l", "Start file manager as a service (Windows only)"},
    {"p", "Pause file manager running as a service (Windows only)"},
    {"q", "Forced termination & wait for FILEPI"},
    {"qa", "Forced termination for all file managers & wait for FILEPI"},
    {"qx", "Forced termination & wait for FILEPI (Primary xfer to Secondary)"},
    {"s", "Start file manager"},
    {"t", "Terminate file manager"},
    {"ta", "Terminate all file managers (Primary/Secondary/Backup)"},
    {"tx", "Terminate file manager (Primary xfer to Secondary)"},
    {"u", "Update Replication Information"},
};

// The control code of a shutdown-family option: plain, "all" (a) or "xfer" (x) variant.
uint32_t VariantCode(char variant, uint32_t all, uint32_t xfer, uint32_t plain) {
  if (variant == 'a' || variant == 'A') return all;
  if (variant == 'x' || variant == 'X') return xfer;
  return plain;
}

// Common path of the options that talk to a running server. The announcement is flushed before the
// exchange, which may block. A missing port ends the process inside RequirePortNumber, before a
// connection is tried.
int SendControl(const char* announcement, uint32_t code) {
  std::printf("%s", announcement);
  std::fflush(stdout);
  RequirePortNumber();
  return ControlClient(code) == 0 ? 0 : 1;
}

}  // namespace

const char* VersionText() { return TALFM_VERSION; }

void SleepSeconds(uint32_t seconds) {
  if (seconds) sleep(seconds);
}

void PrintUsage() {
  std::string text = "\ntalfm [cfg name] -<options>\n\noptions:\n\n";
  for (const OptionLine& line : kUsageLines) {
    text += "  ";
    text += line.option;
    // Two-letter options get one blank less, so that the equals signs line up under each other: "f
    // = " and "fa= ".
    text += std::strlen(line.option) == 2 ? "= " : " = ";
    text += line.text;
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

uint16_t ConfiguredPort() {
  const char* text = GetConfigValue("FM_PORTNUM");
  if (!text) return 0;
  // Just the low 16 bits are kept: 65537 becomes port 1, and 65536 becomes 0, which
  // RequirePortNumber treats as missing.
  return static_cast<uint16_t>(LeadingNumber(text) & 0xFFFF);
}

void RequirePortNumber() {
  if (ConfiguredPort() != 0) return;
  std::printf("\nStartup error: Unable to find FM_PORTNUM parameter.\n");
  FailAfterPause(4);
}

void RequireReadableConfig() {
  int error = ConfigReadError();
  if (error == 0) return;
  std::printf("\nStartup error: Unable to read configuration file '%s' (%s).\n", ConfigFileName(), std::strerror(error));
  FailAfterPause(4);
}

int LoadMaxConnections() {
  const char* text = GetConfigValue("FM_MAXCONNECTIONS");
  if (!text) {
    Process().maxConnections = kMaxConnectionsLimit;
    return 0;
  }
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // Rejects text without digits, anything but blanks and tabs after the number, and values out of
  // range: "100 " passes, "100x" does not. A number too large for strtol comes back as the largest
  // long and fails the upper limit. On -1 maxConnections keeps its earlier value.
  if (end == text || (end && *end) || value < 1 || value > static_cast<long>(kMaxConnectionsLimit)) return -1;
  Process().maxConnections = static_cast<uint32_t>(value);
  return 0;
}

int LoadAamUpperTable(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size != 256) {
    close(fd);
    return -2;
  }
  lseek(fd, 0, SEEK_SET);
  ProcessState& process = Process();
  size_t got = 0;
  // read may deliver fewer bytes than asked for, so the loop goes on until 256 have arrived; end
  // of file or an error stops it early.
  while (got < 256) {
    ssize_t n = read(fd, process.aamUpperTable + got, 256 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < 256) return -3;
  // Set only after the full 256 bytes are in place. After a short read the table may be partly
  // overwritten while this flag is left as it was.
  process.aamUpperLoaded = true;
  return 0;
}

int TalfmMain(int argc, char** argv) {
  ProcessState& process = Process();
  process.programName = argc > 0 && argv[0] ? argv[0] : "talfm";
  // The shared open-file table's mutexes exist before any task does. A failure ends the program as a failure.
  if (FileLayerInit() != 0) {
    std::printf("\nUnable to initialise the file layer!\n");
    return 1;
  }

  // The banner is left out only for the form with a configuration name followed by an option that
  // begins with a lower-case -l.
  if (!(argc == 3 && std::strncmp(argv[2], "-l", 2) == 0)) {
    std::printf("\nTALVANE FILE MANAGER COMMAND   Version %s", VersionText());
    std::fflush(stdout);
  }

  std::string configName = "talfm.cfg";
  const char* option = nullptr;
  if (argc <= 1) {
    PrintUsage();
    return 1;
  }
  // Two forms are accepted: "talfm -s" uses talfm.cfg, and "talfm prod -s" uses prod.cfg. A
  // configuration name that already holds a dot is used as it stands.
  if (argc == 2 && argv[1][0] == '-') {
    option = argv[1] + 1;
  } else if (argc == 3 && argv[2][0] == '-') {
    configName = argv[1];
    if (configName.find('.') == std::string::npos) configName += ".cfg";
    option = argv[2] + 1;
  } else {
    PrintUsage();
    // Does not return, so option is set whenever the code below is reached.
    FailAfterPause(4);
  }
  if (configName.size() > kMaxConfigPath) {
    PrintUsage();
    return 1;
  }
  // Must come before the dispatch, because the options look up settings such as the port.
  SetConfigFileName(configName.c_str());

  process.serviceState = kServiceStart;
  Task().ByteSwap = 0;
  // Setting bit 0x20 folds capitals to small letters, so -S works like -s. A lone "-" gives a
  // blank here and ends in the default case with the usage text.
  char letter = static_cast<char>(option[0] | 0x20);
  // The second character is read only when there is a first one, so a lone "-" is not read past
  // its end.
  char variant = option[0] ? option[1] : '\0';
  switch (letter) {
    case 'b':
    case 's':
      std::printf(letter == 'b' ? "\nFile Manager Startup Initiated in replication bypass mode!\n"
                                : "\nFile Manager Startup Initiated!\n");
      std::fflush(stdout);
      RequirePortNumber();
      if (LoadMaxConnections() != 0) {
        std::printf("\nStartup error: FM_MAXCONNECTIONS must be a number from 1 to %u.\n", kMaxConnectionsLimit);
        std::fflush(stdout);
        return 1;
      }
      RequireReadableConfig();
      RunServer(letter == 'b' ? 1 : 0);
      // RunServer has come back, so the server has ended; the listener's record decides the exit
      // status.
      return Listener().endedByFailure ? 1 : 0;
    case 't':
      // The second letter picks the code: -t sends 0x5001, -ta 0x501A and -tx 0x501B. Any other
      // second letter counts as the plain form. The f and q options work the same way.
      return SendControl("\nFile Manager Termination Initiated!\n",
                         VariantCode(variant, kMsgShutdownAll, kMsgShutdownXfer, kMsgShutdown));
    case 'f':
      return SendControl("\nFile Manager Forced Termination Initiated!\n",
                         VariantCode(variant, kMsgForceShutdownAll, kMsgForceShutdownXfer, kMsgForceShutdown));
    case 'q':
      return SendControl("\nFile Manager Quit Termination Initiated!\n",
                         VariantCode(variant, kMsgQuitAll, kMsgQuitXfer, kMsgQuit));
    case 'p':
      return SendControl("\nFile Manager Initiated!\n", kMsgServicePause);
    case 'c':
      return SendControl("\nFile Manager Continue Initiated!\n", kMsgServiceContinue);
    case 'u':
      return SendControl("\nFile Manager Replication Configuration Update!\n", kMsgReplicationUpdate);
    case 'z':
      return SendControl(
          "\nFile Manager Debug Information Saved to 'talfmdebug.txt'! (FM_DEBUGDATA required!)\n", kMsgDebugDump);
    case 'i':
      std::printf("\nFile Manager Service Install Initiated!\n");
      std::fflush(stdout);
      return 0;
    case 'd':
      std::printf("\nFile Manager Service Removal Initiated!\n");
      std::fflush(stdout);
      return 1;
    case 'l':
      return 0;
    default:
      PrintUsage();
      // Does not return, so no return statement has to follow the switch.
      FailAfterPause(3);
  }
}

}  // namespace talfm
