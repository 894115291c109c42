// messenger/internal/storage/fake_storage.h: an in-memory StorageManager for tests of the
// servers: it records stored events and lets the test set the health flags and the networks.
#pragma once

#include <atomic>
#include <mutex>

#include "messenger/internal/storage/storage.h"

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

}  // namespace hx::messenger::storage::testing
