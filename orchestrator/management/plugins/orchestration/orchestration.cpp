#include "orchestrator/management/plugins/orchestration/orchestration.h"

#include <nlohmann/json.hpp>

#include "orchestrator/actor/messages.h"
#include "pkg/json/depth.h"

namespace hx::orchestrator::management::orchestration {

using log::A;

namespace {
constexpr char kCommandReceived[] = R"({"message":"command received and will be processed soon"})";
constexpr char kGroupNotFound[] = R"({"error":"group not found"})";
}  // namespace

std::optional<std::uint16_t> ParseAmount(const std::string& body) {
  auto j = hx::json::Parse(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("amount");
  if (it == j.end() || it->is_null()) return std::uint16_t{0};
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

hx::Status Orchestration::Register(Router& router) {
  auto g = router.Group("/orchestration/api/v1");
  g.Get("/groups/:groupId", [this](Context& ctx) { HandleGetGroup(ctx); });
  g.Patch("/groups/:groupId/workers/increase",
          [this](Context& ctx) { HandleModifyWorkerCount(ctx, true); });
  g.Patch("/groups/:groupId/workers/decrease",
          [this](Context& ctx) { HandleModifyWorkerCount(ctx, false); });
  g.Post("/groups/:groupId/workers/restart", [this](Context& ctx) { HandleRestartWorkers(ctx); });
  return {};
}

void Orchestration::HandleGetGroup(Context& ctx) {
  const std::string group = ctx.Param("groupId");
  auto logger = RequireLogger(ctx).With({A("group-id", group)});
  auto pid = engine_.Find("orchestrator", group);
  hx::Result<std::any> answer =
      pid ? engine_.Request(*pid, actor::CountAlive{}, timeout_)
          : hx::Result<std::any>(hx::Fail(hx::kNotFound, "group " + group + " not found"));
  const actor::CountAliveResponse* count =
      answer ? std::any_cast<actor::CountAliveResponse>(&*answer) : nullptr;
  if (!count) {
    hx::Error err = answer ? hx::Error(hx::kInternal, "unexpected answer") : answer.error();
    logger.Error("Failed to get orchestrator workers count", {A("error", err)});
    ctx.res.status = 400;
    return;
  }
  nlohmann::ordered_json out{{"group_id", group},
                             {"workers_alive", count->Amount},
                             {"connections", count->Connections}};
  ctx.Json(200, out.dump());
}

void Orchestration::HandleModifyWorkerCount(Context& ctx, bool increase) {
  const std::string group = ctx.Param("groupId");
  auto logger = RequireLogger(ctx).With({A("group-id", group)});
  auto amount = ParseAmount(ctx.req.body);
  if (!amount) {
    ctx.Json(400, R"({"error":"invalid payload"})");
    return;
  }
  logger.Info("Received command to modify group workers count");
  auto pid = engine_.Find("orchestrator", group);
  if (!pid) {
    logger.Error("Worker group not found");
    ctx.Json(404, kGroupNotFound);
    return;
  }
  if (increase) {
    engine_.Send(*pid, actor::SpawnChild{*amount});
    logger.Info("Sent command to increase group workers", {A("amount", unsigned{*amount})});
  } else {
    engine_.Send(*pid, actor::KillChild{*amount});
    logger.Info("Sent command to kill group workers", {A("amount", unsigned{*amount})});
  }
  ctx.Json(200, kCommandReceived);
}

void Orchestration::HandleRestartWorkers(Context& ctx) {
  const std::string group = ctx.Param("groupId");
  auto logger = RequireLogger(ctx).With({A("group-id", group)});
  logger.Info("Received command to restart group workers");
  auto pid = engine_.Find("orchestrator", group);
  if (!pid) {
    logger.Error("Worker group not found");
    ctx.Json(404, kGroupNotFound);
    return;
  }
  engine_.Send(*pid, actor::RestartChildren{});
  logger.Info("Sent command to restart group workers");
  ctx.Json(200, kCommandReceived);
}

}  // namespace hx::orchestrator::management::orchestration
