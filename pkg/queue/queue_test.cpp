/*
 * Exercises the bounded queue from one thread and then from many. The single-threaded tests pin
 * down order, limits and the error each call returns. The threaded ones start a call that may
 * block, then close, stop or feed the queue, and hold whether or not the call had begun to wait by
 * then. Threads are std::jthread objects declared after the queue they use, so they are joined
 * before it is destroyed.
 */
#include "pkg/queue/queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <span>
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
  // The queue is full here, so TrySend is used: Send without a stop token would wait forever in
  // this single thread.
  EXPECT_THAT(q.TrySend(4), ErrorIs(hx::kLimitReached));
  EXPECT_THAT(q.Receive(), IsOkAndHolds(1));
  EXPECT_THAT(q.TryReceive(), IsOkAndHolds(2));
  EXPECT_THAT(q.Receive(), IsOkAndHolds(3));
  EXPECT_THAT(q.TryReceive(), ErrorIs(hx::kQueueEmpty));
}

TEST(QueueTest, ClosedQueueDrainsThenReportsClosedAndAbsorbsSends) {
  // A move-only item shows that Send, TrySend and Receive never copy. SendAll copies out of its
  // span, but as a template member it is not instantiated unless called.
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
  // TryReceive looks at the closed flag before emptiness, so a closed and drained queue gives
  // kClosed and not kQueueEmpty.
  EXPECT_THAT(q.TryReceive(), ErrorIs(hx::kClosed));
}

TEST(QueueTest, CancelledCallsReturnCanceled) {
  hx::Queue<int> q(1);
  hx::Context ctx = hx::Context::WithCancel(hx::Context());
  ctx.Cancel();
  EXPECT_THAT(q.Receive(ctx.Token()), ErrorIs(hx::kCanceled));
  // The queue has room, yet the send is refused, because WaitForRoomLocked looks at the token
  // before it looks for room.
  EXPECT_THAT(q.Send(1, ctx.Token()), ErrorIs(hx::kCanceled));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QueueTest, BlockedSenderGivesUpOnCancel) {
  hx::Queue<int> q(1);
  HX_ASSERT_OK(q.Send(1));
  hx::Context ctx = hx::Context::WithCancel(hx::Context());
  std::jthread sender([&] { EXPECT_THAT(q.Send(2, ctx.Token()), ErrorIs(hx::kCanceled)); });
  // The cancel may come before the sender waits or while it does; both paths end in kCanceled and
  // leave only item 1 queued.
  ctx.Cancel();
  sender.join();
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, BlockedSenderIsReleasedByClose) {
  hx::Queue<int> q(1);
  HX_ASSERT_OK(q.Send(1));
  // Ok here means dropped, not queued: only Close can end this wait, so item 2 never gets in and
  // the receives below find 1 and then kClosed.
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
          // Each producer sends its own range, 0 to 4999, 5000 to 9999 and so on, so together the
          // values are 0 to 19999, each once.
          for (int i = 0; i < kPerProducer; ++i) HX_EXPECT_OK(q.Send(p * kPerProducer + i));
        });
    }
    // The inner scope has joined the producers by now. Closing earlier would make the queue absorb
    // later sends, and the count would fall short.
    q.Close();
  }
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // For n = 20000 the sum is 20000 * 19999 / 2 = 199990000. A count that is right with a wrong sum
  // would mean one item lost and another delivered twice.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// Only the item that ends an empty spell wakes a receiver, so a burst must still reach every
// waiting receiver through the receivers themselves, with no later send or close to help, also
// when one woken receiver gives up instead of taking its item.
TEST(QueueTest, BurstReachesEveryWaitingReceiver) {
  constexpr int kReceivers = 4;
  for (int round = 0; round < 200; ++round) {
    hx::Queue<int> q(16);
    std::atomic<int> got{0};
    std::stop_source quitter;
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; ++r)
      receivers.emplace_back([&, r] {
        if (r % 2 == 0) {
          if (q.Receive()) ++got;
        } else {
          std::vector<int> out;
          // A limit of 1 leaves the rest of the burst queued, so this receiver has to wake the
          // next one, as Receive does.
          if (q.ReceiveSome(out, 1)) got += static_cast<int>(out.size());
        }
      });
    std::jthread quitting([&] {
      if (q.Receive(quitter.get_token())) ++got;  // may still take one before it quits
    });
    std::this_thread::yield();
    for (int i = 0; i < kReceivers; ++i) HX_EXPECT_OK(q.Send(i));
    quitter.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls before Close is called, since Close wakes every receiver and would hide a lost
    // wake-up.
    while (got.load() < kReceivers && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(got.load(), kReceivers) << "round " << round << ": items left with receivers asleep";
    // If the quitting receiver took an item, one of the four others is still waiting; Close ends
    // it so that its thread can be joined.
    q.Close();
  }
}

