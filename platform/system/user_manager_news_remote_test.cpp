// The user manager's news refresh against a loopback feed server, and its activity log entry.
#include <Poco/DateTimeFormatter.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing_service.h"
#include "platform/system/user_manager.h"
#include "platform/testing/feed_server.h"
#include "platform/testing/http_proxy.h"
#include "platform/testing/scoped_config_value.h"
#include "platform/util/http_client.h"

namespace Nelvor::System {
namespace {

using hx::testing::FakeFeedServer;
using hx::testing::LogCapture;
using hx::testing::ScopedConfigValue;
using Reply = FakeFeedServer::Reply;

// A user manager with the profile "ann" logged in.
class UserManagerNewsTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(events_.startup(Nelvor::Dispatcher()));
    makeProfile("ann", key_);
    um_ = std::make_unique<UserManager>();
    std::string message;
    ASSERT_TRUE(um_->getProfileManager()->loginProfile("ann", key_, root_, false, message))
        << message;
  }
  void TearDown() override {
    if (um_) {
      um_->getProfileManager()->logoutProfile();
      um_.reset();
    }
    events_.shutdown();
    AppRootFixture::TearDown();
  }

  std::string value(const std::string& name) {
    return um_->getConfigManager()->getConfigValue("PROFILE", name, "");
  }
  void setValue(const std::string& name, const std::string& text) {
    um_->getConfigManager()->setConfigValue("PROFILE", name, text);
  }
  std::string sortable(const Poco::Timestamp& time) {
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%d %H:%M:%S");
  }
  std::string now() { return sortable(clock_->now()); }

  testing::RecordingService events_{"EventNotifierService"};
  FakeFeedServer feed_;
  std::unique_ptr<UserManager> um_;
};

TEST_F(UserManagerNewsTest, WithoutAnAddressNothingIsFetched) {
  ScopedConfigValue rss("RSSURL", "");
  LogCapture log("UserManager");
  EXPECT_TRUE(um_->updateRSSNews());
  EXPECT_TRUE(log.Contains("Nelvor RSS News URL Missing. Skipping Nelvor News Update!"));
  EXPECT_TRUE(feed_.requests().empty());
  EXPECT_EQ(value("LastRSSCheck"), "");
}

TEST_F(UserManagerNewsTest, FetchesOnlyWhenTheLastFetchIsFiveDaysOld) {
  ScopedConfigValue rss("RSSURL", feed_.url());
  const struct {
    const char* what;
    long long ageMinutes;  // -1: no last fetch; -2: a text that is no time
    bool fetches;
  } kCases[] = {
      {"unreadable time", -2, true}, {"never fetched", -1, true},
      {"an hour ago", 60, false},    {"119 h 59 min ago", 119 * 60 + 59, false},
      {"120 h ago", 120 * 60, true}, {"a month ago", 30 * 24 * 60, true},
  };
  for (const auto& c : kCases) {
    const std::size_t before = feed_.requests().size();
    const std::string last = c.ageMinutes == -2 ? "last week"
                             : c.ageMinutes == -1
                                 ? ""
                                 : sortable(clock_->now() - Poco::Timespan(c.ageMinutes * 60, 0));
    setValue("LastRSSCheck", last);
    LogCapture log("UserManager");
    EXPECT_TRUE(um_->updateRSSNews()) << c.what;
    EXPECT_EQ(feed_.requests().size(), before + (c.fetches ? 1 : 0)) << c.what;
    EXPECT_EQ(value("LastRSSCheck"), c.fetches ? now() : last) << c.what;
    EXPECT_EQ(log.Contains("Nelvor RSS News recently updated. Skipping!"), !c.fetches) << c.what;
    EXPECT_EQ(log.Contains("Nelvor RSS News Updated Successfully"), c.fetches) << c.what;
  }
}

