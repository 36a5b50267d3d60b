/*
 * Exercises the shared helpers of the utility runs: INI lookups, path and argument splitting,
 * output creation, messages, progress and terminator detection. The fixture supplies a zeroed run
 * record, which a test hands to a helper directly or registers as the current one when the helper
 * looks it up itself. Files live in the scratch directory, and hook output is read back from the
 * recording Progress slot.
 */
#include "utilities/utility_support.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "utilities/sort_internal.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

// Clearing the current record in the constructor makes each test start without one. A test that
// registers work must put null back before it ends, because work is destroyed before the base
// destructor calls FreeUtilityWork.
class UtilitySupport : public UtilityTest {
 protected:
  UtilityWork work{};
  UtilitySupport() { SetCurrentUtilityWork(nullptr); }
  std::string Profile(const char* section, const char* key, const char* def = "dflt") {
    char out[4097];
    int n = IniGetProfileString(work, section, key, def, out, sizeof out, P("u.ini").c_str());
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
  }
};

// Section and key names match without regard to case, and an empty value counts as found, so EMPTY
// gives an empty text and not the default.
TEST_F(UtilitySupport, IniLookups) {
  Write("u.ini",
        "[ environment ]\r\n"
        "PATH = /a:/b\r\n"
        "  LEAD=x\n"
        "EMPTY=\n"
        "no equals line\n"
        "[other]\n"
        "k1=v1\n"
        "k2=v2");
  EXPECT_EQ(Profile("Environment", "path"), "/a:/b");
  EXPECT_EQ(Profile("environment", "LEAD"), "dflt");  // keys begin in the first column
  EXPECT_EQ(Profile("environment", "EMPTY"), "");
  EXPECT_EQ(Profile("other", "k2"), "v2");          // the last line has no LF
  EXPECT_EQ(Profile("other", "k9"), "dflt");
  EXPECT_EQ(Profile("missing", "k1"), "dflt");
  EXPECT_EQ(Profile("other", "k1", nullptr), "v1");
  // Key names and section names as double-NUL lists.
  char out[64];
  int n = IniGetProfileString(work, "other", nullptr, "", out, sizeof out, P("u.ini").c_str());
  // The count takes in the NUL after each name but not the one that closes the list: k1 and k2
  // give 2 + 1 + 2 + 1 = 6.
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), std::string("k1\0k2\0", 6));
  n = IniGetProfileString(work, nullptr, nullptr, "", out, sizeof out, P("u.ini").c_str());
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), std::string("environment\0other\0", 18));
  // A file that does not open gives the default.
  char value[16];
  EXPECT_EQ(IniGetProfileString(work, "a", "b", "xyz", value, sizeof value, P("none.ini").c_str()), 3);
  EXPECT_STREQ(value, "xyz");
  // The default is cut to the destination.
  EXPECT_EQ(IniGetProfileString(work, "a", "b", "abcdef", value, 4, P("none.ini").c_str()), 3);
  EXPECT_STREQ(value, "abc");
}

// The first read fills the 900-byte buffer without an LF, so a piece of 900 comes out. The next
// line is the other 100 characters, and the returned 101 counts its LF too.
TEST_F(UtilitySupport, LongLinesComeInPiecesOfNineHundred) {
  std::string line(1000, 'x');
  Write("long.ini", line + "\nshort\n");
  FileHandle h = FileOpen(P("long.ini").c_str(), O_RDONLY, 0, 0666);
  ASSERT_TRUE(h.valid());
  EXPECT_EQ(IniReadLine(work, h), 900);
  EXPECT_EQ(std::strlen(work.IniLine + work.IniLinePos), 900u);
  EXPECT_EQ(IniReadLine(work, h), 101);
  EXPECT_EQ(std::string(work.IniLine + work.IniLinePos), std::string(100, 'x'));
  EXPECT_EQ(IniReadLine(work, h), 6);
  EXPECT_STREQ(work.IniLine + work.IniLinePos, "short");
  EXPECT_EQ(IniReadLine(work, h), 0);
  FileClose(h);
}

