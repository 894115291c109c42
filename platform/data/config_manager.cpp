/*
 * Passes configuration and activity log calls on to the database of the active profile. The two
 * groups treat a missing profile differently: configuration calls go to a closed database that
 * still answers, while activity calls test the log-in first and return false or an empty string
 * without reaching a database.
 */
#include "platform/data/config_manager.h"

#include "platform/data/activity_manager.h"
#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"

namespace Nelvor::Data {

using Misc::activeConfigDb;
using Misc::isProfileLoggedIn;

namespace {
// A closed stand-in for the profile database while no session is registered: its operations
// answer as a closed database does.
Misc::ConfigDb& configDb() {
  // Built once, at the first call, and shared by later callers.
  static Misc::ConfigDb closed;
  // The pointer is read once, so the null test and the dereference concern the same database.
  Misc::ConfigDb* db = activeConfigDb();
  return db ? *db : closed;
}
}  // namespace

bool ConfigManager::doesConfigExist(const std::string& key, const std::string& name) {
  return configDb().doesConfigExist(key, name);
}

std::string ConfigManager::getConfigValue(const std::string& key, const std::string& name,
                                          const std::string& defaultValue) {
  return configDb().getConfigValue(key, name, defaultValue);
}

// Nothing is returned, so the caller gets no sign of whether the value was stored.
void ConfigManager::setConfigValue(const std::string& key, const std::string& name,
                                   const std::string& value) {
  configDb().setConfigValue(key, name, value);
}

bool ActivityManager::activityAdd(const std::shared_ptr<Activity>& activity) {
  // The && stops at a missing log-in, before the pointer is used. A false result can thus mean no
  // log-in or a false answer from the database.
  return isProfileLoggedIn() && activeConfigDb()->activityAdd(activity);
}

bool ActivityManager::activityCollectionGet(std::vector<std::shared_ptr<Activity>>& activities) {
  // Without a log-in the caller's vector is left as it was.
  return isProfileLoggedIn() && activeConfigDb()->activityCollectionGet(activities);
}

std::string ActivityManager::activityCollectionGetXML(int source, int start, int limit) {
  return isProfileLoggedIn() ? activeConfigDb()->activityCollectionGetXML(source, start, limit)
                             : "";
}

std::string ActivityManager::activityCollectionGetXMLByLevel(int level, int start, int limit) {
  return isProfileLoggedIn()
             ? activeConfigDb()->activityCollectionGetXMLByLevel(level, start, limit)
             : "";
}

bool ActivityManager::activityDelete(int itemId) {
  return isProfileLoggedIn() && activeConfigDb()->activityDelete(itemId);
}

bool ActivityManager::activityDeleteAll() {
  return isProfileLoggedIn() && activeConfigDb()->activityDeleteAll();
}

}  // namespace Nelvor::Data
