#include "panel/toolkit.h"

#include <Poco/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/process_environment.h"
#include "os/program_names.h"
#include "os/testing/fake_process_launcher.h"
#include "os/testing/fake_process_table.h"
#include "os/testing/fake_registry_store.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/fake_shell_opener.h"
#include "os/testing/temp_dir.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/testing/log_capture.h"
#include "panel/testing/scripted_screen.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

using hx::os::ServiceState;
using testing::ShownBox;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ToolkitTest : public ::testing::Test {
 protected:
  ToolkitTest()
      : services_(store_),
        scope_({&services_, &processes_, &launcher_, &store_, &shell_, &screen_}) {}

  void Register(const std::string& name, ServiceState state = ServiceState::kStopped) {
    ASSERT_TRUE(services_.Create({.name = name, .display_name = name, .command_line = "x.exe"}));
    services_.SetState(name, state);
  }

  hx::os::testing::FakeRegistryStore store_;
  hx::os::testing::FakeServiceRegistry services_;
  hx::os::testing::FakeProcessTable processes_;
  hx::os::testing::FakeProcessLauncher launcher_;
  hx::os::testing::FakeShellOpener shell_;
  testing::ScriptedScreen screen_;
  ScopedPanelSystem scope_;
  testing::LogCapture log_;
};

