// scanner/maestro/maestro.cpp: the node, its command loop and the spawners of its networks.
#include "scanner/maestro/maestro.h"


#include "pkg/duration/duration.h"
#include "pkg/uuid/uuid.h"
#include "scanner/bridge/bridge.h"

namespace hx::scanner::maestro {

namespace {

// Work and Listen use this to tell an ordinary end of the node from a failure: only a cause other
// than plain cancellation becomes a returned error.
bool PlainCancel(const hx::Error& cause) { return hx::is(cause, hx::kCanceled); }

}  // namespace

// The values are stored unchecked. With attempts at zero or less, Spawner's loop body does not run
// and the network is rejected without a try.
MaestroOption WithRetry(std::chrono::nanoseconds delay, int64_t attempts) {
  return [=](Maestro& m) -> hx::Status {
    m.spawnRetryTickerDur_ = delay;
    m.maxRetries_ = attempts;
    return {};
  };
}

MaestroOption WithIdentifier(const std::string& id) {
  return [=](Maestro& m) -> hx::Status {
    // An empty id keeps the generated UUID, so callers can pass on an unset setting.
    if (!id.empty()) m.identifier_ = id;
    return {};
  };
}

// Options run after the parts are copied in, so an option overrides a part, and the first option
// that fails ends the construction with its error.
hx::Result<std::unique_ptr<Maestro>> Maestro::New(MaestroParts parts,
                                                  std::vector<MaestroOption> options) {
  std::unique_ptr<Maestro> m(new Maestro());
  m->identifier_ = hx::NewUuid();
  m->coordinator_ = std::move(parts.coordinator);
  m->conductor_ = std::move(parts.conductor);
  m->report_ = std::move(parts.report);
  m->server_ = std::move(parts.server);
  m->startupMaxWait_ = parts.startupMaxWait;
  m->startupMinNodes_ = parts.startupMinNodes;
  // Zero or less keeps the member defaults of 45 s and 5 s here. spawnAttemptReset is copied as it
  // stands, because zero there has a meaning of its own: Spawner then never restarts its count.
  if (parts.reassignGrace > std::chrono::nanoseconds::zero()) m->reassignGrace_ = parts.reassignGrace;
  if (parts.assignRetry > std::chrono::nanoseconds::zero()) m->assignRetry_ = parts.assignRetry;
  m->spawnAttemptReset_ = parts.spawnAttemptReset;
  for (auto& option : options) {
    auto st = option(*m);
    if (!st) return hx::Fail(st.error());
  }
  if (!m->coordinator_ || !m->conductor_) {
    return hx::Fail(hx::kInvalidArgument, "maestro needs a coordinator and a conductor");
  }
  hx::log::Logger base = parts.logger ? *parts.logger : hx::log::Default();
  // The report and the logger get the identifier only now, since WithIdentifier may have replaced
  // the UUID in the loop above.
  if (m->report_) m->report_->SetIdentifier(m->identifier_);
  m->logger_ = base.With({{"identifier", m->identifier_}});
  return m;
}

// Detached tasks use this object through `this`, so it must outlive them. The wait cancels
// nothing: the contexts given to the tasks have to end first, or the destructor blocks.
Maestro::~Maestro() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return running_ == 0; });
}

void Maestro::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread exists; counting inside it would let the destructor see zero and
    // return while a task was about to start.
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // Notifying with the lock held keeps the destructor from leaving its wait, and destroying
    // tasksCv_, before notify_all has returned.
    std::lock_guard lock(tasksMu_);
    --running_;
    tasksCv_.notify_all();
  }).detach();
}

void Maestro::AddError() {
  if (report_) report_->AddError();
}

