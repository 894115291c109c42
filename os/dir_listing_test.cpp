/*
 * Checks the system's DirListing against a small real tree: two files, a subdirectory and, where
 * the account may create one, a link to that subdirectory. The tests read the tree in chunks,
 * close the reader and use it again, list an empty directory, and ask for paths that are missing
 * or of the wrong kind. Outside Windows they also set file times at and beyond the range of
 * nanoseconds.
 */
#include "os/dir_listing.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>

#include "os/testing/platform.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using ::hx::testing::ErrorIs;

class DirListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sub");
    // The temporary stream closes at the end of the statement, so the five bytes are written
    // before any test reads the size.
    std::ofstream(dir_ / "a.txt") << "hello";
    std::ofstream(dir_ / "b.txt") << "";
    // Windows lets only some accounts make links; without one the listing is checked without it.
    std::error_code ec;
    fs::create_directory_symlink(dir_ / "sub", dir_ / "link", ec);
    link_ = !ec;
  }
  testing::TempDir tmp_{"hx-dirlisting"};
  // Initialized from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  bool link_ = false;
};

TEST_F(DirListingTest, ReadsEveryEntryInChunksWithItsInformation) {
  auto reader = DefaultDirListing().Open(dir_.string());
  HX_ASSERT_OK(reader);
  std::set<std::string> names;
  std::size_t chunks = 0;
  for (;;) {
    auto chunk = (*reader)->Read(2);
    HX_ASSERT_OK(chunk);
    if (chunk->empty()) break;
    ASSERT_LE(chunk->size(), 2u);
    ++chunks;
    for (const auto& e : *chunk) {
      HX_ASSERT_OK(e.info);
      names.insert(e.name);
      if (e.name == "a.txt") {
        EXPECT_FALSE(e.info->is_dir);
        EXPECT_EQ(e.info->size, 5u);
        EXPECT_GT(e.info->modified_ns, 0);
        // Division truncates toward zero, which equals rounding down only because the time was
        // just checked to be positive.
        EXPECT_EQ(e.info->modified_s, e.info->modified_ns / 1'000'000'000);
        EXPECT_TRUE(e.info->is_regular);
      }
      if (e.name == "sub") {
        EXPECT_TRUE(e.info->is_dir);
        EXPECT_EQ(e.info->size, 0u);
        EXPECT_FALSE(e.info->is_regular);
      }
      if (e.name == "link") {
        EXPECT_FALSE(e.info->is_dir);  // the link, not its target
        EXPECT_TRUE(e.info->is_symlink);
        EXPECT_FALSE(e.info->is_regular);
      } else {
        EXPECT_FALSE(e.info->is_symlink);
      }
      EXPECT_FALSE(e.info->is_hidden);
    }
  }
  std::set<std::string> want{"a.txt", "b.txt", "sub"};
  if (link_) want.insert("link");
  EXPECT_EQ(names, want);
  // Four entries come as 2 + 2, three (no link) as 2 + 1, so the count is two either way; the
  // empty chunk at the end is not counted.
  EXPECT_EQ(chunks, 2u);
  HX_EXPECT_OK((*reader)->Close());
  EXPECT_THAT((*reader)->Close(), ErrorIs(hx::kClosed));
  EXPECT_THAT((*reader)->Read(1), ErrorIs(hx::kClosed));
}

TEST_F(DirListingTest, EmptyDirectoryEndsAtOnce) {
  auto reader = DefaultDirListing().Open((dir_ / "sub").string());
  HX_ASSERT_OK(reader);
  auto chunk = (*reader)->Read(100);
  HX_ASSERT_OK(chunk);
  EXPECT_TRUE(chunk->empty());
}

TEST_F(DirListingTest, OpenAndStatReportMissingPathsAsNotFound) {
  EXPECT_THAT(DefaultDirListing().Open((dir_ / "missing").string()), ErrorIs(hx::kNotFound));
  // An existing file that is not a directory also counts as not found.
  EXPECT_THAT(DefaultDirListing().Open((dir_ / "a.txt").string()), ErrorIs(hx::kNotFound));
  EXPECT_THAT(DefaultDirListing().Stat((dir_ / "missing").string()), ErrorIs(hx::kNotFound));
  auto info = DefaultDirListing().Stat(dir_.string());
  HX_ASSERT_OK(info);
  EXPECT_TRUE(info->is_dir);
}

#ifndef _WIN32
// A time that nanoseconds since 1970 cannot hold is held at the end of the range; the seconds
// stay exact.
TEST_F(DirListingTest, TimesPastWhatNanosecondsHoldAreHeldAtTheEnd) {
  // The first time exceeds the limit of about 9223372036 seconds and is clamped; the second is
  // before 1970 and checks that negative times stay exact; the third is an ordinary time on a
  // directory.
  const struct {
    const char* name;
    std::int64_t epoch;
    std::int64_t ns;
  } kTimes[] = {{"a.txt", 10413835200LL, INT64_MAX},                    // 2300-01-01 12:00:00 UTC
                {"b.txt", -301611355LL, -301611355LL * 1'000'000'000},  // 1960-06-15
                {"sub", 1700000000LL, 1700000000LL * 1'000'000'000}};
  for (const auto& row : kTimes) {
    // Access time and last-write time, in that order; Stat reports the second.
    const struct timespec times[2] = {{row.epoch, 0}, {row.epoch, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / row.name).c_str(), times, 0), 0) << row.name;
    auto info = DefaultDirListing().Stat((dir_ / row.name).string());
    HX_ASSERT_OK(info);
    EXPECT_EQ(info->modified_s, row.epoch) << row.name;
    EXPECT_EQ(info->modified_ns, row.ns) << row.name;
  }
}
#endif

}  // namespace
}  // namespace hx::os
