/*
 * Tests the count and the pause rule against a clock moved by hand, so that a day passes at once.
 * A typical test spends uses through `useUp`, moves the clock and checks whether one more use
 * fits.
 */
#include "platform/util/limit_tracker.h"

#include <gtest/gtest.h>

#include <memory>

namespace Nelvor::Util {
namespace {

class LimitTrackerTest : public ::testing::Test {
 protected:
  // Counts `n` uses, each checked first.
  void useUp(LimitTracker& tracker, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(tracker.isAllowed()) << "use " << i + 1;
      tracker.use();
    }
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(LimitTrackerTest, CountResetsOnlyAfterMoreThanThePeriodWithoutAUse) {
  LimitTracker tracker(20, 86400, clock_);
  useUp(tracker, 20);
  EXPECT_FALSE(tracker.isAllowed());
  clock_->advanceSeconds(86400);
  EXPECT_FALSE(tracker.isAllowed());  // exactly the period: still counted
  clock_->advance(Poco::Timespan(0, 999999));
  EXPECT_FALSE(tracker.isAllowed());  // 86,400.999 s are 86,400 whole seconds
  clock_->advance(Poco::Timespan(0, 1));
  EXPECT_TRUE(tracker.isAllowed());  // 86,401: a new count
  useUp(tracker, 20);
  EXPECT_FALSE(tracker.isAllowed());
}

TEST_F(LimitTrackerTest, ThePeriodRunsFromTheLastUse) {
  LimitTracker tracker(2, 100, clock_);
  useUp(tracker, 1);
  clock_->advanceSeconds(90);
  useUp(tracker, 1);
  clock_->advanceSeconds(90);  // 180 s after the first use, 90 after the last
  EXPECT_FALSE(tracker.isAllowed());
  // Now 90 + 11 = 101 s have passed since the second use, the first whole second beyond 100.
  clock_->advanceSeconds(11);
  EXPECT_TRUE(tracker.isAllowed());
}

TEST_F(LimitTrackerTest, ChecksDoNotMoveTheLastUse) {
  LimitTracker tracker(1, 10, clock_);
  useUp(tracker, 1);
  for (int i = 0; i < 10; ++i) {
    clock_->advanceSeconds(1);
    EXPECT_FALSE(tracker.isAllowed());
  }
  // Eleven seconds since the only use exceed 10; had the checks moved the last use, the pause
  // would be 1 s.
  clock_->advanceSeconds(1);
  EXPECT_TRUE(tracker.isAllowed());
}

TEST_F(LimitTrackerTest, CopiesCarryTheCountAndTheLastUse) {
  LimitTracker tracker(3, 60, clock_);
  useUp(tracker, 3);
  LimitTracker copy(tracker);
  EXPECT_FALSE(copy.isAllowed());
  // With its own limit of 100 this tracker would allow the use, so the refusal below shows that
  // the limit came across with the count.
  LimitTracker assigned(100, 1, clock_);
  assigned = tracker;
  EXPECT_FALSE(assigned.isAllowed());
  clock_->advanceSeconds(61);
  EXPECT_TRUE(copy.isAllowed());
}

TEST_F(LimitTrackerTest, ANegativeLimitWidensWithItsSign) {
  LimitTracker tracker(-1, 60, clock_);  // becomes the largest unsigned count
  useUp(tracker, 1000);
  // A limit of 0 refuses even the first use, since 0 < 0 is false.
  LimitTracker none(0, 60, clock_);
  EXPECT_FALSE(none.isAllowed());
}

}  // namespace
}  // namespace Nelvor::Util
