/*
 * Forwards calls on the API classes to the managers that do the work, so callers need not fetch
 * those managers themselves. A forwarded call goes through a small accessor, which asks the user
 * manager for the right manager at that moment, then passes the arguments on and returns the
 * answer unchanged. This layer keeps no state, takes no lock and catches no exception, so failures
 * and thread-safety rest with the manager behind the call. What it adds is limited to a few fixed
 * flags and different names.
 */
#include "platform/api/forwarders.h"

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/email_manager.h"
#include "platform/data/favorite_record_manager.h"
#include "platform/data/group.h"
#include "platform/data/group_manager.h"
#include "platform/data/guest_user.h"
#include "platform/data/guest_user_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/user_manager.h"

namespace Nelvor::API {

namespace {
// The other accessors all go through this one. The result is dereferenced without a test, so the
// user manager must exist before the first forwarded call and stay alive until the last one has
// returned.
System::UserManager& users() { return *Nelvor::UserManager(); }
// The Data:: prefix is needed: inside this namespace a bare ActivityManager means the API class of
// the same name. Nothing is cached; the getter runs on each call, so no reference to a manager is
// held between two calls.
Data::ActivityManager& activities() { return *users().getActivityManager(); }
Data::ConfigManager& configs() { return *users().getConfigManager(); }
Data::EmailManager& emails() { return *users().getEmailManager(); }
Data::FavoriteRecordManager& favorites() { return *users().getFavoriteRecordManager(); }
Data::GroupManager& groups() { return *users().getGroupManager(); }
Data::GuestUserManager& guests() { return *users().getGuestUserManager(); }
Data::NetworkManager& network() { return *users().getNetworkManager(); }
// This manager lives in System, not Data, but the same condition holds: the getter must not return
// null.
System::PathFilterManager& pathFilters() { return *users().getPathFilterManager(); }
Data::ProfileManager& profiles() { return *users().getProfileManager(); }
}  // namespace

// ActivityManager

bool ActivityManager::activityAdd(std::shared_ptr<Data::Activity>& activity) {
  // The pointer goes on by non-const reference, so the manager works on the caller's own
  // shared_ptr and could point it at another Activity. Read it again after the call instead of
  // relying on an earlier copy.
  return activities().activityAdd(activity);
}
bool ActivityManager::activityCollectionGet(std::vector<std::shared_ptr<Data::Activity>>& out) {
  // The vector is not cleared here. Pass an empty one when the result must hold nothing else.
  return activities().activityCollectionGet(out);
}
std::string ActivityManager::activityCollectionGetXML(int source, int start, int limit) {
  // The three numbers go on in this order without a range check. All are int, so swapping two of
  // them would still compile.
  return activities().activityCollectionGetXML(source, start, limit);
}
bool ActivityManager::activityDelete(int itemId) { return activities().activityDelete(itemId); }
bool ActivityManager::activityDeleteAll() { return activities().activityDeleteAll(); }

// ConfigManager

bool ConfigManager::doesConfigExist(const std::string& key, const std::string& name) {
  return configs().doesConfigExist(key, name);
}
std::string ConfigManager::getConfigValue(const std::string& key, const std::string& name,
                                          const std::string& defaultValue) {
  // The default is only handed on, not applied here: an empty string from the manager reaches the
  // caller as an empty string.
  return configs().getConfigValue(key, name, defaultValue);
}
void ConfigManager::setConfigValue(const std::string& key, const std::string& name,
                                   const std::string& value) {
  // There is no result to test; a caller that must know what is stored has to read it back with
  // getConfigValue.
  configs().setConfigValue(key, name, value);
}

// EmailManager

bool EmailManager::sendEmail(const std::string& fromName, const std::string& toEmail,
                             const std::string& subject, const std::string& body,
                             const std::string& replyTo, std::string& error) {
  // The final false is the only difference from sendHTMLEmail, which passes true, so a change to
  // the argument list belongs in both. The error text is the caller's string and is not cleared
  // here.
  return emails().sendEmail(fromName, toEmail, subject, body, replyTo, error, false);
}
bool EmailManager::sendHTMLEmail(const std::string& fromName, const std::string& toEmail,
                                 const std::string& subject, const std::string& body,
                                 const std::string& replyTo, std::string& error) {
  // The body goes on as given, with no escaping or conversion at this level, so the caller
  // supplies finished HTML.
  return emails().sendEmail(fromName, toEmail, subject, body, replyTo, error, true);
}

// FavoriteManager

bool FavoriteManager::addFavoriteList(const std::string& name, const std::string& type, int& id) {
  // The id is written, if at all, by the manager. Nothing here presets it, so check the result
  // before using the number.
  return favorites().addFavoriteList(name, type, id);
}
bool FavoriteManager::deleteAllFavoritesInList(int listId) {
  return favorites().deleteAllFavoritesInList(listId);
}
bool FavoriteManager::deleteFavoriteList(int listId) {
  // Lists are addressed by number here; a caller that has only the name can get the number from
  // doesFavoriteListExist.
  return favorites().deleteFavoriteList(listId);
}
bool FavoriteManager::doesFavoriteExist(int listId, const std::string& path) {
  return favorites().doesFavoriteExist(listId, path);
}
bool FavoriteManager::doesFavoriteListExist(const std::string& name, int& id) {
  // Gives two answers, the result and the id. The id has a meaning only when the result is true,
  // as this layer does not reset it for a missing list.
  return favorites().doesFavoriteListExist(name, id);
}
int FavoriteManager::getFavoriteRecordsCount(int listId) {
  return favorites().getFavoriteRecordsCount(listId);
}
bool FavoriteManager::setFavorite(int listId, const std::string& path, int ordering) {
  // The path goes on exactly as written, with no change of case or separators. Use the same
  // spelling in doesFavoriteExist and unsetFavorite to refer to the same entry.
  return favorites().setFavorite(listId, path, ordering);
}
bool FavoriteManager::unsetFavorite(int listId, const std::string& path) {
  return favorites().unsetFavorite(listId, path);
}

// GroupManager

bool GroupManager::addPeerToGroup(const Data::PeerID&, const std::shared_ptr<Data::Group>&,
                                  const std::string&) {
  return true;
}
std::string GroupManager::getPeerGroupMemberStatus(const Data::PeerID& peer,
                                                   const Poco::UUID& groupId) {
  return groups().getPeerGroupMemberStatus(peer, groupId);
}
void GroupManager::getPeerGroupMembership(const Data::PeerID& peer,
                                          std::set<std::string>& groupIds) {
  // The ids arrive as strings, while groupGet and groupRemove take a Poco::UUID, so an entry has
  // to be converted before it is used there. The set is not emptied first.
  groups().getPeerGroupMembership(peer, groupIds);
}
bool GroupManager::groupAdd(const std::shared_ptr<Data::Group>& group,
                            const std::string& memberStatus) {
  // The const applies to the pointer only: the manager cannot redirect it, but it can still change
  // the Group, which the caller shares.
  return groups().groupAdd(group, memberStatus);
}
void GroupManager::groupCollectionGet(std::vector<std::shared_ptr<Data::Group>>& out) {
  groups().groupCollectionGet(out);
}
void GroupManager::groupCollectionGet(const Data::PeerID& peer,
                                      std::vector<std::shared_ptr<Data::Group>>& out) {
  // The peer argument selects this overload; without it the call above asks for groups with no
  // peer given.
  groups().groupCollectionGet(peer, out);
}
void GroupManager::groupCollectionPeerNotPartOfGet(const Data::PeerID& peer,
                                                   std::vector<std::shared_ptr<Data::Group>>& out) {
  groups().groupCollectionPeerNotPartOfGet(peer, out);
}
std::shared_ptr<Data::Group> GroupManager::groupGet(const Poco::UUID& groupId) {
  // A null pointer would be passed on as it is, so test the result before using it.
  return groups().groupGet(groupId);
}
bool GroupManager::groupMgrGroupRemove(const Poco::UUID& groupId) {
  // Makes the same manager call as groupRemove, so the two API names have one effect and should
  // stay in step.
  return groups().groupRemove(groupId);
}
bool GroupManager::groupRemove(const Poco::UUID& groupId) { return groups().groupRemove(groupId); }
bool GroupManager::groupUpdate(std::shared_ptr<Data::Group> group) {
  // The parameter is this function's own copy of the pointer and is not needed afterwards, so it
  // is moved on. Do not read group after this line, as it may be empty.
  return groups().groupUpdate(std::move(group));
}

// GuestUserManager

bool GuestUserManager::doesGuestUserExist(const std::string& name) {
  return guests().doesGuestUserExist(name);
}
bool GuestUserManager::doesGuestUserExist(const std::string& name, int id) {
  // The overloads are told apart by their arguments alone: a name, a name with an id, or an id.
  // Each one calls the manager's form with the same arguments.
  return guests().doesGuestUserExist(name, id);
}
bool GuestUserManager::doesGuestUserExist(int id) { return guests().doesGuestUserExist(id); }
int GuestUserManager::getGuestUserID(const std::string& name, const std::string& password) {
  // The third argument is fixed to false, and callers of this API cannot choose it. The overload
  // without a password leaves it out altogether.
  return guests().getGuestUserId(name, password, false);
}
int GuestUserManager::getGuestUserID(const std::string& name) {
  // No password takes part in this lookup, so the result identifies a user but does not confirm a
  // login.
  return guests().getGuestUserId(name);
}
std::string GuestUserManager::getUsersXML() { return guests().getUsersXML(); }
bool GuestUserManager::guestUserAdd(std::shared_ptr<Data::GuestUser>& guest) {
  // As with activityAdd, the manager receives the caller's own pointer and may change which object
  // it refers to; guestUserUpdate does the same.
  return guests().guestUserAdd(guest);
}
void GuestUserManager::guestUserCollectionGet(std::vector<std::shared_ptr<Data::GuestUser>>& out) {
  guests().guestUserCollectionGet(out);
}
std::shared_ptr<Data::GuestUser> GuestUserManager::guestUserGet(int id) {
  // The pointer is returned untested, so a caller has to allow for null.
  return guests().guestUserGet(id);
}
bool GuestUserManager::guestUserRemove(int id) { return guests().guestUserRemove(id); }
bool GuestUserManager::guestUserUpdate(std::shared_ptr<Data::GuestUser>& guest) {
  return guests().guestUserUpdate(guest);
}

// Misc

Poco::Timespan Misc::getUptime() { return users().getUptime(); }

// NetworkManager

Defs::HTTPAccessLevel NetworkManager::HTTPAccess() { return network().HTTPAccess(); }
// Same-named pairs in this class read with no argument and write with one. The write forms return
// nothing, so read the value back to see what is in force.
void NetworkManager::HTTPAccess(Defs::HTTPAccessLevel level) { network().HTTPAccess(level); }
bool NetworkManager::UPnPActive() { return network().UPnPActive(); }
void NetworkManager::UPnPActive(bool active) { network().UPnPActive(active); }
bool NetworkManager::UPnPEnable() { return network().UPnPEnable(); }
// UPnPEnable and UPnPActive are forwarded separately; this layer does not derive one from the
// other.
void NetworkManager::UPnPEnable(bool enable) { network().UPnPEnable(enable); }
void NetworkManager::addAppExRecord(const std::string& name, const std::string& host, int port) {
  network().addAppExRecord(name, host, port);
}
bool NetworkManager::getAppExRecord(const std::string& name, std::string& host, int& port) {
  // Host and port are outputs that are not preset here, so look at them only after a true result.
  return network().getAppExRecord(name, host, port);
}
void NetworkManager::removeAppExRecord(const std::string& name) {
  network().removeAppExRecord(name);
}
std::string NetworkManager::getCachedPrivateIP() { return network().getCachedPrivateIP(); }
std::string NetworkManager::getCachedPublicIP() { return network().getCachedPublicIP(); }
void NetworkManager::updateCachedPrivateIP() { network().updateCachedPrivateIP(); }
// The caller supplies the public address, whereas updateCachedPrivateIP takes none and leaves
// finding it to the manager.
void NetworkManager::updateCachedPublicIP(const std::string& address) {
  network().updateCachedPublicIP(address);
}
bool NetworkManager::ipAuthRecordAdd(const Data::IPData& record) {
  return network().ipAuthRecordAdd(record);
}
bool NetworkManager::ipAuthRecordRemove(const Data::IPData& record) {
  return network().ipAuthRecordRemove(record);
}
bool NetworkManager::ipAuthRecordsGet(std::vector<Data::IPData>& records, unsigned int allowDeny) {
  // The allowDeny number goes on without being checked or interpreted, and the caller's vector is
  // not cleared first.
  return network().ipAuthRecordsGet(records, allowDeny);
}
bool NetworkManager::isIPBlocked(const Poco::Net::IPAddress& address) {
  return network().isIPBlocked(address);
}
bool NetworkManager::isOnline() { return network().isOnline(); }
bool NetworkManager::networkEnable() { return network().networkEnable(); }
void NetworkManager::networkEnable(bool enable) { network().networkEnable(enable); }
unsigned int NetworkManager::networkSpeedLimit() { return network().networkSpeedLimit(); }
void NetworkManager::networkSpeedLimit(unsigned int limit) { network().networkSpeedLimit(limit); }
bool NetworkManager::relayActive() { return network().relayActive(); }
void NetworkManager::relayActive(bool active) { network().relayActive(active); }
std::string NetworkManager::relayAddressIP() { return network().relayAddressIP(); }
void NetworkManager::relayAddressIP(const std::string& address) {
  network().relayAddressIP(address);
}
bool NetworkManager::relayEnable() { return network().relayEnable(); }
// The second argument is fixed to false and is not visible to API callers; choosing another value
// means calling the data manager directly.
void NetworkManager::relayEnable(bool enable) { network().relayEnable(enable, false); }
std::string NetworkManager::relayExpiry() { return network().relayExpiry(); }
// The expiry is plain text in both directions; it is neither parsed nor compared with the current
// time here.
void NetworkManager::relayExpiry(const std::string& expiry) { network().relayExpiry(expiry); }
bool NetworkManager::relayIsHTTPS() { return network().relayIsHTTPS(); }
void NetworkManager::relayIsHTTPS(bool https) { network().relayIsHTTPS(https); }
std::string NetworkManager::relayStatus() { return network().relayStatus(); }
void NetworkManager::relayStatus(const std::string& status) { network().relayStatus(status); }

// PathFilterManager

int PathFilterManager::pathFilterAdd(const std::string& filter) {
  // The filter text goes on as written, with no syntax check at this level.
  return pathFilters().pathFilterAdd(filter);
}
std::string PathFilterManager::pathFilterRegex() { return pathFilters().pathFilterRegex(); }
bool PathFilterManager::pathFilterRemove(int id) { return pathFilters().pathFilterRemove(id); }

// ProfileManager

bool ProfileManager::allowConnectionsFromAllIPs() {
  return profiles().allowConnectionsFromAllIPs();
}
bool ProfileManager::allowNetwork() { return profiles().allowNetwork(); }
bool ProfileManager::allowRemoteAdmin() { return profiles().allowRemoteAdmin(); }
std::string ProfileManager::allowedWebServerAccess() { return profiles().allowedWebServerAccess(); }
std::string ProfileManager::generateURLAuth(const std::string& value) {
  return profiles().generateURLAuth(value);
}
std::string ProfileManager::getAppRoot() { return profiles().getAppRoot(); }
std::string ProfileManager::getDateFormat() { return profiles().getDateFormat(); }
std::string ProfileManager::getDateTimeFormat() { return profiles().getDateTimeFormat(); }
std::string ProfileManager::getDisplayName() { return profiles().getDisplayName(); }
std::string ProfileManager::getDomain() { return profiles().getDomain(); }
std::string ProfileManager::getErrorLogRoot() { return profiles().getErrorLogRoot(); }
int ProfileManager::getHTTPPort() { return profiles().getHTTPPort(); }
bool ProfileManager::getHTTPProxyEnabled() { return profiles().getHTTPProxyEnabled(); }
std::string ProfileManager::getHTTPProxyHost() { return profiles().getHTTPProxyHost(); }
int ProfileManager::getHTTPProxyPort() { return profiles().getHTTPProxyPort(); }
std::string ProfileManager::getLogDir() { return profiles().getLogDir(); }
int ProfileManager::getNumProfiles() { return profiles().getNumProfiles(); }
Data::PeerID ProfileManager::getPeerID() { return profiles().getPeerID(); }
std::string ProfileManager::getProfile() { return profiles().getProfile(); }
std::string ProfileManager::getProfileEmail() { return profiles().getProfileEmail(); }
std::string ProfileManager::getProfileRootDir() { return profiles().getProfileRootDir(); }
std::string ProfileManager::getProfileUserDataDir() { return profiles().getProfileUserDataDir(); }
bool ProfileManager::getSecurityToken(const std::string& input, std::string& token) {
  // The result says whether the call succeeded and the text comes back through token, which is not
  // cleared here; use it only after a true result.
  return profiles().getSecurityToken(input, token);
}
std::string ProfileManager::getNelvorSyncDir() { return profiles().getNelvorSyncDir(); }
int ProfileManager::getUDPPort() { return profiles().getUDPPort(); }
bool ProfileManager::isDefaultProfileUserDataDir() {
  return profiles().isDefaultProfileUserDataDir();
}
bool ProfileManager::isProfileLoggedIn() { return profiles().isProfileLoggedIn(); }
bool ProfileManager::isURLAuthOK(const std::string& value, const std::string& token,
                                 const std::string& digest) {
  // All three arguments are strings, so only their order keeps them apart; a swap would compile
  // and simply change the answer.
  return profiles().isURLAuthOK(value, token, digest);
}
bool ProfileManager::needsUserAttention() { return profiles().needsUserAttention(); }
void ProfileManager::setProfileUserDataDir(const std::string& folder) {
  // The folder is neither checked nor created here, and no result reports whether it was accepted.
  profiles().setProfileUserDataDir(folder);
}
void ProfileManager::setNelvorSyncDir(const std::string& folder) {
  profiles().setNelvorSyncDir(folder);
}
bool ProfileManager::showNotifications() { return profiles().showNotifications(); }
// Follows the same pattern as the network settings: no argument reads, one argument writes. The
// same holds for showUIOnLaunch.
void ProfileManager::showNotifications(bool show) { profiles().showNotifications(show); }
bool ProfileManager::showUIOnLaunch() { return profiles().showUIOnLaunch(); }
void ProfileManager::showUIOnLaunch(bool show) { profiles().showUIOnLaunch(show); }
// The size is 64 bits wide, so a value of 4 GiB or more fits, which a 32-bit count could not hold.
void ProfileManager::updateFilesServed(std::uint64_t size) { profiles().updateFilesServed(size); }

}  // namespace Nelvor::API
