// The user manager's life cycle (init, startup, shutdown) and the hooks through which the
// application and the profile manager tell it about the application's start and about log-in
// and log-out.
#include <Poco/Bugcheck.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>
#include <Poco/UUIDGenerator.h>

#include <array>
#include <string_view>
#include <vector>

#include "platform/data/config_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/dispatcher.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/job_manager.h"
#include "platform/util/message_util.h"
#include "platform/util/system_folders.h"

namespace Nelvor::System {

namespace {

// The events the service hears of, as "BOOT_EVENT_NOTIFICATION", in the order it subscribes.
constexpr std::array<std::string_view, 14> kSubscribedEvents = {
    "NETWORK ONLINE",      "BOOT_APP_STARTUP_EVENT", "NETWORK OFFLINE",     "PEER_CONNECT",
    "PEER_DISCONNECT",     "PEER_INITIATED_CONNECT", "INVITATION_ACCEPTED", "GROUP ADDED",
    "GROUP REMOVED",       "GROUP USER ADDED",       "GROUP USER REMOVED",  "PEER_LOOKUP_ONLINE",
    "PEER_LOOKUP_OFFLINE", "PEER_NETWORK_CONNECT",
};

// The repeating timers: the private address is re-read every ten minutes, updates are looked for
// once a day.
constexpr const char* kAddressTimer = "RECUR30MIN";
// Intervals are in milliseconds: 10 * 60 * 1000 = 600'000 here, and 24 * 60 * 60 * 1000 =
// 86'400'000 for the daily timer.
constexpr std::uint64_t kAddressInterval = 600'000;
constexpr const char* kUpdateCheckTimer = "USM_UPDATECHECKTIMER";
constexpr std::uint64_t kUpdateCheckInterval = 86'400'000;
// The repeat count that keeps a timer running until it is stopped.
constexpr int kForEver = -1;

// The application plug-in folder, relative to the working folder.
constexpr const char* kApplicationPluginsFolder = "plugins\\";

// Posts a message made for the occasion.
void post(MessageDispatcher& dispatcher, Util::MessageUtil::MessagePtr message) {
  // The parameter gives the message a name, so callers can pass a freshly created one straight
  // from the factory function.
  dispatcher.postMessage(message);
}

}  // namespace

// Copies the settings the manager works with; the argument is ignored. appRoot comes from the
// profile manager, so it must be known there before this call. The result is true whenever nothing
// throws.
bool UserManager::init(const std::string&) {
  appRoot = profileManager->getAppRoot();
  pluginListURL = Nelvor::Settings()->getSetting("PluginListURL").getString();
  profileManager->setDomain(Nelvor::Settings()->getSetting("Domain").getString());
  networkManager->loadProfileSettings();
  return true;
}

// Registers first, then subscribes and starts the timers under serviceName, and starts the worker
// last. It returns only after the worker has signalled startedEvent, so the caller can count on a
// running worker.
bool UserManager::startup(MessageDispatcher* messageDispatcher) {
  dispatcher = messageDispatcher;
  registration = registerService(dispatcher, this);
  // A failed registration ends startup here with Poco's assertion exception, before any
  // subscription or timer message is posted.
  poco_assert_msg(registration != nullptr, "retval");
  for (std::string_view event : kSubscribedEvents) {
    post(*dispatcher, Util::MessageUtil::createNewEventNotifierSubscribeMessage(
                          serviceName, std::string(event)));
  }
  post(*dispatcher, Util::MessageUtil::createNewTimerStartMessage(serviceName, kAddressTimer,
                                                                  kAddressInterval, kForEver));
  post(*dispatcher, Util::MessageUtil::createNewTimerStartMessage(serviceName, kUpdateCheckTimer,
                                                                  kUpdateCheckInterval, kForEver));
  // Cleared before the thread starts, so the worker cannot see a value left from an earlier run.
  stopRequested = false;
  workerThread.start(*this);
  startedEvent.wait();
  return true;
}

// Undoes startup. Jobs stop first, while the manager is still registered, and the worker stops
// last. Without a dispatcher, meaning startup never ran, there is nothing to withdraw, but jobs
// and worker are still stopped.
bool UserManager::shutdown() {
  Poco::Logger::get("UserManager").trace("Shutdown UserManager");
  jobManager->stopAllJobs();
  if (dispatcher != nullptr) {
    // One message withdraws all fourteen subscriptions, so a change to kSubscribedEvents needs no
    // matching change here.
    post(*dispatcher, Util::MessageUtil::createNewEventNotifierUnSubscribeAllMessage(serviceName));
    post(*dispatcher, Util::MessageUtil::createNewTimerStopMessage(serviceName, kAddressTimer));
    bool removed = dispatcher->unRegisterMessageHandler(this);
    poco_assert_msg(removed, "retval");
  }
  stopWorker();
  return true;
}

// Each call replaces securityToken, the value that log-in later hands out as the cookie token, so
// corehttpservice has to be told of it every time. Without a dispatcher the token still changes
// and the startup actions still run.
void UserManager::onAppStarted() {
  auto message = Util::MessageUtil::createNewMessage("corehttpservice", "MO_SET_ENV");
  message->setFromService(serviceName);
  securityToken = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  (*message)["MS_ENV_SECURITY"]["S_TOKEN"] = Data::VariantField(securityToken);
  if (dispatcher != nullptr) dispatcher->postMessage(message);
  updateManager->processActions("post", "startup");
}

// Only the plug-ins depend on the mounted user data folder. The update check, news, network state
// and path filters are handled even when it is missing.
void UserManager::onProfileLogin() {
  if (Util::isDirMounted(profileManager->getProfileUserDataDir())) {
    loadPlugins(kApplicationPluginsFolder, false);
    loadPlugins(profileManager->getProfilePluginsDir(), false);
  } else {
    Poco::Logger::get("UserManager").error("HomeDir Not Mounted: Not Loading Plugins on Startup");
  }
  updateManager->checkCoreUpdate(appRoot, false, updateManager->pluginsNeedUpdate);
  if (updateManager->coreNeedsUpdate) {
    configManager->setConfigValue("PROFILE", "NeedAppUpdate", "0");
  }
  updateRSSNews();
  networkManager->resetCachedState();
  pathFilterManager->reload();
}

// Runs in the caller's thread and holds it for at least a second. It posts through the global
// dispatcher, so it does not depend on startup having set the member.
void UserManager::onProfileLogout() {
  profileManager->updatePersistentStats();
  auto event = Util::MessageUtil::createNewEventMessage("BOOT_PROFILE_LOGOUT_EVENT");
  Nelvor::Dispatcher()->postMessage(event);
  // Posting does not wait for delivery. The pause gives receivers of the log-out event a second to
  // react before their plug-ins are stopped; nothing confirms that they are done.
  Poco::Thread::sleep(1000);

  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  // The paths are collected up front, so unloading a plug-in does not disturb the loop.
  std::vector<std::string> paths;
  plugins->getPluginList(paths);
  for (const std::string& path : paths) {
    if (plugins->getPluginType(path) != "ApplicationPlugin") continue;
    // A failed stop is only traced; the unload below is tried all the same, and the loop goes on
    // to the next plug-in.
    if (!plugins->stopPlugin(path)) Poco::Logger::root().trace("Failed to stop plugin..");
    // While the application is exiting, plug-ins are stopped but left loaded.
    if (!Nelvor::ApplicationExiting() && !plugins->unloadPlugin(path)) {
      Poco::Logger::root().trace("Failed to unload plugin..");
    }
  }
}

}  // namespace Nelvor::System
