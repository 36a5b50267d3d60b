// Address filter and user logon against files written by the tests' independent writer.
#include "server/logon_security.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process_state.h"
#include "core/task_locals.h"
#include "server/tests/support/security_files.h"

namespace talfm {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs the address filter and the user logon against ini files in a temporary directory made fresh
// for each test. The code under test reads its settings from the shared Process() and Task()
// objects, so SetUp installs a known public key and its schedule, and TearDown restores the key
// and clears the paths, filter bits and user key. A test writes a file, points Process() at it,
// makes the call, then compares the result code and, for some cases, Task().Errno or the key left
// behind.
class LogonSecurity : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/talfm-security-XXXXXX";
    dir_ = mkdtemp(pattern);
    saved_ = Process().connectionKey;
    Process().connectionKey = kClientPublicFirst;
    Task().ConnectionKeys = KeyContext{};
    LoadKeySchedule(1);
    Task().ConnectionKeys.mode = kKeyModeSet1;
  }
  void TearDown() override {
    Process().ipFilterPath.clear();
    Process().ipFilterBits = 0;
    Process().keyFilePath.clear();
    Process().connectionKey = saved_;
    Task().ConnectionKeys = KeyContext{};
    Task().UserKey = 0;
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the path is used. Writing an existing name again replaces its content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Installs a filter file the way the start-up does: path and the sections it has now.
  void UseFilter(const std::string& text) {
    // HasIpSection reads the path, so that is set first, and 0 from it means found. The bits are a
    // snapshot: a later change to the file leaves them as they were, which the vanished-section
    // test relies on.
    Process().ipFilterPath = Write("filter.ini", text);
    Process().ipFilterBits = 0;
    if (HasIpSection("Ip_NotAllowed", kClientSecurity) == 0) Process().ipFilterBits |= kFilterHasNotAllowed;
    if (HasIpSection("Ip_Allowed", kClientSecurity) == 0) Process().ipFilterBits |= kFilterHasAllowed;
  }

  fs::path dir_;
  uint64_t saved_ = 0;
};

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

TEST_F(LogonSecurity, NoFilterFileAdmitsEveryAddress) {
  EXPECT_EQ(CheckPeerIp(Ip("10.1.2.3"), kClientSecurity), 0);
  EXPECT_EQ(CheckPeerIp(Ip("127.0.0.1"), kClientSecurity), 0);
}

TEST_F(LogonSecurity, SectionLookUp) {
  // The header matches despite the other case and the blanks and tab inside the brackets. The
  // codes tell a readable file without the section (-2) from a file that is not there (-4).
  Process().ipFilterPath = Write("f.ini", "[other]\n[  ip_allowed\t]\nx=1\n");
  EXPECT_EQ(HasIpSection("Ip_Allowed", kClientSecurity), 0);
  EXPECT_EQ(HasIpSection("Ip_NotAllowed", kClientSecurity), -2);
  Process().ipFilterPath = (dir_ / "missing.ini").string();
  EXPECT_EQ(HasIpSection("Ip_Allowed", kClientSecurity), -4);
}

