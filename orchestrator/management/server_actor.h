// orchestrator/management/server_actor.h: the actor that runs the management server.
//
// On StartServer it serves on a thread of its own; when serving ends with an error it logs
// "[management-server] server failed" and asks the engine to stop it. It answers Ping with
// Pong. Stopping the actor does not close the listener.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "orchestrator/actor/engine.h"
#include "orchestrator/logger/logger.h"
#include "orchestrator/management/web.h"

namespace hx::orchestrator::management {

// Tells the management actor to start serving.
struct StartServer {};

class Management : public actor::Actor {
 public:
  Management(log::Logger logger, std::shared_ptr<Service> server)
      : logger_(std::move(logger)), server_(std::move(server)) {}
  hx::Status Receive(actor::Context& ctx) override;
  hx::Status Serve() { return server_->Serve(); }

 private:
  log::Logger logger_;
  std::shared_ptr<Service> server_;
};

actor::Producer NewManagement(log::Logger logger, std::shared_ptr<Service> server);

// Like NewManagement, but the first instance tells itself StartServer when it starts, for a run
// sequence that only spawns the actor. Rebuilt instances do not serve again.
actor::Producer NewServingManagement(log::Logger logger, std::shared_ptr<Service> server);

}  // namespace hx::orchestrator::management
