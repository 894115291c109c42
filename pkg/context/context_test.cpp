#include "pkg/context/context.h"

#include <thread>

#include "pkg/errors/testing.h"

namespace {

using namespace std::chrono_literals;
using hx::Context;

TEST(ContextTest, BackgroundIsNeverCancelled) {
  Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Token().stop_possible());
  HX_EXPECT_OK(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelKeepsTheFirstCause) {
  Context ctx = Context::WithCancel(Context());
  HX_EXPECT_OK(ctx.Err());
  ctx.Cancel(hx::Error(hx::kClosed, "owner gone"));
  ctx.Cancel(hx::Error(hx::kIO, "later"));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Token().stop_requested());
  EXPECT_THAT(ctx.Err(), hx::testing::ErrorIs(hx::kClosed));
  EXPECT_EQ(ctx.Cause().message(), "owner gone");
}

TEST(ContextTest, PlainCancelGivesCanceled) {
  Context ctx = Context::WithCancel(Context());
  ctx.Cancel();
  EXPECT_TRUE(hx::is(ctx.Cause(), hx::kCanceled));
}

TEST(ContextTest, ParentCancelsChildrenWithItsCause) {
  Context parent = Context::WithCancel(Context());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithCancel(child);
  parent.Cancel(hx::Error(hx::kUnavailable, "etcd gone"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Cause().message(), "etcd gone");
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  Context parent = Context::WithCancel(Context());
  Context child = Context::WithCancel(parent);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  Context parent = Context::WithCancel(Context());
  parent.Cancel(hx::Error(hx::kClosed, "closed"));
  Context child = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_THAT(child.Err(), hx::testing::ErrorIs(hx::kClosed));
}

TEST(ContextTest, ChildOutlivesParentHandle) {
  Context child;
  {
    Context parent = Context::WithCancel(Context());
    child = Context::WithCancel(parent);
    parent.Cancel();
  }
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, TimeoutCancelsWithTimeoutCause) {
  Context ctx = Context::WithTimeout(Context(), 5ms);
  ctx.Wait();
  EXPECT_TRUE(hx::is(ctx.Cause(), hx::kTimeout));
  EXPECT_EQ(ctx.Cause().message(), "context deadline exceeded");
}

TEST(ContextTest, PassedDeadlineCancelsAtOnce) {
  Context ctx = Context::WithDeadline(Context(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(hx::is(ctx.Cause(), hx::kTimeout));
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  auto soon = Context::Clock::now() + 1h;
  Context parent = Context::WithDeadline(Context(), soon);
  Context child = Context::WithTimeout(parent, 2h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), soon);
  Context later = Context::WithCancel(parent);
  EXPECT_EQ(*later.Deadline(), soon);
  EXPECT_FALSE(child.Done());
}

TEST(ContextTest, CancelWakesWaitersOnOtherThreads) {
  Context ctx = Context::WithCancel(Context());
  std::thread waiter([&] { ctx.Wait(); });
  std::jthread sleeper([&] { EXPECT_FALSE(hx::SleepFor(ctx.Token(), 1h)); });
  ctx.Cancel();
  waiter.join();
}

TEST(ContextTest, SleepForRunsItsTimeWhenNotStopped) {
  EXPECT_TRUE(hx::SleepFor(std::stop_token(), 1ms));
  Context ctx = Context::WithCancel(Context());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, ConcurrentCancelsKeepOneCause) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::WithCancel(Context());
    Context child = Context::WithCancel(ctx);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] { ctx.Cancel(hx::Error(hx::kIO, std::to_string(i))); });
    threads.clear();
    EXPECT_EQ(child.Cause().message(), ctx.Cause().message());
  }
}

}  // namespace
