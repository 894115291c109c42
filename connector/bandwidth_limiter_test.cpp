// The limiter on instances of the test's own, with refills driven by hand.
#include "connector/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

// Waits (yielding, without a fixed pause) until `n` reservations wait on the upload condition.
void awaitUploadWaiters(const BandwidthLimiter& l, int n) {
  while (l.uploadWaiters() < n) std::this_thread::yield();
}

TEST(BandwidthLimiterTest, StartsUnlimitedWithoutThread) {
  BandwidthLimiter l;
  EXPECT_EQ(l.getMaxBWLimitForUpload(), -1);
  EXPECT_EQ(l.getMaxBWLimitForDownload(), -1);
  EXPECT_FALSE(l.threadRunning());
  EXPECT_EQ(&BandwidthLimiter::instance(), &BandwidthLimiter::instance());
}

TEST(BandwidthLimiterTest, InitSetsLimitsAndBudgetsAndStartsTheThread) {
  testing::LogCapture log;
  {
    BandwidthLimiter l;
    l.initBWLimiter(1, 100, -1);
    EXPECT_TRUE(l.threadRunning());
    EXPECT_EQ(l.getMaxBWLimitForUpload(), 102400);
    EXPECT_EQ(l.uploadBudget(), 102400);
    EXPECT_EQ(l.getMaxBWLimitForDownload(), -1);
    EXPECT_EQ(l.downloadBudget(), 0);
    // A second start while running fails, with the values of the call already set.
    EXPECT_ANY_THROW(l.initBWLimiter(1, 5, -1));
    EXPECT_EQ(l.getMaxBWLimitForUpload(), 5 * 1024);
  }  // destruction wakes the sleeping thread at once, well before its interval ends
  EXPECT_TRUE(
      log.contains("Harbex::BandwidthLimiter::initBWLimiter: User Set BW for upload = 100KB",
                   Poco::Message::PRIO_TRACE));
  EXPECT_TRUE(log.contains("User Set BW for download = -1KB"));
  EXPECT_TRUE(log.contains("Harbex::BandwidthLimiter::runStarting BandwidthLimiter thread"));
  EXPECT_TRUE(log.contains("Harbex::BandwidthLimiter::run: BandwidthLimiter worker thread exited"));
  for (const auto& line : log.lines()) {
    if (line.text.starts_with("Harbex::BandwidthLimiter")) {
      EXPECT_EQ(line.logger, "HXCbfs");
    }
  }

  BandwidthLimiter two;
  two.initBWLimiter(2, 100, 100);
  EXPECT_EQ(two.uploadBudget(), 204800);
  EXPECT_EQ(two.downloadBudget(), 204800);
  two.refillDownloadBudget();
  EXPECT_EQ(two.downloadBudget(), 204800);
}

TEST(BandwidthLimiterTest, GrantsFromTheBudget) {
  BandwidthLimiter l;
  l.setMaxBWLimitForUpload(100);
  l.refillUploadBudget();
  EXPECT_EQ(l.reserveBW_upload(50000, -1), 50000);
  EXPECT_EQ(l.uploadBudget(), 52400);
  l.refillUploadBudget();  // unused budget is not carried over
  EXPECT_EQ(l.uploadBudget(), 102400);
  EXPECT_EQ(l.reserveBW_upload(200000, -1), 102400);
  EXPECT_EQ(l.uploadBudget(), 0);
}

TEST(BandwidthLimiterTest, EmptyBudgetWaitsForTheRefillOrTimesOut) {
  BandwidthLimiter l;
  l.setMaxBWLimitForDownload(1);
  testing::LogCapture log;
  EXPECT_EQ(l.reserveBW_download(10, 50), -1);
  EXPECT_TRUE(
      log.contains("Harbex::BandwidthLimiter::reserveBW_download Error: Timeout occured - "
                   "no bandwidth was available before timeout"));
  auto waiter = std::async(std::launch::async, [&] { return l.reserveBW_download(10, -1); });
  while (l.downloadWaiters() < 1) std::this_thread::yield();
  l.refillDownloadBudget();
  EXPECT_EQ(waiter.get(), 10);
  EXPECT_EQ(l.downloadBudget(), 1014);
}

TEST(BandwidthLimiterTest, TwoWaitersShareOneRefillAndALateOneGetsZero) {
  BandwidthLimiter l;
  l.setMaxBWLimitForUpload(1);
  auto first = std::async(std::launch::async, [&] { return l.reserveBW_upload(60, -1); });
  auto second = std::async(std::launch::async, [&] { return l.reserveBW_upload(60, -1); });
  awaitUploadWaiters(l, 2);
  l.refillUploadBudgetTo(100);
  const auto a = first.get(), b = second.get();
  EXPECT_EQ(a + b, 100);
  EXPECT_TRUE((a == 60 && b == 40) || (a == 40 && b == 60)) << a << " " << b;

  // Woken with the budget still empty (here by a limit change that keeps a limit): a grant of 0.
  auto late = std::async(std::launch::async, [&] { return l.reserveBW_upload(10, -1); });
  awaitUploadWaiters(l, 1);
  l.setMaxBWLimitForUpload(2);
  EXPECT_EQ(late.get(), 0);
}

TEST(BandwidthLimiterTest, RemovingALimitReleasesWaitersAndUnlimitedReservationsAreWhole) {
  BandwidthLimiter l;
  EXPECT_EQ(l.reserveBW_upload(12345, -1), 12345);  // no limit: granted at once
  l.setMaxBWLimitForDownload(1);
  auto waiter = std::async(std::launch::async, [&] { return l.reserveBW_download(777, -1); });
  while (l.downloadWaiters() < 1) std::this_thread::yield();
  l.setMaxBWLimitForDownload(-1);
  EXPECT_EQ(waiter.get(), 777);
  EXPECT_EQ(l.getMaxBWLimitForDownload(), -1);
  l.refillDownloadBudget();
  EXPECT_EQ(l.downloadBudget(), 0);
}

TEST(BandwidthLimiterTest, IntervalZeroIsTakenAsOneSecond) {
  testing::LogCapture log;
  BandwidthLimiter l;
  l.initBWLimiter(0, 10, 10);
  EXPECT_EQ(l.uploadBudget(), 10240);
  EXPECT_TRUE(log.contains("interval of 0 seconds taken as 1"));
}

}  // namespace
}  // namespace Harbex
