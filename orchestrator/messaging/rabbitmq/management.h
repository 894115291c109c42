// orchestrator/messaging/rabbitmq/management.h: queue information and purge through the broker's
// management.
//
// A broker of the native generation answers management requests on its node "/management":
// over a link pair (connection.h), each request is an AMQP message whose subject is the HTTP
// method, whose `to` is the resource path ("/queues/<queue>" percent-encoded, or
// "/queues/<queue>/messages" to purge), with a string message-id and reply-to "$me", and an
// AMQP value body (null when the request carries none). The reply's subject is the HTTP status
// ("200"), and its AMQP value body is a map (the queue's "type", "arguments", "consumer_count",
// "message_count"; "message_count" removed for a purge) or, on failure, the broker's
// explanation as a string.
//
// A legacy broker has no such node; the same questions go to its HTTP management API instead.
//
// Thread-safety: a ManagementClient may be used from any thread; requests on one client are
// answered independently of each other.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "orchestrator/messaging/messaging.h"
#include "orchestrator/messaging/rabbitmq/connection.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::rabbitmq {

// The broker's HTTP management API, for brokers without an AMQP management node.
struct ManagementApi {
  std::string addr;  // e.g. http://127.0.0.1:15672
  std::string user;
  std::string password;
};

// The management of one virtual host.
class ManagementClient {
 public:
  virtual ~ManagementClient() = default;
  // The queue's description; Host is the virtual host and Name the queue as asked.
  virtual hx::Result<messaging::QueueInfo> QueueInfo(std::stop_token stop,
                                                     const std::string& queue) = 0;
  // Removes every message of the queue; the number removed.
  virtual hx::Result<std::uint64_t> Purge(std::stop_token stop, const std::string& queue) = 0;
  virtual void Close() = 0;
};

// The address of the management node.
inline constexpr std::string_view kManagementNode = "/management";

// The management node over a new link pair on `conn` (whose virtual host it manages).
hx::Result<std::shared_ptr<ManagementClient>> OpenNodeManagement(std::stop_token stop,
                                                                 Connection& conn);

// The HTTP management API for `vhost`.
std::shared_ptr<ManagementClient> NewHttpManagement(ManagementApi api, std::string vhost);

// One management request: message-id `id`, subject `method`, `to` = `path`, reply-to "$me",
// no body (sent as a null AMQP value).
proton::message ManagementRequest(const std::string& id, const std::string& method,
                                  const std::string& path);

// A queue description from a management reply's body, or from the HTTP API's JSON.
hx::Result<messaging::QueueInfo> QueueInfoFromReply(const proton::message& reply,
                                                    const std::string& vhost,
                                                    const std::string& queue);
hx::Result<messaging::QueueInfo> QueueInfoFromJson(std::string_view json, const std::string& vhost,
                                                   const std::string& queue);

}  // namespace hx::orchestrator::rabbitmq
