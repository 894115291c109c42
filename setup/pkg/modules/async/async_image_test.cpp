// The async module on this machine's OS layer: services and registry of a state folder of the
// test's own, the installers, cmd, the plugins script and nssm as stand-ins over the OS layer's
// test tool, sleepers as the services' programs, and the real PHP CLI running a test
// environment script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/testing/sleeper.h"
#include "setup/pkg/core/engine.h"
#include "setup/pkg/core/printer.h"
#include "setup/pkg/core/system.h"
#include "setup/pkg/modules/async/async.h"
#include "setup/testing/setup_fixture.h"

namespace hx::setup::async {
namespace {

using ::testing::HasSubstr;
using os::RegistryView;
using os::ServiceState;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AsyncOnThisMachineTest : public ::testing::Test {
 protected:
  AsyncOnThisMachineTest()
      : scoped_({.pause = [](std::chrono::milliseconds) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }}) {
    Printer::Default().SetStyled(false);
    ::unsetenv("ERLANG_HOME");
    Engine engine;
    EXPECT_TRUE(engine.Register(Async()));
    context_ = std::make_unique<Context>(engine.Descriptors(),
                                         Config::Parse(fixture_.ConfigText()).value());
    module_ = dynamic_cast<Async*>(context_->Modules<Service>().value().at(0));
  }
  ~AsyncOnThisMachineTest() override {
    Printer::Default().SetStyled(true);
    ::unsetenv("ERLANG_HOME");
  }

  std::string Run(const std::string& action, hx::Status* result) {
    auto actions = module_->Actions();
    ::testing::internal::CaptureStdout();
    *result = actions.at(action).ExecFunc();
    return ::testing::internal::GetCapturedStdout();
  }
  ServiceState State(const std::string& name) {
    return os::DefaultServiceRegistry().State(name).value_or(ServiceState::kStopped);
  }
  std::string Parameter(const std::string& name) {
    auto v = os::DefaultRegistryStore().ReadValue(
        "SYSTEM\\CurrentControlSet\\Services\\HXAsyncOrchestrator\\Parameters", RegistryView::k64,
        name);
    return v ? v->text : "<missing>";
  }

  testing::SetupFixture fixture_;
  ScopedSystem scoped_;
  std::unique_ptr<Context> context_;
  Async* module_ = nullptr;
};

TEST_F(AsyncOnThisMachineTest, InstallOnAFreshMachineThenAgain) {
  fixture_.PlaceErlangInstaller();
  fixture_.PlaceRabbitMqInstaller();
  hx::Status r;
  std::string out = Run("install", &r);
  ASSERT_TRUE(r) << r.error().message() << "\n" << out;
  EXPECT_EQ(out,
            "\nInstalling Async and Dependencies\n\n"
            "Verifying Erlang...\n"
            "Installing Erlang...\n"
            "Erlang installer done\n"
            " SUCCESS  Erlang installed\n"
            "Verifying Erlang installation...\n"
            " INFO  Erlang is operational (ERLANG_HOME=" + fixture_.Path("erlang") + ")\n"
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
            " SUCCESS  Installation complete\n");
  EXPECT_EQ(ReadFile(fixture_.Path("rabbitmq/plugins.log")),
            "is_enabled rabbitmq_management\nenable rabbitmq_management\n");
  EXPECT_EQ(State("RabbitMQ"), ServiceState::kRunning);
  auto home = os::DefaultRegistryStore().ReadValue(os::kMachineEnvironmentKey, RegistryView::k64,
                                                   "ERLANG_HOME");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->text, fixture_.Path("erlang"));
  const std::string server = fixture_.Path("rabbitmq/erlsrv.exe");
  // Started after the install, then restarted for the plugin.
  for (int i = 0; i < 500 && os::testing::SleeperRuns(server).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the new run records itself
  EXPECT_EQ(os::testing::SleeperRuns(server).size(), 2u);

  // Again: no installer runs, the plugin is reported enabled.
  fixture_.PlaceErlangInstaller(5);
  fixture_.PlaceRabbitMqInstaller(5);
  fixture_.PlacePluginsStub(0, 1);
  out = Run("install", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "\nInstalling Async and Dependencies\n\n"
            "Verifying Erlang...\n"
            " INFO  Erlang is already installed, skipping\n"
            "Verifying Erlang installation...\n"
            " INFO  Erlang is operational (ERLANG_HOME=" + fixture_.Path("erlang") + ")\n"
            "Verifying RabbitMQ...\n"
            " INFO  RabbitMQ is already installed, skipping\n"
            "Verifying RabbitMQ installation...\n"
            " INFO  RabbitMQ is operational\n"
            "Configuring RabbitMQ...\n"
            " INFO  RabbitMQ is configured\n"
            " SUCCESS  Installation complete\n");
}

TEST_F(AsyncOnThisMachineTest, FailingInstallerEndsTheInstall) {
  fixture_.PlaceErlangInstaller();
  fixture_.PlaceRabbitMqInstaller(4);
  hx::Status r;
  const std::string out = Run("install", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "run installer \"" + fixture_.Path("async") + "/installers/rabbitmq.exe\": exit status 4");
  EXPECT_THAT(out, HasSubstr(" FAIL  Failed to install RabbitMQ\n ERROR  RabbitMQ installation failed\n"));
}

TEST_F(AsyncOnThisMachineTest, SetupRegistersTheOrchestratorAndStartAndStopDriveIt) {
  fixture_.PlaceNssm();
  fixture_.PlaceEnvironmentScript("Environment ready\n", 0);
  const std::string program = os::testing::PlaceSleeper(fixture_.Path("async"), "HX-Orchestrator");
  hx::Status r;
  std::string out = Run("setup", &r);
  ASSERT_TRUE(r) << r.error().message() << "\n" << out;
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
  EXPECT_EQ(ReadFile(fixture_.Path("htdocs/environment.args")), "setup\n-t\n*\n");
  EXPECT_EQ(Parameter("Application"), program);
  EXPECT_EQ(Parameter("AppParameters"), "start");
  EXPECT_EQ(Parameter("AppDirectory"), fixture_.Path("async"));
  EXPECT_EQ(Parameter("AppStdout"), fixture_.Path("async/output/stdout.log"));
  EXPECT_EQ(Parameter("AppStderr"), fixture_.Path("async/output/stderr.log"));
  EXPECT_EQ(Parameter("DisplayName"), "Harbex Async Orchestrator");
  EXPECT_EQ(Parameter("Start"), "SERVICE_AUTO_START");
  EXPECT_EQ(State(kServiceName), ServiceState::kStopped);

  // Start needs RabbitMQ.
  out = Run("start", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "async service: rabbitmq service not installed");
  const std::string server = os::testing::PlaceSleeper(fixture_.Path("rabbitmq"), "erlsrv.exe");
  ASSERT_TRUE(os::DefaultServiceRegistry().Create({.name = "RabbitMQ",
                                                   .command_line = "\"" + server + "\""}));
  out = Run("start", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "\nAsync Service\n\nVerifying RabbitMQ...\nRabbitMQ is not running, starting it...\n"
            " SUCCESS  RabbitMQ Started\nStarting...\n SUCCESS  Async Started\n");
  auto run = os::testing::WaitForSleeperRun(program);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, std::vector<std::string>{"start"});
  EXPECT_EQ(run->working_folder, fixture_.Path("async"));
  EXPECT_EQ(run->Env("HX_OS_SERVICE_NAME"), "HXAsyncOrchestrator");

