// The surrogate helpers that the formatter, the command line and the console
// share: the range edges, and pairs that go both ways at the ends of the
// supplementary planes.
#include <gtest/gtest.h>

#include "stub/support/utf16.h"

namespace {

using namespace stub;

TEST(Utf16, SurrogateRangesEndWhereUtf16SaysTheyDo) {
  struct Case {
    uint32_t unit;
    bool high, low;
  };
  const Case cases[] = {
      {0xD7FF, false, false}, {0xD800, true, false}, {0xDBFF, true, false},
      {0xDC00, false, true},  {0xDFFF, false, true}, {0xE000, false, false},
      {0x1D800, false, false},  // a code point, not a unit: never a surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_high_surrogate(c.unit), c.high) << std::hex << c.unit;
    EXPECT_EQ(is_low_surrogate(c.unit), c.low) << std::hex << c.unit;
    EXPECT_EQ(is_surrogate(c.unit), c.high || c.low) << std::hex << c.unit;
  }
}

TEST(Utf16, PairsRoundTrip) {
  struct Case {
    uint32_t code_point;
    uint16_t high, low;
  };
  const Case cases[] = {
      {0x10000, 0xD800, 0xDC00},
      {0x1F600, 0xD83D, 0xDE00},
      {0x10FFFF, 0xDBFF, 0xDFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(high_surrogate_of(c.code_point), c.high) << std::hex << c.code_point;
    EXPECT_EQ(low_surrogate_of(c.code_point), c.low) << std::hex << c.code_point;
    EXPECT_EQ(surrogate_pair_code_point(c.high, c.low), c.code_point) << std::hex << c.code_point;
  }
}

}  // namespace
