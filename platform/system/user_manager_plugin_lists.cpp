// The user manager's read-only plug-in operations: the installed plug-ins with their versions,
// update offers and suspension, the catalogue's plug-ins not installed yet, the launch list of
// the running application plug-ins, and a plug-in's icon.
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>

#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/dispatcher.h"
#include "platform/system/plugin_folder_walk.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

constexpr const char* kClassName = "Nelvor::System::UserManager::";
constexpr const char* kCaughtPrefix = "Nelvor::System::UserManager::loadPlugins - ";

Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }

std::string element(const std::string& tag, const std::string& text) {
  return "<" + tag + ">" + text + "</" + tag + ">";
}
std::string escaped(const std::string& tag, const std::string& text) {
  return element(tag, Util::HTTP::escape(text));
}
std::string yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

void UserManager::loadPlugins(const std::string& folder, std::ostream& out) {
  static const PluginWalkTexts texts{kCaughtPrefix, "", false, false};
  Plugin::PluginManager& plugins = *Nelvor::PluginManager();
  Patch::SystemPatcher patcher;
  walkPluginFolder(
      folder, logger(), texts, [&](const std::string& name, const std::string& p, bool directory) {
        if (!directory) return false;
        logger().trace("------------- Patcher: Processing: " + p);
        if (name.starts_with(".")) {
          logger().information("------------- Patcher: Completed: Skipping Invalid Path : " + p);
          return false;
        }
        if (patcher.isPluginPartlyInstalled(p)) {
          logger().information(
              "------------- Patcher: Completed: Skipping Partly Installed Plugin : " + p);
          return false;
        }
        std::string x = p + "\\" + name + ".dll";
        if (!Poco::File(Util::nativePath(x)).exists()) {
          logger().warning("------------- Patcher: Missing Plugin, must be a script Plugin : " + p);
          x = p + "\\";
        }
        Plugin::Manifest manifest;
        if (!manifest.loadData(p + "\\manifest.xml", false)) {
          logger().information(
              "------------- Patcher: Completed: Skipping Bad Manifest in Path : " + p);
          return false;
        }
        Plugin::Manifest remote;
        bool offered = patcher.needsPatch(p, p, remote, false, false);
        logger().trace("Plugin: " + x + " needs patch " + (offered ? "true" : "false"));
        if (updateManager->coreNeedsUpdate) {
          logger().trace("Core Needs Update, Ignoring Plugin Update");
          offered = false;
        }
        const bool suspended = patcher.isPluginSuspended(p);
        if (!suspended && !plugins.isPluginLoaded(x)) patcher.suspendPlugin(p);

        const Plugin::Manifest::ManifestData& meta = manifest.getMetaData();
        const Plugin::Manifest::ManifestData& offer = remote.getMetaData();
        out << "<plugin> " << escaped("name", meta.Name) << " " << escaped("shortname", name)
            << escaped("displayname", meta.DisplayName) << escaped("pluginpath", p)
            << escaped("vendor", meta.Vendor) << escaped("path", x)
            << escaped("description", meta.Description) << element("localversion", meta.Version)
            << element("remoteversion", offered ? offer.Version : meta.Version)
            << element("iscritical", yesNo(offered && offer.Critical))
            << element("minversionrequired", meta.CompatibleVersion)
            << element("caninstall", yesNo(offered)) << escaped("homepageurl", meta.HomePageURL)
            << element("suspended", yesNo(suspended)) << escaped("url", plugins.getPluginURL(x))
            << "</plugin>";
        logger().information("------------- Patcher: Completed: Processing Path : " + p);
        return false;
      });
}

void UserManager::onGetPluginList(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onGetPluginList")) return;
  std::ostringstream out;
  out << "<plugins>";
  loadPlugins("plugins\\", out);
  loadPlugins(profileManager->getProfilePluginsDir(), out);
  out << "</plugins>";
  sendResponse(request, out.str());
}

void UserManager::onGetNewPluginList(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onGetNewPluginList")) return;
  if (pluginListURL.empty()) {
    logger().error("LoadURL: Invalid Plugin List URL specified.");
    sendResponse(request, "<plugins></plugins>");
    return;
  }
  std::vector<Plugin::Manifest::ManifestData> entries;
  updateManager->getInstallablePlugins(std::string(pluginListURL), entries);
  std::string out = "<plugins>";
  for (const auto& entry : entries) {
    out += "<plugin>" + escaped("baseurl", entry.BaseURL) + element("version", entry.Version) +
           element("minversion", entry.CompatibleVersion) +
           escaped("homepageurl", entry.HomePageURL) + escaped("name", entry.Name) +
           escaped("displayname", entry.DisplayName) + escaped("description", entry.Description) +
           escaped("vendor", entry.Vendor) + element("caninstall", "yes") + "</plugin>";
  }
  out += "</plugins>";
  sendResponse(request, out);
}

void UserManager::OnGetPluginLaunchList(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "OnGetPluginLaunchList",
                            Data::AuthKey::AUTH_ROLE_GUEST)) {
    return;
  }
  sendResponse(request, Nelvor::PluginManager()->getPluginLaunchList());
}

void UserManager::onGetPluginIcon(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onGetPluginIcon")) return;
  Request reply = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  (*reply)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
  bool served = false;
  try {
    auto form = getRequestForm(request, false);
    const std::string q =
        Util::convertPathToNative(Util::sanitizeString(form->get("pluginpath"), true));
    if (!q.empty() && updateManager->isPluginPath(q) && q.find("..") == std::string::npos) {
      const std::string icon = form->get("type", "medium") == "small" ? "/iconbg.gif" : "/icon.gif";
      Util::HTTP::loadFile(reply, q + icon);
      served = true;
    }
  } catch (const Poco::NotFoundException& e) {
    logger().error("Exception " + e.message());
  } catch (...) {
  }
  if (!served) Util::HTTP::loadVfsFile(reply, "resources.zip", "standard/nelvor.png");
  dispatcher->postMessage(reply);
}

}  // namespace Nelvor::System
