// hx-setup-cli.exe as the control panel runs it, against wine's service manager and registry:
// from a "tools" folder holding its setup-config.yaml, with stand-ins of nssm and PHP
// (hx-test-standin) and a RabbitMQ service whose program is the stand-in too.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "os/process_launcher.h"
#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/testing/temp_dir.h"
#include "os/win32_util.h"

namespace hx::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::ServiceState;

constexpr char kAsync[] = "HXAsyncOrchestrator";
constexpr char kRabbit[] = "RabbitMQ";

struct CliRun {
  // Stays -1 when the program cannot be launched or its exit code cannot be read, so a check for 0
  // or 1 fails.
  int exit_code = -1;
  std::string output;  // standard output and error together, as the panel captures them
};

// The path as UTF-8, the form in which command lines, registry values and the configuration file
// are written and compared here.
std::string Windows(const fs::path& path) { return os::win32::Utf8(path.wstring()); }

// The service's start type and display name, from the service manager.
std::pair<DWORD, std::string> ServiceConfig(const std::string& name) {
  // A manager or service that cannot be opened gives a null handle. The result then stays {0, ""},
  // which does not equal the start type and name that the test expects.
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceW(manager, os::win32::Wide(name).c_str(), SERVICE_QUERY_CONFIG);
  std::pair<DWORD, std::string> out{0, ""};
  // The structure lies at the start of the buffer, hence the alignment, and its strings lie behind
  // it. The display name is therefore copied into a string before the buffer goes out of scope.
  alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[8192];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  DWORD needed = 0;
  if (service != nullptr && ::QueryServiceConfigW(service, config, sizeof buffer, &needed))
    out = {config->dwStartType, os::win32::Utf8(config->lpDisplayName)};
  if (service != nullptr) ::CloseServiceHandle(service);
  if (manager != nullptr) ::CloseServiceHandle(manager);
  return out;
}

class SetupCliTest : public ::testing::Test {
 protected:
  // Lays out a whole installation in a temporary folder: the tool with its configuration in
  // "tools", php.exe in "bin", and nssm and the RabbitMQ program at the root. The async folder
  // starts empty.
  void SetUp() override {
    root_ = fs::path(os::win32::Wide(dir_.path()));
    tools_ = root_ / "tools";
    fs::create_directories(tools_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "async");
    fs::copy_file(os::win32::Wide(HX_SETUP_CLI_PROGRAM), tools_ / "hx-setup-cli.exe");
    fs::copy_file(os::win32::Wide(HX_STANDIN_PROGRAM), root_ / "nssm.exe");
    fs::copy_file(os::win32::Wide(HX_STANDIN_PROGRAM), root_ / "bin" / "php.exe");
    fs::copy_file(os::win32::Wide(HX_STANDIN_PROGRAM), root_ / "rabbitmq-service.exe");
    // The paths stand in single quotes because YAML then takes their backslashes as they are.
    std::ofstream(tools_ / "setup-config.yaml")
        << "harbex:\n  root: '" << Windows(root_ / "htdocs") << "'\n"
        << "async:\n  root: '" << Windows(root_ / "async") << "'\n"
        << "nssm: '" << Windows(root_ / "nssm.exe") << "'\n";
    // Registrations belong to the whole machine, not to the temporary folder, so one from an
    // earlier run would still be there and change what setup does.
    RemoveServices(/*left_over=*/true);
  }
  // Runs after a failed assertion too, and before dir_ is destroyed, while the services' programs
  // still lie in that folder.
  void TearDown() override { RemoveServices(/*left_over=*/false); }

