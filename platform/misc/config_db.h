// misc/config_db.h: the per-profile database `profile.db`.
//
// The profile manager opens it at log-in with the profile's password as key and closes it at
// log-out. It holds the profile's configuration values, activity log, favourites, short URLs,
// path filters, peers, groups, guest users and IP access list. Every operation holds the
// database's recursive mutex for its whole run and answers its failure value at once while the
// database is closed; an SQL failure never leaves an operation: it is logged at error level on
// the logger "UserManager" and the failure value is returned. Only openDB/initDB throw.
#pragma once

#include <Poco/UUID.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/misc/sqlite_db.h"

namespace Nelvor::Data {
class Activity;
class Group;
class GuestUser;
class IPData;
class PeerID;
}  // namespace Nelvor::Data

namespace Nelvor::DataSync {
class DataSyncStore;
}

namespace Nelvor::Misc {

class ConfigDb : public SqliteDB {
 public:
  // The schema version this code writes and accepts.
  static constexpr int kSchemaVersion = 2;

  ConfigDb();
  ~ConfigDb() override;

  // Builds the XML of one file entry of a favourites listing from (path, list id, entry id,
  // ordering, filter, list-is-not-a-playlist, caller's flag); the empty text leaves the entry
  // out. Without one installed (null restores it), the file listings' getFileEntryXML is used.
  using FileEntryBuilder =
      std::function<std::string(const std::string&, int, int, int, const std::string&, bool, bool)>;
  static void setFileEntryBuilder(FileEntryBuilder builder);

  // Creates the missing tables and upgrades the schema; true only when it ends at version 2.
  bool initDB() override;
  // VERSIONID of the VERSION row and its STATUS and NOTES; 0 when closed, -1 without a row or
  // after an SQL failure.
  int getVersion(std::string& status, std::string& notes);
  bool setVersion(int version, const std::string& status, const std::string& notes);
  int doVersionUpdates();

  // CONFIG: (section, name) -> value.
  bool doesConfigExist(const std::string& key, const std::string& name);
  std::string getConfigValue(const std::string& key, const std::string& name,
                             const std::string& defaultValue);
  void setConfigValue(const std::string& key, const std::string& name, const std::string& value);

  // ACTIVITY: the profile's activity log.
  bool activityAdd(const std::shared_ptr<Data::Activity>& activity);
  bool activityCollectionGet(std::vector<std::shared_ptr<Data::Activity>>& activities);
  // Source -1: every source. A limit below 1: no limit. Newest first.
  std::string activityCollectionGetXML(int source, int start, int limit);
  // Level -1: every level. Rows older than seven whole days are left out.
  std::string activityCollectionGetXMLByLevel(int level, int start, int limit);
  bool activityDelete(int itemId);
  bool activityDeleteAll();

  // FAVORITE_LISTS and FAVORITE_RECORD_DATA.
  bool addFavoriteList(const std::string& name, const std::string& type, int& id);
  bool deleteAllFavoritesInList(int listId);
  bool deleteFavoriteList(int listId);
  bool doesFavoriteExist(int listId, const std::string& path);
  bool doesFavoriteListExist(const std::string& name, int& id);
  std::string getFavoriteListType(int listId);
  // Type "all": every list.
  std::string getFavoriteListsXML(const std::string& type);
  int getFavoriteRecordsCount(int listId);
  std::string getFavoriteRecordsXML(int listId, const std::string& filter, bool ascending,
                                    bool flag);
  bool setFavorite(int listId, const std::string& path, int ordering);
  bool trimFavoriteRecords(int listId, int countToKeep);
  bool unsetFavorite(int listId, const std::string& path);
  bool updateFavoriteList(int listId, const std::string& name);
  bool updateFavoriteOrder(int listId, const std::string& path, int ordering);

  // SHORTURLS.
  bool addShortURL(const std::string& longUrl, const std::string& shortCode,
                   const std::string& createDate, const std::string& accessDate);
  std::string getShortURL(const std::string& longUrl);
  std::string getLongURL(const std::string& shortCode);
  bool updateAccessTime(const std::string& shortCode, const std::string& date);
  bool deleteLongURL(const std::string& longUrl);
  bool deleteShortURL(const std::string& shortCode);
  std::string getShortURLListXML();

  // PATH_FILTERS.
  int addPathFilter(const std::string& filter);
  bool deletePathFilter(int id);
  bool getPathFilters(std::vector<std::pair<int, std::string>>& filters);

  // GROUPTABLE, PEERGROUP and PEER.
  bool groupAdd(const std::shared_ptr<Data::Group>& group);
  std::shared_ptr<Data::Group> groupGet(const std::string& groupId);
  bool groupUpdate(const std::shared_ptr<Data::Group>& group);
  bool groupRemove(const std::shared_ptr<Data::Group>& group);
  void groupCollectionGet(std::vector<std::shared_ptr<Data::Group>>& out);
  void groupCollectionGet(const std::string& peer, std::vector<std::shared_ptr<Data::Group>>& out,
                          bool member);
  std::string getPeerGroupMemberStatus(const Data::PeerID& peer, const Poco::UUID& groupId);
  void getPeerGroupMembership(const Data::PeerID& peer, std::set<std::string>& groupIds);
  bool doesPeerGroupRecordExist(const std::string& peer, const std::string& groupId);
  bool groupDataStoreLoad(const Poco::UUID& groupId, const Poco::UUID& ownPeer,
                          DataSync::DataSyncStore& store);
  bool groupDataStoreSave(DataSync::DataSyncStore& store);
  bool peerAdd(const Data::PeerID& peer, const std::string& email, const std::string& lastOnline,
               const std::string& name, const std::string& location, int gmtOffset);
  bool peerGet(const Data::PeerID& peer, std::string& email, std::string& lastOnline,
               std::string& location, std::string& name, int& gmtOffset);
  bool peerUpdate(const Data::PeerID& peer, const std::string& email, const std::string& lastOnline,
                  const std::string& name, const std::string& location, int gmtOffset);

  // GUESTUSER. User names are stored and looked up cleaned (Util::sanitizeString without
  // escaping). A log-in check: the id of the guest with that name and password (plain when
  // `hashed` is false), or -1; an empty password never matches.
  int getGuestUserId(const std::string& name, const std::string& password, bool hashed);
  // The id of the guest with that name, or -1 (not a log-in check).
  int getGuestUserIdByName(const std::string& name);
  bool doesGuestUserExist(const std::string& name);
  bool doesGuestUserExist(const std::string& name, int id);
  bool doesGuestUserExist(int id);
  int getGuestUserCount();
  std::string getUsersXML();
  bool guestUserAdd(std::shared_ptr<Data::GuestUser>& guest);
  void guestUserCollectionGet(std::vector<std::shared_ptr<Data::GuestUser>>& out);
  std::shared_ptr<Data::GuestUser> guestUserGet(int id);
  bool guestUserRemove(int id);
  bool guestUserUpdate(std::shared_ptr<Data::GuestUser>& guest);

  // IPAUTHLIST.
  bool doesIPAuthRecordExist(const Data::IPData& data);
  bool ipAuthRecordAdd(const Data::IPData& data);
  bool ipAuthRecordDelete(const Data::IPData& data);
  bool ipAuthRecordCollectionGet(std::vector<Data::IPData>& out, const unsigned int& allowDeny);

 private:
  std::string activityXML(const std::string& filter, int start, int limit, bool lastWeekOnly);
};

}  // namespace Nelvor::Misc
