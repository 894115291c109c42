/*
 * Checks the three rows' handlers against the harness's recorded screen, rows, services and nssm
 * runs. A table of cases covers which services are registered, started and stopped and which boxes
 * appear; separate tests cover what the table cannot express, such as nssm arguments, row texts,
 * refused operations and a status pass that runs in the middle of a handler. Box texts are
 * compared exactly, so changing a message in the handlers means changing it here too.
 */
#include "panel/scanner_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "panel/testing/row_harness.h"

namespace Nelvor::Sync {
namespace {

using hx::os::ServiceState;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::RowState;
using testing::ShownBox;

const ShownBox kInstalledDot{"Success", "Service installed OK.", BoxIcon::Information};
const ShownBox kAlready{"Failed", "Service already installed", BoxIcon::Information};
const ShownBox kPleaseInstall{"Failed", "Please install the service before starting it",
                              BoxIcon::Error};

// One handler call with the state before it and the results expected after it. Boxes must match in
// number and order. An empty list of boxes, started or installed services asserts that there were
// none, whereas an empty `after` checks no state at all.
struct Case {
  const char* name;
  // Lets gtest print a failing case by its name instead of dumping the bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  std::map<std::string, ServiceState> registered;  // before the handler
  void (*handler)();
  std::vector<ShownBox> boxes;
  std::vector<std::string> started;    // services asked to start, in any order
  std::vector<std::string> installed;  // services registered through nssm, in order
  std::map<std::string, ServiceState> after;
};

// The TEST_F tests below use the same fixture but carry no parameter, so only the TEST_P body may
// call GetParam.
class ScannerRowsTest : public testing::RowHarness, public ::testing::WithParamInterface<Case> {};

TEST_P(ScannerRowsTest, BoxesAndServices) {
  const Case& c = GetParam();
  // The services have to be in place before the call, since the handlers choose their path by
  // looking up the registration.
  for (const auto& [name, state] : c.registered) Register(name, state);
  c.handler();
  EXPECT_THAT(screen_.Boxes(), ElementsAreArray(c.boxes));
  // All three services are checked, not just the listed ones, so an unexpected start fails too. An
  // etcd that already runs must count 0 starts although the handler still goes through its start
  // step.
  for (const char* name : {"hxetcd", "hxnetworksharescanner", "hxeventsapi"}) {
    const bool asked = std::find(c.started.begin(), c.started.end(), name) != c.started.end();
    EXPECT_EQ(services_.Starts(name), asked ? 1 : 0) << name;
  }
  EXPECT_EQ(Installed(), c.installed);
  for (const auto& [name, state] : c.after) EXPECT_EQ(State(name), state) << name;
}

// The lambda at the end makes each case's name part of the test name, so names must be unique and
// hold only letters, digits and underscores. In the case without the scanner's service, etcd is
// registered but stopped: it is started in StartOnly mode, then the scanner's own missing
// registration gives the one box.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ScannerRowsTest,
    ::testing::Values(
        Case{"ScannerStartRegistersAndStartsEtcdFirst",
             {{"hxnetworksharescanner", ServiceState::kStopped}},
             OnNetworkShareScannerStart,
             {kInstalledDot},
             {"hxetcd", "hxnetworksharescanner"},
             {"hxetcd"},
             {{"hxetcd", ServiceState::kRunning},
              {"hxnetworksharescanner", ServiceState::kRunning}}},
        Case{"EventsApiStartStartsAStoppedEtcd",
             {{"hxetcd", ServiceState::kStopped}, {"hxeventsapi", ServiceState::kStopped}},
             OnEventsApiStart,
             {},
             {"hxetcd", "hxeventsapi"},
             {},
             {{"hxetcd", ServiceState::kRunning}, {"hxeventsapi", ServiceState::kRunning}}},
        Case{"EventsApiStartWithEtcdRunningStartsOnlyItself",
             {{"hxetcd", ServiceState::kRunning}, {"hxeventsapi", ServiceState::kStopped}},
             OnEventsApiStart,
             {},
             {"hxeventsapi"},
             {},
             {}},
        Case{"ScannerStartWithoutItsServiceStillRunsTheEtcdStep",
             {{"hxetcd", ServiceState::kStopped}},
             OnNetworkShareScannerStart,
             {kPleaseInstall},
             {"hxetcd"},
             {},
             {}},
        Case{"EtcdStartWithoutTheService", {}, OnEtcdStart, {kPleaseInstall}, {}, {}, {}},
        Case{"StopWithoutTheServiceShowsNothing", {}, OnEventsApiStop, {}, {}, {}, {}},
        Case{"StopOfARunningService",
             {{"hxetcd", ServiceState::kRunning}},
             OnEtcdStop,
             {},
             {},
             {},
             {{"hxetcd", ServiceState::kStopped}}},
        Case{"InstallOnARegisteredServiceChangesNothing",
             {{"hxeventsapi", ServiceState::kStopped}},
             OnEventsApiInstall,
             {kAlready},
             {},
             {},
             {{"hxeventsapi", ServiceState::kStopped}}},
        Case{"ScannerInstallRegistersOnly",
             {},
             OnNetworkShareScannerInstall,
             {kInstalledDot},
             {},
             {"hxnetworksharescanner"},
             {{"hxnetworksharescanner", ServiceState::kStopped}}},
        Case{"EtcdInstallRegistersOnly",
             {},
             OnEtcdInstall,
             {kInstalledDot},
             {},
             {"hxetcd"},
             {{"hxetcd", ServiceState::kStopped}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the install functions directly, which skip the check for an existing registration that the
// row's install link makes.
TEST_F(ScannerRowsTest, NssmGetsEachRowsProgramFolderAndParameters) {
  InstallNetworkShareScanner();
  InstallEventsApi();
  InstallEtcd(InstallMode::InstallOnly);
  const auto runs = NssmRuns();
  // Three services with four nssm runs each: the installs are at 0, 4 and 8, the folder is two
  // places after its install and the parameters are three after it.
  ASSERT_EQ(runs.size(), 12u);
  // The root is kept as given and the rest is joined with backslashes, hence the mixed separators;
  // the config test below expects native paths instead.
  EXPECT_THAT(runs[0], ElementsAre("install", "hxnetworksharescanner",
                                   "/srv/hx\\eventsapi\\HX-NSS_Maestro.exe"));
  EXPECT_THAT(runs[2],
              ElementsAre("set", "hxnetworksharescanner", "AppDirectory", "/srv/hx\\eventsapi"));
  EXPECT_THAT(runs[3], ElementsAre("set", "hxnetworksharescanner", "AppParameters",
                                   "start -config maestro-config.yaml"));
  EXPECT_THAT(runs[4],
              ElementsAre("install", "hxeventsapi", "/srv/hx\\eventsapi\\HX-EventsApi.exe"));
  EXPECT_THAT(runs[7],
              ElementsAre("set", "hxeventsapi", "AppParameters", "run -config config.yaml"));
  EXPECT_THAT(runs[8], ElementsAre("install", "hxetcd", "/srv/hx\\etcd\\etcd.exe"));
  EXPECT_THAT(runs[10], ElementsAre("set", "hxetcd", "AppDirectory", "/srv/hx\\etcd"));
  EXPECT_THAT(runs[11],
              ElementsAre("set", "hxetcd", "AppParameters", "--config-file=etcd-config.yml"));
  // Each install runs one status pass at once: registered, not running.
  EXPECT_EQ(rows_.refreshes, 3);
  EXPECT_EQ(rows_[RowKey::Etcd], (RowState{kNotRunning, true, false}));
}

// Etcd's row waits as well, although etcd already runs, because the StartOnly step writes the
// waiting text and turns the buttons off before it looks at the service. Both services are
// registered, so the refresh for a missing one is not reached and the count stays 0.
TEST_F(ScannerRowsTest, StartLeavesBothRowsWaitingUntilTheNextPass) {
  Register("hxetcd", ServiceState::kRunning);
  Register("hxeventsapi");
  OnEventsApiStart();
  EXPECT_EQ(rows_[RowKey::EventsApi], (RowState{kWaiting, false, false}));
  EXPECT_EQ(rows_[RowKey::Etcd], (RowState{kWaiting, false, false}));
  EXPECT_EQ(rows_.refreshes, 0);
  rows_.RefreshStatus();
  EXPECT_EQ(rows_[RowKey::EventsApi], (RowState{kRunningService, false, true}));
}

// Etcd runs already, so the scanner's start adds no box for it. The refused start gives two boxes,
// first the warning from the start call and then the row's own error; each refused stop gives only
// the row's box.
TEST_F(ScannerRowsTest, FailureTextsOfRefusedStartsAndStops) {
  Register("hxetcd", ServiceState::kRunning);
  Register("hxeventsapi", ServiceState::kRunning);
  Register("hxnetworksharescanner");
  services_.RefuseStart("hxnetworksharescanner", hx::Error(hx::kPermissionDenied, "refused"));
  OnNetworkShareScannerStart();
  // Set only after the start, so that it affects just the two stops that follow.
  row_services_.refuse_stops = true;
  OnEventsApiStop();
  OnEtcdStop();
  EXPECT_THAT(
      screen_.Boxes(),
      ElementsAre(
          ShownBox{"Error", "System exception: cannot start service: hxnetworksharescanner",
                   BoxIcon::Warning},
          ShownBox{"Failed", "Failed to Start Network Share Scanner running as service",
                   BoxIcon::Error},
          ShownBox{"Failed", "Failed to Stop  Event API running as service", BoxIcon::Error},
          ShownBox{"Failed", "Failed to Stop Etcd running as service", BoxIcon::Error}));
}

// With register_on_install off, nssm runs but no service appears, which counts as a failed
// install. The refresh still follows, so the row ends as not found with both buttons off instead
// of staying at the waiting text.
TEST_F(ScannerRowsTest, InstallFailureIsReportedAndTheRowIsRefreshed) {
  nssm_.register_on_install = false;
  OnEtcdInstall();
  EXPECT_THAT(screen_.Boxes(),
              ElementsAre(ShownBox{"Failed", "Failed to install Service", BoxIcon::Information}));
  EXPECT_EQ(rows_[RowKey::Etcd], (RowState{kNotFound, false, false}));
}

TEST_F(ScannerRowsTest, ConfigLinksOpenTheFilesInTheComponentFolders) {
  OnNetworkShareScannerConfig();
  OnEventsApiConfig();
  OnEtcdConfig();
  // The paths reach the shell with forward slashes throughout, unlike the nssm arguments above.
  EXPECT_THAT(shell_.Edited(),
              ElementsAre("/srv/hx/eventsapi/maestro-config.yaml", "/srv/hx/eventsapi/config.yaml",
                          "/srv/hx/etcd/etcd-config.yml"));
}

// Start writes the waiting text, then yields, and does not write its own row again afterwards.
// Whatever a pass puts there during the yield therefore stays, and as the scanner already runs,
// that is the running state with Stop enabled.
TEST_F(ScannerRowsTest, AStatusPassAtTheSafeYieldOverwritesTheWaitingText) {
  Register("hxetcd", ServiceState::kRunning);
  Register("hxnetworksharescanner", ServiceState::kRunning);
  screen_.on_event = [&] { rows_.RefreshStatus(); };
  OnNetworkShareScannerStart();
  // The pass at the safe yield wrote the real state over "Waiting....".
  EXPECT_EQ(rows_[RowKey::NetworkShareScanner], (RowState{kRunningService, false, true}));
}

}  // namespace
}  // namespace Nelvor::Sync