  // A second setup keeps the healthy service and stops it.
  out = Run("setup", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(out, HasSubstr(" INFO  Async service is already installed, skipping\n"
                             "Verifying Async service installation...\n"
                             "Async service is running, stopping it...\n"
                             " INFO  Async service is operational\n"));
  EXPECT_EQ(State(kServiceName), ServiceState::kStopped);

  ASSERT_TRUE(Run("start", &r).ends_with(" INFO  RabbitMQ is already running\nStarting...\n SUCCESS  Async Started\n"));
  out = Run("stop", &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "\nAsync Service\n\nStopping...\n SUCCESS  Async Stopped\n"
            "Stopping RabbitMQ...\n SUCCESS  RabbitMQ Stopped\n");
  EXPECT_EQ(State(kServiceName), ServiceState::kStopped);
  EXPECT_EQ(State("RabbitMQ"), ServiceState::kStopped);
}

TEST_F(AsyncOnThisMachineTest, UnhealthyRegistrationIsRemovedAndMadeAgain) {
  fixture_.PlaceNssm();
  fixture_.PlaceEnvironmentScript("", 0);
  const std::string other = fixture_.PlaceScript("other/nssm.exe", "exit 0\n");
  ASSERT_TRUE(os::DefaultServiceRegistry().Create(
      {.name = kServiceName, .command_line = "\"" + other + "\""}));
  hx::Status r;
  const std::string out = Run("setup", &r);
  ASSERT_TRUE(r) << r.error().message() << "\n" << out;
  EXPECT_EQ(os::DefaultServiceRegistry().CommandLine(kServiceName).value(),
            "\"" + fixture_.Path("nssm.exe") + "\"");
}

TEST_F(AsyncOnThisMachineTest, EnvironmentScriptFailures) {
  fixture_.PlaceNssm();
  fixture_.PlaceEnvironmentScript("tenant a ok\nFailed to setup tenant b\n", 0);
  hx::Status r;
  std::string out = Run("setup", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "something went wrong on HX Server setup");
  EXPECT_THAT(out, HasSubstr(" FAIL  Failed while setting up HX Environment\n"
                             " ERROR  HX Environment setup failed\n"));
  EXPECT_FALSE(os::DefaultServiceRegistry().Exists(kServiceName).value());

  fixture_.PlaceEnvironmentScript("cannot reach the database\n", 3);
  out = Run("setup", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run php: exit status 3: cannot reach the database\n");
}

}  // namespace
}  // namespace hx::setup::async
