// The user manager's internal messages on the real dispatcher and event notifier: timer expiries
// and event notifications, with their key tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/data/network_manager.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/testing_user_manager.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {
namespace {

using testing::makeRequest;
using Request = UserManager::Request;

Request timer(const std::string& tag, int source, int role) {
  Request tick = makeRequest("TIMER", source, role, "timer");
  (*tick)["TimerService"]["Tag"] = Data::VariantField(tag);
  return tick;
}

Request notification(const std::string& event, int source, int role) {
  Request note = makeRequest("BOOT_EVENT_NOTIFICATION", source, role, "event");
  (*note)["EVENT"]["EVENT_NAME"] = Data::VariantField(event);
  return note;
}

class UserManagerEventsTest : public testing::UserManagerFixture {};

TEST_F(UserManagerEventsTest, TimersNeedTheInternalKeyAndAProfile) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  {
    hx::testing::LogCapture log("UserManager");
    exchange({timer("RECUR30MIN", 70, 100)}, 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"USM: Authentication Failed for onTimer"});
  }
  {
    hx::testing::LogCapture log("UserManager");
    exchange({timer("RECUR30MIN", 100, 50)}, 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"USM: Authentication Failed for OnTimer"});
  }
  {
    // No profile: nothing at all, not even a line.
    hx::testing::LogCapture log("UserManager");
    exchange({timer("RECUR30MIN", 100, 100), timer("USM_UPDATECHECKTIMER", 100, 100)}, 0);
    EXPECT_TRUE(log.Lines().empty());
  }
  logIn(um);
  {
    // With a profile: the update check walks the (missing) plug-in folder and asks nothing; the
    // network-online expiry and unknown tags do nothing; none is answered.
    auto answers = exchange({timer("RECUR30MIN", 100, 100), timer("USM_UPDATECHECKTIMER", 100, 100),
                             timer("DEFER_NETWORK_ONLINE", 100, 100), timer("OTHER", 100, 100),
                             timer("DEFERJOBCOMPLETE", 100, 100)},
                            0);
    EXPECT_TRUE(answers.empty());
  }
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerEventsTest, NetworkEventsArriveThroughTheEventNotifier) {
  EventNotifierService* notifier = Nelvor::EventNotifierService();
  ASSERT_TRUE(notifier->startup(Nelvor::Dispatcher()));
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  Data::NetworkManager* network = um.getNetworkManager();
  ASSERT_FALSE(network->isOnline());

  // Without a profile: the lists are loaded (empty) and the one-shot timer starts.
  auto online = Util::MessageUtil::createNewEventMessage("NETWORK ONLINE");
  Nelvor::Dispatcher()->postMessage(online);
  timers_.waitFor(3);
  auto deferred = timersTagged("DEFER_NETWORK_ONLINE");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]->getOperation(), "START");
  EXPECT_EQ((*deferred[0])["TimerService"]["Service"].getString(), "UserManager");
  EXPECT_EQ((*deferred[0])["TimerService"]["Interval"].getUInt64(), 30'000u);
  EXPECT_EQ((*deferred[0])["TimerService"]["NumRepeats"].getInt(), 1);
  EXPECT_TRUE(network->isOnline());

  // Other events, and events without the internal key, change nothing.
  {
    hx::testing::LogCapture log("UserManager");
    exchange({notification("PEER_CONNECT", 100, 100), notification("NETWORK OFFLINE", 70, 100),
              notification("NETWORK OFFLINE", 100, 99)},
             0);
    EXPECT_TRUE(network->isOnline());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"USM: Authentication Failed for onEventNotification",
                                        "USM: Authentication Failed for onEventNotification"}));
  }
  exchange({notification("NETWORK OFFLINE", 100, 100)}, 0);
  EXPECT_FALSE(network->isOnline());
  EXPECT_EQ(timersTagged("DEFER_NETWORK_ONLINE").size(), 1u);

  EXPECT_TRUE(um.shutdown());
  notifier->shutdown();
}

}  // namespace
}  // namespace Nelvor::System
