#include "panel/cron_helper_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/testing/row_harness.h"

namespace Nelvor::Sync {
namespace {

using hx::os::ServiceState;
using ::testing::ElementsAre;
using testing::RowState;
using testing::ShownBox;

constexpr char kQuestion[] =
    "Cron Task is only needed if a Harbex Scheduled Task is not already setup. Continue with "
    "Install?";
constexpr char kMissing[] = "Failed to find Hx Sched. Install it first";

struct Case {
  const char* name;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  std::map<std::string, ServiceState> registered;
  bool sched_running;  // an hxsched process with id 31
  bool answer_yes;     // to the install question
  bool refuse_stops;
  void (*handler)();
  std::vector<std::string> boxes;
  bool killed;
  std::map<std::string, int> starts;
};

class CronHelperEdgeTest : public testing::RowHarness,
                           public ::testing::WithParamInterface<Case> {};

TEST_P(CronHelperEdgeTest, BoxesProcessesAndServices) {
  const Case& c = GetParam();
  for (const auto& [name, state] : c.registered) Register(name, state);
  if (c.sched_running) processes_.Add(31, "hxsched");
  screen_.yes_no_answers.push_back(c.answer_yes);
  row_services_.refuse_stops = c.refuse_stops;
  c.handler();
  EXPECT_EQ(BoxTexts(), c.boxes);
  EXPECT_EQ(!processes_.Kills().empty(), c.killed);
  for (const char* s : {"hxsched", "hxntfs"}) {
    auto it = c.starts.find(s);
    EXPECT_EQ(services_.Starts(s), it == c.starts.end() ? 0 : it->second) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, CronHelperEdgeTest,
                         ::testing::Values(Case{"InstallAnsweredNoChangesNothing",
                                                {},
                                                true,
                                                false,
                                                false,
                                                OnCronTaskInstall,
                                                {kQuestion},
                                                false,
                                                {}},
                                           Case{"InstallAnsweredYes",
                                                {},
                                                true,
                                                true,
                                                false,
                                                OnCronTaskInstall,
                                                {kQuestion, "Service installed OK"},
                                                true,
                                                {}},
                                           Case{"StartWithoutServiceEndsTheProcessThenSays",
                                                {},
                                                true,
                                                false,
                                                false,
                                                OnCronTaskStart,
                                                {kMissing},
                                                true,
                                                {}},
                                           Case{"StopWithoutServiceSaysThenEndsTheProcess",
                                                {},
                                                true,
                                                false,
                                                false,
                                                OnCronTaskStop,
                                                {kMissing},
                                                true,
                                                {}},
                                           Case{"StopOfAStoppedServiceShowsNothing",
                                                {{"hxsched", ServiceState::kStopped}},
                                                true,
                                                false,
                                                false,
                                                OnCronTaskStop,
                                                {},
                                                false,
                                                {}},
                                           Case{"StopRefused",
                                                {{"hxsched", ServiceState::kRunning}},
                                                false,
                                                false,
                                                true,
                                                OnCronTaskStop,
                                                {"Failed to Stop Hx Sched"},
                                                false,
                                                {}},
                                           Case{"StartWithService",
                                                {{"hxsched", ServiceState::kStopped}},
                                                true,
                                                false,
                                                false,
                                                OnCronTaskStart,
                                                {},
                                                true,
                                                {{"hxsched", 1}}},
                                           Case{"InstallOnARegisteredService",
                                                {{"hxsched", ServiceState::kRunning}},
                                                true,
                                                true,
                                                false,
                                                OnCronTaskInstall,
                                                {"Service already installed"},
                                                false,
                                                {}},
                                           Case{"HelperStartAndStopWithoutServiceDoNothing",
                                                {},
                                                false,
                                                false,
                                                false,
                                                [] {
                                                  OnNtfsHelperStart();
                                                  OnNtfsHelperStop();
                                                },
                                                {},
                                                false,
                                                {}},
                                           Case{"HelperStart",
                                                {{"hxntfs", ServiceState::kStopped}},
                                                false,
                                                false,
                                                false,
                                                OnNtfsHelperStart,
                                                {},
                                                false,
                                                {{"hxntfs", 1}}},
                                           Case{"HelperStopRefusedIsNotReported",
                                                {{"hxntfs", ServiceState::kRunning}},
                                                false,
                                                false,
                                                true,
                                                OnNtfsHelperStop,
                                                {},
                                                false,
                                                {}},
                                           Case{"HelperInstall",
                                                {},
                                                true,
                                                false,
                                                false,
                                                OnNtfsHelperInstall,
                                                {"Installed Service OK"},
                                                false,
                                                {}},
                                           Case{"HelperInstallOnARegisteredService",
                                                {{"hxntfs", ServiceState::kStopped}},
                                                false,
                                                false,
                                                false,
                                                OnNtfsHelperInstall,
                                                {"Service already installed"},
                                                false,
                                                {}}),
                         [](const auto& info) { return std::string(info.param.name); });

class CronHelperRowsTest : public testing::RowHarness {};

TEST_F(CronHelperRowsTest, ServicesAreRegisteredWithQuotedPathsAndDisplayNames) {
  screen_.yes_no_answers.push_back(true);
  OnCronTaskInstall();
  OnNtfsHelperInstall();
  EXPECT_EQ(*services_.CommandLine("hxsched"), "\"/srv/hx\\hxsched.exe\"");
  EXPECT_EQ(*services_.CommandLine("hxntfs"), "\"/srv/hx\\HarbexHelper\\hxntfs.exe\"");
  auto key =
      store_.Open(std::string(hx::os::kServicesKey) + "\\hxntfs", hx::os::RegistryAccess::kRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key->ReadString("Description"), "Harbex Helper");
  EXPECT_EQ(screen_.Boxes()[0],
            (ShownBox{"Confirm Installation", kQuestion, BoxIcon::Question, true}));
}

TEST_F(CronHelperRowsTest, RefusedRegistrationsGiveOneBoxEach) {
  screen_.yes_no_answers.push_back(true);
  services_.SetUnavailable(true);
  OnCronTaskInstall();
  OnNtfsHelperInstall();
  EXPECT_THAT(BoxTexts(), ElementsAre(kQuestion, "Failed to Install as service ",
                                      "Failed to Install Service "));
  EXPECT_EQ(screen_.OpenBusyWindows(), 0);
}

TEST_F(CronHelperRowsTest, StartLeavesTheRowWaiting) {
  OnCronTaskStart();
  EXPECT_EQ(rows_[RowKey::CronTask], (RowState{kWaiting, false, false}));
  // The Harbex Helper row is never written by its handlers.
  Register("hxntfs");
  OnNtfsHelperStart();
  EXPECT_FALSE(rows_.rows.contains(RowKey::NtfsHelper));
}

TEST_F(CronHelperRowsTest, ConfigLinks) {
  OnCronTaskConfig();
  OnNtfsHelperConfig();
  EXPECT_THAT(shell_.Edited(),
              ElementsAre("/srv/hx/cron.ini", "/srv/hx/HarbexHelper/realtimeconfig.ini"));
}

TEST_F(CronHelperRowsTest, AStatusPassAtABoxOverwritesTheWaitingText) {
  screen_.on_event = [&] { rows_.RefreshStatus(); };
  OnCronTaskStart();  // no service: the pass at the box writes "Not Found"
  EXPECT_EQ(rows_[RowKey::CronTask], (RowState{kNotFound, false, false}));
}

}  // namespace
}  // namespace Nelvor::Sync
