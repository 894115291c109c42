// A networker run over a small folder delivers every scanned item to the event API instance it
// finds in etcd, with that instance's token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "pkg/etcd/client.h"
#include "scanner/config/config.h"
#include "scanner/management/web.h"
#include "scanner/networker/cmd/app.h"
#include "pkg/pool/pool.h"
#include "pkg/testenv/testenv.h"
#include "scanner/bridge/etcd_event_api.h"
#include "scanner/bridge/etcd_networker.h"
#include "scanner/networker/networker.h"
#include "scanner/networker/notifier/dispatcher/delivery/grpc.h"
#include "scanner/networker/notifier/dispatcher/dispatcher.h"
#include "scanner/networker/notifier/notifier.h"
#include "scanner/networker/notifier/queue/in_memory.h"
#include "scanner/networker/notifier/testing/recording_service.h"
#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::networker::notifier {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class IdleWatcher final : public Watcher {
 public:
  hx::Status Watch(const hx::Context& ctx, scan::Root&, std::shared_ptr<ItemQueue>) override {
    ctx.Wait();
    return {};
  }
  hx::Status Close(const hx::Context&) override { return {}; }
};

TEST(DeliveryItTest, ScannedItemsArriveAtTheInstanceFromEtcdWithItsToken) {
  HX_REQUIRE_SERVER(etcdAddr, "HX_TEST_ETCD");
  const std::string networkId = hx::testenv::UniqueName("net-delivery");
  const std::string maestroId = hx::testenv::UniqueName("maestro-delivery");
  const std::string token = "tok-" + hx::testenv::UniqueName("x");

  // The share: a few files in two levels.
  const fs::path share = fs::temp_directory_path() / hx::testenv::UniqueName("hx-share");
  fs::create_directories(share / "docs" / "old");
  for (const char* f : {"a.txt", "docs/b.txt", "docs/old/c.txt", "docs/old/d.txt", "e.bin"}) {
    std::ofstream(share / f) << f;
  }
  // Every entry below the share, as the scan writes paths (with "\\").
  std::set<std::string> want;
  for (const auto& e : fs::recursive_directory_iterator(share)) {
    std::string p = e.path().string();
    std::replace(p.begin(), p.end(), '/', '\\');
    want.insert(p);
  }

  testing::RecordingService service;
  service.RequireToken(token);  // anything else is refused
  service.Start();

  auto client = hx::etcd::Client::New({.endpoints = {etcdAddr}});
  ASSERT_TRUE(client) << client.error().message();
  auto etcd = *client;
  // The owning maestro node, and the instance record under a lease of its own.
  const std::string maestroKey = bridge::MaestroNodeKey(maestroId);
  ASSERT_TRUE(etcd->Put(maestroKey, maestroId));
  auto lease = etcd->Grant(60);
  ASSERT_TRUE(lease);
  const std::string recordKey =
      std::string(bridge::kEventApiNodesPrefix) + "/" + hx::testenv::UniqueName("delivery");
  const std::string record =
      R"({"Addr":")" + service.Addr() + R"(","Token":")" + token + R"("})";
  ASSERT_TRUE(etcd->Put(recordKey, record, {.lease = lease->id}));

  auto eventApi = std::make_shared<bridge::EtcdEventApi>(etcd);
  auto queue = NewInMemory(networkId, kBatchQueueCapacity);
  auto dispatcher = New({.retryInterval = 5ms, .retries = 400});
  networker::Options o;
  o.bridge = std::make_shared<bridge::EtcdNetworker>(networkId, maestroId, hx::log::Default(), etcd);
  o.eventApi = eventApi;
  o.notifier = NewNotifier({.consumers = 2, .bufferSize = 2, .flushInterval = 200ms});
  o.queue = queue;
  o.dispatcher = dispatcher;
  o.watcher = std::make_shared<IdleWatcher>();
  o.kvDb = store::NewMemory();
  const hx::Context outer = hx::Context::WithCancel(hx::Context::Background());
  o.workerPool = hx::NewPool(outer, hx::log::Default(), 4);
  o.subscriber = [](bridge::EventApi& api) -> std::shared_ptr<Subscriber> {
    return NewBalancedGrpc(api);
  };
  o.waitSignal = [](std::stop_token stop) -> hx::Result<int> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return hx::Fail(hx::kCanceled, "stopped");
  };
  auto networker = networker::New(std::move(o));
  ASSERT_TRUE(networker);

  const hx::Context ctx = hx::Context::WithCancel(outer);
  hx::Status result;
  std::thread run([&] { result = (*networker)->Run(ctx, networkId, "", share.string(), false); });
  // Other networkers under test may find this instance too: only this network's events count.
  service.WaitForNetworkItems(networkId, want.size());
  ctx.Cancel();
  run.join();
  EXPECT_TRUE(result) << result.error().message();

  std::multiset<std::string> got;
  for (const auto& r : service.ReceivedEvents()) {
    EXPECT_EQ(r.authorization, token);
    if (r.event.network_id() != networkId) continue;
    EXPECT_LE(r.event.items_size(), 2);
    for (const auto& item : r.event.items()) {
      EXPECT_EQ(item.action(), event::SCAN);
      got.insert(item.fullpath());
    }
  }
  EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));

  outer.Cancel();
  (void)queue->Close();
  dispatcher->Close();
  (void)etcd->Revoke(lease->id);
  (void)etcd->Delete(maestroKey);
  fs::remove_all(share);
}

}  // namespace
}  // namespace hx::scanner::networker::notifier

