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

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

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

// Givers queued at a hand-over point: one that gives up in the middle takes its value away, and
// each of the others returns once its own value (not an earlier one) was taken.
TEST(ChanTest, HandOverGiversInLineAreReleasedByTheirOwnValue) {
  Chan<int> c(0);
  std::stop_source stop_b;
  std::atomic<int> done_a{0}, done_c{0};
  std::thread a([&] {
    EXPECT_EQ(c.Put(1, {}), ChanStatus::kOk);
    done_a = 1;
  });
  while (c.Size() < 1) std::this_thread::yield();
  std::thread b([&] { EXPECT_EQ(c.Put(2, {stop_b.get_token()}), ChanStatus::kStopped); });
  while (c.Size() < 2) std::this_thread::yield();
  std::thread cc([&] {
    EXPECT_EQ(c.Put(3, {}), ChanStatus::kOk);
    done_c = 1;
  });
  while (c.Size() < 3) std::this_thread::yield();
  stop_b.request_stop();
  b.join();
  EXPECT_EQ(c.Size(), 2u);
  int v = 0;
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  a.join();
  EXPECT_EQ(done_c.load(), 0);  // the first value taken does not release the third giver
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);
  EXPECT_EQ(v, 3);
  cc.join();
  EXPECT_EQ(done_a.load() + done_c.load(), 2);
}

// Many receivers sleeping on one queue while givers put values and some receivers are stopped
// half-way: every value reaches exactly one receiver, and none is left in the queue while the
// remaining receivers sleep (each new value wakes one receiver, so a wake-up taken by a receiver
// that leaves must not strand a value).
TEST(ChanTest, EveryValueReachesOneOfManyWaitingReceivers) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1 << 16}}) {
    SCOPED_TRACE(capacity);
    Chan<int> c(capacity);
    constexpr int kGivers = 4, kPerGiver = 2500, kReceivers = 12, kStopped = 4;
    std::vector<std::stop_source> stops(kReceivers);
    std::vector<std::vector<int>> got(kReceivers);
    std::atomic<int> received{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r)
      receivers.emplace_back([&, r] {
        int v;
        while (c.Recv(v, {stops[static_cast<std::size_t>(r)].get_token()}) == ChanStatus::kOk) {
          got[static_cast<std::size_t>(r)].push_back(v);
          received.fetch_add(1);
        }
      });
    std::vector<std::thread> givers;
    for (int g = 0; g < kGivers; ++g)
      givers.emplace_back([&, g] {
        for (int i = 0; i < kPerGiver; ++i) {
          const int v = g * kPerGiver + i;
          if (capacity > 0 && i % 2 == 0 && c.TryPut(v)) continue;
          EXPECT_EQ(c.Put(v, {}), ChanStatus::kOk);
        }
      });
    while (received.load() < kGivers * kPerGiver / 2) std::this_thread::yield();
    for (int r = 0; r < kStopped; ++r) stops[static_cast<std::size_t>(r)].request_stop();
    for (auto& g : givers) g.join();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (received.load() < kGivers * kPerGiver && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(c.Size(), 0u) << "values left in the queue while receivers sleep";
    c.Close();
    for (auto& r : receivers) r.join();
    std::vector<int> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kGivers * kPerGiver));
    for (int i = 0; i < kGivers * kPerGiver; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
  }
}

// A burst of values put while every receiver sleeps wakes as many receivers as there are values.
TEST(ChanTest, ABurstWakesOneReceiverPerValue) {
  Chan<int> c(64);
  constexpr int kReceivers = 8;
  std::atomic<int> received{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r)
    receivers.emplace_back([&] {
      int v;
      if (c.Recv(v, {}) == ChanStatus::kOk) received.fetch_add(1);  // one value each
    });
  std::this_thread::sleep_for(50ms);  // most of them asleep by now (the result is the same if not)
  for (int i = 0; i < kReceivers; ++i) EXPECT_TRUE(c.TryPut(i));
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (received.load() < kReceivers && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(received.load(), kReceivers) << "values left while receivers sleep";
  c.Close();
  for (auto& r : receivers) r.join();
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
