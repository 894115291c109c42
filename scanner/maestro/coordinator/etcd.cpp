// scanner/maestro/coordinator/etcd.cpp
#include "scanner/maestro/coordinator/etcd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "pkg/etcd/election.h"
#include "pkg/etcd/queue.h"
#include "pkg/json/depth.h"

namespace hx::scanner::maestro {

namespace {

constexpr size_t kQueueCapacity = 100;

std::string Suffix(const std::string& key, std::string_view prefix) {
  return key.substr(std::min(prefix.size(), key.size()));
}

// Runs `fn` for each event of each answer of `watch` until the context or the watch ends.
void ForEachEvent(hx::etcd::Watch& watch, const hx::Context& ctx,
                  const std::function<void(const hx::etcd::Event&)>& fn) {
  while (!ctx.Done()) {
    auto answer = watch.Next(ctx.Token());
    if (!answer) return;
    for (const auto& ev : answer->events) fn(ev);
  }
}

}  // namespace

std::string CommandsPrefix(std::string_view node) {
  return "/services/nss/maestro/" + std::string(node) + "/commands/";
}

std::string NetworkText(const network::NetworkFolder& folder) {
  network::NetworkFolder copy = folder;
  if (copy.has_os_auth()) copy.mutable_os_auth()->clear_password();
  std::string text = copy.ShortDebugString();
  return text;
}

int64_t TtlSeconds(std::chrono::nanoseconds ttl) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
}

Etcd::Etcd(std::shared_ptr<hx::etcd::Client> client, hx::log::Logger logger, EtcdOptions options)
    : client_(std::move(client)), logger_(std::move(logger)) {
  if (options.nodeLeaseTTL > std::chrono::nanoseconds::zero()) nodeLeaseTTL_ = options.nodeLeaseTTL;
  if (options.electionTTL > std::chrono::nanoseconds::zero()) electionTTL_ = options.electionTTL;
}

Etcd::~Etcd() = default;

hx::log::Logger Etcd::Log() const {
  std::lock_guard lock(mu_);
  return logger_;
}

