/*
 * Exercises the in-memory batch queue through Add, Close and Consume, with a dispatcher that
 * records copies of the events. Consume runs on the test thread and returns only when the queue is
 * closed and empty or a dispatch fails, so the tests close the queue before consuming.
 */
#include "scanner/networker/notifier/queue/in_memory.h"

#include <gtest/gtest.h>

#include <mutex>

namespace hx::scanner::networker::notifier {
namespace {

// Not an EventDispatcher, so the cast in Consume fails and events arrive through this const
// reference overload.
class RecordingDispatcher final : public Dispatcher {
 public:
  void AddSubscriber(std::shared_ptr<Delivery>) override {}
  hx::Status Dispatch(const hx::Context& ctx, const event::Event& ev) override {
    std::lock_guard lock(mu_);
    cancellable.push_back(ctx.Token().stop_possible());
    events.push_back(ev);
    return {};
  }
  std::mutex mu_;
  std::vector<event::Event> events;
  std::vector<bool> cancellable;
};

// The local pointer dies with each turn of the loop, leaving the batch as sole owner; Consume
// swaps such items into the event instead of copying them.
Batch MakeBatch(std::initializer_list<const char*> paths) {
  Batch b;
  for (const char* p : paths) {
    auto item = std::make_shared<event::Item>();
    item->set_fullpath(p);
    b.push_back(item);
  }
  return b;
}

TEST(InMemoryTest, ConsumeDispatchesEachBatchAsOneEventInOrderUntilClosed) {
  InMemory q("net-1", 10);
  ASSERT_TRUE(q.Add(hx::Context::Background(), MakeBatch({"a", "b"})));
  ASSERT_TRUE(q.Add(hx::Context::Background(), MakeBatch({"c"})));
  ASSERT_TRUE(q.Close());
  ASSERT_TRUE(q.Close());  // twice is harmless
  // Added after Close: reported as success, never delivered.
  ASSERT_TRUE(q.Add(hx::Context::Background(), MakeBatch({"late"})));

  RecordingDispatcher d;
  // Cancellable on purpose: if Consume passed it on, `cancellable` would hold true.
  const hx::Context ctx = hx::Context::WithCancel(hx::Context::Background());
  ASSERT_TRUE(q.Consume(ctx, d));
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].network_id(), "net-1");
  ASSERT_EQ(d.events[0].items_size(), 2);
  EXPECT_EQ(d.events[0].items(0).fullpath(), "a");
  EXPECT_EQ(d.events[0].items(1).fullpath(), "b");
  EXPECT_EQ(d.events[1].items(0).fullpath(), "c");
  // Dispatch runs on a context that is never cancelled.
  EXPECT_EQ(d.cancellable, (std::vector<bool>{false, false}));
  ctx.Cancel();
}

TEST(InMemoryTest, AddWithACancelledContextDoesNothing) {
  InMemory q("n", 10);
  const hx::Context ctx = hx::Context::WithCancel(hx::Context::Background());
  ctx.Cancel();
  ASSERT_TRUE(q.Add(ctx, MakeBatch({"a"})));
  // Add reports success here too, so only the size shows that nothing was queued.
  EXPECT_EQ(q.Size(), 0u);
}

TEST(InMemoryTest, AddWaitsWhileFullAndCloseReleasesIt) {
  InMemory q("n", 1);
  ASSERT_TRUE(q.Add(hx::Context::Background(), MakeBatch({"a"})));
  std::thread waiting([&] { EXPECT_TRUE(q.Add(hx::Context::Background(), MakeBatch({"b"}))); });
  // Whether Close comes before the thread reaches Add or while it waits for room, "b" is dropped
  // with success, so no synchronisation is needed.
  ASSERT_TRUE(q.Close());  // the waiting Add returns; its batch is dropped
  waiting.join();
  RecordingDispatcher d;
  ASSERT_TRUE(q.Consume(hx::Context::Background(), d));
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].items(0).fullpath(), "a");
}

}  // namespace
}  // namespace hx::scanner::networker::notifier
