// plugin/plugin_manager.h: the process-wide registry of loaded plug-ins, keyed by plug-in path
// (a DLL plug-in's library path, a script plug-in's folder with one trailing backslash). It
// makes one loader per plug-in, runs the manifest's "pre"/"post" "load"/"unload" actions around
// loading and unloading, answers questions about the plug-ins and builds the launch list.
//
// One recursive mutex is held for the whole of every operation, across manifest actions and
// the services' own init, startup and shutdown, which may call back into the manager on the
// same thread. No operation throws on account of plug-in code. Lines go to "PluginManager".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plugin/loader.h"

namespace Nelvor::Plugin {

class PluginManager {
 public:
  PluginManager() = default;
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  bool loadPlugin(const std::string& path, const std::string& basePath,
                  const std::vector<std::string>& sharedLibraries, std::string& error);
  bool loadScriptPlugin(const std::string& path, const std::string& basePath,
                        const std::vector<std::string>& sharedLibraries, std::string& error);
  bool initPlugin(const std::string& path);
  bool startPlugin(const std::string& path);
  // True also for a path that is not registered.
  bool stopPlugin(const std::string& path);
  // Always removes a registered plug-in, even when its loader's unload fails.
  bool unloadPlugin(const std::string& path);

  bool isPluginLoaded(const std::string& path);
  bool isPluginNameLoaded(const std::string& name);
  std::string getPluginName(const std::string& path);
  std::string getPluginDescription(const std::string& path);
  std::string getPluginType(const std::string& path);
  std::string getPluginVersion(const std::string& path);
  std::string getPluginURL(const std::string& path);
  std::string getPluginAuthentication(const std::string& path);
  void getServiceNames(const std::string& path, std::vector<std::string>& names);
  void getPluginList(std::vector<std::string>& paths);
  void getApplicationPluginList(std::vector<std::string>& paths);
  // The folder of the started plug-in of that name; empty when none is started.
  std::string getPluginPathForVFS(const std::string& name);
  // The "launchableplugins" document of the started application plug-ins.
  std::string getPluginLaunchList();

 private:
  bool load(std::unique_ptr<Loader> loader, const std::string& path, const std::string& basePath,
            const std::vector<std::string>& sharedLibraries, std::string& error);
  Loader* find(const std::string& path);

  std::map<std::string, std::shared_ptr<Loader>> m_plugins;
  std::recursive_mutex m_mutex;
};

}  // namespace Nelvor::Plugin
