// scanner/maestro/maestro.h: one node of the scanner's coordinator cluster.
//
// Every node registers in etcd, waits for an event API instance, campaigns for leadership and
// runs its command loop: it starts, stops and re-indexes one networker per network assigned to
// it. The node that leads also runs the leader term (leader.cpp): it assigns the published
// networks to the live nodes round-robin over their sorted ids and moves the networks of a node
// that stays away longer than the grace period.
//
// Thread-safety: Listen is called once. The command loop, the leader's tasks and the spawners
// share the node's state under activeNetworksMu_ and distribution_ (always taken before the node
// set's own lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "scanner/maestro/conductor/conductor.h"
#include "scanner/maestro/coordinator/coordinator.h"
#include "scanner/maestro/report/report.h"

namespace hx::scanner::maestro {

// A set of node ids under a reader-writer lock.
class NodeSet {
 public:
  void Add(const NodeId& id) {
    std::unique_lock lock(mu_);
    members_.insert(id);
  }
  void Remove(const NodeId& id) {
    std::unique_lock lock(mu_);
    members_.erase(id);
  }
  bool Contains(const NodeId& id) const {
    std::shared_lock lock(mu_);
    return members_.contains(id);
  }
  // Every member, in ascending byte order.
  std::vector<NodeId> Get() const {
    std::shared_lock lock(mu_);
    return {members_.begin(), members_.end()};
  }
  size_t Count() const {
    std::shared_lock lock(mu_);
    return members_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<NodeId> members_;  // guarded by mu_
};

// The owner of the next network among `sorted` (n > 0) and the position after it.
struct Pick {
  NodeId owner;
  uint32_t next;
};
Pick RoundRobin(const std::vector<NodeId>& sorted, uint32_t rrIndex);

// A server that serves the report; the node starts it and shuts it down.
class ReportServer {
 public:
  virtual ~ReportServer() = default;
  // Serves until Shutdown(); an error when it cannot serve.
  virtual hx::Status ListenAndServe() = 0;
  virtual void Shutdown() = 0;
};

struct MaestroParts {
  std::shared_ptr<Coordinator> coordinator;
  std::shared_ptr<Conductor> conductor;
  std::shared_ptr<Report> report;          // may be null
  std::shared_ptr<ReportServer> server;    // may be null
  std::optional<hx::log::Logger> logger;   // the process's default log when absent
  std::chrono::nanoseconds startupMaxWait{std::chrono::minutes(5)};
  int64_t startupMinNodes = 1;
  std::chrono::nanoseconds reassignGrace{};  // 45 s when zero or less
  // How often the leader tries again to assign networks it could not assign.
  std::chrono::nanoseconds assignRetry{std::chrono::seconds(5)};
  // A networker run at least this long starts a new series of spawn attempts.
  std::chrono::nanoseconds spawnAttemptReset{std::chrono::minutes(5)};
};

class Maestro;
using MaestroOption = std::function<hx::Status(Maestro&)>;
MaestroOption WithRetry(std::chrono::nanoseconds delay, int64_t attempts);
MaestroOption WithIdentifier(const std::string& id);

class Maestro {
 public:
  static hx::Result<std::unique_ptr<Maestro>> New(MaestroParts parts,
                                                  std::vector<MaestroOption> options = {});
  ~Maestro();

  // Runs the node until it ends: ok after its context ended or a clean end of its leadership
  // term, else the error that ended it.
  hx::Status Listen(const hx::Context& ctx);
  // The command loop, until the context ends or the loop fails.
  hx::Status Work(const hx::Context& ctx);
  // The leader term, until the leader context ends.
  void Overthrown(const hx::Context& ctx);

  const NodeId& Identifier() const { return identifier_; }

 private:
  friend MaestroOption WithRetry(std::chrono::nanoseconds delay, int64_t attempts);
  friend MaestroOption WithIdentifier(const std::string& id);
  Maestro() = default;

  // Node side.
  void HandleCommand(const hx::Context& work, const NetworkCommand& cmd);
  hx::Status spawnNetworker(const hx::Context& ctx, const NetworkId& id, bool reindex,
                            uint64_t generation);
  void Spawner(const hx::Context& ctx, network::NetworkFolder folder, bool reindex,
               uint64_t generation);
  void AddError();

  // Leader side (callers of the *Locked ones hold distribution_).
  hx::Status assignNetworkLocked(const hx::Context& ctx, const NetworkId& id);
  hx::Status reassignNodeNetworks(const hx::Context& ctx, const NodeId& node);
  hx::Status reindexNetwork(const hx::Context& ctx, const NetworkId& id);
  hx::Status stopNetwork(const hx::Context& ctx, const NetworkId& id);
  void ScheduleReassignLocked(const hx::Context& term, const NodeId& node);
  void NodeWatch(const hx::Context& term, std::shared_ptr<NodeEventQueue> events);
  void NetworkWatch(const hx::Context& term, std::shared_ptr<NetworkEventQueue> events);
  void RetryPending(const hx::Context& term);
  void FireGate();

  NodeId identifier_;
  std::shared_ptr<Coordinator> coordinator_;
  std::shared_ptr<Conductor> conductor_;
  std::shared_ptr<Report> report_;
  std::shared_ptr<ReportServer> server_;
  hx::log::Logger logger_;

  // Leader state.
  NodeSet nodes_;
  std::mutex distribution_;  // guards the leader state below
  uint32_t rrIndex_ = 1;
  std::chrono::nanoseconds reassignGrace_{std::chrono::seconds(45)};
  std::map<NodeId, hx::Context> pendingReassign_;  // a timer is a cancellable task
  std::map<NetworkId, NodeId> networks_;
  std::set<NetworkId> pendingAssign_;  // networks waiting for an owner
  std::chrono::nanoseconds assignRetry_{std::chrono::seconds(5)};
  int64_t startupMinNodes_ = 1;
  std::chrono::nanoseconds startupMaxWait_{std::chrono::minutes(5)};
  std::mutex gateMu_;
  std::condition_variable_any gateCv_;
  bool gateOpen_ = false;  // guarded by gateMu_; also wakes the retry of pending networks
  uint64_t wakeups_ = 0;   // guarded by gateMu_

  // Node state.
  std::mutex activeNetworksMu_;
  // network -> generation of its spawner; a spawner whose generation is no longer there was
  // ended by a stop (or replaced by a re-index).
  std::map<NetworkId, uint64_t> activeNetworks_;
  uint64_t generation_ = 0;  // guarded by activeNetworksMu_
  std::chrono::nanoseconds spawnRetryTickerDur_{std::chrono::seconds(5)};
  int64_t maxRetries_ = 12;
  std::chrono::nanoseconds spawnAttemptReset_{std::chrono::minutes(5)};

  // Spawners, timers and term tasks run detached; the node waits for them when destroyed.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int running_ = 0;  // guarded by tasksMu_
  void Go(std::function<void()> fn);
};

}  // namespace hx::scanner::maestro
