#include "ntfshelper/helper_settings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/IniFileConfiguration.h>

#include <vector>

namespace {

using Ini = Poco::AutoPtr<Poco::Util::IniFileConfiguration>;

}  // namespace

void loadHelperSettings(const std::string& file, HelperSettings& s, Poco::Logger& logger) {
  try {
    Ini ini(new Poco::Util::IniFileConfiguration(file));
    s.address = ini->getString("settings.address", s.address);
    s.helperKey = ini->getString("settings.helperkey", s.helperKey);
    s.useStandard = ini->getString("settings.usestandard", s.useStandard);
    s.cacheExpiry = ini->getInt64("settings.cacheexpiry", s.cacheExpiry);
    s.threadPoolSize = ini->getInt("settings.threadpoolsize", s.threadPoolSize);
    s.threadMaxQueued = ini->getInt("settings.threadmaxqueued", s.threadMaxQueued);
    s.threadMaxThreads = ini->getInt("settings.threadmaxthreads", s.threadMaxThreads);
    s.threadIdleTime = ini->getInt("settings.threadidletime", s.threadIdleTime);
    s.clientKeyPassphrase = ini->getString("settings.clientkeypassphrase", s.clientKeyPassphrase);
  } catch (const Poco::Exception&) {
    // No file, or a value that is no number: what was read stays, the rest keeps its default.
  }
  logger.information("settings.bind address = " + s.address);
  logger.information("settings.usestandard = " + s.useStandard);
  logger.information("settings.cacheexpiry = " + std::to_string(s.cacheExpiry));
  logger.information("settings.threadpoolsize = " + std::to_string(s.threadPoolSize));
  logger.information("settings.threadmaxqueued = " + std::to_string(s.threadMaxQueued));
  logger.information("settings.threadmaxthreads = " + std::to_string(s.threadMaxThreads));
  logger.information("settings.threadidletime = " + std::to_string(s.threadIdleTime));
}

void loadPathMap(const std::string& file, PathMap& map, Poco::Logger& logger) {
  try {
    Ini ini(new Poco::Util::IniFileConfiguration(file));
    std::vector<std::string> keys;
    ini->keys("pathmaps", keys);
    for (const std::string& key : keys) {
      const std::string value = ini->getString("pathmaps." + key);
      map.emplace(key, value);
      logger.trace("Adding Path Map: " + key + " --> " + value);
    }
  } catch (const Poco::Exception&) {
    // The entries added so far stay.
  }
}

RealtimeSettings loadRealtimeSettings(const std::string& file, Poco::Logger& logger) {
  RealtimeSettings r;
  try {
    Ini ini(new Poco::Util::IniFileConfiguration(file));
    r.enable = ini->getString("misc.enable", r.enable);
    r.skipRegex = ini->getString("misc.skipregex", r.skipRegex);
  } catch (const Poco::Exception&) {
    r = RealtimeSettings{};
  }
  logger.trace("misc.skipregex = " + r.skipRegex);
  logger.trace("misc.enable = " + r.enable);
  logger.trace(r.enable == "1"
                   ? "Realtime Indexing Enabled..."
                   : "Realtime Indexing Disabled because it is disabled in configuration...");
  return r;
}

std::string mapRequestPath(const std::string& path, const PathMap& map) {
  std::string out = path;
  for (const auto& [key, value] : map) {
    const bool matches = path == key || path.find(key + "/") != std::string::npos ||
                         path.find(key + "\\") != std::string::npos;
    if (!matches) continue;
    if (!key.empty()) {
      std::string replaced;
      std::size_t from = 0;
      for (std::size_t at; (at = out.find(key, from)) != std::string::npos;
           from = at + key.size()) {
        replaced.append(out, from, at - from).append(value);
      }
      out = replaced.append(out, from);
    }
    break;
  }
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}
