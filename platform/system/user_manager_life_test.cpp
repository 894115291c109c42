// The user manager's life cycle on the real dispatcher: what startup subscribes to and starts,
// what shutdown withdraws, and the application-started hook.
#include <Poco/UUID.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/testing_user_manager.h"
#include "platform/system/user_manager.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using testing::RecordingService;
using Message = std::shared_ptr<Data::Message>;

// Reads a field as text; numeric fields such as the timer interval are read directly in the tests,
// with their own type.
std::string field(const Message& m, const std::string& section, const std::string& name) {
  return (*m)[section][name].getString();
}

// Takes the temporary folder dir_ and the timer recorder timers_ from the shared fixture.
class UserManagerLifeTest : public testing::UserManagerFixture {};

TEST_F(UserManagerLifeTest, StartupSubscribesAndStartsTimersShutdownWithdrawsThem) {
  // The recorder registers under the real service's name, so messages addressed to that service
  // land here. It has to be started before the manager, whose startup posts to it at once.
  RecordingService events("EventNotifierService");
  RecordingService& timers = timers_;
  ASSERT_TRUE(events.startup(Nelvor::Dispatcher()));
  {
    UserManager um;
    // The argument has no effect on init; what counts is the domain it takes over from the
    // settings, checked next.
    EXPECT_TRUE(um.init("ignored"));
    EXPECT_EQ(um.getProfileManager()->getDomain(), "example.net");
    ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));

    // Written out again rather than shared with the manager, so that a dropped, added or reordered
    // event makes the test fail.
    const std::vector<std::string> expected = {"NETWORK ONLINE",      "BOOT_APP_STARTUP_EVENT",
                                               "NETWORK OFFLINE",     "PEER_CONNECT",
                                               "PEER_DISCONNECT",     "PEER_INITIATED_CONNECT",
                                               "INVITATION_ACCEPTED", "GROUP ADDED",
                                               "GROUP REMOVED",       "GROUP USER ADDED",
                                               "GROUP USER REMOVED",  "PEER_LOOKUP_ONLINE",
                                               "PEER_LOOKUP_OFFLINE", "PEER_NETWORK_CONNECT"};
    auto subscribed = events.waitFor(expected.size());
    // Stops the test on a short list, since the loop below indexes into it.
    ASSERT_EQ(subscribed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(subscribed[i]->getOperation(), "SUBSCRIBE");
      EXPECT_EQ(field(subscribed[i], "EventNotifierService", "SubscriberName"), "UserManager");
      EXPECT_EQ(field(subscribed[i], "EventNotifierService", "EventName"), expected[i]);
    }
    auto started = timers.waitFor(2);
    ASSERT_EQ(started.size(), 2u);
    struct Timer {
      const char* tag;
      std::uint64_t interval;
    };
    // In the order startup posts them, because the loop compares by position.
    const Timer expectedTimers[] = {{"RECUR30MIN", 600'000}, {"USM_UPDATECHECKTIMER", 86'400'000}};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(started[i]->getOperation(), "START");
      EXPECT_EQ(field(started[i], "TimerService", "Service"), "UserManager");
      EXPECT_EQ(field(started[i], "TimerService", "Tag"), expectedTimers[i].tag);
      EXPECT_EQ((*started[i])["TimerService"]["Interval"].getUInt64(), expectedTimers[i].interval);
      // -1 means no end, unlike the single shot that a finished job arms.
      EXPECT_EQ((*started[i])["TimerService"]["NumRepeats"].getInt(), -1);
    }

    hx::testing::LogCapture log("UserManager");
    EXPECT_TRUE(um.shutdown());
    EXPECT_TRUE(log.Contains("Shutdown UserManager"));
    // The recorder keeps everything since its start, so the wait is for 14 + 1 messages, and the
    // last one is the withdrawal.
    auto all = events.waitFor(expected.size() + 1);
    ASSERT_EQ(all.size(), expected.size() + 1);
    EXPECT_EQ(all.back()->getOperation(), "UNSUBSCRIBEALL");
    EXPECT_EQ(field(all.back(), "EventNotifierService", "SubscriberName"), "UserManager");
    auto stopped = timers.waitFor(3);
    ASSERT_EQ(stopped.size(), 3u);  // only the address timer is stopped by name
    EXPECT_EQ(stopped.back()->getOperation(), "STOP");
    EXPECT_EQ(field(stopped.back(), "TimerService", "Tag"), "RECUR30MIN");
    EXPECT_EQ(field(stopped.back(), "TimerService", "Service"), "UserManager");
  }
  events.shutdown();
}

// Checks the notifier's own subscriber lists instead of the messages, so both ends of the
// subscription are covered.
TEST_F(UserManagerLifeTest, RealEventNotifierHoldsTheSubscriptionsWhileRunning) {
  // The notifier is shared by the whole process, so the test has to shut it down again at its end.
  EventNotifierService* notifier = Nelvor::EventNotifierService();
  ASSERT_TRUE(notifier->startup(Nelvor::Dispatcher()));
  {
    UserManager um;
    ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
    // The subscriptions are posted before startup returns; a message queued after them is
    // delivered after them.
    RecordingService probe("probe");
    ASSERT_TRUE(probe.startup(Nelvor::Dispatcher()));
    auto ping = Util::MessageUtil::createNewMessage("probe", "PING");
    Nelvor::Dispatcher()->postMessage(ping);
    ASSERT_EQ(probe.waitFor(1).size(), 1u);
    // Samples the first event of the subscription list, the last one and one from between.
    for (const char* event : {"NETWORK ONLINE", "PEER_NETWORK_CONNECT", "GROUP USER REMOVED"}) {
      EXPECT_TRUE(notifier->subscribers(event).contains("UserManager")) << event;
    }
    // An event outside the list must not show the manager, which proves that the lookups above are
    // not true for just any name.
    EXPECT_FALSE(notifier->subscribers("BOOT_PROFILE_LOGIN_EVENT").contains("UserManager"));
    EXPECT_TRUE(um.shutdown());
    // The same trick after shutdown: once the second message has arrived, the withdrawal queued
    // before it has been delivered. The recorder counts from its start, hence the wait for two.
    auto pong = Util::MessageUtil::createNewMessage("probe", "PING");
    Nelvor::Dispatcher()->postMessage(pong);
    ASSERT_EQ(probe.waitFor(2).size(), 2u);
    EXPECT_FALSE(notifier->subscribers("NETWORK ONLINE").contains("UserManager"));
    probe.shutdown();
  }
  notifier->shutdown();
}

