/*
 * Checks the path functions with tables of inputs and expected texts covering shares, drives,
 * rooted and relative paths. Raw string literals keep the backslashes readable, and the input is
 * printed on a failure to identify the row.
 */
#include "pkg/winpath/winpath.h"

#include <gtest/gtest.h>

namespace hx::winpath {
namespace {

TEST(WinPathTest, Clean) {
  // Two rows show how ".." depends on the root. In \\server\share\a\..\..\b the first one removes
  // a and the second has nothing left to remove, so it vanishes; in the relative a/../../b the
  // second one is kept.
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {R"(\\server\share)", R"(\\server\share\)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {R"(\\server\share\\a\\b\)", R"(\\server\share\a\b)"},
      {R"(\\server\share\a\..\..\b)", R"(\\server\share\b)"},
      {R"(//server/share/a/./b)", R"(\\server\share\a\b)"},
      {R"(C:\dir\)", R"(C:\dir)"},
      {R"(C:\)", R"(C:\)"},
      {R"(C:)", R"(C:\)"},
      {"/srv/share/", R"(\srv\share)"},
      {"/", R"(\)"},
      {"/..", R"(\)"},
      {"a/../../b", R"(..\b)"},
      {"", "."},
      {R"(\\server\share\.snapshot\x)", R"(\\server\share\.snapshot\x)"},
      {R"(.\C:)", R"(.\C:)"},
      {R"(a\..\C:x\y)", R"(.\C:x\y)"},
      {R"(\.\C:)", R"(\C:)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(WinPathTest, DirBaseRootAndVolume) {
  // Rows for a root expect the same text as dir and as base, since a root is its own directory and
  // its own last name. A path with one leading separator has an empty volume, even when it begins
  // \srv\share.
  const struct {
    const char* path;
    const char* dir;
    const char* base;
    bool root;
    const char* volume;
  } kCases[] = {
      {R"(\\server\share\a\b.txt)", R"(\\server\share\a)", "b.txt", false, R"(\\server\share)"},
      {R"(\\server\share\a)", R"(\\server\share\)", "a", false, R"(\\server\share)"},
      {R"(\\server\share\)", R"(\\server\share\)", R"(\\server\share\)", true, R"(\\server\share)"},
      {R"(C:\a)", R"(C:\)", "a", false, "C:"},
      {R"(C:\)", R"(C:\)", R"(C:\)", true, "C:"},
      {R"(\srv\share\x)", R"(\srv\share)", "x", false, ""},
      {R"(\srv)", R"(\)", "srv", false, ""},
      {R"(\)", R"(\)", R"(\)", true, ""},
      {"name", ".", "name", false, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(IsRoot(c.path), c.root) << c.path;
    EXPECT_EQ(VolumeName(c.path), c.volume) << c.path;
  }
}

TEST(WinPathTest, JoinNeverDoublesTheSeparator) {
  EXPECT_EQ(Join(R"(\\s\sh\)", "a"), R"(\\s\sh\a)");
  EXPECT_EQ(Join(R"(\\s\sh\a)", "b"), R"(\\s\sh\a\b)");
  // The drive root already ends in a separator, so only the name is added.
  EXPECT_EQ(Join(R"(C:\)", "b"), R"(C:\b)");
}

TEST(WinPathTest, SplitKeepsEmptyComponents) {
  const auto parts = Split(R"(\\server\share\a)");
  // Four separators make five parts; the two leading ones produce the empty parts at 0 and 1,
  // which puts the server at 2 and the share at 3.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], "");
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[2], "server");
  EXPECT_EQ(parts[4], "a");
}

TEST(WinPathTest, NativeRoundTrip) {
#ifdef _WIN32
  // Windows paths are native already; "/" written by a native caller becomes "\".
  EXPECT_EQ(ToNative(R"(\\srv\share\a b)"), R"(\\srv\share\a b)");
  EXPECT_EQ(ToNative(R"(C:\a b\c)"), R"(C:\a b\c)");
  EXPECT_EQ(FromNative("C:/a b/c"), R"(C:\a b\c)");
#else
  // Only the separators change; the space in the last name has to survive in both directions.
  EXPECT_EQ(ToNative(R"(\srv\share\a b)"), "/srv/share/a b");
  EXPECT_EQ(FromNative("/srv/share/a b"), R"(\srv\share\a b)");
#endif
}

}  // namespace
}  // namespace hx::winpath
