#include "panel/push_webdrm_rows.h"

#include <Poco/Exception.h>

#include <filesystem>

#include "os/registry_store.h"
#include "panel/doc_preview_row.h"
#include "panel/install_root.h"
#include "panel/os_exceptions.h"
#include "panel/panel_log.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"
#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;

constexpr char kPush[] = "hxpushservice";
constexpr char kWebDrm[] = "hxwebdrm";
constexpr char kQueue[] = "hxorchestrator";
constexpr char kDocService[] = "hxdocservice";
constexpr char kExitRuleKey[] =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\hxpushservice\\Parameters\\AppExit";
constexpr char kPleaseInstall[] = "Please install the service before starting it";
constexpr char kDocRequires[] =
    "Failed to Start Document Preview service. Web DRM service requires Document Preview "
    "service running";

std::string EnvFile() { return PanelPath("pushservice\\.env"); }

// Whether `path` exists; an error other than a missing file is logged and counts as missing.
bool Exists(const std::string& path) {
  std::error_code ec;
  const bool exists = fs::exists(hx::compat::Utf8Path(hx::winpath::ToNative(path)), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    PanelLogger().error(Poco::FileException(ec.message(), path).displayText());
  return exists && !ec;
}

void NoEnvFile() {
  PanelLogger().error("Error creating env file.");
  ShowBox("Error", "Could not find .env file. Please contact support", BoxIcon::Error);
}

void AddExitRule() {
  auto& registry = *PanelSystem().registry;
  try {
    auto key = registry.Open(kExitRuleKey, hx::os::RegistryAccess::kReadWrite);
    if (!key && hx::is(key.error(), hx::kNotFound)) return;
    if (!key) ThrowOsError(key.error(), "cannot open registry key", kExitRuleKey);
    auto value = key->Read("0");
    if (value) return;
    if (!hx::is(value.error(), hx::kNotFound))
      ThrowOsError(value.error(), "cannot read registry value", "0");
    CheckOs(key->WriteString("0", "Exit"), "cannot write registry value", "0");
  } catch (const Poco::Exception& e) {
    ShowBox("Failed", "Exception performing registry operation for push service. " + e.message());
  }
}

// The start step shared by both install routines and Starts: the row's own service.
void StartRowService(const char* service, const char* failure, bool refresh_when_missing) {
  if (IsServiceRegistered(service)) {
    if (!StartServiceBusy(service)) ShowBox("Failed", failure, BoxIcon::Error);
    return;
  }
  ShowBox("Failed", kPleaseInstall, BoxIcon::Error);
  if (refresh_when_missing) HandlerRows().RefreshStatus();
}

// Registers a node service; false after "Failed to install Service" and a status pass.
bool RegisterRowService(const char* service, const char* folder) {
  if (RegisterNodeService(service, folder, "index.js")) return true;
  ShowBox("Failed", "Failed to install Service");
  HandlerRows().RefreshStatus();
  return false;
}

// Disable the row, safe yield, working folder back to the root.
bool PrepareStart(RowKey row) {
  DisableRow(row);
  SafeYield();
  return SetWorkingFolderToRoot();
}

// A service that must run first; false after its box and "Not Running" on `row`.
bool StartFirst(RowKey row, const char* service, const char* missing, const char* failed) {
  if (!IsServiceRegistered(service)) {
    ShowBox("Failed", missing);
    HandlerRows().SetStatusText(row, kNotRunning);
    return false;
  }
  if (!StartServiceBusy(service)) {
    ShowBox("Failed", failed);
    HandlerRows().SetStatusText(row, kNotRunning);
    return false;
  }
  return true;
}

void StopRowService(const char* service, const char* failure) {
  if (IsServiceRegistered(service) && !StopServiceBusy(service))
    ShowBox("Failed", failure, BoxIcon::Error);
}

}  // namespace

