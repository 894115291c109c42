// The user manager as owner of the profile: session registration and the log-in/log-out hooks.
#include "platform/system/user_manager.h"

#include <gtest/gtest.h>

#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/profile_session.h"
#include "platform/system/path_filter_manager.h"
#include "platform/system/testing_service.h"
#include "platform/util/message_util.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::System {
namespace {

using testing::RecordingService;

// Adds a recorder registered as "EventNotifierService", so a test can read the events that a
// log-in and a log-out post to that service. It starts after the base fixture is up and is shut
// down before the base is torn down.
class UserManagerTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(events_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    events_.shutdown();
    AppRootFixture::TearDown();
  }
  RecordingService events_{"EventNotifierService"};
};

TEST_F(UserManagerTest, OwnsTheProfileAndRegistersItsSession) {
  {
    UserManager um;
    Data::ProfileManager* pm = um.getProfileManager();
    ASSERT_NE(pm, nullptr);
    EXPECT_NE(um.getNetworkManager(), nullptr);
    EXPECT_NE(um.getGroupManager(), nullptr);
    EXPECT_NE(um.getGuestUserManager(), nullptr);
    EXPECT_NE(um.getFavoriteRecordManager(), nullptr);
    EXPECT_NE(um.getEmailManager(), nullptr);
    EXPECT_EQ(um.getConfigDB(), pm->getConfigDB());
    // The session is registered by constructing the user manager, not by a log-in: it is already
    // there while isProfileLoggedIn() is still false.
    ASSERT_NE(Misc::activeProfileSession(), nullptr);
    EXPECT_EQ(Misc::activeConfigDb(), pm->getConfigDB());
    EXPECT_FALSE(Misc::isProfileLoggedIn());

    // The form token lives 600 s.
    std::string token = um.getFormToken()->getToken();
    // Both sides of the limit: at an age of exactly 600 s the same token is handed out, and one
    // second later a new one replaces it. The replaced token must still validate, so that a form
    // rendered just before the change can be submitted.
    clock_->advanceSeconds(600);
    EXPECT_EQ(um.getFormToken()->getToken(), token);
    clock_->advanceSeconds(1);
    EXPECT_NE(um.getFormToken()->getToken(), token);
    EXPECT_TRUE(um.getFormToken()->isValid(token));
    // The uptime follows the test clock from the construction of the user manager: 600 + 1 = 601
    // s.
    EXPECT_EQ(um.getUptime().totalSeconds(), 601);

    makeProfile("ann", key_);
    std::string message;
    ASSERT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << message;
    // The managers in front of the profile database reach it through the session.
    EXPECT_TRUE(Misc::isProfileLoggedIn());
    EXPECT_EQ(Misc::activeProfileSession()->getPeerIDText(), "ann@example.net");
    EXPECT_EQ(Util::MessageUtil::ownPeer().toString(), "ann@example.net");
    um.getConfigManager()->setConfigValue("NETWORK", "X", "1");
    EXPECT_EQ(pm->getConfigDB()->getConfigValue("NETWORK", "X", ""), "1");
    EXPECT_TRUE(um.getActivityManager()->activityDeleteAll());
    pm->logoutProfile();
  }
  // Leaving the block destroyed the user manager, which must take its session registration with
  // it. Without a session the own peer falls back to a default-constructed PeerID.
  EXPECT_EQ(Misc::activeProfileSession(), nullptr);
  EXPECT_EQ(Util::MessageUtil::ownPeer().toString(), Data::PeerID().toString());
}

TEST_F(UserManagerTest, LoginReloadsPathFiltersAndLogoutWritesStatisticsAndAnnounces) {
  makeProfile("ann", key_);
  // The filter and the earlier uptime are stored before the user manager exists, so what the
  // log-in shows can only come from the profile database.
  withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
    db.addPathFilter("C:\\secret");
    db.setConfigValue("PROFILE", "TOTALUPTIMEMINS", "10");
  });
  UserManager um;
  Data::ProfileManager* pm = um.getProfileManager();
  std::string message;
  ASSERT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << message;
  // The stored text C:\secret has one backslash; as a regular expression it needs two, which takes
  // four in the C++ literal.
  EXPECT_EQ(um.getPathFilterManager()->pathFilterRegex(), "C:\\\\secret");
  pm->updateFilesServed(2048);
  // 330 s are five whole minutes and a rest of 30 s. The total written at the end is therefore 10
  // + 5 = 15, with the rest dropped.
  clock_->advanceSeconds(5 * 60 + 30);

  pm->logoutProfile();
  auto got = events_.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ((*got[0])["EventNotifierService"]["EventName"].getString(), "BOOT_PROFILE_LOGIN_EVENT");
  EXPECT_EQ((*got[1])["EventNotifierService"]["EventName"].getString(),
            "BOOT_PROFILE_LOGOUT_EVENT");
  // The hook runs after the database was closed by the log-out, so this log-out writes nothing;
  // the hook's own write reaches a logged-in profile when the application shuts down.
  withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
    // The default "none" tells a missing value from a stored one, so a written "0" would fail here
    // too.
    EXPECT_EQ(db.getConfigValue("PROFILE", "TOTALFILESSERVED", "none"), "none");
  });

  ASSERT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << message;
  // One file of 4096 bytes in the second session. The expected totals of 1 and 4096 show that the
  // 2048 bytes counted before the first log-out are not carried over; otherwise they would be 2
  // and 6144.
  pm->updateFilesServed(4096);
  um.onProfileLogout();  // as the application's shutdown runs it
  EXPECT_EQ(pm->getConfigDB()->getConfigValue("PROFILE", "TOTALFILESSERVED", ""), "1");
  EXPECT_EQ(pm->getConfigDB()->getConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", ""), "4096");
  EXPECT_EQ(pm->getConfigDB()->getConfigValue("PROFILE", "TOTALUPTIMEMINS", ""), "15");
  // The log-out closes the profile database, so it has to follow the reads above.
  pm->logoutProfile();
}

}  // namespace
}  // namespace Nelvor::System
