#include "orchestrator/management/plugins/messaging/messaging.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace hx::orchestrator::management::messaging {

using log::A;

namespace {

// A stop token that is stopped `after` from now (or when the deadline is dropped).
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds after)
      : timer_([this, after](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, own, after, [] { return false; });
          source_.request_stop();
        }) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;
};

}  // namespace

hx::Status Messaging::Register(Router& router) {
  auto g = router.Group("/messaging/api/v1");
  g.Get("/:tenant/queues/:queue/export", [this](Context& ctx) { ExportQueueHandler(ctx); });
  g.Get("/:tenant/queues/:queue/info", [this](Context& ctx) { QueueInfoHandler(ctx); });
  return {};
}

std::optional<hx::http::PeerShare::Pass> Messaging::EnterBroker(Context& ctx,
                                                                const log::Logger& logger) {
  auto pass = broker_.TryEnter();
  if (!pass) {
    logger.Warn("Too many requests waiting on the broker",
                {A("at-once", static_cast<std::uint64_t>(broker_.AtOnce()))});
    ctx.res.status = 503;
    ctx.res.set_header("Retry-After", "1");
  }
  return pass;
}

std::optional<orchestrator::messaging::QueueInfo> Messaging::FetchInfo(Context& ctx, const log::Logger& logger, std::stop_token stop) {
  auto queue = queues_(ctx.Param("tenant"), ctx.Param("queue"));
  if (!queue) {
    logger.Error("Failed to define a new queue object", {A("error", queue.error())});
    ctx.res.status = 500;
    return std::nullopt;
  }
  auto info = (*queue)->Info(stop);
  if (!info) {
    logger.Error("Failed to fetch queue info", {A("error", info.error())});
    ctx.res.status = 400;
    return std::nullopt;
  }
  return std::move(*info);
}

void Messaging::QueueInfoHandler(Context& ctx) {
  const std::string tenant = ctx.Param("tenant"), name = ctx.Param("queue");
  auto logger = RequireLogger(ctx).With({A("tenant", tenant), A("queue", name)});
  auto pass = EnterBroker(ctx, logger);
  if (!pass) return;
  Deadline deadline(info_timeout_);
  logger.Debug("Start fetching queue info");
  auto info = FetchInfo(ctx, logger, deadline.Token());
  if (!info) return;
  ctx.Json(200, orchestrator::messaging::ToJson(*info));
  logger.Debug("Finish fetching queue info");
}

void Messaging::ExportQueueHandler(Context& ctx) {
  const std::string tenant = ctx.Param("tenant"), name = ctx.Param("queue");
  auto logger = RequireLogger(ctx).With({A("tenant", tenant), A("queue", name)});
  auto pass = EnterBroker(ctx, logger);
  if (!pass) return;
  Deadline deadline(export_timeout_);
  logger.Debug("Start exporting queue");
  auto info = FetchInfo(ctx, logger, deadline.Token());
  if (!info) return;
  if (info->ConsumerCount > 0) {
    ctx.Json(400, R"({"error":"cannot export a queue that is being consumed"})");
    return;
  }
  const std::uint64_t size = info->MessageCount;
  const std::uint64_t wanted = std::min(size, kMaxExport);
  nlohmann::ordered_json out{{"name", name}, {"size", size}, {"exported", wanted}, {"items", nullptr}};
  if (size == 0) {
    logger.Debug("Queue is empty, early return");
    ctx.Json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  auto consumer = consumers_(deadline.Token(), tenant, name, logger);
  if (!consumer) {
    logger.Error("Failed to define a new consumer", {A("error", consumer.error())});
    ctx.res.status = 500;
    return;
  }
  struct Closer {
    std::shared_ptr<orchestrator::messaging::MessageConsumer> c;
    ~Closer() { c->Close(); }
  } closer{*consumer};

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  std::set<std::string> seen;
  for (std::uint64_t i = 0; i < wanted; ++i) {
    auto delivery = (*consumer)->Consume(deadline.Token());
    if (!delivery) {
      logger.Error("Failed to consume a new message", {A("error", delivery.error())});
      ctx.res.status = 500;
      return;
    }
    const std::string id = (*delivery)->Id();
    const bool repeated = !seen.insert(id).second;
    if (!repeated) {
      items.push_back(nlohmann::ordered_json{
          {"id", id}, {"topic", (*delivery)->Topic()}, {"data", (*delivery)->Data().value_or("")}});
    }
    if (auto st = (*delivery)->Nack(); !st) {
      logger.Error("Failed to nack a message, aborting", {A("error", st.error())});
      ctx.res.status = 500;
      return;
    }
    // A released message came round again: everything there is to see has been seen.
    if (repeated) break;
  }
  out["exported"] = items.size();
  out["items"] = std::move(items);
  ctx.Json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  logger.Debug("Finished exporting queue");
}

}  // namespace hx::orchestrator::management::messaging
