// The user manager's plug-in administration: suspending, resuming and deleting one plug-in by
// its plug-in path, resuming every suspended application plug-in, installing a plug-in from its
// update site and unpacking uploaded zip archives into the program folder. Each change is
// recorded in the activity log.
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Thread.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/message.h"
#include "platform/data/network_manager.h"
#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/dispatcher.h"
#include "platform/system/plugin_folder_walk.h"
#include "platform/system/user_manager.h"
#include "platform/system/zip_install.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

constexpr const char* kClassName = "Nelvor::System::UserManager::";
constexpr const char* kInstallZip = "Nelvor::System::UserManager::onInstallZip";
constexpr const char* kLoadFailure =
    "Failed loading Application: The application could be incompatible. Check if there is a "
    "newer version.";
constexpr int kInfo = Data::Activity::LEVEL_INFO;
constexpr int kError = Data::Activity::LEVEL_ERROR;
constexpr int kApplication = Data::Activity::SOURCE_APPLICATION;

Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }
Poco::Logger& root() { return Poco::Logger::root(); }

bool isFolder(const std::string& path) {
  Poco::File file(Util::nativePath(path));
  return file.exists() && file.isDirectory();
}

// The installation's reply, which carries no message.
std::string installReply(bool ok) {
  return std::string("<commands><command><type>installplugin</type><result>") + (ok ? "1" : "0") +
         "</result></command></commands>";
}

}  // namespace

bool UserManager::refusePluginParameter(const Request& request, const std::string& type,
                                        const std::string& action, std::string& path,
                                        std::string& folder) {
  std::string v;
  try {
    v = Util::sanitizeString(getRequestForm(request, false)->get("plugin"), true);
  } catch (const Poco::NotFoundException&) {
    sendResponse(request, Util::HTTP::getXMLResult(type, false));
    return true;
  }
  if (!updateManager->isPluginPath(v) || v.find("..") != std::string::npos) {
    logger().error("Invalid Path : " + v);
    sendResponse(request, Util::HTTP::getXMLResult(type, false));
    return true;
  }
  logger().information(action + v);
  if (!Poco::File(Util::nativePath(v)).exists()) {
    logger().error("Invalid Path : " + v);
    sendResponse(request, Util::HTTP::getXMLResult(type, false));
    return true;
  }
  path = v;
  folder.clear();
  if (isFolder(v)) {
    folder = v;
  } else {
    std::string last;
    Util::splitFolder(v, last, folder);
  }
  return false;
}

bool UserManager::unloadWithNetworkPause(const std::string& path, bool libraryOnly) {
  const bool off = networkManager->networkEnable() && (!libraryOnly || !isFolder(path));
  if (off) {
    networkManager->networkEnable(false);
    if (networkPause) {
      networkPause(2000);
    } else {
      Poco::Thread::sleep(2000);
    }
  }
  const bool unloaded = Nelvor::PluginManager()->unloadPlugin(path);
  if (off) networkManager->networkEnable(true);
  return unloaded;
}

bool UserManager::resumeLoaded(const std::string& path, const std::string& folder, bool script,
                               const std::vector<std::string>& sharedLibraries,
                               std::string& message) {
  Plugin::PluginManager& plugins = *Nelvor::PluginManager();
  Patch::SystemPatcher patcher;
  std::string error;
  const bool loaded = script ? plugins.loadScriptPlugin(path, path, sharedLibraries, error)
                             : plugins.loadPlugin(path, folder, sharedLibraries, error);
  if (!loaded) {
    root().trace("Failed to load plugin.." + path);
    addActivity(kError, kApplication, "Failed to load App: " + path);
    patcher.suspendPlugin(folder);
    message = kLoadFailure;
    return false;
  }
  if (!plugins.initPlugin(path)) {
    root().trace("Failed to init plugin.." + path);
    addActivity(kError, kApplication, "Failed to load App: " + path);
    plugins.unloadPlugin(path);
    patcher.suspendPlugin(folder);
    message.clear();
    return false;
  }
  if (!plugins.startPlugin(path)) {
    root().trace("Failed to start plugin..");
    addActivity(kError, kApplication, "Failed to load plugin: " + path);
    plugins.unloadPlugin(path);
    patcher.suspendPlugin(folder);
    message.clear();
    return false;
  }
  return true;
}

