/*
 * Tests the INI reader from single lines up to whole profile lookups, and with it the case-blind
 * compare and the routine that makes paths absolute. The fixture gives each test a temporary
 * directory with one file name and one reader state. Write replaces the file's content, and Lines
 * or the lookup functions read it back. The state buffers input between calls, so a caller that
 * passes its own descriptor must set count to 0 before it starts on a newly opened file.
 */
#include "fileio/ini_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace talfm {
namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char pattern[] = "/tmp/talfm_ini_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.ini";
  }
  // The file goes first, since rmdir removes only an empty directory. In a test that wrote no
  // file, unlink just fails and nothing is lost.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& content) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Every line of the file as ReadConfigLine gives it: (length, text).
  std::vector<std::pair<int, std::string>> Lines() {
    std::vector<std::pair<int, std::string>> lines;
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // Drops bytes still buffered from an earlier file, which would otherwise come back as the
    // first lines of this one.
    state_.count = 0;
    while (int n = ReadConfigLine(state_, fd)) lines.emplace_back(n, CurrentIniLine(state_));
    close(fd);
    return lines;
  }
  std::string dir_;
  std::string path_;
  IniReaderState state_;
};

// The length counts the bytes used up, line end included: "one" with LF gives 4, "two" with CR LF
// gives 5. An empty line therefore gives 1, and 0 is left to mean the end of the file.
TEST_F(IniFileTest, LinesEndAtLfWithCrDroppedAndTheLastNeedsNoLf) {
  Write("one\ntwo\r\n\nthree");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::make_pair(4, std::string("one")));
  EXPECT_EQ(lines[1], std::make_pair(5, std::string("two")));
  EXPECT_EQ(lines[2], std::make_pair(1, std::string("")));
  EXPECT_EQ(lines[3].second, "three");
  EXPECT_GT(lines[3].first, 0);
}

TEST_F(IniFileTest, LongLinesComeBackInPiecesOfThreeHundred) {
  std::string longLine;
  // The pattern repeats every 26 letters and 300 is no multiple of 26, so the second piece starts
  // with 'o' and cannot be mistaken for the first.
  for (int i = 0; i < 700; ++i) longLine += static_cast<char>('a' + i % 26);
  Write("x=1\n" + longLine + "\nlast\n");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].second, "x=1");
  EXPECT_EQ(lines[1], std::make_pair(300, longLine.substr(0, 300)));
  EXPECT_EQ(lines[2], std::make_pair(300, longLine.substr(300, 300)));
  // The last piece has 100 characters and the LF, hence 101. The full pieces count exactly 300, as
  // no line end belongs to them.
  EXPECT_EQ(lines[3], std::make_pair(101, longLine.substr(600)));
  EXPECT_EQ(lines[4].second, "last");
}

TEST_F(IniFileTest, ManyShortLinesAcrossWindowRefills) {
  std::string content;
  // Lines take 8 to 13 bytes, over 4000 in all, so line ends, CR LF pairs among them, fall at ever
  // different places in the buffer.
  for (int i = 0; i < 500; ++i) content += "key" + std::to_string(i) + "=" + std::to_string(i * 7) + "\r\n";
  Write(content);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(lines[i].second, "key" + std::to_string(i) + "=" + std::to_string(i * 7));
}

TEST_F(IniFileTest, EmptyFileHasNoLines) {
  Write("");
  EXPECT_TRUE(Lines().empty());
}

