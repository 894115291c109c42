// The road of a media job through the user manager: "startjob" on a folder of photos, the job
// in "jobstatus" while it runs, its thumbnails in the folder's "nelvor.db", the "JOBCOMPLETE" it
// posts arming the ten-second timer, and the timer's expiry clearing it from the list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/nelvor_cache_db.h"
#include "platform/data/testing/pictures.h"
#include "platform/system/testing_user_manager.h"
#include "platform/util/http.h"
#include "platform/util/job_manager.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using testing::makeRequest;
using Request = UserManager::Request;

// The library's jobs, each kept so that the test can see when its run has ended.
class KeptJobs : public Util::StandardJobFactory {
 public:
  std::shared_ptr<Util::NelvorJobActivity> makeMediaJob(const std::string& folder, bool recurse,
                                                        bool transcode) override {
    auto job = StandardJobFactory::makeMediaJob(folder, recurse, transcode);
    std::lock_guard lock(mutex_);
    made_.push_back(job);
    return job;
  }
  std::vector<std::shared_ptr<Util::NelvorJobActivity>> made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Util::NelvorJobActivity>> made_;
};

class UserManagerJobsRoadTest : public testing::UserManagerFixture {
 protected:
  // Waits (at most 30 seconds) until the job's run has returned.
  static ::testing::AssertionResult runEnds(const Util::NelvorJobActivity& job) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (job.isRunning()) {
      if (std::chrono::steady_clock::now() > end) {
        return ::testing::AssertionFailure()
               << "the run of the job on " << job.getFolder()
               << " still goes on (complete: " << job.isComplete() << ", " << job.getCompleted()
               << " of " << job.getTotal() << " done)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(UserManagerJobsRoadTest, MediaJobRunsReportsItsEndAndIsClearedByTheTimer) {
  const fs::path photos = dir_.path() / "photos";
  fs::create_directories(photos);
  Data::Testing::writeBytes((photos / "a.jpg").string(), Data::Testing::makeJpeg(640, 480));
  Data::Testing::writeBytes((photos / "b.jpg").string(), Data::Testing::makeJpeg(300, 600));

  UserManager um;
  auto jobs = std::make_shared<KeptJobs>();
  UserManagerTestPeer::setJobManager(um, std::make_unique<Util::JobManager>(jobs));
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

  // Its expiry, delivered as the timer service would, clears the finished job. The job posts
  // its end in the last steps of its run, and the list keeps a job while its run goes on: the
  // timer's ten seconds leave it time to return; here it is waited for.
  ASSERT_EQ(jobs->made().size(), 1u);
  ASSERT_TRUE(runEnds(*jobs->made()[0]));
  Request tick = makeRequest("TIMER", 100, 100, "timer");
  (*tick)["TimerService"]["Tag"] = Data::VariantField("DEFERJOBCOMPLETE");
  auto cleared = exchange({tick, makeRequest("jobstatus", 70, 100, "after")}, 1);
  EXPECT_EQ(cleared["after"], "<jobs></jobs>");

  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

}  // namespace
}  // namespace Nelvor::System
