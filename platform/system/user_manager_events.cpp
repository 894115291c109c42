// The user manager's internal messages: timer expiries, event notifications and the report that
// the profile's user-data folder is gone. None of them is answered.
#include <Poco/File.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>

#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/auth_key.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/job_manager.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"

namespace Nelvor::System {

namespace {

// Each handler takes one internal message, checks its key and turns it into calls on the shared
// managers: a timer's tag or an event's name selects the work, while a lost data folder suspends
// the application plug-ins. Source and role must both reach 100; otherwise the message is dropped.
// Timer and data-folder messages also need a logged-in profile, while network events are handled
// without one.
constexpr int kInternal = 100;  // source and role of the process's own messages

constexpr std::uint64_t kNetworkOnlineDelay = 30'000;

Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }

}  // namespace

// The key is tested before the profile, so a message with a weak key is logged even when nobody is
// logged in, while a valid one without a profile is dropped silently. The two log texts differ
// only in "onTimer" for the source and "OnTimer" for the role, and the events test compares them
// exactly.
void UserManager::onTimer(const void*, Request& request) {
  if (!isAuthSourceAtLeast(request, kInternal)) {
    logger().trace("USM: Authentication Failed for onTimer");
    return;
  }
  if (!isAuthRoleAtLeast(request, kInternal)) {
    logger().trace("USM: Authentication Failed for OnTimer");
    return;
  }
  if (!profileManager->isProfileLoggedIn()) return;
  const std::string tag = (*request)["TimerService"]["Tag"].getString();
  if (tag == "RECUR30MIN") {
    networkManager->updateCachedPrivateIP();
  } else if (tag == "DEFERJOBCOMPLETE") {
    jobManager->clearJobs(true);
  } else if (tag == "USM_UPDATECHECKTIMER") {
    // The plug-in check runs first because the core check is handed pluginsNeedUpdate as it stands
    // afterwards.
    updateManager->checkPluginUpdates(false);
    updateManager->checkCoreUpdate(appRoot, false, updateManager->pluginsNeedUpdate);
  }
  // "DEFER_NETWORK_ONLINE" and any other tag: nothing.
}

void UserManager::onEventNotification(const void*, Request& request) {
  if (!isAuthSourceAtLeast(request, kInternal) || !isAuthRoleAtLeast(request, kInternal)) {
    logger().trace("USM: Authentication Failed for onEventNotification");
    return;
  }
  const std::string event = (*request)["EVENT"]["EVENT_NAME"].getString();
  if (event == "NETWORK ONLINE") {
    networkManager->loadIPAuthLists();
    // One repeat makes this a single expiry, addressed to this service and so delivered to
    // onTimer.
    auto timer = Util::MessageUtil::createNewTimerStartMessage(serviceName, "DEFER_NETWORK_ONLINE",
                                                               kNetworkOnlineDelay, 1);
    dispatcher->postMessage(timer);
  } else if (event == "NETWORK OFFLINE") {
    networkManager->invalidateIPAuthLists();
  }
}

// Here the profile is tested first, and a weak key is dropped without a log line.
void UserManager::onUserDataDirUnavailable(const void*, Request& request) {
  if (!profileManager->isProfileLoggedIn()) return;
  if (!isAuthSourceAtLeast(request, kInternal) || !isAuthRoleAtLeast(request, kInternal)) return;
  Poco::LogStream log(logger());
  log.error() << "---------USERDATADIRUNAVAILABLE: Disabling Nelvor Plugins ----------- "
              << std::endl;
  try {
    Plugin::PluginManager* plugins = Nelvor::PluginManager();
    Patch::SystemPatcher patcher;
    std::vector<std::string> paths;
    plugins->getPluginList(paths);
    int libraries = 0;
    for (const std::string& path : paths) {
      if (plugins->getPluginType(path) != "ApplicationPlugin") continue;
      Poco::File file(Util::nativePath(path));
      if (!file.exists()) continue;
      // A plug-in path that is a directory is a script plug-in and is itself the folder to
      // suspend. Otherwise the path is a library file and the folder is split off from it.
      const bool script = file.isDirectory();
      std::string folder;
      if (script) {
        folder = path;
      } else {
        std::string last;
        Util::splitFolder(path, last, folder);
      }
      log.information() << "Suspending plugin: " << folder << std::endl;
      if (!script) {
        log.information() << "** Will Need Restart ** " << std::endl;
        // Counted before the suspension is tried, so a library that fails to suspend still leads
        // to the restart below.
        ++libraries;
      }
      if (!patcher.suspendPlugin(folder)) {
        log.error() << "Failed suspending plugin: " << folder << std::endl;
      }
    }
    // Script plug-ins alone cause no restart. The activity entry is added before the restart is
    // requested.
    if (libraries > 0) {
      addActivity(Data::Activity::LEVEL_ERROR, Data::Activity::SOURCE_SYSTEM,
                  "UserData Directory Unavailable. Please make it available and restart ");
      patcher.restart();
    }
  } catch (...) {
    log.error() << "Error Suspending plugin " << std::endl;
  }
}

}  // namespace Nelvor::System
