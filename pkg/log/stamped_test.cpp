#include "pkg/log/stamped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/testenv/matchers.h"

namespace hx::log {
namespace {

TEST(StampedTest, LocalDateAndTimeBeforeTheText) {
  EXPECT_THAT(StampPrefix(),
              hx::testenv::MatchesPattern("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
  const std::string line = StampedLine("open x: no such file");
  EXPECT_THAT(line, hx::testenv::MatchesPattern(
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open x: no such file"));
}

}  // namespace
}  // namespace hx::log
