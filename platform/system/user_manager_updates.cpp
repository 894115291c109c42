// The user manager's update and news operations: checks for core and plug-in updates, the core
// update, the update of one plug-in or, in the background, of all of them, and the news feeds.
//
// The background run lives in the user manager's one slot and is touched only on its thread.
// While it runs, the operations that check or patch answer result 0 and do nothing, so that no
// two runs touch one plug-in.
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/ThreadPool.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"
#include "platform/util/update_plugin_activity.h"

namespace Nelvor::System {

namespace {

constexpr const char* kClassName = "Nelvor::System::UserManager::";
// Answered when no news is cached and when a feed cannot be fetched, so the caller gets a
// well-formed document in either case.
constexpr const char* kEmptyFeed = "<rss></rss>";

Poco::Logger& log() { return Poco::Logger::get("UserManager"); }

// The folder that holds the plug-in at `path`: the path itself when it is a folder or does not
// exist, else the path without its last component.
std::string pluginFolderOf(const std::string& path) {
  const Poco::File file(Util::nativePath(path));
  // A path that does not exist is returned unchanged, even if it ends in a file name. For an
  // existing file such as plugins\app\app.dll the result is the folder plugins\app.
  if (!file.exists() || file.isDirectory()) return path;
  std::string last;
  std::string folder;
  Util::splitFolder(path, last, folder);
  return folder;
}

}  // namespace

// An empty slot counts as not running. A run that has ended stays in the slot until the next start
// replaces it, so a filled slot alone says nothing.
bool UserManager::pluginUpdateRunning() {
  return pluginUpdateActivity && pluginUpdateActivity->activity().isRunning();
}

// Returns true when it has already answered the request with result 0; the caller must then return
// without sending a second answer. The type given here is the one in the reply, which is why
// onStartUpdate passes "systemupdate".
bool UserManager::refuseDuringPluginUpdate(const Request& request, const std::string& type) {
  if (!pluginUpdateRunning()) return false;
  log().information("Plugin update still running: " + type + " not performed");
  sendResponse(request, Util::HTTP::getXMLResult(type, 0));
  return true;
}

void UserManager::onCheckUpdate(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onCheckUpdate")) return;
  if (refuseDuringPluginUpdate(request, "checkupdate")) return;
  // With false as its second argument the core is checked but not patched; onStartUpdate passes
  // true to have it patched. The results of both checks are not looked at: the answer 1 says that
  // the checks ran, and what they found is kept in the update manager's flags.
  updateManager->checkCoreUpdate(appRoot, false, true);
  updateManager->checkPluginUpdates(true);
  sendResponse(request, Util::HTTP::getXMLResult("checkupdate", 1));
}

// The refusals come before any change, so a refused request leaves the plug-ins and
// "NeedAppUpdate" as they were. After them the application plug-ins are suspended first and the
// core is patched second.
void UserManager::onStartUpdate(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onStartUpdate")) return;
  if (Nelvor::RunningAsService()) {
    sendResponse(request, Util::HTTP::getXMLResult(
                              "systemupdate", 0,
                              "Update cannot be performed when running as service. Install new "
                              "version!"));
    return;
  }
  if (refuseDuringPluginUpdate(request, "systemupdate")) return;
  log().information("---------Preparing Nelvor Update ----------- ");

  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  std::vector<std::string> loaded;
  plugins->getPluginList(loaded);
  Patch::SystemPatcher patcher;
  for (const std::string& key : loaded) {
    // Plug-ins of other types are not suspended for a core update.
    if (plugins->getPluginType(key) != "ApplicationPlugin") continue;
    std::string last;
    std::string folder;
    // The key of a library plug-in is the path of its library, while suspendPlugin takes the
    // folder: plugins\app\app.dll gives plugins\app.
    Util::splitFolder(key, last, folder);
    if (patcher.suspendPlugin(folder)) log().information("Suspended plugin: " + key);
  }

  // The result is also true when there is no newer core, so "NeedAppUpdate" becomes "1" and the
  // answer is 1 without a restart being requested. If the patch fails, the plug-ins suspended
  // above stay suspended.
  const bool ok = updateManager->checkCoreUpdate(appRoot, true, true);
  configManager->setConfigValue("PROFILE", "NeedAppUpdate", ok ? "1" : "0");
  if (ok) {
    sendResponse(request, Util::HTTP::getXMLResult("systemupdate", 1));
    return;
  }
  sendResponse(request,
               Util::HTTP::getXMLResult("systemupdate", 0,
                                        Nelvor::PoManager()->getTranslation(
                                            "You can retry update later, if update still fails, "
                                            "download and install latest version.")));
}

void UserManager::onStartPluginUpdate(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onStartPluginUpdate")) return;
  if (refuseDuringPluginUpdate(request, "startpluginupdate")) return;
  configManager->setConfigValue("PROFILE", "NeedAppUpdate", "0");
  // Result 0 is the starting value, so an update that returns false without throwing is reported
  // as failed.
  std::string answer = Util::HTTP::getXMLResult("startpluginupdate", 0);
  std::string plugin;
  // Stays empty until the plug-in name has been read, so an exception before that point leaves the
  // handler below with no folder to mark.
  std::optional<std::string> folder;
  try {
    // Poco's form throws when a field read without a default is missing. A request without
    // "plugin" thus ends in the handler below, with an empty name in the log line.
    auto form = getFileForm(request, FormText::Query);
    plugin = Util::sanitizeString(form->get("plugin"), true);
    folder = pluginFolderOf(plugin);
    if (updateManager->updatePlugin(plugin)) {
      // Checks again after the update, so that pluginsNeedUpdate no longer counts the plug-in just
      // updated.
      updateManager->checkPluginUpdates(true);
      answer = Util::HTTP::getXMLResult("startpluginupdate", 1);
    }
  } catch (...) {
    Poco::Logger::root().error("Plugin " + plugin + " failed Update. Unknown Exception");
    // Only a folder of the plug-in folders is marked: the name came from the request.
    if (folder && updateManager->isPluginPath(*folder)) {
      Patch::SystemPatcher().suspendPlugin(*folder);
    }
    answer = Util::HTTP::getXMLResult("startpluginupdate", 0);
  }
  sendResponse(request, answer);
}

void UserManager::onStartAllPluginUpdate(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onStartAllPluginUpdate";
  if (refuseUnauthenticated(request, handler)) return;
  // Cleared before the test for a running update, so a request that is then answered 0 has reset
  // the flag as well.
  configManager->setConfigValue("PROFILE", "NeedAppUpdate", "0");
  if (pluginUpdateRunning()) {
    sendResponse(request, Util::HTTP::getXMLResult("startallpluginupdate", 0));
    return;
  }
  // Here the slot can only hold a run that has ended. It is stopped and waited for before it is
  // destroyed, so its thread is done with the object.
  if (pluginUpdateActivity) {
    pluginUpdateActivity->activity().stop();
    pluginUpdateActivity->activity().wait();
    pluginUpdateActivity.reset();
  }
  std::string answer = Util::HTTP::getXMLResult("startallpluginupdate", 0);
  try {
    // The run gets a plain pointer to the update manager, which stays owned by this class and must
    // outlive the run.
    pluginUpdateActivity =
        std::make_unique<Util::UpdatePluginActivity>(updateManager.get(), pluginUpdatePause);
    // Poco's default pool throws when it has no free thread. The answer then stays 0, and the
    // object left in the slot is not running, so the next request replaces it.
    pluginUpdateActivity->activity().start(Poco::ThreadPool::defaultPool());
    answer = Util::HTTP::getXMLResult("startallpluginupdate", 1);
  } catch (...) {
    log().error("Exception in " + handler);
  }
  sendResponse(request, answer);
}

// Meant for polling: 1 while the run lasts, 0 once it has ended. It is also 0 when no run was ever
// started, and the "Complete" line is logged in that case too.
void UserManager::onStartAllPluginUpdateStatus(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onStartAllPluginUpdateStatus")) {
    return;
  }
  const bool running = pluginUpdateRunning();
  if (running) {
    log().trace("**** Plugin Update Still Working ****");
  } else {
    log().information("**** Plugin Update Complete ****");
  }
  sendResponse(request, Util::HTTP::getXMLResult("startallpluginupdatestatus", running ? 1 : 0));
}

