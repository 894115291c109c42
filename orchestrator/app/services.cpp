#include "orchestrator/app/services.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "orchestrator/actor/messages.h"
#include "orchestrator/app/app.h"
#include "orchestrator/management/plugins/dashboard/dashboard.h"
#include "orchestrator/management/plugins/messaging/messaging.h"
#include "orchestrator/management/plugins/orchestration/orchestration.h"
#include "orchestrator/management/plugins/telemetry/telemetry.h"
#include "orchestrator/management/server_actor.h"
#include "orchestrator/management/web.h"
#include "orchestrator/report/report.h"
#include "orchestrator/utils/chan.h"

namespace hx::orchestrator::app {

using log::A;

namespace {

class NoConnections : public ConnectionManager {
 public:
  void Close() override {}
};

class RefusingPublisher : public messaging::Publisher {
 public:
  void Close() override {}
  hx::Status Publish(std::stop_token, const messaging::ScheduledMessage&) override {
    return hx::Fail(hx::kUnavailable, "publishing to the broker is not available in this build");
  }
};

class MemoryScheduler : public Scheduler {
 public:
  MemoryScheduler(log::Logger logger, std::shared_ptr<messaging::Publisher> publisher,
                  std::chrono::nanoseconds interval)
      : logger_(logger.With({A("component", "scheduler")})),
        publisher_(std::move(publisher)),
        interval_(interval) {}

  hx::Status Schedule(const messaging::ScheduledMessage& m,
                      std::chrono::system_clock::time_point due) override {
    std::lock_guard lock(mu_);
    if (closed_) return hx::Fail(hx::kClosed, "scheduler closed");
    pending_.emplace(due, m);
    return {};
  }

  hx::Status Run(std::stop_token stop) override {
    do {
      if (auto s = Pass(stop); !s)
        logger_.Error("Failed to verify scheduled messages for processing", {A("error", s.error())});
    } while (!SleepFor(interval_, {stop}));
    return hx::Fail(hx::kCanceled, "context canceled");
  }

  hx::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (publisher_) publisher_->Close();
    return {};
  }

 private:
  hx::Status Pass(std::stop_token stop) {
    std::vector<std::pair<std::chrono::system_clock::time_point, messaging::ScheduledMessage>> due;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::system_clock::now();
      while (!pending_.empty() && pending_.begin()->first <= now) {
        due.emplace_back(*pending_.begin());
        pending_.erase(pending_.begin());
      }
    }
    hx::Status result;
    for (auto& [when, m] : due) {
      if (auto s = publisher_->Publish(stop, m); !s) {
        std::lock_guard lock(mu_);
        pending_.emplace(when, m);  // kept for the next pass
        result = s;
      }
    }
    return result;
  }

  log::Logger logger_;
  std::shared_ptr<messaging::Publisher> publisher_;
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::multimap<std::chrono::system_clock::time_point, messaging::ScheduledMessage> pending_;
  bool closed_ = false;
};

class GroupSupervisor : public actor::Actor {
 public:
  GroupSupervisor(log::Logger logger, ChildOptions options)
      : logger_(std::move(logger)), options_(std::move(options)) {}
  hx::Status Receive(actor::Context& ctx) override {
    if (ctx.As<actor::Started>()) {
      auto child = ctx.SpawnChild(options_.NewFunc(logger_), options_.Type, "consumer",
                                  {.restart_delay = options_.RestartDelay});
      ctx.GetEngine().Send(child, actor::SetProcessors{static_cast<std::uint16_t>(options_.Amount)},
                           ctx.Self());
    } else if (ctx.As<actor::Ping>()) {
      ctx.Respond(actor::Pong{});
    }
    return {};
  }

 private:
  log::Logger logger_;
  ChildOptions options_;
};

template <class T>
hx::Result<T> NotAvailable(const std::string& what) {
  return hx::Fail(hx::kUnavailable, what + " is not available in this build");
}

}  // namespace

std::shared_ptr<Scheduler> NewMemoryScheduler(log::Logger logger,
                                              std::shared_ptr<messaging::Publisher> publisher,
                                              std::chrono::nanoseconds interval) {
  return std::make_shared<MemoryScheduler>(std::move(logger), std::move(publisher), interval);
}

actor::Producer NewGroupSupervisor(log::Logger logger, ChildOptions options) {
  return [logger, options] { return std::make_unique<GroupSupervisor>(logger, options); };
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
  s.connection_manager = [](const std::string&) { return std::make_shared<NoConnections>(); };
  s.publisher = [](std::shared_ptr<ConnectionManager>) {
    return std::make_shared<RefusingPublisher>();
  };
  s.scheduler = [](log::Logger logger, std::shared_ptr<messaging::Publisher> publisher,
                   const std::string& folder,
                   std::chrono::nanoseconds interval) -> hx::Result<std::shared_ptr<Scheduler>> {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0700) != 0)
      return hx::Fail(hx::kIO, "create scheduler data directory: " +
                                   (ec ? ec.message() : std::string(std::strerror(errno))));
    return NewMemoryScheduler(std::move(logger), std::move(publisher), interval);
  };
  s.report = [](std::chrono::nanoseconds window, std::chrono::nanoseconds refresh) {
    return std::make_shared<report::DefaultReport>(window, refresh);
  };
  s.tenants_monitor = [](log::Logger, const std::string&, const std::string&, const std::string&,
                         std::chrono::nanoseconds) {
    return NotAvailable<std::shared_ptr<TenantsMonitor>>("tenant monitoring");
  };
  s.single_consumer = [](const SingleConsumerArgs&) {
    return NotAvailable<std::shared_ptr<messaging::MessageConsumer>>("the RabbitMQ consumer");
  };
  s.multi_consumer = [](const MultiConsumerArgs&) {
    return NotAvailable<std::shared_ptr<messaging::MessageConsumer>>("the RabbitMQ multi-consumer");
  };
  s.queue = [](std::shared_ptr<ConnectionManager>, const std::string&, const std::string&) {
    return NotAvailable<std::shared_ptr<messaging::Queue>>("the RabbitMQ queue");
  };
  s.orchestrator = NewGroupSupervisor;
  s.tenant_orchestrator = [](log::Logger, TenantOrchestratorOptions) {
    return NotAvailable<actor::Producer>("the tenant orchestrator");
  };
  s.telemetry = [](const std::string& name) -> hx::Result<std::shared_ptr<Telemetry>> {
    auto t = management::telemetry::NewTelemetry(name, "");
    if (!t) return std::unexpected(t.error());
    return std::shared_ptr<Telemetry>(std::make_shared<TelemetryService>(*t));
  };
  s.management = ResolveManagementServer;
  return s;
}

}  // namespace hx::orchestrator::app
