#include "os/testing/processes_under.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/process_launcher.h"
#include "os/testing/process_checks.h"
#include "os/testing/sleeper.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os::testing {
namespace {

namespace fs = std::filesystem;

// Two copies of the sleeper under one image name, one in each of two folders: the table of the
// first folder lists and kills its own copy only.
TEST(ProcessesUnderTest, ListsAndKillsOnlyTheProgramsBelowItsFolder) {
  TempDir mine("hx-under-mine");
  TempDir other("hx-under-other");
  fs::create_directories(mine.Path("bin"));
  const std::string own_copy = PlaceSleeper(mine.Path("bin"), "httpd.exe");
  const std::string other_copy = PlaceSleeper(other.path(), "httpd.exe");
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const std::string& copy : {own_copy, other_copy}) {
    LaunchOptions options;
    options.program = copy;
    auto child = DefaultProcessLauncher().Launch(options);
    HX_ASSERT_OK(child);
    ASSERT_TRUE(WaitForSleeperRun(copy, (*child)->Pid()));
    children.push_back(std::move(*child));
  }
  const int own = children[0]->Pid();
  const int others = children[1]->Pid();

  ProcessesUnder table(mine.path());
  auto snapshot = table.Snapshot();
  HX_ASSERT_OK(snapshot);
  EXPECT_EQ(*snapshot, (std::vector<ProcessEntry>{{own, fs::path(own_copy).filename()}}));
  EXPECT_EQ(FindImage(*snapshot, "httpd.exe"), own);

  EXPECT_THAT(table.Kill(others), hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_TRUE(IsRunning(others));
  HX_EXPECT_OK(table.Kill(own));
  EXPECT_TRUE(WaitUntilEnded(own));
  // An id no process has any more is the other table's to answer.
  (void)children[0]->Wait();
  EXPECT_THAT(table.Kill(own), hx::testing::ErrorIs(hx::kNotFound));
  EndSleepers(other_copy);
}

}  // namespace
}  // namespace hx::os::testing