  // Stops and deletes the test's services; before the test (`left_over`), a registration found is
  // one that an ended run left behind, and the test says so.
  void RemoveServices(bool left_over) {
    for (const char* name : {kAsync, kRabbit}) {
      // An error from the lookup counts as "not there", so the clean-up moves on to the next name.
      if (services_.Exists(name).value_or(false)) {
        if (left_over)
          std::cout << "removing the registration of " << name
                    << " that an ended run left behind\n";
        (void)services_.Stop(name);
        // The outcome is ignored: if the service has not stopped after about 20 seconds, its
        // deletion is tried all the same.
        WaitFor(name, ServiceState::kStopped);
        (void)services_.Delete(name);
      }
      // Waits up to 10 seconds or so (400 times 25 ms) for the record to vanish, because the name
      // cannot be registered again before that.
      for (int i = 0; i < 400 && services_.Exists(name).value_or(false); ++i)
        std::this_thread::sleep_for(25ms);  // deleted once its program has ended
    }
  }

  bool WaitFor(const std::string& name, ServiceState want) {
    // 800 tries, 25 ms apart, make 20 seconds or a little more. A state that cannot be read counts
    // as not reached yet.
    for (int i = 0; i < 800; ++i) {
      auto state = services_.State(name);
      if (state && *state == want) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  void RegisterRabbitMq() {
    // A fatal failure leaves just this helper, so the calling test wraps it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The program's path is quoted because it may hold
    // spaces.
    ASSERT_TRUE(services_.Create({.name = kRabbit,
                                  .display_name = "RabbitMQ",
                                  .command_line = "\"" + Windows(root_ / "rabbitmq-service.exe") +
                                                  "\""}));
  }

  // hx-setup-cli.exe in the tools folder, as the panel starts it: that folder as working folder,
  // the stand-ins' folder first on the search path, output and errors captured together.
  CliRun Cli(const std::string& action) {
    os::LaunchOptions options;
    options.program = Windows(tools_ / "hx-setup-cli.exe");
    options.args = {action, "async"};
    options.working_folder = Windows(tools_);
    const char* path = std::getenv("PATH");
    // php.exe in "bin" is found ahead of a PHP that the machine may have installed.
    options.env = {{"PATH", Windows(root_ / "bin") + ";" + (path ? path : "")}};
    options.stdout_stream = os::StdStream::Pipe();
    options.stderr_stream = os::StdStream::ToStdout();
    CliRun run;
    auto child = os::DefaultProcessLauncher().Launch(options);
    if (!child) {
      // ASSERT macros need a void function, so the failure is added by hand and the run returned
      // with its exit code of -1.
      ADD_FAILURE() << child.error().message();
      return run;
    }
    // The descriptor now belongs to this function, which closes it after reading.
    const int fd = (*child)->TakeStdout();
    char buf[4096];
    // Reads to the end before waiting: a child that fills the pipe blocks until someone reads, and
    // a Wait placed first would then not return.
    for (int n; (n = ::_read(fd, buf, sizeof buf)) > 0;) run.output.append(buf, n);
    ::_close(fd);
    (void)(*child)->Wait();
    run.exit_code = (*child)->ExitCode().value_or(-1);
    return run;
  }

  os::testing::TempDir dir_{"hx-setup-cli"};
  fs::path root_, tools_;
  // The machine's real service manager, not a fake, so the tests see the same records as the tool
  // and must remove them again.
  os::ServiceRegistry& services_ = os::DefaultServiceRegistry();
};

// Takes one service through setup, start, a second setup, start and stop. Each run builds on the
// state that the one before it left, so their order matters.
TEST_F(SetupCliTest, SetupStartAndStopTheAsyncService) {
  // Registered but not started: the first start command has to bring it up together with the async
  // service.
  ASSERT_NO_FATAL_FAILURE(RegisterRabbitMq());

  const CliRun setup = Cli("setup");
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  EXPECT_NE(setup.output.find("Environment operational"), std::string::npos) << setup.output;
  EXPECT_NE(setup.output.find("Async service installed"), std::string::npos) << setup.output;
  EXPECT_NE(setup.output.find("Async Configured"), std::string::npos) << setup.output;
  // The service record nssm made: nssm as its program, the orchestrator as nssm's application,
  // with the settings the tool gave.
  EXPECT_EQ(services_.CommandLine(kAsync).value_or(""), "\"" + Windows(root_ / "nssm.exe") + "\"");
  // nssm keeps what it runs in the Parameters key below the service's own key; the service record
  // itself names just nssm.
  auto parameters = os::DefaultRegistryStore().Open(
      std::string(os::kServicesKey) + "\\" + kAsync + "\\Parameters", os::RegistryAccess::kRead);
  ASSERT_TRUE(parameters) << parameters.error().message();
  const std::string async = Windows(root_ / "async");
  EXPECT_EQ(parameters->ReadString("Application").value_or(""), async + "\\HX-Orchestrator.exe");
  EXPECT_EQ(parameters->ReadString("AppParameters").value_or(""), "start");
  EXPECT_EQ(parameters->ReadString("AppDirectory").value_or(""), async);
  EXPECT_EQ(parameters->ReadString("AppStdout").value_or(""), async + "\\output\\stdout.log");
  EXPECT_EQ(parameters->ReadString("AppStderr").value_or(""), async + "\\output\\stderr.log");
  // The start type and display name are in the service record, not among nssm's parameters, so
  // they are asked of the service manager.
  EXPECT_EQ(ServiceConfig(kAsync), std::make_pair(DWORD{SERVICE_AUTO_START},
                                                  std::string("Harbex Async Orchestrator")));
  EXPECT_TRUE(fs::is_directory(root_ / "async" / "output"));
  // Here and below, the fallback is the state that is not wanted, so a state that cannot be read
  // fails the check instead of passing it.
  EXPECT_EQ(services_.State(kAsync).value_or(ServiceState::kRunning), ServiceState::kStopped);

  const CliRun start = Cli("start");
  ASSERT_EQ(start.exit_code, 0) << start.output;
  EXPECT_NE(start.output.find("RabbitMQ Started"), std::string::npos) << start.output;
  EXPECT_NE(start.output.find("Async Started"), std::string::npos) << start.output;
  EXPECT_EQ(services_.State(kAsync).value_or(ServiceState::kStopped), ServiceState::kRunning);
  EXPECT_EQ(services_.State(kRabbit).value_or(ServiceState::kStopped), ServiceState::kRunning);

  // A second setup keeps the healthy service and stops it again.
  const CliRun again = Cli("setup");
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("Async service is already installed, skipping"), std::string::npos)
      << again.output;
  EXPECT_EQ(services_.State(kAsync).value_or(ServiceState::kRunning), ServiceState::kStopped);

  // The second setup left the async service stopped, so it is started again to give the stop
  // command something to do.
  const CliRun restart = Cli("start");
  ASSERT_EQ(restart.exit_code, 0) << restart.output;
  const CliRun stop = Cli("stop");
  ASSERT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_NE(stop.output.find("Async Stopped"), std::string::npos) << stop.output;
  EXPECT_NE(stop.output.find("RabbitMQ Stopped"), std::string::npos) << stop.output;
  EXPECT_EQ(services_.State(kAsync).value_or(ServiceState::kRunning), ServiceState::kStopped);
  // Stopping the async service takes RabbitMQ down with it, just as starting it brought RabbitMQ
  // up.
  EXPECT_EQ(services_.State(kRabbit).value_or(ServiceState::kRunning), ServiceState::kStopped);
}

// Setup does without RabbitMQ and succeeds, but start needs it registered.
TEST_F(SetupCliTest, StartWithoutRabbitMqFailsAndLeavesTheServiceAlone) {
  const CliRun setup = Cli("setup");
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  const CliRun start = Cli("start");
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_NE(start.output.find("Error: async service: rabbitmq service not installed"),
            std::string::npos)
      << start.output;
  // Still stopped as setup left it: the failed start must not leave the async service running
  // without RabbitMQ.
  EXPECT_EQ(services_.State(kAsync).value_or(ServiceState::kRunning), ServiceState::kStopped);
}

}  // namespace
}  // namespace hx::setup
