// orchestrator/management/plugins/messaging/messaging.h: the management routes that report on a
// tenant's queue and export the messages waiting in it without removing them.
//
//   GET /messaging/api/v1/:tenant/queues/:queue/info     the queue's information
//   GET /messaging/api/v1/:tenant/queues/:queue/export   up to 10000 messages (id, topic, body)
//
// The export refuses a queue with consumers, takes deliveries from a consumer of its own and
// releases each one right after recording it, so the queue keeps every message. A released
// message may come back before the export has seen them all (the broker puts it back at the
// head of the queue); the export ends at the first message id it has already recorded, so no
// message is listed twice, and "exported" is the number listed. A message without an id of its
// own gets a fresh one at each delivery and cannot be recognised when it comes back.
//
// Both routes wait on the broker's API, so together they take at most half of the management
// server's workers at once; past that a request is answered 503 with Retry-After at once, and
// the server's other routes stay answered while the broker is slow.
//
// Thread-safety: each request uses its own queue object and consumer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "orchestrator/logger/logger.h"
#include "orchestrator/management/web.h"
#include "orchestrator/messaging/messaging.h"
#include "pkg/http/server/peer_share.h"

namespace hx::orchestrator::management::messaging {

using QueueProvider = std::function<hx::Result<std::shared_ptr<orchestrator::messaging::Queue>>(
    const std::string& tenant, const std::string& queue)>;
using ConsumerProvider =
    std::function<hx::Result<std::shared_ptr<orchestrator::messaging::MessageConsumer>>(
        std::stop_token stop, const std::string& tenant, const std::string& queue,
        log::Logger logger)>;

inline constexpr std::uint64_t kMaxExport = 10000;

class Messaging : public WebPlugin {
 public:
  Messaging(log::Logger logger, QueueProvider queues, ConsumerProvider consumers,
            std::chrono::nanoseconds info_timeout = std::chrono::seconds(10),
            std::chrono::nanoseconds export_timeout = std::chrono::seconds(60))
      : logger_(std::move(logger)),
        queues_(std::move(queues)),
        consumers_(std::move(consumers)),
        info_timeout_(info_timeout),
        export_timeout_(export_timeout) {}
  hx::Status Register(Router& router) override;

 private:
  // A place among the handlers that wait on the broker; nothing when the answer is a 503.
  std::optional<hx::http::PeerShare::Pass> EnterBroker(Context& ctx, const log::Logger& logger);
  void QueueInfoHandler(Context& ctx);
  void ExportQueueHandler(Context& ctx);
  // The queue's description; on failure the answer's status is set and nothing is given.
  std::optional<orchestrator::messaging::QueueInfo> FetchInfo(Context& ctx, const log::Logger& logger, std::stop_token stop);

  log::Logger logger_;
  QueueProvider queues_;
  ConsumerProvider consumers_;
  std::chrono::nanoseconds info_timeout_, export_timeout_;
  hx::http::PeerShare broker_{hx::http::WorkerCount({}) / 2};
};

}  // namespace hx::orchestrator::management::messaging
