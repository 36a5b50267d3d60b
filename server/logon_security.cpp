// Address filter and user logon of client and admin children.
#include "server/logon_security.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "admin/admin_slots.h"
#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "core/process_state.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/ini_reader.h"
#include "server/entry.h"

namespace talfm {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Anything that is not a hexadecimal digit gives -1, the terminating zero included, which is what
// stops ParseHexBlock at the end of a short line.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, most significant first, into a block whose four words (from the most significant) are the
// block's words 0 to 3 in host order. Exactly 32 digits must stand at text; *after points past them.
bool ParseHexBlock(const char* text, uint8_t block[16], const char** after) {
  MutableByteView view(block, 16);
  for (int word = 0; word < 4; ++word) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
      int d = HexDigit(text[word * 8 + i]);
      if (d < 0) return false;
      // Each digit shifts the earlier ones up by four bits, so "0A000001" becomes 0x0A000001.
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    view.PutU32(static_cast<size_t>(word) * 4, value);
  }
  // Reading text[32] stays inside the string, because the 32 characters before it were all digits
  // and so at worst this is the terminator.
  if (HexDigit(text[32]) >= 0) return false;  // more than 32 digits
  *after = text + 32;
  return true;
}

// The path of the kind's filter or key file, absolute; empty when the kind has none.
std::string KindPath(int kind, bool keyFile) {
  std::string path;
  if (kind == kAdminSecurity) {
    const AdminSettings& settings = AdmSettings();
    path = keyFile ? settings.keyFilePath : settings.ipFilterPath;
  } else {
    const ProcessState& process = Process();
    path = keyFile ? process.keyFilePath : process.ipFilterPath;
  }
  // Only a bare file name goes on to MakeAbsolutePath; a name with a slash anywhere in it is
  // returned as it stands.
  if (path.empty() || path.find('/') != std::string::npos) return path;
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, "%s", path.c_str());
  MakeAbsolutePath(buffer, sizeof buffer);
  return buffer;
}

uint32_t KindFilterBits(int kind) {
  return kind == kAdminSecurity ? AdmSettings().ipFilterBits : Process().ipFilterBits;
}

// Moves the reader to the line after the first section header of that name: true when found.
// One scan of a filter section: 0 a valid entry matches the address, -1 none matches, -2 no such section.
int ScanSection(int fd, const char* section, uint32_t sectionWord, uint32_t address) {
  // The keys first: making them reads the configuration, which uses the task's own reader state.
  IpFilterKeys keys;
  LoadIpFilterKeys(sectionWord, keys);
  IniReaderState state;
  // CheckIpAccess scans the same descriptor up to twice, so each scan goes back to the start of
  // the file and uses a fresh reader state.
  if (lseek(fd, 0, SEEK_SET) != 0 || !SeekIniSection(state, fd, section)) {
    std::memset(&keys, 0, sizeof keys);
    return -2;
  }
  int result = -1;
  while (ReadConfigLine(state, fd) > 0) {
    const char* line = CurrentIniLine(state);
    // The next section header ends the scan; entries after it belong to another section, which has
    // other keys.
    if (line[0] == '[') break;
    uint8_t name[16], value[16];
    // Comments, empty lines and malformed entries are passed over and do not end the scan.
    if (!ParseIpFilterEntry(line, name, value)) continue;
    DecipherIpFilterBlock(name, keys.nameDecipher);
    DecipherIpFilterBlock(value, keys.valueDecipher);
    ByteView n(name, 16), v(value, 16);
    uint32_t network = 0, mask = 0, n2 = 0, n3 = 0, valueNetwork = 0, v1 = 0, v2 = 0, v3 = 0;
    n.GetU32(0, network);
    n.GetU32(4, mask);
    n.GetU32(8, n2);
    n.GetU32(12, n3);
    v.GetU32(0, valueNetwork);
    v.GetU32(4, v1);
    v.GetU32(8, v2);
    v.GetU32(12, v3);
    // Both blocks must decipher to the same network, and the five filler words must all be zero.
    // An entry made with other keys, or put together from the halves of two entries with different
    // networks, therefore does not count.
    bool valid = network == valueNetwork && (n2 | n3 | v1 | v2 | v3) == 0;
    if (valid && (address & mask) == network) {
      result = 0;
      break;
    }
  }
  std::memset(&keys, 0, sizeof keys);
  return result;
}

int FailWith(int result, int error) {
  errno = error;
  Task().Errno = error;
  return result;
}

}  // namespace

bool ParseIpFilterEntry(const char* line, uint8_t nameBlock[16], uint8_t valueBlock[16]) {
  // The characters are tested from left to right and the first mismatch returns, so a line shorter
  // than three characters is not read past its end.
  if ((line[0] != 'i' && line[0] != 'I') || (line[1] != 'p' && line[1] != 'P') || line[2] != '_') return false;
  const char* p = line + 3;
  if (!ParseHexBlock(p, nameBlock, &p)) return false;
  while (IsBlank(*p)) ++p;
  if (*p != '=') return false;
  ++p;
  while (IsBlank(*p)) ++p;
  if (!ParseHexBlock(p, valueBlock, &p)) return false;
  while (IsBlank(*p)) ++p;
  return *p == '\0';
}

