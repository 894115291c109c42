/*
 * Drives the Memcache handlers through the row harness and checks the traces they leave: launches,
 * ids they tried to end, boxes, service requests, pauses and the working folder. A test first sets
 * up processes and services, then calls one handler, then reads the fakes. The table suite covers
 * cases that differ only in setup and outcome, while the single tests look at launch details,
 * failures and the row's state.
 */
#include "panel/memcache_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/testing/row_harness.h"

namespace Nelvor::Sync {
namespace {

using hx::os::ServiceState;
using ::testing::ElementsAre;
using testing::RowState;
using testing::ShownBox;
using namespace std::chrono_literals;

class MemcacheRowTest : public testing::RowHarness {};

TEST_F(MemcacheRowTest, StartWithoutServiceRunsThePlainProcessInItsFolder) {
  OnMemcacheStart();
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].options.program, "/srv/hx/memcached/memcached.exe");
  EXPECT_THAT(launches[0].options.args, ElementsAre("-l", "127.0.0.1"));
  EXPECT_TRUE(launches[0].options.detached);
  // The pause after the search, then 2 seconds after the launch; the working folder is back.
  EXPECT_THAT(screen_.Pauses(), ElementsAre(1500ms, 2000ms));
  EXPECT_EQ(system_.working_folder, "/srv/hx");
  EXPECT_EQ(rows_.refreshes, 1);
  EXPECT_TRUE(screen_.Boxes().empty());
}

// One row of the edge-case table. The cases fill it by position, so a new field or a changed order
// has to be carried into each of them.
struct Case {
  const char* name;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  bool registered;
  std::vector<int> running;  // memcached.exe ids
  void (*handler)();
  std::vector<int> killed;
  std::vector<std::string> boxes;
  int starts;
  int stops;
};

class MemcacheEdgeTest : public testing::RowHarness, public ::testing::WithParamInterface<Case> {};

TEST_P(MemcacheEdgeTest, ProcessesBoxesAndService) {
  const Case& c = GetParam();
  if (c.registered) Register("memcached", ServiceState::kRunning);
  for (int pid : c.running) processes_.Add(pid, "memcached.exe");
  c.handler();
  // Kills() lists attempts in order, so {11} with 11 and 12 running means that 12 was left alone.
  EXPECT_EQ(processes_.Kills(), c.killed);
  EXPECT_EQ(BoxTexts(), c.boxes);
  EXPECT_EQ(services_.Starts("memcached"), c.starts);
  EXPECT_EQ(services_.Stops("memcached"), c.stops);
  EXPECT_EQ(system_.working_folder, "/srv/hx");
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, MemcacheEdgeTest,
    ::testing::Values(
        // The service's own process is ended too; the fake service then reads stopped.
        Case{"StartWithAServiceEndsTheFirstProcessThenStarts",
             true,
             {11, 12},
             OnMemcacheStart,
             {11},
             {},
             0,
             0},
        Case{"InstallEndsOnlyOneOfTwo",
             false,
             {11, 12},
             OnMemcacheInstall,
             {11},
             {"Service installed OK"},
             0,
             0},
        Case{"StopWithAServiceKeepsThePlainProcess", true, {11}, OnMemcacheStop, {}, {}, 0, 1},
        Case{"StopWithoutAServiceEndsTheProcess", false, {11}, OnMemcacheStop, {11}, {}, 0, 0},
        Case{"InstallOnARegisteredService",
             true,
             {11},
             OnMemcacheInstall,
             {},
             {"Service already installed"},
             0,
             0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a registered service the manager does the launching: process 11 is ended, one start is
// requested and the launcher stays unused.
TEST_F(MemcacheRowTest, StartAsksTheManagerToStartAStoppedService) {
  Register("memcached");
  processes_.Add(11, "memcached.exe");
  OnMemcacheStart();
  EXPECT_THAT(processes_.Kills(), ElementsAre(11));
  EXPECT_EQ(services_.Starts("memcached"), 1);
  EXPECT_TRUE(launcher_.Launches().empty());
}

// Nothing is registered or running. Stop does not count that as an error: no box appears, and the
// row keeps the waiting text with both flags off until a status pass writes a new state.
TEST_F(MemcacheRowTest, StopWithNothingLeavesTheRowWaiting) {
  OnMemcacheStop();
  EXPECT_EQ(rows_[RowKey::Memcache], (RowState{kWaiting, false, false}));
  EXPECT_TRUE(screen_.Boxes().empty());
}

// A refused kill does not end Start: it shows a box and still tries the launch, whose failure
// gives the second box. The folder check at the end shows that this failing path restores it too.
TEST_F(MemcacheRowTest, FailuresOfTheKillTheLaunchAndTheServiceStart) {
  processes_.Add(11, "memcached.exe");
  processes_.RefuseKill(11);
  launcher_.FailNextLaunch(hx::Error(hx::kNotFound, "no memcached.exe"));
  OnMemcacheStart();
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to Stop MemCache", "Failed to Start Memcache"));
  EXPECT_EQ(system_.working_folder, "/srv/hx");
}

TEST_F(MemcacheRowTest, RefusedServiceStart) {
  Register("memcached");
  services_.RefuseStart("memcached", hx::Error(hx::kPermissionDenied, "refused"));
  OnMemcacheStart();
  ASSERT_EQ(screen_.Boxes().size(), 2u);
  EXPECT_EQ(screen_.Boxes()[1], (ShownBox{"Failed", "Failed to Start Memcache running as service",
                                          BoxIcon::Information}));
}

TEST_F(MemcacheRowTest, InstallRegistersTheServiceCommandLine) {
  OnMemcacheInstall();
  // The program path is quoted because Windows splits an unquoted service command line at blanks,
  // and an install root may contain one.
  EXPECT_EQ(*services_.CommandLine("memcached"),
            "\"/srv/hx\\memcached\\memcached.exe\" -d runservice -l 127.0.0.1");
  EXPECT_THAT(screen_.BusyTexts(), ElementsAre("Please wait, installing Service..."));
  EXPECT_EQ(State("memcached"), ServiceState::kStopped);
}

TEST_F(MemcacheRowTest, ARefusedRegistrationShowsOneBoxAndRestoresTheFolder) {
  // While the manager is unavailable the handler can neither find nor register the service, so it
  // reaches the failure box and not the "Service already installed" one.
  services_.SetUnavailable(true);
  OnMemcacheInstall();
  services_.SetUnavailable(false);
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to Install as service "));
  EXPECT_EQ(system_.working_folder, "/srv/hx");
}

TEST_F(MemcacheRowTest, AStatusPassAtTheSafeYieldOverwritesTheWaitingText) {
  Register("memcached", ServiceState::kRunning);
  // Each screen event now runs a status pass, as the panel's timer can do while a handler yields.
  screen_.on_event = [&] { rows_.RefreshStatus(); };
  OnMemcacheStart();
  EXPECT_EQ(rows_[RowKey::Memcache], (RowState{kRunningService, false, true}));
}

}  // namespace
}  // namespace Nelvor::Sync
