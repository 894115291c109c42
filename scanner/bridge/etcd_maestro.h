// scanner/bridge/etcd_maestro.h: the maestro's side towards its networkers: it queues commands
// for them and waits for their claims to appear and to go.
//
// Thread-safety: stateless besides the shared client; any task may call any operation.
#pragma once

#include <memory>

#include "pkg/etcd/client.h"
#include "scanner/bridge/bridge.h"

namespace hx::scanner::bridge {

class EtcdMaestro final : public Maestro {
 public:
  explicit EtcdMaestro(std::shared_ptr<hx::etcd::Client> client) : client_(std::move(client)) {}

  // Queues `command` under /services/nss/networker/<network>/commands/<Unix time in ns>. The
  // write is not cancelled by `ctx`.
  hx::Status SendCommand(const hx::Context& ctx, const NetworkId& network,
                         const Command& command) override;
  // Waits until the network is claimed; ok when the claim names `maestro`, kOwnedByAnotherMaestro
  // ("networker owned by another maestro: held by \"<holder>\"") otherwise. The context's cause
  // when it ends first; "watch channel closed" when the watch ends.
  hx::Status WaitNetworkerReady(const hx::Context& ctx, const NetworkId& network,
                                const MaestroId& maestro) override;
  // Ok at once when the network is not claimed; otherwise waits for the claim to go and fails
  // with kDisconnected ("networker disconnected"), the normal report of a networker that ended.
  hx::Status WaitNetworkerStopped(const hx::Context& ctx, const NetworkId& network) override;

 private:
  std::shared_ptr<hx::etcd::Client> client_;
};

}  // namespace hx::scanner::bridge
