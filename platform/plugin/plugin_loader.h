// plugin/plugin_loader.h: a DLL plug-in: its dependency libraries (<name>.dll in the base
// folder), the plug-in library loaded through POCO's class loader, one service per class of the
// library's class manifest, and the five optional text exports (GetPluginName, ...).
//
// A bare file name ("core.dll") is looked for in the host program's folder, then in the working
// folder, as the host's own loader would; the system's library search is never used. All lines
// go to the root logger but the unload failure, which goes to "PluginManager".
//
// A start that fails part-way shuts the services already started down again, last first, so
// that no service is destroyed while it is still registered at a dispatcher.
#pragma once

#include <Poco/ClassLoader.h>
#include <Poco/SharedLibrary.h>
#include <Poco/SharedPtr.h>

#include <list>
#include <string>
#include <vector>

#include "platform/plugin/loader.h"
#include "platform/system/service.h"

namespace Nelvor::Plugin {

class PluginLoader : public Loader {
 public:
  PluginLoader() = default;
  ~PluginLoader() override;

  bool load(const std::string& path, const std::string& basePath,
            const std::vector<std::string>& sharedLibraries) override;
  bool start() override;
  bool init(const std::string& folder) override;
  bool stop() override;
  bool unload() override;
  bool isStarted() override { return m_isStarted; }
  bool isLoaded() override { return m_isLoaded; }
  std::string getVersion() override { return m_version; }
  std::string getName() override { return m_name; }
  std::string getPluginType() override { return m_pluginType; }
  std::string getPluginURL() override { return m_pluginURL; }
  std::string getDescription() override { return m_description; }
  const std::vector<std::string>& getServiceNames() override { return m_serviceNames; }
  std::string getBasePath() override { return m_basePath; }
  std::string getAuthentication() override { return m_authentication; }

  // The file the host loads for a library path: a bare name is looked for in the program's
  // folder, then in the working folder; any other path is made native.
  static std::string locateLibrary(const std::string& path);

 private:
  void unloadDependencies();

  std::vector<System::Service*> m_services;
  std::vector<std::string> m_serviceNames;
  std::string m_path;
  std::string m_basePath;
  std::string m_description;
  std::string m_version;
  std::string m_name;
  std::string m_pluginType;
  std::string m_pluginURL;
  bool m_isStarted = false;
  bool m_isLoaded = false;
  Poco::ClassLoader<System::Service> m_cl;
  std::list<Poco::SharedPtr<Poco::SharedLibrary>> m_sharedLibraries;
  std::string m_authentication;
  // The file m_cl holds the library under.
  std::string m_libraryFile;
};

}  // namespace Nelvor::Plugin
