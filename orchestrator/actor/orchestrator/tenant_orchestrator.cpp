#include <map>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "orchestrator/actor/messages.h"
#include "orchestrator/actor/orchestrator/orchestrator.h"
#include "orchestrator/utils/uuid.h"

namespace hx::orchestrator::orchestrators {

using log::A;
using namespace std::chrono_literals;

namespace {

// A tenant's orchestrator is rebuilt at most this often, this far apart, after a failure.
constexpr actor::SpawnOptions kTenantChildSpawn{.restart_delay = 500ms, .max_restarts = 3};

class TenantOrchestrator : public actor::Actor {
 public:
  TenantOrchestrator(std::string id, log::Logger logger, TenantOrchestratorOptions options)
      : id_(std::move(id)),
        logger_(std::move(logger)),
        options_(std::move(options)),
        amount_per_tenant_(options_.AmountPerTenant) {}
  ~TenantOrchestrator() override { EndMonitorTask(); }

  hx::Status Receive(actor::Context& ctx) override {
    if (ctx.As<actor::Started>()) {
      logger_.Info("Tenant Orchestrator actor started");
      auto queue = options_.TenantsMonitor->Subscribe(id_);
      HX_LOG_DEBUG(logger_, "Spawning routine for monitoring tenant list");
      monitor_task_ = std::thread([&engine = ctx.GetEngine(), self = ctx.Self(), queue,
                                   stop = ctx_.get_token(), logger = logger_] {
        MonitorTenants(engine, self, queue, stop, logger);
      });
    } else if (auto* m = ctx.As<TenantDiscovered>()) {
      AddTenant(ctx, m->Name);
    } else if (auto* m = ctx.As<TenantRemoved>()) {
      RemoveTenant(ctx, m->Name);
    } else if (auto* m = ctx.As<actor::SetProcessors>()) {
      SetAmountPerTenant(ctx, BoundedAmount(m->Amount));
    } else if (auto* m = ctx.As<actor::SpawnChild>()) {
      SetAmountPerTenant(ctx, RaisedAmount(amount_per_tenant_, m->Amount));
    } else if (auto* m = ctx.As<actor::KillChild>()) {
      SetAmountPerTenant(ctx, LoweredAmount(amount_per_tenant_, m->Amount));
    } else if (ctx.As<actor::RestartChildren>()) {
      HX_LOG_DEBUG(logger_, "Received RestartChildren message, forwarding to tenants");
      Forward(ctx, actor::RestartChildren{});
    } else if (ctx.As<actor::CountAlive>()) {
      std::int64_t count = 0;
      {
        std::shared_lock lock(lock_);
        count = static_cast<std::int64_t>(tenants_.size());
      }
      ctx.Respond(actor::CountAliveResponse{.Connections = count, .Amount = count * amount_per_tenant_});
    } else if (ctx.As<actor::Stopped>()) {
      EndMonitorTask();
      logger_.Info("Tenant Orchestrator actor stopped");
      options_.TenantsMonitor->Unsubscribe(id_);
    }
    return {};
  }

 private:
  // Turns the subscription's actions into messages to the actor until the actor stops or the
  // subscription ends.
  static void MonitorTenants(actor::Engine& engine, const actor::Pid& self,
                             const std::shared_ptr<tenants::ActionQueue>& queue,
                             std::stop_token stop, const log::Logger& logger) {
    for (;;) {
      tenants::ActionPtr action;
      const auto status =
          stop.stop_requested() ? ChanStatus::kStopped
          : queue               ? queue->Recv(action, {stop})
                                : ChanStatus::kClosed;
      if (status == ChanStatus::kStopped) {
        logger.Info("Exiting monitorTenants due to context");
        return;
      }
      if (status != ChanStatus::kOk || !action) {
        logger.Info("Tenant channel closed, exiting monitorTenants");
        return;
      }
      switch (action->Type) {
        case tenants::ActionType::kDiscovered:
          engine.Send(self, TenantDiscovered{action->Tenant}, self);
          break;
        case tenants::ActionType::kRemoved:
          engine.Send(self, TenantRemoved{action->Tenant}, self);
          break;
      }
    }
  }

  void EndMonitorTask() {
    ctx_.request_stop();
    if (monitor_task_.joinable()) monitor_task_.join();
  }

  void AddTenant(actor::Context& ctx, const std::string& name) {
    logger_.Info("Received TenantDiscovered message, spawning new tenant orchestrator",
                 {A("tenant", name)});
    actor::Pid child;
    {
      std::unique_lock lock(lock_);
      if (tenants_.contains(name)) return;
      child = ctx.SpawnChild(options_.ChildProducer(logger_, name), "orchestrator",
                             "orchestrator:" + options_.GroupId + ":" + name, kTenantChildSpawn);
      tenants_[name] = child;
    }
    ctx.GetEngine().Send(child, actor::SetProcessors{amount_per_tenant_}, ctx.Self());
  }

  // Blocks the actor until the tenant's orchestrator and its consumer have stopped.
  void RemoveTenant(actor::Context& ctx, const std::string& name) {
    logger_.Info("Received TenantRemoved message, poisoning tenant orchestrator",
                 {A("tenant", name)});
    std::unique_lock lock(lock_);
    auto it = tenants_.find(name);
    if (it == tenants_.end()) return;
    ctx.GetEngine().Poison(it->second).wait();
    tenants_.erase(it);
  }

  void SetAmountPerTenant(actor::Context& ctx, std::uint16_t n) {
    logger_.Info("Scaling message processors per tenant", {A("from", amount_per_tenant_), A("to", n)});
    amount_per_tenant_ = n;
    Forward(ctx, actor::SetProcessors{n});
  }

  void Forward(actor::Context& ctx, const std::any& message) {
    std::shared_lock lock(lock_);
    for (const auto& [name, pid] : tenants_) ctx.GetEngine().Send(pid, message);
  }

  const std::string id_;
  const log::Logger logger_;
  TenantOrchestratorOptions options_;
  std::uint16_t amount_per_tenant_;
  std::shared_mutex lock_;  // guards tenants_
  std::map<std::string, actor::Pid> tenants_;
  std::stop_source ctx_;  // ends with the instance; ends the monitor task
  std::thread monitor_task_;
};

}  // namespace

hx::Result<actor::Producer> NewTenantOrchestrator(log::Logger logger,
                                                  TenantOrchestratorOptions options) {
  if (!options.ChildProducer || !options.TenantsMonitor)
    return hx::Fail(hx::kInvalidArgument, "invalid options provided");
  const std::string id = NewUuid();
  auto own = logger.With({A("tenant-orch-id", id),
                          A("group-id", options.GroupId + ":" + options.GroupType)});
  return actor::Producer([id, own = std::move(own), options = std::move(options)] {
    return std::make_unique<TenantOrchestrator>(id, own, options);
  });
}

}  // namespace hx::orchestrator::orchestrators
