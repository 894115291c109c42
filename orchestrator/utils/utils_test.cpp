#include <gtest/gtest.h>

#include "orchestrator/utils/safe_value.h"

namespace hx::orchestrator {
namespace {

using namespace std::chrono_literals;

TEST(SafeValueTest, Int64AddsUnderTheLock) {
  SafeValue<std::int64_t> v;
  SafeInt64 n(&v);
  EXPECT_EQ(n.Get(), 0);
  EXPECT_EQ(n.Add(5), 5);
  EXPECT_EQ(n.Add(-5), 0);
  SafeValue<std::string> s;
  EXPECT_EQ(s.Get(), "");
  s.Set("Active");
  EXPECT_EQ(s.Get(), "Active");
}

}  // namespace
}  // namespace hx::orchestrator

#include <thread>

#include "orchestrator/utils/chan.h"

namespace hx::orchestrator {
namespace {

TEST(ChanTest, BufferedPutsAndClose) {
  Chan<int> c(1);
  EXPECT_TRUE(c.TryPut(1));
  EXPECT_FALSE(c.TryPut(2));  // full: the extra value is dropped
  int v = 0;
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(c.Recv(v, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)),
            ChanStatus::kTimeout);
  c.TryPut(3);
  c.Close();
  EXPECT_FALSE(c.TryPut(4));
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);  // buffered values survive the close
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kClosed);
}

TEST(ChanTest, HandOverWaitsForAReceiverOrAStop) {
  Chan<int> c(0);
  std::stop_source stop;
  std::thread giver([&] { EXPECT_EQ(c.Put(7, {stop.get_token()}), ChanStatus::kOk); });
  int v = 0;
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);
  EXPECT_EQ(v, 7);
  giver.join();
  std::thread abandoned([&] { EXPECT_EQ(c.Put(8, {stop.get_token()}), ChanStatus::kStopped); });
  while (c.Size() == 0) std::this_thread::yield();
  stop.request_stop();
  abandoned.join();
  EXPECT_EQ(c.Size(), 0u);  // the value that nobody took is gone with its giver
}

TEST(ChanTest, CancelScopeFollowsItsParent) {
  std::stop_source root;
  CancelScope child(root.get_token());
  EXPECT_FALSE(child.Canceled());
  root.request_stop();
  EXPECT_TRUE(child.Canceled());
  EXPECT_TRUE(SleepFor(std::chrono::hours(1), {child.Token()}));
}

}  // namespace
}  // namespace hx::orchestrator
