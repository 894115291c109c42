// scanner/networker/notifier/notifier.h: the notifier workers between the item queue and the
// batch queue.
//
//   auto n = NewNotifier({.consumers = 5, .bufferSize = 2500, .flushInterval = 200ms});
//   n->SpawnConsumers(run, batches, items);   // returns at once
//   ...                                       // the scan and the watchers feed `items`
//   items->Close(); n->Close();               // every worker flushes what it holds, then ends
//
// Each worker takes items one by one, counts them in the report and collects them in its buffer;
// it hands the buffer to the batch queue as one batch when it holds `bufferSize` items and at
// every tick of its flush timer. When the item queue ends the worker flushes and ends; when the
// run is cancelled it takes what is already waiting in the item queue, flushes and ends. A
// flushed batch is added with a context that is never cancelled, so a cancelled run never drops
// it.
//
// Thread-safety: SpawnConsumers and Close may be called from any thread; each worker's buffer
// belongs to its own thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "scanner/networker/components.h"
#include "scanner/networker/report/metrics.h"

namespace hx::scanner::networker::notifier {

struct Options {
  int consumers = 0;                          // not above 0: 5
  int bufferSize = 0;                         // batch size; not above 0: 5000
  std::chrono::nanoseconds flushInterval{};   // 0: 500 ms
  std::shared_ptr<report::Metrics> report{};    // may be absent
  std::optional<hx::log::Logger> logger{};      // the default logger when absent
};

class Notifier final : public networker::Notifier {
 public:
  explicit Notifier(Options options);
  ~Notifier() override;

  void SpawnConsumers(const hx::Context& ctx, std::shared_ptr<BatchQueue> batches,
                      std::shared_ptr<ItemQueue> items) override;
  void Close() override;

  int Consumers() const { return consumers_; }
  int BufferSize() const { return bufferSize_; }
  std::chrono::nanoseconds FlushInterval() const { return flushInterval_; }

 private:
  void Work(int id, const hx::Context& ctx, const std::shared_ptr<BatchQueue>& batches,
            const std::shared_ptr<ItemQueue>& items);

  const int consumers_;
  const int bufferSize_;
  const std::chrono::nanoseconds flushInterval_;
  const std::shared_ptr<report::Metrics> report_;
  const hx::log::Logger logger_;

  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
};

std::shared_ptr<Notifier> NewNotifier(Options options);

}  // namespace hx::scanner::networker::notifier
