// Names that alias the input file ("./", a symbolic link, a hard link) are refused before anything is
// truncated: SORT, INDEX (the index and its duplicate-key error file) and AAMDEX.
#include <unistd.h>

#include <string>

#include "utilities/aamdex.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

class Alias : public UtilityTest {
 protected:
  const std::string data = "bb\naa\ncc\n";
  void SetUpLinks() {
    Write("d.txt", data);
    ASSERT_EQ(symlink(P("d.txt").c_str(), P("soft.txt").c_str()), 0);
    ASSERT_EQ(link(P("d.txt").c_str(), P("hard.txt").c_str()), 0);
    ASSERT_EQ(symlink(P("d.txt").c_str(), P("soft.ISI").c_str()), 0);
    ASSERT_EQ(link(P("d.txt").c_str(), P("hard.ISI").c_str()), 0);
    ASSERT_EQ(symlink(P("d.txt").c_str(), P("x.ERR").c_str()), 0);
    ASSERT_EQ(symlink(P("d.txt").c_str(), P("soft.AAM").c_str()), 0);
  }
};

TEST_F(Alias, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  SetUpLinks();
  struct Case {
    const char* name;
    bool sort;
    const char* command;
  } const cases[] = {
      {"sort onto ./", true, "@d.txt,@./d.txt -1-2"},
      {"sort onto a symbolic link", true, "@d.txt,@soft.txt -1-2"},
      {"sort onto a hard link", true, "@d.txt,@hard.txt -1-2"},
      {"sort from a link onto the file", true, "@soft.txt,@d.txt -1-2"},
      {"index onto a symbolic link", false, "@d.txt,@soft.ISI -1-2"},
      {"index onto a hard link", false, "@d.txt,@hard.ISI -1-2"},
      {"index whose error file is the data", false, "@d.txt,@x -1-2e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.sort, c.command), -126) << Messages();
    EXPECT_NE(Messages().find("The Output file name can not be same as Input name."), std::string::npos);
    EXPECT_EQ(Read("d.txt"), data);
  }
  EXPECT_FALSE(Exists("x.ISI"));  // the index made before the error file was refused is removed again
  // A distinct output still works.
  ASSERT_EQ(Sort("@d.txt,@out.txt -1-2"), 0) << Messages();
  EXPECT_EQ(Read("out.txt"), "aa\nbb\ncc\n");
}

TEST_F(Alias, AamdexRefusesAnIndexThatIsTheDataFile) {
  SetUpLinks();
  std::string command = P("d.txt") + "," + P("soft.AAM") + " -1-2";
  EXPECT_EQ(DoAamdex(0, nullptr, command.c_str(), 0, nullptr), -126) << Messages();
  EXPECT_EQ(Read("d.txt"), data);
}

}  // namespace
}  // namespace talfm::testing
