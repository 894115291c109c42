/*
 * Runs ReplaceFileContent on real files in temporary folders and reads the result back from the
 * disk. A table drives the content cases, and separate tests cover a missing folder and, on POSIX,
 * the permission bits.
 */
#include "os/file_replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using hx::testing::ErrorIs;

// Binary mode keeps "\r\n" as it is on Windows. A file that cannot be opened reads as an empty
// string, just like an empty file.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileReplaceTest, ReplacesOrCreatesTheWholeContentAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // The explicit length 11 is 4 letters, the zero byte, 4 letters and 2 line-end bytes; without it
  // the string would end at the zero.
  const struct {
    const char* before;  // null: no file yet
    std::string text;
  } kCases[] = {
      {"a long old content\nof two lines\n", "new"},
      {"old", ""},
      {nullptr, std::string("with\0zero\r\n", 11)},
      {"x", std::string(3 << 20, 'y')},  // more than one write
  };
  for (const auto& c : kCases) {
    const std::string path = dir.Path("file.conf");
    // Clears the previous case's file, so that the null case really starts with none.
    fs::remove(path);
    if (c.before != nullptr) std::ofstream(path, std::ios::binary) << c.before;
    HX_ASSERT_OK(ReplaceFileContent(path, c.text));
    EXPECT_EQ(Content(path), c.text);
    // The one entry is the target itself; a temporary file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(FileReplaceTest, AMissingFolderIsNotFound) {
  testing::TempDir dir;
  EXPECT_THAT(ReplaceFileContent(dir.Path("missing/file.conf"), "text"), ErrorIs(hx::kNotFound));
  EXPECT_FALSE(fs::exists(dir.Path("missing")));
}

#ifndef _WIN32
TEST(FileReplaceTest, KeepsThePermissionBits) {
  testing::TempDir dir;
  const std::string path = dir.Path("file.conf");
  std::ofstream(path) << "old";
  // Mode 0640 differs from a private temporary file's 0600, so bits that were not carried over
  // would show.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  HX_ASSERT_OK(ReplaceFileContent(path, "new"));
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}
#endif

}  // namespace
}  // namespace hx::os