void UserManager::onGetRSSFeed(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onGetRSSFeed")) return;
  auto form = getFileForm(request, FormText::Query);
  // A missing "feed" and an empty one mean the same: hand out the cached news instead of fetching.
  const std::string feed = form->has("feed") ? form->get("feed") : "";
  if (feed.empty()) {
    sendResponse(request, configManager->getConfigValue("PROFILE", "RSSNews", kEmptyFeed));
    // Marks the news as read, which makes onGetNelvorNewsUpdate answer 0 from here on. Fetching a
    // feed by its address leaves both the cached news and this flag alone.
    configManager->setConfigValue("PROFILE", "RSSNewsUpdated", "0");
    return;
  }
  // attempt() turns an exception, such as a refused connection or a text that is no URL, into an
  // empty reply and logs it under the given text.
  const auto reply = Util::HTTPClient::attempt(Poco::Logger::root(), "Failed to get RSS feed", [&] {
    Util::HTTPClient::Options options;
    // Gives the client access to the profile, whose proxy settings the fetch has to use.
    options.profiles = profileManager.get();
    return Util::HTTPClient::get(feed, options);
  });
  if (!reply) {
    sendResponse(request, kEmptyFeed);
  } else if (reply->status != Poco::Net::HTTPResponse::HTTP_OK) {
    log().error("onGetRSSFeed failed with Bad HTTP Status");
    sendResponse(request, kEmptyFeed);
  } else {
    // The body is passed on as received, without a check that it is a feed.
    sendResponse(request, reply->body);
  }
}

void UserManager::onGetNelvorNewsUpdate(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onGetNelvorNewsUpdate")) return;
  // Only exactly "1" counts as changed; a missing value or a text such as "yes" gives 0. Asking
  // does not clear the flag, so the answer stays 1 until the cached news is fetched.
  const bool changed = configManager->getConfigValue("PROFILE", "RSSNewsUpdated", "0") == "1";
  sendResponse(request, Util::HTTP::getXMLResult("nelvornews", changed ? 1 : 0));
}

}  // namespace Nelvor::System
