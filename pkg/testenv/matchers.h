// pkg/testenv/matchers.h: matchers that read the same on every platform.
//
// gmock's MatchesRegex speaks POSIX extended expressions on Linux but only a small subset on
// Windows (no brackets, no counts); MatchesPattern is a whole-text match of an ECMAScript
// expression (std::regex) on both.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace hx::testenv {

MATCHER_P(MatchesPattern, pattern, "matches the pattern \"" + std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace hx::testenv
