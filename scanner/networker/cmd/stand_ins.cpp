/*
 * Moves reported items from the item queue to the subscribers in two stages: worker threads gather
 * items into batches by size, then a consumer loop turns each batch into one event and hands it to
 * every subscriber. The stages meet only at the queues, so shutdown follows the flow: close the
 * item queue, join the workers, then close the batch queue.
 */
#include "scanner/networker/cmd/stand_ins.h"


namespace hx::scanner::networker::cmd {

void SimpleNotifier::SpawnConsumers(const hx::Context&, std::shared_ptr<BatchQueue> batches,
                                    std::shared_ptr<ItemQueue> items) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < consumers_; ++i) {
    // Each worker fills a buffer of its own, so batching needs no lock, and a batch holds items in
    // the order that one worker received them.
    workers_.emplace_back([this, batches, items] {
      Batch buffer;
      auto flush = [&] {
        if (buffer.empty()) return;
        (void)batches->Add(hx::Context::Background(), std::move(buffer));
        buffer.clear();
      };
      // Items are taken until the queue is closed and empty; the producers stop with the run.
      while (auto item = items->Receive()) {
        if (!*item) continue;
        buffer.push_back(std::move(*item));
        if (buffer.size() >= bufferSize_) flush();
      }
      flush();
    });
  }
}

void SimpleNotifier::Close() {
  std::vector<std::thread> workers;
  {
    // The list is swapped out so that the joins run without the lock, and a second Close finds
    // nothing left to join.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

hx::Status MemoryBatchQueue::Add(const hx::Context& ctx, Batch batch) {
  if (ctx.Done()) return {};
  return batches_.Send(std::move(batch));
}

hx::Status MemoryBatchQueue::Consume(const hx::Context&, Dispatcher& dispatcher) {
  for (;;) {
    auto batch = batches_.Receive();
    if (!batch) return {};  // closed and drained
    event::Event ev;
    ev.set_network_id(networkId_);
    for (const auto& item : *batch) *ev.add_items() = *item;
    if (auto st = dispatcher.Dispatch(hx::Context::Background(), ev); !st) return st;
  }
}

void FanOutDispatcher::AddSubscriber(std::shared_ptr<Delivery> delivery) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(delivery));
}

hx::Status FanOutDispatcher::Dispatch(const hx::Context& ctx, const event::Event& ev) {
  std::vector<std::shared_ptr<Delivery>> subs;
  {
    // Delivery works on a copy, so a slow subscriber does not block AddSubscriber.
    std::lock_guard lock(mu_);
    subs = subscribers_;
  }
  for (const auto& s : subs) (void)s->Deliver(ctx, ev);
  return {};
}

hx::Status LoggingSubscriber::Deliver(const hx::Context&, const event::Event& ev) {
  log_.Info("Batch ready for delivery", {{"num-items", ev.items_size()}});
  return {};
}

}  // namespace hx::scanner::networker::cmd
