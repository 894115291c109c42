#include "os/share_lock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/file_error.h"
#include "os/process_launcher.h"
#include "os/testing/temp_dir.h"
#include "os/testing/test_child.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;

// Mode texts used between the test and its child: access letters, "/", share letters
// ("w/r": take write, let others read).
ShareMode ParseMode(const std::string& text) {
  const auto slash = text.find('/');
  const auto rights = [](const std::string& s) {
    return ShareRights{.read = s.find('r') != std::string::npos,
                       .write = s.find('w') != std::string::npos,
                       .remove = s.find('d') != std::string::npos};
  };
  return {rights(text.substr(0, slash)), rights(text.substr(slash + 1))};
}

class ShareLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    file_ = (dir_ / "data.txt").string();
    std::ofstream(file_) << "content";
  }

  // Opens the file with `mode` in a fresh process and returns 0 or the Windows error number.
  int OpenInChild(const std::string& mode) {
    auto child =
        DefaultProcessLauncher().Launch(testing::ChildCaseOptions("share_open", {file_, mode}));
    if (!child) return -1;
    const std::string out = testing::ReadAll((*child)->TakeStdout());
    (void)(*child)->Wait();
    const auto at = out.find("result=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
  }

  testing::TempDir tmp_{"share_lock_test"};
  fs::path dir_;
  std::string file_;
};

// Run by the tests below in a fresh copy of this program: opens args[0] with the mode args[1].
HX_TEST_CHILD_CASE(share_open) {
  auto opened = DefaultShareLock().Open(args.at(0), ParseMode(args.at(1)));
  std::printf("result=%u\n", opened ? 0u : WindowsErrorNumber(opened.error()));
  std::fflush(stdout);
  return 0;
}

TEST_F(ShareLockTest, ConflictsShowInAnotherProcess) {
  const struct {
    const char* held;
    const char* other;
    int want;  // 0 or the Windows error number of the other open
  } kCases[] = {
      // The lock as the helper takes it: write, letting others read.
      {"w/r", "r/rw", 0},    // a reader that lets others write
      {"w/r", "r/r", 32},    // a reader that refuses writers meets the held writer
      {"w/r", "w/rw", 32},   // writing is not shared
      {"w/r", "d/rwd", 32},  // nor deleting
      // The lock that refuses reading too.
      {"w/", "r/rwd", 32},
      {"w/", "w/rwd", 32},
      // Readers alone.
      {"r/r", "r/r", 0},
      {"r/rw", "w/rw", 0},
      {"r/r", "w/rw", 32},
  };
  for (const auto& c : kCases) {
    auto held = DefaultShareLock().Open(file_, ParseMode(c.held));
    HX_ASSERT_OK(held);
    EXPECT_EQ(OpenInChild(c.other), c.want) << c.held << " then " << c.other;
  }
  // Once released, nothing stands in the way.
  EXPECT_EQ(OpenInChild("w/"), 0);
}

TEST_F(ShareLockTest, OpensInOneProcessConflictToo) {
  auto first = DefaultShareLock().Open(file_, ParseMode("w/r"));
  HX_ASSERT_OK(first);
  EXPECT_THAT(DefaultShareLock().Open(file_, ParseMode("w/rw")),
              hx::testing::ErrorIs(kSharingViolation));
  HX_EXPECT_OK(DefaultShareLock().Open(file_, ParseMode("r/rw")));
  first->reset();
  HX_EXPECT_OK(DefaultShareLock().Open(file_, ParseMode("w/")));
}

TEST_F(ShareLockTest, FailuresCarryTheWindowsNumbers) {
  const struct {
    std::string path;
    std::uint32_t want;
  } kCases[] = {
      {(dir_ / "missing.txt").string(), 2},
      {(dir_ / "no-folder" / "x.txt").string(), 3},
      {dir_.string(), 5},  // a folder cannot be opened for writing
  };
  for (const auto& c : kCases) {
    auto opened = DefaultShareLock().Open(c.path, ParseMode("w/r"));
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(WindowsErrorNumber(opened.error()), c.want) << opened.error().message();
  }
}

}  // namespace
}  // namespace hx::os
