// The process table on Windows; the process to end is a sleeping copy of this test program
// (the ProcessLauncherChild.Sleep helper of process_launcher_win32_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "os/process_launcher.h"
#include "os/process_table.h"
#include "os/testing/platform.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using ::hx::testing::ErrorIs;

// False when the pid is absent and also when the snapshot fails.
bool Listed(int pid) {
  auto snap = DefaultProcessTable().Snapshot();
  return snap && std::any_of(snap->begin(), snap->end(), [&](const auto& e) { return e.pid == pid; });
}

TEST(ProcessTableWin32Test, SnapshotListsThisProgramByItsFileName) {
  auto snap = DefaultProcessTable().Snapshot();
  HX_ASSERT_OK(snap);
  EXPECT_TRUE(std::is_sorted(snap->begin(), snap->end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  const std::string self = std::filesystem::path(testing::SelfPath()).filename().string();
  const int pid = static_cast<int>(::GetCurrentProcessId());
  auto it = std::find_if(snap->begin(), snap->end(), [&](const auto& e) { return e.pid == pid; });
  ASSERT_NE(it, snap->end());
  EXPECT_EQ(it->image_name, self);
  // Several processes may run this program, so the expected pid is the lowest among those with its
  // name. Entries of other names weigh INT32_MAX and lose: with this name at pids 40 and 72 and
  // another program at 8, the result is 40.
  EXPECT_EQ(FindImage(*snap, self), std::optional<int>(std::min_element(snap->begin(), snap->end(),
      [&](const auto& a, const auto& b) {
        return (a.image_name == self ? a.pid : INT32_MAX) < (b.image_name == self ? b.pid : INT32_MAX);
      })->pid));
}

TEST(ProcessTableWin32Test, KillEndsARunningProcessAndTellsItsErrorsApart) {
  // The child inherits this process's environment, so the variable must be set before the launch.
  testing::SetEnv("HX_TEST_CHILD", "sleep");
  auto child = DefaultProcessLauncher().Launch(
      {.program = testing::SelfPath(), .args = {"--gtest_filter=ProcessLauncherChild.Sleep"}});
  // Removed before the assertion below can leave the test, so that later children do not inherit
  // it.
  testing::SetEnv("HX_TEST_CHILD", nullptr);
  HX_ASSERT_OK(child);
  const int pid = (*child)->Pid();
  // Shows that the pid is listed while the child runs, which gives the later check for its absence
  // a meaning.
  EXPECT_TRUE(Listed(pid));
  HX_EXPECT_OK(DefaultProcessTable().Kill(pid));
  // TerminateProcess only starts the ending, so this wait must come before the check that the pid
  // is gone.
  EXPECT_FALSE((*child)->Wait());  // ended by force, not by itself
  EXPECT_FALSE(Listed(pid));
  EXPECT_THAT(DefaultProcessTable().Kill(0), ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(DefaultProcessTable().Kill(-3), ErrorIs(hx::kInvalidArgument));
}

}  // namespace
}  // namespace hx::os
