// The async module on the OS layer's fakes: services, registry and launches in memory; the
// outside programs (installers, cmd, php, nssm) are callbacks that answer by their arguments and
// change the fake machine the way the real programs would.
#include "setup/pkg/modules/async/async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "os/process_environment.h"
#include "os/testing/fake_process_launcher.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/temp_dir.h"
#include "pkg/compat/compat.h"
#include "setup/pkg/core/engine.h"
#include "setup/pkg/core/printer.h"
#include "setup/pkg/core/system.h"

namespace hx::setup::async {
namespace {

using os::RegistryValue;
using os::RegistryView;
using os::ServiceState;
using os::testing::FakeRun;
using ::testing::HasSubstr;

constexpr char kNssm[] = "C:\\hx\\nssm.exe";
constexpr char kNssmNative[] = "C:/hx/nssm.exe";
constexpr char kParams[] = "SYSTEM\\CurrentControlSet\\Services\\HXAsyncOrchestrator\\Parameters";

// Answers each launch through a callback on its options, then plays the answer.
class CallbackLauncher final : public os::ProcessLauncher {
 public:
  std::function<FakeRun(const os::LaunchOptions&)> answer;
  std::vector<std::string> calls;  // program and arguments joined by blanks

  hx::Result<std::unique_ptr<os::ChildProcess>> Launch(const os::LaunchOptions& o) override {
    std::string call = o.program;
    for (const auto& a : o.args) call += " " + a;
    calls.push_back(call);
    fake_.Script(o.program, answer ? answer(o) : FakeRun{});
    return fake_.Launch(o);
  }

 private:
  os::testing::FakeProcessLauncher fake_;
};

class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest()
      : services_(store_),
        scoped_({.services = &services_,
                 .registry = &store_,
                 .launcher = &launcher_,
                 .pause = [this](std::chrono::milliseconds) { ++pauses_; }}) {
    Printer::Default().SetStyled(false);
    launcher_.answer = [this](const os::LaunchOptions& o) { return Answer(o); };
  }
  ~AsyncTest() override {
    Printer::Default().SetStyled(true);
    (void)os::UnsetProcessVariable("ERLANG_HOME");
  }

  // The module, provisioned from a configuration whose async.root is the test's folder.
  Async& Module() {
    if (!context_) {
      Engine engine;
      EXPECT_TRUE(engine.Register(Async()));
      auto config = Config::Parse("harbex:\n  root: C:\\hx\\htdocs\nasync:\n  root: " +
                                  (async_root_.empty() ? root_.path() : async_root_) +
                                  "\nnssm: " + kNssm + "\n");
      EXPECT_TRUE(config);
      context_ = std::make_unique<Context>(engine.Descriptors(), *config);
      auto services = context_->Modules<Service>();
      EXPECT_TRUE(services);
      module_ = dynamic_cast<Async*>(services->at(0));
    }
    return *module_;
  }

  // Runs an action and returns what it printed.
  std::string Run(const std::string& action, hx::Status* result) {
    auto actions = Module().Actions();
    ::testing::internal::CaptureStdout();
    *result = actions.at(action).ExecFunc();
    return ::testing::internal::GetCapturedStdout();
  }

  void Set(const std::string& key, const std::string& name, const std::string& text) {
    auto k = store_.Create(key, RegistryView::k64);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->WriteString(name, text));
  }
  void AddService(const std::string& name, const std::string& command_line, ServiceState state) {
    ASSERT_TRUE(services_.Create({.name = name, .command_line = command_line}));
    services_.SetState(name, state);
  }
  // A machine with Erlang, a running RabbitMQ and its plugin script.
  void PreparedMachine() {
    Set("SOFTWARE\\Ericsson\\Erlang\\ErlSrv", "", "C:\\erlsrv");
    Set("SOFTWARE\\Ericsson\\Erlang\\25.3", "", "C:\\Program Files\\Erlang OTP");
    AddService("RabbitMQ", "\"C:\\rmq\\rabbitmq_server-3.13.7\\erts\\bin\\erlsrv.exe\"",
            ServiceState::kRunning);
    const std::string sbin = root_.path() + "/rmq/rabbitmq_server-3.13.7/sbin";
    std::filesystem::create_directories(sbin);
    std::ofstream(sbin + "/rabbitmq-plugins.bat") << "";
    Set("SOFTWARE\\VMware, Inc.\\RabbitMQ Server", "Install_Dir", root_.path() + "/rmq");
  }
  void RegisterOrchestrator(const std::string& nssm, const std::string& application,
                            ServiceState state) {
    AddService(kServiceName, "\"" + nssm + "\"", state);
    Set(kParams, "Application", application);
  }
  std::string Program() const { return root_.path() + "/HX-Orchestrator"; }

