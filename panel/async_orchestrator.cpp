#include "panel/async_orchestrator.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "os/program_names.h"
#include "os/registry_store.h"
#include "panel/install_root.h"
#include "panel/panel_log.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

constexpr char kErlsrvKey[] = "SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1";
constexpr int kProbeTimeoutSeconds = 2;
constexpr auto kAttemptPause = std::chrono::milliseconds(1000);
constexpr int kStoppedAttemptsLimit = 1;  // more than this many in a row ends the wait
constexpr char kLineBreaks[] = "\r\n\r\n";

constexpr RowKey kRow = RowKey::AsyncOrchestrator;

Screen& Display() { return *PanelSystem().screen; }

void Failed(const std::string& text, BoxIcon icon = BoxIcon::Error) { ShowBox("Failed", text, icon); }

std::string& ManagementUrl() {
  static std::string url = kRabbitMqManagementUrl;
  return url;
}

std::uint64_t SystemTick() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::function<std::uint64_t()>& Tick() {
  static std::function<std::uint64_t()> tick = SystemTick;
  return tick;
}

void Waiting() {
  WaitAndDisable(kRow);
  SafeYield();
}

bool Exists(const std::string& panel_path) {
  std::error_code ec;
  return std::filesystem::exists(hx::compat::Utf8Path(hx::winpath::ToNative(panel_path)), ec);
}

// A program path as one word of a command line.
std::string Word(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

std::string ScriptFolder() { return PanelPath("rabbitmq\\sbin"); }

}  // namespace

void SetRabbitMqManagementUrl(std::string url) { ManagementUrl() = std::move(url); }

void SetRabbitMqWaitClock(std::function<std::uint64_t()> tick) {
  Tick() = tick ? std::move(tick) : SystemTick;
}

void OnAsyncOrchestratorStart() {
  Waiting();
  if (IsServiceRegistered(kAsyncService)) {
    RunSetupCli("start");
  } else {
    Failed("Please install the service before starting it");
  }
  HandlerRows().RefreshStatus();
}

void OnAsyncOrchestratorStop() {
  Waiting();
  if (IsServiceRegistered(kAsyncService)) RunSetupCli("stop");
  HandlerRows().RefreshStatus();
}

void OnAsyncOrchestratorInstall() {
  if (IsServiceRegistered(kAsyncService)) {
    Failed("Service already installed", BoxIcon::Information);
    return;
  }
  InstallAsyncOrchestrator();
}

void OnAsyncOrchestratorConfig() { OpenInNotepad(PanelPath("async\\config.yaml")); }

void InstallAsyncOrchestrator() {
  Waiting();
  const auto steps = [] {
    const std::string erl = PanelPath("erlang\\bin\\erl.exe");
    if (!Exists(erl)) {
      Failed("Could not find " + erl);
      return;
    }
    if (!SetMachineEnvironment("ERLANG_HOME", PanelPath("erlang"))) return;
    if (!IsServiceRegistered(kRabbitMqService)) {
      if (!ClearStaleErlsrvEntry(kRabbitMqService)) return;
      if (!RunRabbitMqScript("rabbitmq-service.bat", "install")) return;
      if (!IsServiceRegistered(kRabbitMqService)) {
        Failed(
            "The RabbitMQ service was not created, see hxpanel.log for what rabbitmq-service.bat "
            "reported");
        return;
      }
    }
    if (!RunRabbitMqScript("rabbitmq-plugins.bat", "enable rabbitmq_management")) return;
    if (!QueryServiceRunning(kRabbitMqService) &&
        !RunRabbitMqScript("rabbitmq-service.bat", "start"))
      return;
    bool answered;
    {
      auto busy = Display().ShowBusy("Please wait, waiting for RabbitMQ to finish starting up...");
      answered = WaitForRabbitMq(120);
    }
    if (!answered) {
      Failed("RabbitMQ did not finish starting up, see hxpanel.log");
      return;
    }
    if (!EnsureQueuePhp()) return;
    RunSetupCli("setup");
  };
  steps();
  HandlerRows().RefreshStatus();
}

