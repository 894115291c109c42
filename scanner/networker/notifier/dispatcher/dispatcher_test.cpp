#include "scanner/networker/notifier/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace hx::scanner::networker::notifier {
namespace {

using namespace std::chrono_literals;

// A subscriber whose attempts fail with `error` (none: they succeed) or, with `block`, wait
// until their context ends (as a delivery does while no event API instance is known).
class FakeDelivery final : public Delivery {
 public:
  hx::Status Deliver(const hx::Context& ctx, const event::Event&) override {
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      ++running_;
    }
    cv_.notify_all();
    hx::Status st;
    if (block) {
      ctx.Wait();
      st = hx::Fail(hx::kCanceled, "context canceled");
    } else if (error) {
      st = hx::Fail(*error);
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
    return st;
  }
  void WaitForAttempts(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return attempts_ >= n; });
  }
  void WaitForRunning(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == n; });
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  std::optional<hx::Error> error;
  bool block = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int attempts_ = 0;
  int running_ = 0;
};

// Waits until no delivery is under way.
void WaitIdle(EventDispatcher& d) {
  while (d.InFlight() > 0) std::this_thread::yield();
}

event::Event OneItemEvent() {
  event::Event ev;
  ev.add_items()->set_fullpath("a");
  return ev;
}

TEST(DispatcherTest, NonPositiveRetryIntervalBecomesTenSeconds) {
  for (auto interval : {0ns, -1ns}) {
    EventDispatcher d({.retryInterval = interval, .retries = 1});
    EXPECT_EQ(d.RetryInterval(), 10s);
  }
}

TEST(DispatcherTest, FailingSubscriberGetsItsAttemptsEachCountedThenTheBatchIsDropped) {
  const struct {
    std::int64_t retries;
    int attempts;
  } kCases[] = {{4, 4}, {1, 1}, {0, 1}, {-3, 1}};
  for (const auto& c : kCases) {
    auto report = report::NewMetrics({});
    EventDispatcher d({.retryInterval = 1ms, .retries = c.retries, .report = report});
    auto sub = std::make_shared<FakeDelivery>();
    sub->error = hx::Error(hx::kUnavailable, "down");
    d.AddSubscriber(sub);
    ASSERT_TRUE(d.Dispatch(hx::Context::Background(), OneItemEvent()));
    sub->WaitForAttempts(c.attempts);
    WaitIdle(d);
    EXPECT_EQ(sub->Attempts(), c.attempts) << "retries " << c.retries;
    EXPECT_EQ(report->Parse()["lifetime"]["notifier_errors"], c.attempts) << c.retries;
  }
}

TEST(DispatcherTest, EverySubscriberGetsTheEventAndCancellationsAreNotCounted) {
  auto report = report::NewMetrics({});
  EventDispatcher d({.retryInterval = 1h, .retries = 3, .report = report});
  auto ok = std::make_shared<FakeDelivery>();
  auto cancelled = std::make_shared<FakeDelivery>();
  cancelled->error = hx::Error(hx::kCanceled, "context canceled");
  d.AddSubscriber(ok);
  d.AddSubscriber(cancelled);
  ASSERT_TRUE(d.Dispatch(hx::Context::Background(), OneItemEvent()));
  ok->WaitForAttempts(1);
  cancelled->WaitForAttempts(1);
  d.Close();  // ends the delivery waiting an hour for its next tick
  EXPECT_EQ(ok->Attempts(), 1);
  EXPECT_EQ(cancelled->Attempts(), 1);
  EXPECT_EQ(report->Parse()["lifetime"]["notifier_errors"], 0);
}

// With no event API instance every delivery waits; the dispatcher must not start more than its
// bound, must push back on the caller, and Close must end the waiting deliveries.
TEST(DispatcherTest, DeliveriesInFlightAreBoundedAndCloseEndsThem) {
  EventDispatcher d({.retryInterval = 1ms, .retries = 12, .maxInFlight = 2});
  auto sub = std::make_shared<FakeDelivery>();
  sub->block = true;
  d.AddSubscriber(sub);
  ASSERT_TRUE(d.Dispatch(hx::Context::Background(), OneItemEvent()));
  ASSERT_TRUE(d.Dispatch(hx::Context::Background(), OneItemEvent()));
  sub->WaitForRunning(2);
  EXPECT_EQ(d.InFlight(), 2);

  // The third waits for a slot; its caller gives up after a while.
  auto st = d.Dispatch(hx::Context::WithTimeout(hx::Context::Background(), 20ms), OneItemEvent());
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), hx::kTimeout)) << st.error().message();
  EXPECT_EQ(sub->Attempts(), 2);

  // A dispatch waiting for a slot when the dispatcher closes returns and drops its event.
  std::thread waiting([&] { EXPECT_TRUE(d.Dispatch(hx::Context::Background(), OneItemEvent())); });
  d.Close();
  waiting.join();
  EXPECT_EQ(d.InFlight(), 0);
  EXPECT_EQ(sub->Attempts(), 2);
  EXPECT_TRUE(d.Dispatch(hx::Context::Background(), OneItemEvent()));  // dropped after Close
  EXPECT_EQ(sub->Attempts(), 2);
}

}  // namespace
}  // namespace hx::scanner::networker::notifier