// The variables are set in different mixes of sources to fix the order: INI file, then
// configuration, then process environment. An empty INI entry does not hide the configured value.
TEST_F(UtilitySupport, GetEnvPrefersTheIniFile) {
  Write("u.ini", "[environment]\nTALFM_UT_VAR=from-ini\nTALFM_UT_EMPTY=\n");
  FakeConfig()["TALFM_UT_VAR"] = "from-config";
  FakeConfig()["TALFM_UT_EMPTY"] = "config-value";
  setenv("TALFM_UT_ENV", "from-env", 1);
  EXPECT_STREQ(UtlGetEnv("TALFM_UT_VAR"), "from-config");  // no run record yet
  std::snprintf(work.IniName, sizeof work.IniName, "%s", P("u.ini").c_str());
  SetCurrentUtilityWork(&work);
  EXPECT_STREQ(UtlGetEnv("TALFM_UT_VAR"), "from-ini");
  EXPECT_STREQ(UtlGetEnv("TALFM_UT_EMPTY"), "config-value");
  EXPECT_STREQ(UtlGetEnv("TALFM_UT_ENV"), "from-env");
  EXPECT_EQ(UtlGetEnv("TALFM_UT_NONE"), nullptr);
  SetCurrentUtilityWork(nullptr);
  unsetenv("TALFM_UT_ENV");
}

TEST_F(UtilitySupport, PathsAndElapsedTime) {
  char d[3], dir[250], name[60], ext[6];
  UtlSplitPath("/x/y.z/name", d, dir, name, ext);
  EXPECT_STREQ(dir, "/x/y.z/");
  EXPECT_STREQ(name, "name");
  EXPECT_STREQ(ext, "");
  UtlSplitPath("a.b.c", d, dir, name, ext);
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "a.b");
  EXPECT_STREQ(ext, ".c");
  char joined[64];
  UtlJoinPath(joined, sizeof joined, "", "/D/", "Name", ".TXT");
  EXPECT_STREQ(joined, "/D/Name.TXT");
  // The flag is read from the current record, so the join above, made with none registered, kept
  // its capitals.
  work.LowerCaseNames = 1;
  SetCurrentUtilityWork(&work);
  UtlJoinPath(joined, sizeof joined, "", "/D/", "Name", ".TXT");
  EXPECT_STREQ(joined, "/d/name.txt");
  SetCurrentUtilityWork(nullptr);

  char element[16];
  // Neither the list element nor the directory found below gets a closing NUL, so the comparisons
  // go by the returned length.
  EXPECT_EQ(UtlListElement("abc:def", element), 3);
  EXPECT_EQ(std::string(element, 3), "abc");

  mkdir(P("d1").c_str(), 0755);
  mkdir(P("d2").c_str(), 0755);
  Write("d1/f.txt", "1");
  Write("d2/g.txt", "2");
  // The empty elements at the front and between the two colons must be skipped. The expected
  // results are one more than the directory's length because they count the added slash.
  std::string list = ":" + P("d1") + "::" + P("d2");
  char found[512];
  EXPECT_EQ(UtlSearchPath("f.txt", found, list.c_str()), static_cast<int>(P("d1").size() + 1));
  EXPECT_EQ(std::string(found, P("d1").size() + 1), P("d1") + "/");
  EXPECT_EQ(UtlSearchPath("g.txt", found, list.c_str()), static_cast<int>(P("d2").size() + 1));
  EXPECT_EQ(UtlSearchPath("none.txt", found, list.c_str()), 0);
  EXPECT_EQ(UtlSearchPath("sub/f.txt", found, list.c_str()), 0);

  FileHandle h = UtlCreateOutput(P("out").c_str());
  ASSERT_TRUE(h.valid());
  FileWrite(h, "abc", 3);
  FileClose(h);
  h = UtlCreateOutput(P("out").c_str());
  ASSERT_TRUE(h.valid());
  FileClose(h);
  EXPECT_EQ(Read("out"), "");
  EXPECT_FALSE(UtlCreateOutput(P("nodir/out").c_str()).valid());

  char out[9];
  UtlFormatElapsed(3725, out);
  EXPECT_STREQ(out, "01:02:05");
  UtlFormatElapsed(36000 * 2 + 59, out);
  EXPECT_STREQ(out, "20:00:59");
}

// An opening quote stays in the argument's text and is also noted in ArgQuote, while the closing
// quote becomes the NUL. That is why ,out follows as an argument of its own with no blank before
// it.
TEST_F(UtilitySupport, ArgumentVector) {
  std::strcpy(work.RunName, "SORT");
  UtlBuildArgv(work, "\"my file.txt\",out -1-3 a\"b c\"d");
  ASSERT_EQ(work.Argc, 6);
  EXPECT_STREQ(work.Argv[0], "SORT");
  EXPECT_STREQ(work.Argv[1], "\"my file.txt");
  EXPECT_EQ(work.ArgQuote[1], '"');
  EXPECT_STREQ(work.Argv[2], ",out");
  EXPECT_EQ(work.ArgQuote[2], 0);
  EXPECT_STREQ(work.Argv[3], "-1-3");
  EXPECT_STREQ(work.Argv[4], "a\"b c");
  EXPECT_EQ(work.ArgQuote[4], '"');
  EXPECT_STREQ(work.Argv[5], "d");  // the closing quote ends the argument
  EXPECT_EQ(work.Argv[6], nullptr);

  std::string words;
  for (int i = 1; i <= 60; ++i) words += "w" + std::to_string(i) + " ";
  UtlBuildArgv(work, words.c_str());
  // The run name takes slot 0, so a count of 50 leaves room for w1 to w49, and the later words are
  // dropped.
  EXPECT_EQ(work.Argc, 50);
  EXPECT_STREQ(work.Argv[49], "w49");
  EXPECT_EQ(work.Argv[50], nullptr);
}