TEST_F(UserManagerLifeTest, AppStartedHandsOutAFreshTokenAndRunsStartupActions) {
  // Declared first, so the key is in force both when the manifest is signed and when the manager
  // reads it.
  hx::testing::ScopedManifestKey key;
  // A plug-in of the application folder with an action for the start of the application.
  const fs::path plugin = dir_.path() / "plugins" / "media";
  fs::create_directories(plugin);
  auto meta = hx::testing::localMeta("media");
  Plugin::Manifest manifest(meta);
  // Both actions belong to "startup" but differ in phase. The hook asks for "post", so only the
  // first may run.
  manifest.getActionList() = {hx::testing::action("post", "startup", "log", "media started"),
                              hx::testing::action("pre", "startup", "log", "too early")};
  ASSERT_TRUE(hx::testing::writeSigned(manifest, (plugin / "manifest.xml").string()));

  RecordingService front("corehttpservice");
  ASSERT_TRUE(front.startup(Nelvor::Dispatcher()));
  {
    UserManager um;
    ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
    // The empty name captures the root logger, where the "LOG:" lines of the actions are looked
    // for.
    hx::testing::LogCapture root("");
    um.onAppStarted();
    EXPECT_TRUE(root.Contains("LOG: media started"));
    EXPECT_FALSE(root.Contains("LOG: too early"));
    // A second call is needed to show that the token is made anew each time and not once per
    // manager.
    um.onAppStarted();
    auto got = front.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> tokens;
    for (const Message& m : got) {
      EXPECT_EQ(m->getOperation(), "MO_SET_ENV");
      EXPECT_EQ(m->getFromService(), "UserManager");
      const std::string token = field(m, "MS_ENV_SECURITY", "S_TOKEN");
      // A UUID in text form has 32 hex digits and 4 hyphens, together 36 characters. The check
      // comes first because Poco::UUID throws on malformed text.
      ASSERT_EQ(token.size(), 36u);
      Poco::UUID uuid(token);
      EXPECT_EQ(uuid.version(), Poco::UUID::UUID_RANDOM);
      tokens.push_back(token);
    }
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_TRUE(um.shutdown());
  }
  front.shutdown();
}

// The destructor waits for the activities it owns and lets go of its share of the zip tasks.
TEST_F(UserManagerLifeTest, DestructorWaitsForItsActivitiesAndReleasesTheZipTasks) {
  const fs::path source = dir_.path() / "source";
  fs::create_directories(source / "deep");
  // Fifty files of 4096 bytes give the copy 204'800 bytes to move, so it may well still be running
  // when the manager is destroyed.
  for (int i = 0; i < 50; ++i) {
    std::ofstream(source / "deep" / ("f" + std::to_string(i))) << std::string(4096, 'x');
  }
  std::vector<std::string> steps;
  std::mutex stepsMutex;
  // Called from the activity's thread, hence the lock. The comparison after the block needs none,
  // as the activity has ended by then.
  auto note = [&](const std::string& step) {
    std::lock_guard lock(stepsMutex);
    steps.push_back(step);
  };
  // Lives outside the block and holds no share, so it can tell afterwards whether the task was
  // really released.
  std::weak_ptr<Util::CompressFolderActivity> zip;
  {
    UserManager um;
    auto copy = std::make_unique<Util::FolderCopyActivity>(source.string(),
                                                           (dir_.path() / "backup").string());
    // Started before it is handed over, so the manager receives an activity already at work and
    // its destructor has something to wait for.
    copy->activity().start();
    UserManagerTestPeer::setAppRootBackup(um, std::move(copy));
    auto update = std::make_unique<Util::UpdatePluginActivity>(
        [&] {
          // The delay makes the update outlast the block. A destructor that did not wait would
          // leave "updated" out of the steps.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          note("updated");
        },
        [&](std::chrono::milliseconds) { note("paused"); });
    update->activity().start();
    UserManagerTestPeer::setPluginUpdateActivity(um, std::move(update));
    auto shared = std::make_shared<Util::CompressFolderActivity>(source.string(), "z.zip");
    zip = shared;
    // Moving the pointer leaves the manager with the only share; a copy kept here would keep the
    // task alive until the block ends.
    UserManagerTestPeer::addZipTask(um, "1", std::move(shared));
  }
  // Exactly one round: the update ran to its end, its pause followed, and no second round began.
  EXPECT_EQ(steps, (std::vector<std::string>{"updated", "paused"}));
  // Counts the entries in the copied subfolder. All 50 must be there, so the copy was finished and
  // not cut short.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "backup" / "deep"),
                          fs::directory_iterator()),
            50);
  EXPECT_TRUE(zip.expired());
}

}  // namespace
}  // namespace Nelvor::System
