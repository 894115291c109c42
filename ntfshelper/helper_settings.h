// ntfshelper/helper_settings.h: the helper's configuration files, read once at start.
//
// config.ini (section "settings") gives HelperSettings, pathmap.ini (section "pathmaps") the
// PathMap, realtimeconfig.ini (section "misc") the realtime switch. A missing file or key means
// the default, never an error. Reading is done before any request thread runs; afterwards the
// values are only read, so they need no lock.
#pragma once

#include <Poco/Logger.h>
#include <Poco/Types.h>

#include <map>
#include <string>

struct HelperSettings {
  std::string address = "127.0.0.1";
  std::string helperKey;  // never logged
  std::string useStandard = "0";
  Poco::Int64 cacheExpiry = 30000;  // milliseconds
  int threadPoolSize = 40;
  int threadMaxQueued = 64;
  int threadMaxThreads = 30;
  int threadIdleTime = 600;         // seconds
  std::string clientKeyPassphrase;  // never logged
};

// Request path prefixes to the prefixes they stand for, keys in plain byte order.
using PathMap = std::map<std::string, std::string>;

struct RealtimeSettings {
  std::string enable = "0";
  std::string skipRegex;
};

// Reads config.ini at `file` into `settings` in the keys' order, stopping at the first value that
// is no number, and logs the values in effect at information priority on `logger`.
void loadHelperSettings(const std::string& file, HelperSettings& settings, Poco::Logger& logger);

// Adds the entries of pathmap.ini at `file` to `map`, logging each at trace priority; stops at
// the first entry that cannot be read.
void loadPathMap(const std::string& file, PathMap& map, Poco::Logger& logger);

// Reads realtimeconfig.ini at `file` and logs the switch and the skip expression.
RealtimeSettings loadRealtimeSettings(const std::string& file, Poco::Logger& logger);

// The native path a request's path stands for: the first path-map entry (in key order) whose key
// is the whole path or occurs followed by "/" or "\" has every occurrence of its key replaced by
// its value; then every "/" becomes "\".
std::string mapRequestPath(const std::string& path, const PathMap& map);
