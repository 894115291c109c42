// orchestrator/app/app.h: the orchestrator's root object and its worker-group settings.
//
// Run() starts the management server (when enabled), the scheduler, tenant monitoring (when a
// group needs it) and one supervising actor per worker group ("orchestrator/<group>"), waits
// for an interrupt or terminate signal (or `stop`), and then stops everything within 60 s.
//
// Thread-safety: Run is called once, on the main thread. The fields it sets before spawning the
// first group are read afterwards, without a lock, by the actors' producers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "orchestrator/actor/workers/consumer/consumer.h"
#include "orchestrator/app/services.h"
#include "orchestrator/config/config.h"
#include "orchestrator/logger/logger.h"

namespace hx::orchestrator::app {

// "hx-server-" followed by the tenant.
std::string GetVHostFromTenant(const std::string& tenant);
// The integer of a raw configuration value: integers, integral floats and integer texts.
hx::Result<std::int64_t> ParseIntSetting(const config::RawValue& raw);
// "<n>MB" or "<n>GB" (any case, blanks allowed) as decimal megabytes; empty stays empty.
hx::Result<std::string> MemoryLimitToMB(const std::string& text);
// "debug" when the level, trimmed, is "debug" in any letter case; else "release".
std::string RouterMode(const std::string& level);

class App {
 public:
  log::Logger Logger;
  actor::Engine* Engine = nullptr;
  config::Config Config;
  std::shared_ptr<consumer::WorkerReport> Report;
  std::shared_ptr<ConnectionManager> Manager;
  std::shared_ptr<app::Scheduler> Scheduler;
  Services services;

  // The whole life of the orchestrator after start-up; an error only when a start-up step
  // fails. Stops on SIGINT/SIGTERM or when `stop` is requested.
  hx::Status Run(std::stop_token stop = {});

  bool RequiresTenantsMonitoring() const;
  hx::Status ValidateWorkerConfig(const std::string& name, const std::string& type,
                                  const config::Config& group) const;
  hx::Result<std::int64_t> WorkerIntSetting(const config::Config& group, const std::string& key,
                                            std::int64_t def, std::int64_t lowest,
                                            std::int64_t highest) const;
  std::int64_t WorkerAmountOrDefault(const std::string& name, const config::Config& group) const;
  ChildOptions DefineWorker(const std::string& type, const std::string& name,
                            const std::string& tenant, const config::Config& group) const;
  consumer::Option DefineConsumerStrategy(const std::string& type, const std::string& tenant,
                                          std::int64_t prefetch, const config::Config& group) const;
  std::string WorkerSource(const config::Config& group) const;
  std::shared_ptr<messaging::MetricsRecorder> MetricsRecorder() const;

  std::stop_token RunToken() const { return ctx_.get_token(); }
  // The telemetry made at start-up (none when it is off).
  std::shared_ptr<Telemetry> GetTelemetry() const { return telemetry_; }

 private:
  hx::Result<actor::Pid> ResolveDefaultOrchestrator(const std::string& name,
                                                    const config::Config& group);
  hx::Result<actor::Pid> ResolveTenantOrchestrator(const std::string& name,
                                                   const config::Config& group);
  void CloseScheduler();

  std::shared_ptr<TenantsMonitor> tenants_monitor_;
  std::shared_ptr<Telemetry> telemetry_;
  std::stop_source ctx_;
  std::once_flag scheduler_closed_;
};

}  // namespace hx::orchestrator::app
