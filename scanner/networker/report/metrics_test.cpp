#include "scanner/networker/report/metrics.h"

#include <gtest/gtest.h>

#include <atomic>

namespace hx::scanner::networker::report {
namespace {

using namespace std::chrono_literals;

// A clock tests move by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1);
  hx::window::Clock Fn() const {
    auto n = ns;
    return [n] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

event::Item ItemWith(event::ActionType action) {
  event::Item item;
  item.set_action(action);
  return item;
}

TEST(MetricsTest, FreshReportHasAllKeysInOrderAndZeroCounts) {
  ManualClock clock;
  auto m = NewMetrics({.network = {"id-1", "\\\\srv\\share", "acme"},
                       .config = nlohmann::ordered_json{{"k", 1}},
                       .version = "v0.2.0-b861a71",
                       .clock = clock.Fn()});
  clock.Advance(250ms);
  auto doc = m->Parse();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "path", "tenant", "uptime",
                                            "resources", "window_info", "lifetime", "window",
                                            "config"}));
  EXPECT_EQ(doc["id"], "id-1");
  EXPECT_EQ(doc["version"], "v0.2.0-b861a71");
  EXPECT_EQ(doc["path"], "\\\\srv\\share");
  EXPECT_EQ(doc["tenant"], "acme");
  EXPECT_EQ(doc["uptime"], "250ms");
  EXPECT_GT(doc["resources"]["memory_in_use_mb"].get<double>(), 0.0);
  EXPECT_EQ(doc["window_info"]["size"], "30m0s");
  EXPECT_EQ(doc["window_info"]["refresh_interval"], "30s");
  EXPECT_EQ(doc["config"]["k"], 1);
  std::vector<std::string> stats;
  for (auto it = doc["lifetime"].begin(); it != doc["lifetime"].end(); ++it) {
    stats.push_back(it.key());
    EXPECT_EQ(it.value(), 0) << it.key();
  }
  EXPECT_EQ(stats, (std::vector<std::string>{
                       "total_events", "first_scan_files", "create_files", "update_files",
                       "delete_files", "moved_files", "service_errors", "notifier_errors",
                       "scan_errors", "file_system_errors", "watch_errors"}));
}

TEST(MetricsTest, LifetimeCountsAtOnceWindowAfterProcessing) {
  ManualClock clock;
  auto m = NewMetrics({.refreshInterval = 1ms, .windowSize = 1h, .clock = clock.Fn()});
  for (int i = 0; i < 3; ++i) m->AddItem(ItemWith(event::CREATE));
  m->AddItems({std::make_shared<event::Item>(ItemWith(event::DELETE)),
               std::make_shared<event::Item>(ItemWith(event::DELETE)), nullptr});
  m->AddItem(ItemWith(static_cast<event::ActionType>(42)));  // counts nowhere
  m->AddNotifierError();
  m->AddScanError();
  m->AddFileSystemError();
  m->AddWatchError();
  auto doc = m->Parse();
  EXPECT_EQ(doc["lifetime"]["total_events"], 5);
  EXPECT_EQ(doc["lifetime"]["create_files"], 3);
  EXPECT_EQ(doc["lifetime"]["delete_files"], 2);
  EXPECT_EQ(doc["lifetime"]["notifier_errors"], 1);
  EXPECT_EQ(doc["lifetime"]["scan_errors"], 1);
  EXPECT_EQ(doc["lifetime"]["file_system_errors"], 1);
  EXPECT_EQ(doc["lifetime"]["watch_errors"], 1);
  EXPECT_EQ(doc["lifetime"]["service_errors"], 0);
  EXPECT_EQ(doc["window"]["total_events"], 0);  // not processed yet

  const hx::Context run = hx::Context::WithCancel(hx::Context::Background());
  m->StartProcessing(run);
  while (m->Parse()["window"]["total_events"] != 5) std::this_thread::yield();
  doc = m->Parse();
  EXPECT_EQ(doc["window"]["create_files"], 3);
  EXPECT_EQ(doc["window"]["delete_files"], 2);
  run.Cancel();
}

TEST(MetricsTest, ConfigSummaryNeverHoldsASecret) {
  config::Config cfg;
  cfg.Log = {"debug", true, "logs", "log.json"};
  cfg.DeliveryRetries = 12;
  cfg.DeliveryRetryInterval = 10s;
  cfg.Store = "disk";
  cfg.Mongo = {"mongodb://app:mongo-pw@db:27017/?authSource=admin", "app", "mongo-pw"};
  cfg.Etcd.Endpoints = {"http://root:etcd-pw@127.0.0.1:2379", "127.0.0.1:2380"};
  cfg.Etcd.Username = "root";
  cfg.Etcd.Password = "etcd-pw";
  cfg.Etcd.TLS.CaCert = "/ca.pem";
  auto c = NewConfig(cfg);
  const std::string text = c.dump();
  EXPECT_EQ(text.find("mongo-pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("etcd-pw"), std::string::npos) << text;
  EXPECT_EQ(c["mongo"]["addr"], "mongodb://app@db:27017/?authSource=admin");
  EXPECT_EQ(c["mongo"]["auth_enabled"], true);
  EXPECT_EQ(c["etcd"]["endpoints"][0], "http://root@127.0.0.1:2379");
  EXPECT_EQ(c["etcd"]["endpoints"][1], "127.0.0.1:2380");
  EXPECT_EQ(c["etcd"]["auth_enabled"], true);
  EXPECT_EQ(c["etcd"]["tls"]["ca_cert"], "/ca.pem");
  EXPECT_EQ(c["delivery"]["retry_interval"], "10s");
  EXPECT_EQ(c["database"], "disk");
  EXPECT_EQ(c["log"]["stdout"], true);
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"log", "max_threads", "watch_strategy",
                                            "adaptive_buffer_size", "items_batch_size", "warmup",
                                            "database", "disk_db_dir", "workers", "notifier",
                                            "delivery", "filter", "mongo", "etcd"}));

  config::Config none;
  auto n = NewConfig(none);
  EXPECT_EQ(n["mongo"]["auth_enabled"], false);
  EXPECT_EQ(n["etcd"]["auth_enabled"], false);
}

TEST(MetricsTest, RedactUrl) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"mongodb://u:p@h:1/db", "mongodb://u@h:1/db"},
      {"mongodb://u@h", "mongodb://u@h"},
      {"mongodb://h:27017", "mongodb://h:27017"},
      {"u:p@h", "u@h"},
      {"http://h/a@b", "http://h/a@b"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hx::scanner::networker::report
