// The API probe plug-in: calls every exported API function once or more and records what each
// gave (see api_probe.h). Built against the public API header and the record classes' headers;
// the host loads it with every symbol bound at load time.
#include "platform/api/testing/api_probe.h"

#include <set>
#include <string>
#include <vector>

#include "platform/api/forwarders.h"
#include "platform/data/activity.h"
#include "platform/data/group.h"
#include "platform/data/guest_user.h"

namespace {

namespace API = Nelvor::API;

// These overloads choose the result's format by its type. A string literal passed straight in
// would pick this one, because a pointer converts to bool before it converts to std::string;
// callers therefore wrap literals in std::string.
std::string text(bool value) { return value ? "1" : "0"; }
// Sizes are cast to int before they get here: a std::size_t converts equally well to bool, int and
// unsigned int, and the call would be ambiguous.
std::string text(int value) { return std::to_string(value); }
// Needed for networkSpeedLimit, whose unsigned result would otherwise fit the bool and int
// overloads equally well.
std::string text(unsigned int value) { return std::to_string(value); }
// Passes strings through, so that both() can take a text as either half.
std::string text(const std::string& value) { return value; }

// Words instead of digits for the group removals, where the second look asks whether the group can
// still be found.
std::string presence(bool present) { return present ? "kept" : "gone"; }

// "<first> <second>": a call's result and what a second look found. The caller makes the call
// in a statement of its own, so that it runs before the second look.
template <typename First, typename Second>
std::string both(First first, const Second& second) {
  // both(true, 2) gives "1 2". An empty second text leaves the blank at the end, as in "1 ", and
  // the host's table counts on that.
  return text(first) + " " + text(second);
}

// Adding comes first because it gives the activity the id that the later deletion needs.
void probeActivities(hx::testing::ApiProbe& p, std::map<std::string, std::string>& r) {
  const bool added = API::ActivityManager::activityAdd(p.activity);
  r["ActivityManager::activityAdd"] = both(added, p.activity->getID());
  std::vector<std::shared_ptr<Nelvor::Data::Activity>> all;
  const bool listed = API::ActivityManager::activityCollectionGet(all);
  r["ActivityManager::activityCollectionGet"] = both(listed, static_cast<int>(all.size()));
  // Asks for up to ten entries from the start of the activity's own source; the host looks for the
  // activity's text in the result, so it must be among them.
  r["ActivityManager::activityCollectionGetXML"] =
      API::ActivityManager::activityCollectionGetXML(p.activity->getSource(), 0, 10);
  r["ActivityManager::activityDelete"] =
      text(API::ActivityManager::activityDelete(p.activity->getID()));
  // Runs after the single deletion to clear whatever else the log holds, such as entries made by
  // the log-in.
  r["ActivityManager::activityDeleteAll"] = text(API::ActivityManager::activityDeleteAll());
}

void probeConfig(std::map<std::string, std::string>& r) {
  API::ConfigManager::setConfigValue("PROBE", "colour", "teal");
  // A function without a result still gets an entry, because the host compares the set of names
  // called with its own list.
  r["ConfigManager::setConfigValue"] = "";
  r["ConfigManager::doesConfigExist"] =
      text(API::ConfigManager::doesConfigExist("PROBE", "colour"));
  // The default differs from the stored value, so a failed lookup would show as "none".
  r["ConfigManager::getConfigValue"] =
      API::ConfigManager::getConfigValue("PROBE", "colour", "none");
}

// Both calls get the same arguments, since the host checks that the two requests differ in the
// HTML flag alone.
void probeEmail(std::map<std::string, std::string>& r) {
  // Starts with a recognisable text, so the recorded result shows whether a successful call
  // touched it.
  std::string error = "stale";
  const bool plain = API::EmailManager::sendEmail("Probe", "friend@example.com", "Probe & co",
                                                  "A body", "back@example.com", error);
  r["EmailManager::sendEmail"] = both(plain, error);
  // Set again so that the second result cannot carry over a text left by the first call.
  error = "stale";
  const bool html = API::EmailManager::sendHTMLEmail("Probe", "friend@example.com", "Probe & co",
                                                     "A body", "back@example.com", error);
  r["EmailManager::sendHTMLEmail"] = both(html, error);
}

// Builds one list, fills and empties it in two ways, then deletes it. The steps depend on each
// other through the list id that addFavoriteList writes.
void probeFavorites(std::map<std::string, std::string>& r) {
  namespace F = API::FavoriteManager;
  const std::string path = "C:\\Music\\probe.mp3";
  int id = -1;
  const bool added = F::addFavoriteList("probe list", "1", id);
  r["FavoriteManager::addFavoriteList"] = both(added, id);
  r["FavoriteManager::setFavorite"] = text(F::setFavorite(id, path, 1));
  r["FavoriteManager::doesFavoriteExist"] = text(F::doesFavoriteExist(id, path));
  // Starts at -1, so that "same id" needs the lookup to have written the id itself.
  int found = -1;
  const bool exists = F::doesFavoriteListExist("probe list", found);
  r["FavoriteManager::doesFavoriteListExist"] =
      both(exists, std::string(found == id ? "same id" : "other id"));
  r["FavoriteManager::getFavoriteRecordsCount"] = text(F::getFavoriteRecordsCount(id));
  const bool unset = F::unsetFavorite(id, path);
  // The list held one favourite, so a count of 0 shows that the removal took effect: "1 0".
  r["FavoriteManager::unsetFavorite"] = both(unset, F::getFavoriteRecordsCount(id));
  // Puts the favourite back, because the removal above left the list empty and deleting all its
  // entries would prove nothing.
  F::setFavorite(id, path, 1);
  const bool emptied = F::deleteAllFavoritesInList(id);
  r["FavoriteManager::deleteAllFavoritesInList"] = both(emptied, F::getFavoriteRecordsCount(id));
  const bool deleted = F::deleteFavoriteList(id);
  r["FavoriteManager::deleteFavoriteList"] =
      both(deleted, F::doesFavoriteListExist("probe list", found));
}

std::string groupCount(const std::vector<std::shared_ptr<Nelvor::Data::Group>>& groups) {
  return text(static_cast<int>(groups.size()));
}

// Works on two groups so that each of the two remove functions has one of its own to delete. The
// own peer joins both and the stranger neither.
void probeGroups(hx::testing::ApiProbe& p, std::map<std::string, std::string>& r) {
  namespace G = API::GroupManager;
  // Taken before the groups are added; the same ids are used to find and remove them later.
  const Poco::UUID id = p.group->getGroupID();
  const Poco::UUID otherId = p.otherGroup->getGroupID();
  const bool first = G::groupAdd(p.group, "O");
  // The first group is already added in its own statement, so "1 1" means that both additions
  // succeeded.
  r["GroupManager::groupAdd"] = both(first, G::groupAdd(p.otherGroup, "O"));
  std::shared_ptr<Nelvor::Data::Group> got = G::groupGet(id);
  r["GroupManager::groupGet"] = got ? got->getGroupName() : "null";
  std::vector<std::shared_ptr<Nelvor::Data::Group>> groups;
  G::groupCollectionGet(groups);
  r["GroupManager::groupCollectionGet(vector)"] = groupCount(groups);
  // Emptied before each further query, so the count belongs to that call and not to what was left
  // in the vector.
  groups.clear();
  G::groupCollectionGet(p.ownPeer, groups);
  r["GroupManager::groupCollectionGet(PeerID,vector)"] = groupCount(groups);
  groups.clear();
  G::groupCollectionPeerNotPartOfGet(p.strangerPeer, groups);
  r["GroupManager::groupCollectionPeerNotPartOfGet"] = groupCount(groups);
  // Expected to be the "O" that was passed to groupAdd above.
  r["GroupManager::getPeerGroupMemberStatus"] = G::getPeerGroupMemberStatus(p.ownPeer, id);
  std::set<std::string> membership;
  G::getPeerGroupMembership(p.ownPeer, membership);
  // Gives "2 has" when the own peer is in two groups and the first is one of them; without it the
  // text would stop after the number.
  r["GroupManager::getPeerGroupMembership"] =
      text(static_cast<int>(membership.size())) + (membership.count(id.toString()) ? " has" : "");
  // The own peer's two ids must go first, or they would be counted as the stranger's.
  membership.clear();
  const bool joined = G::addPeerToGroup(p.strangerPeer, p.group, "O");
  G::getPeerGroupMembership(p.strangerPeer, membership);
  r["GroupManager::addPeerToGroup"] = both(joined, static_cast<int>(membership.size()));
  // Changes a copy, so the new description can be read back only if groupUpdate carried it to the
  // manager; altering p.group might show through a shared object.
  auto renamed = std::make_shared<Nelvor::Data::Group>(*p.group);
  renamed->setDescription("renamed by the probe");
  const bool updated = G::groupUpdate(renamed);
  r["GroupManager::groupUpdate"] = both(updated, G::groupGet(id)->getDescription());
  const bool removed = G::groupMgrGroupRemove(id);
  r["GroupManager::groupMgrGroupRemove"] = both(removed, presence(G::groupGet(id) != nullptr));
  const bool otherRemoved = G::groupRemove(otherId);
  r["GroupManager::groupRemove"] = both(otherRemoved, presence(G::groupGet(otherId) != nullptr));
}

// The guest is found by name and by id, renamed and removed in that order; the removal comes last
// because the other calls need the account.
void probeGuests(hx::testing::ApiProbe& p, std::map<std::string, std::string>& r) {
  namespace U = API::GuestUserManager;
  const std::string name = p.guest->getUserName();
  r["GuestUserManager::guestUserAdd"] = text(U::guestUserAdd(p.guest));
  // Read after the addition, which is when the guest has its id.
  const int id = p.guest->getUserID();
  r["GuestUserManager::doesGuestUserExist(string)"] = text(U::doesGuestUserExist(name));
  const bool byOther = U::doesGuestUserExist(name, id);
  // With the guest's own id the name counts as free, with id + 1 as taken, hence "0 1".
  r["GuestUserManager::doesGuestUserExist(string,int)"] =
      both(byOther, U::doesGuestUserExist(name, id + 1));
  r["GuestUserManager::doesGuestUserExist(int)"] = text(U::doesGuestUserExist(id));
  // Compared with the id instead of recorded, so the text does not depend on which number the
  // manager gave.
  const bool typed = U::getGuestUserID(name, p.guestPassword) == id;
  // getPassword gives the stored digest here. Offered as if typed, it is hashed again and no
  // longer matches, so the second half is -1.
  r["GuestUserManager::getGuestUserID(string,string)"] =
      both(typed, U::getGuestUserID(name, p.guest->getPassword()));
  r["GuestUserManager::getGuestUserID(string)"] = text(U::getGuestUserID(name) == id);
  r["GuestUserManager::getUsersXML"] = U::getUsersXML();
  std::vector<std::shared_ptr<Nelvor::Data::GuestUser>> all;
  U::guestUserCollectionGet(all);
  r["GuestUserManager::guestUserCollectionGet"] = text(static_cast<int>(all.size()));
  std::shared_ptr<Nelvor::Data::GuestUser> got = U::guestUserGet(id);
  r["GuestUserManager::guestUserGet"] = got ? got->getUserName() : "null";
  // Same id, new name: "carol" becomes "carol2", and the lookup by the new name shows that the
  // update arrived.
  auto renamed = std::make_shared<Nelvor::Data::GuestUser>(id, name + "2", "");
  const bool updated = U::guestUserUpdate(renamed);
  r["GuestUserManager::guestUserUpdate"] = both(updated, U::doesGuestUserExist(name + "2"));
  const bool removed = U::guestUserRemove(id);
  r["GuestUserManager::guestUserRemove"] = both(removed, U::doesGuestUserExist(id));
}

// Most setters run just before their getters, so each getter's text shows what the setter left
// behind.
void probeNetwork(hx::testing::ApiProbe& p, std::map<std::string, std::string>& r) {
  namespace N = API::NetworkManager;
  // The API header declares the enum without its values, so the level is given as a number. The
  // cast is valid because the enum's underlying type is fixed as int.
  N::HTTPAccess(static_cast<Nelvor::Defs::HTTPAccessLevel>(10));
  r["NetworkManager::HTTPAccess(level)"] = "";
  r["NetworkManager::HTTPAccess()"] = text(static_cast<int>(N::HTTPAccess()));
  N::UPnPActive(true);
  r["NetworkManager::UPnPActive(bool)"] = "";
  r["NetworkManager::UPnPActive()"] = text(N::UPnPActive());
  N::UPnPEnable(true);
  r["NetworkManager::UPnPEnable(bool)"] = "";
  r["NetworkManager::UPnPEnable()"] = text(N::UPnPEnable());
  N::addAppExRecord("probe", "host.example", 8181);
  r["NetworkManager::addAppExRecord"] = "";
  std::string host;
  int port = 0;
  const bool found = N::getAppExRecord("probe", host, port);
  // Joins both outputs into one text, "host.example:8181", so host and port are checked together
  // with the result.
  r["NetworkManager::getAppExRecord"] = both(found, host + ":" + text(port));
  N::removeAppExRecord("probe");
  // The same lookup after the removal; it must now fail and give "0".
  r["NetworkManager::removeAppExRecord"] = text(N::getAppExRecord("probe", host, port));
  N::updateCachedPrivateIP();
  r["NetworkManager::updateCachedPrivateIP"] = "";
  // Depends on the machine, so the host compares it with the manager's own cached address and not
  // with a fixed text.
  r["NetworkManager::getCachedPrivateIP"] = N::getCachedPrivateIP();
  N::updateCachedPublicIP("203.0.113.7");
  r["NetworkManager::updateCachedPublicIP"] = "";
  r["NetworkManager::getCachedPublicIP"] = N::getCachedPublicIP();
  // The record must cover p.blockedAddress: the address is expected to be blocked while the record
  // exists and free once it is removed.
  r["NetworkManager::ipAuthRecordAdd"] = text(N::ipAuthRecordAdd(p.blockRecord));
  std::vector<Nelvor::Data::IPData> records;
  const bool got = N::ipAuthRecordsGet(records, 0);
  r["NetworkManager::ipAuthRecordsGet"] = both(got, static_cast<int>(records.size()));
  r["NetworkManager::isIPBlocked"] = text(N::isIPBlocked(p.blockedAddress));
  const bool removed = N::ipAuthRecordRemove(p.blockRecord);
  r["NetworkManager::ipAuthRecordRemove"] = both(removed, N::isIPBlocked(p.blockedAddress));
  r["NetworkManager::isOnline"] = text(N::isOnline());
  // Writes back the value just read, which calls the setter without switching the network on or
  // off.
  N::networkEnable(N::networkEnable());
  r["NetworkManager::networkEnable(bool)"] = "";
  r["NetworkManager::networkEnable()"] = text(N::networkEnable());
  N::networkSpeedLimit(512u);
  r["NetworkManager::networkSpeedLimit(unsigned)"] = "";
  r["NetworkManager::networkSpeedLimit()"] = text(N::networkSpeedLimit());
  N::relayActive(true);
  r["NetworkManager::relayActive(bool)"] = "";
  r["NetworkManager::relayActive()"] = text(N::relayActive());
  // Set before relayEnable and read after it; this order is what shows that switching the relay on
  // keeps the address.
  N::relayAddressIP("198.51.100.9");
  r["NetworkManager::relayAddressIP(string)"] = "";
  N::relayEnable(true);
  r["NetworkManager::relayEnable(bool)"] = "";
  r["NetworkManager::relayEnable()"] = text(N::relayEnable());
  r["NetworkManager::relayAddressIP()"] = N::relayAddressIP();
  N::relayExpiry("2031-01-01");
  r["NetworkManager::relayExpiry(string)"] = "";
  r["NetworkManager::relayExpiry()"] = N::relayExpiry();
  N::relayIsHTTPS(true);
  r["NetworkManager::relayIsHTTPS(bool)"] = "";
  r["NetworkManager::relayIsHTTPS()"] = text(N::relayIsHTTPS());
  N::relayStatus("connected");
  r["NetworkManager::relayStatus(string)"] = "";
  r["NetworkManager::relayStatus()"] = N::relayStatus();
}

void probePathFilters(std::map<std::string, std::string>& r) {
  namespace PF = API::PathFilterManager;
  const int id = PF::pathFilterAdd("\\.probe$");
  // Both failure values, -1 and 0, give "0" here.
  r["PathFilterManager::pathFilterAdd"] = text(id > 0);
  // The filter \.probe$ is expected as \\.probe$, without a "|" because the profile has no other
  // filter.
  r["PathFilterManager::pathFilterRegex"] = PF::pathFilterRegex();
  const bool removed = PF::pathFilterRemove(id);
  // With its one filter gone the expression is empty, which leaves "1 " with the blank at the end.
  r["PathFilterManager::pathFilterRemove"] = both(removed, PF::pathFilterRegex());
}

// Reads the settings first and calls the setters last.
void probeProfile(hx::testing::ApiProbe& p, std::map<std::string, std::string>& r) {
  namespace PM = API::ProfileManager;
  r["ProfileManager::allowConnectionsFromAllIPs"] = text(PM::allowConnectionsFromAllIPs());
  r["ProfileManager::allowNetwork"] = text(PM::allowNetwork());
  r["ProfileManager::allowRemoteAdmin"] = text(PM::allowRemoteAdmin());
  r["ProfileManager::allowedWebServerAccess"] = PM::allowedWebServerAccess();
  const std::string query = PM::generateURLAuth(p.urlValue);
  r["ProfileManager::generateURLAuth"] = query;
  // "ts=<token>&tu=<value>&th=<digest>"
  const std::string token = query.substr(3, query.find("&tu=") - 3);
  // For "ts=12&tu=v&th=ab", "&tu=" is at 5, so the token is the 2 characters from 3, "12"; "&th="
  // is at 10, so the digest starts at 14, "ab". Searching from the end finds the last "&th=", even
  // if the value contains one too.
  const std::string digest = query.substr(query.rfind("&th=") + 4);
  const bool vouched = PM::isURLAuthOK(p.urlValue, token, digest);
  // The same token and digest with an "x" added to the value must be refused, giving "1 0".
  r["ProfileManager::isURLAuthOK"] =
      both(vouched, PM::isURLAuthOK(p.urlValue + "x", token, digest));
  std::string securityToken;
  // The host asks the manager for the token of this same text, so the two literals must stay
  // equal.
  const bool tokenMade = PM::getSecurityToken("probe input", securityToken);
  r["ProfileManager::getSecurityToken"] = both(tokenMade, securityToken);
  // The host reads the matching values from the manager after the whole run, so the setters
  // further down must not affect those recorded from here on.
  r["ProfileManager::getAppRoot"] = PM::getAppRoot();
  r["ProfileManager::getDateFormat"] = PM::getDateFormat();
  r["ProfileManager::getDateTimeFormat"] = PM::getDateTimeFormat();
  r["ProfileManager::getDisplayName"] = PM::getDisplayName();
  r["ProfileManager::getDomain"] = PM::getDomain();
  r["ProfileManager::getErrorLogRoot"] = PM::getErrorLogRoot();
  r["ProfileManager::getHTTPPort"] = text(PM::getHTTPPort());
  r["ProfileManager::getHTTPProxyEnabled"] = text(PM::getHTTPProxyEnabled());
  r["ProfileManager::getHTTPProxyHost"] = PM::getHTTPProxyHost();
  r["ProfileManager::getHTTPProxyPort"] = text(PM::getHTTPProxyPort());
  r["ProfileManager::getLogDir"] = PM::getLogDir();
  r["ProfileManager::getNumProfiles"] = text(PM::getNumProfiles());
  r["ProfileManager::getPeerID"] = PM::getPeerID().toString();
  r["ProfileManager::getProfile"] = PM::getProfile();
  r["ProfileManager::getProfileEmail"] = PM::getProfileEmail();
  r["ProfileManager::getProfileRootDir"] = PM::getProfileRootDir();
  r["ProfileManager::getUDPPort"] = text(PM::getUDPPort());
  r["ProfileManager::isProfileLoggedIn"] = text(PM::isProfileLoggedIn());
  r["ProfileManager::needsUserAttention"] = text(PM::needsUserAttention());
  PM::setNelvorSyncDir(p.syncDir);
  r["ProfileManager::setNelvorSyncDir"] = "";
  r["ProfileManager::getNelvorSyncDir"] = PM::getNelvorSyncDir();
  PM::setProfileUserDataDir(p.userDataDir);
  r["ProfileManager::setProfileUserDataDir"] = "";
  r["ProfileManager::getProfileUserDataDir"] = PM::getProfileUserDataDir();
  // Asked after a folder has been chosen, so the answer must be "0".
  r["ProfileManager::isDefaultProfileUserDataDir"] = text(PM::isDefaultProfileUserDataDir());
  PM::showNotifications(false);
  r["ProfileManager::showNotifications(bool)"] = "";
  r["ProfileManager::showNotifications()"] = text(PM::showNotifications());
  PM::showUIOnLaunch(false);
  r["ProfileManager::showUIOnLaunch(bool)"] = "";
  r["ProfileManager::showUIOnLaunch()"] = text(PM::showUIOnLaunch());
  // Called once: the host expects a count of one file and a total of 4096.
  PM::updateFilesServed(4096);
  r["ProfileManager::updateFilesServed"] = "";
}

}  // namespace

// C linkage keeps the name unmangled, so the host can find it with dlsym, and default visibility
// keeps it exported from the module.
extern "C" __attribute__((visibility("default"))) void hxApiProbeRun(hx::testing::ApiProbe& probe) {
  // A reference to the host's map: the probes write straight into it, and the host reads it after
  // this returns.
  auto& r = probe.results;
  probeActivities(probe, r);
  probeConfig(r);
  probeEmail(r);
  probeFavorites(r);
  probeGroups(probe, r);
  probeGuests(probe, r);
  // The duration differs from run to run, so just its sign is recorded.
  r["Misc::getUptime"] = text(API::Misc::getUptime().totalMicroseconds() >= 0);
  probeNetwork(probe, r);
  probePathFilters(r);
  probeProfile(probe, r);
}