TEST_F(LogonSecurity, FilterDecisions) {
  std::string both = "[IP_NotAllowed]\n" + IpFilterEntry(kNotAllowedWord, "192.168.7.9", "255.255.255.255") +
                     "\n[IP_Allowed]\n" + IpFilterEntry(kAllowedWord, "192.168.7.0", "255.255.255.0") + "\n" +
                     IpFilterEntry(kAllowedWord, "127.0.0.1", "255.255.255.255") + "\n";
  std::string onlyRefused = "[IP_NotAllowed]\n" + IpFilterEntry(kNotAllowedWord, "10.0.0.0", "255.0.0.0") + "\n";
  // An errnoValue of 0 means Task().Errno is not checked. The access code and the admission are
  // separate expectations: with only a refusal section, an unlisted address yields
  // kIpNoAllowedSection and EMFILE, yet CheckPeerIp still admits it.
  struct Case {
    const std::string* file;
    const char* address;
    int access;
    int errnoValue;
    bool admitted;
  };
  const Case cases[] = {
      {&both, "127.0.0.1", kIpAdmitted, 0, true},
      {&both, "192.168.7.20", kIpAdmitted, 0, true},           // inside the allowed /24
      {&both, "192.168.7.9", kIpListedNotAllowed, ENFILE, false},  // listed in both: the refusal wins
      {&both, "192.168.8.1", kIpNotInAllowed, EMFILE, false},  // in neither
      {&onlyRefused, "10.9.8.7", kIpListedNotAllowed, ENFILE, false},
      {&onlyRefused, "11.0.0.1", kIpNoAllowedSection, EMFILE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    UseFilter(*c.file);
    errno = 0;
    EXPECT_EQ(CheckIpAccess(Ip(c.address), kClientSecurity), c.access);
    if (c.errnoValue) EXPECT_EQ(Task().Errno, c.errnoValue);
    EXPECT_EQ(CheckPeerIp(Ip(c.address), kClientSecurity) == 0, c.admitted);
  }
}

TEST_F(LogonSecurity, EntrySyntaxIsLenientAboutCaseAndBlanksButSkipsMalformedEntries) {
  std::string good = IpFilterEntry(kAllowedWord, "127.0.0.1", "255.255.255.255");
  // Cuts a valid entry into its two 32-digit blocks, the name after the 3-character prefix and the
  // value at the end, so that the lines below can be rebuilt with one defect each.
  std::string name = good.substr(3, 32), value = good.substr(good.size() - 32);
  std::string file = "[ip_allowed]\n"
                     "IP_" + name + "\t=  " + value + " \t\n";
  UseFilter(file);
  EXPECT_EQ(CheckIpAccess(Ip("127.0.0.1"), kClientSecurity), kIpAdmitted);

  const std::string malformed[] = {
      "ip_" + name.substr(1) + "=" + value,               // 31 digits
      "ip_" + name + "0=" + value,                         // 33 digits
      "ip_" + name + "=" + value.substr(0, 31) + "G",      // not a digit
      "ip_" + name + "=",                                  // empty value
      "ip_" + value + "=" + name,                          // blocks swapped: does not decipher to an entry
      "xip_" + name + "=" + value,
      // A valid entry under the other section's keys.
      IpFilterEntry(kNotAllowedWord, "127.0.0.1", "255.255.255.255"),
  };
  for (const std::string& line : malformed) {
    SCOPED_TRACE(line);
    UseFilter("[IP_Allowed]\n" + line + "\n");
    // The section header is present in every round, so a skipped entry shows up as an address that
    // is not in the allowed list, not as a missing section.
    EXPECT_EQ(CheckIpAccess(Ip("127.0.0.1"), kClientSecurity), kIpNotInAllowed);
  }
}

TEST_F(LogonSecurity, EntriesEndAtTheNextSection) {
  UseFilter("[IP_Allowed]\n[other]\n" + IpFilterEntry(kAllowedWord, "127.0.0.1", "255.255.255.255") + "\n");
  EXPECT_EQ(CheckIpAccess(Ip("127.0.0.1"), kClientSecurity), kIpNotInAllowed);
}

TEST_F(LogonSecurity, SectionRemovedWhileRunningRefusesEveryone) {
  UseFilter("[IP_NotAllowed]\n[IP_Allowed]\n" + IpFilterEntry(kAllowedWord, "127.0.0.1", "255.255.255.255") + "\n");
  ASSERT_EQ(CheckPeerIp(Ip("127.0.0.1"), kClientSecurity), 0);
  // Overwrites the file without going through UseFilter, so the bits still record an allowed
  // section that the file no longer has. That mismatch gives kIpSectionVanished and a refusal,
  // whereas a file that had no such section from the start admits unlisted addresses.
  Write("filter.ini", "[IP_NotAllowed]\n");
  EXPECT_EQ(CheckIpAccess(Ip("127.0.0.1"), kClientSecurity), kIpSectionVanished);
  EXPECT_EQ(Task().Errno, ENOTTY);
  EXPECT_NE(CheckPeerIp(Ip("127.0.0.1"), kClientSecurity), 0);
}

TEST_F(LogonSecurity, FilterFileGoneRefuses) {
  UseFilter("[IP_Allowed]\n");
  // The path and the allowed bit stay set, so this differs from having no filter configured, which
  // admits everyone.
  fs::remove(dir_ / "filter.ini");
  EXPECT_EQ(CheckIpAccess(Ip("127.0.0.1"), kClientSecurity), kIpFileUnavailable);
  EXPECT_EQ(Task().Errno, ETXTBSY);
  EXPECT_NE(CheckPeerIp(Ip("127.0.0.1"), kClientSecurity), 0);
}

TEST_F(LogonSecurity, EntryNameMatchesTheIndependentWriter) {
  for (uint64_t key : {0x1ull, 0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull}) {
    EXPECT_EQ(UserEntryName(key, Task().ConnectionKeys), UserEntryKey(key));
  }
}

TEST_F(LogonSecurity, UserLogon) {
  const uint64_t enabled = 0x1122334455667788ull, disabled = 0x99, unknown = 0x77;
  // The key unknown + 1 (0x78) has a line with nothing after the equals sign, while unknown (0x77)
  // has no line at all. Both must give kUserNotFound.
  Process().keyFilePath = Write("keys.ini", "[User]\n" + UserEntryKey(enabled) + "=1\n" + UserEntryKey(disabled) +
                                                "=0\n" + UserEntryKey(unknown + 1) + "=\n");
  struct Case {
    uint64_t key;
    int result;
  };
  const Case cases[] = {
      {enabled, kUserAdmitted}, {disabled, kUserDisabled}, {unknown, kUserNotFound},
      {unknown + 1, kUserNotFound},  // an empty value counts as absent
      {0, kUserKeyMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // ChildUserLogon changes its argument, so it gets a copy. The key survives only an admission
    // here; the other results leave 0 in it.
    uint64_t key = c.key;
    EXPECT_EQ(ChildUserLogon(key, kClientSecurity), c.result);
    EXPECT_EQ(key, c.result == kUserAdmitted ? c.key : 0);
  }
}

TEST_F(LogonSecurity, AdmittedUserLoadsTheUserKeySchedule) {
  const uint64_t user = 0xABCDEF;
  Process().keyFilePath = Write("keys.ini", "[user]\n" + UserEntryKey(user) + "=yes\n");
  uint64_t key = user;
  ASSERT_EQ(ChildUserLogon(key, kClientSecurity), kUserAdmitted);
  uint8_t block[16];
  // Builds the expected schedule separately from the user key and compares it with the encipher
  // half of set 2. The value "yes" in the file also shows that admission does not require a "1".
  KeyBlock(user, kUserSecond, block);
  SquareRoundKeys enc, dec;
  SquareExpandKey(block, enc, dec);
  EXPECT_EQ(std::memcmp(&enc, &Task().ConnectionKeys.set2Encipher, sizeof enc), 0);
}

TEST_F(LogonSecurity, UserKeyWithoutKeyFileIsIgnored) {
  uint64_t key = 0x1234;
  // No key file path is set in this test, so a nonzero key is admitted without a look-up, but it
  // is zeroed.
  EXPECT_EQ(ChildUserLogon(key, kClientSecurity), kUserAdmitted);
  EXPECT_EQ(key, 0u);
}

TEST_F(LogonSecurity, EntriesWrittenUnderAnotherPublicKeyAreNotFound) {
  const uint64_t user = 0x5555;
  Process().keyFilePath = Write("keys.ini", "[user]\n" + UserEntryKey(user, 0x1234) + "=1\n");
  uint64_t key = user;
  EXPECT_EQ(ChildUserLogon(key, kClientSecurity), kUserNotFound);
  Process().connectionKey = 0x1234;
  LoadKeySchedule(1);
  // The failed logon cleared the key. Without this reset the second call would report a missing
  // key instead of trying the entry under the newly loaded schedule.
  key = user;
  EXPECT_EQ(ChildUserLogon(key, kClientSecurity), kUserAdmitted);
}

}  // namespace
}  // namespace talfm