TEST_F(ToolkitTest, ServiceQueriesFollowTheServiceState) {
  struct Case {
    std::optional<ServiceState> state;  // none: not registered
    bool registered, running, stopped;
  };
  const Case cases[] = {
      {std::nullopt, false, false, false},
      {ServiceState::kStopped, true, false, true},
      {ServiceState::kRunning, true, true, false},
      {ServiceState::kStartPending, true, false, false},
      {ServiceState::kStopPending, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "svc" + std::to_string(n++);
    if (c.state) Register(name, *c.state);
    EXPECT_EQ(IsServiceRegistered(name), c.registered) << name;
    EXPECT_EQ(QueryServiceRunning(name), c.running) << name;
    EXPECT_EQ(QueryServiceStopped(name), c.stopped) << name;
  }
  Register("up", ServiceState::kRunning);
  services_.SetUnavailable(true);
  EXPECT_FALSE(IsServiceRegistered("up"));
  EXPECT_FALSE(QueryServiceRunning("up"));
  EXPECT_TRUE(screen_.Boxes().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ToolkitTest, RegisterServiceProgramWritesDescriptionAndStartsAutomatically) {
  EXPECT_TRUE(RegisterServiceProgram("hxsched", "Harbex Scheduler", "\"C:\\hx\\hxsched.exe\""));
  auto key = store_.Open("SYSTEM\\CurrentControlSet\\Services\\hxsched",
                         hx::os::RegistryAccess::kRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadString("Description").value_or(""), "Harbex Scheduler");
  EXPECT_EQ(key->Read("Start").value_or(hx::os::RegistryValue{}).number, 2u);
  EXPECT_EQ(services_.CommandLine("hxsched").value_or(""), "\"C:\\hx\\hxsched.exe\"");
  // A second registration fails, silently.
  EXPECT_FALSE(RegisterServiceProgram("hxsched", "Harbex Scheduler", "x"));
  EXPECT_TRUE(screen_.Boxes().empty());
}

TEST_F(ToolkitTest, StartServiceBusyStartsWaitsAndPauses) {
  Register("stopped");
  services_.ScriptStart("stopped", {ServiceState::kStartPending, ServiceState::kStartPending});
  EXPECT_TRUE(StartServiceBusy("stopped"));
  EXPECT_EQ(services_.Starts("stopped"), 1);
  EXPECT_TRUE(QueryServiceRunning("stopped"));
  EXPECT_THAT(screen_.Pauses(), ElementsAre(250ms, 250ms, 10s));
  EXPECT_THAT(screen_.BusyTexts(), ElementsAre("Please wait, starting Service..."));
  EXPECT_EQ(screen_.OpenBusyWindows(), 0);
  EXPECT_TRUE(screen_.Boxes().empty());
}

TEST_F(ToolkitTest, StartServiceBusyOnRunningOrUnregisteredServiceDoesNotStart) {
  Register("up", ServiceState::kRunning);
  EXPECT_TRUE(StartServiceBusy("up"));
  EXPECT_FALSE(StartServiceBusy("absent"));
  EXPECT_EQ(services_.Starts("up"), 0);
  EXPECT_TRUE(screen_.Pauses().empty());
  EXPECT_TRUE(screen_.Boxes().empty());
}

TEST_F(ToolkitTest, StartServiceBusyFailuresShowTheErrorBox) {
  Register("slow");
  services_.ScriptStart("slow", std::vector<ServiceState>(200, ServiceState::kStartPending));
  Register("refused");
  services_.RefuseStart("refused", hx::Error(hx::kIO, "exec failed"));
  EXPECT_FALSE(StartServiceBusy("slow"));
  EXPECT_EQ(screen_.PausedInAll(), 30s);  // 120 polls of 250 ms, no closing pause
  EXPECT_FALSE(StartServiceBusy("refused"));
  services_.SetUnavailable(true);
  EXPECT_FALSE(StartServiceBusy("refused"));
  EXPECT_THAT(
      screen_.Boxes(),
      ElementsAre(
          ShownBox{"Error", "System exception: service failed to start within a reasonable time: slow",
                   BoxIcon::Warning},
          ShownBox{"Error", "System exception: cannot start service: refused", BoxIcon::Warning},
          ShownBox{"Error", "System exception: cannot open Service Control Manager",
                   BoxIcon::Warning}));
  EXPECT_EQ(screen_.OpenBusyWindows(), 0);
}

TEST_F(ToolkitTest, StopServiceBusy) {
  Register("up", ServiceState::kRunning);
  Register("down");
  EXPECT_TRUE(StopServiceBusy("up"));
  EXPECT_EQ(services_.Stops("up"), 1);
  EXPECT_THAT(screen_.Pauses(), ElementsAre(10s));
  EXPECT_TRUE(StopServiceBusy("down"));
  EXPECT_FALSE(StopServiceBusy("absent"));
  EXPECT_EQ(services_.Stops("down"), 0);
  EXPECT_THAT(screen_.Pauses(), ElementsAre(10s));
  services_.SetUnavailable(true);
  EXPECT_FALSE(StopServiceBusy("up"));
  EXPECT_TRUE(screen_.Boxes().empty());
  EXPECT_THAT(screen_.BusyTexts(), ::testing::Each("Please wait, stopping Service..."));
}

TEST_F(ToolkitTest, InstallNssmServiceRunsTheWrapperFourTimes) {
  SetInstallRoot("/srv/hx root");
  Register("hxpushservice");  // as the wrapper's install would
  EXPECT_TRUE(InstallNssmService("hxpushservice", "/srv/hx root\\pushservice", "index.js", ""));
  std::vector<std::vector<std::string>> runs;
  for (const auto& launch : launcher_.Launches()) {
    std::vector<std::string> run{launch.options.program};
    run.insert(run.end(), launch.options.args.begin(), launch.options.args.end());
    runs.push_back(run);
  }
  // The wrapper is started by its native path; its arguments keep the panel's own form.
  const std::string wrapper = hx::winpath::ToNative("/srv/hx root\\nssm.exe");
  const std::string node = "/srv/hx root\\nodejs\\node.exe";
  EXPECT_THAT(runs, ElementsAre(
                        std::vector<std::string>{wrapper, "install", "hxpushservice", node},
                        std::vector<std::string>{wrapper, "set", "hxpushservice", "Application",
                                                 node},
                        std::vector<std::string>{wrapper, "set", "hxpushservice", "AppDirectory",
                                                 "/srv/hx root\\pushservice"},
                        std::vector<std::string>{wrapper, "set", "hxpushservice",
                                                 "AppParameters", "index.js"}));
  EXPECT_THAT(screen_.Boxes(),
              ElementsAre(ShownBox{"Success", "Service installed OK.", BoxIcon::Information}));
}

TEST_F(ToolkitTest, InstallNssmServiceEmptyParametersAddNothing) {
  SetInstallRoot("/srv/hx");
  Register("svc");
  EXPECT_TRUE(InstallNssmService("svc", "/srv/hx\\svc", "", "\"C:\\a b\\x.exe\""));
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 4u);
  EXPECT_THAT(launches[0].options.args, ElementsAre("install", "svc", "C:\\a b\\x.exe"));
  EXPECT_THAT(launches[3].options.args, ElementsAre("set", "svc", "AppParameters"));
}

TEST_F(ToolkitTest, InstallNssmServiceReportsAFailedWrapperRun) {
  SetInstallRoot("/srv/hx");
  Register("svc");
  launcher_.Script(hx::winpath::ToNative("/srv/hx\\nssm.exe"), {.stdout_text = "", .stderr_text = "no such setting", .exit_code = 3});
  EXPECT_FALSE(InstallNssmService("svc", "/srv/hx\\svc", "a.js", ""));
  EXPECT_EQ(launcher_.Launches().size(), 1u);
  EXPECT_TRUE(screen_.Boxes().empty());
  EXPECT_THAT(log_.Lines(), ::testing::Contains("E: Failed to install svc: nssm install exited "
                                                "with code 3"));
}

TEST_F(ToolkitTest, InstallNssmServiceReportsAServiceThatIsNotThere) {
  SetInstallRoot("/srv/hx");
  EXPECT_FALSE(InstallNssmService("svc", "/srv/hx\\svc", "a.js", ""));
  EXPECT_EQ(launcher_.Launches().size(), 4u);
  EXPECT_TRUE(screen_.Boxes().empty());
  EXPECT_THAT(log_.Lines(),
              ::testing::Contains(::testing::StartsWith("E: Failed to install svc: the service")));
}

TEST_F(ToolkitTest, InstallNssmServiceWithAWrapperThatCannotStart) {
  SetInstallRoot("/srv/hx");
  launcher_.FailNextLaunch(hx::Error(hx::kNotFound, "no nssm.exe"));
  EXPECT_FALSE(InstallNssmService("svc", "/srv/hx\\svc", "a.js", ""));
  EXPECT_TRUE(screen_.Boxes().empty());
  EXPECT_THAT(log_.Lines(), ::testing::Contains("E: Failed to install svc Exception: System exception"));
}

TEST_F(ToolkitTest, FindAndKillProcesses) {
  processes_.Add(10, "HTTPD.EXE");
  processes_.Add(11, "httpd.exe");
  processes_.Add(12, hx::os::NativeProgramName("hxsched.exe"));  // as the platform names it
  int pid = -1;
  EXPECT_TRUE(FindProcessByName("httpd.exe", pid));
  EXPECT_EQ(pid, 11);
  EXPECT_TRUE(FindProcessByName("hxsched.exe", pid));
  EXPECT_EQ(pid, 12);
  EXPECT_FALSE(FindProcessByName("mongod.exe", pid));
  EXPECT_EQ(pid, 0);
  pid = 7;
  processes_.FailNextSnapshot(hx::Error(hx::kIO, "no /proc"));
  EXPECT_FALSE(FindProcessByName("httpd.exe", pid));
  EXPECT_EQ(pid, 7);

  processes_.RefuseKill(10);
  try {
    KillProcessById(10);
    ADD_FAILURE() << "no exception";
  } catch (const Poco::NoPermissionException& e) {
    EXPECT_EQ(e.displayText(), "No permission: cannot kill process");
  }
  KillProcessById(11);
  try {
    KillProcessById(11);
    ADD_FAILURE() << "no exception";
  } catch (const Poco::NotFoundException& e) {
    EXPECT_EQ(e.displayText(), "Not found: cannot kill process");
  }
}

TEST_F(ToolkitTest, SetMachineEnvironment) {
  auto env = store_.Open(hx::os::kMachineEnvironmentKey, hx::os::RegistryAccess::kReadWrite);
  ASSERT_TRUE(env);
  ASSERT_TRUE(env->WriteString("HX_PANEL_SAME", "C:\\java"));
  EXPECT_TRUE(SetMachineEnvironment("HX_PANEL_SAME", "C:\\java"));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_STREQ(std::getenv("HX_PANEL_SAME"), "C:\\java");

  EXPECT_TRUE(SetMachineEnvironment("HX_PANEL_NEW", "C:\\erl"));
  EXPECT_EQ(env->ReadString("HX_PANEL_NEW").value_or(""), "C:\\erl");
  EXPECT_THAT(log_.Lines(), ElementsAre("T: Setting HX_PANEL_NEW: C:\\erl"));

  store_.SetReadOnly(true);
  EXPECT_FALSE(SetMachineEnvironment("HX_PANEL_NEW", "other"));
  EXPECT_THAT(screen_.Boxes(),
              ElementsAre(ShownBox{"Failed",
                                   "Error! Failed to find System Environment Key in registry, "
                                   "ensure control panel is running as an Administrator",
                                   BoxIcon::Information}));
  (void)hx::os::UnsetProcessVariable("HX_PANEL_SAME");
  (void)hx::os::UnsetProcessVariable("HX_PANEL_NEW");
}

TEST_F(ToolkitTest, ShellAndNotepad) {
  OpenInShell("http://127.0.0.1/ui/admin/index.html");
  OpenInNotepad("apache\\conf\\httpd.conf");
  OpenInNotepad("/srv/hx\\mongodb.conf");
  shell_.FailNext(hx::Error(hx::kNotFound, "no desktop"));
  OpenInShell("C:\\nowhere");
  EXPECT_THAT(shell_.Opened(), ElementsAre("http://127.0.0.1/ui/admin/index.html"));
  EXPECT_THAT(shell_.Edited(),
              ElementsAre((fs::current_path() / hx::winpath::ToNative("apache\\conf\\httpd.conf")).string(),
                          hx::winpath::ToNative("/srv/hx\\mongodb.conf")));
}

TEST(ListenPortTest, ReadsTheSecondWordOfTheFirstListenLine) {
  hx::os::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string port;
  };
  const Case cases[] = {
      {"plain", "ServerRoot x\nListen 8080\nListen 81\n", "8080"},
      {"address", "  Listen 0.0.0.0:443  \n", "0.0.0.0:443"},
      {"commented", "#Listen 80\n", ""},
      {"alone", "Listen\nListen 82\n", "82"},
      {"two blanks", "Listen  80\n", ""},
      {"anywhere", "MyListenDirective 90 x\n", "90"},
      {"case", "listen 80\n", ""},
      {"long line", std::string(1200, 'x') + "\nListen 80\n", ""},
      {"cut at 999", "Listen 7" + std::string(2000, '7') + "\nListen 80\n",
       "7" + std::string(991, '7')},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.Path(c.name)) << c.content;
    EXPECT_EQ(ReadListenPort(dir.Path(c.name)), c.port) << c.name;
  }
  EXPECT_EQ(ReadListenPort(dir.Path("missing")), "");
}

TEST(BaseUrlTest, FollowsThePortTexts) {
  struct Case {
    std::string http, https, url;
  };
  const Case cases[] = {
      {"80", "443", "http://127.0.0.1"},
      {"8080", "", "http://127.0.0.1:8080"},
      {"", "443", "https://127.0.0.1"},
      {"", "8443", "https://127.0.0.1:8443"},
      {"", "", "https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    HttpPortText() = c.http;
    HttpsPortText() = c.https;
    EXPECT_EQ(GetServerBaseUrl(), c.url) << c.http << "/" << c.https;
  }
}

TEST(WebServerPortsTest, ReadsBothFilesUnderTheWorkingFolder) {
  hx::os::testing::TempDir dir;
  fs::create_directories(dir.Path("apache/conf/extra"));
  std::ofstream(dir.Path("apache/conf/httpd.conf")) << "Listen 8080\n";
  const auto saved = fs::current_path();
  fs::current_path(dir.path());
  ReadWebServerPorts();
  fs::current_path(saved);
  EXPECT_EQ(HttpPortText(), "8080");
  EXPECT_EQ(HttpsPortText(), "");
}

}  // namespace
}  // namespace Nelvor::Sync
