// data/favorite_record_manager.h: the profile's favourite lists, playlists and recent paths.
//
// The entry point of the web front end's favourite operations and of plug-ins. Operations that
// change or list answer their empty result when no profile is logged in. Stateless; any thread.
#pragma once

#include <string>

namespace Nelvor::Data {

class FavoriteRecordManager {
 public:
  // The list that records recently used paths, and how many entries it keeps.
  static constexpr const char* kRecentList = "Recent";
  static constexpr int kRecentKept = 20;

  FavoriteRecordManager() = default;
  ~FavoriteRecordManager() = default;
  FavoriteRecordManager& operator=(const FavoriteRecordManager&) { return *this; }

  bool addFavoriteList(const std::string& name, const std::string& type, int& id);
  bool deleteAllFavoritesInList(int listId);
  bool deleteFavoriteList(int listId);
  bool doesFavoriteExist(int listId, const std::string& path);
  bool doesFavoriteListExist(const std::string& name, int& id);
  bool setFavorite(int listId, const std::string& path, int ordering);
  bool unsetFavorite(int listId, const std::string& path);
  bool updateFavoriteList(int listId, const std::string& name);
  bool updateFavoriteOrder(int listId, const std::string& path, int ordering);
  // No log-in test: a closed database answers "" and 0.
  std::string getFavoriteListType(int listId);
  int getFavoriteRecordsCount(int listId);
  std::string getFavoriteListsXML(const std::string& type);
  std::string getFavoriteRecordsXML(int listId, const std::string& filter, bool flag);
  // The entries of the list with that name, newest first; "<entries></entries>" when it is
  // missing or no profile is logged in.
  std::string getFavoriteRecordsXML(const std::string& name, const std::string& filter);
  bool clearFavorites(const std::string& name);
  // Records a recently used path at the end of "Recent", keeping the 20 newest. Paths of
  // stream segments (".ts", ".m3u8") are not recorded. Throws the text
  // "Error, cannot add favorites" (a const char*) when "Recent" can neither be found nor made.
  bool addRecent(const std::string& path);
};

}  // namespace Nelvor::Data
