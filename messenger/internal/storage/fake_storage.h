// messenger/internal/storage/fake_storage.h: an in-memory StorageManager for tests of the
// servers: it records stored events and lets the test set the health flags and the networks;
// and an in-memory token store.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "messenger/internal/storage/storage.h"
#include "messenger/internal/storage/token_storage.h"

namespace hx::messenger::storage::testing {

class FakeStorage final : public StorageManager {
 public:
  void HealthCheck(StatusSink, std::shared_ptr<Ticker>, std::stop_token) override {}
  hx::Status InitialScan(network::LiveNetworks&, const NetworkEventSink&) override { return {}; }
  bool IsReaderHealthy() const override { return reader_healthy; }
  bool IsWriterHealthy() const override { return writer_healthy; }
  std::vector<network::Network> ListNetworks() override {
    std::lock_guard lock(mu);
    return networks;
  }
  hx::Status StoreEvent(const event::Event& e) override {
    if (fail_stores) return hx::Fail("network not found");
    stored += e.items_size();
    return {};
  }
  hx::Status Watch(network::LiveNetworks&, Ticker&, const NetworkEventSink&,
                   std::stop_token) override {
    return {};
  }

  std::atomic<bool> reader_healthy{true};
  std::atomic<bool> writer_healthy{true};
  std::atomic<bool> fail_stores{false};
  std::atomic<int> stored{0};
  std::mutex mu;
  std::vector<network::Network> networks;  // guarded by mu
};

// Request tokens in a map; a token never set is a cache miss, as memcached reports it.
class MapTokens final : public TokenStorage {
 public:
  std::pair<std::string, hx::Status> Get(const std::string& token) override {
    ++gets;
    std::lock_guard lock(mu_);
    auto it = values_.find(token);
    if (it == values_.end()) return {"invalid", hx::Fail(hx::kNotFound, "memcache: cache miss")};
    return {it->second, {}};
  }
  hx::Status Set(const std::string& token, const std::string& status) override {
    std::lock_guard lock(mu_);
    values_[token] = status;
    return {};
  }

  std::atomic<int> gets{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;  // guarded by mu_
};

}  // namespace hx::messenger::storage::testing
