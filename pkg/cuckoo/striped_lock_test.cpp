/*
 * Checks stripe rounding, guard release and lock order; a stripe left locked or taken twice would
 * typically show as a hang rather than a failed expectation.
 */
#include "pkg/cuckoo/striped_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace hx::structure {
namespace {

TEST(StripedLockTest, StripeCountIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ(StripedLock(3).StripeCount(), 4u);
  EXPECT_EQ(StripedLock(0).StripeCount(), 1u);
  EXPECT_EQ(StripedLock(1024).StripeCount(), 1024u);
  EXPECT_EQ(StripedLock(1000).StripeCount(), 1024u);
}

TEST(StripedLockTest, LockTwoOnOneStripeLocksItOnce) {
  StripedLock one(1);  // every key on stripe 0
  {
    auto unlock = one.LockTwo("a", "b");  // would deadlock if the stripe were locked twice
    unlock();
    unlock();  // a second call does nothing
  }
  { auto unlock = one.LockTwo("a", "a"); }
  auto again = one.Lock("c");  // released by both guards above
}

TEST(StripedLockTest, GuardReleasesOnDestruction) {
  StripedLock l(16);
  { auto u = l.LockTwo("x", "y"); }
  // Takes the same stripes in swapped argument order, which blocks unless the first guard released
  // both.
  auto u = l.LockTwo("y", "x");
  u();
  auto v = l.Lock("x");
}

TEST(StripedLockTest, CrossedPairsNeverDeadlock) {
  StripedLock l(1024);
  // The seed is random, so b grows until the two keys fall on different stripes and LockTwo really
  // takes two mutexes.
  std::string a = "a", b = "b";
  while (l.idx(a) == l.idx(b)) b += "b";
  // A plain long: both workers hold the same two stripes while incrementing, so no update is lost.
  long counter = 0;
  auto worker = [&](const std::string& x, const std::string& y) {
    for (int i = 0; i < 20000; ++i) {
      auto u = l.LockTwo(x, y);
      ++counter;
    }
  };
  std::thread t1(worker, a, b), t2(worker, b, a);
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace hx::structure
