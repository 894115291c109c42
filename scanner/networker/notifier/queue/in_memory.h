// scanner/networker/notifier/queue/in_memory.h: the batch queue, in memory.
//
// The notifier workers Add batches; one consumer task turns each batch into one Event of the
// network and hands it to the dispatcher, until the queue is closed and drained. Add waits while
// the queue is full, so a consumer that cannot keep up slows the workers down; after Close,
// Add drops its batch and still reports success. Nothing is persisted.
//
// Thread-safety: Add from any number of tasks; Consume from one task; Close from any task, any
// number of times.
#pragma once

#include <optional>
#include <string>

#include "pkg/log/log.h"
#include "pkg/queue/queue.h"
#include "scanner/networker/components.h"

namespace hx::scanner::networker::notifier {

// The number of batches the networker's batch queue holds.
inline constexpr std::size_t kBatchQueueCapacity = 5000;

class InMemory final : public BatchQueue {
 public:
  InMemory(std::string networkId, std::size_t capacity = kBatchQueueCapacity,
           std::optional<hx::log::Logger> logger = std::nullopt);

  // Nothing when `ctx` is already cancelled; otherwise queues the batch, waiting for room.
  hx::Status Add(const hx::Context& ctx, Batch batch) override;
  // Dispatches every batch as one Event (with a context that is never cancelled) until the
  // queue is closed and empty; the dispatcher's error ends it. `ctx` is not used.
  hx::Status Consume(const hx::Context& ctx, Dispatcher& dispatcher) override;
  hx::Status Close() override;

  std::size_t Size() const { return items_.Size(); }

 private:
  const std::string networkId_;
  const hx::log::Logger logger_;
  hx::Queue<Batch> items_;
};

std::shared_ptr<InMemory> NewInMemory(std::string networkId,
                                      std::size_t capacity = kBatchQueueCapacity);

}  // namespace hx::scanner::networker::notifier
