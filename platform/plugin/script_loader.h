// plugin/script_loader.h: a script plug-in: a folder whose manifest gives its name, version,
// description, application URL and authentication. No code of the platform runs for it; the
// loader keeps the two flags. Its unload does nothing and gives false.
#pragma once

#include <string>
#include <vector>

#include "platform/plugin/loader.h"

namespace Nelvor::Plugin {

class ScriptLoader : public Loader {
 public:
  ScriptLoader() : m_pluginType("ApplicationPlugin") {}
  ~ScriptLoader() override;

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

 private:
  std::string m_path;
  std::string m_basePath;
  std::string m_description;
  std::string m_version;
  std::string m_name;
  std::string m_pluginType;
  std::string m_pluginURL;
  bool m_isStarted = false;
  bool m_isLoaded = false;
  std::vector<std::string> m_serviceNames;
  std::string m_authentication;
};

}  // namespace Nelvor::Plugin
