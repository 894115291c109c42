// scanner/networker/networker.h: one networker run, from the claim to the end of the watch.
//
//   auto n = New(std::move(options));        // the components, built by the program's wiring
//   hx::Status st = (*n)->Run(ctx, id, tenant, path, reindex);
//
// Run claims the network, starts the delivery pipeline, warms the item store, scans the share
// once and then watches it until the run is stopped: by a "stop" command, the command queue
// ending, the owning maestro node disappearing, a process signal, or `ctx`. Every stop path only
// cancels the run; the phase in progress then returns and the clean-up runs in reverse order of
// set-up: close the item queue and wait for the notifier workers, close the delivery subscriber,
// shut the web server down, give the claim up (at most 5 s), cancel the run.
//
// Thread-safety: Run is called once, from one task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "pkg/pool/pool.h"
#include "scanner/bridge/bridge.h"
#include "scanner/networker/components.h"

namespace hx::scanner::networker {

// Waits for a stop signal (hang-up, interrupt, quit, terminate) or for `stop`; returns the
// signal number, or an error when stopped first.
using SignalWaiter = std::function<hx::Result<int>(std::stop_token stop)>;
// The default waiter, on the process's signals.
SignalWaiter ProcessStopSignals();

// The wiring record. `bridge`, `eventApi`, `notifier`, `queue`, `dispatcher`, `watcher`, `kvDb`,
// `workerPool` and `subscriber` are required; the others may be absent.
struct Options {
  std::shared_ptr<Report> metrics;   // only with a management host
  std::shared_ptr<WebServer> server;  // only with a management host
  std::shared_ptr<bridge::Networker> bridge;
  std::shared_ptr<bridge::EventApi> eventApi;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<BatchQueue> queue;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<Warmup> warmup;
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<store::KeyValueDb> kvDb;
  std::shared_ptr<store::KeyValueDb> lookupDb;
  std::shared_ptr<hx::Pool> workerPool;
  SubscriberFactory subscriber;   // builds the delivery subscriber on the event API side
  std::optional<hx::log::Logger> logger;  // the process's default logger when absent
  int itemsBufferSize = 0;        // not above 0: 500
  int notifierBufferSize = 0;     // not above 0: 500
  std::int64_t cuckooCapacity = 0;
  SignalWaiter waitSignal;        // ProcessStopSignals() when empty
  std::chrono::milliseconds deregisterTimeout{5000};
};

// The cause a run is cancelled with when its owning maestro node is gone.
inline const std::error_code kMaestroGone =
    hx::Sentinel("Owning maestro is gone, shutting down networker");

class Networker {
 public:
  explicit Networker(Options options) : o_(std::move(options)) {}

  // The whole run; ok after an orderly end. An error that a cancellation with a cause of its own
  // brought about (the owning maestro gone) carries that cause.
  hx::Status Run(const hx::Context& ctx, const std::string& networkId, const std::string& tenant,
                 const std::string& path, bool reindex);

 private:
  hx::Status RunIn(const hx::Context& run, const std::string& networkId, const std::string& tenant,
                   const std::string& path, bool reindex);
  Options o_;
};

// Checks the record and fills the defaults. Fails with "invalid networker config" when a
// required component is missing.
hx::Result<std::unique_ptr<Networker>> New(Options options);

}  // namespace hx::scanner::networker
