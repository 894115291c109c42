/*
 * Checks that calls on the flat API reach the managers behind the one user manager and bring their
 * answers back unchanged. Two tests call the functions directly, one with a profile logged in and
 * one without. Where HX_API_PROBE is defined, a third loads a plug-in module, hands it a probe
 * object with the inputs, lets it write one result text per function into a map, and matches that
 * map against a table. The tests work on state reached through a global accessor, so the fixture
 * clears the sync folder and logs out after each of them.
 */
#include "platform/api/forwarders.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#ifdef HX_API_PROBE
#include <dlfcn.h>

#include "platform/testing/account_service.h"
#endif

#include "platform/api/testing/api_probe.h"
#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/group.h"
#include "platform/data/guest_user.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"
#include "platform/util/checksums.h"

namespace Nelvor::API {
namespace {

// gtest builds a new fixture object for each test and calls TearDown before destroying it, so the
// clean-up below still runs while session_ is alive.
class ForwardersTest : public hx::testing::AppRootFixture {
 protected:
  // The order matters: the sync folder is cleared while the test's profile, if any, is still
  // logged in, then the profile is logged out, and the base class cleans up last.
  void TearDown() override {
    Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
    pm->setNelvorSyncDir("");
    if (pm->isProfileLoggedIn()) pm->logoutProfile();
    AppRootFixture::TearDown();
  }

  // Makes the profile and logs it in under the same name and password. A failed log-in is reported
  // with EXPECT because gtest's ASSERT macros need a function returning void; the caller therefore
  // goes on and gets the manager even then.
  Data::ProfileManager* logIn(const std::string& name) {
    makeProfile(name, "k3y");
    Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
    std::string message;
    EXPECT_TRUE(pm->loginProfile(name, "k3y", root_, false, message)) << message;
    return pm;
  }

