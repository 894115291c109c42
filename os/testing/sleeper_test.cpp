/*
 * Runs real copies of the sleeper in a temporary folder and compares what the launcher's handle
 * reports with the run records beside the copy. A test places a copy, writes its settings before
 * the launch if it needs them, and then launches it. Where a test sends a signal, it first waits
 * for the record, so that the signal does not reach a process that is still starting.
 */
#include "os/testing/sleeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/process_launcher.h"
#include "os/testing/process_checks.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os::testing {
namespace {

namespace fs = std::filesystem;

// Whether process `pid` ignores signal `sig`, from /proc/<pid>/status.
bool Ignores(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Bit n-1 of this hexadecimal mask stands for signal n. SIGTERM is 15, so a mask of 4000
    // shifted right by 14 gives 1. A process that is gone has no status file and counts as not
    // ignoring.
    if (line.rfind("SigIgn:", 0) != 0) continue;
    return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

class SleeperTest : public ::testing::Test {
 protected:
  // Each test has a folder of its own, so the counts of SleeperRuns hold no runs of other tests.
  TempDir dir_{"hx-sleeper"};
};

TEST_F(SleeperTest, RecordsItsRunAndEndsOnSigterm) {
  const std::string copy = PlaceSleeper(dir_.path(), "mongod.exe");
  EXPECT_TRUE(fs::is_regular_file(copy));
  // The blank, newline, backslash and empty argument must come back from the record unchanged and
  // still separate.
  LaunchOptions options{.program = copy, .args = {"--dbpath", "a b\nc\\d", ""}};
  options.working_folder = dir_.path();
  options.env = {{"HX_SLEEPER_TEST", "x=y"}};
  auto child = DefaultProcessLauncher().Launch(options);
  HX_ASSERT_OK(child);
  auto run = WaitForSleeperRun(copy, (*child)->Pid());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->pid, (*child)->Pid());
  // Links in the temporary path are resolved first, because the system reports a working folder by
  // its resolved path.
  EXPECT_EQ(run->working_folder, fs::canonical(dir_.path()).string());
  EXPECT_EQ(run->args, (std::vector<std::string>{"--dbpath", "a b\nc\\d", ""}));
  EXPECT_EQ(run->Env("HX_SLEEPER_TEST"), "x=y");
  EXPECT_EQ(run->Env("HX_NOT_SET_ANYWHERE"), std::nullopt);
  EXPECT_TRUE(IsRunning((*child)->Pid()));
  ASSERT_EQ(::kill((*child)->Pid(), SIGTERM), 0);
  EXPECT_THAT((*child)->Wait(), hx::testing::ErrorText("signal: Terminated"));
  EXPECT_EQ(SleeperRuns(copy).size(), 1u);
}

TEST_F(SleeperTest, ExitsWithTheChosenCodeAtOnceOrAfterTheChosenTime) {
  // A code alone ends the run at once, a time alone ends it with 0, and both together sleep first:
  // 4 with 0.02 gives "exit status 4" after 20 ms. Success is written as the empty text.
  const struct {
    SleeperSettings settings;
    std::string result;
  } kCases[] = {
      {{.exit_code = 3}, "exit status 3"},
      {{.exit_code = 0}, ""},
      {{.seconds = 0.01}, ""},
      {{.exit_code = 4, .seconds = 0.02}, "exit status 4"},
  };
  const std::string copy = PlaceSleeper(dir_.path(), "hxsched");
  for (const auto& c : kCases) {
    // The previous run has been waited for, so replacing the settings cannot affect it.
    WriteSleeperSettings(copy, c.settings);
    auto child = DefaultProcessLauncher().Launch({.program = copy, .args = {}});
    HX_ASSERT_OK(child);
    auto st = (*child)->Wait();
    EXPECT_EQ(st ? "" : st.error().message(), c.result);
  }
  EXPECT_EQ(SleeperRuns(copy).size(), std::size(kCases));
}

TEST_F(SleeperTest, IgnoresSigtermWhenToldSoOnlySigkillEndsIt) {
  const std::string copy = PlaceSleeper(dir_.path(), "httpd.exe");
  WriteSleeperSettings(copy, {.ignore_sigterm = true});
  auto child = DefaultProcessLauncher().Launch({.program = copy, .args = {}});
  HX_ASSERT_OK(child);
  // The check that follows relies on the sleeper ignoring SIGTERM before it writes its record.
  ASSERT_TRUE(WaitForSleeperRun(copy, (*child)->Pid()));
  EXPECT_TRUE(Ignores((*child)->Pid(), SIGTERM));
  ASSERT_EQ(::kill((*child)->Pid(), SIGTERM), 0);  // an ignored signal is dropped when sent
  EXPECT_TRUE(IsRunning((*child)->Pid()));
  ASSERT_EQ(::kill((*child)->Pid(), SIGKILL), 0);
  EXPECT_THAT((*child)->Wait(), hx::testing::ErrorText("signal: Killed"));
}

TEST_F(SleeperTest, ARuleRunsItsCommandForTheGivenArguments) {
  const std::string copy = PlaceSleeper(dir_.path(), "httpd.exe");
  const std::string out = dir_.Path("ran");
  // The rule exits with 7 and the settings with 5, so the exit code tells which of the two was
  // applied.
  WriteSleeperSettings(copy, {.exit_code = 5,
                              .rules = {{"-k install", "echo \"$0|$*\" > '" + out + "'; exit 7"},
                                        {"-k uninstall", "exit 0"}}});
  auto install = DefaultProcessLauncher().Launch({.program = copy, .args = {"-k", "install"}});
  HX_ASSERT_OK(install);
  EXPECT_THAT((*install)->Wait(), hx::testing::ErrorText("exit status 7"));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), copy + "|-k install\n");
  // Other arguments: no rule, the settings' exit code.
  auto other = DefaultProcessLauncher().Launch({.program = copy, .args = {"-k", "install", "x"}});
  HX_ASSERT_OK(other);
  EXPECT_THAT((*other)->Wait(), hx::testing::ErrorText("exit status 5"));
  EXPECT_EQ(SleeperRuns(copy).size(), 2u);  // the rule's run is recorded too
}

TEST_F(SleeperTest, EndSleepersEndsRunsThatNoHandleOwns) {
  const std::string copy = PlaceSleeper(dir_.path(), "mqclient.exe");
  LaunchOptions options{.program = copy, .args = {}};
  // Detached, so that the run goes on when its handle is destroyed at the end of the block below;
  // only the pid is kept.
  options.detached = true;
  pid_t pid = 0;
  {
    auto child = DefaultProcessLauncher().Launch(options);
    HX_ASSERT_OK(child);
    pid = (*child)->Pid();
  }
  ASSERT_TRUE(WaitForSleeperRun(copy, pid));
  EXPECT_TRUE(IsRunning(pid));
  EndSleepers(copy);
  EXPECT_TRUE(WaitUntilGone(pid));
}

}  // namespace
}  // namespace hx::os::testing