// The blank in the directory name would split each path in two if the quotes were lost on the way
// to the run.
TEST_F(UtilitySupport, QuotedNamesSurviveTheRebuiltCommandLine) {
  mkdir(P("with blank").c_str(), 0755);
  Write("with blank/in.txt", "b\na\n");
  std::string command = "\"" + P("with blank/in.txt") + "\",\"" + P("with blank/out.txt") + "\" -1";
  ASSERT_EQ(DoSortIndex(0, nullptr, command.c_str(), 0, nullptr, 1), 0) << Messages();
  EXPECT_EQ(Read("with blank/out.txt"), "a\nb\n");
}

TEST_F(UtilitySupport, MessagesAndProgressGoThroughTheHook) {
  FILE* log = std::tmpfile();
  work.Log = log;
  work.ProgressToLog = 0;
  SetCurrentUtilityWork(&work);
  UtlMessage("hello\n");
  EXPECT_EQ(UtlProgress("line\r"), 0);
  // A nonzero answer from the hook must come back through UtlProgress, since that is how a run
  // learns of a cancel.
  Hooks().answer = [](const std::string&) { return 1; };
  EXPECT_NE(UtlProgress("again\r"), 0);
  Hooks().answer = nullptr;
  SetCurrentUtilityWork(nullptr);
  ASSERT_EQ(Hooks().messages.size(), 1u);
  EXPECT_EQ(Hooks().messages[0], "hello\n");
  ASSERT_EQ(Hooks().progress.size(), 2u);
  std::rewind(log);
  char text[64] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, log);
  EXPECT_EQ(std::string(text, n), "hello\n");  // progress lines stay out of a log that is no terminal
  std::fclose(log);
}

}  // namespace
}  // namespace talfm::testing

namespace talfm::testing {
namespace {

// For the lines ab and cdef the expected record length is 5, which is cdef with its LF and not the
// 3 of the first line. SORT runs leave the length at 0.
TEST_F(UtilitySupport, TerminatorKindFromTheEndOfTheFile) {
  struct Case {
    const char* data;
    bool index;
    int kind;
    uint32_t eorLength;
    uint8_t bits;
    uint32_t recordLength;  // found by INDEX runs
  } cases[] = {
      {"", true, 4, 1, 0x80, 0},
      {"ab\r\ncd\r\n", true, 1, 2, 0x40, 4},
      {"ab\n\rcd\n\r", true, 3, 2, 0xC0, 4},
      {"ab\ncdef\n", true, 2, 1, 0x80, 5},
      {"ab\rcd\r", true, 0, 1, 0x00, 3},
      {"ab\ncd\ref\r", false, 2, 1, 0x80, 0},  // an LF further back decides
      {"abc", false, 0, 1, 0x80, 0},             // no terminator: the LF default stays
      {"\n", true, 4, 1, 0x80, 0},
  };
  std::vector<uint8_t> buffer(65536);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Write("eor.txt", c.data);
    UtilityWork w{};
    w.Cmd.IsIndex = c.index;
    w.Cmd.IsSort = !c.index;
    // LF is preset so that the cases without a terminator show that DetectEor leaves the default
    // alone.
    w.Rec.EorLength = 1;
    w.Rec.Eor[0] = '\n';
    w.Rec.TermBits = 0x80;
    FileHandle h = FileOpen(P("eor.txt").c_str(), O_RDONLY, 0, 0666);
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(DetectEor(w, h, buffer.data(), 65536), c.kind);
    FileClose(h);
    EXPECT_EQ(w.Rec.EorLength, c.eorLength);
    if (c.index) {
      EXPECT_EQ(w.Rec.TermBits, c.bits);
    }
    EXPECT_EQ(w.Rec.RecordLength, c.recordLength);
  }
}

}  // namespace
}  // namespace talfm::testing