  System::testing::SingletonSession session_;
};

TEST_F(ForwardersTest, ReachTheLoggedInProfileThroughTheUserManager) {
  // logIn() is not used here: it makes the profile and logs it in at one go, which leaves no
  // moment to put filters into the profile's database in between.
  makeProfile("fwd", "k3y");
  withProfileDb("fwd", "k3y", [](Nelvor::Misc::ConfigDb& db) {
    db.addPathFilter("C:\\private");
    db.addPathFilter("\\.bak$");
  });
  Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(pm->loginProfile("fwd", "k3y", root_, false, message)) << message;
  pm->setNelvorSyncDir("C:\\Sync");
  EXPECT_EQ(ProfileManager::getNelvorSyncDir(), "C:\\Sync");
  // Equality alone would also hold if both sides were empty, hence the separate check that the
  // root is not.
  EXPECT_EQ(ProfileManager::getAppRoot(), pm->getAppRoot());
  EXPECT_FALSE(ProfileManager::getAppRoot().empty());
  EXPECT_EQ(ProfileManager::getProfileUserDataDir(), pm->getProfileUserDataDir());
  // The stored filters C:\private and \.bak$ come back in the order they were added, joined by "|"
  // and with each backslash doubled: C:\\private|\\.bak$. The literal here doubles them once more
  // for C++.
  EXPECT_EQ(PathFilterManager::pathFilterRegex(), "C:\\\\private|\\\\.bak$");
}

// The values below are the managers' own answers for the logged-out state, which the API must hand
// on without turning them into an error. No test step logs a profile in before them.
TEST_F(ForwardersTest, WithoutAProfileTheManagersOwnAnswersComeThrough) {
  EXPECT_FALSE(ProfileManager::isProfileLoggedIn());
  EXPECT_EQ(GuestUserManager::getGuestUserID("carol", "pw"), -1);
  EXPECT_EQ(GuestUserManager::getUsersXML(), "<users></users>");
  EXPECT_FALSE(NetworkManager::relayEnable());
  // 0 stands for "no profile logged in"; a failed add with a profile would give -1, so the two
  // cases stay distinguishable through the API.
  EXPECT_EQ(PathFilterManager::pathFilterAdd("x"), 0);
  EXPECT_EQ(GroupManager::groupGet(Poco::UUID::null()), nullptr);
  // Not even the group manager is asked.
  EXPECT_TRUE(GroupManager::addPeerToGroup(Data::PeerID(), nullptr, ""));
}

#ifdef HX_API_PROBE  // built where plug-in modules are (not in the Windows build yet)
// The probe plug-in is loaded with every symbol bound at load time: a function missing from the
// library, or exported under another signature, stops the load. It then calls each function and
// the results are compared with what the managers hold.
TEST_F(ForwardersTest, APluginBindsToAndCallsEveryFunction) {
  // The probe needs a logged-in profile: without one generateURLAuth gives an empty query, which
  // the probe could not take apart.
  Data::ProfileManager* pm = logIn("fwd");
  // Set before the probe runs because the table expects allowConnectionsFromAllIPs to read 1. The
  // table also expects isIPBlocked to be 1 with this value in place, so the probe's block record
  // has to count in spite of it.
  Nelvor::UserManager()->getConfigManager()->setConfigValue("PROFILE", "IPAllowAll", "1");
  hx::testing::FakeAccountService accounts;
  accounts.install();
  // One prepared reply has to serve both the plain and the HTML message, since the table expects
  // success from both.
  accounts.reply("sendemail",
                 hx::testing::FakeAccountService::Reply::envelope("sendemail", 1, "Email Sent"));

  // RTLD_LOCAL keeps the module's own symbols out of the lookups of libraries loaded later; the
  // entry point is fetched by name through the handle instead.
  void* module = dlopen(HX_API_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // dlsym gives an untyped address and the entry has C linkage, so nothing checks the cast:
  // ApiProbeRun must be changed together with the probe's entry function.
  auto run = reinterpret_cast<hx::testing::ApiProbeRun>(dlsym(module, hx::testing::kApiProbeEntry));
  ASSERT_NE(run, nullptr) << dlerror();

  // The fields set here are the inputs that depend on this log-in or on record classes. The probe
  // also reads others, such as urlValue, syncDir and blockRecord, which keep the values the object
  // starts with.
  hx::testing::ApiProbe probe;
  probe.activity = std::make_shared<Data::Activity>(Data::Activity::LEVEL_INFO,
                                                    Data::Activity::SOURCE_APPLICATION, "probed");
  probe.group =
      std::make_shared<Data::Group>("Friends", "first", nullptr, Data::Group::GROUP_TYPE_ROOT);
  probe.otherGroup =
      std::make_shared<Data::Group>("Family", "second", nullptr, Data::Group::GROUP_TYPE_SHARED);
  // Password and digest must belong together: the probe logs the guest in with the typed text and
  // then tries the digest itself, which has to fail.
  probe.guestPassword = "guest pw";
  probe.guest = std::make_shared<Data::GuestUser>("carol", Util::getSHA1Hash("guest pw"));
  probe.ownPeer = pm->getPeerID();
  // A peer that is put in no group, so both groups count as ones it is not part of and its
  // membership set must stay empty.
  probe.strangerPeer = Data::PeerID("stranger@example.org");
  run(probe);
  // The module can go now: the results are strings in a map that belongs to the probe object on
  // this side.
  dlclose(module);

  // Asked from the manager directly for comparison with the API's token. The input must be the
  // same text that the probe uses, "probe input".
  std::string ownSecurityToken;
  ASSERT_TRUE(pm->getSecurityToken("probe input", ownSecurityToken));
  // Read after the run, because the activity gets its id when it is added.
  const std::string activityId = std::to_string(probe.activity->getID());
  // Keyed by function name, with the parameter types added where overloads share it. An empty text
  // stands for a call without a result, and "a b" for a result followed by what a second look
  // found. Entries built from pm or the network manager are evaluated here, after the run, so they
  // fit only values that the probe leaves as they are by the time it ends. A std::map keeps one
  // entry per key, so a repeated name would drop a row.
  const std::map<std::string, std::string> expected = {
      {"ActivityManager::activityAdd", "1 " + activityId},
      {"ConfigManager::setConfigValue", ""},
      // A success leaves the error text as it was.
      {"EmailManager::sendEmail", "1 stale"},
      {"EmailManager::sendHTMLEmail", "1 stale"},
      {"ConfigManager::doesConfigExist", "1"},
      {"ConfigManager::getConfigValue", "teal"},
      {"FavoriteManager::setFavorite", "1"},
      {"FavoriteManager::doesFavoriteExist", "1"},
      {"FavoriteManager::doesFavoriteListExist", "1 same id"},
      {"FavoriteManager::getFavoriteRecordsCount", "1"},
      {"FavoriteManager::unsetFavorite", "1 0"},
      {"FavoriteManager::deleteAllFavoritesInList", "1 0"},
      {"FavoriteManager::deleteFavoriteList", "1 0"},
      {"GroupManager::groupAdd", "1 1"},
      {"GroupManager::groupGet", "Friends"},
      {"GroupManager::groupCollectionGet(vector)", "2"},
      {"GroupManager::groupCollectionGet(PeerID,vector)", "2"},
      {"GroupManager::groupCollectionPeerNotPartOfGet", "2"},
      {"GroupManager::getPeerGroupMemberStatus", "O"},
      {"GroupManager::getPeerGroupMembership", "2 has"},
      // True, and the stranger joined nothing.
      {"GroupManager::addPeerToGroup", "1 0"},
      {"GroupManager::groupUpdate", "1 renamed by the probe"},
      // Both remove the group.
      {"GroupManager::groupMgrGroupRemove", "1 gone"},
      {"GroupManager::groupRemove", "1 gone"},
      {"GuestUserManager::guestUserAdd", "1"},
      {"GuestUserManager::doesGuestUserExist(string)", "1"},
      {"GuestUserManager::doesGuestUserExist(string,int)", "0 1"},
      {"GuestUserManager::doesGuestUserExist(int)", "1"},
      // The typed password matches; the stored digest, hashed once more, does not.
      {"GuestUserManager::getGuestUserID(string,string)", "1 -1"},
      {"GuestUserManager::getGuestUserID(string)", "1"},
      {"GuestUserManager::getUsersXML", "<users><user><userid>" +
                                            std::to_string(probe.guest->getUserID()) +
                                            "</userid><username>carol</username></user></users>"},
      {"GuestUserManager::guestUserCollectionGet", "1"},
      {"GuestUserManager::guestUserGet", "carol"},
      {"GuestUserManager::guestUserUpdate", "1 1"},
      {"GuestUserManager::guestUserRemove", "1 0"},
      {"Misc::getUptime", "1"},
      {"NetworkManager::HTTPAccess(level)", ""},
      {"NetworkManager::HTTPAccess()", "10"},
      {"NetworkManager::UPnPActive(bool)", ""},
      {"NetworkManager::UPnPActive()", "1"},
      {"NetworkManager::UPnPEnable(bool)", ""},
      {"NetworkManager::UPnPEnable()", "1"},
      {"NetworkManager::addAppExRecord", ""},
      {"NetworkManager::getAppExRecord", "1 host.example:8181"},
      {"NetworkManager::removeAppExRecord", "0"},
      {"NetworkManager::updateCachedPrivateIP", ""},
      {"NetworkManager::getCachedPrivateIP",
       Nelvor::UserManager()->getNetworkManager()->getCachedPrivateIP()},
      {"NetworkManager::updateCachedPublicIP", ""},
      {"NetworkManager::getCachedPublicIP", "203.0.113.7"},
      {"NetworkManager::ipAuthRecordAdd", "1"},
      {"NetworkManager::ipAuthRecordsGet", "1 1"},
      {"NetworkManager::isIPBlocked", "1"},
      {"NetworkManager::ipAuthRecordRemove", "1 0"},
      {"NetworkManager::isOnline",
       Nelvor::UserManager()->getNetworkManager()->isOnline() ? "1" : "0"},
      {"NetworkManager::networkEnable(bool)", ""},
      {"NetworkManager::networkEnable()",
       Nelvor::UserManager()->getNetworkManager()->networkEnable() ? "1" : "0"},
      {"NetworkManager::networkSpeedLimit(unsigned)", ""},
      {"NetworkManager::networkSpeedLimit()", "512"},
      {"NetworkManager::relayActive(bool)", ""},
      {"NetworkManager::relayActive()", "1"},
      {"NetworkManager::relayAddressIP(string)", ""},
      {"NetworkManager::relayEnable(bool)", ""},
      {"NetworkManager::relayEnable()", "1"},
      // Switching the relay on through the API keeps the relay address.
      {"NetworkManager::relayAddressIP()", "198.51.100.9"},
      {"NetworkManager::relayExpiry(string)", ""},
      {"NetworkManager::relayExpiry()", "2031-01-01"},
      {"NetworkManager::relayIsHTTPS(bool)", ""},
      {"NetworkManager::relayIsHTTPS()", "1"},
      {"NetworkManager::relayStatus(string)", ""},
      {"NetworkManager::relayStatus()", "connected"},
      {"PathFilterManager::pathFilterAdd", "1"},
      {"PathFilterManager::pathFilterRegex", "\\\\.probe$"},
      {"PathFilterManager::pathFilterRemove", "1 "},
      {"ProfileManager::allowConnectionsFromAllIPs", "1"},
      {"ProfileManager::allowNetwork", pm->allowNetwork() ? "1" : "0"},
      {"ProfileManager::allowRemoteAdmin", pm->allowRemoteAdmin() ? "1" : "0"},
      {"ProfileManager::allowedWebServerAccess", pm->allowedWebServerAccess()},
      // The query vouches for its own value and no other.
      {"ProfileManager::isURLAuthOK", "1 0"},
      {"ProfileManager::getSecurityToken", "1 " + ownSecurityToken},
      {"ProfileManager::getAppRoot", pm->getAppRoot()},
      {"ProfileManager::getDateFormat", pm->getDateFormat()},
      {"ProfileManager::getDateTimeFormat", pm->getDateTimeFormat()},
      {"ProfileManager::getDisplayName", pm->getDisplayName()},
      {"ProfileManager::getDomain", pm->getDomain()},
      {"ProfileManager::getErrorLogRoot", pm->getErrorLogRoot()},
      {"ProfileManager::getHTTPPort", std::to_string(pm->getHTTPPort())},
      {"ProfileManager::getHTTPProxyEnabled", pm->getHTTPProxyEnabled() ? "1" : "0"},
      {"ProfileManager::getHTTPProxyHost", pm->getHTTPProxyHost()},
      {"ProfileManager::getHTTPProxyPort", std::to_string(pm->getHTTPProxyPort())},
      {"ProfileManager::getLogDir", pm->getLogDir()},
      {"ProfileManager::getNumProfiles", std::to_string(pm->getNumProfiles())},
      {"ProfileManager::getPeerID", pm->getPeerID().toString()},
      {"ProfileManager::getProfile", "fwd"},
      {"ProfileManager::getProfileEmail", "fwd@mail.example"},
      {"ProfileManager::getProfileRootDir", pm->getProfileRootDir()},
      {"ProfileManager::getUDPPort", std::to_string(pm->getUDPPort())},
      {"ProfileManager::isProfileLoggedIn", "1"},
      {"ProfileManager::needsUserAttention", "0"},
      {"ProfileManager::setNelvorSyncDir", ""},
      {"ProfileManager::getNelvorSyncDir", "C:\\ProbeSync"},
      {"ProfileManager::setProfileUserDataDir", ""},
      {"ProfileManager::getProfileUserDataDir", "C:\\ProbeData"},
      {"ProfileManager::isDefaultProfileUserDataDir", "0"},
      {"ProfileManager::showNotifications(bool)", ""},
      {"ProfileManager::showNotifications()", "0"},
      {"ProfileManager::showUIOnLaunch(bool)", ""},
      {"ProfileManager::showUIOnLaunch()", "0"},
      {"ProfileManager::updateFilesServed", ""},
  };
  // Results that depend on what the log-in itself recorded, checked below.
  const std::set<std::string> checkedApart = {
      "ActivityManager::activityCollectionGet", "ActivityManager::activityCollectionGetXML",
      "ActivityManager::activityDelete",        "ActivityManager::activityDeleteAll",
      "FavoriteManager::addFavoriteList",       "ProfileManager::generateURLAuth"};

  // Comparing the names as sets catches both a probe call without a row and a row without a call.
  std::set<std::string> called;
  for (const auto& [name, result] : probe.results) called.insert(name);
  std::set<std::string> listed = checkedApart;
  for (const auto& [name, result] : expected) listed.insert(name);
  EXPECT_EQ(called, listed);
  // 108 rows in the table plus the 6 checked apart. The number catches a name dropped from both
  // the probe and the lists, which would leave the sets equal. A new API function needs a probe
  // call, a row and a higher number here.
  EXPECT_EQ(called.size(), 114u);
  for (const auto& [name, want] : expected) {
    auto it = probe.results.find(name);
    // A missing name was already reported by the set comparison, so it is skipped here instead of
    // failing twice.
    if (it != probe.results.end()) {
      EXPECT_EQ(it->second, want) << name;
    }
  }

  // The table's activityAdd row takes its id from this same object, so it cannot show that an id
  // was assigned; this check does.
  EXPECT_NE(probe.activity->getID(), 0);
  // The count after the "1 " is left open. A missing entry would be created empty by operator[]
  // and fail the comparison, since substr(0, 2) of an empty string is valid.
  EXPECT_EQ(probe.results["ActivityManager::activityCollectionGet"].substr(0, 2), "1 ");
  EXPECT_NE(probe.results["ActivityManager::activityCollectionGetXML"].find("probed"),
            std::string::npos);
  EXPECT_EQ(probe.results["ActivityManager::activityDelete"], "1");
  EXPECT_EQ(probe.results["ActivityManager::activityDeleteAll"], "1");
  std::vector<std::shared_ptr<Data::Activity>> left;
  // Asked from the manager itself, so that the deletion is confirmed without going through the API
  // again.
  Nelvor::UserManager()->getActivityManager()->activityCollectionGet(left);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(probe.results["FavoriteManager::addFavoriteList"].substr(0, 2), "1 ");
  const std::string query = probe.results["ProfileManager::generateURLAuth"];
  EXPECT_EQ(query.substr(0, 3), "ts=");
  // The value has to appear in the query exactly as it was given, between the token and the
  // digest.
  EXPECT_NE(query.find("&tu=" + probe.urlValue + "&th="), std::string::npos) << query;

  // The two e-mail functions differ only in the HTML flag.
  const auto mails = accounts.requests("sendemail");
  // Stops the test here if the count is wrong, because the next lines index both messages.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].field("ishtml"), "0");
  EXPECT_EQ(mails[1].field("ishtml"), "1");
  // Takes the map by value, so removing the flag leaves the recorded request whole for the field
  // count below.
  auto withoutFlag = [](std::map<std::string, std::string> fields) {
    fields.erase("ishtml");
    return fields;
  };
  EXPECT_EQ(withoutFlag(mails[0].fields), withoutFlag(mails[1].fields));
  // Nine fields including "ishtml", so the comparison above covered the other eight.
  EXPECT_EQ(mails[0].fields.size(), 9u);

  // What the setters left in the managers.
  EXPECT_EQ(pm->getFilesServed(), 1u);
  // One call of updateFilesServed with 4096 in the probe gives one file and 4096 bytes; a second
  // call there would break both numbers.
  EXPECT_EQ(pm->getFilesServedSize(), 4096u);
  // The empty default cannot be mistaken for the stored "teal".
  EXPECT_EQ(Nelvor::UserManager()->getConfigManager()->getConfigValue("PROBE", "colour", ""),
            "teal");
}

#endif  // HX_API_PROBE

}  // namespace
}  // namespace Nelvor::API
