#include "orchestrator/app/app.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "orchestrator/management/web.h"
#include "pkg/context/signals.h"

namespace hx::orchestrator::app {

using log::A;

using log::System;

bool App::RequiresTenantsMonitoring() const {
  for (const auto& name : Config.Keys("workers")) {
    const std::string type = Config.Sub("workers." + name).String("type");
    if (type == "global-dedicated" || type == "global-shared") return true;
  }
  return false;
}

void App::CloseScheduler() {
  std::call_once(scheduler_closed_, [&] {
    if (Scheduler) (void)Scheduler->Close();
  });
}

hx::Result<actor::Pid> App::ResolveDefaultOrchestrator(const std::string& name,
                                                       const config::Config& group) {
  const std::string type = group.String("type");
  auto delay = group.Duration("restart.delay");
  ChildOptions child = DefineWorker(type, name, group.String("tenant"), group);
  child.RestartDelay = delay.count() == 0 ? std::chrono::seconds(5) : delay;
  // Every orchestrator the producer makes draws its own id for its logger.
  return Engine->Spawn(services.orchestrator(Logger, std::move(child)), "orchestrator", name);
}

hx::Result<actor::Pid> App::ResolveTenantOrchestrator(const std::string& name,
                                                      const config::Config& group) {
  const std::string type = group.String("type");
  auto delay = group.Duration("restart.delay");
  if (delay.count() == 0) delay = std::chrono::seconds(5);
  TenantOrchestratorOptions options;
  options.GroupId = name;
  options.GroupType = type;
  options.AmountPerTenant = static_cast<std::uint16_t>(WorkerAmountOrDefault(name, group));
  options.TenantsMonitor = tenants_monitor_;
  // Each tenant gets an orchestrator of a "dedicated" consumer reading the group's queue in the
  // tenant's virtual host.
  auto make = services.orchestrator;
  options.ChildProducer = [this, name, group, delay, make](log::Logger base,
                                                           const std::string& tenant) {
    ChildOptions child = DefineWorker("dedicated", name, tenant, group);
    child.RestartDelay = delay;
    return make(std::move(base), std::move(child));
  };
  auto producer = services.tenant_orchestrator(Logger, std::move(options));
  if (!producer) return std::unexpected(producer.error());
  return Engine->Spawn(*producer, "orchestrator", name);
}

hx::Status App::Run(std::stop_token stop) {
  // Signals are caught from here on, so that none is lost before the wait.
  SignalWaiter first_signal({SIGINT, SIGTERM});
  System("Starting application");
  management::SetMode(RouterMode(Config.String("log.level")));

  std::vector<actor::Pid> to_stop;
  if (Config.Bool("management.enabled") && Config.Bool("management.telemetry.enabled")) {
    auto t = services.telemetry(Config.String("identifier"));
    if (!t) return std::unexpected(t.error());
    telemetry_ = *t;
  }
  if (Config.Bool("management.enabled")) {
    auto producer = services.management(*this);
    if (!producer) return std::unexpected(producer.error());
    to_stop.push_back(Engine->Spawn(*producer, "query", "metrics"));
  }

  // The run context and the scheduler task; every way out closes the scheduler.
  std::thread scheduler_task([this] {
    if (!Scheduler) return;
    auto s = Scheduler->Run(ctx_.get_token());
    // Closing the scheduler on the way out also ends its run: a cancellation, not an error.
    if (!s && !ctx_.stop_requested() && !hx::is(s.error(), hx::kCanceled))
      Logger.Error("Error while running Scheduler routine", {A("error", s.error())});
  });
  struct Finally {
    App* app;
    std::thread* task;
    ~Finally() {
      app->CloseScheduler();
      app->ctx_.request_stop();
      if (task->joinable()) task->join();
    }
  } finally{this, &scheduler_task};

  if (RequiresTenantsMonitoring()) {
    Logger.Info("Setup requires tenant monitoring");
    auto addr = Config.MustString("rabbitmq.api.addr");
    if (!addr) return std::unexpected(addr.error());
    auto user = Config.MustString("rabbitmq.api.auth.user");
    if (!user) return std::unexpected(user.error());
    auto password = Config.MustString("rabbitmq.api.auth.password");
    if (!password) return std::unexpected(password.error());
    auto monitor = services.tenants_monitor(Logger, *addr, *user, *password, std::chrono::seconds(60));
    if (!monitor) return std::unexpected(monitor.error());
    tenants_monitor_ = *monitor;
    tenants_monitor_->Start(ctx_.get_token());
  }

  for (const auto& name : Config.Keys("workers")) {
    const config::Config group = Config.Sub("workers." + name);
    const std::string type = group.String("type");
    if (auto s = ValidateWorkerConfig(name, type, group); !s) return s;
    auto pid = (type == "global-shared" || type == "dedicated")
                   ? ResolveDefaultOrchestrator(name, group)
                   : ResolveTenantOrchestrator(name, group);
    if (!pid) return std::unexpected(pid.error());
    to_stop.push_back(*pid);
  }
  System("Application started");

  (void)first_signal.Wait(stop);
  System("Stopping application...");

  // The stop context: 60 s, cut short by a second signal.
  std::stop_source stop_ctx;
  std::jthread second_signal([&stop_ctx](std::stop_token own) {
    if (WaitSignal(own, {SIGINT, SIGTERM})) {
      System("Killing application");
      stop_ctx.request_stop();
    }
  });
  const auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> stoppers;
  for (const auto& pid : to_stop) {
    stoppers.emplace_back([this, pid, &stop_ctx, stop_deadline] {
      auto done = Engine->Poison(pid);
      while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stop_ctx.stop_requested() || std::chrono::steady_clock::now() >= stop_deadline) return;
      }
    });
  }
  for (auto& t : stoppers) t.join();
  if (telemetry_) {
    if (auto s = telemetry_->Shutdown(stop_ctx.get_token()); !s)
      Logger.Warn("Failed to shutdown telemetry", {A("error", s.error())});
  }
  System("Application stopped");
  second_signal.request_stop();
  return {};
}

}  // namespace hx::orchestrator::app