  FakeRun Answer(const os::LaunchOptions& o) {
    const auto& a = o.args;
    if (o.program == "cmd") {
      const bool enabled = a.at(2) == "is_enabled" ? plugin_enabled_ : true;
      if (a.at(2) == "enable") plugin_enabled_ = enable_works_;
      return {.stdout_text = "plugins", .stderr_text = "", .exit_code = enabled ? 0 : 1};
    }
    if (o.program == "php") return php_;
    if (o.program == kNssmNative || o.program == kNssm) {  // POSIX form, or as given on Windows
      if (a.at(0) == "install") {
        EXPECT_TRUE(services_.Create({.name = a.at(1), .command_line = "\"" + o.program + "\""}));
        Set(kParams, "Application", a.at(2));
      } else if (a.at(0) == "set") {
        if (a.at(2) == fail_setting_) return {.stdout_text = "", .stderr_text = "no", .exit_code = 3};
        Set(kParams, a.at(2), a.at(3));
      } else if (a.at(0) == "remove") {
        EXPECT_TRUE(services_.Delete(a.at(1)));
      }
      return {};
    }
    if (o.program.ends_with("installers/erlang.exe")) {
      if (erlang_exit_ == 0) Set("SOFTWARE\\WOW6432Node\\Ericsson\\Erlang\\26.2", "", "C:\\Program Files (x86)\\erl");
      return {.stdout_text = "", .stderr_text = "", .exit_code = erlang_exit_};
    }
    if (o.program.ends_with("installers/rabbitmq.exe")) {
      EXPECT_STREQ(std::getenv("ERLANG_HOME"), "C:\\Program Files (x86)\\erl");
      PreparedMachine();
      services_.SetState("RabbitMQ", ServiceState::kStopped);
      return {};
    }
    ADD_FAILURE() << "unexpected launch of " << o.program;
    return {.stdout_text = "", .stderr_text = "", .exit_code = 127};
  }

  os::testing::FakeRegistryStore store_;
  os::testing::FakeServiceRegistry services_;
  CallbackLauncher launcher_;
  int pauses_ = 0;
  ScopedSystem scoped_;
  os::testing::TempDir root_;
  std::string async_root_;  // async.root; empty: root_
  std::unique_ptr<Context> context_;
  Async* module_ = nullptr;

  bool plugin_enabled_ = true;
  bool enable_works_ = true;
  int erlang_exit_ = 0;
  FakeRun php_{.stdout_text = "Environment ready\n", .stderr_text = "", .exit_code = 0};
  std::string fail_setting_;
};

TEST_F(AsyncTest, DescriptorLabelAndActions) {
  Async a;
  EXPECT_EQ(a.Descriptor().ID, "async-service");
  EXPECT_EQ(a.Label(), "Async");
  std::vector<std::string> rows;
  for (const auto& [key, action] : a.Actions()) {
    EXPECT_EQ(key, action.Value);
    rows.push_back(action.Key + "|" + action.Label);
  }
  EXPECT_THAT(rows, ::testing::ElementsAre("1. Install|Install", "2. Setup|Setup",
                                           "3. Start Service|Start Service",
                                           "4. Stop Service|Stop Service"));
}

