// scanner/maestro/coordinator/etcd.h: the coordinator on etcd.
//
// Thread-safety: as Coordinator. Forwarding tasks and the heartbeat monitor run on threads this
// object owns; destroying it cancels and joins them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "pkg/etcd/client.h"
#include "pkg/log/log.h"
#include "scanner/bridge/tasks.h"
#include "scanner/maestro/coordinator/coordinator.h"

namespace hx::scanner::maestro {

struct EtcdOptions {
  // Each applied only when greater than zero.
  std::chrono::nanoseconds nodeLeaseTTL{};
  std::chrono::nanoseconds electionTTL{};
};

// A TTL in whole seconds (fraction dropped), at least 1.
int64_t TtlSeconds(std::chrono::nanoseconds ttl);

class Etcd final : public Coordinator {
 public:
  Etcd(std::shared_ptr<hx::etcd::Client> client, hx::log::Logger logger, EtcdOptions options = {});
  ~Etcd() override;

  hx::Status Register(const hx::Context& ctx, const NodeId& id) override;
  hx::Status Deregister(const hx::Context& ctx) override;
  hx::Status WaitEventApiAvailable(const hx::Context& ctx) override;
  hx::Status ElectionCampaign(const hx::Context& ctx,
                              std::function<void(const hx::Context&)> leader) override;
  hx::Result<std::shared_ptr<CommandQueue>> WatchCommands(const hx::Context& ctx) override;
  hx::Result<network::NetworkFolder> GetNetwork(const hx::Context& ctx,
                                                const NetworkId& id) override;
  hx::Status RejectNetwork(const hx::Context& ctx, const NetworkId& id) override;
  hx::Result<std::shared_ptr<NodeEventQueue>> WatchNodes(const hx::Context& ctx) override;
  hx::Result<std::vector<NodeId>> GetNodes(const hx::Context& ctx) override;
  hx::Result<std::shared_ptr<NetworkEventQueue>> WatchNetworks(const hx::Context& ctx) override;
  hx::Result<std::vector<NetworkId>> GetNodeNetworks(const hx::Context& ctx,
                                                     const NodeId& node) override;
  hx::Result<bool> DropOrphanAssignment(const hx::Context& ctx, const NetworkId& id) override;
  hx::Status SendCommand(const hx::Context& ctx, const NodeId& node,
                         const NetworkCommand& command) override;

  std::chrono::nanoseconds NodeLeaseTTL() const { return nodeLeaseTTL_; }
  std::chrono::nanoseconds ElectionTTL() const { return electionTTL_; }

 private:
  hx::Status Enqueue(const NodeId& node, const NetworkCommand& command);
  void CleanStale(const hx::Context& ctx, const std::vector<hx::etcd::KeyValue>& assignments,
                  const std::vector<NetworkId>& published, const std::vector<NodeId>& live);
  hx::log::Logger Log() const;

  std::shared_ptr<hx::etcd::Client> client_;
  std::chrono::nanoseconds nodeLeaseTTL_{std::chrono::seconds(5)};
  std::chrono::nanoseconds electionTTL_{std::chrono::seconds(10)};
  mutable std::mutex mu_;  // guards the three below
  hx::log::Logger logger_;
  NodeId id_;
  int64_t leaseId_ = 0;
  std::unique_ptr<hx::etcd::KeepAlive> keepAlive_;
  bridge::Tasks tasks_;  // last: joined first on destruction
};

}  // namespace hx::scanner::maestro
