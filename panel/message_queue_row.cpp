/*
 * Runs the Message Queue row's actions as short sequences of shared steps that show failures in
 * boxes and return nothing to the caller. Start, Stop and Install all branch on whether the
 * service is registered. The old client's process is ended by Start in any case, by Stop only when
 * the service is missing, and by Install only when its old service is found.
 */
#include "panel/message_queue_row.h"

#include <Poco/Exception.h>

#include "panel/handler_steps.h"
#include "panel/install_root.h"
#include "panel/push_webdrm_rows.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

constexpr char kService[] = "hxorchestrator";
constexpr RowKey kRow = RowKey::MessageQueue;

}  // namespace

void KillMqClientProcess() { EndFirstProcess("mqclient.exe", "Failed to Stop MQ Service"); }

void OnMessageQueueStart() {
  WaitAndDisable(kRow);
  SafeYield();
  KillMqClientProcess();
  if (!IsServiceRegistered(kService)) {
    ShowBox("Failed", "Failed to find Message Queue. Install it first");
    return;
  }
  if (!StartServiceBusy(kService)) {
    ShowBox("Failed", "Failed to Start Message Queue running as service");
    return;
  }
  InstallPushService(IsServiceRegistered("hxpushservice") ? InstallMode::StartOnly
                                                          : InstallMode::InstallAndStart);
}

void OnMessageQueueStop() {
  if (IsServiceRegistered(kService)) {
    if (!StopServiceBusy(kService)) ShowBox("Failed", "Failed to Stop Message Queue Service");
    return;
  }
  ShowBox("Failed", "Failed to find Message Queue Service. Install it first");
  KillMqClientProcess();
  WaitAndDisable(kRow);
}

void OnMessageQueueInstall() {
  if (IsServiceRegistered(kService)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  if (IsServiceRegistered("hxmq")) {
    // Windows only marks a service for deletion while it still runs, so the client is ended before
    // SC is called.
    KillMqClientProcess();
    SafeYield();
    // An exception here shows a box but does not stop the new registration below.
    try {
      (void)LaunchProcess("SC", {"DELETE", "hxmq"}, nullptr, nullptr, nullptr, "").Wait();
    } catch (const Poco::Exception& e) {
      ShowBox("Failed", std::string("Failed to uninstall old hxmq") + e.what());
    } catch (...) {
      ShowBox("Failed", "Failed to uninstall old hxmq");
    }
  }
  if (!RegisterNodeService(kService, "htdocs\\src\\Scripts", "hxorchestrator.js"))
    ShowBox("Failed", "Failed to install Service");
  // Runs after a failed registration too, so the row is brought up to date either way.
  HandlerRows().RefreshStatus();
}

void OnMessageQueueConfig() {
  OpenConfigLink(PanelPath("htdocs\\src\\Scripts\\config\\default.json"));
}

}  // namespace Nelvor::Sync
