// The whole road of a profile through a user manager: listing, automatic log-in with its IP
// lists in force, lock-out, a restart's log-in, a password change and the log-out, with the
// events delivered by the real dispatcher and event notifier. The user manager is the test's
// own, made after the fixture's clock: its log-in lock-outs follow that clock and start from
// none (the process's one user manager keeps the clock and the lock-outs of the test it was made
// in).
#include <Poco/Net/IPAddress.h>
#include <gtest/gtest.h>

#include "platform/data/ip_data.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/testing_service.h"
#include "platform/system/user_manager.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {
namespace {

using Data::IPData;
using Poco::Net::IPAddress;
using testing::RecordingService;
using Util::getSHA1Hash;

class UserManagerRoadTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(Nelvor::EventNotifierService()->startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(watcher_.startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(sync_.startup(Nelvor::Dispatcher()));
    for (const char* event : {"BOOT_PROFILE_LOGIN_EVENT", "BOOT_PROFILE_PASSWORD_CHANGED",
                              "BOOT_PROFILE_LOGOUT_EVENT"}) {
      auto subscribe = Util::MessageUtil::createNewEventNotifierSubscribeMessage("watcher", event);
      Nelvor::Dispatcher()->postMessage(subscribe);
    }
  }
  void TearDown() override {
    sync_.shutdown();
    watcher_.shutdown();
    Nelvor::EventNotifierService()->shutdown();
    AppRootFixture::TearDown();
  }

  RecordingService watcher_{"watcher"};
  RecordingService sync_{"sync"};
};

TEST_F(UserManagerRoadTest, ProfileTravelsFromListToLogout) {
  UserManager um;
  Data::ProfileManager* pm = um.getProfileManager();
  Data::NetworkManager* network = um.getNetworkManager();

  // Profiles made on disk are listed.
  makeProfile("ann", key_, "Ann & Bob");
  makeProfile("carl", key_, "Carl");
  withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
    db.setConfigValue("PROFILE", "IPAllowAll", "1");
    ASSERT_TRUE(
        db.ipAuthRecordAdd(IPData("IPV4", IPAddress("203.0.113.7"), IPAddress("0.0.0.0"), 0)));
  });
  std::string list = pm->getProfileList(root_, false);
  EXPECT_NE(list.find("<name>ann</name><hint></hint><displayname>Ann &amp; Bob</displayname>"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("<name>carl</name>"), std::string::npos);
  EXPECT_EQ(pm->getNumProfiles(), 2);

  // A saved automatic log-in (left by an earlier run, which ended without logging out) logs
  // "ann" in; her deny record is in force at once, before the network has come online.
  {
    Data::ProfileManager earlierRun;
    std::string message;
    ASSERT_TRUE(earlierRun.loginProfile("ann", key_, root_, true, message)) << message;
  }
  ASSERT_TRUE(pm->loginProfile(root_));
  EXPECT_EQ(pm->getProfile(), "ann");
  EXPECT_FALSE(network->isOnline());
  EXPECT_TRUE(network->isIPBlocked(IPAddress("203.0.113.7")));
  EXPECT_FALSE(network->isIPBlocked(IPAddress("198.51.100.1")));
  EXPECT_FALSE(network->isIPBlocked(IPAddress("127.0.0.1")));

  // Ten wrong keys lock the log-in: 600 s the first time, 1,200 s the second.
  std::string message;
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 10; ++i) {
      clock_->advance(Poco::Timespan(0, 1000));
      EXPECT_FALSE(pm->loginProfile("ann", getSHA1Hash("guess"), root_, false, message));
    }
    EXPECT_FALSE(pm->loginProfile("ann", key_, root_, false, message));
    EXPECT_EQ(message, "Too many attempts");
    clock_->advanceSeconds(600 * round);
    EXPECT_FALSE(pm->loginProfile("ann", key_, root_, false, message)) << round;
    clock_->advanceSeconds(1);
    EXPECT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << round << message;
  }

  // A restarted process's profile manager logs the profile in again from ini.db.
  {
    Data::ProfileManager restarted;
    ASSERT_TRUE(restarted.loginProfile(root_));
    EXPECT_EQ(restarted.getPeerID().toString(), "ann@example.net");
  }

  // The password changes: the old key no longer opens the profile, the new one does.
  const std::string fresh = getSHA1Hash("battery staple");
  ASSERT_TRUE(pm->updatePassword(key_, fresh));
  EXPECT_FALSE(pm->authenticateProfile("ann", key_, root_));
  EXPECT_TRUE(pm->authenticateProfile("ann", fresh, root_));

  EXPECT_TRUE(pm->logoutProfile());
  EXPECT_FALSE(pm->isProfileLoggedIn());
  EXPECT_FALSE(network->isIPBlocked(IPAddress("203.0.113.7")));

  // The earlier run's and the restarted manager's log-ins are announced too.
  auto events = watcher_.waitFor(5);
  std::vector<std::string> names;
  for (auto& m : events) names.push_back((*m)["EVENT"]["EVENT_NAME"].getString());
  EXPECT_EQ(names,
            (std::vector<std::string>{"BOOT_PROFILE_LOGIN_EVENT", "BOOT_PROFILE_LOGIN_EVENT",
                                      "BOOT_PROFILE_LOGIN_EVENT", "BOOT_PROFILE_PASSWORD_CHANGED",
                                      "BOOT_PROFILE_LOGOUT_EVENT"}));
  ASSERT_EQ(events.size(), 5u);
  for (int i : {0, 1, 2, 3}) {
    EXPECT_EQ((*events[i])["PROFILE"]["PEERID"].getString(), "ann@example.net") << i;
  }
  auto info = sync_.waitFor(1);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ((*info[0])["profile"]["password"].getString(), fresh);
}

}  // namespace
}  // namespace Nelvor::System
