// The road of a media job through the user manager: "startjob" on a folder of photos, the job
// in "jobstatus" while it runs, its thumbnails in the folder's "nelvor.db", the "JOBCOMPLETE" it
// posts arming the ten-second timer, and the timer's expiry clearing it from the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/data/nelvor_cache_db.h"
#include "platform/data/testing/pictures.h"
#include "platform/system/testing_user_manager.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using testing::makeRequest;
using Request = UserManager::Request;

class UserManagerJobsRoadTest : public testing::UserManagerFixture {};

TEST_F(UserManagerJobsRoadTest, MediaJobRunsReportsItsEndAndIsClearedByTheTimer) {
  const fs::path photos = dir_.path() / "photos";
  fs::create_directories(photos);
  Data::Testing::writeBytes((photos / "a.jpg").string(), Data::Testing::makeJpeg(640, 480));
  Data::Testing::writeBytes((photos / "b.jpg").string(), Data::Testing::makeJpeg(300, 600));

  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  const std::size_t timersBefore = timers_.received().size();

  Request start = makeRequest("startjob", 70, 100, "start");
  testing::setQuery(start, "path=" + photos.string());
  Request status = makeRequest("jobstatus", 70, 100, "status");
  auto answers = exchange({start, status}, 2);
  EXPECT_EQ(answers["start"], Util::HTTP::getXMLResult("startjob", 1, ""));
  EXPECT_NE(answers["status"].find("<folder>" + photos.string() + "</folder>"), std::string::npos)
      << answers["status"];
  EXPECT_NE(answers["status"].find("<type>mediajob</type>"), std::string::npos);

  // The job's end arms the timer.
  timers_.waitFor(timersBefore + 1);
  ASSERT_EQ(timersTagged("DEFERJOBCOMPLETE").size(), 1u);
  Data::NelvorCacheDB cache(photos.string() + "/");
  EXPECT_NE(cache.getThumbImage("a.jpg"), nullptr);
  EXPECT_NE(cache.getThumbImage("b.jpg"), nullptr);
  auto listed = exchange({makeRequest("jobstatus", 70, 100, "done")}, 1);
  EXPECT_NE(listed["done"].find("<type>mediajob</type>"), std::string::npos) << listed["done"];

  // Its expiry, delivered as the timer service would, clears the finished job.
  Request tick = makeRequest("TIMER", 100, 100, "timer");
  (*tick)["TimerService"]["Tag"] = Data::VariantField("DEFERJOBCOMPLETE");
  auto cleared = exchange({tick, makeRequest("jobstatus", 70, 100, "after")}, 1);
  EXPECT_EQ(cleared["after"], "<jobs></jobs>");

  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

}  // namespace
}  // namespace Nelvor::System