// A stop requested while the wait it ends is ending anyway (an item or room has just come) must
// neither leave the waiting call stuck nor lose the item: the item is either received or still
// queued, and the sender's item either queued or refused.
TEST(QueueTest, StopRacingAWakeUpEndsTheWait) {
  for (int round = 0; round < 300; ++round) {
    hx::Queue<int> q(1);
    std::stop_source stop_receive;
    std::atomic<int> got{0};
    {
      std::jthread receiver([&] {
        if (q.Receive(stop_receive.get_token())) ++got;
      });
      std::this_thread::yield();
      HX_EXPECT_OK(q.Send(1));
      stop_receive.request_stop();
    }
    // The receiver has been joined, so the item is in exactly one place: counted in got or still
    // in the queue.
    EXPECT_EQ(got.load() + static_cast<int>(q.Size()), 1) << "round " << round;

    hx::Queue<int> full(1);
    HX_EXPECT_OK(full.Send(2));
    std::stop_source stop_send;
    std::atomic<bool> sent{false};
    {
      // This queue is never closed, so ok can only mean that item 3 was queued, which lets the
      // size be compared with sent below.
      std::jthread sender([&] { sent = full.Send(3, stop_send.get_token()).has_value(); });
      std::this_thread::yield();
      EXPECT_THAT(full.Receive(), IsOkAndHolds(2));
      stop_send.request_stop();
    }
    EXPECT_EQ(full.Size(), sent.load() ? 1u : 0u) << "round " << round;
  }
}

TEST(QueueTest, ReceiveSomeTakesWhatWaitsUpToTheLimit) {
  hx::Queue<int> q(10);
  for (int i = 0; i < 5; ++i) HX_EXPECT_OK(q.Send(i));
  std::vector<int> out;
  HX_EXPECT_OK(q.ReceiveSome(out, 3));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  HX_EXPECT_OK(q.ReceiveSome(out, 10));
  // ReceiveSome appends, so the first three items stay in out, and a limit of 10 takes just the
  // two that are left.
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  q.Close();
  EXPECT_THAT(q.ReceiveSome(out, 10), ErrorIs(hx::kClosed));
  std::stop_source stop;
  stop.request_stop();
  hx::Queue<int> open(1);
  EXPECT_THAT(open.ReceiveSome(out, 1, stop.get_token()), ErrorIs(hx::kCanceled));
}

// A batch larger than the queue goes in order, a stretch of room at a time, never past capacity.
TEST(QueueTest, SendAllKeepsOrderAndCapacity) {
  // With room for 4, a batch of 100 needs at least 25 stretches. A waiting sender is woken when 2
  // or fewer items remain.
  hx::Queue<int> q(4);
  std::vector<int> batch(100);
  std::iota(batch.begin(), batch.end(), 0);
  std::jthread sender([&] { HX_EXPECT_OK(q.SendAll(std::span<const int>(batch))); });
  std::vector<int> got;
  while (got.size() < batch.size()) {
    EXPECT_LE(q.Size(), 4u);
    auto item = q.Receive();
    ASSERT_TRUE(item.has_value());
    got.push_back(*item);
  }
  EXPECT_EQ(got, batch);
}

// A cancelled batch keeps what went in before the wait; a closed queue absorbs a batch.
TEST(QueueTest, SendAllStopsOnCancelAndIsAbsorbedWhenClosed) {
  hx::Queue<int> q(3);
  hx::Context ctx = hx::Context::WithCancel(hx::Context());
  const std::vector<int> batch = {1, 2, 3, 4, 5};
  std::jthread sender([&] {
    EXPECT_THAT(q.SendAll(std::span<const int>(batch), ctx.Token()), ErrorIs(hx::kCanceled));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Cancelling before the first stretch is in would queue nothing. Once three items are in, the
  // next look for room fails with kCanceled, whether the sender is already waiting or not.
  while (q.Size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  ctx.Cancel();
  sender.join();
  std::vector<int> out;
  HX_EXPECT_OK(q.ReceiveSome(out, 10));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));

  q.Close();
  HX_EXPECT_OK(q.SendAll(std::span<const int>(batch)));
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
