/*
 * Finds out whether the core or the plug-ins have updates, applies them, and lists the plug-ins
 * that could be installed. The comparing and downloading is left to a temporary SystemPatcher;
 * this code adds what surrounds a patch, such as stopping and reloading a plug-in or asking for a
 * restart. Results of a check are kept in flags for the core and for the plug-ins, and a walk that
 * looks for updates clears the plug-in flags first. One guarded walk over the plug-ins folder
 * serves the update check, the update of all plug-ins and the manifest actions, each passing its
 * own step.
 */
#include "platform/patch/update_manager.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Thread.h>
#include <tinyxml.h>

#include <memory>

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/http_client.h"
#include "platform/util/path.h"
#include "platform/util/xml.h"

namespace Nelvor::Patch {

namespace {

Poco::Logger& root() { return Poco::Logger::root(); }
Poco::Logger& logger() { return Poco::Logger::get("UpdateManager"); }

// The trailing separator lets a folder name be appended directly and keeps the prefix test in
// isPluginPath from accepting a sibling such as "plugins2\x". File access needs Util::nativePath
// on such paths.
constexpr const char* kPluginsFolder = "plugins\\";

void addActivity(Data::Activity::Level level, const std::string& text) {
  Nelvor::UserManager()->getActivityManager()->activityAdd(
      std::make_shared<Data::Activity>(level, Data::Activity::SOURCE_APPLICATION, text));
}

// A failed step of a plug-in update after its patch: logged and recorded as an activity.
void reportFailure(const std::string& text) {
  root().trace(text);
  addActivity(Data::Activity::LEVEL_ERROR, text);
}

// The logged-in profile's plug-in folder, or "" when no profile is logged in.
std::string profilePluginsFolder() {
  Data::ProfileManager* profiles = Nelvor::UserManager()->getProfileManager();
  if (!profiles->isProfileLoggedIn()) return "";
  return profiles->getProfilePluginsDir();
}

// Compares whole components between either kind of slash, so "a..b" passes while "plugins\demo\.."
// is caught: its last component starts at 13 and ends at 15. A trailing separator leaves an empty
// last component, which is harmless.
bool hasParentComponent(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::size_t stop = end == std::string::npos ? path.size() : end;
    if (path.compare(start, stop - start, "..") == 0 && stop - start == 2) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The messages of one kind of walk.
struct UpdateManager::WalkTexts {
  const char* operation;        // full name, for exceptions
  const char* prefix;           // "------------- Patcher: " or "------------- ProcessActions: "
  bool quiet;                   // the skips and completions at trace level instead of information
  const char* completedSuffix;  // appended to the path of the last two messages
};

// An empty pause falls back to a real sleep. It is used for the wait before a plug-in is unloaded,
// so a caller can pass its own function to avoid that delay.
UpdateManager::UpdateManager(Pause pause)
    : pause_(pause ? std::move(pause) : Pause([](std::chrono::milliseconds span) {
        Poco::Thread::sleep(static_cast<long>(span.count()));
      })) {}

void UpdateManager::clearPluginFlags() {
  pluginsNeedUpdate = false;
  pluginUpdateCritical = false;
}

void UpdateManager::notePluginUpdate(const Plugin::Manifest& remote) {
  pluginsNeedUpdate = true;
  bool critical = false;
  // The exchange succeeds only while the flag is false, so the flag can rise but not fall during a
  // walk. After a critical update has set it, a later plug-in whose update is not critical leaves
  // it true.
  pluginUpdateCritical.compare_exchange_strong(critical, remote.getMetaData().Critical);
}

// True means that nothing failed, not that an update exists; that is told by coreNeedsUpdate.
// False is returned when applying the patch fails.
bool UpdateManager::checkCoreUpdate(const std::string& markerFolder, bool apply, bool force) {
  SystemPatcher patcher;
  // Once an update has been found, later calls skip the question to the server. A check without
  // apply can thus be followed by one with apply, which goes straight to the patch.
  if (!coreNeedsUpdate) {
    Plugin::Manifest remote;
    if (patcher.needsPatch("", markerFolder, remote, force, true)) {
      root().information("**** Patcher: Nelvor Core needs update ****");
      coreUpdateCritical = remote.getMetaData().Critical;
      coreNeedsUpdate = true;
    }
  }
  if (!coreNeedsUpdate || !apply) return true;
  root().information("Patcher: Nelvor patch started ");
  Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
  // The event is local and never set, so this patch cannot be cancelled from outside. The core
  // flag makes it stage the files, which is why a restart has to follow.
  if (!patcher.startPatch("", markerFolder, cancel, true)) return false;
  root().information("**** Patcher: Requesting Nelvor Restart *****");
  Nelvor::RequestApplicationRestart(true);
  return true;
}

// Without apply, a found update is just noted in the flags. With apply, the files are patched and
// the flags are left alone; the plug-in is neither stopped nor reloaded here, unlike in
// updatePlugin.
bool UpdateManager::checkPluginUpdate(const std::string& folder, bool apply, bool force) {
  SystemPatcher patcher;
  Plugin::Manifest remote;
  if (!patcher.needsPatch(folder, folder, remote, force, false)) return true;
  root().information(std::string("**** Patcher: ") + " Plugin " + folder +
                     " needs to be updated ****");
  if (apply) {
    root().information(std::string("Patcher: ") + " Starting update for Plugin " + folder);
    Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
    if (!patcher.startPatch(folder, folder, cancel, false)) {
      root().error("Patcher: Plugin " + folder + " failed Patch ");
      return false;
    }
    return true;
  }
  notePluginUpdate(remote);
  return true;
}

// Calls the step for every sub-folder that has no leading dot, is not partly installed and has a
// manifest that loads. Suspended plug-ins are not left out. The inner try keeps one plug-in's
// exception from ending the walk; the outer one covers the folder and its iteration.
void UpdateManager::walkPlugins(
    const WalkTexts& texts,
    const std::function<void(const std::string&, Plugin::Manifest&)>& step) {
  auto caught = [&texts](const std::string& what) {
    root().error(std::string(texts.operation) + what);
  };
  auto note = [&texts](bool quiet, const std::string& text) {
    if (quiet) {
      root().trace(texts.prefix + text);
    } else {
      root().information(texts.prefix + text);
    }
  };
  try {
    Poco::File folder(Util::nativePath(kPluginsFolder));
    // A missing plug-ins folder is no error: the walk ends without a message and without a step.
    if (!folder.exists() || !folder.isDirectory()) return;
    SystemPatcher patcher;
    Poco::DirectoryIterator end;
    for (Poco::DirectoryIterator it(Util::nativePath(kPluginsFolder)); it != end; ++it) {
      const std::string p = kPluginsFolder + it.name();
      try {
        if (!it->isDirectory()) continue;
        root().trace(texts.prefix + std::string("Processing: ") + p);
        if (it.name().starts_with(".")) {
          note(texts.quiet, "Completed: Skipping Invalid Path : " + p);
          continue;
        }
        if (patcher.isPluginPartlyInstalled(p)) {
          // Reported at information level even in a quiet walk, unlike the other skips.
          note(false, "Completed: Skipping Partly Installed Plugin : " + p);
          continue;
        }
        Plugin::Manifest manifest;
        if (!manifest.loadData(p + "\\" + "manifest.xml", false)) {
          note(texts.quiet,
               "Completed: Skipping Bad Manifest in Path : " + p + texts.completedSuffix);
          continue;
        }
        // The step gets the path without a trailing separator, such as "plugins\demo", and the
        // manifest just loaded from there.
        step(p, manifest);
        note(texts.quiet, "Completed: Processing Path : " + p + texts.completedSuffix);
      } catch (const Poco::Exception& e) {
        caught(" - Caught unhandled Poco exception [" + e.message() + "]");
      } catch (...) {
        caught(" - Caught unknown exception ");
      }
    }
  } catch (const Poco::Exception& e) {
    caught(" - Caught unhandled Poco exception [" + e.message() + "]");
  } catch (...) {
    caught(" - Caught unknown exception ");
  }
}

void UpdateManager::checkPluginUpdates(bool force) {
  // The flags describe the latest walk, so an update that has gone since the last one must not
  // linger. One still waiting is found again, because a check that finds a newer version leaves no
  // ".lastchecked".
  clearPluginFlags();
  static const WalkTexts texts{"Nelvor::Patch::UpdateManager::checkPluginUpdates",
                               "------------- Patcher: ", false, ""};
  walkPlugins(texts, [this, force](const std::string& p, Plugin::Manifest&) {
    SystemPatcher patcher;
    Plugin::Manifest remote;
    if (patcher.needsPatch(p, p, remote, force, false)) {
      notePluginUpdate(remote);
      root().trace("Plugin: " + p + " needs patch " + "true");
    }
  });
}

// The path names either a plug-in library or the folder of a script plug-in. The order is fixed:
// stop, unload, patch, then load, init and start, so that the files are not replaced while the
// plug-in is loaded. A plug-in that was not loaded before is loaded and started too.
bool UpdateManager::updatePlugin(const std::string& path) {
  if (!isPluginPath(path)) {
    logger().error("Invalid Path : " + path);
    return false;
  }
  SystemPatcher patcher;
  // Declared outside the try so that the code after the handlers can suspend the plug-in. It stays
  // empty if the exception came before the folder was known.
  std::string folder;
  try {
    const bool script = Poco::File(Util::nativePath(path)).isDirectory();
    if (script) {
      folder = path;
    } else {
      std::string last;
      Util::splitFolder(path, last, folder);
    }

    Plugin::PluginManager* plugins = Nelvor::PluginManager();
    if (plugins->isPluginLoaded(path)) {
      if (!plugins->stopPlugin(path)) {
        // Nothing has been changed yet, so the plug-in is not suspended on this way out.
        logger().error("Unable to stop the plugin for update: " + path);
        return false;
      }
      Data::NetworkManager* network = Nelvor::UserManager()->getNetworkManager();
      // The earlier state is remembered, so a network that was already off is not switched on
      // afterwards, and in that case the two-second pause is skipped as well.
      const bool networkOn = network->networkEnable();
      if (networkOn) {
        network->networkEnable(false);
        pause_(std::chrono::milliseconds(2000));
      }
      const bool unloaded = plugins->unloadPlugin(path);
      // Comes before the result is looked at, so that the early return for a failed unload does
      // not leave the network off.
      if (networkOn) network->networkEnable(true);
      if (!unloaded) {
        logger().error("Unable to unload the plugin for update: " + path);
        return false;
      }
    }

    Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
    if (!patcher.startPatch(folder, folder, cancel, false)) {
      logger().error("Failed Patch " + folder);
      return false;
    }
    std::string manifestPath;
    // The folder may come with or without a trailing separator; updateAllPlugins, for one, passes
    // script folders with it.
    Util::addEndingSeparator(folder, manifestPath);
    manifestPath += "manifest.xml";
    // Read after the patch on purpose: the library list and the version reported at the end have
    // to be those of the new files.
    Plugin::Manifest manifest;
    if (!manifest.loadData(manifestPath, false)) {
      logger().error("Plugin " + path + " is missing a manifest. Failed StartPlugin Update");
      return false;
    }
    // A suspended plug-in is not to be loaded, so the marker goes first. The failure branches
    // below put it back.
    if (patcher.isPluginSuspended(folder)) patcher.resumePlugin(folder);

    std::string error;
    // For a script plug-in the folder equals the path, so the init and start calls below refer to
    // it by the same string it was loaded with.
    const bool loaded =
        script ? plugins->loadScriptPlugin(folder, folder, manifest.getSharedLibraryList(), error)
               : plugins->loadPlugin(path, folder, manifest.getSharedLibraryList(), error);
    if (!loaded) {
      reportFailure("Failed to load plugin: " + path);
      patcher.suspendPlugin(folder);
      return false;
    }
    if (!plugins->initPlugin(path)) {
      reportFailure("Failed to init plugin: " + path);
      // From here on the plug-in is loaded, so a failure has to unload it before suspending it;
      // after a failed load there was nothing to unload.
      plugins->unloadPlugin(path);
      patcher.suspendPlugin(folder);
      return false;
    }
    if (!plugins->startPlugin(path)) {
      reportFailure("Failed to start plugin: " + path);
      plugins->unloadPlugin(path);
      patcher.suspendPlugin(folder);
      return false;
    }
    addActivity(Data::Activity::LEVEL_INFO,
                plugins->getPluginName(path) +
                    " application updated to version: " + manifest.getMetaData().Version);
    return true;
  } catch (const Poco::Exception& e) {
    logger().error("Plugin " + path + " failed Update. Exception: " + e.message());
  } catch (const std::exception& e) {
    logger().error("Plugin " + path + " failed Update. Exception: " + e.what());
  } catch (...) {
    logger().error("Plugin " + path + " failed Update. Unknown Exception");
  }
  // Reached after an exception only. The plug-in may have stopped at any step, so it is suspended
  // rather than left to be loaded in an unknown state.
  if (!folder.empty()) patcher.suspendPlugin(folder);
  return false;
}

void UpdateManager::updateAllPlugins() {
  clearPluginFlags();
  static const WalkTexts texts{"Nelvor::Patch::UpdateManager::updateAllPlugins",
                               "------------- Patcher: ", false, "\\"};
  walkPlugins(texts, [this](const std::string& p, Plugin::Manifest&) {
    const std::string m = p + "\\";
    SystemPatcher patcher;
    Plugin::Manifest remote;
    // The answer decides the flags and the log line, nothing more. The update below runs either
    // way, and its patch compares the files itself, so changed files are repaired even when the
    // version is the same.
    if (patcher.needsPatch(m, m, remote, false, false)) {
      notePluginUpdate(remote);
      root().trace("Plugin: " + m + " needs patch " + "true");
    } else {
      root().information(
          "------------- Patcher: Doesn't need Patch, but still processing plugin : " + m);
    }
    // For "plugins\demo" the last part is "demo" and the library would be "plugins\demo\demo.dll".
    // If that file exists it is updated as a library, otherwise the folder is updated as a script
    // plug-in.
    std::string last, parent;
    Util::splitFolder(p, last, parent);
    const std::string library = p + "\\" + last + ".dll";
    // The result is not looked at, so a plug-in that fails does not keep the next ones from being
    // updated.
    updatePlugin(Poco::File(Util::nativePath(library)).exists() ? library : m);
  });
  root().information(
      "------------- Patcher: Finished Applying Updates : Now Checking for Any Other Updates");
  // This second walk clears the flags again, so afterwards they tell what is still outstanding
  // rather than what was found before updating. It is unforced, so fresh markers are respected.
  checkPluginUpdates(false);
  root().information("------------- Patcher: Finished Checking Updates");
}

// Runs the actions of each plug-in's manifest for the given phase and event. A failure is traced
// and the walk goes on; the caller is not told.
void UpdateManager::processActions(const std::string& phase, const std::string& event) {
  root().trace("~~~~~~~~~~~~~ START PROCESS ACTIONS : " + phase + " = " + event);
  static const WalkTexts texts{"Nelvor::Patch::UpdateManager::processActions",
                               "------------- ProcessActions: ", true, ""};
  walkPlugins(texts, [&phase, &event](const std::string& p, Plugin::Manifest& manifest) {
    if (!manifest.processActions(phase, event, p)) {
      root().trace("------------- ProcessActions: Failed Running Actions for Path : " + p);
    }
  });
  root().trace("~~~~~~~~~~~~~ END PROCESS ACTIONS : " + phase + " = " + event);
}

// Appends to the list without clearing it. Errors are logged and not reported to the caller, and
// entries added before an exception stay in the list.
void UpdateManager::getInstallablePlugins(const std::string& url,
                                          std::vector<Plugin::Manifest::ManifestData>& list) {
  if (url.empty()) return;
  try {
    const Util::HTTPClient::Reply reply = Util::HTTPClient::get(url);
    if (reply.status != Poco::Net::HTTPResponse::HTTP_OK) {
      logger().error("UpdateManager: getInstallablePlugins " + url);
      return;
    }
    const std::string& body = reply.body;
    TiXmlDocument doc;
    if (!Util::parseXmlDocument(doc, body)) {
      logger().error("getInstallablePlugins: Unable to parse Plugin List XML");
      return;
    }
    const TiXmlElement* pluginList = doc.FirstChildElement("PluginList");
    if (!pluginList) return;
    SystemPatcher patcher;
    // Every child element is read as a plug-in entry, whatever its tag is called.
    for (const TiXmlElement* entry = pluginList->FirstChildElement(); entry;
         entry = entry->NextSiblingElement()) {
      Plugin::Manifest::ManifestData meta;
      Plugin::Manifest::loadMetaData(entry, meta);
      if (patcher.isPluginInstalled(kPluginsFolder, meta)) continue;
      // The folder is empty when no profile is logged in, and then the plug-ins folder alone
      // decides whether an entry counts as installed.
      const std::string profileFolder = profilePluginsFolder();
      if (!profileFolder.empty() && patcher.isPluginInstalled(profileFolder, meta)) continue;
      if (!Plugin::Manifest(meta).checkManifestRequirements(true)) continue;
      list.push_back(meta);
    }
  } catch (const Poco::Exception& e) {
    logger().error("getInstallablePlugins: Exception: " + e.message());
  } catch (const std::exception& e) {
    logger().error(std::string("getInstallablePlugins: Exception: ") + e.what());
  }
}

// A plug-in path names something inside a plug-in folder: the folder itself ("plugins\",
// "plugins\\", "plugins\.") is none, or deleting "a plug-in" there would take every plug-in.
bool UpdateManager::isPluginPath(const std::string& path) {
  // The prefix is compared as plain text, so letter case and the kind of slash have to match.
  // Without a logged-in profile, the plug-ins folder is the only one accepted.
  std::size_t prefix = 0;
  if (path.starts_with(kPluginsFolder)) {
    prefix = std::string_view(kPluginsFolder).size();
  } else {
    const std::string profileFolder = profilePluginsFolder();
    if (profileFolder.empty() || !path.starts_with(profileFolder)) return false;
    prefix = profileFolder.size();
  }
  // The name is the first component after the prefix: in "plugins\demo\demo.dll" it runs from 8 to
  // 12, "demo". A doubled separator gives an empty name, which is refused below.
  const std::size_t end = path.find_first_of("/\\", prefix);
  const std::string_view name =
      std::string_view(path).substr(prefix, end == std::string::npos ? end : end - prefix);
  // The name alone is not enough: "plugins\demo\..\.." has a good name but leads out of the
  // folder, so the whole path is searched for parent components.
  return !name.empty() && name != "." && !hasParentComponent(path);
}

}  // namespace Nelvor::Patch