hx::Status Maestro::Listen(const hx::Context& ctx) {
  hx::Context node = hx::Context::WithCancel(ctx);
  if (auto st = coordinator_->Register(node, identifier_); !st) {
    node.Cancel();
    return st;
  }
  std::thread serverThread;
  std::thread campaign;
  // Each thread is told to end before it is joined: Shutdown releases ListenAndServe, and the
  // cancel ends the campaign's context. Deregistering uses a fresh context with a 5 s limit
  // because the caller's may already be cancelled. The joinable checks cover the early exit where
  // neither thread was started.
  auto cleanup = [&] {
    if (server_) server_->Shutdown();
    if (serverThread.joinable()) serverThread.join();
    auto bounded = hx::Context::WithTimeout(hx::Context::Background(), std::chrono::seconds(5));
    if (auto st = coordinator_->Deregister(bounded); !st) {
      logger_.Warn("Failed to deregister node", {{"error", st.error()}});
    }
    node.Cancel();
    if (campaign.joinable()) campaign.join();
  };
  if (auto st = coordinator_->WaitEventApiAvailable(node); !st) {
    cleanup();
    return st;
  }
  if (server_) {
    serverThread = std::thread([this] {
      if (auto st = server_->ListenAndServe(); !st) {
        logger_.Error("Failed to start web server", {{"error", st.error()}});
      }
    });
  }
  // The end of the campaign ends the whole node, since Work runs on a child of the same context.
  // An ok campaign cancels plainly and Listen returns ok; a failed one leaves its error as the
  // cause.
  campaign = std::thread([this, node] {
    auto st = coordinator_->ElectionCampaign(node, [this](const hx::Context& leader) {
      Overthrown(leader);
    });
    if (st) node.Cancel();
    else node.Cancel(st.error());
  });
  auto worked = Work(node);
  hx::Status result;
  // Work's own error comes first; the node's cause counts only when Work returned ok.
  if (!worked) {
    result = worked;
  } else if (node.Done() && !PlainCancel(node.Cause())) {
    result = hx::Fail(node.Cause());
  }
  cleanup();
  return result;
}

// Commands are received and handled one by one on a second thread, while the caller waits for the
// work context to end.
hx::Status Maestro::Work(const hx::Context& ctx) {
  hx::Context work = hx::Context::WithCancel(ctx);
  auto queue = coordinator_->WatchCommands(work);
  if (!queue) {
    work.Cancel();
    return hx::Fail(queue.error());
  }
  std::thread loop([this, work, q = *queue] {
    while (!work.Done()) {
      auto cmd = q->Receive(work.Token());
      if (!cmd) {
        // Cancelling with a cause wakes the Wait below, which would otherwise go on after the loop
        // had ended, and makes Work return an error.
        if (hx::is(cmd.error(), hx::kClosed)) work.Cancel(hx::Error("command channel closed"));
        return;
      }
      HandleCommand(work, *cmd);
    }
  });
  work.Wait();
  loop.join();
  const hx::Error cause = work.Cause();
  if (!PlainCancel(cause)) {
    AddError();
    return hx::Fail(cause);
  }
  return {};
}

void Maestro::HandleCommand(const hx::Context& work, const NetworkCommand& cmd) {
  const NetworkId& id = cmd.networkId;
  auto spawnFailed = [&](const hx::Error& err) {
    if (hx::is(err, kNetworkNotFound)) {
      logger_.Warn("[Node] assigned network no longer exists, skipping spawn", {{"network-id", id}});
    } else {
      logger_.Info("Conductor spawn failure", {{"error", err}});
    }
  };
  switch (cmd.kind) {
    case NetworkCommand::Kind::kSpawn: {
      std::lock_guard lock(activeNetworksMu_);
      if (activeNetworks_.contains(id)) {
        logger_.Warn("Trying to spawn network that is already active", {{"network", id}});
        return;
      }
      // The lock is held until the case returns, so the new spawner, which takes it before looking
      // at its mark, cannot find the map half updated.
      const uint64_t gen = ++generation_;
      activeNetworks_[id] = gen;
      if (auto st = spawnNetworker(work, id, false, gen); !st) {
        activeNetworks_.erase(id);
        spawnFailed(st.error());
      }
      return;
    }
    case NetworkCommand::Kind::kStop: {
      std::lock_guard lock(activeNetworksMu_);
      // The mark goes before the stop. When Spawn returns because of the stop, the spawner finds
      // no mark and ends instead of retrying.
      activeNetworks_.erase(id);
      if (auto st = conductor_->Stop(work, id); !st) {
        logger_.Info("Conductor stop failure", {{"error", st.error()}});
      }
      return;
    }
    // A failed stop returns early and leaves the mark of the running networker in place.
    case NetworkCommand::Kind::kReindex: {
      if (auto st = conductor_->Stop(work, id); !st) {
        logger_.Info("Conductor stop failure", {{"error", st.error()}});
        return;
      }
      std::lock_guard lock(activeNetworksMu_);
      activeNetworks_.erase(id);
      // A new number separates the two spawners of one network: if the old one holds 4 and the new
      // one 5, the old one's clean-up sees 5 and leaves the mark alone.
      const uint64_t gen = ++generation_;
      if (auto st = spawnNetworker(work, id, true, gen); !st) {
        logger_.Info("Conductor spawn failure", {{"error", st.error()}});
        return;
      }
      activeNetworks_[id] = gen;
      return;
    }
  }
}

