// The two checks of a logon: the address filter and the user logon against the user key file.
//
// Clients and admin clients have separate files: FM_KEYFILE and FM_IPFILE for clients (set up by RunServer),
// ADMIN_KEYFILE and ADMIN_IPFILE for admin clients (set up by AdmStartup). Both are ini files. Every check opens and
// reads its file anew; nothing is cached between checks but the file names and the section flags recorded at set-up.
//
// User key file: section [user], entries "User_" + 32 upper-case hexadecimal digits (the user's key enciphered with
// the connection key) = a value; a value beginning with '0' disables the user, an empty value counts as absent.
//
// Address filter file: sections "IP_NotAllowed" and "IP_Allowed", entries "ip_" + 32 hexadecimal digits (the
// enciphered name block {network, mask, 0, 0}) '=' 32 hexadecimal digits (the enciphered value block {network, 0,
// 0, 0}); each section has a name key and a value key of its own.
#pragma once

#include <cstdint>
#include <string>

#include "core/key_context.h"

namespace talfm {

enum SecurityKind : int { kClientSecurity = 0, kAdminSecurity = 1 };

// Bits of the filter state recorded at set-up (ProcessState::ipFilterBits, AdminSettings::ipFilterBits).
constexpr uint32_t kFilterHasNotAllowed = 1;
constexpr uint32_t kFilterHasAllowed = 2;

// Results of CheckIpAccess.
enum IpAccessResult : int {
  kIpAdmitted = 0,
  kIpNotInAllowed = -1,      // "IP_Allowed" exists and no entry matches (refused)
  kIpNoAllowedSection = -2,  // no "IP_Allowed" section (admitted)
  kIpListedNotAllowed = -3,  // the address matches an entry of "IP_NotAllowed" (refused)
  kIpFileUnavailable = -4,   // the filter file cannot be opened (refused)
  kIpSectionVanished = -9,   // a section present at set-up is missing now (refused)
};

// Results of ChildUserLogon.
enum UserLogonResult : int {
  kUserAdmitted = 0,
  kUserNotFound = -1,
  kUserDisabled = -2,
  kUserKeyMissing = -4,
};

// 0 when the kind's filter file has the section (name compared without regard to case), -2 when not, -4 when the
// file cannot be opened. For the set-up of the filters.
int HasIpSection(const char* section, int kind);

// The filter decision for an IPv4 address as it lies in the socket address (network byte order in memory, read as
// a host-order word). Also sets errno and the task's extended error number (ETXTBSY, ENFILE, EMFILE, ENOTTY).
int CheckIpAccess(uint32_t address, int kind);

// 0 when the address is admitted (also when the kind has no filter file), non-zero when it is refused.
int CheckPeerIp(uint32_t address, int kind);

// The user logon. userKey is the caller's copy of the user key (a client child: its TaskLocals::UserKey); it is set
// to 0 when there is no user key file or the logon is refused. On success the user's display name becomes item 10
// of the task's record and, for a client, the user key's schedule (role 2) is loaded into the connection context.
int ChildUserLogon(uint64_t& userKey, int kind);

// The value of entry in the [user] section of the kind's user key file (at most 299 characters); false when the file
// or the entry is absent or its value is empty.
bool GetUserEntry(const char* entry, int kind, std::string& value);

// The entry name of a user key: "User_" and the four words of the block {key high, key low, 0, 0} enciphered with
// context in its current mode, each as 8 upper-case hexadecimal digits.
std::string UserEntryName(uint64_t userKey, const KeyContext& context);

// Decodes one filter entry line ("ip_<32 hex> = <32 hex>", either case of "ip", blanks and TABs around '=' and after
// the value) into its two 16-byte blocks; false when the line is not a well-formed entry.
bool ParseIpFilterEntry(const char* line, uint8_t nameBlock[16], uint8_t valueBlock[16]);

}  // namespace talfm
