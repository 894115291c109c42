#include "panel/cron_helper_rows.h"

#include <string>

#include "panel/handler_steps.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

constexpr char kCron[] = "hxsched";
constexpr char kHelper[] = "hxntfs";
constexpr RowKey kCronRow = RowKey::CronTask;
constexpr char kCronMissing[] = "Failed to find Hx Sched. Install it first";

std::string Quoted(const std::string& relative) { return "\"" + PanelPath(relative) + "\""; }

}  // namespace

void KillCronProcess() { EndFirstProcess("hxsched.exe", "Failed to Stop Hx Sched"); }

void OnCronTaskStart() {
  WaitAndDisable(kCronRow);
  SafeYield();
  KillCronProcess();
  if (IsServiceRegistered(kCron)) {
    if (!StartServiceBusy(kCron)) ShowBox("Failed", "Failed to Start Hx Sched running as service");
  } else {
    ShowBox("Failed", kCronMissing);
  }
}

void OnCronTaskStop() {
  if (IsServiceRegistered(kCron)) {
    if (!StopServiceBusy(kCron)) ShowBox("Failed", "Failed to Stop Hx Sched");
    return;
  }
  ShowBox("Failed", kCronMissing);
  KillCronProcess();
  WaitAndDisable(kCronRow);
}

void OnCronTaskInstall() {
  if (IsServiceRegistered(kCron)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  if (!PanelSystem().screen->AskYesNo(
          "Confirm Installation",
          "Cron Task is only needed if a Harbex Scheduled Task is not already setup. Continue "
          "with Install?",
          BoxIcon::Question))
    return;
  KillCronProcess();
  SafeYield();
  if (!SetWorkingFolderToRoot()) return;
  // A refused registration shows its box while the busy window is still up, and ends.
  const bool go_on = RunRegistrationStep([] {
    if (RegisterServiceProgram(kCron, "Harbex Cron Service", Quoted("hxsched.exe"))) return true;
    ShowBox("Failed", "Failed to Install as service ");
    return false;
  });
  if (!go_on || !SetWorkingFolderToRoot()) return;
  FinalInstallCheck(kCron);
}

void OnCronTaskConfig() { OpenConfigLink(PanelPath("cron.ini")); }

void OnNtfsHelperStart() {
  if (IsServiceRegistered(kHelper) && !StartServiceBusy(kHelper))
    ShowBox("Failed", "Failed to Start Helper Service");
}

void OnNtfsHelperStop() {
  if (IsServiceRegistered(kHelper)) (void)StopServiceBusy(kHelper);
}

void OnNtfsHelperInstall() {
  if (IsServiceRegistered(kHelper)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  bool registered = false;
  (void)RunRegistrationStep([&] {
    registered =
        RegisterServiceProgram(kHelper, "Harbex Helper", Quoted("HarbexHelper\\hxntfs.exe"));
    if (!registered) ShowBox("Failed", "Failed to Install Service ");
    return registered;
  });
  if (registered) ShowBox("Success", "Installed Service OK");
}

void OnNtfsHelperConfig() { OpenConfigLink(PanelPath("HarbexHelper\\realtimeconfig.ini")); }

}  // namespace Nelvor::Sync
