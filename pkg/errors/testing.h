// pkg/errors/testing.h: GoogleTest helpers for hx::Result values.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/errors/error.h"

#define HX_ASSERT_OK(expr)                                                  \
  do {                                                                      \
    const auto& hx_r_ = (expr);                                             \
    ASSERT_TRUE(hx_r_.has_value()) << #expr << ": " << hx_r_.error().message(); \
  } while (0)

#define HX_EXPECT_OK(expr)                                                  \
  do {                                                                      \
    const auto& hx_r_ = (expr);                                             \
    EXPECT_TRUE(hx_r_.has_value()) << #expr << ": " << hx_r_.error().message(); \
  } while (0)

namespace hx::testing {

// Matches a Result that failed with an error of kind `code`.
MATCHER_P(ErrorIs, code, "fails with " + std::string(code.message())) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return hx::is(arg.error(), code);
}

// Matches a Result that failed with exactly this text.
MATCHER_P(ErrorText, text, "fails with \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == text;
}

// Matches a Result that holds a value matching `m`.
MATCHER_P(IsOkAndHolds, m, "") {
  if (!arg.has_value()) {
    *result_listener << "failed with \"" << arg.error().message() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

}  // namespace hx::testing
