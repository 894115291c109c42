#include "scanner/networker/networker.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/context/signals.h"
#include "pkg/log/stack.h"
#include "scanner/networker/scan/supervisor/strategy/priority_queue.h"
#include "scanner/networker/scan/supervisor/supervisor.h"

namespace hx::scanner::networker {
namespace {

// Clean-up steps of a run, run in reverse order of registration when the run returns, also when
// a fault unwinds it.
class CleanupStack {
 public:
  explicit CleanupStack(hx::log::Logger log) : log_(std::move(log)) {}
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      try {
        (*it)();
      } catch (const std::exception& e) {
        log_.Error("Clean-up step failed", {{"error", e.what()}});
      } catch (...) {
        log_.Error("Clean-up step failed", {{"error", "unknown fault"}});
      }
    }
  }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  hx::log::Logger log_;
  std::vector<std::function<void()>> steps_;
};

// Starts a task of the run. A fault that escapes a task other than the main one ends the process
// with exit code 2 at once.
std::thread StartTask(const hx::log::Logger& log, std::function<void()> fn) {
  return std::thread([log, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log.Error("networker panicked, terminating process", {{"panic", e.what()}, {"stack", hx::log::StackTrace()}});
      std::_Exit(2);
    } catch (...) {
      log.Error("networker panicked, terminating process",
                {{"panic", "unknown fault"}, {"stack", hx::log::StackTrace()}});
      std::_Exit(2);
    }
  });
}

hx::Error MaestroGone() {
  return hx::Error(kMaestroGone, "Owning maestro is gone, shutting down networker");
}

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

SignalWaiter ProcessStopSignals() {
  return [](std::stop_token stop) {
    return hx::WaitSignal(std::move(stop), {SIGHUP, SIGINT, SIGQUIT, SIGTERM});
  };
}

hx::Result<std::unique_ptr<Networker>> New(Options o) {
  if (!o.bridge || !o.eventApi || !o.notifier || !o.queue || !o.dispatcher || !o.watcher ||
      !o.kvDb || !o.workerPool || !o.subscriber) {
    return hx::Fail(hx::kInvalidArgument, "invalid networker config");
  }
  if (o.itemsBufferSize <= 0) o.itemsBufferSize = 500;
  if (o.notifierBufferSize <= 0) o.notifierBufferSize = 500;
  if (!o.logger) o.logger = hx::log::Default();
  if (!o.waitSignal) o.waitSignal = ProcessStopSignals();
  return std::make_unique<Networker>(std::move(o));
}

hx::Status Networker::Run(const hx::Context& ctx, const std::string& networkId,
                          const std::string& tenant, const std::string& path, bool reindex) {
  // 1. The run context; every stop path cancels it.
  const hx::Context run = hx::Context::WithCancel(ctx);
  auto st = RunIn(run, networkId, tenant, path, reindex);
  if (st || !run.Done()) return st;
  // A step cut short by the cancellation says only that it was cancelled: say why.
  if (hx::is(run.Cause(), kMaestroGone) && !hx::is(st.error(), kMaestroGone)) {
    return hx::Fail(hx::because(st.error(), MaestroGone()));
  }
  return st;
}

