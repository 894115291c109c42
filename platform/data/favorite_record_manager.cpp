/*
 * Puts the favourite operations in front of the active configuration database and turns a missing
 * log-in into false or an empty XML element. Calls that change or search lists test the log-in
 * first, then forward their arguments and return the database's answer. The type and count queries
 * test only the database pointer. addRecent combines several of these calls to keep a bounded list
 * of recent paths, and is the one operation here that throws.
 */
#include "platform/data/favorite_record_manager.h"

#include "platform/data/favorite_list_record.h"
#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"
#include "platform/misc/xml_text.h"

namespace Nelvor::Data {

using Misc::activeConfigDb;
using Misc::isProfileLoggedIn;

FavoriteListRecord::FavoriteListRecord(const std::string& name, int parentId)
    : m_name(name), m_parentId(parentId) {}

FavoriteListRecord::FavoriteListRecord(int id, const std::string& name, int parentId)
    : m_id(id), m_name(name), m_parentId(parentId) {}

// Only the name can contain markup characters, so only it is escaped; both numbers are written as
// they are.
std::string FavoriteListRecord::toXML() const {
  return "<favoritelistrec><id>" + std::to_string(m_id) + "</id><name>" + Misc::encodeXml(m_name) +
         "</name><parentid>" + std::to_string(m_parentId) + "</parentid></favoritelistrec>";
}

bool FavoriteRecordManager::addFavoriteList(const std::string& name, const std::string& type,
                                            int& id) {
  // The order of the operands matters: activeConfigDb() can be null, and && keeps it from being
  // dereferenced when nobody is logged in. In that case id is also left untouched.
  return isProfileLoggedIn() && activeConfigDb()->addFavoriteList(name, type, id);
}

bool FavoriteRecordManager::deleteAllFavoritesInList(int listId) {
  return isProfileLoggedIn() && activeConfigDb()->deleteAllFavoritesInList(listId);
}

bool FavoriteRecordManager::deleteFavoriteList(int listId) {
  return isProfileLoggedIn() && activeConfigDb()->deleteFavoriteList(listId);
}

bool FavoriteRecordManager::doesFavoriteExist(int listId, const std::string& path) {
  return isProfileLoggedIn() && activeConfigDb()->doesFavoriteExist(listId, path);
}

bool FavoriteRecordManager::doesFavoriteListExist(const std::string& name, int& id) {
  return isProfileLoggedIn() && activeConfigDb()->doesFavoriteListExist(name, id);
}

bool FavoriteRecordManager::setFavorite(int listId, const std::string& path, int ordering) {
  return isProfileLoggedIn() && activeConfigDb()->setFavorite(listId, path, ordering);
}

bool FavoriteRecordManager::unsetFavorite(int listId, const std::string& path) {
  return isProfileLoggedIn() && activeConfigDb()->unsetFavorite(listId, path);
}

bool FavoriteRecordManager::updateFavoriteList(int listId, const std::string& name) {
  return isProfileLoggedIn() && activeConfigDb()->updateFavoriteList(listId, name);
}

bool FavoriteRecordManager::updateFavoriteOrder(int listId, const std::string& path, int ordering) {
  return isProfileLoggedIn() && activeConfigDb()->updateFavoriteOrder(listId, path, ordering);
}

std::string FavoriteRecordManager::getFavoriteListType(int listId) {
  Misc::ConfigDb* db = activeConfigDb();
  return db ? db->getFavoriteListType(listId) : "";
}

int FavoriteRecordManager::getFavoriteRecordsCount(int listId) {
  Misc::ConfigDb* db = activeConfigDb();
  return db ? db->getFavoriteRecordsCount(listId) : 0;
}

std::string FavoriteRecordManager::getFavoriteListsXML(const std::string& type) {
  if (!isProfileLoggedIn()) return "<favoritelists></favoritelists>";
  return activeConfigDb()->getFavoriteListsXML(type);
}

std::string FavoriteRecordManager::getFavoriteRecordsXML(int listId, const std::string& filter,
                                                         bool flag) {
  if (!isProfileLoggedIn()) return "<entries></entries>";
  return activeConfigDb()->getFavoriteRecordsXML(listId, filter, true, flag);
}

std::string FavoriteRecordManager::getFavoriteRecordsXML(const std::string& name,
                                                         const std::string& filter) {
  int id = -1;
  if (!isProfileLoggedIn() || !activeConfigDb()->doesFavoriteListExist(name, id)) {
    return "<entries></entries>";
  }
  return activeConfigDb()->getFavoriteRecordsXML(id, filter, false, false);
}

bool FavoriteRecordManager::clearFavorites(const std::string& name) {
  int id = -1;
  // The name is resolved to an id first; an unknown name returns false before anything is deleted.
  if (!isProfileLoggedIn() || !activeConfigDb()->doesFavoriteListExist(name, id)) return false;
  return activeConfigDb()->deleteAllFavoritesInList(id);
}

bool FavoriteRecordManager::addRecent(const std::string& path) {
  // This test comes before any database access, so such a path gives false even without a profile,
  // where another path would throw.
  if (path.find(".ts") != std::string::npos || path.find(".m3u8") != std::string::npos) {
    return false;
  }
  int id = -1;
  // The list is created only when the lookup fails. Without a log-in both calls return false,
  // which leads to the throw.
  if (!doesFavoriteListExist(kRecentList, id) && !addFavoriteList(kRecentList, "", id)) {
    throw "Error, cannot add favorites";
  }
  // Catches a lookup or creation that reports success yet leaves id at its starting value.
  if (id == -1) throw "Error, cannot add favorites";
  // Removing an existing entry before adding it again moves it to the end and avoids a duplicate.
  // With entries at 0 to 19, dropping the one at 3 closes the gap, and the path returns at 19.
  if (doesFavoriteExist(id, path)) unsetFavorite(id, path);
  if (!setFavorite(id, path, 0)) return false;
  // Trimming follows the insertion, so a 21st path is stored first and the oldest then goes. Its
  // result is not checked: true means that the path was recorded.
  activeConfigDb()->trimFavoriteRecords(id, kRecentKept);
  return true;
}

}  // namespace Nelvor::Data
