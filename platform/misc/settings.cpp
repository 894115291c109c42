/*
 * Loads the platform's settings from their XML files, fills the gaps with defaults and answers
 * lookups by name. The init methods of Config and ConfigEx build a complete row in a local
 * variable and put it in place under the write lock only at the end, so readers do not wait for
 * file access. ConfigEx also writes its file, keeping the ports in effect apart from those meant
 * for the next start. Settings ties the sources together: the first one that has a name wins.
 */
#include "platform/misc/settings.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Random.h>
#include <Poco/String.h>

#include <initializer_list>
#include <mutex>

#include "platform/data/exceptions.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/singletons.h"
#include "platform/util/path.h"

namespace Nelvor::Misc {

using Data::VariantField;
using Data::VariantRow;

// Goes through row() to read the other object under its lock; the new object gets a mutex of its
// own.
SettingsRow::SettingsRow(const SettingsRow& other) : row_(other.row()) {}

SettingsRow& SettingsRow::operator=(const SettingsRow& other) {
  if (this == &other) return *this;
  // Copied before the own lock is taken, so two locks are never held at once and two threads
  // assigning in opposite directions cannot deadlock.
  VariantRow copy = other.row();
  std::unique_lock lock(mutex_);
  row_ = copy;
  return *this;
}

VariantField SettingsRow::getValue(const std::string& name) const {
  std::shared_lock lock(mutex_);
  // The pointer leads into row_, so the field is copied out while the lock is still held.
  const VariantField* field = row_.find(name);
  if (!field) throw SettingNotFound();
  return *field;
}

bool SettingsRow::hasValue(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return row_.hasField(name);
}

void SettingsRow::show(std::ostream& os) const {
  std::shared_lock lock(mutex_);
  row_.toString(os);
}

VariantRow SettingsRow::row() const {
  std::shared_lock lock(mutex_);
  return row_;
}

namespace {
// A field holding something other than text does not count as empty here, so it is kept.
bool isEmptyText(const VariantRow& row, const std::string& name) {
  const VariantField* field = row.find(name);
  if (!field || field->isEmpty()) return true;
  const auto* text = std::get_if<std::string>(&field->getImpl());
  return text != nullptr && text->empty();
}

// An int field that is absent, not an int, or 0 counts as unset.
bool isUnsetPort(const VariantRow& row, const std::string& name) {
  const VariantField* field = row.find(name);
  if (!field || field->isEmpty()) return true;
  const int* value = std::get_if<int>(&field->getImpl());
  return value == nullptr || *value == 0;
}

// Unlike isUnsetPort, this leaves a non-empty value of an unexpected type in place.
void setDefault(VariantRow& row, const std::string& name, const VariantField& value) {
  if (!row.hasField(name) || row[name].isEmpty()) row[name] = value;
}
}  // namespace

std::string getGuestCookieToken() {
  std::string token;
  // The result has eight characters or none: "ab12" and "cd34" give "ab12cd34", while a piece of
  // three characters gives "". The pieces are looked up with getSetting, so localconfig.xml can
  // override them.
  for (const char* name : {Config::kGuestTokenFirst, Config::kGuestTokenSecond}) {
    VariantField field;
    try {
      field = Nelvor::Settings()->getSetting(name);
    } catch (const SettingNotFound&) {
      return "";
    }
    const auto* piece = std::get_if<std::string>(&field.getImpl());
    if (field.isEmpty() || piece == nullptr || piece->size() != 4) return "";
    token += *piece;
  }
  return token;
}

namespace {
// Only the name is lowered, so the words must be passed in lower case. A word matches anywhere in
// the name.
bool holdsAnyWord(const std::string& name, std::initializer_list<const char*> words) {
  const std::string lower = Poco::toLower(name);
  for (const char* word : words) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

bool isSecretSetting(const std::string& name) {
  return holdsAnyWord(name, {"passphrase", "password", "secret", "token"});
}

bool isSecretFieldName(const std::string& name) {
  return isSecretSetting(name) || holdsAnyWord(name, {"key"});
}

void Config::init(const std::string& appRoot) {
  VariantRow row;
  // The result is not checked: when nothing could be read, the defaults below fill the row.
  row.read(std::string("config.xml"));
  if (isEmptyText(row, "AppRoot")) row["AppRoot"] = VariantField("approot");
  // Comes after the default so that the caller's root beats both the file and "approot".
  if (!appRoot.empty()) row["AppRoot"] = VariantField(appRoot);
  if (isEmptyText(row, "PluginListURL")) row["PluginListURL"] = VariantField("");
  if (isEmptyText(row, "RSSURL")) row["RSSURL"] = VariantField("");
  if (!row.hasField("DomainListURL") || row["DomainListURL"].isEmpty()) {
    row["DomainListURL"] = VariantField("");
  }
  if (isEmptyText(row, "RelayServiceURL")) row["RelayServiceURL"] = VariantField(kDefaultRelayServiceURL);
  if (isEmptyText(row, "DSBaseURL")) row["DSBaseURL"] = VariantField(kDefaultDSBaseURL);
  std::unique_lock lock(mutex_);
  row_ = row;
}

void ConfigEx::init(const std::string& appRoot, int udpPort, int httpPort) {
  std::string path = Util::joinWindowsPath(appRoot, "configex.xml");
  VariantRow row;
  // Tells a first start, where the file is still to be created, from a file that exists but cannot
  // be read.
  bool exists = Poco::File(Util::nativePath(path)).exists();
  bool readable = row.read(path);
  if (isUnsetPort(row, "UDPPort")) {
    Poco::Random random(256);
    random.seed();
    // The remainder is 0 to 34999, so the port lies between 30000 and 64999, below the limit of
    // 65535. The row is written back at the end, so the next start finds the same port.
    row["UDPPort"] = VariantField(static_cast<int>(random.next() % 35000 + 30000));
  }
  // An argument other than -1 replaces the port of the file and is itself written back.
  if (udpPort != -1) row["UDPPort"] = VariantField(udpPort);
  if (isUnsetPort(row, "HttpPort")) row["HttpPort"] = VariantField(10001);
  if (httpPort != -1) row["HttpPort"] = VariantField(httpPort);
  setDefault(row, "EnableErrorLog", VariantField(true));
  setDefault(row, "LogLevel", VariantField("information"));
  setDefault(row, "EnableDNS", VariantField(false));
  setDefault(row, "EnableDomain", VariantField(false));
  setDefault(row, "DomainServerPort", VariantField(24465));
  setDefault(row, "NetworkAccess", VariantField(true));
  setDefault(row, "WebAccess", VariantField("all"));
  setDefault(row, "RemoteAdmin", VariantField(false));
  setDefault(row, "SSLAccess", VariantField(false));
  setDefault(row, "MaxNetworkConnections", VariantField(200));
  setDefault(row, "LogAsync", VariantField(true));
  setDefault(row, "KeepLog", VariantField("1 days"));
  setDefault(row, "PurgeCount", VariantField("5"));
  setDefault(row, "HTTPProxyHost", VariantField(""));
  setDefault(row, "HTTPProxyPort", VariantField(80));
  setDefault(row, "NetworkInterface", VariantField(0));
  setDefault(row, "DefaultLanguage", VariantField("english"));
  setDefault(row, "LAN_XFer_Size", VariantField(1024000));
  setDefault(row, "WAN_XFer_Size", VariantField(51200));
  setDefault(row, "WAN_LAN_Redirect", VariantField(true));
  {
    // The row takes effect even when the file was unreadable; the lock ends with this block,
    // before the file is written.
    std::unique_lock lock(mutex_);
    path_ = path;
    row_ = row;
    writtenPorts_.reset();
  }
  if (exists && !readable) {
    // Writing back would replace every setting the file holds with the defaults.
    Poco::Logger::get("root").error("configex.xml could not be read; it is left unchanged: " + path);
    return;
  }
  row.write(path);
}

void ConfigEx::setValue(const std::string& name, const VariantField& value) {
  std::unique_lock lock(mutex_);
  row_[name] = value;
}

bool ConfigEx::save() {
  VariantRow copy;
  std::string path;
  {
    std::shared_lock lock(mutex_);
    copy = row_;
    path = path_;
    // The ports are replaced in the copy only. With 10001 in effect and 10005 written by
    // saveToConfig, the file gets 10005 while lookups still return 10001.
    if (writtenPorts_) {
      copy["HttpPort"] = VariantField(writtenPorts_->http);
      copy["UDPPort"] = VariantField(writtenPorts_->udp);
    }
  }
  return copy.write(path);
}

// Reads the file afresh, since row_ may hold other ports than those written for the next start. A
// port that is not stored as an int is passed over like a missing one.
void ConfigEx::loadFromConfig(int& udpPort, int& httpPort) {
  VariantRow scratch;
  scratch.read(path());
  if (const VariantField* f = scratch.find("UDPPort"); f && std::holds_alternative<int>(f->getImpl())) {
    udpPort = std::get<int>(f->getImpl());
  }
  if (const VariantField* f = scratch.find("HttpPort"); f && std::holds_alternative<int>(f->getImpl())) {
    httpPort = std::get<int>(f->getImpl());
  }
}

void ConfigEx::saveToConfig(int udpPort, int httpPort) {
  std::string file = path();
  VariantRow scratch;
  bool exists = Poco::File(Util::nativePath(file)).exists();
  // A failed read is acceptable only when there is no file; the scratch row then starts out with
  // just the two ports, and the next init adds the defaults.
  if (!scratch.read(file) && exists) {
    Poco::Logger::get("root").error("configex.xml could not be read; it is left unchanged: " + file);
    throw Poco::FileException("configex.xml could not be read", file);
  }
  scratch["HttpPort"] = VariantField(httpPort);
  scratch["UDPPort"] = VariantField(udpPort);
  if (!scratch.write(file)) throw Poco::FileException("configex.xml could not be written", file);
  std::unique_lock lock(mutex_);
  // Reached only after a successful write, so a failed one does not change what a later save puts
  // into the file.
  writtenPorts_ = Ports{udpPort, httpPort};
}

void MiscSettings::init(const std::string& appRoot, const std::string& domain) {
  std::unique_lock lock(mutex_);
  // With "C:\App" as the root this gives "C:\App\logs\errorlogs".
  row_["ErrorLogRoot"] = VariantField(Util::joinWindowsPath(Util::joinWindowsPath(appRoot, "logs"), "errorlogs"));
  row_["Domain"] = VariantField(domain);
}

// Copies of a Settings object share these four objects, but each copy has a local row of its own.
Settings::Settings()
    : ini_(std::make_shared<IniConfigManager>()),
      config_(std::make_shared<Config>()),
      configEx_(std::make_shared<ConfigEx>()),
      misc_(std::make_shared<MiscSettings>()) {
  local_.read(std::string("localconfig.xml"));
}

Settings::~Settings() = default;

VariantField Settings::getSetting(const std::string& name) {
  // The local file cannot move the application root, even if it holds that name.
  if (name != "AppRoot") {
    if (const VariantField* field = local_.find(name)) return *field;
  }
  if (config_->hasValue(name)) return config_->getValue(name);
  if (configEx_->hasValue(name)) return configEx_->getValue(name);
  // The last source is asked without a check, so its SettingNotFound reports a name that no source
  // has.
  return misc_->getValue(name);
}

}  // namespace Nelvor::Misc
