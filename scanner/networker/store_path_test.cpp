/*
 * Pins down the path rules that decide where a store lives on disk: lexical cleaning with "/"
 * separators, joining data directory, tenant, network id and leaf, and the test that one path lies
 * under another. The accepting and refusing tables for StoreDir belong together: a loosened check
 * should break the second, an overly strict one the first. The cases are plain strings, so no
 * directory needs to exist.
 */
#include "scanner/networker/store_path.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace hx::scanner::networker {
namespace {

// A well-formed network id has exactly 24 hexadecimal digits; the refusal cases vary this value by
// one character.
constexpr const char* kId = "65a1b2c3d4e5f60718293a4b";

// A backslash is an ordinary character here, so in "data\x/../y" the ".." removes the single
// element "data\x". A ".." with nothing left to remove stays in a relative path ("a/b/../../.."
// gives "..") and vanishes at the root ("/../a" gives "/a").
TEST(StorePathTest, CleanSlashPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/c", "a/b/c"},
      {"a//b///c/", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"/../a", "/a"},
      {"/a/b/../../../c", "/c"},
      {"data\\x/../y", "y"},
      {"C:\\data/t", "C:\\data/t"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.want) << "in: " << c.in;
}

// An empty tenant leaves out its element instead of producing "//". Only the data directory may
// climb, as "../shared/db" does, since it is the base the other parts are held under.
TEST(StorePathTest, StoreDirAccepted) {
  const struct {
    const char* dir;
    const char* tenant;
    const char* leaf;
    const char* want;
  } cases[] = {
      {"data", "acme", "kv", "data/acme/65a1b2c3d4e5f60718293a4b/kv"},
      {"data", "", "kv", "data/65a1b2c3d4e5f60718293a4b/kv"},
      {"./data//", "acme", "lookup", "data/acme/65a1b2c3d4e5f60718293a4b/lookup"},
      {"/var/lib/nss/", "default", "kv", "/var/lib/nss/default/65a1b2c3d4e5f60718293a4b/kv"},
      {"", "acme", "kv", "acme/65a1b2c3d4e5f60718293a4b/kv"},
      {"../shared/db", "a.b-c_d", "kv", "../shared/db/a.b-c_d/65a1b2c3d4e5f60718293a4b/kv"},
      {"C:\\nss\\data", "acme", "kv", "C:\\nss\\data/acme/65a1b2c3d4e5f60718293a4b/kv"},
      {"/", "acme", "kv", "/acme/65a1b2c3d4e5f60718293a4b/kv"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(StoreDir(c.dir, c.tenant, kId, c.leaf), hx::testing::IsOkAndHolds(std::string(c.want)))
        << c.dir << " | " << c.tenant;
  }
  // Upper-case digits are accepted and keep their case in the result.
  EXPECT_THAT(StoreDir("data", "t", "ABCDEF0123456789abcdef01", "kv"),
              hx::testing::IsOkAndHolds(std::string("data/t/ABCDEF0123456789abcdef01/kv")));
}

TEST(StorePathTest, StoreDirRefusesPathsOutsideTheDataDirectory) {
  const struct {
    const char* tenant;
    const char* id;
    const char* leaf;
  } cases[] = {
      {"../..", kId, "kv"},          // would wipe two levels above disk_db_dir
      {"..", kId, "kv"},
      {".", kId, "kv"},
      {"a/b", kId, "kv"},
      {"a\\..\\..", kId, "kv"},
      {"C:", kId, "kv"},
      {"x\ny", kId, "kv"},
      {"acme", "", "kv"},            // empty network id
      {"acme", "..", "kv"},
      {"acme", "65a1b2c3d4e5f60718293a4", "kv"},    // 23 digits
      {"acme", "65a1b2c3d4e5f60718293a4bb", "kv"},  // 25 digits
      {"acme", "65a1b2c3d4e5f60718293a4g", "kv"},   // not hexadecimal
      {"acme", kId, "../../.."},     // a leaf that climbs out
  };
  for (const auto& c : cases) {
    EXPECT_THAT(StoreDir("data", c.tenant, c.id, c.leaf), hx::testing::ErrorIs(hx::kInvalidArgument))
        << "tenant=" << c.tenant << " id=" << c.id << " leaf=" << c.leaf;
  }
  // The message quotes the refused value as given, before any cleaning.
  EXPECT_THAT(StoreDir("data", "../..", kId, "kv"),
              hx::testing::ErrorText(std::string("invalid tenant \"../..\": expected a plain name")));
}

// Below is strict and goes by whole elements after cleaning: "data" is not below itself,
// "database/x" merely shares a prefix, and "data/../x" is really "x".
TEST(StorePathTest, IsBelow) {
  EXPECT_TRUE(IsBelow("data", "data/x"));
  EXPECT_FALSE(IsBelow("data", "data"));
  EXPECT_FALSE(IsBelow("data", "database/x"));
  EXPECT_FALSE(IsBelow("data", "data/../x"));
  EXPECT_TRUE(IsBelow(".", "x"));
  EXPECT_FALSE(IsBelow(".", "../x"));
  EXPECT_FALSE(IsBelow(".", "/x"));
  EXPECT_TRUE(IsBelow("/", "/x"));
  EXPECT_FALSE(IsBelow("/srv/data", "/srv/other"));
}

// Paths with a drive letter or a leading "\\" pass through untouched, even with "." or ".."
// inside.
TEST(StorePathTest, CleanSharePath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\..\\x"},  // Windows form: unchanged
      {"C:/shares/./a", "C:/shares/./a"},
      {"D:", "D:"},
      {"/srv//share/./a/../b/", "/srv/share/b"},
      {"share", "share"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSharePath(c.in), c.want) << "in: " << c.in;
}

}  // namespace
}  // namespace hx::scanner::networker
