// system/user_manager.h: the user manager, owner of the profile and its per-profile managers.
//
// There is one, reached through Nelvor::UserManager(). Its constructor makes and owns the
// profile manager, the network manager, the update manager, the managers in front of the profile
// database (configuration values, activity log, groups, guests, favourites, path filters), the
// e-mail manager and the form token that settings-changing requests must carry back. It registers
// itself as the profile session through which those managers find the logged-in profile, and
// the profile manager's peer id as the process's own peer identity; the destructor withdraws
// both.
//
// The profile manager runs the log-in and log-out hooks of this class under its own lock.
// Thread-safety: the accessors may be called from any thread; the managers handed out have
// their own rules.
#pragma once

#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <memory>
#include <string>

namespace Nelvor::Data {
class ActivityManager;
class ConfigManager;
class EmailManager;
class FavoriteRecordManager;
class GroupManager;
class GuestUserManager;
class NetworkManager;
class ProfileManager;
}  // namespace Nelvor::Data

namespace Nelvor::Misc {
class ConfigDb;
}

namespace Nelvor::Patch {
class UpdateManager;
}

namespace Nelvor::Util {
class Clock;
class RotatingToken;
}  // namespace Nelvor::Util

namespace Nelvor::System {

class PathFilterManager;

class UserManager {
 public:
  UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;
  virtual ~UserManager();

  // The profile manager's database object: never null, open only while a profile is logged in.
  Misc::ConfigDb* getConfigDB();
  // Time since this object was made.
  Poco::Timespan getUptime();

  // Run by the profile manager after a profile's database is opened, before the log-in event.
  void onProfileLogin();
  // Run at log-out: writes the statistics, announces the log-out and gives its listeners a
  // second before the profile's plug-ins go.
  void onProfileLogout();

  // Refreshes the profile's news from the feed at the setting "RSSURL", at most once in 120
  // hours; false only when the feed could not be fetched. Blocks for the fetch.
  bool updateRSSNews();
  // Writes one line into the logged-in profile's activity log.
  void addActivity(int level, int source, const std::string& text);

  Data::ProfileManager* getProfileManager() { return profileManager.get(); }
  Data::NetworkManager* getNetworkManager() { return networkManager.get(); }
  Patch::UpdateManager* getUpdateManager() { return updateManager.get(); }
  Data::ConfigManager* getConfigManager() { return configManager.get(); }
  Data::EmailManager* getEmailManager() { return emailManager.get(); }
  Data::ActivityManager* getActivityManager() { return activityManager.get(); }
  Data::GroupManager* getGroupManager() { return groupManager.get(); }
  Data::GuestUserManager* getGuestUserManager() { return guestUserManager.get(); }
  Data::FavoriteRecordManager* getFavoriteRecordManager() { return favoriteRecordManager.get(); }
  PathFilterManager* getPathFilterManager() { return pathFilterManager.get(); }
  Util::RotatingToken* getFormToken() { return formToken.get(); }

 private:
  class Session;

  std::unique_ptr<Data::ActivityManager> activityManager;
  std::unique_ptr<Data::ConfigManager> configManager;
  std::unique_ptr<Data::EmailManager> emailManager;
  std::unique_ptr<Data::ProfileManager> profileManager;
  std::unique_ptr<Data::NetworkManager> networkManager;
  std::unique_ptr<Patch::UpdateManager> updateManager;
  std::unique_ptr<Data::GroupManager> groupManager;
  std::unique_ptr<Data::GuestUserManager> guestUserManager;
  std::unique_ptr<Data::FavoriteRecordManager> favoriteRecordManager;
  std::unique_ptr<PathFilterManager> pathFilterManager;
  std::shared_ptr<const Util::Clock> clock;  // the clock of the uptime
  Poco::Timestamp startTime;
  std::unique_ptr<Util::RotatingToken> formToken;
  std::unique_ptr<Session> session;
};

}  // namespace Nelvor::System
