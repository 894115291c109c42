// plugin/loader.h: what the plug-in manager asks of a plug-in, whatever its kind: load, init,
// start, stop and unload, the two flags and the texts it reports. PluginLoader drives a DLL
// plug-in, ScriptLoader a script plug-in (a folder with a manifest and no library).
//
// Loaders have no lock: the manager calls them under its own mutex. The calling order is load,
// init, start; later stop, unload. The destructor does what is still needed.
#pragma once

#include <string>
#include <vector>

namespace Nelvor::Plugin {

class Loader {
 public:
  Loader() = default;
  Loader(const Loader&) {}
  Loader& operator=(const Loader&) { return *this; }
  virtual ~Loader() = default;

  virtual bool load(const std::string& path, const std::string& basePath,
                    const std::vector<std::string>& sharedLibraries) = 0;
  virtual bool start() = 0;
  virtual bool init(const std::string& folder) = 0;
  virtual bool stop() = 0;
  virtual bool unload() = 0;
  virtual bool isStarted() = 0;
  virtual bool isLoaded() = 0;
  virtual std::string getVersion() = 0;
  virtual std::string getName() = 0;
  virtual std::string getPluginType() = 0;
  virtual std::string getPluginURL() = 0;
  virtual std::string getDescription() = 0;
  virtual const std::vector<std::string>& getServiceNames() = 0;
  virtual std::string getBasePath() = 0;
  virtual std::string getAuthentication() = 0;
};

}  // namespace Nelvor::Plugin
