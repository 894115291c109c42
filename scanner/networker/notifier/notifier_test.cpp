/*
 * Runs the notifier workers between an item queue and a batch queue that only records, and checks
 * what makes a worker hand over a batch: a full buffer, a timer tick, the end of the items or a
 * cancelled run. Batches arrive on the worker threads, so the test thread either blocks in
 * WaitForBatches while workers still run, or calls Notifier::Close first and then reads Batches.
 * Each test sets buffer size and interval so that the other triggers stay out of the way.
 */
#include "scanner/networker/notifier/notifier.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace hx::scanner::networker::notifier {
namespace {

using namespace std::chrono_literals;

// Records the batches the workers add.
class RecordingQueue final : public BatchQueue {
 public:
  hx::Status Add(const hx::Context&, Batch batch) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(batch));
    }
    // The lock is already released here, so a woken waiter can take mu_ at once.
    cv_.notify_all();
    return {};
  }
  hx::Status Consume(const hx::Context&, Dispatcher&) override { return {}; }
  hx::Status Close() override { return {}; }

  // The wait has no time limit. The copy is taken under the lock and may hold more than `n`
  // batches if others arrived meanwhile.
  std::vector<Batch> WaitForBatches(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return batches_.size() >= n; });
    return batches_;
  }
  std::vector<Batch> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
};

ItemRef MakeItem(event::ActionType action, const std::string& path) {
  auto item = std::make_shared<event::Item>();
  item->set_action(action);
  item->set_fullpath(path);
  return item;
}

// Keeps the order of the batch, so comparisons check order as well as content. Every item must be
// non-null.
std::vector<std::string> Paths(const Batch& batch) {
  std::vector<std::string> out;
  for (const auto& i : batch) out.push_back(i->fullpath());
  return out;
}

TEST(NotifierTest, DefaultsForNonPositiveOptions) {
  Notifier n({.consumers = 0, .bufferSize = -1, .flushInterval = 0ns});
  EXPECT_EQ(n.Consumers(), 5);
  EXPECT_EQ(n.BufferSize(), 5000);
  EXPECT_EQ(n.FlushInterval(), 500ms);
}

TEST(NotifierTest, FullBufferFlushesAtOnceAndTheRestAtTheEnd) {
  auto report = report::NewMetrics({});
  // A single worker makes batch order predictable, and the hour-long interval leaves only size and
  // end of input as triggers.
  Notifier n({.consumers = 1, .bufferSize = 3, .flushInterval = 1h, .report = report});
  auto batches = std::make_shared<RecordingQueue>();
  auto items = std::make_shared<ItemQueue>(100);
  const hx::Context run = hx::Context::WithCancel(hx::Context::Background());
  n.SpawnConsumers(run, batches, items);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(items->Send(MakeItem(event::CREATE, std::to_string(i))));
  // The third item fills the buffer: one batch without waiting for the (hour-long) timer.
  auto got = batches->WaitForBatches(1);
  EXPECT_EQ(Paths(got[0]), (std::vector<std::string>{"0", "1", "2"}));

  ASSERT_TRUE(items->Send(nullptr));  // ignored, not counted
  ASSERT_TRUE(items->Send(MakeItem(event::DELETE, "3")));
  // The run is not cancelled yet, so closing the item queue is what lets the worker end.
  items->Close();
  n.Close();  // returns after the worker flushed its last item
  got = batches->Batches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Paths(got[1]), (std::vector<std::string>{"3"}));

  auto doc = report->Parse();
  // Three creates and one delete make 4; the null item would have made it 5.
  EXPECT_EQ(doc["lifetime"]["total_events"], 4);
  EXPECT_EQ(doc["lifetime"]["create_files"], 3);
  EXPECT_EQ(doc["lifetime"]["delete_files"], 1);
  run.Cancel();
}

TEST(NotifierTest, TimerFlushesAPartialBufferAndEmptyTicksAddNothing) {
  Notifier n({.consumers = 1, .bufferSize = 100, .flushInterval = 5ms});
  auto batches = std::make_shared<RecordingQueue>();
  auto items = std::make_shared<ItemQueue>(100);
  const hx::Context run = hx::Context::WithCancel(hx::Context::Background());
  n.SpawnConsumers(run, batches, items);
  ASSERT_TRUE(items->Send(MakeItem(event::SCAN, "a")));
  auto got = batches->WaitForBatches(1);
  EXPECT_EQ(Paths(got[0]), (std::vector<std::string>{"a"}));
  // Further ticks find the buffer empty.
  run.WaitFor(30ms);
  // About six 5 ms ticks fit into the 30 ms wait. The final flush on cancellation also finds an
  // empty buffer, so the count must stay at one.
  run.Cancel();
  n.Close();
  EXPECT_EQ(batches->Batches().size(), 1u);
}

TEST(NotifierTest, CancelledRunDrainsWaitingItemsAndFlushes) {
  Notifier n({.consumers = 1, .bufferSize = 100, .flushInterval = 1h});
  auto batches = std::make_shared<RecordingQueue>();
  auto items = std::make_shared<ItemQueue>(100);
  for (const char* p : {"x", "y", "z"}) ASSERT_TRUE(items->Send(MakeItem(event::UPDATE, p)));
  const hx::Context run = hx::Context::WithCancel(hx::Context::Background());
  // Cancelling before the worker starts fixes the outcome: it meets a cancelled run with three
  // items already waiting. The item queue is never closed, so the drain has to stop when the queue
  // is empty.
  run.Cancel();
  n.SpawnConsumers(run, batches, items);
  n.Close();
  auto got = batches->Batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Paths(got[0]), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(items->Size(), 0u);
}

TEST(NotifierTest, EveryWorkerFlushesWhenTheItemQueueEnds) {
  // 500 items cannot fill a buffer of 1000, so nothing is flushed before the queue ends.
  Notifier n({.consumers = 4, .bufferSize = 1000, .flushInterval = 1h});
  auto batches = std::make_shared<RecordingQueue>();
  auto items = std::make_shared<ItemQueue>(1000);
  const hx::Context run = hx::Context::WithCancel(hx::Context::Background());
  n.SpawnConsumers(run, batches, items);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(items->Send(MakeItem(event::SCAN, std::to_string(i))));
  items->Close();
  n.Close();
  // How the items spread over the four workers depends on scheduling, so only the sum is checked.
  std::size_t total = 0;
  for (const auto& b : batches->Batches()) total += b.size();
  EXPECT_EQ(total, 500u);
  run.Cancel();
}

}  // namespace
}  // namespace hx::scanner::networker::notifier