void UserManager::onSuspendPlugin(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onSuspendPlugin")) return;
  std::string v, f;
  if (refusePluginParameter(request, "suspendplugin", "Suspend plugin ", v, f)) return;
  Plugin::PluginManager& plugins = *Nelvor::PluginManager();
  const std::string name = plugins.getPluginName(v);
  // A started plug-in that would not stop stays loaded.
  if (!plugins.stopPlugin(v)) {
    logger().error("Unable to stop the plugin for suspend");
  } else if (!unloadWithNetworkPause(v, false)) {
    logger().error("Unable to unload the plugin for suspend");
  }
  if (!Patch::SystemPatcher().suspendPlugin(f)) {
    logger().error("Unable to set suspend flag for the plugin");
    sendResponse(request, Util::HTTP::getXMLResult("suspendplugin", false));
    return;
  }
  sendResponse(request, Util::HTTP::getXMLResult("suspendplugin", true));
  addActivity(kInfo, kApplication, name + " App Suspended");
}

void UserManager::onResumePlugin(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onResumePlugin")) return;
  std::string v, f;
  if (refusePluginParameter(request, "resumeplugin", "resume plugin ", v, f)) return;
  Plugin::PluginManager& plugins = *Nelvor::PluginManager();
  if (!Patch::SystemPatcher().resumePlugin(f)) {
    logger().error("Unable to set resume flag for the plugin" + f);
    sendResponse(request, Util::HTTP::getXMLResult("resumeplugin", false));
    return;
  }
  if (plugins.isPluginLoaded(v)) {
    logger().error("Unable to resume, because plugin is already loaded");
    sendResponse(request, Util::HTTP::getXMLResult("resumeplugin", false));
    return;
  }
  std::string manifestPath;
  Util::addEndingSeparator(f, manifestPath);
  Plugin::Manifest manifest;
  if (!manifest.loadData(manifestPath + "manifest.xml", false)) {
    logger().error("Plugin " + v + " is missing a manifest. Failed Resume");
    sendResponse(request, Util::HTTP::getXMLResult("resumeplugin", false));
    return;
  }
  std::string message;
  if (!resumeLoaded(v, f, isFolder(v), manifest.getSharedLibraryList(), message)) {
    sendResponse(request, Util::HTTP::getXMLResult("resumeplugin", false, message));
    return;
  }
  sendResponse(request, Util::HTTP::getXMLResult("resumeplugin", true));
  addActivity(kInfo, kApplication, plugins.getPluginName(v) + " App Activated");
}

void UserManager::onResumeAllPlugins(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onResumeAllPlugins")) return;
  static const PluginWalkTexts texts{
      "Nelvor::System::UserManager::onResumeAllPlugins - ",
      "------------- onResumeAllPlugins: Completed Processing Plugin : ", true, true};
  Plugin::PluginManager& plugins = *Nelvor::PluginManager();
  Patch::SystemPatcher patcher;
  walkPluginFolder(
      "plugins\\", root(), texts,
      [&](const std::string& name, const std::string& p, bool directory) {
        if (!directory) return true;
        const std::string a = p + "\\" + name + ".dll";
        root().information("------------- onResumeAllPlugins: Processing Plugin : " + p);
        if (patcher.isPluginPartlyInstalled(p)) {
          root().information("onResumeAllPlugins: Plugin " + p + " is partly installed, deleting");
          if (!patcher.uninstallPlugin(p)) root().error("Failed to clean up plugin dir " + p);
          return true;
        }
        Plugin::Manifest manifest;
        if (!manifest.loadData(p + "\\manifest.xml", false)) {
          root().error("Plugin " + p + " is missing a manifest or has bad manifest data. Ignoring");
          return true;
        }
        if (!manifest.checkManifestRequirements(true)) {
          root().error("Plugin Manifest " + p + " doesn't meet system requirements. Ignoring");
          return true;
        }
        if (!patcher.isPluginSuspended(p)) return true;
        if (!patcher.resumePlugin(p)) {
          root().trace("Failed to resume app.." + a);
          addActivity(kError, kApplication, "Failed to resume app: " + a);
          patcher.suspendPlugin(p);
          return false;
        }
        const bool script = !Poco::File(Util::nativePath(a)).exists();
        const std::string x = script ? p + "\\" : a;
        std::string message;
        if (!resumeLoaded(x, p, script, manifest.getSharedLibraryList(), message)) return false;
        addActivity(kInfo, kApplication, plugins.getPluginName(x) + " App Activated");
        return true;
      });
  sendResponse(request, Util::HTTP::getXMLResult("resumeallplugins", true));
}

