// scanner/bridge/etcd_networker.cpp
#include "scanner/bridge/etcd_networker.h"

#include "pkg/etcd/queue.h"
#include "pkg/quote/quote.h"
#include "scanner/bridge/watch.h"

namespace hx::scanner::bridge {

namespace {
constexpr size_t kCommandQueueCapacity = 100;

}  // namespace

std::string ClaimKey(const NetworkId& network) {
  return "/services/nss/networker/nodes/" + network;
}
std::string NetworkerCommandsPrefix(const NetworkId& network) {
  return "/services/nss/networker/" + network + "/commands";
}
std::string MaestroNodeKey(const MaestroId& maestro) {
  return "/services/nss/maestro/nodes/" + maestro;
}

NetworkerOption WithClaimLeaseTTL(std::chrono::nanoseconds ttl) {
  return [ttl](EtcdNetworker& n) {
    if (ttl.count() > 0) n.leaseTimeout_ = ttl;
  };
}

EtcdNetworker::EtcdNetworker(NetworkId id, MaestroId maestroId, hx::log::Logger logger,
                             std::shared_ptr<hx::etcd::Client> client,
                             const std::vector<NetworkerOption>& options)
    : id_(std::move(id)),
      maestroId_(std::move(maestroId)),
      client_(std::move(client)),
      logger_(std::move(logger)) {
  for (const auto& o : options) o(*this);
}

EtcdNetworker::~EtcdNetworker() {
  std::shared_ptr<hx::etcd::KeepAlive> ka;
  {
    std::lock_guard lock(mu_);
    ka = keepAlive_;
  }
  if (ka) ka->Stop();
}

std::shared_ptr<EtcdNetworker> NewEtcdNetworker(NetworkId id, MaestroId maestroId,
                                                hx::log::Logger logger,
                                                std::shared_ptr<hx::etcd::Client> client,
                                                const std::vector<NetworkerOption>& options) {
  return std::make_shared<EtcdNetworker>(std::move(id), std::move(maestroId), std::move(logger),
                                         std::move(client), options);
}

int64_t EtcdNetworker::LeaseId() const {
  std::lock_guard lock(mu_);
  return leaseId_;
}

hx::Result<std::shared_ptr<CommandQueue>> EtcdNetworker::WatchCommands(const hx::Context& ctx) {
  auto queue = std::make_shared<CommandQueue>(kCommandQueueCapacity);
  {
    std::lock_guard lock(mu_);
    if (leaseId_ == 0) {
      // Not claimed yet: whoever holds the claim owns the pending commands.
      deferred_ = Deferred{ctx, queue};
      return queue;
    }
  }
  if (auto st = StartCommands(ctx, queue); !st) return hx::Fail(st.error());
  return queue;
}

hx::Status EtcdNetworker::StartCommands(const hx::Context& ctx,
                                        std::shared_ptr<CommandQueue> queue) {
  // Commands written before the claim are left from before this process and dropped; the watch
  // starts right after the claim, so a command the maestro sends once it sees the claim is
  // delivered, however soon it comes.
  int64_t claimed;
  {
    std::lock_guard lock(mu_);
    claimed = claimRevision_;
  }
  auto reader =
      hx::etcd::QueueReader::OpenAfter(client_, NetworkerCommandsPrefix(id_), claimed, ctx.Token());
  if (!reader) {
    if (ctx.Done()) return ctx.Err();
    return hx::Fail(reader.error());
  }
  std::shared_ptr<hx::etcd::QueueReader> shared = std::move(*reader);
  tasks_.Start(ctx, [shared, queue](const hx::Context& task) {
    while (true) {
      auto entries = shared->Next(task.Token());
      if (!entries) break;
      for (const auto& e : *entries) {
        // A command whose taking transaction failed is dropped; one that was taken (or found
        // already gone) is handed on.
        if (!e.taken) continue;
        if (!queue->Send(e.value, task.Token())) break;
      }
    }
    queue->Close();
  });
  return {};
}

hx::Status EtcdNetworker::Register(const hx::Context& ctx) {
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(leaseTimeout_).count();
  auto lease = client_->Grant(ttl, ctx.Token());
  if (!lease) return hx::Fail(lease.error());
  const std::string key = ClaimKey(id_);
  auto txn = client_->Txn({hx::etcd::Compare::CreateRevision(key, hx::etcd::Cmp::kEqual, 0)},
                          {hx::etcd::Op::Put(key, maestroId_, {.lease = lease->id})},
                          {hx::etcd::Op::Get(key)}, ctx.Token());
  if (!txn) {
    (void)client_->Revoke(lease->id);
    return hx::Fail(txn.error());
  }
  if (!txn->succeeded) {
    (void)client_->Revoke(lease->id);
    std::string holder;
    if (!txn->results.empty() && !txn->results[0].get.kvs.empty()) {
      holder = txn->results[0].get.kvs[0].value;
    }
    return hx::Fail(kAlreadyActive,
                    "networker already active for network: held by " + Quote(holder));
  }

  hx::log::Logger log;
  {
    std::lock_guard lock(mu_);
    leaseId_ = lease->id;
    claimRevision_ = txn->revision;
    logger_ = logger_.With({{"lease-id", lease->id}});
    log = logger_;
  }
  auto ka = client_->KeepAliveLease(lease->id, {.on_renew = [log](int64_t left) {
                                      log.Debug("[Node] Heartbeat received", {{"ttl", left}});
                                    }});
  if (!ka) return hx::Fail(ka.error());
  std::shared_ptr<hx::etcd::KeepAlive> keepAlive = std::move(*ka);
  {
    std::lock_guard lock(mu_);
    keepAlive_ = keepAlive;
  }
  // The monitor: the run must not go on unclaimed, so a lost lease ends it.
  tasks_.Start(ctx, [log, keepAlive, run = ctx](const hx::Context& task) {
    auto st = keepAlive->Wait(task.Token());
    if (st || !hx::is(st.error(), hx::etcd::kLeaseLost)) {
      keepAlive->Stop();
      if (task.Done()) log.Info("[Node] Stopping heartbeat monitoring due to context");
      return;
    }
    log.Warn("[Node] Lease expired or revoked");
    run.Cancel(hx::wrap(hx::Error(kClaimLost, st.error().message()), "networker claim lost"));
  });

  std::optional<Deferred> deferred;
  {
    std::lock_guard lock(mu_);
    deferred.swap(deferred_);
  }
  if (deferred) {
    if (auto st = StartCommands(deferred->ctx, deferred->queue); !st) return st;
  }
  return {};
}

hx::Status EtcdNetworker::Deregister(const hx::Context& ctx) {
  int64_t lease;
  std::shared_ptr<hx::etcd::KeepAlive> ka;
  {
    std::lock_guard lock(mu_);
    lease = leaseId_;
    leaseId_ = 0;
    claimRevision_ = 0;
    ka = std::move(keepAlive_);
  }
  if (ka) ka->Stop();  // before the revocation, which is no loss
  if (lease == 0) return {};
  return client_->Revoke(lease, ctx.Token());
}

hx::Status EtcdNetworker::WatchMaestro(const hx::Context& ctx) {
  const std::string key = MaestroNodeKey(maestroId_);
  auto got = client_->Get(key, {.limit = 1, .keys_only = true}, ctx.Token());
  if (!got) return ctx.Done() ? ctx.Err() : hx::Fail(got.error());
  if (got->kvs.empty()) return {};
  auto ev = FirstEvent(*client_, ctx, key, got->revision + 1, /*noPut=*/true, /*noDelete=*/false);
  if (!ev) return hx::Fail(ev.error());
  return {};  // the owner's key was deleted
}

}  // namespace hx::scanner::bridge
