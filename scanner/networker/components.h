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
#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::networker {

// One reported entry. Producers (scan, watchers) hand it over and never touch it again.
using ItemRef = std::shared_ptr<event::Item>;
// The bounded queue between the producers and the notifier workers.
using ItemQueue = hx::Queue<ItemRef>;
// A batch of items as the notifier hands it to the batch queue.
using Batch = std::vector<ItemRef>;

// Counters and windows of a run, served by the management web server.
class Report {
 public:
  virtual ~Report() = default;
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

// What the scan root is built with, besides its path.
struct ScanOptions {
  std::shared_ptr<ItemQueue> notify;        // always set
  std::shared_ptr<store::KeyValueDb> lookupDb;  // the lookup store, when there is one
  int batchSize = 0;                        // applied when at least 1
  std::shared_ptr<Report> report;           // when there is a report
  std::int64_t cuckooCapacity = 0;          // applied when above 0
};

// The scan engine's root of one network folder.
class ScanRoot {
 public:
  virtual ~ScanRoot() = default;
  // The full scan, sending every entry to the notify queue.
  virtual hx::Status Scan(const hx::Context& ctx) = 0;
  // Entries in the root's full-path filter.
  virtual std::int64_t CuckooFullpathCount() const = 0;
};

// Builds the scan root for a path (with the worker pool, item store and directory supervisor the
// wiring chose).
using ScanFactory =
    std::function<hx::Result<std::unique_ptr<ScanRoot>>(const std::string& path, ScanOptions)>;

// Fills the item store before the scan.
class Warmup {
 public:
  virtual ~Warmup() = default;
  virtual hx::Status Warm(const hx::Context& ctx, const network::NetworkFolder& folder,
                          ScanRoot& root) = 0;
};

// Change watching after the scan.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches until `ctx` ends or watching fails.
  virtual hx::Status Watch(const hx::Context& ctx, ScanRoot& root,
                           std::shared_ptr<ItemQueue> items) = 0;
  virtual hx::Status Close(const hx::Context& ctx) = 0;
};

// Builds the run's delivery subscriber on the event API side.
using SubscriberFactory = std::function<std::shared_ptr<Subscriber>(bridge::EventApi& eventApi)>;

}  // namespace hx::scanner::networker
