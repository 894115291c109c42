#include "orchestrator/app/services.h"

#include <mutex>
#include <shared_mutex>

#include "orchestrator/app/app.h"
#include "orchestrator/management/plugins/dashboard/dashboard.h"
#include "orchestrator/management/plugins/messaging/messaging.h"
#include "orchestrator/management/plugins/orchestration/orchestration.h"
#include "orchestrator/management/plugins/telemetry/telemetry.h"
#include "orchestrator/management/server_actor.h"
#include "orchestrator/management/web.h"
#include "orchestrator/report/report.h"
#include "orchestrator/scheduler/scheduler.h"

namespace hx::orchestrator::app {

using log::A;

namespace {

// scheduler::Scheduler behind the run sequence's interface. Its Run is ended by Close (as well
// as by its own stop token) and Close waits for it, so the store is never closed under a cycle.
class StoreScheduler : public Scheduler {
 public:
  explicit StoreScheduler(std::unique_ptr<scheduler::Scheduler> store) : store_(std::move(store)) {}
  ~StoreScheduler() override { (void)Close(); }

  hx::Status Schedule(const messaging::ScheduledMessage& m,
                      std::chrono::system_clock::time_point due) override {
    std::shared_lock lock(store_mu_);
    if (!store_) return hx::Fail(hx::kClosed, "scheduler closed");
    return store_->Schedule(m, due);
  }

  hx::Status Run(std::stop_token stop) override {
    std::lock_guard running(run_mu_);
    {
      std::shared_lock lock(store_mu_);
      if (!store_) return hx::Fail(hx::kClosed, "scheduler closed");
    }
    std::stop_callback forward(stop, [this] { own_.request_stop(); });
    return store_->Run(own_.get_token());
  }

  hx::Status Close() override {
    own_.request_stop();
    std::lock_guard running(run_mu_);  // a running Run has returned
    std::unique_lock lock(store_mu_);
    if (!store_) return {};
    auto st = store_->Close();
    store_.reset();
    return st;
  }