TEST_F(AsyncTest, ProvisionNeedsEveryKeyInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"async:\n  root: C:\\a\nnssm: C:\\n.exe\n", "invalid value: harbex.root="},
      {"harbex:\n  root: C:\\h\nnssm: C:\\n.exe\n", "invalid value: async.root="},
      {"harbex:\n  root: C:\\h\nasync:\n  root: C:\\a\nnssm: ''\n", "invalid value: nssm="},
      {"{}", "invalid value: harbex.root="},
  };
  for (const auto& [yaml, error] : cases) {
    Engine engine;
    ASSERT_TRUE(engine.Register(Async()));
    Context context(engine.Descriptors(), Config::Parse(yaml).value());
    auto r = context.Modules<Service>();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("provision module async-service: ") + error);
  }
}

TEST_F(AsyncTest, InstallOnAPreparedMachineRunsNoInstaller) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts hold the POSIX form of the temporary folder's paths";
#endif
  PreparedMachine();
  hx::Status r;
  const std::string out = Run("install", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "\nInstalling Async and Dependencies\n\n"
            "Verifying Erlang...\n"
            " INFO  Erlang is already installed, skipping\n"
            "Verifying Erlang installation...\n"
            " INFO  Erlang is operational (ERLANG_HOME=C:\\Program Files\\Erlang OTP)\n"
            "Verifying RabbitMQ...\n"
            " INFO  RabbitMQ is already installed, skipping\n"
            "Verifying RabbitMQ installation...\n"
            " INFO  RabbitMQ is operational\n"
            "Configuring RabbitMQ...\n"
            " INFO  RabbitMQ is configured\n"
            " SUCCESS  Installation complete\n");
  EXPECT_EQ(store_.ReadValue(os::kMachineEnvironmentKey, RegistryView::k64, "ERLANG_HOME").value(),
            RegistryValue::String("C:\\Program Files\\Erlang OTP"));
  ASSERT_EQ(launcher_.calls.size(), 1u);
  EXPECT_EQ(launcher_.calls[0], "cmd /c " + root_.path() +
                                    "/rmq/rabbitmq_server-3.13.7/sbin/rabbitmq-plugins.bat "
                                    "is_enabled rabbitmq_management");
}

