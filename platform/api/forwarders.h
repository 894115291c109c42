// api/forwarders.h: the plug-in API, the flat functions through which plug-ins, the host program
// and the library's own helpers reach the one user manager's managers (Nelvor::UserManager()).
//
// This is the library's public header for plug-ins: every function below is exported from the
// library under its qualified name, so a plug-in built against this header binds to it by name
// when it is loaded.
//
// Each function takes the manager named by its namespace from the user manager and calls the
// operation of the same name with its own arguments, returning that operation's result
// unchanged. The few that do something else say so. None adds a check of its own (no log-in
// test, no locking): what the manager does when no profile is logged in is what the caller gets,
// and the manager's exceptions pass through. Every function runs on the calling thread; any
// locking is the manager's.
#pragma once

#include <Poco/Net/IPAddress.h>
#include <Poco/Timespan.h>
#include <Poco/UUID.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/data/ip_data.h"
#include "platform/data/peer_id.h"

#if defined(_WIN32)
// The Windows library exports every symbol of its own code.
#define NELVOR_API_EXPORT
#else
#define NELVOR_API_EXPORT __attribute__((visibility("default")))
#endif

namespace Nelvor::Defs {
enum HTTPAccessLevel : int;
}  // namespace Nelvor::Defs

namespace Nelvor::Data {
class Activity;
class Group;
class GuestUser;
}  // namespace Nelvor::Data

