/*
 * Checks the guest operations and their events against the fixture's profile database, and how the
 * managers behave once the profile is gone. A recording service takes the place of the event
 * notifier on the main dispatcher, so the tests can wait for posted messages and read their
 * fields.
 */
#include "platform/data/guest_user_manager.h"

#include <gtest/gtest.h>

#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/profile_fixture.h"
#include "platform/system/testing_service.h"
#include "platform/util/checksums.h"

namespace Nelvor::Data {
namespace {

class GuestUserManagerTest : public hx::testing::ProfileFixture {
 protected:
  void SetUp() override {
    ProfileFixture::SetUp();
    // The recorder must be running before a test changes a guest, or the event would have no
    // receiver.
    ASSERT_TRUE(notifier_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    // Stopped before the base fixture is torn down, the reverse of the order in SetUp.
    notifier_.shutdown();
    ProfileFixture::TearDown();
  }
  static std::string Event(const std::shared_ptr<Message>& m) {
    return (*m)["EventNotifierService"]["EventName"].getString();
  }
  static int GuestId(const std::shared_ptr<Message>& m) {
    return (*m)["UserManager"]["GuestID"].getInt();
  }
  System::testing::RecordingService notifier_{"EventNotifierService"};
  GuestUserManager guests_;
};

TEST_F(GuestUserManagerTest, AddAndRemoveAreAnnounced) {
  auto guest = std::make_shared<GuestUser>("carol", Util::getSHA1Hash("pw"));
  ASSERT_TRUE(guests_.guestUserAdd(guest));
  // The guest was built with id 0, so the 1 shows that adding wrote the new id back into the
  // object.
  EXPECT_EQ(guest->getUserID(), 1);
  EXPECT_EQ(guests_.getGuestUserId("carol", "pw", false), 1);
  EXPECT_EQ(guests_.getGuestUserId("carol"), 1);
  EXPECT_EQ(guests_.getGuestUserId("carol", "", false), -1);
  EXPECT_TRUE(guests_.guestUserRemove(42));  // no such guest: still announced
  // Events arrive through the dispatcher, so the test waits for both before it looks at them.
  auto events = notifier_.waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Event(events[0]), "GUEST ADDED");
  EXPECT_EQ(GuestId(events[0]), 1);
  EXPECT_EQ(Event(events[1]), "GUEST REMOVED");
  EXPECT_EQ(GuestId(events[1]), 42);
}

TEST_F(GuestUserManagerTest, NothingWithoutAProfile) {
  auto guest = std::make_shared<GuestUser>("carol", Util::getSHA1Hash("pw"));
  ASSERT_TRUE(guests_.guestUserAdd(guest));
  // Lets the add event arrive first, so that the final count of 1 proves the refused removal
  // posted nothing.
  notifier_.waitFor(1);
  loggedIn_ = false;  // the flag drops first; the database is still open
  EXPECT_FALSE(guests_.doesGuestUserExist("carol"));
  EXPECT_EQ(guests_.getGuestUserId("carol", "pw", false), -1);
  EXPECT_EQ(guests_.getUsersXML(), "<users></users>");
  EXPECT_EQ(guests_.getGuestUserCount(), 0);
  EXPECT_FALSE(guests_.guestUserRemove(1));
  // The guest is found although the flag is down, which also shows that the removal above did not
  // reach the database.
  EXPECT_NE(guests_.guestUserGet(1), nullptr);  // no log-in test here
  db_.closeDB();
  EXPECT_EQ(guests_.guestUserGet(1), nullptr);
  EXPECT_EQ(notifier_.received().size(), 1u);
}

TEST_F(GuestUserManagerTest, ActivityAndConfigManagersWithoutAProfile) {
  ActivityManager activities;
  ConfigManager config;
  auto entry = std::make_shared<Activity>(Activity::LEVEL_INFO, Activity::SOURCE_LOGIN, "in");
  // Succeeds while logged in, so the same call failing after LogOut is due to the missing profile.
  ASSERT_TRUE(activities.activityAdd(entry));
  config.setConfigValue("S", "N", "V");
  EXPECT_EQ(config.getConfigValue("S", "N", "d"), "V");
  LogOut();
  hx::testing::LogCapture log("UserManager");
  EXPECT_FALSE(activities.activityAdd(entry));
  EXPECT_EQ(activities.activityCollectionGetXML(-1, 0, 0), "");
  EXPECT_FALSE(activities.activityDeleteAll());
  // The stored "V" can no longer be read, so the caller's default "d" comes back and the log notes
  // it.
  EXPECT_EQ(config.getConfigValue("S", "N", "d"), "d");
  EXPECT_TRUE(log.Contains("getConfigValue called when DB is invalid!"));
}

}  // namespace
}  // namespace Nelvor::Data