TEST_F(AsyncTest, InstallRunsTheInstallersEnablesThePluginAndRestartsRabbitMQ) {
  plugin_enabled_ = false;
  hx::Status r;
  const std::string out = Run("install", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(out, HasSubstr("Verifying Erlang...\n"
                             "Installing Erlang...\n"
                             " SUCCESS  Erlang installed\n"
                             "Verifying Erlang installation...\n"
                             " INFO  Erlang is operational (ERLANG_HOME=C:\\Program Files (x86)\\erl)\n"
                             "Verifying RabbitMQ...\n"
                             "Installing RabbitMQ...\n"
                             " SUCCESS  RabbitMQ installed\n"
                             "Verifying RabbitMQ installation...\n"
                             "RabbitMQ service is not running, starting it...\n"
                             " INFO  RabbitMQ is operational\n"
                             "Configuring RabbitMQ...\n"
                             "Enabling management plugin...\n"
                             "Restarting RabbitMQ...\n"
                             " SUCCESS  RabbitMQ configured\n"
                             " SUCCESS  Installation complete\n"));
  EXPECT_EQ(launcher_.calls.size(), 4u);
  EXPECT_THAT(launcher_.calls[3], HasSubstr(" enable rabbitmq_management"));
  EXPECT_EQ(services_.Starts("RabbitMQ"), 2);  // started after the install, then the restart
  EXPECT_EQ(services_.Stops("RabbitMQ"), 1);
  EXPECT_EQ(services_.State("RabbitMQ").value(), ServiceState::kRunning);
}

TEST_F(AsyncTest, InstallFailuresNameTheirStep) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts hold the POSIX form of the temporary folder's paths";
#endif
  {
    erlang_exit_ = 2;
    hx::Status r;
    const std::string out = Run("install", &r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "run installer \"" + root_.path() +
                                       "/installers/erlang.exe\": exit status 2");
    EXPECT_THAT(out, HasSubstr(" FAIL  Failed to install Erlang\n ERROR  Erlang installation failed\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("RabbitMQ")));
  }
  {
    // Only the service-wrapper subkey: no installation to point at.
    erlang_exit_ = 0;
    Set("SOFTWARE\\Ericsson\\Erlang\\ErlSrv", "", "C:\\erlsrv");
    hx::Status r;
    const std::string out = Run("install", &r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "verify Erlang installation: no matching subkey with a default value found");
    EXPECT_THAT(out, HasSubstr(" FAIL  Could not locate Erlang installation\n"
                               " ERROR  Erlang verification failed\n"));
  }
}

TEST_F(AsyncTest, InstallWithoutPluginScriptOrWhenEnablingFails) {
  PreparedMachine();
  plugin_enabled_ = false;
  enable_works_ = false;
  launcher_.answer = [this](const os::LaunchOptions& o) -> FakeRun {
    if (o.program == "cmd" && o.args.at(2) == "enable")
      return {.stdout_text = "Error: no such plugin\n", .stderr_text = "", .exit_code = 1};
    return Answer(o);
  };
  hx::Status r;
  std::string out = Run("install", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "configure RabbitMQ: enable management plugin: run cmd: exit status 1: Error: no "
            "such plugin\n");
  EXPECT_THAT(out, HasSubstr(" FAIL  Failed to enable management plugin\n"
                             " ERROR  RabbitMQ configuration failed\n"));

  // No script under Install_Dir nor above the service's program.
  std::filesystem::remove_all(root_.path() + "/rmq");
  out = Run("install", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configure RabbitMQ: rabbitmq-plugins.bat not found");
  EXPECT_THAT(out, HasSubstr(" FAIL  Could not locate rabbitmq-plugins\n"));
}

TEST_F(AsyncTest, PluginScriptIsFoundFromTheServiceProgramWhenInstallDirIsMissing) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts hold the POSIX form of the temporary folder's paths";
#endif
  PreparedMachine();
  ASSERT_TRUE(store_.DeleteTree("SOFTWARE\\VMware, Inc.", RegistryView::k64));
  services_.SetState("RabbitMQ", ServiceState::kStopped);
  ASSERT_TRUE(services_.Delete("RabbitMQ"));
  AddService("RabbitMQ", "\"" + root_.path() + "/rmq/rabbitmq_server-3.13.7/erts/bin/erlsrv.exe\" -x",
          ServiceState::kRunning);
  hx::Status r;
  Run("install", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(launcher_.calls.back(),
              HasSubstr("rabbitmq_server-3.13.7/sbin/rabbitmq-plugins.bat"));
}

// The names of the entries of `dir`, as the file system holds them, in UTF-8.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(compat::Utf8Path(dir)))
    names.push_back(compat::Utf8String(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// An install folder of RabbitMQ (the registry's Install_Dir) and an async.root whose names hold
// letters with UTF-8 bytes in 0x80-0x9F, Greek and CJK: the plug-in script is found there and
// the output folder is made there, each under its real name with no mis-encoded twin beside it.
TEST_F(AsyncTest, NonAsciiFoldersAreFoundAndMadeAtTheirRealNames) {
  const std::string programs = root_.path() + "/Prögramme";
  const std::string rmq = programs + "/RabbitMQ-ÄÖÜß";
  const std::string sbin = rmq + "/rabbitmq_server-3.13.7/sbin";
  const std::string async_root = programs + "/Härbex-Ωmega-資料";
  for (const std::string& dir : {programs, rmq, rmq + "/rabbitmq_server-3.13.7", sbin, async_root})
    ASSERT_EQ(compat::MakeDir(dir, 0700), 0) << dir;
  std::FILE* script = compat::OpenStream(sbin + "/rabbitmq-plugins.bat", "wb");
  ASSERT_NE(script, nullptr);
  std::fclose(script);
  PreparedMachine();
  Set("SOFTWARE\\VMware, Inc.\\RabbitMQ Server", "Install_Dir", rmq);
  async_root_ = async_root;
  plugin_enabled_ = false;

  hx::Status r;
  Run("install", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(launcher_.calls.back(), HasSubstr("RabbitMQ-ÄÖÜß"));
  EXPECT_THAT(launcher_.calls.back(), HasSubstr("rabbitmq-plugins.bat enable rabbitmq_management"));

  Run("setup", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Entries(async_root), std::vector<std::string>{"output"});
  EXPECT_EQ(Entries(programs), (std::vector<std::string>{"Härbex-Ωmega-資料", "RabbitMQ-ÄÖÜß"}));
}

TEST_F(AsyncTest, SetupRegistersAFreshServiceThroughNssm) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts hold the POSIX form of the temporary folder's paths";
#endif
  hx::Status r;
  const std::string out = Run("setup", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "\nConfiguring Async Service\n\n"
            "Setting Up HX Environment...\n"
            " SUCCESS  Environment operational\n"
            "Verifying Async service...\n"
            "Installing Async service...\n"
            " SUCCESS  Async service installed\n"
            "Verifying Async service installation...\n"
            " INFO  Async service is operational\n"
            " SUCCESS  Async Configured\n");
  const std::string logs = root_.path() + "/output";
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_THAT(launcher_.calls,
              ::testing::ElementsAre(
                  "php C:/hx/htdocs/resources/tools/async/environment.php setup -t *",
                  std::string(kNssmNative) + " install HXAsyncOrchestrator " + Program() + " start",
                  std::string(kNssmNative) + " set HXAsyncOrchestrator AppDirectory " + root_.path(),
                  std::string(kNssmNative) + " set HXAsyncOrchestrator AppStdout " + logs + "/stdout.log",
                  std::string(kNssmNative) + " set HXAsyncOrchestrator AppStderr " + logs + "/stderr.log",
                  std::string(kNssmNative) + " set HXAsyncOrchestrator DisplayName Harbex Async Orchestrator",
                  std::string(kNssmNative) + " set HXAsyncOrchestrator Start SERVICE_AUTO_START"));
  EXPECT_EQ(services_.State(kServiceName).value(), ServiceState::kStopped);

  // A second setup keeps the healthy registration.
  launcher_.calls.clear();
  const std::string again = Run("setup", &r);
  ASSERT_TRUE(r);
  EXPECT_THAT(again, HasSubstr(" INFO  Async service is already installed, skipping\n"));
  EXPECT_EQ(launcher_.calls.size(), 1u);  // php only
}

TEST_F(AsyncTest, SetupFailsOnTheEnvironmentScriptsOwnWords) {
  php_ = {.stdout_text = "Step 1 ok\nFailed to setup tenant x\n", .stderr_text = "", .exit_code = 0};
  hx::Status r;
  std::string out = Run("setup", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "something went wrong on HX Server setup");
  EXPECT_THAT(out, HasSubstr(" FAIL  Failed while setting up HX Environment\n"
                             " ERROR  HX Environment setup failed\n"));
  php_ = {.stdout_text = "", .stderr_text = "PHP Fatal error\n", .exit_code = 255};
  out = Run("setup", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run php: exit status 255: PHP Fatal error\n");
  EXPECT_EQ(launcher_.calls.size(), 2u);  // no service step ran
}

TEST_F(AsyncTest, SetupReplacesAnUnhealthyRegistration) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts hold the POSIX form of the temporary folder's paths";
#endif
  const struct {
    std::string nssm, application;
  } cases[] = {{"C:/other/nssm.exe", Program()}, {kNssmNative, "C:\\other\\HX-Orchestrator.exe"}};
  for (const auto& c : cases) {
    RegisterOrchestrator(c.nssm, c.application, ServiceState::kRunning);
    launcher_.calls.clear();
    hx::Status r;
    const std::string out = Run("setup", &r);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(out, HasSubstr(" SUCCESS  Async service installed\n"));
    ASSERT_GE(launcher_.calls.size(), 3u);
    EXPECT_EQ(launcher_.calls[1], std::string(kNssmNative) + " remove HXAsyncOrchestrator confirm");
    EXPECT_THAT(launcher_.calls[2], HasSubstr(" install HXAsyncOrchestrator "));
    EXPECT_EQ(services_.CommandLine(kServiceName).value(), "\"" + std::string(kNssmNative) + "\"");
    ASSERT_TRUE(services_.Delete(kServiceName));
  }
}

TEST_F(AsyncTest, SetupStopsAHealthyRunningServiceAndKeepsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts hold the POSIX form of the temporary folder's paths";
#endif
  RegisterOrchestrator(kNssmNative, Program(), ServiceState::kRunning);
  hx::Status r;
  const std::string out = Run("setup", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(out, HasSubstr(" INFO  Async service is already installed, skipping\n"
                             "Verifying Async service installation...\n"
                             "Async service is running, stopping it...\n"
                             " INFO  Async service is operational\n"));
  EXPECT_EQ(services_.Stops(kServiceName), 1);
  EXPECT_EQ(services_.State(kServiceName).value(), ServiceState::kStopped);
}

TEST_F(AsyncTest, SetupLeavesAPartlyConfiguredServiceWhenASettingFails) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts hold the POSIX form of the temporary folder's paths";
#endif
  fail_setting_ = "AppStderr";
  hx::Status r;
  const std::string out = Run("setup", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "install Async service: set AppStderr: run " + std::string(kNssm) +
                ": exit status 3: no");
  EXPECT_THAT(out, HasSubstr(" FAIL  Failed to install Async service\n"
                             " ERROR  Async service installation failed\n"));
  EXPECT_TRUE(services_.Exists(kServiceName).value());
  EXPECT_TRUE(store_.ReadValue(kParams, RegistryView::k64, "AppStdout").has_value());
}

TEST_F(AsyncTest, StartNeedsRabbitMQAndStartsItFirst) {
  RegisterOrchestrator(kNssmNative, Program(), ServiceState::kStopped);
  hx::Status r;
  std::string out = Run("start", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "async service: rabbitmq service not installed");
  EXPECT_EQ(out, "\nAsync Service\n\nVerifying RabbitMQ...\n FAIL  RabbitMQ service is not installed\n");
  EXPECT_EQ(services_.Starts(kServiceName), 0);

  AddService("RabbitMQ", "\"C:\\rmq\\erlsrv.exe\"", ServiceState::kStopped);
  out = Run("start", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "\nAsync Service\n\nVerifying RabbitMQ...\nRabbitMQ is not running, starting it...\n"
            " SUCCESS  RabbitMQ Started\nStarting...\n SUCCESS  Async Started\n");
  out = Run("start", &r);
  ASSERT_TRUE(r);
  EXPECT_EQ(out,
            "\nAsync Service\n\nVerifying RabbitMQ...\n INFO  RabbitMQ is already running\n"
            "Starting...\n SUCCESS  Async Started\n");
  EXPECT_EQ(services_.Starts(kServiceName), 1);
}

TEST_F(AsyncTest, StopWithoutTheOrchestratorLeavesRabbitMQRunning) {
  AddService("RabbitMQ", "\"C:\\rmq\\erlsrv.exe\"", ServiceState::kRunning);
  hx::Status r;
  const std::string out = Run("stop", &r);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "async service: stop service: open service \"HXAsyncOrchestrator\": "))
      << r.error().message();
  EXPECT_EQ(out, "\nAsync Service\n\nStopping...\n FAIL  Failed to stop Async service\n");
  EXPECT_EQ(services_.State("RabbitMQ").value(), ServiceState::kRunning);
}

TEST_F(AsyncTest, StopWithoutRabbitMQSkipsIt) {
  RegisterOrchestrator(kNssmNative, Program(), ServiceState::kRunning);
  hx::Status r;
  std::string out = Run("stop", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "\nAsync Service\n\nStopping...\n SUCCESS  Async Stopped\n"
            "Stopping RabbitMQ...\n INFO  RabbitMQ service is not installed, skipping\n");
  AddService("RabbitMQ", "\"C:\\rmq\\erlsrv.exe\"", ServiceState::kRunning);
  out = Run("stop", &r);
  ASSERT_TRUE(r);
  EXPECT_EQ(out,
            "\nAsync Service\n\nStopping...\n SUCCESS  Async Stopped\n"
            "Stopping RabbitMQ...\n SUCCESS  RabbitMQ Stopped\n");
  EXPECT_EQ(services_.State("RabbitMQ").value(), ServiceState::kStopped);
}

}  // namespace
}  // namespace hx::setup::async