// The folder is fetched on the calling thread so that a failed lookup reaches HandleCommand. Later
// spawn failures stay within Spawner, which runs detached.
hx::Status Maestro::spawnNetworker(const hx::Context& ctx, const NetworkId& id, bool reindex,
                                   uint64_t generation) {
  auto folder = coordinator_->GetNetwork(ctx, id);
  if (!folder) return hx::Fail(folder.error());
  Go([this, ctx, f = std::move(*folder), reindex, generation] {
    Spawner(ctx, f, reindex, generation);
  });
  return {};
}

void Maestro::Spawner(const hx::Context& ctx, network::NetworkFolder folder, bool reindex,
                      uint64_t generation) {
  const NetworkId id = folder.network_id();
  auto log = logger_.With({{"network-id", id}});
  // Callers must hold activeNetworksMu_.
  auto stillMine = [&] {
    auto it = activeNetworks_.find(id);
    return it != activeNetworks_.end() && it->second == generation;
  };
  // Removes the mark on every way out of Spawner, unless a stop or a newer spawner has already
  // taken it. It is declared after the locals that `mine` refers to, so it is destroyed before
  // them.
  struct Unmark {
    Maestro* self;
    std::function<bool()> mine;
    NetworkId id;
    ~Unmark() {
      std::lock_guard lock(self->activeNetworksMu_);
      if (mine()) self->activeNetworks_.erase(id);
    }
  } unmark{this, stillMine, id};

  // With maxRetries_ at 3 there are three attempts and two waits: the third failure leaves the
  // loop without sleeping.
  for (int64_t k = 1; k <= maxRetries_; ++k) {
    const auto began = std::chrono::steady_clock::now();
    auto st = conductor_->Spawn(ctx, folder, identifier_, reindex);
    if (st) return;
    if (hx::is(st.error(), bridge::kAlreadyActive) ||
        hx::is(st.error(), bridge::kOwnedByAnotherMaestro)) {
      log.Info("[Node] network already owned by another node, standing down",
               {{"error", st.error()}});
      return;
    }
    {
      std::lock_guard lock(activeNetworksMu_);
      if (!stillMine()) return;
    }
    if (ctx.Done()) return;
    // A networker that ran for a good while before it failed starts a new series of attempts:
    // only failures close together lead to the network's rejection.
    if (spawnAttemptReset_ > std::chrono::nanoseconds::zero() &&
        std::chrono::steady_clock::now() - began >= spawnAttemptReset_) {
      // The long run counts as the first failure of the new series, so the loop's increment makes
      // the next attempt number 2. With a limit of 3, two more quick failures then lead to
      // rejection.
      k = 1;
    }
    log.Warn("[Node] failed to spawn networker",
             {{"wait", hx::FormatDuration(spawnRetryTickerDur_)},
              {"retry", k},
              {"max-retries", maxRetries_},
              {"error", st.error()}});
    if (k == maxRetries_) break;
    if (!hx::SleepFor(ctx.Token(), spawnRetryTickerDur_)) {
      log.Info("[Node] stopped retrying network spawn due to context");
      return;
    }
    log.Info("[Node] retrying networker spawn...", {{"retry", k}, {"max-retries", maxRetries_}});
  }
  log.Warn("[Node] failed to spawn networker after retries, rejecting network");
  // A background context keeps the rejection from being cut short when the node's context ends.
  if (auto st = coordinator_->RejectNetwork(hx::Context::Background(), id); !st) {
    AddError();
    log.Error("[Node] failed to reject network");
  }
}

}  // namespace hx::scanner::maestro
