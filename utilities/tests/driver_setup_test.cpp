// What SORT, INDEX and AAMDEX take alike before their work starts: the terminal definition file's separator and
// default extensions, and the INI file of the -i option.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "utilities/aamdex.h"
#include "utilities/tests/sort_test_support.h"
#include "utilities/utility_support.h"

namespace talfm::testing {
namespace {

// A definition file: 512 bytes of other settings, the separator, a spare byte, the extension length and the
// data, index and AAM extensions at 515, 520 and 525; cut to size bytes.
std::string Definition(char separator, int length, const std::string& data, const std::string& index,
                       const std::string& aam, size_t size = 540) {
  std::string image(540, '\0');
  image[512] = separator;
  image[514] = static_cast<char>(length);
  image.replace(515, data.size(), data);
  image.replace(520, index.size(), index);
  image.replace(525, aam.size(), aam);
  image.resize(size);
  return image;
}

class DriverSetup : public UtilityTest {
 protected:
  DriverSetup() {
    FakeConfig()["KOB_SYSTEM"] = dir.path();
    FakeConfig()["KOB_TERM"] = "term";
    Write("d.TXT", "abcdef\nghijkl\n");
  }
  int Aamdex(const std::string& command) {
    std::string text;
    for (char c : command) text += c == '@' ? dir.path() + "/" : std::string(1, c);
    Hooks().messages.clear();
    return DoAamdex(0, nullptr, text.c_str(), 0, nullptr);
  }
};

TEST_F(DriverSetup, DefinitionFileFields) {
  struct {
    const char* what;
    std::string image;  // empty: no file
    bool found;
    char separator;
    const char* data;  // null: not taken
    const char* index;
    const char* aam;
  } cases[] = {
      {"no file", "", false, 0, nullptr, nullptr, nullptr},
      {"shorter than its length byte", Definition('#', 3, "", "", "", 514), false, 0, nullptr, nullptr, nullptr},
      {"whole", Definition('#', 3, "DAT", "IDX", "AMX"), true, '#', "DAT", "IDX", "AMX"},
      {"empty extensions", Definition('.', 0, "", "", ""), true, '.', "", "", ""},
      {"length above 4 cut to 4", Definition('.', 9, "ABCD", "EFGH", "IJKL"), true, '.', "ABCD", "EFGH", "IJKL"},
      {"ends inside the data extension", Definition('.', 3, "DAT", "", "", 517), true, '.', nullptr, nullptr,
       nullptr},
      {"ends inside the index extension", Definition('.', 3, "DAT", "IDX", "", 522), true, '.', "DAT", nullptr,
       nullptr},
      {"ends inside the AAM extension", Definition('.', 3, "DAT", "IDX", "AM", 527), true, '.', "DAT", "IDX",
       nullptr},
  };
  for (const auto& c : cases) {
    if (c.image.empty()) {
      ::unlink(P("term.def").c_str());
    } else {
      Write("term.def", c.image);
    }
    UtlDefinition d;
    ASSERT_EQ(UtlReadDefinition(d), c.found) << c.what;
    if (!c.found) continue;
    EXPECT_EQ(d.Separator, c.separator) << c.what;
    EXPECT_EQ(d.HasData, c.data != nullptr) << c.what;
    EXPECT_EQ(d.HasIndex, c.index != nullptr) << c.what;
    EXPECT_EQ(d.HasAam, c.aam != nullptr) << c.what;
    if (c.data) EXPECT_STREQ(d.DataExt, c.data) << c.what;
    if (c.index) EXPECT_STREQ(d.IndexExt, c.index) << c.what;
    if (c.aam) EXPECT_STREQ(d.AamExt, c.aam) << c.what;
  }
}

TEST_F(DriverSetup, EachDriverTakesItsExtensionsFromTheDefinitionFile) {
  Write("term.def", Definition('.', 3, "DAT", "IDX", "AMX"));
  Write("e.DAT", "abcdef\nghijkl\n");
  ASSERT_EQ(Sort("@e,@o -1-3"), 0) << Messages();
  EXPECT_TRUE(Exists("o.DAT"));
  ASSERT_EQ(Index("@e,@i -1-3"), 0) << Messages();
  EXPECT_TRUE(Exists("i.IDX"));
  ASSERT_EQ(Aamdex("@e -1-3"), 0) << Messages();
  EXPECT_TRUE(Exists("e.AMX"));
}

// A definition file that ends before its data extension does not give a cut extension: the run keeps ".TXT".
TEST_F(DriverSetup, ATruncatedDefinitionFileKeepsTheDefaultExtensions) {
  Write("term.def", Definition('.', 3, "DAT", "IDX", "AMX", 517));
  ASSERT_EQ(Sort("@d,@o -1-3"), 0) << Messages();
  EXPECT_TRUE(Exists("o.TXT"));
  ASSERT_EQ(Index("@d,@i -1-3"), 0) << Messages();
  EXPECT_TRUE(Exists("i.ISI"));
  ASSERT_EQ(Aamdex("@d -1-3"), 0) << Messages();
  EXPECT_TRUE(Exists("d.AAM"));
}

// An INI name longer than the run keeps is refused rather than cut to the name of another file.
TEST_F(DriverSetup, TheIniOptionRefusesANameItWouldCut) {
  struct {
    size_t length;
    bool taken;
  } cases[] = {{256, true}, {257, false}, {400, false}};
  for (const auto& c : cases) {
    std::string option = "-i" + std::string(c.length, 'n');
    int sort = Sort(option + " @d,@o -1-3");
    EXPECT_EQ(sort, c.taken ? 0 : -11) << c.length << ": " << Messages();
    if (c.taken) EXPECT_EQ(std::string(Work().IniName), std::string(c.length, 'n'));
    int aamdex = Aamdex(option + " @d -1-3");
    EXPECT_EQ(aamdex, c.taken ? 0 : -155) << c.length << ": " << Messages();
    if (!c.taken) EXPECT_NE(Messages().find("Invalid parameter for -i option!\n"), std::string::npos);
    ::unlink(P("d.AAM").c_str());
  }
}

}  // namespace
}  // namespace talfm::testing
