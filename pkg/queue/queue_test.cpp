#include "pkg/queue/queue.h"

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/testing.h"

namespace {

using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;

TEST(QueueTest, FirstInFirstOut) {
  hx::Queue<int> q(3);
  for (int i = 1; i <= 3; ++i) HX_EXPECT_OK(q.Send(i));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_THAT(q.TrySend(4), ErrorIs(hx::kLimitReached));
  EXPECT_THAT(q.Receive(), IsOkAndHolds(1));
  EXPECT_THAT(q.TryReceive(), IsOkAndHolds(2));
  EXPECT_THAT(q.Receive(), IsOkAndHolds(3));
  EXPECT_THAT(q.TryReceive(), ErrorIs(hx::kQueueEmpty));
}

TEST(QueueTest, ClosedQueueDrainsThenReportsClosedAndAbsorbsSends) {
  hx::Queue<std::unique_ptr<int>> q(2);
  HX_EXPECT_OK(q.Send(std::make_unique<int>(7)));
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  HX_EXPECT_OK(q.Send(std::make_unique<int>(8)));  // absorbed
  HX_EXPECT_OK(q.TrySend(std::make_unique<int>(9)));
  auto first = q.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 7);
  EXPECT_THAT(q.Receive(), ErrorIs(hx::kClosed));
  EXPECT_THAT(q.TryReceive(), ErrorIs(hx::kClosed));
}

TEST(QueueTest, CancelledCallsReturnCanceled) {
  hx::Queue<int> q(1);
  hx::Context ctx = hx::Context::WithCancel(hx::Context());
  ctx.Cancel();
  EXPECT_THAT(q.Receive(ctx.Token()), ErrorIs(hx::kCanceled));
  EXPECT_THAT(q.Send(1, ctx.Token()), ErrorIs(hx::kCanceled));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QueueTest, BlockedSenderGivesUpOnCancel) {
  hx::Queue<int> q(1);
  HX_ASSERT_OK(q.Send(1));
  hx::Context ctx = hx::Context::WithCancel(hx::Context());
  std::jthread sender([&] { EXPECT_THAT(q.Send(2, ctx.Token()), ErrorIs(hx::kCanceled)); });
  ctx.Cancel();
  sender.join();
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, BlockedSenderIsReleasedByClose) {
  hx::Queue<int> q(1);
  HX_ASSERT_OK(q.Send(1));
  std::jthread sender([&] { HX_EXPECT_OK(q.Send(2)); });
  q.Close();
  sender.join();
  EXPECT_THAT(q.Receive(), IsOkAndHolds(1));
  EXPECT_THAT(q.Receive(), ErrorIs(hx::kClosed));
}

TEST(QueueTest, BlockedReceiverIsReleasedByClose) {
  hx::Queue<int> q(1);
  std::jthread receiver([&] { EXPECT_THAT(q.Receive(), ErrorIs(hx::kClosed)); });
  q.Close();
}

TEST(QueueTest, ZeroCapacityHoldsOne) {
  hx::Queue<int> q(0);
  EXPECT_EQ(q.Capacity(), 1u);
  HX_EXPECT_OK(q.TrySend(1));
  EXPECT_THAT(q.TrySend(2), ErrorIs(hx::kLimitReached));
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  hx::Queue<int> q(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&] {
        while (auto v = q.Receive()) {
          sum += *v;
          ++count;
        }
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) HX_EXPECT_OK(q.Send(p * kPerProducer + i));
        });
    }
    q.Close();
  }
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

}  // namespace
