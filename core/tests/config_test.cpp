/*
 * Checks configuration lookups by writing small ini files and comparing what the getters return
 * for them. Each ConfigTest case gets a fresh directory holding one talfm.cfg, to which
 * SetConfigFileName points the lookups. Expected values depend on both the file and the process
 * environment, so the tests set or clear the variables themselves. The later cases cover when the
 * file is read again, how ConfigHold freezes its text, and where the returned text is stored.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "core/task_locals.h"

namespace talfm {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable array and
  // is copied to dir_ only after the call.
  void SetUp() override {
    char pattern[] = "/tmp/talfm_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/talfm.cfg";
    SetConfigFileName(path_.c_str());
  }
  // The file goes first because rmdir removes only an empty directory; if a test has already
  // deleted it, unlink merely fails. Clearing the variable keeps one test's fallback value out of
  // the next.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    unsetenv("TALFM_CFG_TEST");
  }
  // Replaces the whole file. Binary mode keeps CR LF and a missing last LF exactly as given, and
  // the stream closes on return, so the text is on disk before the next lookup.
  void Write(const std::string& content) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Turns null into a visible word, because a std::string must not be built from a null pointer.
  static std::string Text(const char* v) { return v ? std::string(v) : std::string("<none>"); }
  std::string dir_;
  std::string path_;
};

TEST_F(ConfigTest, EnvironmentValuesWithFallback) {
  struct Case {
    const char* name;
    std::string content;
    const char* env;  // value of TALFM_CFG_TEST in the process environment, or null
    std::string expected;
  };
  // Where a row sets both sources, expected tells which one won: row one gives "5000" over "env",
  // while the indented key is not recognised and gives "env".
  const Case cases[] = {
      {"from the file", "[ Environment ]\ntalfm_cfg_test = 5000\n", "env", "5000"},
      {"indented key: environment", "[environment]\n  TALFM_CFG_TEST=5000\n", "env", "env"},
      {"empty value: environment", "[environment]\nTALFM_CFG_TEST=\n", "env", "env"},
      {"empty value, unset: none", "[environment]\nTALFM_CFG_TEST=\n", nullptr, "<none>"},
      {"trailing blanks kept", "[environment]\nTALFM_CFG_TEST=on   \n", nullptr, "on   "},
      {"only the first [environment]", "[environment]\nX=1\n[environment]\nTALFM_CFG_TEST=2\n", "env", "env"},
      {"not in [replication]", "[replication]\nTALFM_CFG_TEST=r\n", nullptr, "<none>"},
      {"last line without LF", "[environment]\nTALFM_CFG_TEST=last", nullptr, "last"},
      {"CR LF", "[environment]\r\nTALFM_CFG_TEST=crlf\r\n", nullptr, "crlf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    // Set or cleared for every row, since the variable would otherwise keep the value of the row
    // before.
    if (c.env) {
      setenv("TALFM_CFG_TEST", c.env, 1);
    } else {
      unsetenv("TALFM_CFG_TEST");
    }
    EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), c.expected);
    EXPECT_EQ(Text(GetEnvCallback("TALFM_CFG_TEST")), c.expected);
    // The text held in memory reads the same as the file.
    ConfigHold hold;
    EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), c.expected);
  }
}

TEST_F(ConfigTest, ReplicationValuesTrimmedWithoutFallback) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // Only spaces are trimmed, from the end: for "primary", tab, space the last space goes and the
  // tab stops the trimming. A value of spaces alone trims to nothing and reads as null.
  const Case cases[] = {
      {"trailing spaces removed", "[replication]\nREP_TYPE=primary   \n", "primary"},
      {"tabs stay", "[replication]\nREP_TYPE=primary\t \n", "primary\t"},
      {"absent", "[replication]\nOTHER=1\n", "<none>"},
      {"empty", "[replication]\nREP_TYPE=   \n", "<none>"},
      {"case folding", "[REPLICATION]\nrep_type = secondary\n", "secondary"},
      {"not in [environment]", "[environment]\nREP_TYPE=primary\n", "<none>"},
  };
  setenv("REP_TYPE", "from-env", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    EXPECT_EQ(Text(GetReplicationValue("REP_TYPE")), c.expected);
  }
  // TearDown does not clear this name.
  unsetenv("REP_TYPE");
}

TEST_F(ConfigTest, FileIsReadAgainAtEveryLookup) {
  Write("[environment]\nTALFM_CFG_TEST=one\n");
  EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "one");
  Write("[environment]\nTALFM_CFG_TEST=two\n");
  EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "two");
  unlink(path_.c_str());  // a missing file behaves as an empty one
  setenv("TALFM_CFG_TEST", "env", 1);
  EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "env");
  // The variable is still set here, so null shows that this lookup does not fall back to it.
  EXPECT_EQ(GetReplicationValue("TALFM_CFG_TEST"), nullptr);
}

// A hold reads the file once: its lookups see the file as it was when the hold began, also when the file was not
// there then; an inner hold changes nothing, and after the hold every lookup reads the file again.
TEST_F(ConfigTest, AHoldReadsTheFileOnceUntilItEnds) {
  Write("[environment]\nTALFM_CFG_TEST=one\n");
  {
    ConfigHold hold;
    Write("[environment]\nTALFM_CFG_TEST=two\n");
    EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "one");
    { ConfigHold inner; }
    // The inner hold has ended by now, yet the outer one must still supply the old text.
    EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "one");
  }
  EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "two");
  unlink(path_.c_str());
  setenv("TALFM_CFG_TEST", "env", 1);
  {
    ConfigHold hold;
    Write("[environment]\nTALFM_CFG_TEST=three\n");
    EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "env");
    // Null although the environment has this name: the SQL lookup takes neither that value nor the
    // file written during the hold.
    EXPECT_EQ(GetSqlValue("TALFM_CFG_TEST"), nullptr);
  }
  EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "three");
}

TEST_F(ConfigTest, EachTaskHasItsOwnValueBuffer) {
  Write("[environment]\nA=alpha\nB=beta\n");
  const char* a = GetConfigValue("A");
  ASSERT_NE(a, nullptr);
  std::string other;
  std::thread t([&] { other = Text(GetConfigValue("B")); });
  // Joining first makes it certain that the other lookup has finished, and makes reading its
  // result free of a data race.
  t.join();
  EXPECT_EQ(other, "beta");
  EXPECT_STREQ(a, "alpha");  // the other task's lookup did not overwrite this task's buffer
  EXPECT_EQ(a, Task().Ini.value);
}

TEST_F(ConfigTest, RelativeNameMadeAbsoluteAtTheFirstLookup) {
  Write("[environment]\nTALFM_CFG_TEST=rel\n");
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  SetConfigFileName("talfm.cfg");
  EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "rel");
  ASSERT_EQ(chdir("/"), 0);  // a later change of directory does not lose the file
  EXPECT_EQ(Text(GetConfigValue("TALFM_CFG_TEST")), "rel");
  EXPECT_EQ(std::string(ConfigFileName()).substr(0, 1), "/");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(LeadingNumberTest, ReadsLikeAtoi) {
  struct Case {
    const char* text;
    // The null row goes beyond atoi, which must not be given a null pointer.
    long expected;
  } cases[] = {{"5000", 5000}, {"  42abc", 42}, {"-7", -7}, {"+3", 3}, {"abc", 0}, {"", 0}, {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.expected) << (c.text ? c.text : "null");
}

}  // namespace
}  // namespace talfm
