// scanner/maestro/leader.cpp: the leader term: assignment and reassignment of networks.
#include <algorithm>

#include "pkg/duration/duration.h"
#include "scanner/maestro/maestro.h"

namespace hx::scanner::maestro {

namespace {
bool PlainCancel(const hx::Error& cause) { return hx::is(cause, hx::kCanceled); }
}  // namespace

Pick RoundRobin(const std::vector<NodeId>& sorted, uint32_t rrIndex) {
  const auto n = static_cast<uint32_t>(sorted.size());
  return {sorted[rrIndex % n], static_cast<uint32_t>((rrIndex + 1) % n)};
}

void Maestro::FireGate() {
  std::lock_guard lock(gateMu_);
  gateOpen_ = true;
  ++wakeups_;
  gateCv_.notify_all();
}

void Maestro::Overthrown(const hx::Context& leader) {
  hx::Context term = hx::Context::WithCancel(leader);
  auto endTerm = [&] {
    {
      std::lock_guard lock(distribution_);
      for (auto& [node, timer] : pendingReassign_) timer.Cancel();
      pendingReassign_.clear();
    }
    term.Cancel();
  };
  if (report_) report_->SetAsLeader();
  Go([this, term] {
    if (!hx::SleepFor(term.Token(), startupMaxWait_)) return;
    const auto count = static_cast<int64_t>(nodes_.Count());
    if (count < startupMinNodes_) {
      logger_.Info("[Leader] waiting for startup condition timed out",
                   {{"nodes", count}, {"min-wanted", startupMinNodes_}});
    }
    FireGate();
  });
  logger_.Info("[Leader] waiting for startup condition before distributing networks",
               {{"max-wait", hx::FormatDuration(startupMaxWait_)},
                {"min-nodes", startupMinNodes_}});
  auto nodeEvents = coordinator_->WatchNodes(term);
  if (!nodeEvents) {
    endTerm();
    return;
  }
  Go([this, term, q = *nodeEvents] { NodeWatch(term, q); });
  auto networkEvents = coordinator_->WatchNetworks(term);
  if (!networkEvents) {
    endTerm();
    return;
  }
  Go([this, term, q = *networkEvents] { NetworkWatch(term, q); });
  Go([this, term] { RetryPending(term); });
  term.Wait();
  if (!PlainCancel(term.Cause())) AddError();
  endTerm();
}

void Maestro::NodeWatch(const hx::Context& term, std::shared_ptr<NodeEventQueue> events) {
  while (true) {
    auto ev = events->Receive(term.Token());
    if (!ev) break;
    if (ev->type == kNodeDetected) {
      {
        std::lock_guard lock(distribution_);
        logger_.Info("[Leader] maestro node detected", {{"new-node", ev->nodeId}});
        nodes_.Add(ev->nodeId);
        if (auto it = pendingReassign_.find(ev->nodeId); it != pendingReassign_.end()) {
          it->second.Cancel();
          pendingReassign_.erase(it);
          logger_.Info("[Leader] node recovered within grace period, keeping its networks",
                       {{"node", ev->nodeId}});
        }
        if (static_cast<int64_t>(nodes_.Count()) >= startupMinNodes_) {
          logger_.Info("[Leader] detected all startup nodes required");
          FireGate();
        } else {
          std::lock_guard gate(gateMu_);
          ++wakeups_;  // networks waiting for a node may now find one
          gateCv_.notify_all();
        }
        if (report_) report_->AddNode(ev->nodeId);
      }
    } else if (ev->type == kNodeRemoved) {
      logger_.Info("[Leader] maestro node removed", {{"new-node", ev->nodeId}});
      {
        std::lock_guard lock(distribution_);
        ScheduleReassignLocked(term, ev->nodeId);
      }
      if (report_) report_->RemoveNode(ev->nodeId);
    }
  }
  if (term.Done()) logger_.Info("[Leader] leaving maestro nodes watch due to context");
}

void Maestro::ScheduleReassignLocked(const hx::Context& term, const NodeId& node) {
  nodes_.Remove(node);
  if (pendingReassign_.contains(node)) return;
  logger_.Info("[Leader] node absent, deferring network reassignment",
               {{"node", node}, {"grace", hx::FormatDuration(reassignGrace_)}});
  hx::Context timer = hx::Context::WithCancel(term);
  pendingReassign_.emplace(node, timer);
  Go([this, term, timer, node] {
    if (!hx::SleepFor(timer.Token(), reassignGrace_)) return;
    if (auto st = reassignNodeNetworks(term, node); !st) {
      logger_.Warn("[Leader] failed to reassign networks from dead node",
                   {{"node", node}, {"error", st.error()}});
      AddError();
    }
  });
}

hx::Status Maestro::reassignNodeNetworks(const hx::Context& term, const NodeId& node) {
  std::lock_guard lock(distribution_);
  pendingReassign_.erase(node);
  if (term.Done()) return {};
  if (nodes_.Contains(node)) {
    logger_.Info("[Leader] node recovered before grace expiry, skipping reassignment",
                 {{"node", node}});
    return {};
  }
  if (nodes_.Count() == 0) {
    logger_.Warn("[Leader] no healthy nodes available to reassign networks", {{"dead-node", node}});
    return {};
  }
  auto networks = coordinator_->GetNodeNetworks(term, node);
  if (!networks) return hx::Fail(networks.error());
  logger_.Info("[Leader] reassigning networks from absent node",
               {{"dead-node", node}, {"num-networks", static_cast<int64_t>(networks->size())}});
  for (const auto& id : *networks) {
    if (auto st = assignNetworkLocked(term, id); !st) return st;
  }
  return {};
}

hx::Status Maestro::assignNetworkLocked(const hx::Context& ctx, const NetworkId& id) {
  const std::vector<NodeId> sorted = nodes_.Get();
  if (sorted.empty()) {
    // Kept until a node appears: the retry task assigns it then.
    logger_.Warn("[Leader] no node available to assign network, keeping it pending",
                 {{"network-id", id}});
    pendingAssign_.insert(id);
    return {};
  }
  const Pick pick = RoundRobin(sorted, rrIndex_);
  rrIndex_ = pick.next;
  networks_[id] = pick.owner;
  logger_.Info("[Leader] sending spawn command to node",
               {{"network-id", id}, {"parent-node", pick.owner}});
  auto st = coordinator_->SendCommand(ctx, pick.owner, {NetworkCommand::Kind::kSpawn, id});
  if (!st) {
    pendingAssign_.insert(id);
    return st;
  }
  pendingAssign_.erase(id);
  return {};
}

void Maestro::RetryPending(const hx::Context& term) {
  uint64_t seen = 0;
  while (!term.Done()) {
    {
      std::unique_lock lock(gateMu_);
      hx::WaitUntil(gateCv_, lock, term.Token(),
                    std::chrono::steady_clock::now() + assignRetry_,
                    [&] { return wakeups_ != seen; });
      seen = wakeups_;
      if (term.Done()) return;
      if (!gateOpen_) continue;
    }
    std::lock_guard lock(distribution_);
    const std::vector<NetworkId> pending(pendingAssign_.begin(), pendingAssign_.end());
    for (const auto& id : pending) {
      if (nodes_.Count() == 0 || term.Done()) break;
      logger_.Info("[Leader] assigning pending network", {{"network-id", id}});
      if (auto st = assignNetworkLocked(term, id); !st) {
        logger_.Warn("[Leader] failed to assign network, retrying later",
                     {{"network-id", id}, {"error", st.error()}});
        AddError();
        break;
      }
    }
  }
}

void Maestro::NetworkWatch(const hx::Context& term, std::shared_ptr<NetworkEventQueue> events) {
  {
    std::unique_lock lock(gateMu_);
    if (!hx::WaitUntil(gateCv_, lock, term.Token(), [&] { return gateOpen_; })) {
      logger_.Info("[Leader] leaving networks watch due to context");
      return;
    }
  }
  auto assignFailed = [&](const NetworkId& id, const hx::Error& err) {
    // The network stays pending; the retry task assigns it later and the watch goes on.
    logger_.Warn("[Leader] failed to assign network, retrying later",
                 {{"network-id", id}, {"error", err}});
    AddError();
  };
  while (true) {
    auto ev = events->Receive(term.Token());
    if (!ev) break;
    const NetworkId& id = ev->networkId;
    if (ev->type == kNetworkReindex) {
      logger_.Info("[Leader] reindex requested for network", {{"network-id", id}});
      if (auto st = reindexNetwork(term, id); !st) {
        AddError();
        logger_.Warn("[Leader] failed to communicate reindex to node", {{"error", st.error()}});
      } else if (report_) {
        report_->AddNetworkReIndex();
      }
    } else if (ev->type == kNetworkRemoved) {
      logger_.Info("[Leader] detected network removal", {{"network-id", id}});
      {
        std::lock_guard lock(distribution_);
        pendingAssign_.erase(id);
      }
      if (auto st = stopNetwork(term, id); !st) {
        AddError();
        logger_.Warn("[Leader] failed to communicate stop command to node",
                     {{"error", st.error()}});
      }
    } else if (ev->type == kNetworkIsOrphan && ev->nodeId) {
      logger_.Info(
          "[Leader] orphaned network found, deferring reassignment for possible owner recovery",
          {{"network-id", id}, {"owner", *ev->nodeId}});
      std::lock_guard lock(distribution_);
      ScheduleReassignLocked(term, *ev->nodeId);
    } else if (ev->type == kNetworkIsOrphan) {
      std::lock_guard lock(distribution_);
      auto dropped = coordinator_->DropOrphanAssignment(term, id);
      if (!dropped) {
        logger_.Warn("[Leader] failed to check orphaned network existence, reassigning anyway",
                     {{"network-id", id}, {"error", dropped.error()}});
      } else if (*dropped) {
        logger_.Warn(
            "[Leader] dropped orphaned network assignment, network no longer exists in EventAPI",
            {{"network-id", id}});
        continue;
      }
      logger_.Info("[Leader] orphaned network without known owner, assigning now",
                   {{"network-id", id}});
      if (auto st = assignNetworkLocked(term, id); !st) assignFailed(id, st.error());
    } else if (ev->type == kNetworkUnassigned) {
      std::lock_guard lock(distribution_);
      logger_.Info("[Leader] new available network detected", {{"network-id", id}});
      if (auto st = assignNetworkLocked(term, id); !st) assignFailed(id, st.error());
    } else if (ev->type == kNetworkIsAssigned && ev->nodeId) {
      logger_.Info("[Leader] found valid already assigned network",
                   {{"network-id", id}, {"parent-node", *ev->nodeId}});
      std::lock_guard lock(distribution_);
      nodes_.Add(*ev->nodeId);
      networks_[id] = *ev->nodeId;
    }
  }
  if (term.Done()) logger_.Info("[Leader] leaving networks watch due to context");
}

hx::Status Maestro::reindexNetwork(const hx::Context& ctx, const NetworkId& id) {
  std::lock_guard lock(distribution_);
  auto it = networks_.find(id);
  if (it == networks_.end()) return hx::Fail(hx::kNotFound, "could not locate network");
  return coordinator_->SendCommand(ctx, it->second, {NetworkCommand::Kind::kReindex, id});
}

hx::Status Maestro::stopNetwork(const hx::Context& ctx, const NetworkId& id) {
  std::lock_guard lock(distribution_);
  auto it = networks_.find(id);
  if (it == networks_.end()) return hx::Fail(hx::kNotFound, "could not locate network");
  const NodeId owner = it->second;
  networks_.erase(it);
  logger_.Info("[Leader] sending stop command to node",
               {{"network-id", id}, {"parent-node", owner}});
  return coordinator_->SendCommand(ctx, owner, {NetworkCommand::Kind::kStop, id});
}

}  // namespace hx::scanner::maestro
