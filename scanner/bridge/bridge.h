// scanner/bridge/bridge.h: what a networker and the maestro node that owns it say to each other,
// and how a networker finds the event API instances. Everything goes through etcd; this header
// only declares the sides, so that the run and its tests can be wired with any implementation.
//
// Keys (the etcd side implements them):
//   /services/nss/networker/nodes/<networkId>            the claim, valued with the maestro id
//   /services/nss/networker/<networkId>/commands/<time>  queued commands ("stop")
//   /services/nss/maestro/nodes/<maestroId>              the owning node (presence only)
//   /services/event-api/nodes/...                        event API instances {"Addr","Token"}
//
// Thread-safety: implementations may be called from several tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/queue/queue.h"

namespace hx::scanner::bridge {

using NetworkId = std::string;
using MaestroId = std::string;
using Command = std::string;

// The one command a maestro node sends to its networkers.
inline constexpr std::string_view kStop = "stop";

// Commands taken from etcd, in the order they were queued. The bridge closes it when its watch
// ends.
using CommandQueue = hx::Queue<Command>;

// Errors callers recognise through any wrapping.
inline const std::error_code kAlreadyActive = hx::Sentinel("networker already active for network");
inline const std::error_code kOwnedByAnotherMaestro =
    hx::Sentinel("networker owned by another maestro");
inline const std::error_code kDisconnected = hx::Sentinel("networker disconnected");
// The claim's lease ended while the networker ran (expired, revoked, or not renewed in time):
// the bridge cancels the run's context with this cause, and the run ends with it as an error.
inline const std::error_code kClaimLost = hx::Sentinel("networker claim lost");

// One event API instance: its gRPC address (host:port) and the token it expects.
struct EventApiConnInfo {
  std::string Addr;
  std::string Token;
};

// The networker's side.
class Networker {
 public:
  virtual ~Networker() = default;

  // Deletes the network's pending commands and starts watching for new ones. The queue ends
  // (closed) when the watch ends. Only the holder of the claim may clear the commands: called
  // before Register, the clearing and the watch wait until Register has made the claim (and
  // never happen when the claim fails), so a second networker cannot delete a stop meant for
  // the one that runs.
  virtual hx::Result<std::shared_ptr<CommandQueue>> WatchCommands(const hx::Context& ctx) = 0;
  // Claims the network under a lease kept alive until Deregister. Fails with kAlreadyActive
  // ("networker already active for network: held by \"<maestro id>\"") when another holds it.
  // When the lease is lost later, `ctx` is cancelled with a kClaimLost cause.
  virtual hx::Status Register(const hx::Context& ctx) = 0;
  // Blocks until the owning maestro node's key is absent or deleted (ok), the context ends (its
  // cause) or the watch fails.
  virtual hx::Status WatchMaestro(const hx::Context& ctx) = 0;
  // Gives the claim up (revokes its lease).
  virtual hx::Status Deregister(const hx::Context& ctx) = 0;
};

// The networker's view of the event API instances.
class EventApi {
 public:
  virtual ~EventApi() = default;

  // Loads the instance records and follows their changes for as long as `ctx` runs.
  virtual hx::Status Initialize(const hx::Context& ctx) = 0;
  // The next instance, round robin; waits while none is known. Null when `ctx` ended first.
  virtual hx::Result<std::shared_ptr<const EventApiConnInfo>> NextInstance(
      const hx::Context& ctx) = 0;
};

// Optional second capability of an EventApi: the addresses of every instance now known.
class ActiveAddrLister {
 public:
  virtual ~ActiveAddrLister() = default;
  virtual std::vector<std::string> ActiveAddrs() = 0;
};

// The maestro's side towards its networkers.
class Maestro {
 public:
  virtual ~Maestro() = default;
  virtual hx::Status SendCommand(const hx::Context& ctx, const NetworkId& network,
                                 const Command& command) = 0;
  virtual hx::Status WaitNetworkerReady(const hx::Context& ctx, const NetworkId& network,
                                        const MaestroId& maestro) = 0;
  virtual hx::Status WaitNetworkerStopped(const hx::Context& ctx, const NetworkId& network) = 0;
};

}  // namespace hx::scanner::bridge
