#include "orchestrator/tenants/tenants.h"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "orchestrator/tenants/http_client.h"
#include "pkg/json/depth.h"

namespace hx::orchestrator::tenants {

std::string GetVHostFromTenant(std::string_view tenant) {
  return std::string(kVHostPrefix) + std::string(tenant);
}

std::string GetTenantFromVHost(std::string_view vhost) {
  if (vhost.starts_with(kVHostPrefix)) return std::string(vhost.substr(kVHostPrefix.size()));
  return std::string(vhost);
}

std::string_view ToString(ActionType type) {
  return type == ActionType::kDiscovered ? "discovered" : "removed";
}

hx::Result<std::vector<Tenant>> TenantsFromVHostList(std::string_view json) {
  std::vector<Tenant> out;
  try {
    auto doc = hx::json::ParseOrThrow(json);
    if (!doc.is_array()) throw std::runtime_error("the answer is not a JSON array");
    for (const auto& v : doc) {
      // Missing keys read as empty; keys of the wrong type fail the list.
      if (v.is_null()) continue;
      if (!v.is_object()) throw std::runtime_error("a vhost is not a JSON object");
      if (auto m = v.find("messages");
          m != v.end() && !m->is_null() && !m->is_number_integer())
        throw std::runtime_error("vhost \"messages\" is not an integer");
      auto n = v.find("name");
      if (n == v.end() || n->is_null()) continue;
      std::string name = n->get<std::string>();
      if (!name.starts_with("hx-server")) continue;
      out.push_back(Tenant{GetTenantFromVHost(name)});
    }
  } catch (const std::exception& e) {
    return hx::Fail(hx::join(hx::Error(hx::kCorrupt, e.what()), "failed to decode vhost list"));
  }
  return out;
}

hx::Result<std::vector<Tenant>> RabbitMQSource::ListTenants() {
  auto url = http::JoinUrl(addr_, "/api/vhosts");
  if (!url) return hx::Fail(url.error());
  auto resp = http::Do({.method = "GET", .url = *url, .user = user_, .password = password_,
                        .body = {}, .timeout = std::chrono::seconds(5)});
  if (!resp) return hx::Fail(resp.error());
  if (resp->status != 200)
    return hx::Fail(hx::kUnavailable,
                    "vhost list request failed with status: " + resp->status_line);
  return TenantsFromVHostList(resp->body);
}

TenantMonitor::TenantMonitor(MonitorConfig config, std::shared_ptr<Source> source,
                             log::Logger logger)
    : config_(config), source_(std::move(source)), logger_(std::move(logger)) {}

TenantMonitor::~TenantMonitor() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void TenantMonitor::Start(std::stop_token stop) {
  task_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    Run(both.get_token());
  });
}

void TenantMonitor::Run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (auto st = Process(stop); !st) {
      logger_.Error("Failed to process tenant monitoring cycle", {log::A("error", st.error())});
    }
    next += config_.ScanInterval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // ticks missed while a cycle ran are merged
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, next, [] { return false; });
  }
  logger_.Info("Terminating tenant monitor routine due to context");
  Shutdown();
}

hx::Status TenantMonitor::Process(std::stop_token stop) {
  auto list = source_->ListTenants();
  if (!list)
    return hx::Fail(hx::Error(list.error().code(), "Failed to get tenants list from source: " +
                                                       list.error().message()));
  std::unique_lock lock(lock_);
  for (auto& [_, seen] : known_) seen = false;
  std::vector<ActionPtr> actions;
  for (const auto& t : *list) {
    auto it = known_.find(t.Name);
    if (it != known_.end()) {
      logger_.Debug("Known tenant found, ignoring it", {log::A("tenant", t.Name)});
      it->second = true;
      continue;
    }
    known_[t.Name] = true;
    logger_.Info("New tenant discovered", {log::A("tenant", t.Name)});
    actions.push_back(std::make_shared<Action>(Action{t.Name, ActionType::kDiscovered}));
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->second) {
      ++it;
      continue;
    }
    logger_.Info("Detected tenant removal", {log::A("tenant", it->first)});
    actions.push_back(std::make_shared<Action>(Action{it->first, ActionType::kRemoved}));
    it = known_.erase(it);
  }
  std::lock_guard nlock(notification_lock_);
  for (const auto& a : actions) Notify(a, stop);
  return {};
}

void TenantMonitor::Notify(const ActionPtr& action, std::stop_token stop) {
  logger_.Debug("Notifying monitor tenant subscribers",
                {log::A("tenant", action->Tenant), log::A("action", ToString(action->Type))});
  for (auto& [_, queue] : subscribers_) {
    // A full queue is waited on; Unsubscribe closes the queue first (without the notification
    // lock), so a leaving subscriber never keeps this send waiting, and the end of the run
    // ends the wait (the shutdown then closes every queue).
    queue->Put(action, {stop});
  }
}

std::shared_ptr<ActionQueue> TenantMonitor::Subscribe(const std::string& id) {
  std::shared_lock lock(lock_);
  std::lock_guard nlock(notification_lock_);
  logger_.Debug("Tenant Monitoring subscription received", {log::A("subscriber-id", id)});
  if (shut_) {
    auto closed = std::make_shared<ActionQueue>(1);
    closed->Close();
    return closed;
  }
  auto& queue = subscribers_[id];
  if (!queue) {
    queue = std::make_shared<ActionQueue>(known_.size() + 10);
    std::lock_guard reg(registry_mu_);
    registry_[id] = queue;
  }
  for (const auto& [name, _] : known_)
    if (queue->Put(std::make_shared<Action>(Action{name, ActionType::kDiscovered}), {}) !=
        ChanStatus::kOk)
      break;
  return queue;
}

void TenantMonitor::Unsubscribe(const std::string& id) {
  // The queue is closed before the notification lock is taken, so that a send waiting on this
  // subscriber's full queue gives up and lets the lock go.
  {
    std::lock_guard reg(registry_mu_);
    auto it = registry_.find(id);
    if (it != registry_.end()) {
      it->second->Close();
      registry_.erase(it);
    }
  }
  std::lock_guard lock(notification_lock_);
  logger_.Debug("Tenant Monitoring unsubscribe request received", {log::A("subscriber-id", id)});
  auto it = subscribers_.find(id);
  if (it != subscribers_.end()) {
    it->second->Close();
    subscribers_.erase(it);
  }
}

void TenantMonitor::Shutdown() {
  std::lock_guard nlock(notification_lock_);
  logger_.Debug("Shutting down tenants monitor");
  for (auto& [_, queue] : subscribers_) queue->Close();
  subscribers_.clear();
  shut_ = true;
  std::lock_guard reg(registry_mu_);
  registry_.clear();
}

}  // namespace hx::orchestrator::tenants
