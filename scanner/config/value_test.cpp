#include "scanner/config/value.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace hx::scanner::config {
namespace {

using hx::testing::IsOkAndHolds;

// A digit alone can be beyond a narrow width: it must not wrap the range check.
TEST(ValueTest, NarrowWidthsRefuseWhatDoesNotFit) {
  const struct {
    const char* text;
    int bits;
    bool fits;
  } kCases[] = {
      {"1", 1, true},  {"2", 1, false},   {"96729", 1, false}, {"7", 3, true},
      {"9", 3, false}, {"0x1f", 5, true}, {"0x20", 5, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.text << " in " << c.bits << " bits");
    auto read = ParseUint(c.text, c.bits);
    if (c.fits) {
      EXPECT_TRUE(read.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().what(), std::string("parsing \"") + c.text + "\": value out of range");
    }
  }
  EXPECT_THAT(ParseInt("-1", 1), IsOkAndHolds(-1));
  EXPECT_FALSE(ParseInt("1", 1).has_value());
  EXPECT_FALSE(ParseInt("-9", 3).has_value());
}

}  // namespace
}  // namespace hx::scanner::config
