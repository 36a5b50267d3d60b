// Command details shared by the runs: conditions on records of every terminator kind, the client's default
// extensions, and the log option followed by another option.
#include <cstring>
#include <string>

#include "fileio/task_context.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

class CommandEdges : public UtilityTest {};

// The literal holds a TAB, a byte below the terminators: a record that ends first is smaller, so "A" fails
// 1>'A<TAB>' with every terminator, and "B" passes.
TEST_F(CommandEdges, ConditionsStopAtTheRecordsOwnTerminator) {
  for (const char* eor : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(eor[0] == '\r' ? (eor[1] ? "CR LF" : "CR") : "LF");
    std::string t = eor;
    Write("d.txt", "A" + t + "B" + t);
    ASSERT_EQ(Sort("@d.txt,@o.txt -s=\"1>'A\tZ'\" 1"), 0) << Messages();
    EXPECT_EQ(Read("o.txt"), "B" + t);
  }
}

TEST_F(CommandEdges, ClientDefaultExtensions) {
  task.context.OptionFlags |= kOptDefaultExtensions;
  struct Case {
    const char* extension;  // as the client sent it (4 bytes)
    const char* file;       // the data file the run must find
  } const cases[] = {
      {".DAT", "d.DAT"},  // the dot is not doubled
      {"DAT ", "d.DAT"},  // trailing blanks dropped
      {"    ", "d.TXT"},  // a blank one keeps the run's own
      {"A/B ", "d.TXT"},  // a malformed one too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    std::memcpy(task.state.DefaultExtensions[0], c.extension, 4);
    Write(c.file, "b\na\n");
    ASSERT_EQ(Sort("@d,@o -1"), 0) << Messages();
    std::string out = std::string("o") + std::strrchr(c.file, '.');
    EXPECT_EQ(Read(out), "a\nb\n");
    FileUnlink(P(c.file).c_str());
    FileUnlink(P(out).c_str());
  }
}

TEST_F(CommandEdges, LogOptionDoesNotSwallowTheNextOption) {
  Write("d.txt", "b\na\n");
  for (bool sort : {true, false}) {
    SCOPED_TRACE(sort ? "SORT" : "INDEX");
    ASSERT_EQ(Run(sort, "-l -d @d.txt,@o -1"), 0) << Messages();
    EXPECT_NE(Messages().find("INI file NOT USED!\n"), std::string::npos) << Messages();
  }
}

}  // namespace
}  // namespace talfm::testing
