// scanner/maestro/report/report.cpp
#include "scanner/maestro/report/report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "pkg/duration/duration.h"

namespace hx::scanner::maestro {

namespace {

using Clock = std::chrono::steady_clock;

struct NetworkerMetrics {
  std::string id;
  std::string path;
  Clock::time_point startedAt;
  std::string reportAddr;
};

std::string Since(Clock::time_point t) {
  return hx::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t));
}

class MemoryReport final : public Report {
 public:
  explicit MemoryReport(std::string version) : version_(std::move(version)) {}

  void SetIdentifier(const std::string& id) override { identifier_ = id; }
  void SetAsLeader() override { isLeader_.store(true); }
  void AddError() override { errors_.fetch_add(1); }
  void AddNetworkReIndex() override { reindexed_.fetch_add(1); }

  void NetworkerStarted(const network::NetworkFolder& folder,
                        const std::string& reportAddr) override {
    {
      std::unique_lock lock(mu_);
      active_[folder.network_id()] = {folder.network_id(), folder.path(), Clock::now(), reportAddr};
    }
    started_.fetch_add(1);
  }
  void NetworkerStopped(const std::string& networkId) override {
    {
      std::unique_lock lock(mu_);
      active_.erase(networkId);
    }
    stopped_.fetch_add(1);
  }
  void AddNode(const std::string& nodeId) override {
    std::unique_lock lock(mu_);
    if (!clusterNodes_) clusterNodes_.emplace();
    clusterNodes_->push_back(nodeId);
  }
  void RemoveNode(const std::string& nodeId) override {
    std::unique_lock lock(mu_);
    if (!clusterNodes_) return;
    auto it = std::find(clusterNodes_->begin(), clusterNodes_->end(), nodeId);
    if (it != clusterNodes_->end()) clusterNodes_->erase(it);
  }

  std::string Parse() const override {
    std::shared_lock lock(mu_);
    const bool leader = isLeader_.load();
    nlohmann::ordered_json j;
    j["identifier"] = identifier_;
    j["version"] = version_;
    j["role"] = leader ? "leader" : "";
    j["errors"] = errors_.load();
    j["networkers_started"] = started_.load();
    j["networkers_stopped"] = stopped_.load();
    j["networkers_re_indexed"] = reindexed_.load();
    auto list = nlohmann::ordered_json::array();
    for (const auto& [id, m] : active_) {
      nlohmann::ordered_json item;
      item["id"] = m.id;
      item["path"] = m.path;
      item["uptime"] = Since(m.startedAt);
      item["__report_addr"] = m.reportAddr;
      list.push_back(std::move(item));
    }
    j["active_networker_list"] = std::move(list);
    j["uptime"] = Since(startedAt_);
    if (leader) {
      if (clusterNodes_) j["cluster_nodes"] = *clusterNodes_;
      else j["cluster_nodes"] = nullptr;
    }
    return j.dump();
  }

 private:
  const std::string version_;
  const Clock::time_point startedAt_ = Clock::now();
  std::string identifier_;
  std::atomic<bool> isLeader_{false};
  std::atomic<int64_t> errors_{0};
  std::atomic<int64_t> started_{0};
  std::atomic<int64_t> stopped_{0};
  std::atomic<int64_t> reindexed_{0};
  mutable std::shared_mutex mu_;  // guards the two below
  std::map<std::string, NetworkerMetrics> active_;
  std::optional<std::vector<std::string>> clusterNodes_;  // null until first filled
};

}  // namespace

std::shared_ptr<Report> NewReport(std::string version) {
  return std::make_shared<MemoryReport>(std::move(version));
}

}  // namespace hx::scanner::maestro
