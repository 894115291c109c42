// misc/ini_config_manager.h: the application-wide settings database `ini.db`.
//
// One plain SQLite file in the application root with one table, CONFIG (KEY, NAME, VALUE), for
// settings that must be readable before any profile logs in. The settings object owns the one
// instance of the process. Every operation holds the object's recursive mutex for its whole
// run. An SQL failure in a read or write (also on a connection whose open failed) is a broken
// invariant: it raises Poco::AssertionViolationException to the caller.
#pragma once

#include <memory>
#include <mutex>
#include <string>

class wxSQLite3Database;

namespace Nelvor::Misc {

class IniConfigManager {
 public:
  IniConfigManager();
  IniConfigManager(const IniConfigManager&) = delete;
  IniConfigManager& operator=(const IniConfigManager&) = delete;
  ~IniConfigManager();

  // Opens "<AppRoot>\ini.db" (the setting "AppRoot") without a key.
  void init();
  // Opens (or creates) the file and creates CONFIG when missing; a failure is only logged on
  // "UserManager", and the connection object is kept.
  void openDB(const std::string& path, const std::string& key);

  bool doesConfigExist(const std::string& key, const std::string& name);
  std::string getConfigValue(const std::string& key, const std::string& name,
                             const std::string& defaultValue);
  void setConfigValue(const std::string& key, const std::string& name, const std::string& value);

 private:
  std::unique_ptr<wxSQLite3Database> m_db;
  std::recursive_mutex m_mutex;
};

}  // namespace Nelvor::Misc
