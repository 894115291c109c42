// watchdog/watchdog_settings.h: the settings of hxwatchdog.ini and their defaults.
//
// The file is an INI file whose keys all lie in the section "settings". Its keys are read in a
// fixed order; a file that cannot be read, or a key that cannot be read (a frequency that is no
// number, a reference to a value that cannot be expanded), ends the reading there without a
// message: what was read before keeps its value, the rest keeps the defaults.
#pragma once

#include <string>

namespace Harbex {

inline constexpr int kDefaultFrequency = 60;
inline constexpr char kDefaultServerUrl[] = "http://127.0.0.1";
inline constexpr char kDefaultBaseDirectory[] = "c:\\xampp";

struct WatchdogSettings {
  int frequency = kDefaultFrequency;  // one-second waits between two check cycles
  std::string serverUrl = kDefaultServerUrl;
  std::string ooServiceName;
  std::string ooScriptPath;
  std::string baseDirectory = kDefaultBaseDirectory;
  std::string clientKeyPassphrase;  // the TLS set-up's default when the file sets none
};

// The settings of the INI file at `path`, in the order frequency, serverurl, ooservicename,
// ooscriptpath, basedir, clientkeypassphrase. Never throws.
WatchdogSettings readWatchdogSettings(const std::string& path);

}  // namespace Harbex
