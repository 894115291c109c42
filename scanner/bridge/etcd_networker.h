// scanner/bridge/etcd_networker.h: the networker's side of etcd.
//
//   /services/nss/networker/nodes/<networkId>            the claim: the maestro id, under a lease
//   /services/nss/networker/<networkId>/commands/<time>  commands queued by the maestro ("stop")
//   /services/nss/maestro/nodes/<maestroId>              the owner; only its presence counts
//
// Thread-safety: Register, WatchCommands and Deregister are called by the run's main task and
// WatchMaestro by another one; the lease and the deferred command watch are guarded by a mutex.
// Background tasks (the command forwarder, the keep-alive monitor) end with the context they
// were started for, and at the latest when the object is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/etcd/client.h"
#include "pkg/log/log.h"
#include "scanner/bridge/bridge.h"
#include "scanner/bridge/tasks.h"

namespace hx::scanner::bridge {

class EtcdNetworker;
using NetworkerOption = std::function<void(EtcdNetworker&)>;

// Sets the claim's TTL when `ttl` is above 0 (whole seconds are used, the fraction dropped).
NetworkerOption WithClaimLeaseTTL(std::chrono::nanoseconds ttl);

std::string ClaimKey(const NetworkId& network);
std::string NetworkerCommandsPrefix(const NetworkId& network);  // without a trailing "/"
std::string MaestroNodeKey(const MaestroId& maestro);

class EtcdNetworker final : public Networker {
 public:
  EtcdNetworker(NetworkId id, MaestroId maestroId, hx::log::Logger logger,
                std::shared_ptr<hx::etcd::Client> client,
                const std::vector<NetworkerOption>& options = {});
  ~EtcdNetworker() override;

  hx::Result<std::shared_ptr<CommandQueue>> WatchCommands(const hx::Context& ctx) override;
  hx::Status Register(const hx::Context& ctx) override;
  hx::Status WatchMaestro(const hx::Context& ctx) override;
  hx::Status Deregister(const hx::Context& ctx) override;

  // The claim's lease (0: none).
  int64_t LeaseId() const;
  std::chrono::nanoseconds LeaseTimeout() const { return leaseTimeout_; }

 private:
  friend NetworkerOption WithClaimLeaseTTL(std::chrono::nanoseconds ttl);
  // Drops the commands written before the claim and starts forwarding later ones into `queue`.
  hx::Status StartCommands(const hx::Context& ctx, std::shared_ptr<CommandQueue> queue);

  NetworkId id_;
  MaestroId maestroId_;
  std::shared_ptr<hx::etcd::Client> client_;
  std::chrono::nanoseconds leaseTimeout_{std::chrono::seconds(10)};

  mutable std::mutex mu_;  // guards everything below
  hx::log::Logger logger_;
  int64_t leaseId_ = 0;
  int64_t claimRevision_ = 0;  // the revision that made the claim
  std::shared_ptr<hx::etcd::KeepAlive> keepAlive_;
  // WatchCommands called before the claim: started by Register once the claim is made.
  struct Deferred {
    hx::Context ctx;
    std::shared_ptr<CommandQueue> queue;
  };
  std::optional<Deferred> deferred_;
  Tasks tasks_;  // last: its threads end before the members above go
};

std::shared_ptr<EtcdNetworker> NewEtcdNetworker(NetworkId id, MaestroId maestroId,
                                                hx::log::Logger logger,
                                                std::shared_ptr<hx::etcd::Client> client,
                                                const std::vector<NetworkerOption>& options = {});

}  // namespace hx::scanner::bridge
