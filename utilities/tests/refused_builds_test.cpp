// Builds that would leave an index the engines refuse to open are refused before anything is built: reversed
// INDEX ranges, keys and selections beyond a fixed record, the OS type the ISI engine refuses, and AAMDEX keys
// and selections beyond the record length.
#include <string>

#include "utilities/aamdex.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

class RefusedBuild : public UtilityTest {
 protected:
  void SetUp() override { Write("d.txt", "abcdefghij\n0123456789\n"); }
};

TEST_F(RefusedBuild, Index) {
  struct Case {
    const char* options;
    int result;
  } const cases[] = {
      {"-10-1", -112},   // a reversed range
      {"-3-4,8-6", -112},
      {"-5-12", -111},   // beyond the 10 columns of the records
      {"-11", -111},
      {"-1-2p11=A", -118},  // a selection beyond the record
      {"-1-2o=1", -159},    // an OS type the engine refuses
      {"-1-2o=3", -159},
      {"-1-10", 0},
      {"-1-2o=2", 0},
      {"-v5-12", 0},  // variable records have no fixed length to hold the key against
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(Index(std::string("@d.txt,@d ") + c.options), c.result) << Messages();
    EXPECT_EQ(Exists("d.ISI"), c.result == 0);
    FileUnlink(P("d.ISI").c_str());
  }
  EXPECT_EQ(Read("d.txt"), "abcdefghij\n0123456789\n");
}

TEST_F(RefusedBuild, Aamdex) {
  struct Case {
    const char* command;
    int result;
  } const cases[] = {
      {"d.txt,d -5-12", -111},         // found when the first record gives the length
      {"d.txt,d,L10 -5-12", -111},     // found when the files are opened
      {"d.txt,d -p9='abc',1-2", -111},  // the selection value reaches past the record
      {"d.txt,d -1-10", 0},
      {"d.txt,d -p8='hij',1-2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string command = dir.path() + "/" + c.command;
    EXPECT_EQ(DoAamdex(0, nullptr, command.c_str(), 0, nullptr), c.result) << Messages();
    if (c.result) EXPECT_NE(Messages().find("A key specification is too large."), std::string::npos);
    EXPECT_EQ(Exists("d.AAM"), c.result == 0);
    FileUnlink(P("d.AAM").c_str());
  }
}

}  // namespace
}  // namespace talfm::testing
