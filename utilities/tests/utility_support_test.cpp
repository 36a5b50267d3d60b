#include <gtest/gtest.h>

#include "utilities/utility_support.h"

namespace talfm {
TEST(UtilitySupport, FormatElapsed) {
  char out[9];
  UtlFormatElapsed(3725, out);
  EXPECT_STREQ(out, "01:02:05");
}
}  // namespace talfm