hx::Status Networker::RunIn(const hx::Context& run, const std::string& networkId,
                            const std::string& tenant, const std::string& path, bool reindex) {
  const hx::log::Logger log = o_.logger->With({{"network-id", networkId}, {"network-path", path}});

  // The run context's clean-up runs last: cancel, then wait for the listeners, which end with it.
  std::vector<std::thread> listeners;
  CleanupStack cleanup(log);
  cleanup.Push([&] {
    run.Cancel();
    JoinAll(listeners);
  });

  // 3. Commands from the maestro node.
  auto commands = o_.bridge->WatchCommands(run);
  if (!commands) return hx::Fail(commands.error());

  // 4. Process signals.
  listeners.push_back(StartTask(log, [&log, run, wait = o_.waitSignal] {
    auto sig = wait(run.Token());
    if (!sig) return;
    run.Cancel();
    log.Info("Received signal, shutting down...", {{"signal", hx::SignalName(*sig)}});
  }));

  // 5. Commands.
  listeners.push_back(StartTask(log, [&log, run, queue = *commands] {
    for (;;) {
      auto cmd = queue->Receive(run.Token());
      if (!cmd) {
        if (hx::is(cmd.error(), hx::kClosed)) {
          run.Cancel();
        } else {
          log.Info("Done listening for commands due to context");
        }
        return;
      }
      if (*cmd == bridge::kStop) {
        log.Info("Received stop signal from Maestro");
        run.Cancel();
      }
    }
  }));

  // 6. The claim.
  if (auto st = o_.bridge->Register(run); !st) return st;

  // 7. The owning maestro node.
  listeners.push_back(StartTask(log, [&log, run, b = o_.bridge] {
    auto st = b->WatchMaestro(run);
    if (st) {
      log.Warn("Owning maestro is gone, shutting down networker");
      // Still a cancellation for every step that looks for one, with the reason.
      run.Cancel(hx::because(hx::Error(hx::kCanceled, "context canceled"), MaestroGone()));
      return;
    }
    if (run.Done() && (hx::is(st.error(), hx::kCanceled) || hx::is(st.error(), hx::kTimeout))) {
      return;
    }
    log.Warn("Maestro watch ended unexpectedly", {{"error", st.error().message()}});
  }));

  // 8. Give the claim up at the end, on a context of its own.
  cleanup.Push([&log, b = o_.bridge, timeout = o_.deregisterTimeout] {
    auto dctx = hx::Context::WithTimeout(hx::Context::Background(), timeout);
    if (auto st = b->Deregister(dctx); !st) {
      log.Warn("Failed to deregister networker", {{"error", st.error().message()}});
    }
    dctx.Cancel();
  });

  // 9. Event API instances.
  if (auto st = o_.eventApi->Initialize(run); !st) return st;

  // 10. The report's windows.
  if (o_.metrics) o_.metrics->StartProcessing(run);

  // 11. The management web server.
  if (o_.server) {
    auto server = o_.server;
    auto web = std::make_shared<std::thread>(StartTask(log, [&log, server] {
      if (auto st = server->Run(); !st) {
        log.Error("Failed to start web server", {{"error", st.error().message()}});
      }
    }));
    cleanup.Push([server, web] {
      (void)server->Shutdown();
      if (web->joinable()) web->join();
    });
  }

  // 12. Delivery.
  std::shared_ptr<Subscriber> subscriber = o_.subscriber(*o_.eventApi);
  o_.dispatcher->AddSubscriber(subscriber);
  cleanup.Push([subscriber] { (void)subscriber->Close(); });

  // 13. The item queue.
  auto items = std::make_shared<ItemQueue>(static_cast<std::size_t>(o_.notifierBufferSize));

  // 14. The batch consumer outlives the run: it ends when the batch queue is closed.
  StartTask(log, [log, run, queue = o_.queue, dispatcher = o_.dispatcher] {
    if (auto st = queue->Consume(run, *dispatcher); !st) {
      log.Error("Error while listening for notifications", {{"error", st.error().message()}});
    }
  }).detach();

  // 15. Notifier workers; at the end they flush what they hold once the item queue is closed.
  o_.notifier->SpawnConsumers(run, o_.queue, items);
  cleanup.Push([items, notifier = o_.notifier] {
    items->Close();
    notifier->Close();
  });

  // 16. Scan options.
  std::vector<scan::Option> scanOptions{scan::WithScanNotify(items), scan::WithLogger(log)};
  if (o_.lookupDb) scanOptions.push_back(scan::WithLookupDB(o_.lookupDb));
  if (o_.itemsBufferSize >= 1) scanOptions.push_back(scan::WithBatchSize(o_.itemsBufferSize));
  if (o_.metrics) scanOptions.push_back(scan::WithReport(o_.metrics));
  if (o_.cuckooCapacity > 0) scanOptions.push_back(scan::WithCuckooCapacity(o_.cuckooCapacity));

  // 17. The directory supervisor and the scan root.
  auto supervisor = std::make_shared<Supervisor>(strategy::NewDefaultPriorityQueue());
  std::unique_ptr<scan::Root> root =
      scan::Root::New(path, *o_.workerPool, o_.kvDb, supervisor, scanOptions);

  // 18. Warm-up.
  if (!o_.warmup || reindex) {
    log.Info(reindex ? "Network marked for reindex, skipping warmup process"
                     : "No warmup source specified, skipping warmup process");
  } else {
    network::NetworkFolder folder;
    folder.set_network_id(networkId);
    folder.set_tenant(tenant);
    folder.set_path(path);
    if (auto st = o_.warmup->Warm(run, folder, *root); !st) {
      // A warm-up that read only part of the known items leaves just the directories it read
      // whole; the scan reads everything else from the share.
      if (!hx::is(st.error(), kWarmupIncomplete)) return st;
      log.Warn("Warm up incomplete, scanning the rest from the share",
               {{"error", st.error().message()}});
    }
  }

  // 19-20. The full scan.
  if (auto st = root->Scan(run); !st) {
    log.Error("Error while performing network scan", {{"error", st.error().message()}});
    return st;
  }
  log.Info("Scan completed", {{"total", root->CuckooFullpathCount()}});

  // 21. Watching.
  if (auto st = o_.watcher->Watch(run, *root, items); !st) {
    log.Error("Error while watching the network", {{"error", st.error().message()}});
    return st;
  }
  // A lost claim ends the run as a failure, whatever the watch made of the cancellation.
  if (run.Done() && hx::is(run.Cause(), bridge::kClaimLost)) return hx::Fail(run.Cause());
  return {};
}

}  // namespace hx::scanner::networker
