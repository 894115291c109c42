/*
 * Checks the Message Queue and web server handlers together: a web server start runs through the
 * queue, push, document and WebDRM services before it reaches Apache. The tests share a fixture
 * that puts the install root in a temporary folder; they register services and add processes, call
 * a handler, and compare boxes, installs, start requests, kill attempts and launches with what is
 * expected. Tables cover the combinations of services and processes, and single tests look at
 * arguments, pauses, registry values and paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/testing/temp_dir.h"
#include "panel/message_queue_row.h"
#include "panel/testing/row_harness.h"
#include "panel/webserver_row.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RowState;
using namespace std::chrono_literals;

// One edge case: what is registered and running before the handler, and what must have happened
// after it. Fields are filled by position. An empty list is a real expectation that nothing of
// that kind happened, except in texts, which names only the rows to look at. The order of names
// matters in installed but is not checked in started.
struct Case {
  const char* name;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  std::map<std::string, ServiceState> registered;
  std::vector<int> httpd;     // running httpd.exe ids
  std::vector<int> mqclient;  // running mqclient.exe ids
  void (*handler)();
  std::vector<std::string> boxes;
  std::vector<std::string> installed;  // through nssm, in order
  std::vector<std::string> started;    // asked to start once
  std::vector<int> killed;
  std::vector<std::string> launched;  // programs, in order
  std::map<RowKey, std::string> texts;
};

class QueueWebTest : public testing::RowHarness {
 protected:
  // Moves the install root and the fake working folder into the temporary folder. The .env and
  // java.exe made there are empty, so the tests can rely on their presence but not on any content.
  QueueWebTest() {
    SetInstallRoot(dir_.path());
    system_.working_folder = dir_.path();
    fs::create_directories(dir_.Path("pushservice"));
    std::ofstream(dir_.Path("pushservice/.env")) << "";
    fs::create_directories(dir_.Path("java/bin"));
    std::ofstream(dir_.Path("java/bin/java.exe")) << "";
  }
  // Returns the launched programs without the nssm and SC calls, which would crowd the list: in a
  // web server start that installs two services, only apache/bin/httpd.exe is left. Those calls
  // are checked through Installed() or directly in the launcher.
  std::vector<std::string> Launched() const {
    std::vector<std::string> programs;
    for (const auto& l : launcher_.Launches())
      if (!l.options.program.ends_with("nssm.exe") && l.options.program != "SC")
        programs.push_back(l.options.program);
    return programs;
  }
  hx::os::testing::TempDir dir_{"hx-panel-web"};
};

class QueueWebEdgeTest : public QueueWebTest, public ::testing::WithParamInterface<Case> {};

TEST_P(QueueWebEdgeTest, BoxesServicesProcessesAndRows) {
  const Case& c = GetParam();
  for (const auto& [name, state] : c.registered) Register(name, state);
  for (int pid : c.httpd) processes_.Add(pid, "httpd.exe");
  for (int pid : c.mqclient) processes_.Add(pid, "mqclient.exe");
  c.handler();
  EXPECT_EQ(BoxTexts(), c.boxes);
  EXPECT_EQ(Installed(), c.installed);
  // Walks a fixed list, so that a service missing from started must have had no request at all. A
  // service outside this list, such as hxmq, is not checked here.
  for (const char* s :
       {"hxorchestrator", "hxpushservice", "hxwebdrm", "hxdocservice", "Apache2.4"}) {
    const bool asked = std::find(c.started.begin(), c.started.end(), s) != c.started.end();
    EXPECT_EQ(services_.Starts(s), asked ? 1 : 0) << s;
  }
  EXPECT_EQ(processes_.Kills(), c.killed);
  std::vector<std::string> launched;
  // Cases name programs relative to the install root, because the temporary folder's path is known
  // only at run time.
  for (const auto& p : c.launched) launched.push_back(dir_.path() + "/" + p);
  EXPECT_EQ(Launched(), launched);
  for (const auto& [row, text] : c.texts) EXPECT_EQ(rows_[row].text, text);
}

const char kInstalledDot[] = "Service installed OK.";

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, QueueWebEdgeTest,
    ::testing::Values(
        Case{"QueueStartWithoutTheServiceEndsTheOldClient",
             {},
             {},
             {61},
             OnMessageQueueStart,
             {"Failed to find Message Queue. Install it first"},
             {},
             {},
             {61},
             {},
             {{RowKey::MessageQueue, kWaiting}}},
        Case{
            "QueueStartWhenRunningStillRunsThePushStep",
            {{"hxorchestrator", ServiceState::kRunning}, {"hxpushservice", ServiceState::kStopped}},
            {},
            {},
            OnMessageQueueStart,
            {},
            {},
            {"hxpushservice"},
            {},
            {},
            {}},
        Case{"QueueStartInstallsAndStartsThePushService",
             {{"hxorchestrator", ServiceState::kStopped}},
             {},
             {},
             OnMessageQueueStart,
             {kInstalledDot},
             {"hxpushservice"},
             {"hxorchestrator", "hxpushservice"},
             {},
             {},
             {}},
        Case{"QueueInstallRemovesTheOldService",
             {{"hxmq", ServiceState::kStopped}},
             {},
             {61},
             OnMessageQueueInstall,
             {kInstalledDot},
             {"hxorchestrator"},
             {},
             {61},
             {},
             {{RowKey::MessageQueue, kNotRunning}}},
        Case{"QueueInstallOnARegisteredServiceLeavesHxmq",
             {{"hxorchestrator", ServiceState::kStopped}, {"hxmq", ServiceState::kStopped}},
             {},
             {61},
             OnMessageQueueInstall,
             {"Service already installed"},
             {},
             {},
             {},
             {},
             {}},
        Case{"QueueStopWithoutTheService",
             {},
             {},
             {61},
             OnMessageQueueStop,
             {"Failed to find Message Queue Service. Install it first"},
             {},
             {},
             {61},
             {},
             {{RowKey::MessageQueue, kWaiting}}},
        Case{"WebStartWithoutTheQueueStartsNothing",
             {},
             {71},
             {},
             OnWebserverStart,
             {"Failed to find Message Queue. Install it first"},
             {},
             {},
             {},
             {},
             {{RowKey::Webserver, kNotRunning}}},
        Case{"WebStartInstallsPushAndWebDrmThenRunsThePlainServer",
             {{"hxorchestrator", ServiceState::kStopped}},
             {71},
             {},
             OnWebserverStart,
             {kInstalledDot, kInstalledDot},
             {"hxpushservice", "hxwebdrm"},
             {"hxorchestrator", "hxpushservice", "hxdocservice", "hxwebdrm"},
             {71},
             {"apache/bin/httpd.exe"},
             {}},
        Case{"WebStartWithEverythingRegisteredOnlyStarts",
             {{"hxorchestrator", ServiceState::kRunning},
              {"hxpushservice", ServiceState::kStopped},
              {"hxwebdrm", ServiceState::kStopped},
              {"hxdocservice", ServiceState::kStopped},
              // Its processes are ended first, so the service reads stopped when started.
              {"Apache2.4", ServiceState::kStopped}},
             {71, 72},
             {},
             OnWebserverStart,
             {},
             {},
             {"hxpushservice", "hxdocservice", "hxwebdrm", "Apache2.4"},
             {71, 72},
             {},
             {}},
        Case{"WebStopWithoutServiceEndsEveryHttpd",
             {},
             {71, 72},
             {},
             OnWebserverStop,
             {},
             {},
             {},
             {71, 72},
             {},
             {{RowKey::Webserver, kWaiting}}},
        Case{"WebInstallOnARegisteredService",
             {{"Apache2.4", ServiceState::kRunning}},
             {71},
             {},
             OnWebserverInstall,
             {"Service already installed"},
             {},
             {},
             {},
             {},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueWebTest, OldServiceRemovalRunsScAndAFailureIsNamed) {
  Register("hxmq");
  OnMessageQueueInstall();
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 5u);
  EXPECT_EQ(launches[0].options.program, "SC");
  EXPECT_THAT(launches[0].options.args, ElementsAre("DELETE", "hxmq"));
  EXPECT_THAT(launches[3].options.args, ElementsAre("set", "hxorchestrator", "AppDirectory",
                                                    dir_.path() + "\\htdocs\\src\\Scripts"));
  EXPECT_THAT(launches[4].options.args,
              ElementsAre("set", "hxorchestrator", "AppParameters", "hxorchestrator.js"));
  // SC that cannot be started: the short name without a blank, and the registration goes on.
  ASSERT_TRUE(services_.Delete("hxorchestrator"));
  // The second install gets past its first check because hxorchestrator was deleted, and it tries
  // SC again because the fake launch of SC removed nothing, so hxmq is still registered.
  launcher_.FailNextLaunch(hx::Error(hx::kNotFound, "no SC"));
  OnMessageQueueInstall();
  // Boxes pile up over both installs: the first success, the failed SC, the second success. Poco's
  // what() gives the general name of the exception class, "System exception", and not the message
  // "no SC".
  EXPECT_THAT(BoxTexts(),
              ElementsAre("Service installed OK.", "Failed to uninstall old hxmqSystem exception",
                          "Service installed OK."));
}

// Stop waits after each process in turn: two processes give two pauses of 3000 ms, six seconds in
// all.
TEST_F(QueueWebTest, WebStopPausesThreeSecondsAfterEachHttpd) {
  processes_.Add(71, "httpd.exe");
  processes_.Add(72, "httpd.exe");
  OnWebserverStop();
  EXPECT_THAT(screen_.Pauses(), ElementsAre(3000ms, 3000ms));
}

// One case for ending the web server's processes. Since refused uses 0 for "none", 0 cannot serve
// as a process id here. An attempt counts even when it fails, so asked includes the refused id.
struct Kill {
  const char* name;
  friend void PrintTo(const Kill& k, std::ostream* os) { *os << k.name; }
  std::vector<int> running;  // httpd.exe ids
  int refused;               // the id that may not be ended, or 0
  std::vector<int> asked;    // the ids the panel tried to end, in order
};

class WebKillTest : public QueueWebTest, public ::testing::WithParamInterface<Kill> {};

TEST_P(WebKillTest, EndsWithOneSafeYield) {
  const Kill& k = GetParam();
  for (int pid : k.running) processes_.Add(pid, "httpd.exe");
  if (k.refused) processes_.RefuseKill(k.refused);
  KillWebServerProcesses();
  EXPECT_EQ(processes_.Kills(), k.asked);
  EXPECT_EQ(screen_.Yields(), 1);
}

// In the last case 71 is ended, 72 is refused and the work stops there, so 73 is never tried. All
// three cases expect a single yield, whether there were no attempts or two.
INSTANTIATE_TEST_SUITE_P(
    KillWebServerProcesses, WebKillTest,
    ::testing::Values(Kill{"NoneRunning", {}, 0, {}}, Kill{"TwoEnded", {71, 72}, 0, {71, 72}},
                      Kill{"GivesUpAtARefusedOne", {71, 72, 73}, 72, {71, 72}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueWebTest, AnHttpdThatMayNotBeEndedGivesOneBox) {
  processes_.Add(71, "httpd.exe");
  processes_.RefuseKill(71);
  KillWebServerProcesses();
  EXPECT_THAT(BoxTexts(),
              ElementsAre("Failed to Stop Apache : No permission: cannot kill process"));
}

// The four services are already running, so nothing is installed or started on the way and the web
// server is the only launch. Apache2.4 is left unregistered, which selects the plain process.
TEST_F(QueueWebTest, PlainStartRunsInApacheBinWithoutArguments) {
  Register("hxorchestrator", ServiceState::kRunning);
  Register("hxpushservice", ServiceState::kRunning);
  Register("hxwebdrm", ServiceState::kRunning);
  Register("hxdocservice", ServiceState::kRunning);
  OnWebserverStart();
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0].options.args, IsEmpty());
  EXPECT_EQ(launches[0].options.working_folder, dir_.path() + "/apache/bin");
  EXPECT_TRUE(launches[0].options.detached);
}

TEST_F(QueueWebTest, InstallWritesExactlyTheTwoOpensslEntries) {
  auto key = store_.Create("SYSTEM\\ControlSet001\\Services\\Apache2.4");
  ASSERT_TRUE(key);
  // An older entry is put in first: the exact comparison below then proves that the install
  // replaces the list and does not append to it.
  ASSERT_TRUE(key->Write("Environment", hx::os::RegistryValue::MultiString({"OLD=1"})));
  processes_.Add(71, "httpd.exe");
  OnWebserverInstall();
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0].options.args, ElementsAre("-k", "install"));
  EXPECT_EQ(*key->Read("Environment"),
            hx::os::RegistryValue::MultiString(
                {"OPENSSL_CONF=" + dir_.path() + "\\php\\extras\\ssl\\openssl.cnf",
                 "OPENSSL_MODULES=" + dir_.path() + "\\php\\extras\\ssl"}));
  // The fake program registered nothing: the final check says so.
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to install Service"));
  EXPECT_THAT(processes_.Kills(), ElementsAre(71));
}

TEST_F(QueueWebTest, ConfigLinks) {
  OnWebserverConfig();
  OnMessageQueueConfig();
  // The queue's handler passes its path with backslashes; by the time the shell gets it, the
  // separators are expected to be forward slashes.
  EXPECT_THAT(shell_.Edited(),
              ElementsAre(dir_.path() + "/apache/conf/extra/httpd-harbex.conf",
                          dir_.path() + "/htdocs/src/Scripts/config/default.json"));
}

TEST_F(QueueWebTest, AStatusPassAtABoxOverwritesTheWaitingText) {
  // Here each screen event runs a status pass, so the status text wins. In the table's case for
  // the same start no pass runs, and the waiting text stays.
  screen_.on_event = [&] { rows_.RefreshStatus(); };
  OnMessageQueueStart();  // not registered: the pass at a yield writes "Not Found"
  EXPECT_EQ(rows_[RowKey::MessageQueue], (RowState{kNotFound, false, false}));
}

}  // namespace
}  // namespace Nelvor::Sync
