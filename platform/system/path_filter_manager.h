// system/path_filter_manager.h: the profile's path filters joined into one pattern.
//
// Owned by the user manager. The pattern is rebuilt after each log-in and each change; plug-ins
// read it from any thread (pathFilterRegex copies it under the holder's mutex, and reload swaps
// a fully built text in under it).
#pragma once

#include <mutex>
#include <string>

namespace Nelvor::System {

class PathFilterManager {
 public:
  PathFilterManager() = default;
  PathFilterManager(const PathFilterManager&) = delete;
  PathFilterManager& operator=(const PathFilterManager&) = delete;

  // Rebuilds the pattern: the filters in stored order, backslashes doubled, joined by "|";
  // empty when no profile is logged in or the read fails.
  void reload();
  std::string pathFilterRegex();
  // "<filters><filter><id>..</id><value>..</value></filter>...</filters>".
  std::string getPathFilterXML();
  // The new filter's id (-1 on failure); 0 when no profile is logged in.
  int pathFilterAdd(const std::string& filter);
  bool pathFilterRemove(int id);

 private:
  std::mutex m_mutex;
  std::string m_pattern;
};

}  // namespace Nelvor::System