 private:
  std::stop_source own_;
  std::mutex run_mu_;             // held for the whole of Run
  std::shared_mutex store_mu_;    // Schedule shares it, Close takes it alone
  std::unique_ptr<scheduler::Scheduler> store_;
};

template <class T>
hx::Result<T> NotAvailable(const std::string& what) {
  return hx::Fail(hx::kUnavailable, what + " is not available in this build");
}

}  // namespace

hx::Result<std::shared_ptr<Scheduler>> NewStoreScheduler(
    log::Logger logger, std::shared_ptr<messaging::Publisher> publisher, const std::string& folder,
    std::chrono::nanoseconds interval) {
  auto store = scheduler::Scheduler::New(std::move(logger), std::move(publisher), folder, interval);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<Scheduler>(std::make_shared<StoreScheduler>(std::move(*store)));
}

namespace {

// The telemetry of the management server as the run sequence sees it.
class TelemetryService : public Telemetry {
 public:
  explicit TelemetryService(std::shared_ptr<management::telemetry::Telemetry> t)
      : telemetry(std::move(t)) {}
  std::shared_ptr<messaging::MetricsRecorder> Recorder() override {
    return telemetry->GetRecorder();
  }
  hx::Status Shutdown(std::stop_token) override { return telemetry->Shutdown(); }
  std::shared_ptr<management::telemetry::Telemetry> telemetry;
};

// The queue routes reach the broker through the run's connection manager; the server may
// outlive the App, so the plug-in keeps copies of what it needs.
std::shared_ptr<management::WebPlugin> NewMessagingPlugin(const App& app) {
  auto queue = app.services.queue;
  auto consumer = app.services.single_consumer;
  auto manager = app.Manager;
  return std::make_shared<management::messaging::Messaging>(
      app.Logger,
      [queue, manager](const std::string& tenant, const std::string& name)
          -> hx::Result<std::shared_ptr<messaging::Queue>> {
        if (!queue) return NotAvailable<std::shared_ptr<messaging::Queue>>("the RabbitMQ queue");
        return queue(manager, tenant, name);
      },
      [consumer, manager](std::stop_token stop, const std::string& tenant, const std::string& name,
                          log::Logger logger) -> MessageSource {
        if (!consumer)
          return NotAvailable<std::shared_ptr<messaging::MessageConsumer>>("the RabbitMQ consumer");
        SingleConsumerArgs args;
        args.run = stop;
        args.manager = manager;
        args.vhost = GetVHostFromTenant(tenant);
        args.queue = name;
        args.logger = logger;
        return consumer(args);
      });
}

}  // namespace

hx::Result<actor::Producer> ResolveManagementServer(App& app) {
  using namespace management;
  auto report = std::dynamic_pointer_cast<report::Report>(app.Report);
  if (!report) return hx::Fail(hx::kInvalidArgument, "management server: the worker report has no dashboard data");
  std::vector<OptionFn> options{WithLogger(app.Logger)};
  if (auto host = app.Config.String("management.host"); !host.empty()) options.push_back(WithHost(host));
  options.push_back(WithPlugin(std::make_shared<dashboard::Dashboard>(report)));
  options.push_back(WithPlugin(NewMessagingPlugin(app)));
  options.push_back(WithPlugin(std::make_shared<orchestration::Orchestration>(*app.Engine, app.Logger)));
  if (auto* t = dynamic_cast<TelemetryService*>(app.GetTelemetry().get()))
    options.push_back(WithPlugin(t->telemetry));
  if (auto user = app.Config.String("management.auth.basic.user"); !user.empty())
    options.push_back(WithBasicAuth(user, app.Config.String("management.auth.basic.password")));
  if (app.Config.Bool("management.https.enabled")) {
    for (const char* key : {"management.https.cert_file", "management.https.key_file"})
      if (app.Config.String(key).empty())
        return hx::Fail(hx::kInvalidArgument, std::string(key) + " is required when management.https.enabled is true");
    options.push_back(WithTLS(app.Config.String("management.https.cert_file"),
                              app.Config.String("management.https.key_file")));
  }
  auto web = NewWeb(std::move(options));
  if (!web) return std::unexpected(web.error());
  return NewServingManagement(app.Logger, std::shared_ptr<Web>(std::move(*web)));
}

Services DefaultServices() {
  Services s;
  s.connection_manager = [](const std::string& addr, const rabbitmq::ManagementApi& api) {
    return std::shared_ptr<ConnectionManager>(std::make_shared<rabbitmq::AmqpManager>(addr, api));
  };
  s.publisher = [](std::shared_ptr<ConnectionManager> manager) {
    return std::shared_ptr<messaging::Publisher>(
        std::make_shared<rabbitmq::Publisher>(std::move(manager)));
  };
  s.scheduler = NewStoreScheduler;
  s.report = [](std::chrono::nanoseconds window, std::chrono::nanoseconds refresh) {
    return std::make_shared<report::DefaultReport>(window, refresh);
  };
  s.tenants_monitor = [](log::Logger logger, const std::string& addr, const std::string& user,
                         const std::string& password,
                         std::chrono::nanoseconds scan_interval)
      -> hx::Result<std::shared_ptr<TenantsMonitor>> {
    return std::make_shared<tenants::TenantMonitor>(
        tenants::MonitorConfig{.ScanInterval = scan_interval},
        std::make_shared<tenants::RabbitMQSource>(addr, user, password), std::move(logger));
  };
  s.single_consumer = [](const SingleConsumerArgs& a) -> MessageSource {
    if (!a.manager) return hx::Fail(hx::kInvalidArgument, "must provide a valid manager");
    std::vector<rabbitmq::ConsumerOption> options{rabbitmq::WithLogger(a.logger),
                                                  rabbitmq::WithPrefetch(a.prefetch)};
    if (a.dlq_exchange) options.push_back(rabbitmq::WithDLQ(*a.dlq_exchange));
    auto c = rabbitmq::Consumer::New(a.run, *a.manager, a.vhost, a.queue, std::move(options));
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<messaging::MessageConsumer>(std::move(*c));
  };
  s.multi_consumer = [](const MultiConsumerArgs& a) -> MessageSource {
    rabbitmq::MultiConsumerOptions o;
    o.Logger = a.logger;
    o.Manager = a.manager;
    o.Queue = a.queue;
    o.DlqExchange = a.dlq_exchange;
    o.Prefetch = a.prefetch;
    o.TenantsMonitor = a.monitor;
    auto c = rabbitmq::NewMultiConsumer(a.run, &o);
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<messaging::MessageConsumer>(std::move(*c));
  };
  s.queue = [](std::shared_ptr<ConnectionManager> manager, const std::string& tenant,
               const std::string& queue) -> hx::Result<std::shared_ptr<messaging::Queue>> {
    auto amqp = std::dynamic_pointer_cast<rabbitmq::AmqpManager>(manager);
    if (!amqp)
      return hx::Fail(hx::kUnavailable, "the RabbitMQ queue needs the broker's connection manager");
    return std::shared_ptr<messaging::Queue>(rabbitmq::NewQueue(tenant, queue, std::move(amqp)));
  };
  s.orchestrator = orchestrators::NewOrchestrator;
  s.tenant_orchestrator = orchestrators::NewTenantOrchestrator;
  s.telemetry = [](const std::string& name) -> hx::Result<std::shared_ptr<Telemetry>> {
    auto t = management::telemetry::NewTelemetry(name, "");
    if (!t) return std::unexpected(t.error());
    return std::shared_ptr<Telemetry>(std::make_shared<TelemetryService>(*t));
  };
  s.management = ResolveManagementServer;
  return s;
}

}  // namespace hx::orchestrator::app
