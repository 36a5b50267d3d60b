/*
 * Checks, row by row over a table, that ResultWord keeps positive codes as they are and gives
 * negative ones as 32-bit two's complement.
 */
#include <gtest/gtest.h>

#include "server/child_task.h"

namespace talfm {
namespace {

TEST(ResultWord, ErrorCodesStayAndSmallNegativeResultsWiden) {
  struct Case {
    ErrorCode result;
    uint32_t word;
  };
  // For example, -255 must give 2^32 - 255 = 0xFFFFFF01, with the upper bits set.
  const Case cases[] = {
      {0x4981, 0x4981},                                        // I81
      {0x4401, 0x4401},                                        // SQL error
      {1001, 1001},                                            // table-access error
      {static_cast<ErrorCode>(-3), 0xFFFFFFFDu},               // FILEPI busy
      {static_cast<ErrorCode>(-1), 0xFFFFFFFFu},
      {static_cast<ErrorCode>(-255), 0xFFFFFF01u},
  };
  // EXPECT_EQ lets later rows run after a mismatch; the streamed result tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(ResultWord(c.result), c.word) << c.result;
}

}  // namespace
}  // namespace talfm
