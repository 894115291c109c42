// scanner/maestro/coordinator/coordinator.h: the maestro node's view of the cluster.
//
// Keys:
//   /services/nss/maestro/nodes/<nodeId>              the node id, under the node lease
//   /services/nss/election/leader/<lease id in hex>   the candidates of the leader election
//   /services/nss/data/networks/<networkId>           the owning node id, or kRejectedMarker
//   /services/nss/maestro/<nodeId>/commands/<ns>      {"type":..,"data":<Base64 network id>}
//   /services/event-api/data/networks/<networkId>     published NetworkFolder (read only here)
//   /services/event-api/nodes...                      event API instances (read only here)
//
// Every watch returns a queue (capacity 100) that its forwarding tasks close when the watch ends
// or the context ends; a call that makes a watch never waits for its consumer.
//
// Thread-safety: implementations may be called from several tasks; Register and Deregister are
// called once each, from the node's main task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pb/network.pb.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/queue/queue.h"

namespace hx::scanner::maestro {

using NodeId = std::string;
using NetworkId = std::string;

inline const std::error_code kNetworkNotFound = hx::Sentinel("network not found");
// The node's lease ended under a running node (expired, revoked, or not renewed in time): its key
// is gone, so no leader counts it and its networkers end; the node ends with this cause.
inline const std::error_code kNodeLeaseLost = hx::Sentinel("node lease lost");

inline constexpr std::string_view kNodesPrefix = "/services/nss/maestro/nodes/";
inline constexpr std::string_view kElectionPrefix = "/services/nss/election/leader";
inline constexpr std::string_view kAssignmentsPrefix = "/services/nss/data/networks/";
inline constexpr std::string_view kPublishedPrefix = "/services/event-api/data/networks/";
inline constexpr std::string_view kEventApiNodesPrefix = "/services/event-api/nodes";
inline constexpr std::string_view kRejectedMarker = "##___rejected-network__unknown-parent___##";

// "/services/nss/maestro/<node>/commands/".
std::string CommandsPrefix(std::string_view node);

struct NetworkCommand {
  enum class Kind { kSpawn, kStop, kReindex };
  Kind kind = Kind::kSpawn;
  NetworkId networkId;
  bool operator==(const NetworkCommand&) const = default;
};
// "spawn", "stop", "reindex".
std::string_view CommandType(NetworkCommand::Kind kind);

// The queued form: {"type":"<type>","data":"<standard padded Base64 of the network id>"}.
std::string EncodeCommand(const NetworkCommand& command);
// kCorrupt when the JSON or the Base64 does not decode; kInvalidArgument ("unknown command
// type", with the type) for another type.
hx::Result<NetworkCommand> DecodeCommand(std::string_view value);

inline constexpr std::string_view kNodeDetected = "node-detected";
inline constexpr std::string_view kNodeRemoved = "node-removed";
struct NodeEvent {
  std::string type;
  NodeId nodeId;
};

inline constexpr std::string_view kNetworkUnassigned = "network-unassigned";
inline constexpr std::string_view kNetworkIsAssigned = "network-is-assigned";
inline constexpr std::string_view kNetworkIsOrphan = "network-is-orphan";
inline constexpr std::string_view kNetworkReindex = "network-reindex";
inline constexpr std::string_view kNetworkRemoved = "network-removed";
struct NetworkEvent {
  std::string type;
  NetworkId networkId;
  std::optional<NodeId> nodeId;
};

using CommandQueue = hx::Queue<NetworkCommand>;
using NodeEventQueue = hx::Queue<NodeEvent>;
using NetworkEventQueue = hx::Queue<NetworkEvent>;

class Coordinator {
 public:
  virtual ~Coordinator() = default;

  // Registers the node under its lease, kept alive while `ctx` lives. When the lease is lost
  // while `ctx` lives, `ctx` is cancelled with kNodeLeaseLost.
  virtual hx::Status Register(const hx::Context& ctx, const NodeId& id) = 0;
  // Revokes the node lease (the node key goes with it). Ok when not registered.
  virtual hx::Status Deregister(const hx::Context& ctx) = 0;
  // Blocks until at least one event API instance is registered; the context's cause when it
  // ends first.
  virtual hx::Status WaitEventApiAvailable(const hx::Context& ctx) = 0;
  // Campaigns for leadership and runs `leader` while this node leads; resigns afterwards and
  // returns the resignation's error (or the campaign's).
  virtual hx::Status ElectionCampaign(const hx::Context& ctx,
                                      std::function<void(const hx::Context&)> leader) = 0;
  // Drops the node's old commands, then queues a spawn for each network assigned to the node,
  // then every command queued for it from now on.
  virtual hx::Result<std::shared_ptr<CommandQueue>> WatchCommands(const hx::Context& ctx) = 0;
  // The published record; kNetworkNotFound ("network not found: <key>") when there is none.
  virtual hx::Result<network::NetworkFolder> GetNetwork(const hx::Context& ctx,
                                                        const NetworkId& id) = 0;
  // Marks the network's assignment as rejected, so that the leader assigns it again.
  virtual hx::Status RejectNetwork(const hx::Context& ctx, const NetworkId& id) = 0;
  virtual hx::Result<std::shared_ptr<NodeEventQueue>> WatchNodes(const hx::Context& ctx) = 0;
  virtual hx::Result<std::vector<NodeId>> GetNodes(const hx::Context& ctx) = 0;
  virtual hx::Result<std::shared_ptr<NetworkEventQueue>> WatchNetworks(const hx::Context& ctx) = 0;
  virtual hx::Result<std::vector<NetworkId>> GetNodeNetworks(const hx::Context& ctx,
                                                             const NodeId& node) = 0;
  // Removes the network's assignment record when the network is no longer published; true when
  // it did.
  virtual hx::Result<bool> DropOrphanAssignment(const hx::Context& ctx, const NetworkId& id) = 0;
  // spawn: records `node` as the owner, then queues; stop: deletes the record, then queues;
  // reindex: queues only.
  virtual hx::Status SendCommand(const hx::Context& ctx, const NodeId& node,
                                 const NetworkCommand& command) = 0;
};

// The one-line text form of a network record for logs: every field but the password.
std::string NetworkText(const network::NetworkFolder& folder);

}  // namespace hx::scanner::maestro