int HasIpSection(const char* section, int kind) {
  std::string path = KindPath(kind, false);
  // A kind without a filter file gives the same -4 as a file that cannot be opened.
  if (path.empty()) return -4;
  return HasIniSection(path.c_str(), section);
}

int CheckIpAccess(uint32_t address, int kind) {
  std::string path = KindPath(kind, false);
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY);
  if (fd < 0) return FailWith(kIpFileUnavailable, ETXTBSY);
  int notAllowed = ScanSection(fd, "IP_NotAllowed", kIpSectionWordNotAllowed, address);
  int allowed = -2;
  // A match in "IP_NotAllowed" decides alone: the second section is then not read, and an entry in
  // "IP_Allowed" cannot outweigh it.
  if (notAllowed != 0) allowed = ScanSection(fd, "IP_Allowed", kIpSectionWordAllowed, address);
  // The file is closed before FailWith sets errno, so close cannot overwrite the reported error.
  close(fd);
  if (notAllowed == 0) return FailWith(kIpListedNotAllowed, ENFILE);
  uint32_t bits = KindFilterBits(kind);
  // This test stands before the admission, so a missing section that was recorded at set-up
  // refuses even an address that "IP_Allowed" lists. Without it, a lost "IP_Allowed" section would
  // end as kIpNoAllowedSection, which CheckPeerIp admits.
  if (((bits & kFilterHasNotAllowed) && notAllowed == -2) || ((bits & kFilterHasAllowed) && allowed == -2))
    return FailWith(kIpSectionVanished, ENOTTY);
  if (allowed == 0) return kIpAdmitted;
  return FailWith(allowed == -1 ? kIpNotInAllowed : kIpNoAllowedSection, EMFILE);
}

int CheckPeerIp(uint32_t address, int kind) {
  // The test comes first because CheckIpAccess reports a missing file name as kIpFileUnavailable,
  // which would refuse everybody.
  if (KindPath(kind, false).empty()) return 0;
  int result = CheckIpAccess(address, kind);
  // A filter with only "IP_NotAllowed" admits whatever it does not list. errno and the task's
  // error number still hold EMFILE in that case, so callers must go by the result.
  return result == kIpNoAllowedSection ? 0 : result;
}

bool GetUserEntry(const char* entry, int kind, std::string& value) {
  std::string path = KindPath(kind, true);
  if (path.empty()) return false;
  char out[300];
  // The default is empty, so an absent entry and an entry with an empty value both come back with
  // length 0 and count as not found.
  int length = GetProfileString(Task().Ini, "user", entry, "", out, sizeof out, path.c_str());
  if (length <= 0) return false;
  value.assign(out, static_cast<size_t>(length));
  return true;
}

std::string UserEntryName(uint64_t userKey, const KeyContext& context) {
  uint8_t block[16] = {};
  MutableByteView view(block, sizeof block);
  // The key fills the first two words, high half first: 0x0000000100000002 gives the words 1, 2,
  // 0, 0 before enciphering.
  view.PutU32(0, static_cast<uint32_t>(userKey >> 32));
  view.PutU32(4, static_cast<uint32_t>(userKey));
  CipherBuffer(block, sizeof block, kEncipher, context, false);
  std::string name = "User_";
  for (int word = 0; word < 4; ++word) {
    uint32_t w = 0;
    view.GetU32(static_cast<size_t>(word) * 4, w);
    char digits[9];
    // Leading zeros are kept, so the name is always 5 + 32 = 37 characters long.
    std::snprintf(digits, sizeof digits, "%08X", w);
    name += digits;
  }
  std::memset(block, 0, sizeof block);
  return name;
}

int ChildUserLogon(uint64_t& userKey, int kind) {
  if (KindPath(kind, true).empty()) {
    userKey = 0;
    return kUserAdmitted;
  }
  if (userKey == 0) {
    LogPrintf(kLogLevel0, "Child Logon Failure.....: User LOGON REQUIRED!");
    return kUserKeyMissing;
  }
  // Both names are made while userKey still holds the key, since the refusals below set it to 0
  // before they log.
  std::string entry = UserEntryName(userKey, Task().ConnectionKeys);
  // The log and the data set show the key only in its shortened display form.
  std::string display = UserKeyDisplayName(userKey);
  std::string value;
  if (!GetUserEntry(entry.c_str(), kind, value)) {
    userKey = 0;
    LogPrintf(kLogLevel0, "Child Logon Failure.....: %s Not Found!", display.c_str());
    return kUserNotFound;
  }
  // GetUserEntry returns true only for a non-empty value, so the first character exists.
  if (value[0] == '0') {
    userKey = 0;
    LogPrintf(kLogLevel0, "Child Logon Failure.....: %s Disabled!", display.c_str());
    return kUserDisabled;
  }
  AdmSetItem(kItemUserName, display.c_str());
  LogPrintf(kLogLevel0, "Child Logon.....: %s ONLINE!", display.c_str());
  if (kind == kClientSecurity) {
    Task().UserKey = userKey;
    // Loading the user schedule changes the connection context, so it has to follow UserEntryName,
    // which enciphers with that context as it was before.
    LoadKeySchedule(static_cast<int>(KeyRole::kUser));
  }
  return kUserAdmitted;
}

}  // namespace talfm