// Each case writes the file anew and looks up one key. Lengths leave out the NUL, and a result is
// cut to size - 1: with size 10 the 70 v's become 9. Blanks before a value are dropped and those
// after it kept, so "A= x=y " gives "x=y " with length 4. A line that starts with # is not
// skipped: asking for "#A" finds its value.
TEST_F(IniFileTest, ProfileLookups) {
  struct Case {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    const char* defaultText;
    int size;
    int expectedLength;
    std::string expected;
  };
  const std::string seventy(70, 'v');
  const Case cases[] = {
      {"case folding and blanks around names", "[ Environment ]\nfm_portnum = 5000\n", "environment", "FM_PORTNUM",
       "", 300, 4, "5000"},
      {"tab inside brackets and before =", "[\tenvironment\t]\nKEY\t=\tvalue\n", "ENVIRONMENT", "key", "", 300, 5,
       "value"},
      {"indented key is not found", "[environment]\n  FM_PORTNUM=5000\n", "environment", "FM_PORTNUM", "dflt", 300, 4,
       "dflt"},
      {"empty value keeps the default", "[environment]\nFM_LOGNAME=\n", "environment", "FM_LOGNAME", "dflt", 300, 4,
       "dflt"},
      {"blanks only value is empty", "[environment]\nFM_LOGNAME=   \t\n", "environment", "FM_LOGNAME", "", 300, 0,
       ""},
      {"trailing blanks kept", "[environment]\nFM_DEBUG=on   \n", "environment", "FM_DEBUG", "", 300, 5, "on   "},
      {"only the first section of a name", "[environment]\nA=1\n[environment]\nB=2\n", "environment", "B", "", 300,
       0, ""},
      {"first match in the first section", "[environment]\nA=1\nA=2\n", "environment", "A", "", 300, 1, "1"},
      {"section ends at the next header", "[environment]\nA=1\n[other]\nB=2\n", "environment", "B", "", 300, 0, ""},
      {"later section found", "[other]\nA=0\n[environment]\nA=1\n", "environment", "A", "", 300, 1, "1"},
      {"lines without = are ignored", "[environment]\njust text\n# comment\nA=1\n", "environment", "A", "", 300, 1,
       "1"},
      {"a comment is a key matching nothing", "[environment]\n#A=1\n", "environment", "#A", "", 300, 1, "1"},
      {"value holds further =", "[environment]\nA= x=y \n", "environment", "A", "", 300, 4, "x=y "},
      {"key cut at the first =", "[environment]\nA=B=C\n", "environment", "A=B", "", 300, 0, ""},
      {"prefix of key does not match", "[environment]\nFM_PORT=1\n", "environment", "FM_PORTNUM", "", 300, 0, ""},
      {"key longer than wanted does not match", "[environment]\nFM_PORTNUMX=1\n", "environment", "FM_PORTNUM", "",
       300, 0, ""},
      {"header needs a closing bracket", "[environment\nA=1\n", "environment", "A", "", 300, 0, ""},
      {"indented header is not a header", " [environment]\nA=1\n", "environment", "A", "", 300, 0, ""},
      {"CR LF lines", "[environment]\r\nA=1\r\n", "environment", "A", "", 300, 1, "1"},
      {"last line without LF", "[environment]\nA=last", "environment", "A", "", 300, 4, "last"},
      {"value cut to size - 1", "[environment]\nA=" + seventy + "\n", "environment", "A", "", 10, 9,
       std::string(9, 'v')},
      {"default cut to size - 1", "", "environment", "A", "abcdefgh", 4, 3, "abc"},
      {"no folding beyond a-z", "[environment]\nKEY_\xE4=1\n", "environment", "key_\xC4", "", 300, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    char out[300];
    // Filled with z so that a missing or misplaced NUL shows up in the compared text.
    std::memset(out, 'z', sizeof out);
    // The state still holds what the previous case left in it, and count is not reset here: given
    // a path, the call has to start afresh by itself.
    int length = GetProfileString(state_, c.section, c.key, c.defaultText, out, c.size, path_.c_str());
    EXPECT_EQ(length, c.expectedLength);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST_F(IniFileTest, MissingFileGivesTheDefault) {
  char out[16];
  EXPECT_EQ(GetProfileString(state_, "environment", "A", "dflt", out, sizeof out, (dir_ + "/none.ini").c_str()), 4);
  EXPECT_STREQ(out, "dflt");
}

// GetSectionValue tells an empty value, 0, from a missing key or section, -1. GetProfileString
// answers both with the default.
TEST_F(IniFileTest, SectionValueReportsNotFoundAndEmpty) {
  Write("[s]\nA=\nB=x\n");
  struct Case {
    const char* section;
    const char* key;
    int expected;
  } cases[] = {{"s", "A", 0}, {"s", "B", 1}, {"s", "C", -1}, {"t", "A", -1}};
  for (const Case& c : cases) {
    // Opened again for every case, because a lookup moves the file position and the next one must
    // start at the first line.
    int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    state_.count = 0;
    char out[8] = "junk";
    EXPECT_EQ(GetSectionValue(state_, fd, c.section, c.key, out, sizeof out), c.expected) << c.section << c.key;
    close(fd);
  }
}

TEST_F(IniFileTest, KeyAcrossColumnThreeHundredIsNotFound) {
  // A key starting at column 295 is split by the window: its tail comes back as a line of its own.
  Write("[environment]\n" + std::string(295, 'p') + "LONGKEY=1\nKEY=2\n");
  char out[16];
  // The first piece ends in "LONGK" and has no equals sign, the next one reads "EY=1", so neither
  // carries the wanted key. The following line starts a piece of its own and is found as usual.
  EXPECT_EQ(GetProfileString(state_, "environment", "LONGKEY", "", out, sizeof out, path_.c_str()), 0);
  EXPECT_EQ(GetProfileString(state_, "environment", "KEY", "", out, sizeof out, path_.c_str()), 1);
  EXPECT_STREQ(out, "2");
}

TEST(CompareNoCaseTest, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"environment", "ENVIRONMENT", 0}, {"Fm_PortNum", "FM_PORTNUM", 0}, {"", "", 0},     {"A", "B", -1},
      {"b", "A", 1},                     {"AB", "A", 1},                  {"A", "AB", -1}, {"[", "{", -1},
      {"@", "`", -1},                    {"\xE4", "\xC4", 1},
  };
  for (const Case& c : cases) {
    // Only the sign is compared here. Bytes outside a-z keep their values, so "[" stays below "{"
    // and 0xE4 above 0xC4.
    int r = CompareNoCase(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  // The result is the difference of the folded letters, -2. Unfolded, 'a' - 'C' would be 30, with
  // the opposite sign.
  EXPECT_EQ(CompareNoCase("a", "C"), 'A' - 'C');
}

// Every relative path is made absolute, one that names a directory too: a later change of the working directory
// must not lose the file.
TEST(MakeAbsolutePathTest, PrefixesTheWorkingDirectoryToEveryRelativePath) {
  // The working directory is shared by the whole process, so it is saved here and restored on the
  // last line.
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  char bare[64] = "talfm.cfg";
  MakeAbsolutePath(bare, sizeof bare);
  EXPECT_STREQ(bare, "/tmp/talfm.cfg");
  char relative[64] = "conf/talfm.cfg";
  MakeAbsolutePath(relative, sizeof relative);
  EXPECT_STREQ(relative, "/tmp/conf/talfm.cfg");
  char dotted[64] = "./talfm.cfg";
  MakeAbsolutePath(dotted, sizeof dotted);
  EXPECT_STREQ(dotted, "/tmp/./talfm.cfg");
  char absolute[64] = "/etc/talfm.cfg";
  MakeAbsolutePath(absolute, sizeof absolute);
  EXPECT_STREQ(absolute, "/etc/talfm.cfg");
  // The full path needs 15 bytes with its NUL and only 12 are there, so the name stays relative
  // and is not cut.
  char tight[12] = "talfm.cfg";  // "/tmp/talfm.cfg" does not fit
  MakeAbsolutePath(tight, sizeof tight);
  EXPECT_STREQ(tight, "talfm.cfg");
  ASSERT_EQ(chdir("/"), 0);
  // The working directory "/" already ends in a slash, and a second one must not be added.
  char root[64] = "x.cfg";
  MakeAbsolutePath(root, sizeof root);
  EXPECT_STREQ(root, "/x.cfg");
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace talfm