TEST_F(UserManagerNewsTest, StoresWhateverBodyArrivesAndMarksOnlyChanges) {
  ScopedConfigValue rss("RSSURL", feed_.url());
  feed_.script({Reply::httpStatus(404, "<html>gone</html>"),
                Reply::httpStatus(404, "<html>gone</html>"),
                Reply::text("<rss><item>two</item></rss>", "application/rss+xml")});

  // A 404 still carries the feed.
  EXPECT_TRUE(um_->updateRSSNews());
  ASSERT_EQ(feed_.requests().size(), 1u);
  EXPECT_EQ(feed_.requests()[0].method, "GET");
  EXPECT_EQ(feed_.requests()[0].target, FakeFeedServer::kPath);
  EXPECT_EQ(value("RSSNews"), "<html>gone</html>");
  EXPECT_EQ(value("RSSNewsUpdated"), "1");
  EXPECT_EQ(value("LastRSSCheck"), now());

  // The same body again: only the time of the check moves.
  setValue("RSSNewsUpdated", "0");
  clock_->advanceSeconds(120 * 3600);
  EXPECT_TRUE(um_->updateRSSNews());
  EXPECT_EQ(value("LastRSSCheck"), now());
  EXPECT_EQ(value("RSSNews"), "<html>gone</html>");
  EXPECT_EQ(value("RSSNewsUpdated"), "0");

  clock_->advanceSeconds(120 * 3600);
  EXPECT_TRUE(um_->updateRSSNews());
  EXPECT_EQ(value("RSSNews"), "<rss><item>two</item></rss>");
  EXPECT_EQ(value("RSSNewsUpdated"), "1");
  EXPECT_EQ(feed_.requests().size(), 3u);
}

TEST_F(UserManagerNewsTest, AServerThatDoesNotAnswerLeavesTheStoredNews) {
  ScopedConfigValue rss("RSSURL", feed_.url());
  feed_.script({Reply::silence()});
  setValue("RSSNews", "<rss>old</rss>");
  const std::string last = sortable(clock_->now() - Poco::Timespan(121 * 3600, 0));
  setValue("LastRSSCheck", last);
  Util::HTTPClient::setTimeout(Poco::Timespan(200 * 1000));
  LogCapture root("");
  const bool fetched = um_->updateRSSNews();
  Util::HTTPClient::setTimeout(Poco::Timespan());
  EXPECT_FALSE(fetched);
  const auto lines = root.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to get Nelvor RSS News")) << lines[0];
  EXPECT_EQ(value("RSSNews"), "<rss>old</rss>");
  EXPECT_EQ(value("LastRSSCheck"), last);
  EXPECT_EQ(value("RSSNewsUpdated"), "");
}

TEST_F(UserManagerNewsTest, GoesThroughTheProfilesProxy) {
  // No path: the request is for "/".
  ScopedConfigValue rss("RSSURL", "http://news.invalid");
  std::vector<std::string> seen;
  {
    hx::testing::RecordingProxy proxy("<rss>proxied</rss>");
    EXPECT_TRUE(um_->updateRSSNews());
    seen = proxy.targets();
  }
  EXPECT_EQ(seen, std::vector<std::string>{"http://news.invalid:80/"});
  EXPECT_EQ(value("RSSNews"), "<rss>proxied</rss>");
}

TEST_F(UserManagerNewsTest, AddActivityWritesTheLoggedInProfilesLog) {
  ASSERT_TRUE(um_->getActivityManager()->activityDeleteAll());
  um_->addActivity(3, 4, "Plugin demo failed to start");
  std::vector<std::shared_ptr<Data::Activity>> activities;
  ASSERT_TRUE(um_->getActivityManager()->activityCollectionGet(activities));
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0]->getLevel(), Data::Activity::LEVEL_ERROR);
  EXPECT_EQ(activities[0]->getSource(), Data::Activity::SOURCE_APPLICATION);
  EXPECT_EQ(activities[0]->getMessage(), "Plugin demo failed to start");

  // Logged out, there is no log to write to: the line is lost, not kept for the next profile.
  um_->getProfileManager()->logoutProfile();
  um_->addActivity(2, 1, "lost");
  std::string message;
  ASSERT_TRUE(um_->getProfileManager()->loginProfile("ann", key_, root_, false, message));
  activities.clear();
  ASSERT_TRUE(um_->getActivityManager()->activityCollectionGet(activities));
  for (const auto& activity : activities) EXPECT_NE(activity->getMessage(), "lost");
}

}  // namespace
}  // namespace Nelvor::System
