#include "platform/system/path_filter_manager.h"

#include <Poco/String.h>

#include <utility>
#include <vector>

#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"
#include "platform/misc/xml_text.h"

namespace Nelvor::System {

using Misc::activeConfigDb;
using Misc::isProfileLoggedIn;

void PathFilterManager::reload() {
  std::string pattern;
  std::vector<std::pair<int, std::string>> filters;
  if (isProfileLoggedIn() && activeConfigDb()->getPathFilters(filters)) {
    for (const auto& [id, filter] : filters) {
      if (!pattern.empty()) pattern += "|";
      pattern += Poco::replace(filter, std::string("\\"), std::string("\\\\"));
    }
  }
  std::lock_guard lock(m_mutex);
  m_pattern = std::move(pattern);
}

std::string PathFilterManager::pathFilterRegex() {
  std::lock_guard lock(m_mutex);
  return m_pattern;
}

std::string PathFilterManager::getPathFilterXML() {
  std::vector<std::pair<int, std::string>> filters;
  Misc::ConfigDb* db = activeConfigDb();
  if (!db || !db->getPathFilters(filters)) return "<filters></filters>";
  std::string xml = "<filters>";
  for (const auto& [id, filter] : filters) {
    xml += "<filter><id>" + std::to_string(id) + "</id><value>" + Misc::encodeXml(filter) +
           "</value></filter>";
  }
  return xml + "</filters>";
}

int PathFilterManager::pathFilterAdd(const std::string& filter) {
  if (!isProfileLoggedIn()) return 0;
  const int id = activeConfigDb()->addPathFilter(filter);
  reload();
  return id;
}

bool PathFilterManager::pathFilterRemove(int id) {
  if (!isProfileLoggedIn()) return false;
  const bool removed = activeConfigDb()->deletePathFilter(id);
  reload();
  return removed;
}

}  // namespace Nelvor::System
