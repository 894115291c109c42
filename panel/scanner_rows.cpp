/*
 * Drives three service rows from one table entry each: the public handlers only pick an entry and
 * a mode, and the shared functions do the work. Start on a row other than etcd first runs Install
 * for etcd, then starts its own service; both paths end in StartRegistered. Failures show a box
 * and are not passed back to the handlers, so a failed etcd step does not stop the row's own
 * start. The working folder must be the install root before a service is started.
 */
#include "panel/scanner_rows.h"

#include <string>

#include "panel/install_root.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

// What differs between the rows. The folder is relative to the panel's root, while program and
// config are file names inside that folder. The parameters name the config without a folder, so
// the service has to run with its component folder as working directory.
struct NssmRow {
  RowKey key;
  const char* service;
  const char* folder;
  const char* program;
  const char* parameters;
  const char* config;
  const char* start_failure;
  const char* stop_failure;
};

const NssmRow kScanner{RowKey::NetworkShareScanner,
                       "hxnetworksharescanner",
                       "eventsapi",
                       "HX-NSS_Maestro.exe",
                       "start -config maestro-config.yaml",
                       "maestro-config.yaml",
                       "Failed to Start Network Share Scanner running as service",
                       "Failed to Stop Network Share Scanner running as service"};
const NssmRow kEventsApi{RowKey::EventsApi,
                         "hxeventsapi",
                         "eventsapi",
                         "HX-EventsApi.exe",
                         "run -config config.yaml",
                         "config.yaml",
                         "Failed to Start Event API running as service",
                         "Failed to Stop  Event API running as service"};
const NssmRow kEtcd{RowKey::Etcd,
                    "hxetcd",
                    "etcd",
                    "etcd.exe",
                    "--config-file=etcd-config.yml",
                    "etcd-config.yml",
                    "Failed to Start Etcd running as service",
                    "Failed to Stop Etcd running as service"};

constexpr char kNotInstalled[] = "Please install the service before starting it";

std::string FolderPath(const NssmRow& row) { return PanelPath(row.folder); }
// With the root /srv/hx, the scanner's program becomes /srv/hx\eventsapi\HX-NSS_Maestro.exe.
std::string FilePath(const NssmRow& row, const char* file) { return FolderPath(row) + "\\" + file; }

// The service start that ends both a row's Start and etcd's start step.
void StartRegistered(const NssmRow& row, bool refresh_when_missing) {
  if (IsServiceRegistered(row.service)) {
    // This box names the row and comes in addition to whatever the start call itself shows.
    if (!StartServiceBusy(row.service)) ShowBox("Failed", row.start_failure, BoxIcon::Error);
    return;
  }
  ShowBox("Failed", kNotInstalled, BoxIcon::Error);
  // Install asks for this pass so that the row shows its real state again; Start does not, and its
  // row keeps waiting until the next pass.
  if (refresh_when_missing) HandlerRows().RefreshStatus();
}

// InstallOnly registers and refreshes, StartOnly skips the registration, and InstallAndStart does
// both halves. Nothing here checks for an existing registration; InstallLink and Start do that
// before calling.
void Install(const NssmRow& row, InstallMode mode) {
  ShowWaiting(row.key);
  if (mode != InstallMode::StartOnly) {
    // A failure does not return: InstallOnly still refreshes the row, and InstallAndStart goes on
    // to StartRegistered, which checks the registration again.
    if (!InstallNssmService(row.service, FolderPath(row), row.parameters,
                            FilePath(row, row.program)))
      ShowBox("Failed", "Failed to install Service");
  }
  if (mode == InstallMode::InstallOnly) {
    HandlerRows().RefreshStatus();
    return;
  }
  DisableRow(row.key);
  SafeYield();
  // Leaving here shows no box, and the row stays waiting with its buttons off until a status pass.
  if (!SetWorkingFolderToRoot()) return;
  StartRegistered(row, true);
}

void Start(const NssmRow& row) {
  // Rows are told apart by address, so callers must pass the constants above and not copies. Etcd
  // skips this step because it is itself the dependency.
  if (&row != &kEtcd)
    InstallEtcd(IsServiceRegistered(kEtcd.service) ? InstallMode::StartOnly
                                                   : InstallMode::InstallAndStart);
  WaitAndDisable(row.key);
  SafeYield();
  if (!SetWorkingFolderToRoot()) return;
  StartRegistered(row, false);
}

void Stop(const NssmRow& row) {
  // An unregistered service is skipped silently; the row's text and buttons are left to the status
  // pass.
  if (IsServiceRegistered(row.service) && !StopServiceBusy(row.service))
    ShowBox("Failed", row.stop_failure, BoxIcon::Error);
}

void InstallLink(const NssmRow& row, InstallMode mode) {
  if (IsServiceRegistered(row.service)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  Install(row, mode);
}

void Config(const NssmRow& row) { OpenConfigLink(FilePath(row, row.config)); }

}  // namespace

void InstallNetworkShareScanner() { Install(kScanner, InstallMode::InstallOnly); }
void InstallEventsApi() { Install(kEventsApi, InstallMode::InstallOnly); }
void InstallEtcd(InstallMode mode) { Install(kEtcd, mode); }

void OnNetworkShareScannerStart() { Start(kScanner); }
void OnNetworkShareScannerStop() { Stop(kScanner); }
void OnNetworkShareScannerInstall() { InstallLink(kScanner, InstallMode::InstallOnly); }
void OnNetworkShareScannerConfig() { Config(kScanner); }
void OnEventsApiStart() { Start(kEventsApi); }
void OnEventsApiStop() { Stop(kEventsApi); }
void OnEventsApiInstall() { InstallLink(kEventsApi, InstallMode::InstallOnly); }
void OnEventsApiConfig() { Config(kEventsApi); }
void OnEtcdStart() { Start(kEtcd); }
void OnEtcdStop() { Stop(kEtcd); }
void OnEtcdInstall() { InstallLink(kEtcd, InstallMode::InstallOnly); }
void OnEtcdConfig() { Config(kEtcd); }

}  // namespace Nelvor::Sync