bool EnsurePushEnvFile() {
  if (Exists(EnvFile())) return true;
  PanelLogger().information(
      "OnPushServiceConfig:: .env file does not exist. Copying .env.dist to .env");
  const std::string dist = PanelPath("pushservice\\.env.dist");
  if (!Exists(dist)) {
    PanelLogger().error(".env.dist does not exist.");
    return false;
  }
  std::error_code ec;
  fs::copy_file(hx::compat::Utf8Path(hx::winpath::ToNative(dist)),
                hx::compat::Utf8Path(hx::winpath::ToNative(EnvFile())), ec);
  if (ec) {
    PanelLogger().error(Poco::FileException(ec.message(), EnvFile()).displayText());
    return false;
  }
  return true;
}

void OnPushServiceConfig() {
  if (EnsurePushEnvFile()) {
    OpenInNotepad(EnvFile());
  } else {
    NoEnvFile();
  }
}

void OnPushServiceStart() {
  if (!EnsurePushEnvFile()) {
    NoEnvFile();
    return;
  }
  ShowWaiting(RowKey::PushService);
  if (!StartFirst(RowKey::PushService, kQueue, "Failed to find Message Queue. Install it first",
                  "Failed to Start Message Queue running as service"))
    return;
  if (!PrepareStart(RowKey::PushService)) return;
  StartRowService(kPush, "Failed to Start Push service running as service", false);
}

void OnPushServiceStop() {
  StopRowService(kPush, "Failed to Stop Push service running as service");
}

void OnPushServiceInstall() {
  if (IsServiceRegistered(kPush)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  InstallPushService(InstallMode::InstallOnly);
}

void InstallPushService(InstallMode mode) {
  ShowWaiting(RowKey::PushService);
  if (!EnsurePushEnvFile()) {
    NoEnvFile();
    return;
  }
  if (mode != InstallMode::StartOnly) {
    if (!RegisterRowService(kPush, "pushservice")) return;
    AddExitRule();
  }
  if (mode == InstallMode::InstallOnly) {
    HandlerRows().RefreshStatus();
    return;
  }
  if (!PrepareStart(RowKey::PushService)) return;
  StartRowService(kPush, "Failed to Start Push service running as service", true);
}

void OnWebDrmStart() {
  ShowWaiting(RowKey::WebDrm);
  if (!StartFirst(RowKey::WebDrm, kDocService,
                  "Failed to find Document Preview service. Install it first", kDocRequires))
    return;
  if (!PrepareStart(RowKey::WebDrm)) return;
  StartRowService(kWebDrm, "Failed to Start Web DRM running as service", false);
}

void OnWebDrmStop() { StopRowService(kWebDrm, "Failed to Stop Web DRM running as service"); }

void OnWebDrmInstall() {
  if (IsServiceRegistered(kWebDrm)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  InstallWebDrmService(InstallMode::InstallOnly);
}

void InstallWebDrmService(InstallMode mode) {
  ShowWaiting(RowKey::WebDrm);
  if (mode != InstallMode::StartOnly && !RegisterRowService(kWebDrm, "webdrm")) return;
  if (mode == InstallMode::InstallOnly) {
    HandlerRows().RefreshStatus();
    return;
  }
  if (!PrepareStart(RowKey::WebDrm)) return;
  if (IsServiceRegistered(kDocService)) {
    if (!StartServiceBusy(kDocService)) {
      ShowBox("Failed",
              "Failed to Start Document Preview service. Web DRM service required Document "
              "Preview service running");
      HandlerRows().SetStatusText(RowKey::WebDrm, kNotRunning);
      return;
    }
  } else if (!InstallDocPreviewService(false)) {
    HandlerRows().SetStatusText(RowKey::WebDrm, kNotRunning);
    ShowBox("Failed", kDocRequires);
    return;
  } else if (!StartServiceBusy(kDocService)) {
    HandlerRows().SetStatusText(RowKey::WebDrm, kNotRunning);
    ShowBox("Failed",
            "Failed to Start Document Preview Service. Web DRM service requires Document Preview "
            "service running");
    return;
  }
  StartRowService(kWebDrm, "Failed to Start Web DRM running as service", true);
}

}  // namespace Nelvor::Sync
