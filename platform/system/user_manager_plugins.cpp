// The user manager's loading of one plug-in folder at log-in.
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <exception>
#include <functional>
#include <string>

#include "platform/misc/singletons.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/plugin_folder_walk.h"
#include "platform/system/user_manager.h"
#include "platform/util/path.h"

namespace Nelvor::System {

namespace {

// Brings up the plug-ins of one folder, each sub-folder going through a fixed chain of tests.
// loadPlugins gives walkPluginFolder a visitor; the walk lists the entries, and the visitor hands
// directories to loadPlugin, which either returns early with a log line or ends in bringUp. An
// exception thrown for one entry is caught inside the loop, so the entries after it are still
// visited.
constexpr const char* kCaughtPrefix = "Nelvor::System::UserManager::loadPlugins - ";

Poco::Logger& root() { return Poco::Logger::root(); }

// Loads, initialises and starts the plug-in at `path` (a library file, or a script folder with
// its trailing backslash) from the folder `folder`; one that fails on the way is unloaded when
// it had been loaded, and suspended.
void bringUp(Plugin::PluginManager& plugins, Patch::SystemPatcher& patcher, const std::string& path,
             const std::string& folder, bool script, const Plugin::Manifest& manifest) {
  std::string error;
  const bool loaded =
      script ? plugins.loadScriptPlugin(path, folder, manifest.getSharedLibraryList(), error)
             : plugins.loadPlugin(path, folder, manifest.getSharedLibraryList(), error);
  if (!loaded) {
    root().error("Failed to load plugin..Suspending: " + path);
    // Suspension goes by folder, while load, init, start and unload go by `path`; the two must not
    // be swapped. A later walk stops at the suspension test in loadPlugin.
    patcher.suspendPlugin(folder);
  } else if (!plugins.initPlugin(path)) {
    root().error("Failed to init plugin..Suspending: " + path);
    plugins.unloadPlugin(path);
    patcher.suspendPlugin(folder);
  } else if (!plugins.startPlugin(path)) {
    root().error("Failed to start plugin..Suspending: " + path);
    plugins.unloadPlugin(path);
    patcher.suspendPlugin(folder);
  }
}

// One sub-folder `p` named `name` of a plug-in folder; the caller logs the closing line. Only
// plug-ins that pass every test are loaded.
void loadPlugin(Plugin::PluginManager& plugins, Patch::SystemPatcher& patcher,
                Patch::UpdateManager& updates, bool safeMode, const std::string& p,
                const std::string& name, bool applyUpdates) {
  // The library must carry its folder's name: `plugins\good` gives `plugins\good\good.dll`.
  const std::string library = p + "\\" + name + ".dll";
  root().information("------------- Patcher: Processing Plugin : " + p);
  // Tested first, so a half-installed folder is deleted even when it is also suspended, and is not
  // loaded even if the deletion fails.
  if (patcher.isPluginPartlyInstalled(p)) {
    root().information("Patcher: Plugin " + p + " is partly installed, deleting");
    if (!patcher.uninstallPlugin(p)) root().error("Failed to clean up plugin dir " + p);
    return;
  }
  Plugin::Manifest manifest;
  if (!manifest.loadData(p + "\\" + "manifest.xml", false)) {
    root().error("Plugin " + p + " is missing a manifest or has bad manifest data. Ignoring");
    return;
  }
  if (!manifest.checkManifestRequirements(true)) {
    root().error("Plugin Manifest " + p + " doesn't meet system requirements. Ignoring");
    return;
  }
  // Runs before the suspension and safe-mode tests, so suspended plug-ins are still checked for
  // updates.
  updates.checkPluginUpdate(p, applyUpdates, false);
  if (patcher.isPluginSuspended(p)) {
    root().information("Plugin " + p + " is suspended. Ignoring!");
    return;
  }
  // Plug-ins suspended here stay so after safe mode ends: the next normal log-in stops at the test
  // above.
  if (safeMode) {
    root().information("SafeMode Login: Suspending Plugin " + p);
    if (!patcher.suspendPlugin(p)) {
      root().information("SafeMode Login: Failed to suspend plugin " + p);
    }
    return;
  }
  // A folder without a library of its own name counts as a script plug-in, even if it holds other
  // libraries: `plugins\script` is then registered as `plugins\script\`. Only the existence check
  // uses the native form of the path.
  const bool script = !Poco::File(Util::nativePath(library)).exists();
  const std::string path = script ? p + "\\" : library;
  if (script) root().information("Loading as ScriptPlugin " + path);
  // A plug-in still registered from an earlier log-in keeps running: loading it again would
  // fail and suspend a plug-in that works.
  if (plugins.isPluginLoaded(path)) {
    root().information("Plugin " + path + " is already loaded. Leaving it running");
    return;
  }
  bringUp(plugins, patcher, path, p, script, manifest);
}

}  // namespace

// `folder` must end in its separator, since names are appended directly: `plugins\` and `good`
// give `plugins\good`. The result of `visit` decides whether the entry gets its closing line.
void walkPluginFolder(const std::string& folder, Poco::Logger& log, const PluginWalkTexts& texts,
                      const std::function<bool(const std::string& name, const std::string& path,
                                               bool directory)>& visit) {
  const std::string& prefix = texts.caughtPrefix;
  try {
    Poco::File base(Util::nativePath(folder));
    if (!base.exists() || !base.isDirectory()) return;
    Poco::DirectoryIterator end;
    for (Poco::DirectoryIterator it(base); it != end; ++it) {
      const std::string name = it.name();
      const std::string p = folder + name;
      // If `visit` throws, the assignment below never happens and this preset decides about the
      // closing line.
      bool closing = texts.closeAfterException;
      try {
        closing = visit(name, p, it->isDirectory());
      } catch (const Poco::Exception& e) {
        log.error(prefix + "Caught unhandled Poco exception [" + e.message() + "]");
      } catch (...) {
        log.error(prefix + "Caught unknown exception ");
      }
      if (closing && !texts.closingLine.empty()) log.information(texts.closingLine + p);
    }
  } catch (const Poco::Exception& e) {
    // Reached when the listing itself fails, which ends the walk. Poco::Exception derives from
    // std::exception, so this handler has to come before the next one.
    log.error(prefix + "Caught unhandled Poco exception [" + e.message() + "]");
  } catch (const std::exception& e) {
    if (texts.reportStdException) {
      log.error(prefix + "Caught unhandled std exception [" + e.what() + "]");
    } else {
      log.error(prefix + "Caught unknown exception ");
    }
  } catch (...) {
    log.error(prefix + "Caught unknown exception ");
  }
}

void UserManager::loadPlugins(const std::string& folder, bool applyUpdates) {
  if (folder.empty()) return;
  static const PluginWalkTexts texts{
      kCaughtPrefix, "------------- Patcher: Completed Processing Plugin : ", true, true};
  Plugin::PluginManager& plugins = *Nelvor::PluginManager();
  // Captured by reference below, which holds because the walk calls the visitor only before it
  // returns.
  Patch::SystemPatcher patcher;
  walkPluginFolder(
      folder, root(), texts, [&](const std::string& name, const std::string& p, bool directory) {
        // A plain file skips the loading but still returns true, so it gets just the closing line.
        if (directory) {
          loadPlugin(plugins, patcher, *updateManager, safeMode, p, name, applyUpdates);
        }
        return true;
      });
}

}  // namespace Nelvor::System
