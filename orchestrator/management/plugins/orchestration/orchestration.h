// orchestrator/management/plugins/orchestration/orchestration.h: the management routes that
// read, scale and restart one worker group through its supervising actor (kind "orchestrator",
// id = the group name).
//
//   GET   /orchestration/api/v1/groups/:groupId                    workers alive and connections
//   PATCH /orchestration/api/v1/groups/:groupId/workers/increase   {"amount": n}
//   PATCH /orchestration/api/v1/groups/:groupId/workers/decrease   {"amount": n}
//   POST  /orchestration/api/v1/groups/:groupId/workers/restart
//
// A group without a supervisor is answered at once: 400 for the read route, 404 for the
// commands (which would otherwise be lost). Handlers only send messages; the actors change.
// Thread-safety: handlers run concurrently; the plug-in keeps no state.
#pragma once

#include <chrono>
#include <optional>

#include "orchestrator/actor/engine.h"
#include "orchestrator/logger/logger.h"
#include "orchestrator/management/web.h"

namespace hx::orchestrator::management::orchestration {

class Orchestration : public WebPlugin {
 public:
  Orchestration(actor::Engine& engine, log::Logger logger,
                std::chrono::nanoseconds request_timeout = std::chrono::seconds(3))
      : engine_(engine), logger_(std::move(logger)), timeout_(request_timeout) {}
  hx::Status Register(Router& router) override;

 private:
  void HandleGetGroup(Context& ctx);
  void HandleModifyWorkerCount(Context& ctx, bool increase);
  void HandleRestartWorkers(Context& ctx);

  actor::Engine& engine_;
  log::Logger logger_;
  std::chrono::nanoseconds timeout_;
};

// The amount of a scaling body: a JSON object whose "amount" (0 when absent) is an integer
// from 0 to 65535; nothing for anything else.
std::optional<std::uint16_t> ParseAmount(const std::string& body);

}  // namespace hx::orchestrator::management::orchestration