hx::Status Etcd::Register(const hx::Context& ctx, const NodeId& id) {
  {
    std::lock_guard lock(mu_);
    id_ = id;
  }
  auto lease = client_->Grant(TtlSeconds(nodeLeaseTTL_), ctx.Token());
  if (!lease) return hx::Fail(lease.error());
  hx::log::Logger log;
  {
    std::lock_guard lock(mu_);
    leaseId_ = lease->id;
    logger_ = logger_.With({{"node-id", id}, {"lease-id", lease->id}});
    log = logger_;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  hx::etcd::KeepAliveCallbacks callbacks;
  callbacks.on_renew = [log](int64_t ttl) { log.Debug("[Node] Heartbeat received", {{"ttl", ttl}}); };
  callbacks.on_lost = [log, ended](const hx::Error&) {
    ended->store(true);
    log.Warn("[Node] Lease expired or revoked");
  };
  auto keepAlive = client_->KeepAliveLease(lease->id, std::move(callbacks));
  if (!keepAlive) return hx::Fail(keepAlive.error());
  hx::etcd::KeepAlive* raw = keepAlive->get();
  {
    std::lock_guard lock(mu_);
    keepAlive_ = std::move(*keepAlive);
  }
  // The heartbeat monitor: renewals end with the node's context. A node whose key is gone is
  // counted by no leader and its networkers end, so it would run on with nothing to do: it ends,
  // and is started again (registered anew) by its service manager.
  tasks_.Start(ctx, [raw, log, ended, node = ctx](const hx::Context& task) {
    auto st = raw->Wait(task.Token());
    if (task.Done() && !ended->load()) {
      log.Info("[Node] Stopping heartbeat monitoring due to context");
      raw->Stop();
      return;
    }
    if (ended->load()) {
      node.Cancel(hx::wrap(hx::Error(kNodeLeaseLost, st ? "" : st.error().message()),
                           "maestro node"));
    }
  });
  auto put = client_->Put(std::string(kNodesPrefix) + id, id, {.lease = lease->id}, ctx.Token());
  if (!put) return hx::Fail(put.error());
  return {};
}

hx::Status Etcd::Deregister(const hx::Context& ctx) {
  int64_t lease = 0;
  {
    std::lock_guard lock(mu_);
    lease = leaseId_;
    leaseId_ = 0;
    if (keepAlive_) keepAlive_->Stop();  // before the revocation, which is no loss
  }
  if (lease == 0) return {};
  return client_->Revoke(lease, ctx.Token());
}

hx::Status Etcd::WaitEventApiAvailable(const hx::Context& ctx) {
  auto log = Log();
  const std::string prefix(kEventApiNodesPrefix);
  bool logged = false;
  // A watch stream that ends without an instance is not an answer: read and watch again.
  while (true) {
    auto got = client_->Get(prefix, {.prefix = true, .keys_only = true}, ctx.Token());
    if (!got) return ctx.Done() ? ctx.Err() : hx::Fail(got.error());
    if (!got->kvs.empty()) {
      if (logged) log.Info("[Node] EventAPI node available");
      return {};
    }
    if (!logged) log.Info("[Node] waiting for an EventAPI node to become available");
    logged = true;
    auto watch = client_->WatchKeys(
        prefix, {.prefix = true, .start_revision = got->revision + 1, .no_delete = true},
        ctx.Token());
    if (!watch) return ctx.Done() ? ctx.Err() : hx::Fail(watch.error());
    while (true) {
      auto answer = (*watch)->Next(ctx.Token());
      if (ctx.Done()) return ctx.Err();
      if (!answer) break;  // stream ended: read again
      if (!answer->events.empty()) {
        log.Info("[Node] EventAPI node available");
        return {};
      }
    }
    if (!hx::SleepFor(ctx.Token(), std::chrono::milliseconds(200))) return ctx.Err();
  }
}

hx::Status Etcd::ElectionCampaign(const hx::Context& ctx,
                                  std::function<void(const hx::Context&)> leader) {
  auto log = Log();
  NodeId id;
  {
    std::lock_guard lock(mu_);
    id = id_;
  }
  auto lease = client_->Grant(TtlSeconds(electionTTL_), ctx.Token());
  if (!lease) return hx::Fail(lease.error());
  hx::Context leaderCtx = hx::Context::WithCancel(ctx);
  hx::etcd::KeepAliveCallbacks callbacks;
  callbacks.on_lost = [leaderCtx](const hx::Error& err) { leaderCtx.Cancel(err); };
  auto keepAlive = client_->KeepAliveLease(lease->id, std::move(callbacks));
  auto endLease = [&] {
    if (keepAlive) (*keepAlive)->Stop();
    auto bounded = hx::Context::WithTimeout(hx::Context::Background(), std::chrono::seconds(5));
    (void)client_->Revoke(lease->id, bounded.Token());
  };
  if (!keepAlive) {
    endLease();
    return hx::Fail(keepAlive.error());
  }
  hx::etcd::Election election(client_, std::string(kElectionPrefix));
  auto won = election.Campaign(lease->id, id, leaderCtx.Token());
  if (!won) {
    leaderCtx.Cancel();
    endLease();
    return ctx.Done() ? ctx.Err() : hx::Fail(won.error());
  }
  log.Info("[Leader] This node now becomes leader");
  leader(leaderCtx);
  auto bounded = hx::Context::WithTimeout(hx::Context::Background(), std::chrono::seconds(5));
  auto resigned = election.Resign(bounded.Token());
  leaderCtx.Cancel();
  endLease();
  return resigned;
}

hx::Result<std::shared_ptr<CommandQueue>> Etcd::WatchCommands(const hx::Context& ctx) {
  NodeId id;
  {
    std::lock_guard lock(mu_);
    id = id_;
  }
  auto reader = hx::etcd::QueueReader::Open(client_, CommandsPrefix(id), /*clear=*/true,
                                            ctx.Token());
  if (!reader) return hx::Fail(reader.error());
  auto assigned = GetNodeNetworks(ctx, id);
  if (!assigned) return hx::Fail(assigned.error());
  auto queue = std::make_shared<CommandQueue>(kQueueCapacity);
  auto log = Log();
  std::shared_ptr<hx::etcd::QueueReader> shared(std::move(*reader));
  tasks_.Start(ctx, [queue, log, shared, respawn = std::move(*assigned)](const hx::Context& task) {
    for (const auto& network : respawn) {
      if (!queue->Send({NetworkCommand::Kind::kSpawn, network}, task.Token())) {
        queue->Close();
        return;
      }
    }
    while (!task.Done()) {
      auto entries = shared->Next(task.Token());
      if (!entries) break;
      for (auto& entry : *entries) {
        if (!entry.taken) {
          log.Warn("Failed to remove command from queue", {{"error", entry.taken.error()}});
        }
        auto cmd = DecodeCommand(entry.value);
        if (!cmd) {
          if (hx::is(cmd.error(), hx::kInvalidArgument)) {
            auto j = hx::json::Parse(entry.value);
            log.Warn("Unknown command type", {{"cmd", j.value("type", std::string())}});
          } else {
            log.Warn("Failed to decode command", {{"error", cmd.error()}});
          }
          continue;
        }
        if (!queue->Send(std::move(*cmd), task.Token())) break;
      }
    }
    shared->Close();
    queue->Close();
  });
  return queue;
}

hx::Result<network::NetworkFolder> Etcd::GetNetwork(const hx::Context& ctx, const NetworkId& id) {
  const std::string key = std::string(kPublishedPrefix) + id;
  auto got = client_->Get(key, {.limit = 1}, ctx.Token());
  if (!got) return hx::Fail(got.error());
  if (got->kvs.empty()) return hx::Fail(kNetworkNotFound, "network not found: " + key);
  network::NetworkFolder folder;
  if (!folder.ParseFromString(got->kvs.front().value)) {
    return hx::Fail(hx::kCorrupt, "decode network record " + key);
  }
  return folder;
}

hx::Status Etcd::RejectNetwork(const hx::Context& ctx, const NetworkId& id) {
  auto put = client_->Put(std::string(kAssignmentsPrefix) + id, kRejectedMarker, {}, ctx.Token());
  if (!put) return hx::Fail(put.error());
  return {};
}

hx::Result<std::shared_ptr<NodeEventQueue>> Etcd::WatchNodes(const hx::Context& ctx) {
  const std::string prefix(kNodesPrefix);
  auto got = client_->Get(prefix, {.prefix = true, .sort_order = hx::etcd::SortOrder::kAscend},
                          ctx.Token());
  if (!got) return hx::Fail(got.error());
  auto watch = client_->WatchKeys(
      prefix, {.prefix = true, .start_revision = got->revision + 1, .prev_kv = true}, ctx.Token());
  if (!watch) return hx::Fail(watch.error());
  auto queue = std::make_shared<NodeEventQueue>(kQueueCapacity);
  std::vector<NodeEvent> first;
  for (const auto& kv : got->kvs) first.push_back({std::string(kNodeDetected), kv.value});
  std::shared_ptr<hx::etcd::Watch> w(std::move(*watch));
  tasks_.Start(ctx, [queue, w, first = std::move(first)](const hx::Context& task) {
    for (const auto& ev : first) {
      if (!queue->Send(ev, task.Token())) break;
    }
    ForEachEvent(*w, task, [&](const hx::etcd::Event& ev) {
      if (ev.type == hx::etcd::Event::Type::kPut) {
        (void)queue->Send({std::string(kNodeDetected), ev.kv.value}, task.Token());
      } else if (ev.prev_kv) {
        (void)queue->Send({std::string(kNodeRemoved), ev.prev_kv->value}, task.Token());
      }
    });
    w->Close();
    queue->Close();
  });
  return queue;
}

hx::Result<std::vector<NodeId>> Etcd::GetNodes(const hx::Context& ctx) {
  auto got = client_->Get(std::string(kNodesPrefix),
                          {.prefix = true, .sort_order = hx::etcd::SortOrder::kAscend},
                          ctx.Token());
  if (!got) return hx::Fail(got.error());
  std::vector<NodeId> nodes;
  for (const auto& kv : got->kvs) nodes.push_back(kv.value);
  return nodes;
}

hx::Result<std::shared_ptr<NetworkEventQueue>> Etcd::WatchNetworks(const hx::Context& ctx) {
  auto log = Log();
  const std::string published(kPublishedPrefix);
  const std::string assignments(kAssignmentsPrefix);
  auto p = client_->Get(published, {.prefix = true, .keys_only = true,
                                    .sort_order = hx::etcd::SortOrder::kAscend},
                        ctx.Token());
  if (!p) return hx::Fail(p.error());
  auto queue = std::make_shared<NetworkEventQueue>(kQueueCapacity);
  auto pw = client_->WatchKeys(
      published, {.prefix = true, .start_revision = p->revision + 1, .prev_kv = true},
      ctx.Token());
  if (!pw) return hx::Fail(pw.error());
  auto a = client_->Get(assignments, {.prefix = true, .sort_order = hx::etcd::SortOrder::kAscend},
                        ctx.Token());
  if (!a) return hx::Fail(a.error());
  auto aw = client_->WatchKeys(
      assignments, {.prefix = true, .start_revision = a->revision + 1, .no_delete = true},
      ctx.Token());
  if (!aw) return hx::Fail(aw.error());
  auto live = GetNodes(ctx);
  if (!live) return hx::Fail(live.error());

  std::vector<NetworkId> publishedIds;
  for (const auto& kv : p->kvs) publishedIds.push_back(Suffix(kv.key, published));
  CleanStale(ctx, a->kvs, publishedIds, *live);

  std::map<NetworkId, std::string> owners;
  for (const auto& kv : a->kvs) owners[Suffix(kv.key, assignments)] = kv.value;
  std::vector<NetworkEvent> first;
  for (const auto& id : publishedIds) {
    auto it = owners.find(id);
    if (it == owners.end()) {
      first.push_back({std::string(kNetworkUnassigned), id, std::nullopt});
    } else if (std::find(live->begin(), live->end(), it->second) != live->end()) {
      first.push_back({std::string(kNetworkIsAssigned), id, it->second});
    } else if (it->second == kRejectedMarker) {
      first.push_back({std::string(kNetworkIsOrphan), id, std::nullopt});
    } else {
      first.push_back({std::string(kNetworkIsOrphan), id, it->second});
    }
  }

  // The queue closes once both forwarding tasks have ended.
  auto running = std::make_shared<std::atomic<int>>(2);
  auto done = [queue, running] {
    if (running->fetch_sub(1) == 1) queue->Close();
  };
  // The first events go out before anything the watches bring.
  auto firstSent = std::make_shared<hx::Context>(hx::Context::WithCancel(hx::Context::Background()));
  std::shared_ptr<hx::etcd::Watch> pwatch(std::move(*pw));
  std::shared_ptr<hx::etcd::Watch> awatch(std::move(*aw));
  tasks_.Start(ctx, [queue, pwatch, log, published, done, firstSent,
                     first = std::move(first)](const hx::Context& task) {
    for (const auto& ev : first) {
      if (!queue->Send(ev, task.Token())) break;
    }
    firstSent->Cancel();
    ForEachEvent(*pwatch, task, [&](const hx::etcd::Event& ev) {
      const NetworkId id = Suffix(ev.kv.key, published);
      if (ev.type == hx::etcd::Event::Type::kDelete) {
        (void)queue->Send({std::string(kNetworkRemoved), id, std::nullopt}, task.Token());
        return;
      }
      if (ev.IsCreate()) {
        (void)queue->Send({std::string(kNetworkUnassigned), id, std::nullopt}, task.Token());
        return;
      }
      network::NetworkFolder before;
      network::NetworkFolder after;
      if (!ev.prev_kv || !before.ParseFromString(ev.prev_kv->value)) {
        log.Warn("[Leader] failed to decode old network data",
                 {{"error", "cannot decode the previous network record"}});
        return;
      }
      if (!after.ParseFromString(ev.kv.value)) {
        log.Warn("[Leader] failed to decode modified network data",
                 {{"error", "cannot decode the network record"}});
        return;
      }
      log.Debug("[Leader] checking if reindex was requested",
                {{"network-id", id}, {"old-sync-ts", before.sync_ts()},
                 {"new-sync-ts", after.sync_ts()}});
      if (before.sync_ts() != after.sync_ts()) {
        log.Debug("[Leader] network reindex requested", {{"network-id", id}});
        (void)queue->Send({std::string(kNetworkReindex), id, std::nullopt}, task.Token());
      }
    });
    pwatch->Close();
    done();
  });
  tasks_.Start(ctx, [queue, awatch, assignments, done, firstSent](const hx::Context& task) {
    firstSent->Wait();  // released by the other task, also when it ends early
    ForEachEvent(*awatch, task, [&](const hx::etcd::Event& ev) {
      if (ev.type == hx::etcd::Event::Type::kPut && !ev.IsCreate() &&
          ev.kv.value == kRejectedMarker) {
        (void)queue->Send({std::string(kNetworkIsOrphan), Suffix(ev.kv.key, assignments),
                           std::nullopt},
                          task.Token());
      }
    });
    awatch->Close();
    done();
  });
  return queue;
}

void Etcd::CleanStale(const hx::Context& ctx, const std::vector<hx::etcd::KeyValue>& assignments,
                      const std::vector<NetworkId>& published, const std::vector<NodeId>& live) {
  auto log = Log();
  const std::string prefix(kAssignmentsPrefix);
  for (const auto& kv : assignments) {
    const NetworkId id = Suffix(kv.key, prefix);
    if (std::find(published.begin(), published.end(), id) != published.end()) continue;
    using hx::etcd::Cmp;
    using hx::etcd::Compare;
    auto txn = client_->Txn(
        {Compare::CreateRevision(std::string(kPublishedPrefix) + id, Cmp::kEqual, 0),
         Compare::ModRevision(kv.key, Cmp::kEqual, kv.mod_revision)},
        {hx::etcd::Op::Delete(kv.key)}, {}, ctx.Token());
    if (!txn) {
      log.Warn("[Leader] failed to remove stale network assignment",
               {{"network-id", id}, {"error", txn.error()}});
      continue;
    }
    if (!txn->succeeded) {
      log.Debug("[Leader] skipped stale assignment cleanup, network reappeared or assignment "
                "changed",
                {{"network-id", id}});
      continue;
    }
    log.Warn("[Leader] removed stale network assignment, network no longer exists in EventAPI",
             {{"network-id", id}, {"owner", kv.value}});
    if (kv.value != kRejectedMarker &&
        std::find(live.begin(), live.end(), kv.value) != live.end()) {
      auto sent = Enqueue(kv.value, {NetworkCommand::Kind::kStop, id});
      if (!sent) {
        log.Warn("[Leader] failed to enqueue stop for stale network",
                 {{"network-id", id}, {"owner", kv.value}, {"error", sent.error()}});
      }
    }
  }
}

hx::Result<std::vector<NetworkId>> Etcd::GetNodeNetworks(const hx::Context& ctx,
                                                         const NodeId& node) {
  const std::string prefix(kAssignmentsPrefix);
  auto got = client_->Get(prefix, {.prefix = true, .sort_order = hx::etcd::SortOrder::kAscend},
                          ctx.Token());
  if (!got) return hx::Fail(got.error());
  std::vector<NetworkId> ids;
  for (const auto& kv : got->kvs) {
    if (kv.value == node) ids.push_back(Suffix(kv.key, prefix));
  }
  return ids;
}

hx::Result<bool> Etcd::DropOrphanAssignment(const hx::Context& ctx, const NetworkId& id) {
  using hx::etcd::Cmp;
  using hx::etcd::Compare;
  auto txn = client_->Txn({Compare::CreateRevision(std::string(kPublishedPrefix) + id, Cmp::kEqual, 0)},
                          {hx::etcd::Op::Delete(std::string(kAssignmentsPrefix) + id)}, {},
                          ctx.Token());
  if (!txn) return hx::Fail(txn.error());
  return txn->succeeded;
}

hx::Status Etcd::SendCommand(const hx::Context& ctx, const NodeId& node,
                             const NetworkCommand& command) {
  const std::string record = std::string(kAssignmentsPrefix) + command.networkId;
  if (command.kind == NetworkCommand::Kind::kSpawn) {
    auto put = client_->Put(record, node, {}, ctx.Token());
    if (!put) return hx::Fail(put.error());
  } else if (command.kind == NetworkCommand::Kind::kStop) {
    auto del = client_->Delete(record, {}, ctx.Token());
    if (!del) return hx::Fail(del.error());
  }
  return Enqueue(node, command);
}

hx::Status Etcd::Enqueue(const NodeId& node, const NetworkCommand& command) {
  auto key = hx::etcd::Enqueue(*client_, CommandsPrefix(node), EncodeCommand(command));
  if (!key) return hx::Fail(key.error());
  return {};
}

}  // namespace hx::scanner::maestro
