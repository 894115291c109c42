/*
 * Checks how a path is split into its cleaned directory and the tree mark.
 */
#include "scanner/networker/watcher/vantrel/vantrel.h"

#include <gtest/gtest.h>

namespace hx::scanner::vantrel {
namespace {

// Only an element that is exactly "..." counts as the mark, so "..x" stays an ordinary name.
// Forward slashes and a doubled separator before the mark must not change the result.
TEST(VantrelTest, RecursivePath) {
  const struct {
    const char* in;
    const char* path;
    bool recursive;
  } kCases[] = {
      {"C:\\share\\...", "C:\\share", true},
      {"C:/share/sub/...", "C:\\share\\sub", true},
      {"C:\\share\\sub", "C:\\share\\sub", false},
      {"C:\\share\\..x", "C:\\share\\..x", false},
      {"\\tmp\\a\\\\...", "\\tmp\\a", true},
  };
  for (const auto& c : kCases) {
    auto [p, r] = recursivePath(c.in);
    EXPECT_EQ(p, c.path) << c.in;
    EXPECT_EQ(r, c.recursive) << c.in;
  }
}

}  // namespace
}  // namespace hx::scanner::vantrel
