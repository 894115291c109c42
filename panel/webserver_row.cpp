#include "panel/webserver_row.h"

#include <Poco/Exception.h>

#include "os/registry_store.h"
#include "panel/handler_steps.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/push_webdrm_rows.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

constexpr char kService[] = "Apache2.4";
constexpr char kQueue[] = "hxorchestrator";
constexpr RowKey kRow = RowKey::Webserver;
constexpr char kEnvironmentKey[] = "SYSTEM\\ControlSet001\\Services\\Apache2.4";

std::string Program() { return "\"" + PanelPath("apache\\bin\\httpd.exe") + "\""; }

}  // namespace

void KillWebServerProcesses() {
  int process_id = 0;
  while (FindProcessByName("httpd.exe", process_id)) {
    try {
      KillProcessById(process_id);
    } catch (const Poco::Exception& e) {
      ShowBox("Failed", "Failed to Stop Apache : " + e.displayText());
      break;
    } catch (...) {
      ShowBox("Failed", "Failed to Stop Apache, Unknown Error");
      break;
    }
    PauseFor(std::chrono::milliseconds(3000));
  }
  // Let the dialog repaint after the search, whether it ended every process or gave up.
  SafeYield();
}

bool SetWebServerServiceEnvironment() {
  auto key = PanelSystem().registry->Create(kEnvironmentKey);
  if (!key) return false;
  // The service manager hands these entries to the service's processes; they replace
  // whatever the value held.
  // The store keeps a multi-string as its list of entries.
  const std::vector<std::string> entries = {
      "OPENSSL_CONF=" + InstallRoot() + "\\php\\extras\\ssl\\openssl.cnf",
      "OPENSSL_MODULES=" + InstallRoot() + "\\php\\extras\\ssl"};
  return key->Write("Environment", hx::os::RegistryValue::MultiString(entries)).has_value();
}

void OnWebserverStart() {
  ShowWaiting(kRow);
  if (!IsServiceRegistered(kQueue)) {
    ShowBox("Failed", "Failed to find Message Queue. Install it first");
    HandlerRows().SetStatusText(kRow, kNotRunning);
    return;
  }
  if (!StartServiceBusy(kQueue)) {
    ShowBox("Failed", "Failed to Start Message Queue running as service");
    HandlerRows().SetStatusText(kRow, kNotRunning);
    return;
  }
  InstallPushService(IsServiceRegistered("hxpushservice") ? InstallMode::StartOnly
                                                          : InstallMode::InstallAndStart);
  InstallWebDrmService(IsServiceRegistered("hxwebdrm") ? InstallMode::StartOnly
                                                       : InstallMode::InstallAndStart);
  DisableRow(kRow);
  SafeYield();
  if (!SetWorkingFolderToRoot()) return;
  KillWebServerProcesses();
  SafeYield();
  PauseFor(std::chrono::milliseconds(1500));
  if (IsServiceRegistered(kService)) {
    if (!StartServiceBusy(kService))
      ShowBox("Failed",
              "Failed to Start Apache running as service, check that other apps are not using web "
              "server port");
    return;
  }
  try {
    (void)LaunchProcess(Program(), {}, nullptr, nullptr, nullptr, PanelPath("apache\\bin"));
  } catch (...) {
    ShowBox("Failed",
            "Failed to Start Apache, check that other apps are not using web server port");
  }
}

void OnWebserverStop() {
  WaitAndDisable(kRow);
  if (IsServiceRegistered(kService)) {
    (void)StopServiceBusy(kService);
    return;
  }
  SafeYield();
  KillWebServerProcesses();
}

void OnWebserverInstall() {
  RunInstallSequence(
      kService,
      [] {
        KillWebServerProcesses();
        SafeYield();
        PauseFor(std::chrono::milliseconds(1500));
        return true;
      },
      [] {
        LaunchProcess(Program(), {"-k", "install"}, nullptr, nullptr, nullptr, "").Wait();
        (void)SetWebServerServiceEnvironment();
      });
}

void OnWebserverConfig() { OpenConfigLink(PanelPath("apache\\conf\\extra\\httpd-harbex.conf")); }

}  // namespace Nelvor::Sync
