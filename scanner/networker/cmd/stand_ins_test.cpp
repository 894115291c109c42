#include "scanner/networker/cmd/stand_ins.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/errors/testing.h"

namespace hx::scanner::networker::cmd {
namespace {

class CountingDelivery : public Delivery {
 public:
  hx::Status Deliver(const hx::Context&, const event::Event& ev) override {
    std::lock_guard lock(mu);
    events.push_back(ev);
    return {};
  }
  std::mutex mu;
  std::vector<event::Event> events;
};

// Every item put on the item queue reaches the subscriber, in batches of at most the buffer size,
// once the item queue and then the batch queue are closed.
TEST(LocalPipelineTest, EveryItemIsDelivered) {
  auto items = std::make_shared<ItemQueue>(4);
  auto batches = std::make_shared<MemoryBatchQueue>("net-1", 2);
  FanOutDispatcher dispatcher;
  auto delivery = std::make_shared<CountingDelivery>();
  dispatcher.AddSubscriber(delivery);
  SimpleNotifier notifier(/*consumers=*/2, /*bufferSize=*/3);

  hx::Status consumed;
  std::thread consumer([&] { consumed = batches->Consume(hx::Context::Background(), dispatcher); });
  notifier.SpawnConsumers(hx::Context::Background(), batches, items);
  for (int i = 0; i < 10; ++i) {
    auto item = std::make_shared<event::Item>();
    item->set_fullpath("/f" + std::to_string(i));
    HX_ASSERT_OK(items->Send(item));
  }
  HX_ASSERT_OK(items->Send(nullptr));  // an absent item is ignored
  items->Close();
  notifier.Close();
  HX_ASSERT_OK(batches->Close());
  consumer.join();
  HX_EXPECT_OK(consumed);

  int total = 0;
  for (const auto& ev : delivery->events) {
    EXPECT_EQ(ev.network_id(), "net-1");
    EXPECT_LE(ev.items_size(), 3);
    total += ev.items_size();
  }
  EXPECT_EQ(total, 10);
}

}  // namespace
}  // namespace hx::scanner::networker::cmd
