// data/config_manager.h: the profile's configuration values, as the rest of the library reads
// and writes them in the database of the logged-in profile. Stateless; any thread.
#pragma once

#include <string>

namespace Nelvor::Data {

class ConfigManager {
 public:
  ConfigManager() = default;
  ~ConfigManager() = default;
  ConfigManager& operator=(const ConfigManager&) { return *this; }

  // No log-in test: with no profile logged in the database is closed and answers false, the
  // default, or nothing, each after its log line.
  bool doesConfigExist(const std::string& key, const std::string& name);
  std::string getConfigValue(const std::string& key, const std::string& name,
                             const std::string& defaultValue);
  void setConfigValue(const std::string& key, const std::string& name, const std::string& value);
};

}  // namespace Nelvor::Data
