// misc/settings.h: the platform's settings, from config.xml, configex.xml, computed values and
// an optional localconfig.xml that overrides any of them by name.
//
// Every part of the library reads a setting by name with Settings::getSetting, which returns a
// copy of the stored field (SettingNotFound when no source has the name). Each row is guarded by
// its own read-write lock: many threads read, ConfigEx::setValue writes rarely, and a reader never
// sees a row while it is being changed.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/data/variant.h"

namespace Nelvor::Misc {

class IniConfigManager;

// True for the settings whose values are secrets (pass phrases, passwords, tokens and the pieces
// of tokens): whatever shows settings to people, the log included, shows their names only.
bool isSecretSetting(const std::string& name);
// True for the names of message fields that hold secrets: those of the secret settings and any
// name holding "key" (ASCII case ignored). Error logs store such fields masked.
bool isSecretFieldName(const std::string& name);
// What stands for a secret's value wherever one is shown or stored.
inline constexpr const char* kMaskedValue = "********";

// A settings row with its lock.
class SettingsRow {
 public:
  SettingsRow() = default;
  SettingsRow(const SettingsRow& other);
  SettingsRow& operator=(const SettingsRow& other);
  virtual ~SettingsRow() = default;

  // A copy of the stored field; SettingNotFound when absent.
  Data::VariantField getValue(const std::string& name) const;
  bool hasValue(const std::string& name) const;
  // Writes the row's text form.
  void show(std::ostream& os) const;
  // A copy of the whole row.
  Data::VariantRow row() const;

 protected:
  mutable std::shared_mutex mutex_;
  Data::VariantRow row_;
};

// config.xml of the working directory: the installation's fixed settings.
class Config : public SettingsRow {
 public:
  static constexpr const char* kDefaultRelayServiceURL =
      "https://services.nelvor.net/api/relay/getrelay.php";
  // The account service has no public default: an installation names it in config.xml. The
  // built-in value is under the reserved ".invalid" domain, so it never resolves.
  static constexpr const char* kDefaultDSBaseURL =
      "https://services.nelvor.invalid/api/ds/nelvords.php";
  // The guest cookie token is kept as two four-character pieces under these names; the front
  // end that checks guest cookies holds the same eight characters. Both are secrets.
  static constexpr const char* kGuestTokenFirst = "GuestTokenA";
  static constexpr const char* kGuestTokenSecond = "GuestTokenB";
  void init(const std::string& appRoot);
};

// The guest cookie token: the two pieces of config.xml joined. Empty when either is missing or
// not four characters long: such an installation has no guest log-in.
std::string getGuestCookieToken();

// configex.xml of the application root: the settings the platform changes and saves.
//
// The ports held in memory are the ports in effect since init. Ports written for the next start
// by saveToConfig are kept beside them, so that a later save writes them too instead of putting
// the ports in effect back into the file.
class ConfigEx : public SettingsRow {
 public:
  // Reads configex.xml (a port of -1 keeps the file's or the default), fills in the defaults
  // and writes the file back, unless it exists and could not be read. Forgets ports written
  // by saveToConfig.
  void init(const std::string& appRoot, int udpPort, int httpPort);
  void setValue(const std::string& name, const Data::VariantField& value);
  // Writes the settings held in memory to configex.xml, with the ports of the last saveToConfig
  // in place of the ports in effect; false when the file could not be written.
  bool save();
  // The ports configex.xml holds now; an argument is left untouched when the file lacks it.
  void loadFromConfig(int& udpPort, int& httpPort);
  // Writes the two ports into configex.xml for the next start; the ports in effect, and every
  // other setting of the file, stay as they are. Throws Poco::FileException when the file exists
  // but could not be read, or could not be written.
  void saveToConfig(int udpPort, int httpPort);
  const std::string& path() const { return path_; }

 private:
  struct Ports {
    int udp;
    int http;
  };

  std::string path_;
  std::optional<Ports> writtenPorts_;  // guarded by mutex_
};

// Values computed at start-up: the error-log folder and the peer domain.
class MiscSettings : public SettingsRow {
 public:
  void init(const std::string& appRoot, const std::string& domain);
};

class Settings {
 public:
  // Makes the ini database object (opened later by its init) and reads localconfig.xml of the
  // working directory (a missing or unreadable file: empty).
  Settings();
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  virtual ~Settings();

  // The local row (except for "AppRoot"), then config.xml, configex.xml, the computed values.
  Data::VariantField getSetting(const std::string& name);

  std::shared_ptr<Config>& getConfig() { return config_; }
  std::shared_ptr<ConfigEx>& getConfigEx() { return configEx_; }
  std::shared_ptr<MiscSettings>& getMisc() { return misc_; }
  const std::shared_ptr<IniConfigManager>& getIniConfigManager() const { return ini_; }
  // Replaces the ini database object (tests hand in their own).
  void setIniConfigManager(const std::shared_ptr<IniConfigManager>& ini) { ini_ = ini; }
  const Data::VariantRow& getLocalConfig() const { return local_; }

 private:
  std::shared_ptr<IniConfigManager> ini_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<ConfigEx> configEx_;
  std::shared_ptr<MiscSettings> misc_;
  Data::VariantRow local_;
};

}  // namespace Nelvor::Misc
