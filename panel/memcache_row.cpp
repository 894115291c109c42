#include "panel/memcache_row.h"

#include <string>

#include "panel/handler_steps.h"
#include "panel/install_root.h"
#include "panel/row_steps.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

constexpr char kService[] = "memcached";
constexpr RowKey kRow = RowKey::Memcache;

std::string Folder() { return PanelPath("memcached"); }
std::string Program() { return "\"" + PanelPath("memcached\\memcached.exe") + "\""; }

}  // namespace

void KillMemcacheProcess() { EndFirstProcess("memcached.exe", "Failed to Stop MemCache"); }

void OnMemcacheStart() {
  WaitAndDisable(kRow);
  SafeYield();
  KillMemcacheProcess();
  if (IsServiceRegistered(kService)) {
    if (!StartServiceBusy(kService))
      ShowBox("Failed", "Failed to Start Memcache running as service");
    return;
  }
  if (!SetWorkingFolder(Folder())) return;
  try {
    (void)LaunchProcess(Program(), {"-l", "127.0.0.1"}, nullptr, nullptr, nullptr, "");
  } catch (...) {
    ShowBox("Failed", "Failed to Start Memcache");
  }
  if (!SetWorkingFolderToRoot()) return;
  SafeYield();
  PauseFor(std::chrono::seconds(2));
  HandlerRows().RefreshStatus();
}

void OnMemcacheStop() {
  if (IsServiceRegistered(kService)) {
    (void)StopServiceBusy(kService);
    return;
  }
  KillMemcacheProcess();
  WaitAndDisable(kRow);
}

void OnMemcacheInstall() {
  if (IsServiceRegistered(kService)) {
    ShowBox("Failed", "Service already installed");
    return;
  }
  KillMemcacheProcess();
  SafeYield();
  if (!SetWorkingFolder(Folder())) return;
  const bool registered = RunRegistrationStep([] {
    if (RegisterServiceProgram(kService, "Fast Memory Cache Server",
                               Program() + " -d runservice -l 127.0.0.1"))
      return true;
    ShowBox("Failed", "Failed to Install as service ");
    return false;
  });
  if (!registered) {
    (void)SetWorkingFolderToRoot();
    return;
  }
  if (!SetWorkingFolderToRoot()) return;
  FinalInstallCheck(kService);
}

}  // namespace Nelvor::Sync
