// orchestrator/app/services.h: the parts of the orchestrator that the run sequence starts but
// that live behind interfaces: the RabbitMQ connection manager and message sources, the
// publisher, the delayed-message scheduler, the report, telemetry, tenant monitoring, the group
// orchestrators and the management server. DefaultServices() gives what this build has; a test
// (or another build) replaces any of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "orchestrator/actor/engine.h"
#include "orchestrator/actor/orchestrator/orchestrator.h"
#include "orchestrator/actor/workers/consumer/report.h"
#include "orchestrator/logger/logger.h"
#include "orchestrator/messaging/messaging.h"
#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "orchestrator/tenants/tenants.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::app {

class App;

// Connections to the broker, one per tenant virtual host.
using ConnectionManager = rabbitmq::Manager;

// Keeps delayed messages and publishes them when due.
class Scheduler : public messaging::MessageScheduler {
 public:
  // Checks for due messages at once and then every interval until `stop`.
  virtual hx::Status Run(std::stop_token stop) = 0;
  // Closes the publisher and the store; safe to call more than once.
  virtual hx::Status Close() = 0;
};

// Follows the tenants (virtual hosts) of the broker.
using TenantsMonitor = tenants::Monitor;

// Metrics of the management server.
class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual std::shared_ptr<messaging::MetricsRecorder> Recorder() = 0;
  virtual hx::Status Shutdown(std::stop_token stop) = 0;
};

// What a group's orchestrator supervises, and what a tenant orchestrator needs.
using ChildOptions = orchestrators::ChildOptions;
using TenantOrchestratorOptions = orchestrators::TenantOrchestratorOptions;

struct SingleConsumerArgs {
  std::stop_token run;
  std::shared_ptr<ConnectionManager> manager;
  std::string vhost;
  std::string queue;
  std::int64_t prefetch = 0;           // applied when positive
  std::optional<std::string> dlq_exchange;
  log::Logger logger;
};

struct MultiConsumerArgs {
  std::stop_token run;
  std::shared_ptr<ConnectionManager> manager;
  std::string queue;
  std::optional<std::string> dlq_exchange;
  std::int64_t prefetch = 0;
  std::shared_ptr<TenantsMonitor> monitor;
  log::Logger logger;
};

using MessageSource = hx::Result<std::shared_ptr<messaging::MessageConsumer>>;

struct Services {
  // `api`: the broker's HTTP management API, for queue information where the broker has no
  // AMQP management node.
  std::function<std::shared_ptr<ConnectionManager>(const std::string& amqp_addr,
                                                   const rabbitmq::ManagementApi& api)>
      connection_manager;
  std::function<std::shared_ptr<messaging::Publisher>(std::shared_ptr<ConnectionManager>)> publisher;
  std::function<hx::Result<std::shared_ptr<Scheduler>>(
      log::Logger, std::shared_ptr<messaging::Publisher>, const std::string& folder,
      std::chrono::nanoseconds interval)>
      scheduler;
  std::function<std::shared_ptr<consumer::WorkerReport>(std::chrono::nanoseconds window,
                                                        std::chrono::nanoseconds refresh)>
      report;
  std::function<hx::Result<std::shared_ptr<Telemetry>>(const std::string& service_name)> telemetry;
  std::function<hx::Result<std::shared_ptr<TenantsMonitor>>(
      log::Logger, const std::string& addr, const std::string& user, const std::string& password,
      std::chrono::nanoseconds scan_interval)>
      tenants_monitor;
  std::function<MessageSource(const SingleConsumerArgs&)> single_consumer;
  std::function<MessageSource(const MultiConsumerArgs&)> multi_consumer;
  std::function<actor::Producer(log::Logger, ChildOptions)> orchestrator;
  std::function<hx::Result<actor::Producer>(log::Logger, TenantOrchestratorOptions)>
      tenant_orchestrator;
  // A tenant's queue for the management server's queue routes (virtual host
  // "hx-server-<tenant>").
  std::function<hx::Result<std::shared_ptr<messaging::Queue>>(
      std::shared_ptr<ConnectionManager>, const std::string& tenant, const std::string& queue)>
      queue;
  // The management server's actor (spawned as kind "query", id "metrics").
  std::function<hx::Result<actor::Producer>(App&)> management;
};

// What this build provides: the broker's connection manager, publisher, consumers (one queue
// in one virtual host, or one queue in every tenant's virtual host), queues and tenant monitor,
// the scheduler that keeps delayed messages in "scheduler.db", the worker report, telemetry, the
// management server, and the orchestrator and tenant orchestrator actors.
Services DefaultServices();

// The management server of the configuration (dashboard, messaging over `queue` and
// `single_consumer`, orchestration and, when telemetry is on, metrics; basic authentication and
// TLS as configured), in an actor that starts serving when it starts.
hx::Result<actor::Producer> ResolveManagementServer(App& app);

// The scheduler of scheduler::Scheduler ("scheduler.db" in `folder`). Close first ends a
// running Run and waits for it; Schedule after Close fails with kClosed.
hx::Result<std::shared_ptr<Scheduler>> NewStoreScheduler(
    log::Logger logger, std::shared_ptr<messaging::Publisher> publisher, const std::string& folder,
    std::chrono::nanoseconds interval);

}  // namespace hx::orchestrator::app
