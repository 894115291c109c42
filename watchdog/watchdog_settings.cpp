/*
 * Reads the watchdog's settings from an INI file through Poco, over defaults set beforehand.
 */
#include "watchdog/watchdog_settings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/IniFileConfiguration.h>

#include "connector/ssl_setup.h"

namespace Harbex {

WatchdogSettings readWatchdogSettings(const std::string& path) {
  WatchdogSettings s;
  // Set before the reading, which may stop short of this key; the struct itself leaves it empty.
  s.clientKeyPassphrase = kDefaultClientKeyPassphrase;
  try {
    Poco::AutoPtr<Poco::Util::IniFileConfiguration> ini(new Poco::Util::IniFileConfiguration(path));
    // A getter that throws does so before its assignment, so the field keeps its default.
    s.frequency = ini->getInt("settings.frequency", kDefaultFrequency);
    s.serverUrl = ini->getString("settings.serverurl", kDefaultServerUrl);
    s.ooServiceName = ini->getString("settings.ooservicename", "");
    s.ooScriptPath = ini->getString("settings.ooscriptpath", "");
    s.baseDirectory = ini->getString("settings.basedir", kDefaultBaseDirectory);
    s.clientKeyPassphrase =
        ini->getString("settings.clientkeypassphrase", kDefaultClientKeyPassphrase);
  } catch (...) {
  }
  return s;
}

}  // namespace Harbex
