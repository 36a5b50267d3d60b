// The log file as the admin main task writes it: stamps, escapes, line cutting, record and append mode, file names.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "admin/admin_data_set.h"
#include "admin/server_log.h"
#include "admin/tests/admin_test_support.h"

namespace talfm {
namespace {

using testing::FileExists;
using testing::LogLineOf;
using testing::ReadFile;
using testing::ScratchDir;
using testing::UseFakeClock;

// Tests the log writer by direct calls, without queue or main task. The helpers for stamp, text
// escapes and file name are checked first on their own, then whole files are read back from disk.
// A log has to be opened before it takes lines; each Write then makes one or two lines of 80
// bytes, a stamp of 27 columns and up to 52 characters of text. The first character of the file
// name chooses between append mode and a record file that can wrap.
const char* kStamp0 = "2026-03-04 05:06:07 0000 0";

// Gives each test its own writer and directory. log_ is declared after dir_ and is therefore
// destroyed before the directory is removed. Contents reads the file under the name really opened,
// often while the log is still open, so a Write must have brought its lines to the file when it
// returns.
class ServerLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { UseFakeClock(); }
  void TearDown() override { SetAdminClock(nullptr); }
  std::string Contents() { return ReadFile(log_.FileName()); }
  ScratchDir dir_;
  ServerLogFile log_;
};

TEST(LogStampTest, FormatsDateTimeSlotAndLevelInTwentySevenColumns) {
  UseFakeClock();
  struct Case {
    uint32_t slot;
    int level;
    const char* expected;
  } cases[] = {
      {0, 0, "2026-03-04 05:06:07 0000 0 "},
      {101, 2, "2026-03-04 05:06:07 0101 2 "},
      {2600, 1, "2026-03-04 05:06:07 2600 1 "},
      {7, 12, "2026-03-04 05:06:07 0007 1 "},  // a longer stamp is cut, column 26 stays blank
  };
  for (const Case& c : cases) {
    // The stamp fills all 27 characters and has no terminating zero, so the string below is built
    // with an explicit length.
    char line[27];
    LogStamp(c.slot, c.level, line, testing::FakeNow());
    EXPECT_EQ(std::string(line, 27), c.expected) << c.slot << " " << c.level;
  }
  SetAdminClock(nullptr);
}

TEST(ExpandLogTextTest, EscapesForThePoster) {
  AdminTaskRecord poster;
  poster.runType = 10;
  // @V shows only the low 16 bits: 0x12340007 gives 7.
  poster.clientVersion = 0x12340007;
  poster.items.push_back({kItemProgramName, 7, "Runtime"});
  struct Case {
    const char* text;
    bool withPoster;
    const char* expected;
    // Whether the line loses its stamp: an @c or @C sets this wherever it stands in the text, and
    // is itself removed.
    bool noStamp;
  } cases[] = {
      {"@PStart @R/@V", true, "RuntimeStart 10/7", false},
      {"@p@r@v", true, "Runtime107", false},
      {"@cChild Start", true, "Child Start", true},
      {"mid@Cdle", true, "middle", true},
      {"keep @X and @@ and @", true, "keep @X and @@ and @", false},
      {"@P", false, "Unknown", false},
      {"@P @R @V", false, "Unknown 0 0", false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a true cannot be left over from the one before.
    bool noStamp = false;
    EXPECT_EQ(ExpandLogText(c.text, c.withPoster ? &poster : nullptr, noStamp), c.expected) << c.text;
    EXPECT_EQ(noStamp, c.noStamp) << c.text;
  }
  AdminTaskRecord unnamed;
  bool noStamp = false;
  // A poster without a program name item gives the same text as no poster at all.
  EXPECT_EQ(ExpandLogText("@p", &unnamed, noStamp), "Unknown");
}

TEST(ExpandLogTextTest, CutsTheTextAt2048CharactersBeforeExpanding) {
  std::string text = std::string(2047, 'a') + "@P";
  bool noStamp = false;
  // The '@' is the 2048th character: the 'P' after it is cut, so the '@' stays at the end.
  EXPECT_EQ(ExpandLogText(text.c_str(), nullptr, noStamp), std::string(2047, 'a') + "@");
}

TEST(LogFileNameTest, SubstitutesDateAndTimeAndRemembersTheLastDot) {
  UseFakeClock();
  struct Case {
    const char* configured;
    const char* expected;
    size_t lastDot;
  } cases[] = {
      {"server.log", "server.log", 6},
      {"srv@D.log", "srv260304.log", 9},
      {"#app@d@t.txt", "#app260304050607.txt", 16},
      {"a@T", "a050607", 7},
      {"a.b@xc", "a.bxc", 1},
      {"no_dot", "no_dot", 6},
      {"trailing@", "trailing@", 9},
  };
  for (const Case& c : cases) {
    size_t lastDot = 0;
    // An '@' before a letter with no meaning is dropped and the letter kept, unlike in log text,
    // where both stay. An '@' at the very end stays.
    EXPECT_EQ(LogFileName(c.configured, testing::FakeNow(), lastDot), c.expected) << c.configured;
    EXPECT_EQ(lastDot, c.lastDot) << c.configured;
  }
  SetAdminClock(nullptr);
}

TEST_F(ServerLogFileTest, LineLengthsAndContinuation) {
  ASSERT_EQ(log_.Open(true, 0, dir_.File("cut.log").c_str()), 1);
  std::string t52(52, 'x'), t53 = std::string(52, 'y') + "z", t200;
  for (int i = 0; i < 200; ++i) t200 += static_cast<char>('a' + i % 26);
  log_.Write(0, 0, t52.c_str(), nullptr);
  log_.Write(0, 0, t53.c_str(), nullptr);
  // 200 characters give a stamped line of 52 and one continuation of 52; the other 96 are dropped.
  log_.Write(0, 0, t200.c_str(), nullptr);
  // An empty text still makes a stamped line.
  log_.Write(0, 0, "", nullptr);
  std::string expected = LogLineOf(kStamp0, t52) + LogLineOf(kStamp0, t53.substr(0, 52)) + LogLineOf("", "z") +
                         LogLineOf(kStamp0, t200.substr(0, 52)) + LogLineOf("", t200.substr(52, 52)) +
                         LogLineOf(kStamp0, "");
  EXPECT_EQ(Contents(), expected);
  EXPECT_EQ(log_.NextLine(), 6u);
}

TEST_F(ServerLogFileTest, NoStampEscapeAndPosterFields) {
  ASSERT_EQ(log_.Open(true, 0, dir_.File("esc.log").c_str()), 1);
  AdminTaskRecord poster;
  poster.runType = 4;
  poster.clientVersion = 0x00010009;
  poster.items.push_back({kItemProgramName, 4, "ODBC"});
  log_.Write(205, 1, "@cChild Start...... @P @R @V", &poster);
  // The @c of the line before had effect on that line alone; this one is stamped again.
  log_.Write(205, 2, "plain", &poster);
  EXPECT_EQ(Contents(), LogLineOf("", "Child Start...... ODBC 4 9") +
                            LogLineOf("2026-03-04 05:06:07 0205 2", "plain"));
}

TEST_F(ServerLogFileTest, RecordModeKeepsStartUpLinesAndWrapsAfterThem) {
  // FM_LOGMAX 5 means 20 lines.
  ASSERT_EQ(log_.Open(true, 5, dir_.File("wrap.log").c_str()), 1);
  EXPECT_EQ(log_.MaxLines(), 20u);
  // Lines from slot 0 before the first child line count as start-up lines. These three put the
  // wrap line at 3, so they are never overwritten here.
  for (int i = 0; i < 3; ++i) log_.Write(0, 0, ("start " + std::to_string(i)).c_str(), nullptr);
  for (int i = 0; i < 17 + 5; ++i) log_.Write(150, 0, ("child " + std::to_string(i)).c_str(), nullptr);
  EXPECT_EQ(log_.WrapLine(), 3u);
  std::string text = Contents();
  ASSERT_EQ(text.size(), 20u * 80);
  auto lineText = [&](int n) { return text.substr(n * 80 + 27, 8); };
  EXPECT_EQ(lineText(0), "start 0 ");
  EXPECT_EQ(lineText(2), "start 2 ");
  // Child lines 0-16 filled lines 3-19, then 17-21 overwrote lines 3-7.
  EXPECT_EQ(lineText(3), "child 17");
  EXPECT_EQ(lineText(7), "child 21");
  EXPECT_EQ(lineText(8), "child 5 ");
  EXPECT_EQ(lineText(19), "child 16");
  EXPECT_EQ(log_.NextLine(), 8u);
}

TEST_F(ServerLogFileTest, MaxLinesZeroGrowsWithoutLimit) {
  // 0 means no limit and is not raised to 20 as a small number is.
  ASSERT_EQ(log_.Open(true, 0, dir_.File("grow.log").c_str()), 1);
  for (int i = 0; i < 50; ++i) log_.Write(120, 0, "line", nullptr);
  EXPECT_EQ(Contents().size(), 50u * 80);
}

TEST_F(ServerLogFileTest, RecordModeIsEmptiedWhenOpened) {
  std::string path = dir_.File("again.log");
  ASSERT_EQ(log_.Open(true, 0, path.c_str()), 1);
  for (int i = 0; i < 5; ++i) log_.Write(0, 0, "old run", nullptr);
  log_.Close();
  ASSERT_EQ(log_.Open(true, 0, path.c_str()), 1);
  log_.Write(0, 0, "new run", nullptr);
  EXPECT_EQ(Contents(), LogLineOf(kStamp0, "new run"));
  EXPECT_EQ(log_.Mode(), LogMode::kRecord);
}

TEST_F(ServerLogFileTest, AppendModeNameKeepsHashAndDateAndNeverTruncates) {
  // Append mode needs '#' as the first character, which rules out a full path; the test works
  // inside the directory instead.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  {
    std::ofstream old("#run260304.log", std::ios::binary);
    old << "earlier\n";
  }
  // @D becomes 260304, so the name meets the file made above.
  ASSERT_EQ(log_.Open(true, 0, "#run@D.log"), 1);
  EXPECT_EQ(log_.FileName(), "#run260304.log");
  EXPECT_EQ(log_.Mode(), LogMode::kAppend);
  log_.Write(0, 0, "first", nullptr);
  log_.Write(0, 0, "second", nullptr);
  // Open itself writes the begin line, ahead of the first Write.
  EXPECT_EQ(Contents(), "earlier\n" + LogLineOf(kStamp0, kLogBeginLine) + LogLineOf(kStamp0, "first") +
                            LogLineOf(kStamp0, "second"));
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(ServerLogFileTest, FallBackNamesReplaceTheExtension) {
  // Directories stand in the way of the configured name and of the first two fall-backs.
  ASSERT_EQ(mkdir(dir_.File("busy.log").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.File("busy.l00").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.File("busy.l01").c_str(), 0755), 0);
  ASSERT_EQ(log_.Open(true, 0, dir_.File("busy.log").c_str()), 1);
  EXPECT_EQ(log_.FileName(), dir_.File("busy.l02"));
  log_.Close();

  ASSERT_EQ(mkdir(dir_.File("nodot").c_str(), 0755), 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  ASSERT_EQ(log_.Open(true, 0, "nodot"), 1);
  // With no dot to cut at, the fall-back extension is added to the end of the name.
  EXPECT_EQ(log_.FileName(), "nodot.l00");
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(ServerLogFileTest, GivesUpAfterTheTenthFallBack) {
  ASSERT_EQ(mkdir(dir_.File("full.log").c_str(), 0755), 0);
  for (int n = 0; n <= 9; ++n) {
    char name[16];
    // Blocks full.l00 to full.l09, which are all ten fall-back names.
    std::snprintf(name, sizeof name, "full.l%.2d", n);
    ASSERT_EQ(mkdir(dir_.File(name).c_str(), 0755), 0);
  }
  EXPECT_EQ(log_.Open(true, 0, dir_.File("full.log").c_str()), 0);
  EXPECT_EQ(log_.Mode(), LogMode::kClosed);
  log_.Write(0, 0, "dropped", nullptr);  // nothing open: nothing happens
}

TEST_F(ServerLogFileTest, FileIsCreatedWithoutWorldAccess) {
  // With a mask of 0 the file shows exactly the rights asked for at creation; a mask such as 027
  // would hide unwanted ones.
  mode_t old = umask(0);
  ASSERT_EQ(log_.Open(true, 0, dir_.File("mode.log").c_str()), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir_.File("mode.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace talfm
