// orchestrator/tenants/tenants.h: tenant discovery.
//
// Every tenant has its own broker virtual host, "hx-server-" followed by the tenant's name.
// RabbitMQSource lists the virtual hosts through the broker's HTTP management API and turns the
// tenants' ones into tenant names. TenantMonitor asks a source every scan interval (60 s in the
// program), and tells its subscribers which tenants appeared ("discovered") and which went away
// ("removed"); a new subscriber first gets every known tenant as "discovered".
//
// Thread-safety: every method may be called from any thread. Lock order: lock_ before
// notification_lock_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/logger/logger.h"
#include "orchestrator/utils/chan.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::tenants {

inline constexpr std::string_view kVHostPrefix = "hx-server-";

std::string GetVHostFromTenant(std::string_view tenant);
// The tenant of a virtual host: the name without "hx-server-" when it begins with it, else the
// whole name.
std::string GetTenantFromVHost(std::string_view vhost);

struct Tenant {
  std::string Name;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual hx::Result<std::vector<Tenant>> ListTenants() = 0;
};

// Lists the virtual hosts whose name begins with "hx-server", in the API's order.
class RabbitMQSource : public Source {
 public:
  RabbitMQSource(std::string addr, std::string user, std::string password)
      : addr_(std::move(addr)), user_(std::move(user)), password_(std::move(password)) {}
  hx::Result<std::vector<Tenant>> ListTenants() override;

 private:
  std::string addr_;
  std::string user_;
  std::string password_;
};

// The tenants of a JSON array of virtual hosts ({"name": ...}).
hx::Result<std::vector<Tenant>> TenantsFromVHostList(std::string_view json);

enum class ActionType { kDiscovered, kRemoved };
std::string_view ToString(ActionType type);  // "discovered" / "removed"

struct Action {
  std::string Tenant;
  ActionType Type;
};
using ActionPtr = std::shared_ptr<const Action>;
using ActionQueue = Chan<ActionPtr>;

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual void Start(std::stop_token stop) = 0;
  virtual std::shared_ptr<ActionQueue> Subscribe(const std::string& id) = 0;
  virtual void Unsubscribe(const std::string& id) = 0;
};

struct MonitorConfig {
  std::chrono::nanoseconds ScanInterval = std::chrono::seconds(60);
};

class TenantMonitor : public Monitor {
 public:
  TenantMonitor(MonitorConfig config, std::shared_ptr<Source> source, log::Logger logger);
  ~TenantMonitor() override;  // waits for the monitoring task

  void Start(std::stop_token stop) override;
  std::shared_ptr<ActionQueue> Subscribe(const std::string& id) override;
  void Unsubscribe(const std::string& id) override;

  // One cycle: lists the tenants and notifies the changes. A notification that waits for room in
  // a subscriber's queue gives up when `stop` is requested.
  hx::Status Process(std::stop_token stop = {});

 private:
  void Run(std::stop_token stop);
  void Notify(const ActionPtr& action, std::stop_token stop);  // notification_lock_ held
  void Shutdown();

  MonitorConfig config_;
  std::shared_ptr<Source> source_;
  log::Logger logger_;
  std::shared_mutex lock_;              // guards known_
  std::map<std::string, bool> known_;
  std::mutex notification_lock_;        // guards subscribers_, shut_
  std::map<std::string, std::shared_ptr<ActionQueue>> subscribers_;
  bool shut_ = false;
  std::mutex registry_mu_;  // guards registry_: the subscribers' queues, for Unsubscribe
  std::map<std::string, std::shared_ptr<ActionQueue>> registry_;
  std::jthread task_;
};

}  // namespace hx::orchestrator::tenants