bool RunSetupCli(const std::string& action) {
  const std::string tool = PanelPath("tools\\hx-setup-cli.exe");
  std::error_code ec;
  if (!std::filesystem::exists(hx::compat::Utf8Path(hx::os::NativeProgramPath(tool)), ec)) {
    Failed("Could not find " + tool);
    return false;
  }
  auto busy = Display().ShowBusy("Please wait, running hx-setup-cli " + action + " async...");
  std::string output;
  if (RunCommandCapture(Word(tool), {action, "async"}, PanelPath("tools"), output)) return true;
  Failed("Failed to " + action + " Async" + kLineBreaks + output);
  return false;
}

bool RunRabbitMqScript(const std::string& script, const std::string& args) {
  const std::string path = ScriptFolder() + "\\" + script;
  if (!Exists(path)) {
    Failed("Could not find " + path);
    return false;
  }
  auto busy = Display().ShowBusy("Please wait, running " + script + " " + args + "...");
  std::string output;
  if (RunCommandCapture("cmd.exe", {"/c", script, args}, ScriptFolder(), output)) return true;
  Failed("Failed to run " + script + " " + args + kLineBreaks + output);
  return false;
}

bool EnsureQueuePhp() {
  const std::string queue = PanelPath("htdocs\\config\\queue.php");
  const std::string sample = PanelPath("htdocs\\config\\queue-sample.php");
  if (Exists(queue)) return true;
  if (!Exists(sample)) {
    Failed("Could not find " + sample);
    return false;
  }
  PanelLogger().information(
      "installAsync:: queue.php does not exist. Copying queue-sample.php to queue.php");
  std::error_code ec;
  std::filesystem::copy_file(hx::compat::Utf8Path(hx::winpath::ToNative(sample)),
                             hx::compat::Utf8Path(hx::winpath::ToNative(queue)), ec);
  if (ec) {
    Failed("Failed to create " + queue + kLineBreaks + ec.message());
    return false;
  }
  return true;
}

bool WaitForRabbitMq(int seconds) {
  const std::uint64_t deadline = Tick()() + static_cast<std::uint64_t>(seconds) * 1000;
  int stopped = 0;
  while (true) {
    if (ProbeHttp(ManagementUrl(), kProbeTimeoutSeconds)) {
      PanelLogger().trace("RabbitMQ answered on " + ManagementUrl());
      return true;
    }
    if (QueryServiceStopped(kRabbitMqService)) {
      if (++stopped > kStoppedAttemptsLimit) {
        PanelLogger().error("RabbitMQ stopped while waiting for it to finish starting up");
        return false;
      }
    } else {
      stopped = 0;
    }
    if (Tick()() >= deadline) {
      PanelLogger().error("RabbitMQ did not answer on " + ManagementUrl() + " within " +
                          std::to_string(seconds) + " seconds");
      return false;
    }
    PanelLogger().trace("Waiting for RabbitMQ on " + ManagementUrl());
    SafeYield();
    PauseFor(kAttemptPause);
  }
}

bool ClearStaleErlsrvEntry(const std::string& service) {
  const bool first = DeleteErlsrvKey(service, kRegistryView64);
  const bool second = DeleteErlsrvKey(service, kRegistryView32);
  if (first && second) return true;
  Failed("Failed to clear the stale erlsrv registry entry for " + service +
         ", ensure the control panel is running as an Administrator");
  return false;
}

bool DeleteErlsrvKey(const std::string& service, int view) {
  const std::string key = std::string(kErlsrvKey) + "\\" + service;
  const auto registry_view =
      view == kRegistryView32 ? hx::os::RegistryView::k32 : hx::os::RegistryView::k64;
  auto deleted = PanelSystem().registry->DeleteKey(key, registry_view);
  if (deleted) {
    PanelLogger().trace("Deleted stale erlsrv entry " + key + " view: " + std::to_string(view));
    return true;
  }
  if (hx::is(deleted.error(), hx::kNotFound)) return true;
  // Windows' codes: 5 access denied, otherwise a general failure.
  const int rc = hx::is(deleted.error(), hx::kPermissionDenied) ? 5 : 1;
  PanelLogger().trace("Failed to delete " + key + " view: " + std::to_string(view) +
                      " rc: " + std::to_string(rc));
  return false;
}

}  // namespace Nelvor::Sync
