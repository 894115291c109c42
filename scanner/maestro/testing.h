// scanner/maestro/testing.h: a private etcd server for the maestro's integration tests, and a log
// writer that keeps what it is given.
//
// The maestro's keys live under fixed prefixes that every node (and every other program's test)
// shares, so these tests run on an etcd server of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/etcd/client.h"
#include "pkg/etcd/testing/private_etcd.h"
#include "pkg/log/log.h"
#include "pkg/testenv/testenv.h"
#include "proto/pb/network.pb.h"
#include "scanner/maestro/coordinator/coordinator.h"

namespace hx::scanner::maestro::testing {

class PrivateEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_START_PRIVATE_ETCD(server_, endpoint);
    endpoint_ = endpoint;
    client_ = *hx::etcd::Client::New({.endpoints = {endpoint_}});
  }

  void Publish(const std::string& id, int64_t syncTs = 1, const std::string& path = "/share") {
    network::NetworkFolder f;
    f.set_network_id(id);
    f.set_tenant("t");
    f.set_path(path);
    f.set_sync_ts(syncTs);
    ASSERT_TRUE(client_->Put(std::string(kPublishedPrefix) + id, f.SerializeAsString()));
  }
  void Assign(const std::string& id, const std::string& owner) {
    ASSERT_TRUE(client_->Put(std::string(kAssignmentsPrefix) + id, owner));
  }
  std::string Owner(const std::string& id) {
    auto got = client_->Get(std::string(kAssignmentsPrefix) + id);
    if (!got || got->kvs.empty()) return "";
    return got->kvs.front().value;
  }

  hx::etcd::testing::PrivateServer server_;
  std::string endpoint_;
  std::shared_ptr<hx::etcd::Client> client_;
};

// A log writer that keeps every record it is given, for tests that look for log lines.
class MemoryWriter : public hx::log::Writer {
 public:
  hx::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(std::string_view what) {
    std::lock_guard lock(mu_);
    return text_.find(what) != std::string::npos;
  }
  size_t Count(std::string_view what) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Waits (at most `limit`) until `pred` holds; returns pred().
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace hx::scanner::maestro::testing
