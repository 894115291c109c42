// scanner/networker/components.h: the components a networker run drives, as the run sees them.
//
// The run sequence (networker.h) only calls the operations below; each component lives in its
// own package and is plugged in by the program's wiring. Keeping the run on these interfaces
// lets every component be replaced by a fake in tests.
//
// Thread-safety: each implementation guards its own state; the run calls them from its main
// task and from the tasks it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/queue/queue.h"
#include "proto/pb/event.pb.h"
#include "proto/pb/network.pb.h"
#include "scanner/bridge/bridge.h"
#include "scanner/networker/scan/root.h"
#include "scanner/networker/store/key_value_db.h"
#include "scanner/networker/store/records.h"

namespace hx::scanner::networker {

// One reported entry, and the bounded queue between its producers (scan, watchers) and the
// notifier workers.
using ItemRef = scan::ItemRef;
using ItemQueue = scan::ItemQueue;
// A batch of items as the notifier hands it to the batch queue.
using Batch = std::vector<ItemRef>;

// Counters and windows of a run, served by the management web server. The scan engine counts
// its errors in it.
class Report : public store::ErrorCounters {
 public:
  // Processes the report's windows until `ctx` ends; returns at once (runs on its own task).
  virtual void StartProcessing(const hx::Context& ctx) = 0;
};

// The management web server.
class WebServer {
 public:
  virtual ~WebServer() = default;
  // Serves until Shutdown; an error when it cannot serve.
  virtual hx::Status Run() = 0;
  virtual hx::Status Shutdown() = 0;
};

// One receiver of event batches.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual hx::Status Deliver(const hx::Context& ctx, const event::Event& ev) = 0;
};

// The run's one delivery subscriber: picks an event API instance for every attempt.
class Subscriber : public Delivery {
 public:
  virtual hx::Status Close() = 0;
};

// Hands every batch to every subscriber.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void AddSubscriber(std::shared_ptr<Delivery> delivery) = 0;
  virtual hx::Status Dispatch(const hx::Context& ctx, const event::Event& ev) = 0;
};

// Batches waiting for dispatch.
class BatchQueue {
 public:
  virtual ~BatchQueue() = default;
  virtual hx::Status Add(const hx::Context& ctx, Batch batch) = 0;
  // Turns each batch into one Event and dispatches it, until the queue is closed and empty.
  virtual hx::Status Consume(const hx::Context& ctx, Dispatcher& dispatcher) = 0;
  virtual hx::Status Close() = 0;
};

// Notifier workers between the item queue and the batch queue.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts the workers and returns at once.
  virtual void SpawnConsumers(const hx::Context& ctx, std::shared_ptr<BatchQueue> batches,
                              std::shared_ptr<ItemQueue> items) = 0;
  // Waits until every worker has ended (each flushes what it holds once the item queue ends).
  virtual void Close() = 0;
};

// A warm-up that stopped before reading every known item; what it stored is whole, the rest is
// left to the scan.
inline const std::error_code kWarmupIncomplete = hx::Sentinel("warm-up incomplete");

// Fills the item store before the scan.
class Warmup {
 public:
  virtual ~Warmup() = default;
  virtual hx::Status Warm(const hx::Context& ctx, const network::NetworkFolder& folder,
                          scan::Root& root) = 0;
};

// Change watching after the scan.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches until `ctx` ends or watching fails.
  virtual hx::Status Watch(const hx::Context& ctx, scan::Root& root,
                           std::shared_ptr<ItemQueue> items) = 0;
  virtual hx::Status Close(const hx::Context& ctx) = 0;
};

// Builds the run's delivery subscriber on the event API side.
using SubscriberFactory = std::function<std::shared_ptr<Subscriber>(bridge::EventApi& eventApi)>;

}  // namespace hx::scanner::networker