void UserManager::onDeletePlugin(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onDeletePlugin")) return;
  std::string v, f;
  if (refusePluginParameter(request, "deleteplugin", "Delete plugin ", v, f)) return;
  std::string name;
  std::string manifestPath;
  Util::addEndingSeparator(f, manifestPath);
  Plugin::Manifest manifest;
  if (manifest.loadData(manifestPath + "manifest.xml", false)) {
    name = manifest.getMetaData().Name;
    manifest.processActions("pre", "uninstall", f);
  }
  Plugin::PluginManager& plugins = *Nelvor::PluginManager();
  if (plugins.isPluginLoaded(v)) {
    name = plugins.getPluginName(v);
    if (!plugins.stopPlugin(v)) {
      logger().error("Unable to stop the plugin for delete " + v);
      sendResponse(request, Util::HTTP::getXMLResult("deleteplugin", false));
      return;
    }
    if (!unloadWithNetworkPause(v, true)) {
      logger().error("Unable to unload the plugin for delete " + v);
      sendResponse(request, Util::HTTP::getXMLResult("deleteplugin", false));
      return;
    }
  }
  Patch::SystemPatcher patcher;
  if (!patcher.suspendPlugin(f)) {
    logger().error("Unable to suspend the plugin " + v);
    sendResponse(request, Util::HTTP::getXMLResult("deleteplugin", false));
    return;
  }
  if (!patcher.uninstallPlugin(f)) {
    logger().error("Unable to delete the plugin " + v);
    sendResponse(request, Util::HTTP::getXMLResult("deleteplugin", false));
    return;
  }
  sendResponse(request, Util::HTTP::getXMLResult("deleteplugin", true));
  addActivity(kInfo, kApplication, name + " App Uninstalled");
}

void UserManager::onInstallNewPlugin(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onInstallNewPlugin")) return;
  std::string url, name;
  try {
    auto form = getRequestForm(request, false);
    url = Util::sanitizeString(form->get("pluginurl"), true);
    name = Util::sanitizeString(form->get("pluginname"), true);
  } catch (const Poco::NotFoundException&) {
    sendResponse(request, installReply(false));
    return;
  }
  logger().information("Installing new plugin " + name + " from " + url);
  // Always into the application plug-in folder, under a name that stays there.
  const std::string target = "plugins\\" + name;
  bool installed = false;
  if (!name.empty() && name.find_first_of("\\/") == std::string::npos &&
      name.find("..") == std::string::npos) {
    Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
    installed = Patch::SystemPatcher().installPlugin(target, url, cancel);
  }
  if (!installed) {
    logger().error("Unable to Install ");
    addActivity(kError, kApplication, "Failed to install plugin: " + name);
    sendResponse(request, installReply(false));
    return;
  }
  logger().information("Installed successfully!");
  addActivity(kInfo, kApplication, name + " App Installed");
  Plugin::Manifest manifest;
  if (manifest.loadData(target + "\\manifest.xml", false)) {
    manifest.processActions("post", "install", target);
  } else {
    logger().information(
        "------------- ProcessActions: Skipping [post install] Bad Manifest in Path : " + target);
  }
  sendResponse(request, installReply(true));
}

void UserManager::onInstallZip(const void*, Request& request) {
  if (refuseUnauthenticated(request, std::string(kClassName) + "onInstallZip")) return;
  bool ok = false;
  try {
    std::string body;
    if (request->getRawDataLen() > 0) {
      body.assign(reinterpret_cast<const char*>(request->getRawData()), request->getRawDataLen());
    }
    installZipBody(body);
    ok = true;
  } catch (const Poco::Exception& e) {
    logger().error(std::string(kInstallZip) + " Caught UnHandled std::exception : " + e.message());
  } catch (const std::exception& e) {
    logger().error(std::string(kInstallZip) + " Caught UnHandled std::exception : " + e.what());
  } catch (...) {
    logger().error(std::string(kInstallZip) + " Caught UnHandled Unknown Exception ");
  }
  removeZipUpload();
  Request reply = createResponse(request, ok ? "Zip Install OK" : "Zip Install Failed");
  Util::MessageUtil::addHTTPResponse(reply, 200, "text/html; charset=utf-8");
  dispatcher->postMessage(reply);
}

}  // namespace Nelvor::System
