#include "setup/pkg/modules/async/async.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "os/program_names.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"
#include "setup/pkg/core/command.h"
#include "setup/pkg/core/engine.h"
#include "setup/pkg/core/printer.h"
#include "setup/pkg/core/registry.h"
#include "setup/pkg/core/services.h"
#include "setup/pkg/modules/async/paths.h"

namespace hx::setup::async {
namespace {

const std::vector<std::string> kErlangKeys = {"SOFTWARE\\Ericsson\\Erlang",
                                              "SOFTWARE\\WOW6432Node\\Ericsson\\Erlang"};
const std::vector<std::string> kRabbitMQKeys = {
    "SOFTWARE\\VMware, Inc.\\RabbitMQ Server", "SOFTWARE\\WOW6432Node\\VMware, Inc.\\RabbitMQ Server",
    "SOFTWARE\\Ericsson\\RabbitMQ", "SOFTWARE\\WOW6432Node\\Ericsson\\RabbitMQ"};
constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\HXAsyncOrchestrator\\Parameters";

Printer& Out() { return Printer::Default(); }

hx::Error Wrapped(const hx::Error& cause, std::string_view context) {
  return hx::wrap(cause, context);
}

// A path as the programs started here take it: this machine's form.
std::string Arg(std::string_view path) { return winpath::ToNative(path); }

// Runs the steps in order; the first failure prints its error line and ends the action.
hx::Status RunSteps(
    const std::vector<std::pair<std::function<hx::Status()>, const char*>>& steps) {
  for (const auto& [step, error_line] : steps) {
    if (auto ok = step(); !ok) {
      Out().Error(error_line);
      return ok;
    }
  }
  return {};
}

}  // namespace

ModuleDescriptor Async::Descriptor() const {
  return {kModuleID, [] { return std::make_unique<Async>(); }};
}

hx::Status Async::Provision(Context& context) {
  const Config& config = context.Configuration();
  auto harbex = config.Require("harbex.root");
  if (!harbex) return std::unexpected(harbex.error());
  auto root = config.Require("async.root");
  if (!root) return std::unexpected(root.error());
  auto nssm = config.Require("nssm");
  if (!nssm) return std::unexpected(nssm.error());
  harbexHtdocsPath = *harbex;
  asyncPath = *root;
  nssmPath = *nssm;
  return {};
}

std::map<std::string, ActionOption> Async::Actions() {
  return {
      {"install", {"1. Install", "install", "Install", [this] { return install(); }}},
      {"setup", {"2. Setup", "setup", "Setup", [this] { return setupAsync(); }}},
      {"start", {"3. Start Service", "start", "Start Service", [this] { return startAsyncService(); }}},
      {"stop", {"4. Stop Service", "stop", "Stop Service", [this] { return stopAsyncService(); }}},
  };
}

std::string Async::logFolder() const { return joinPath({asyncPath, "output"}); }
std::string Async::programPath() const { return joinPath({asyncPath, kProgram}); }

// --- install ---

hx::Status Async::install() {
  Out().Section("Installing Async and Dependencies");
  auto ok = RunSteps({
      {[this] { return installErlang(); }, "Erlang installation failed"},
      {[this] { return verifyErlangInstallation(); }, "Erlang verification failed"},
      {[this] { return installRabbitMQ(); }, "RabbitMQ installation failed"},
      {[this] { return verifyRabbitMQInstallation(); }, "RabbitMQ verification failed"},
      {[this] { return configureRabbitMQ(); }, "RabbitMQ configuration failed"},
  });
  if (ok) Out().Success("Installation complete");
  return ok;
}

hx::Status Async::installErlang() {
  auto spinner = Out().StartSpinner("Verifying Erlang...");
  if (IsServiceInstalled(kErlangKeys)) {
    spinner->Info("Erlang is already installed, skipping");
    return {};
  }
  spinner->UpdateText("Installing Erlang...");
  if (auto ok = NewExecutor(installerPath(asyncPath, "erlang.exe")).Execute(); !ok) {
    spinner->Fail("Failed to install Erlang");
    return ok;
  }
  spinner->Success("Erlang installed");
  return {};
}

hx::Status Async::verifyErlangInstallation() {
  auto spinner = Out().StartSpinner("Verifying Erlang installation...");
  auto home = ReadSubKeyDefaultValue(kErlangKeys, {"ErlSrv"});
  if (!home) {
    spinner->Fail("Could not locate Erlang installation");
    return hx::Fail(Wrapped(home.error(), "verify Erlang installation"));
  }
  if (auto ok = SetMachineEnv("ERLANG_HOME", *home); !ok) {
    spinner->Fail("Failed to set ERLANG_HOME");
    return hx::Fail(Wrapped(ok.error(), "verify Erlang installation: set ERLANG_HOME"));
  }
  spinner->Info("Erlang is operational (ERLANG_HOME=" + *home + ")");
  return {};
}

hx::Status Async::installRabbitMQ() {
  auto spinner = Out().StartSpinner("Verifying RabbitMQ...");
  if (ServiceExists(kRabbitMQService)) {
    spinner->Info("RabbitMQ is already installed, skipping");
    return {};
  }
  spinner->UpdateText("Installing RabbitMQ...");
  if (auto ok = NewExecutor(installerPath(asyncPath, "rabbitmq.exe")).Execute(); !ok) {
    spinner->Fail("Failed to install RabbitMQ");
    return ok;
  }
  spinner->Success("RabbitMQ installed");
  return {};
}

hx::Status Async::verifyRabbitMQInstallation() {
  auto spinner = Out().StartSpinner("Verifying RabbitMQ installation...");
  if (!ServiceExists(kRabbitMQService)) {
    spinner->Fail("RabbitMQ service is not installed");
    return hx::Fail(hx::kNotFound, "verify RabbitMQ installation: service not installed");
  }
  if (!IsServiceRunning(kRabbitMQService)) {
    spinner->UpdateText("RabbitMQ service is not running, starting it...");
    if (auto ok = StartService(kRabbitMQService); !ok) {
      spinner->Fail("Failed to start RabbitMQ service");
      return hx::Fail(Wrapped(ok.error(), "verify RabbitMQ installation: start service"));
    }
  }
  spinner->Info("RabbitMQ is operational");
  return {};
}

hx::Result<std::string> Async::discoverRabbitmqPluginsPath() {
  if (auto dir = ReadStringValue(kRabbitMQKeys, "Install_Dir")) {
    if (auto script = globPluginsBat(*dir)) return script;
  }
  if (auto binary = ServiceBinaryPath(kRabbitMQService)) {
    const std::string base = serverBaseFromBinary(*binary);
    if (!base.empty()) {
      if (auto script = globPluginsBat(base)) return script;
    }
  }
  return hx::Fail(hx::kNotFound, "rabbitmq-plugins.bat not found");
}

hx::Status Async::configureRabbitMQ() {
  auto spinner = Out().StartSpinner("Configuring RabbitMQ...");
  auto script = discoverRabbitmqPluginsPath();
  if (!script) {
    spinner->Fail("Could not locate rabbitmq-plugins");
    return hx::Fail(Wrapped(script.error(), "configure RabbitMQ"));
  }
  if (RunCommand("cmd", {"/c", Arg(*script), "is_enabled", "rabbitmq_management"})) {
    spinner->Info("RabbitMQ is configured");
    return {};
  }
  spinner->UpdateText("Enabling management plugin...");
  if (auto run = RunCommand("cmd", {"/c", Arg(*script), "enable", "rabbitmq_management"}); !run) {
    spinner->Fail("Failed to enable management plugin");
    return hx::Fail(Wrapped(*run.error, "configure RabbitMQ: enable management plugin"));
  }
  spinner->UpdateText("Restarting RabbitMQ...");
  if (auto ok = RestartService(kRabbitMQService); !ok) {
    spinner->Fail("Failed to restart RabbitMQ service");
    return hx::Fail(Wrapped(ok.error(), "configure RabbitMQ: restart service"));
  }
  spinner->Success("RabbitMQ configured");
  return {};
}

// --- setup ---

hx::Status Async::setupAsync() {
  Out().Section("Configuring Async Service");
  auto ok = RunSteps({
      {[this] { return setupEnvironment(); }, "HX Environment setup failed"},
      {[this] { return installAsyncService(); }, "Async service installation failed"},
      {[this] { return verifyAsyncService(); }, "Async service verification failed"},
  });
  if (ok) Out().Success("Async Configured");
  return ok;
}

hx::Status Async::setupEnvironment() {
  auto spinner = Out().StartSpinner("Setting Up HX Environment...");
  const std::string script =
      joinPath({harbexHtdocsPath, "resources", "tools", "async", "environment.php"});
  auto run = RunCommand("php", {Arg(script), "setup", "-t", "*"});
  if (!run) {
    spinner->Fail("Failed while setting up HX Environment");
    return hx::Fail(*run.error);
  }
  if (run.output.find("Failed to setup") != std::string::npos) {
    spinner->Fail("Failed while setting up HX Environment");
    return hx::Fail("something went wrong on HX Server setup");
  }
  spinner->Success("Environment operational");
  return {};
}

hx::Status Async::installAsyncService() {
  auto spinner = Out().StartSpinner("Verifying Async service...");
  if (ServiceExists(kServiceName)) {
    if (isAsyncServiceHealthy()) {
      spinner->Info("Async service is already installed, skipping");
      return {};
    }
    spinner->UpdateText("Async service is unhealthy, removing it...");
    if (auto ok = removeAsyncService(); !ok) {
      spinner->Fail("Failed to remove unhealthy Async service");
      return hx::Fail(Wrapped(ok.error(), "install Async service: remove unhealthy service"));
    }
  }
  spinner->UpdateText("Installing Async service...");
  if (auto ok = configureAsyncService(); !ok) {
    spinner->Fail("Failed to install Async service");
    return hx::Fail(Wrapped(ok.error(), "install Async service"));
  }
  spinner->Success("Async service installed");
  return {};
}

bool Async::isAsyncServiceHealthy() {
  auto binary = ServiceBinaryPath(kServiceName);
  if (!binary || !samePath(*binary, os::NativeProgramPath(nssmPath))) return false;
  auto application = ReadStringValue({kParametersKey}, "Application");
  return application && samePath(*application, os::NativeProgramPath(programPath()));
}

hx::Status Async::removeAsyncService() {
  (void)StopService(kServiceName);
  if (auto run = RunCommand(nssmPath, {"remove", kServiceName, "confirm"}); !run)
    return hx::Fail(*run.error);
  return {};
}

hx::Status Async::configureAsyncService() {
  const std::string logs = logFolder();
  std::error_code ec;
  std::filesystem::create_directories(compat::Utf8Path(winpath::ToNative(logs)), ec);
  if (ec)
    return hx::Fail(hx::wrap(hx::FromErrno(ec.value(), "mkdir " + logs), "create output folder"));
  if (auto run = RunCommand(nssmPath, {"install", kServiceName,
                                       os::NativeProgramPath(programPath()), "start"});
      !run)
    return hx::Fail(*run.error);
  const std::pair<const char*, std::string> settings[] = {
      {"AppDirectory", Arg(asyncPath)},
      {"AppStdout", Arg(joinPath({logs, "stdout.log"}))},
      {"AppStderr", Arg(joinPath({logs, "stderr.log"}))},
      {"DisplayName", kDisplayName},
      {"Start", "SERVICE_AUTO_START"},
  };
  for (const auto& [parameter, value] : settings) {
    if (auto run = RunCommand(nssmPath, {"set", kServiceName, parameter, value}); !run)
      return hx::Fail(Wrapped(*run.error, std::string("set ") + parameter));
  }
  return {};
}

hx::Status Async::verifyAsyncService() {
  auto spinner = Out().StartSpinner("Verifying Async service installation...");
  if (!ServiceExists(kServiceName)) {
    spinner->Fail("Async service is not installed");
    return hx::Fail(hx::kNotFound, "verify Async service: service not installed");
  }
  if (IsServiceRunning(kServiceName)) {
    spinner->UpdateText("Async service is running, stopping it...");
    if (auto ok = StopService(kServiceName); !ok) {
      spinner->Fail("Failed to stop Async service");
      return hx::Fail(Wrapped(ok.error(), "verify Async service: stop service"));
    }
  }
  spinner->Info("Async service is operational");
  return {};
}

// --- start and stop ---

hx::Status Async::startAsyncService() {
  Out().Section("Async Service");
  if (auto ok = ensureRabbitMQRunning(); !ok) return ok;
  auto spinner = Out().StartSpinner("Starting...");
  if (auto ok = StartService(kServiceName); !ok) {
    spinner->Fail("Failed to start Async service");
    return hx::Fail(Wrapped(ok.error(), "async service: start service"));
  }
  spinner->Success("Async Started");
  return {};
}

hx::Status Async::ensureRabbitMQRunning() {
  auto spinner = Out().StartSpinner("Verifying RabbitMQ...");
  if (!ServiceExists(kRabbitMQService)) {
    spinner->Fail("RabbitMQ service is not installed");
    return hx::Fail(hx::kNotFound, "async service: rabbitmq service not installed");
  }
  if (IsServiceRunning(kRabbitMQService)) {
    spinner->Info("RabbitMQ is already running");
    return {};
  }
  spinner->UpdateText("RabbitMQ is not running, starting it...");
  if (auto ok = StartService(kRabbitMQService); !ok) {
    spinner->Fail("Failed to start RabbitMQ service");
    return hx::Fail(Wrapped(ok.error(), "async service: start rabbitmq service"));
  }
  spinner->Success("RabbitMQ Started");
  return {};
}

hx::Status Async::stopAsyncService() {
  Out().Section("Async Service");
  {
    auto spinner = Out().StartSpinner("Stopping...");
    if (auto ok = StopService(kServiceName); !ok) {
      spinner->Fail("Failed to stop Async service");
      return hx::Fail(Wrapped(ok.error(), "async service: stop service"));
    }
    spinner->Success("Async Stopped");
  }
  return stopRabbitMQService();
}

hx::Status Async::stopRabbitMQService() {
  auto spinner = Out().StartSpinner("Stopping RabbitMQ...");
  if (!ServiceExists(kRabbitMQService)) {
    spinner->Info("RabbitMQ service is not installed, skipping");
    return {};
  }
  if (auto ok = StopService(kRabbitMQService); !ok) {
    spinner->Fail("Failed to stop RabbitMQ service");
    return hx::Fail(Wrapped(ok.error(), "async service: stop rabbitmq service"));
  }
  spinner->Success("RabbitMQ Stopped");
  return {};
}

}  // namespace hx::setup::async
