// messenger/internal/orchestrator/publisher.h: what the messenger publishes for the scanner's
// coordinators: each live network folder under /services/event-api/data/networks/<id>, and its
// own node record (gRPC address and token) under /services/event-api/nodes/<node id>, kept under
// a lease that is renewed and re-made after a loss.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "messenger/internal/storage/network/network.h"
#include "messenger/pkg/config/config.h"
#include "pkg/errors/error.h"
#include "pkg/etcd/client.h"

namespace hx::messenger::orchestrator {

inline constexpr char kNodesPrefix[] = "/services/event-api/nodes/";
inline constexpr char kNetworksPrefix[] = "/services/event-api/data/networks/";

class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  // Deletes every published network whose id is not live.
  virtual hx::Status ClearDeletedNetworks(const network::LiveNetworks& live) = 0;
  virtual hx::Status Close() = 0;
  // Registers this node with its gRPC address and token and keeps the record alive.
  virtual hx::Status Connect(std::stop_token stop, const std::string& addr,
                             const std::string& token) = 0;
  virtual hx::Status RegisterNetwork(const network::Network& n) = 0;
  virtual hx::Status ReindexNetwork(const network::Network& n) = 0;
  virtual hx::Status RemoveNetwork(const network::Network& n) = 0;
};

class Noop final : public Orchestrator {
 public:
  hx::Status ClearDeletedNetworks(const network::LiveNetworks&) override { return {}; }
  hx::Status Close() override { return {}; }
  hx::Status Connect(std::stop_token, const std::string&, const std::string&) override { return {}; }
  hx::Status RegisterNetwork(const network::Network&) override { return {}; }
  hx::Status ReindexNetwork(const network::Network&) override { return {}; }
  hx::Status RemoveNetwork(const network::Network&) override { return {}; }
};

struct EtcdOptions {
  std::chrono::seconds lease_ttl{30};
  // First pause between re-registration attempts; doubled after each failure up to lease_ttl.
  std::chrono::milliseconds first_backoff{1000};
  int max_attempts = 10;
  // Called when re-registration gave up; the program ends with exit code 1.
  std::function<void()> on_fatal;
};

// Thread-safe: network operations may run on several pool workers at once; the node record is
// owned by one supervisor thread.
class Etcd final : public Orchestrator {
 public:
  Etcd(std::shared_ptr<hx::etcd::Client> client, EtcdOptions options);
  ~Etcd() override;
  hx::Status ClearDeletedNetworks(const network::LiveNetworks& live) override;
  hx::Status Close() override;
  hx::Status Connect(std::stop_token stop, const std::string& addr,
                     const std::string& token) override;
  hx::Status RegisterNetwork(const network::Network& n) override;
  hx::Status ReindexNetwork(const network::Network& n) override;
  hx::Status RemoveNetwork(const network::Network& n) override;

  const std::string& NodeId() const { return node_id_; }

 private:
  hx::Result<std::unique_ptr<hx::etcd::KeepAlive>> Register();
  void Supervise(std::stop_token stop, std::unique_ptr<hx::etcd::KeepAlive> keepalive);
  hx::Status Put(const network::Network& n);

  std::shared_ptr<hx::etcd::Client> client_;
  EtcdOptions options_;
  std::string node_id_;
  std::string record_;  // the node record's JSON value
  std::jthread supervisor_;
};

std::shared_ptr<Etcd> NewEtcd(std::shared_ptr<hx::etcd::Client> client, EtcdOptions options = {});

// The etcd client of the messenger's `services.etcd` settings. TLS is used when a client key
// pair or a CA file is configured; a client certificate without its key (or the reverse) is
// refused.
hx::Result<std::shared_ptr<hx::etcd::Client>> MakeEtcdClient(const config::Config& config);

// "etcd": the etcd publisher over a new client; "none": the no-op one; else "unknown orchestrator".
hx::Result<std::shared_ptr<Orchestrator>> New(const config::Config& config, EtcdOptions options = {});

}  // namespace hx::messenger::orchestrator