namespace Nelvor::API {

// The logged-in profile's activity log.
namespace ActivityManager {
NELVOR_API_EXPORT bool activityAdd(std::shared_ptr<Data::Activity>& activity);
NELVOR_API_EXPORT bool activityCollectionGet(std::vector<std::shared_ptr<Data::Activity>>& out);
NELVOR_API_EXPORT std::string activityCollectionGetXML(int source, int start, int limit);
NELVOR_API_EXPORT bool activityDelete(int itemId);
NELVOR_API_EXPORT bool activityDeleteAll();
}  // namespace ActivityManager

// The logged-in profile's CONFIG values.
namespace ConfigManager {
NELVOR_API_EXPORT bool doesConfigExist(const std::string& key, const std::string& name);
NELVOR_API_EXPORT std::string getConfigValue(const std::string& key, const std::string& name,
                                             const std::string& defaultValue);
NELVOR_API_EXPORT void setConfigValue(const std::string& key, const std::string& name,
                                      const std::string& value);
}  // namespace ConfigManager

// E-mail through the account service (at most 20 messages a day per process). The texts are the
// sender's name, the recipient's address, the subject, the body and the reply-to address (may be
// empty); `error` receives the reason of a failure.
namespace EmailManager {
// A plain-text message.
NELVOR_API_EXPORT bool sendEmail(const std::string& fromName, const std::string& toEmail,
                                 const std::string& subject, const std::string& body,
                                 const std::string& replyTo, std::string& error);
// The same as an HTML message.
NELVOR_API_EXPORT bool sendHTMLEmail(const std::string& fromName, const std::string& toEmail,
                                     const std::string& subject, const std::string& body,
                                     const std::string& replyTo, std::string& error);
}  // namespace EmailManager

// Favourite lists and playlists of the logged-in profile.
namespace FavoriteManager {
NELVOR_API_EXPORT bool addFavoriteList(const std::string& name, const std::string& type, int& id);
NELVOR_API_EXPORT bool deleteAllFavoritesInList(int listId);
NELVOR_API_EXPORT bool deleteFavoriteList(int listId);
NELVOR_API_EXPORT bool doesFavoriteExist(int listId, const std::string& path);
NELVOR_API_EXPORT bool doesFavoriteListExist(const std::string& name, int& id);
NELVOR_API_EXPORT int getFavoriteRecordsCount(int listId);
NELVOR_API_EXPORT bool setFavorite(int listId, const std::string& path, int ordering);
NELVOR_API_EXPORT bool unsetFavorite(int listId, const std::string& path);
}  // namespace FavoriteManager

// Groups of the logged-in profile and their members.
namespace GroupManager {
// Does nothing and returns true, whatever it is given.
NELVOR_API_EXPORT bool addPeerToGroup(const Data::PeerID& peer,
                                      const std::shared_ptr<Data::Group>& group,
                                      const std::string& memberStatus);
NELVOR_API_EXPORT std::string getPeerGroupMemberStatus(const Data::PeerID& peer,
                                                       const Poco::UUID& groupId);
NELVOR_API_EXPORT void getPeerGroupMembership(const Data::PeerID& peer,
                                              std::set<std::string>& groupIds);
NELVOR_API_EXPORT bool groupAdd(const std::shared_ptr<Data::Group>& group,
                                const std::string& memberStatus);
NELVOR_API_EXPORT void groupCollectionGet(std::vector<std::shared_ptr<Data::Group>>& out);
NELVOR_API_EXPORT void groupCollectionGet(const Data::PeerID& peer,
                                          std::vector<std::shared_ptr<Data::Group>>& out);
NELVOR_API_EXPORT void groupCollectionPeerNotPartOfGet(
    const Data::PeerID& peer, std::vector<std::shared_ptr<Data::Group>>& out);
NELVOR_API_EXPORT std::shared_ptr<Data::Group> groupGet(const Poco::UUID& groupId);
// The group manager's groupRemove, as groupRemove.
NELVOR_API_EXPORT bool groupMgrGroupRemove(const Poco::UUID& groupId);
NELVOR_API_EXPORT bool groupRemove(const Poco::UUID& groupId);
NELVOR_API_EXPORT bool groupUpdate(std::shared_ptr<Data::Group> group);
}  // namespace GroupManager

// Guest accounts of the logged-in profile.
namespace GuestUserManager {
NELVOR_API_EXPORT bool doesGuestUserExist(const std::string& name);
// True when a guest other than `id` has the name.
NELVOR_API_EXPORT bool doesGuestUserExist(const std::string& name, int id);
NELVOR_API_EXPORT bool doesGuestUserExist(int id);
// The id of the guest with that name whose password's SHA-1 hex is the stored digest; the
// password is the one the guest typed, not a digest.
NELVOR_API_EXPORT int getGuestUserID(const std::string& name, const std::string& password);
NELVOR_API_EXPORT int getGuestUserID(const std::string& name);
NELVOR_API_EXPORT std::string getUsersXML();
NELVOR_API_EXPORT bool guestUserAdd(std::shared_ptr<Data::GuestUser>& guest);
NELVOR_API_EXPORT void guestUserCollectionGet(std::vector<std::shared_ptr<Data::GuestUser>>& out);
NELVOR_API_EXPORT std::shared_ptr<Data::GuestUser> guestUserGet(int id);
NELVOR_API_EXPORT bool guestUserRemove(int id);
NELVOR_API_EXPORT bool guestUserUpdate(std::shared_ptr<Data::GuestUser>& guest);
}  // namespace GuestUserManager

// The user manager itself.
namespace Misc {
// The time since the user manager was made.
NELVOR_API_EXPORT Poco::Timespan getUptime();
}  // namespace Misc

// The network switches, addresses, IP lists and shared host records.
namespace NetworkManager {
NELVOR_API_EXPORT Defs::HTTPAccessLevel HTTPAccess();
NELVOR_API_EXPORT void HTTPAccess(Defs::HTTPAccessLevel level);
NELVOR_API_EXPORT bool UPnPActive();
NELVOR_API_EXPORT void UPnPActive(bool active);
NELVOR_API_EXPORT bool UPnPEnable();
NELVOR_API_EXPORT void UPnPEnable(bool enable);
NELVOR_API_EXPORT void addAppExRecord(const std::string& name, const std::string& host, int port);
NELVOR_API_EXPORT bool getAppExRecord(const std::string& name, std::string& host, int& port);
NELVOR_API_EXPORT void removeAppExRecord(const std::string& name);
NELVOR_API_EXPORT std::string getCachedPrivateIP();
// A copy of the cached public address.
NELVOR_API_EXPORT std::string getCachedPublicIP();
NELVOR_API_EXPORT void updateCachedPrivateIP();
NELVOR_API_EXPORT void updateCachedPublicIP(const std::string& address);
NELVOR_API_EXPORT bool ipAuthRecordAdd(const Data::IPData& record);
NELVOR_API_EXPORT bool ipAuthRecordRemove(const Data::IPData& record);
NELVOR_API_EXPORT bool ipAuthRecordsGet(std::vector<Data::IPData>& records, unsigned int allowDeny);
NELVOR_API_EXPORT bool isIPBlocked(const Poco::Net::IPAddress& address);
NELVOR_API_EXPORT bool isOnline();
NELVOR_API_EXPORT bool networkEnable();
NELVOR_API_EXPORT void networkEnable(bool enable);
NELVOR_API_EXPORT unsigned int networkSpeedLimit();
NELVOR_API_EXPORT void networkSpeedLimit(unsigned int limit);
NELVOR_API_EXPORT bool relayActive();
NELVOR_API_EXPORT void relayActive(bool active);
NELVOR_API_EXPORT std::string relayAddressIP();
NELVOR_API_EXPORT void relayAddressIP(const std::string& address);
NELVOR_API_EXPORT bool relayEnable();
// Sets the relay switch; the relay address is kept.
NELVOR_API_EXPORT void relayEnable(bool enable);
NELVOR_API_EXPORT std::string relayExpiry();
NELVOR_API_EXPORT void relayExpiry(const std::string& expiry);
NELVOR_API_EXPORT bool relayIsHTTPS();
NELVOR_API_EXPORT void relayIsHTTPS(bool https);
NELVOR_API_EXPORT std::string relayStatus();
NELVOR_API_EXPORT void relayStatus(const std::string& status);
}  // namespace NetworkManager

// The logged-in profile's path filters.
namespace PathFilterManager {
// The new filter's id (-1 on failure, 0 when no profile is logged in).
NELVOR_API_EXPORT int pathFilterAdd(const std::string& filter);
// The logged-in profile's path filters joined by "|" (backslashes doubled); empty when none.
NELVOR_API_EXPORT std::string pathFilterRegex();
NELVOR_API_EXPORT bool pathFilterRemove(int id);
}  // namespace PathFilterManager

// The profiles, the logged-in profile and the settings read through the profile manager.
namespace ProfileManager {
NELVOR_API_EXPORT bool allowConnectionsFromAllIPs();
NELVOR_API_EXPORT bool allowNetwork();
NELVOR_API_EXPORT bool allowRemoteAdmin();
NELVOR_API_EXPORT std::string allowedWebServerAccess();
// The query "ts=...&tu=...&th=..." that vouches for the value; "" when nobody is logged in.
NELVOR_API_EXPORT std::string generateURLAuth(const std::string& value);
// The setting "AppRoot".
NELVOR_API_EXPORT std::string getAppRoot();
NELVOR_API_EXPORT std::string getDateFormat();
NELVOR_API_EXPORT std::string getDateTimeFormat();
NELVOR_API_EXPORT std::string getDisplayName();
NELVOR_API_EXPORT std::string getDomain();
NELVOR_API_EXPORT std::string getErrorLogRoot();
NELVOR_API_EXPORT int getHTTPPort();
NELVOR_API_EXPORT bool getHTTPProxyEnabled();
NELVOR_API_EXPORT std::string getHTTPProxyHost();
NELVOR_API_EXPORT int getHTTPProxyPort();
NELVOR_API_EXPORT std::string getLogDir();
NELVOR_API_EXPORT int getNumProfiles();
NELVOR_API_EXPORT Data::PeerID getPeerID();
NELVOR_API_EXPORT std::string getProfile();
NELVOR_API_EXPORT std::string getProfileEmail();
NELVOR_API_EXPORT std::string getProfileRootDir();
// The profile's user data folder: the chosen one, else the profile folder's "\userdata".
NELVOR_API_EXPORT std::string getProfileUserDataDir();
// The same token as the profile manager's own call for the same input; false, the output
// untouched, when nobody is logged in or the input is empty.
NELVOR_API_EXPORT bool getSecurityToken(const std::string& input, std::string& token);
// The logged-in profile's sync folder (empty when none is set).
NELVOR_API_EXPORT std::string getNelvorSyncDir();
NELVOR_API_EXPORT int getUDPPort();
NELVOR_API_EXPORT bool isDefaultProfileUserDataDir();
// The profile manager's logged-in flag.
NELVOR_API_EXPORT bool isProfileLoggedIn();
// Whether the three parts of a query made by generateURLAuth still hold.
NELVOR_API_EXPORT bool isURLAuthOK(const std::string& value, const std::string& token,
                                   const std::string& digest);
NELVOR_API_EXPORT bool needsUserAttention();
NELVOR_API_EXPORT void setProfileUserDataDir(const std::string& folder);
NELVOR_API_EXPORT void setNelvorSyncDir(const std::string& folder);
NELVOR_API_EXPORT bool showNotifications();
NELVOR_API_EXPORT void showNotifications(bool show);
NELVOR_API_EXPORT bool showUIOnLaunch();
NELVOR_API_EXPORT void showUIOnLaunch(bool show);
NELVOR_API_EXPORT void updateFilesServed(std::uint64_t size);
}  // namespace ProfileManager

}  // namespace Nelvor::API
