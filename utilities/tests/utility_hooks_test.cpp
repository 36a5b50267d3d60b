// The aamdex command line slot that the utility library adds to the index information hooks.
#include "utilities/utility_hooks.h"

#include <gtest/gtest.h>

#include <string>

#include "fileio/index_info_hooks.h"
#include "index/isi_records.h"
#include "index/tests/aam_test_support.h"
#include "utilities/aamdex.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_work.h"

namespace talfm {
namespace {

TEST(UtilityHooks, CommandLineSlotBesideTheIndexSlotsInEitherOrder) {
  aamtest::Task task;
  aamtest::Scratch dir;
  aamtest::File f;
  // The task's run record, which the command line is built in (a task's end releases its own).
  struct RunRecord {
    UtilityWork work{};
    RunRecord() { SetCurrentUtilityWork(&work); }
    ~RunRecord() { SetCurrentUtilityWork(nullptr); }
  } record;
  ASSERT_EQ(f.Create(dir / "people.txt", dir / "people.aam", aamtest::Layout()), kOk);
  const IndexInfoHooks saved = GetIndexInfoHooks();
  for (bool utilityFirst : {true, false}) {
    SCOPED_TRACE(utilityFirst ? "utility hooks first" : "index hooks first");
    SetIndexInfoHooks(IndexInfoHooks{});
    if (utilityFirst) InstallUtilityHooks();
    InstallIndexHooks();
    if (!utilityFirst) InstallUtilityHooks();
    IndexInfoHooks hooks = GetIndexInfoHooks();
    ASSERT_NE(hooks.AamCommandLine, nullptr);
    EXPECT_NE(hooks.IndexFileName, nullptr);
    EXPECT_NE(hooks.ReopenIndex, nullptr);
    char expected[1000], got[1000];
    ASSERT_EQ(GetAamCommandLine(f.aam.Header, expected, sizeof expected), 0);
    ASSERT_EQ(hooks.AamCommandLine(&f.data, got, sizeof got), 0);
    EXPECT_STREQ(got, expected);
    EXPECT_GT(std::string(got).size(), 0u);
    // Too small a buffer gives the error and its text; a descriptor without an AAM file gives an error.
    char small[4];
    EXPECT_EQ(hooks.AamCommandLine(&f.data, small, sizeof small), -2);
    DataFileDesc plain;
    EXPECT_LT(hooks.AamCommandLine(&plain, got, sizeof got), 0);
  }
  SetIndexInfoHooks(saved);
}

}  // namespace
}  // namespace talfm
