// The fake job of the job manager's tests keeps the contract of a job.
#include "platform/util/nelvor_job_activity.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/testing/fake_job_activity.h"

namespace Nelvor::Util {
namespace {

using testing::FakeJobActivity;

TEST(FakeJobActivityTest, RunsOnAPooledThreadUntilFinishedOrStopped) {
  FakeJobActivity job("C:\\media");
  EXPECT_FALSE(job.isRunning());
  EXPECT_FALSE(job.isComplete());
  job.wait();  // not running: returns at once

  job.start();
  ASSERT_TRUE(job.waitForRun());
  job.start();  // a start while running does nothing
  EXPECT_TRUE(job.isRunning());
  job.finish();
  job.wait();
  EXPECT_FALSE(job.isRunning());
  EXPECT_TRUE(job.isComplete());
  EXPECT_EQ(job.runs(), 1);

  job.start();  // a finished job runs again when started
  ASSERT_TRUE(job.waitForRun(2));
  job.stop();
  job.wait();
  EXPECT_FALSE(job.isRunning());
  EXPECT_EQ(job.starts(), 3);
  EXPECT_EQ(job.stops(), 1);
}

TEST(FakeJobActivityTest, DestroyingARunningJobStopsItAndWaits) {
  auto job = std::make_unique<FakeJobActivity>("video.mkv", FakeJobActivity::Kind::kLiveStream);
  job->failStop(true);
  job->start();
  ASSERT_TRUE(job->waitForRun());
  EXPECT_THROW(job->stop(), Poco::Exception);
  EXPECT_TRUE(job->isRunning());
  job.reset();  // returns once the run has ended
}

}  // namespace
}  // namespace Nelvor::Util
