// scanner/networker/cmd/stand_ins.h: plain local versions of the run's components, used by the
// program's wiring where the full component is not wired in yet.
//
// - SimpleNotifier: workers that batch items by size and flush what they hold at the end.
// - MemoryBatchQueue / FanOutDispatcher: batches to every subscriber, one attempt each.
// - LoggingSubscriber: logs each batch instead of delivering it.
// - IdleWatcher: waits for the end of the run; it reports no change.
//
// Thread-safety: as the interfaces in components.h require.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scanner/networker/components.h"
#include "pkg/log/log.h"

namespace hx::scanner::networker::cmd {

class SimpleNotifier : public Notifier {
 public:
  SimpleNotifier(int consumers, int bufferSize)
      : consumers_(consumers > 0 ? consumers : 5), bufferSize_(bufferSize > 0 ? bufferSize : 5000) {}
  ~SimpleNotifier() override { Close(); }
  void SpawnConsumers(const hx::Context& ctx, std::shared_ptr<BatchQueue> batches,
                      std::shared_ptr<ItemQueue> items) override;
  void Close() override;

 private:
  const int consumers_;
  const std::size_t bufferSize_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
};

class MemoryBatchQueue : public BatchQueue {
 public:
  explicit MemoryBatchQueue(std::string networkId, std::size_t capacity = 5000)
      : networkId_(std::move(networkId)), batches_(capacity) {}
  hx::Status Add(const hx::Context& ctx, Batch batch) override;
  hx::Status Consume(const hx::Context& ctx, Dispatcher& dispatcher) override;
  hx::Status Close() override {
    batches_.Close();
    return {};
  }

 private:
  const std::string networkId_;
  hx::Queue<Batch> batches_;
};

class FanOutDispatcher : public Dispatcher {
 public:
  void AddSubscriber(std::shared_ptr<Delivery> delivery) override;
  hx::Status Dispatch(const hx::Context& ctx, const event::Event& ev) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Delivery>> subscribers_;  // guarded by mu_
};

class LoggingSubscriber : public Subscriber {
 public:
  explicit LoggingSubscriber(hx::log::Logger log) : log_(std::move(log)) {}
  hx::Status Deliver(const hx::Context& ctx, const event::Event& ev) override;
  hx::Status Close() override { return {}; }

 private:
  hx::log::Logger log_;
};

class IdleWatcher : public Watcher {
 public:
  hx::Status Watch(const hx::Context& ctx, scan::Root&, std::shared_ptr<ItemQueue>) override {
    ctx.Wait();
    return {};
  }
  hx::Status Close(const hx::Context&) override { return {}; }
};

}  // namespace hx::scanner::networker::cmd