namespace hx::scanner::networker::notifier {
namespace {

// The program's wiring ends its run even while deliveries are still waiting or retrying (no
// instance that accepts them): nothing may outlive the event API side it waits on.
TEST(DeliveryItTest, ProgramRunEndsWhileDeliveriesAreStillPending) {
  HX_REQUIRE_SERVER(etcdAddr, "HX_TEST_ETCD");
  const std::string networkId = "pending" + std::to_string(::getpid());
  const std::string maestroId = hx::testenv::UniqueName("maestro-pending");
  const fs::path dir = fs::temp_directory_path() / hx::testenv::UniqueName("hx-pending");
  fs::create_directories(dir / "share");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) std::ofstream(dir / "share" / f) << f;

  auto client = hx::etcd::Client::New({.endpoints = {etcdAddr}});
  ASSERT_TRUE(client);
  const std::string maestroKey = bridge::MaestroNodeKey(maestroId);
  ASSERT_TRUE((*client)->Put(maestroKey, maestroId));

  config::Config cfg;
  cfg.Store = "memory";
  cfg.Warmup = "skip";
  cfg.WatchStrategy = "polling";
  cfg.Etcd.Endpoints = {etcdAddr};
  cfg.Workers.Spawn = 4;
  cfg.Notifier.ChanBuffer = 100;
  cfg.Notifier.Consumers.Spawn = 1;
  cfg.Notifier.Consumers.BufferSize = 10;
  cfg.DeliveryRetries = 12;
  cfg.DeliveryRetryInterval = 10s;
  cfg.Report.Window.Size = 30min;
  cfg.Report.Window.RefreshInterval = 30s;
  cfg.ItemsBatchSize = 100;
  cfg.Filter.Capacity = 1000;

  // A free port for the management server, which shows when the items have been taken.
  int port = 0;
  {
    auto probe = management::NewWeb("127.0.0.1:0");
    std::thread t([&] { (void)(*probe)->Run(); });
    while ((*probe)->Port() == 0) std::this_thread::yield();
    port = (*probe)->Port();
    (void)(*probe)->Shutdown();
    t.join();
  }
  cmd::RunArgs args{.networkId = networkId,
                    .path = (dir / "share").string(),
                    .tenant = "",
                    .maestroId = maestroId,
                    .host = "127.0.0.1:" + std::to_string(port),
                    .reindex = false};
  const hx::Context outer = hx::Context::WithCancel(hx::Context::Background());
  hx::Status result;
  std::thread run([&] { result = cmd::Run(outer, cfg, args); });

  httplib::Client web("127.0.0.1", port);
  for (;;) {
    auto res = web.Get("/metrics/");
    if (res && res->status == 200 &&
        nlohmann::json::parse(res->body)["lifetime"]["total_events"].get<int>() >= 3) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  outer.Cancel();
  run.join();  // hangs (test time-out) when a delivery outlives the wiring
  EXPECT_TRUE(result) << result.error().message();

  (void)(*client)->Delete(maestroKey);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hx::scanner::networker::notifier
