#include "orchestrator/management/server_actor.h"

#include "orchestrator/actor/messages.h"

namespace hx::orchestrator::management {

using log::A;

hx::Status Management::Receive(actor::Context& ctx) {
  if (ctx.As<actor::Started>()) {
    logger_.Info("[management-server] node started");
  } else if (ctx.As<actor::Ping>()) {
    logger_.Debug("[management-server] received ping");
    ctx.Respond(actor::Pong{});
  } else if (ctx.As<StartServer>()) {
    // The serving thread outlives this instance; it holds what it needs.
    std::thread([server = server_, logger = logger_, engine = &ctx.GetEngine(),
                 self = ctx.Self()] {
      auto st = server->Serve();
      if (!st && !hx::is(st.error(), hx::kCanceled)) {
        logger.Error("[management-server] server failed", {A("error", st.error())});
        engine->Poison(self);
      }
    }).detach();
  } else if (ctx.As<actor::Stopped>()) {
    logger_.Info("[management-server] node stopped");
  }
  return {};
}

actor::Producer NewManagement(log::Logger logger, std::shared_ptr<Service> server) {
  return [logger, server] { return std::make_unique<Management>(logger, server); };
}

namespace {

class ServingManagement : public actor::Actor {
 public:
  ServingManagement(std::unique_ptr<actor::Actor> inner, std::shared_ptr<std::once_flag> once)
      : inner_(std::move(inner)), once_(std::move(once)) {}
  hx::Status Receive(actor::Context& ctx) override {
    auto st = inner_->Receive(ctx);
    if (ctx.As<actor::Started>())
      std::call_once(*once_, [&] { ctx.GetEngine().Send(ctx.Self(), StartServer{}); });
    return st;
  }

 private:
  std::unique_ptr<actor::Actor> inner_;
  std::shared_ptr<std::once_flag> once_;
};

}  // namespace

actor::Producer NewServingManagement(log::Logger logger, std::shared_ptr<Service> server) {
  auto once = std::make_shared<std::once_flag>();
  auto inner = NewManagement(std::move(logger), std::move(server));
  return [inner, once] { return std::make_unique<ServingManagement>(inner(), once); };
}

}  // namespace hx::orchestrator::management
