#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "platform/misc/testing/log_capture.h"
#include "platform/util/attempts_tracker.h"
#include "platform/util/expiring_map.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::Util {
namespace {

class TimedTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

using ExpiringMapTest = TimedTest;

TEST_F(ExpiringMapTest, EntriesGoOnceTheirAgeReachesTheExpiry) {
  ExpiringMap<int, std::string> map(Poco::Timespan(60, 0), clock_);
  map.add(1, "one");
  clock_->advanceSeconds(30);
  map.add(2, "two");
  EXPECT_EQ(map.size(), 2u);
  clock_->advance(Poco::Timespan(29, 999999));
  EXPECT_EQ(map.get(1), "one");
  clock_->advance(1);  // exactly 60 s old: gone
  EXPECT_FALSE(map.has(1));
  EXPECT_EQ(map.size(), 1u);
  map.add(2, "again");  // a replaced entry starts its age anew
  clock_->advanceSeconds(59);
  EXPECT_EQ(map.get(2), "again");
  map.remove(2);
  EXPECT_EQ(map.size(), 0u);
}

using RotatingTokenTest = TimedTest;

TEST_F(RotatingTokenTest, RenewsOnlyAfterTheLifetimeAndKeepsThePreviousToken) {
  RotatingToken token(300, clock_);
  const std::string first = token.getToken();
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
  EXPECT_TRUE(token.isValid(first));
  EXPECT_FALSE(token.isValid(""));
  EXPECT_FALSE(token.isValid("not-a-token"));

  clock_->advance(Poco::Timespan(300, 999999));  // 300 whole seconds: not more than the lifetime
  EXPECT_EQ(token.getToken(), first);
  clock_->advance(1);
  const std::string second = token.getToken();
  EXPECT_NE(second, first);
  EXPECT_TRUE(token.isValid(first));
  EXPECT_TRUE(token.isValid(second));

  clock_->advanceSeconds(301);
  const std::string third = token.getToken();
  EXPECT_FALSE(token.isValid(first));
  EXPECT_TRUE(token.isValid(second));
  EXPECT_TRUE(token.isValid(third));
}

TEST_F(RotatingTokenTest, IsValidNeverRenews) {
  RotatingToken token(600, clock_);
  const std::string first = token.getToken();
  clock_->advanceSeconds(100000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(token.isValid(first));
  EXPECT_NE(token.getToken(), first);
  EXPECT_TRUE(token.isValid(first));
}

TEST_F(RotatingTokenTest, ConcurrentReadersAlwaysSeeAValidToken) {
  RotatingToken token(1, clock_);
  std::atomic<bool> stop{false};
  // Every read past a move renews the token; a renewal draws a random UUID, which takes
  // milliseconds under wine, so a few hundred reads each keep the run short there.
#ifdef _WIN32
  constexpr int kReads = 300;
#else
  constexpr int kReads = 2000;
#endif
  std::thread mover([&] {
    while (!stop) {
      clock_->advanceSeconds(2);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> invalid{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        const std::string value = token.getToken();
        if (value.size() != 36) ++invalid;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  mover.join();
  EXPECT_EQ(invalid, 0);
}

class AttemptsTrackerTest : public TimedTest {
 protected:
  void fail(int times) {
    for (int i = 0; i < times; ++i) {
      tracker_.addAttempt();
      clock_->advance(1000);  // a millisecond apart: distinct clock readings
    }
  }
  AttemptsTracker tracker_{10, 60, 600, clock_};
  hx::testing::LogCapture log_{"UserManager"};
};

TEST_F(AttemptsTrackerTest, NineFailuresDoNotLockTenDo) {
  fail(9);
  EXPECT_FALSE(tracker_.isLocked());
  fail(1);
  EXPECT_TRUE(tracker_.isLocked());
  EXPECT_EQ(log_.Count("Attempts have not expired! Locking"), 1);
  clock_->advanceSeconds(300);
  EXPECT_TRUE(tracker_.isLocked());
  EXPECT_EQ(log_.Count("Lock has not expired"), 1);
}

TEST_F(AttemptsTrackerTest, FailuresOlderThanTheMemoryPeriodAreForgotten) {
  fail(5);
  clock_->advanceSeconds(59);
  fail(4);  // the first five are now about 59 s old
  clock_->advanceSeconds(1);
  fail(1);  // the first five are past 60 s: six remembered
  EXPECT_FALSE(tracker_.isLocked());
}

TEST_F(AttemptsTrackerTest, SameClockReadingCountsOnce) {
  for (int i = 0; i < 20; ++i) tracker_.addAttempt();
  EXPECT_FALSE(tracker_.isLocked());
}

TEST_F(AttemptsTrackerTest, LocksGrowAndExpireAfterTheirPeriod) {
  // The n-th lock lasts 600 s times n!: 600, 1,200, 3,600.
  const std::int64_t kPeriods[] = {600, 1200, 3600};
  for (int lock = 0; lock < 3; ++lock) {
    const std::int64_t period = kPeriods[lock];
    fail(10);
    ASSERT_TRUE(tracker_.isLocked());
    clock_->advanceSeconds(period);  // exactly the period: still held
    EXPECT_TRUE(tracker_.isLocked()) << period;
    clock_->advanceSeconds(1);
    EXPECT_FALSE(tracker_.isLocked()) << period;  // old failures forgotten meanwhile
    EXPECT_EQ(log_.Count("Lock has expired"), lock + 1);
  }
}

TEST(AttemptsTrackerRelockTest, RelocksAtOnceWhenFailuresOutliveTheLock) {
  auto clock = std::make_shared<ManualClock>();
  AttemptsTracker tracker(3, 1000, 10, clock);
  for (int i = 0; i < 3; ++i) {
    tracker.addAttempt();
    clock->advance(1000);
  }
  EXPECT_TRUE(tracker.isLocked());  // first lock: 10 s
  clock->advanceSeconds(11);
  EXPECT_TRUE(tracker.isLocked());  // expired, the failures still count: second lock, 20 s
  clock->advanceSeconds(20);
  EXPECT_TRUE(tracker.isLocked());
  clock->advanceSeconds(1);
  EXPECT_TRUE(tracker.isLocked());  // third lock, 60 s
  clock->advanceSeconds(1000);      // past the lock and the memory period
  EXPECT_FALSE(tracker.isLocked());
}

}  // namespace
}  // namespace Nelvor::Util
