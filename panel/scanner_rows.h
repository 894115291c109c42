// panel/scanner_rows.h: the Network Share Scanner, Events API and Etcd rows.
//
// Three programs run as services under the nssm wrapper, each in its component folder with a
// relative configuration file:
//   hxnetworksharescanner  eventsapi\HX-NSS_Maestro.exe  start -config maestro-config.yaml
//   hxeventsapi            eventsapi\HX-EventsApi.exe    run -config config.yaml
//   hxetcd                 etcd\etcd.exe                 --config-file=etcd-config.yml
// The scanner's and the events API's Start first register (when missing) and start etcd.
// Start leaves the row at "Waiting...." with both buttons off until the next status pass;
// Install runs one pass at once. Failures are "Failed" boxes; nothing is undone.
// Thread-safety: the GUI thread only.
#pragma once

#include "panel/handler_steps.h"

namespace Nelvor::Sync {

void OnNetworkShareScannerStart();
void OnNetworkShareScannerStop();
void OnNetworkShareScannerInstall();
void OnNetworkShareScannerConfig();
void OnEventsApiStart();
void OnEventsApiStop();
void OnEventsApiInstall();
void OnEventsApiConfig();
void OnEtcdStart();
void OnEtcdStop();
void OnEtcdInstall();
void OnEtcdConfig();

void InstallNetworkShareScanner();
void InstallEventsApi();
void InstallEtcd(InstallMode mode);

}  // namespace Nelvor::Sync
