// A networker run over a small folder delivers every scanned item to the event API instances it
// finds in etcd, with their tokens, also when one of them never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "pkg/etcd/client.h"
#include "pkg/etcd/testing/private_etcd.h"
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
#include "scanner/networker/notifier/testing/silent_listener.h"
#include "scanner/networker/testing/log_lines.h"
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

// A networker run over a small share against an etcd server of the test's own: the instance
// records are the test's alone, so every delivery goes where the test says.
class DeliveryItTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_START_PRIVATE_ETCD(etcdServer_, endpoint);
    endpoint_ = endpoint;
    auto client = hx::etcd::Client::New({.endpoints = {endpoint}});
    ASSERT_TRUE(client) << client.error().message();
    etcd_ = *client;
    ASSERT_TRUE(etcd_->Put(bridge::MaestroNodeKey(maestroId_), maestroId_));

    // The share: a few files in two levels.
    fs::create_directories(share_ / "docs" / "old");
    for (const char* f : {"a.txt", "docs/b.txt", "docs/old/c.txt", "docs/old/d.txt", "e.bin"}) {
      std::ofstream(share_ / f) << f;
    }
    // Every entry below the share, as the scan writes paths (with "\\").
    for (const auto& e : fs::recursive_directory_iterator(share_)) {
      std::string p = e.path().string();
      std::replace(p.begin(), p.end(), '/', '\\');
      want_.insert(p);
    }
  }
  void TearDown() override { fs::remove_all(share_); }

  void AddInstance(const std::string& id, const std::string& addr, const std::string& token) {
    ASSERT_TRUE(etcd_->Put(std::string(bridge::kEventApiNodesPrefix) + "/" + id,
                           R"({"Addr":")" + addr + R"(","Token":")" + token + R"("})"));
  }

  // Runs the networker until every entry of the share has arrived at `service` (or the wait's
  // bound has passed: then the test fails with what did arrive), and returns the items received.
  std::multiset<std::string> ScanUntilDelivered(testing::RecordingService& service,
                                                DispatcherOptions dispatching,
                                                BalancedGrpcOptions balancing) {
    auto eventApi = std::make_shared<bridge::EtcdEventApi>(etcd_);
    auto queue = NewInMemory(networkId_, kBatchQueueCapacity);
    auto dispatcher = New(std::move(dispatching));
    networker::Options o;
    o.bridge =
        std::make_shared<bridge::EtcdNetworker>(networkId_, maestroId_, hx::log::Default(), etcd_);
    o.eventApi = eventApi;
    o.notifier = NewNotifier({.consumers = 2, .bufferSize = 2, .flushInterval = 200ms});
    o.queue = queue;
    o.dispatcher = dispatcher;
    o.watcher = std::make_shared<IdleWatcher>();
    o.kvDb = store::NewMemory();
    const hx::Context outer = hx::Context::WithCancel(hx::Context::Background());
    o.workerPool = hx::NewPool(outer, hx::log::Default(), 4);
    o.subscriber = [balancing](bridge::EventApi& api) -> std::shared_ptr<Subscriber> {
      return NewBalancedGrpc(api, balancing);
    };
    auto lines = std::make_shared<networker::testing::LogLines>();
    o.logger = hx::log::Logger(hx::log::Level::kInfo, {lines});
    o.waitSignal = [](std::stop_token stop) -> hx::Result<int> {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return hx::Fail(hx::kCanceled, "stopped");
    };
    auto networker = networker::New(std::move(o));
    EXPECT_TRUE(networker);
    if (!networker) return {};

    const hx::Context ctx = hx::Context::WithCancel(outer);
    hx::Status result;
    std::thread run(
        [&] { result = (*networker)->Run(ctx, networkId_, "", share_.string(), false); });
    EXPECT_TRUE(service.WaitForNetworkItems(networkId_, want_.size())) << service.Summary();
    // The items arrive while the scan may still be ending; cancelled then, the run would end
    // with the scan's cancellation. The orderly stop is a stop of the watching run.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!lines->Has({"Scan completed"}) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(lines->Has({"Scan completed"})) << "the scan did not end";
    ctx.Cancel();
    run.join();
    EXPECT_TRUE(result) << result.error().message();
    outer.Cancel();
    (void)queue->Close();
    dispatcher->Close();

    std::multiset<std::string> got;
    for (const auto& r : service.ReceivedEvents()) {
      EXPECT_EQ(r.event.network_id(), networkId_);
      EXPECT_LE(r.event.items_size(), 2);
      for (const auto& item : r.event.items()) {
        EXPECT_EQ(item.action(), event::SCAN);
        got.insert(item.fullpath());
      }
    }
    return got;
  }
  std::multiset<std::string> Want() const { return {want_.begin(), want_.end()}; }

  hx::etcd::testing::PrivateServer etcdServer_;
  std::string endpoint_;
  std::shared_ptr<hx::etcd::Client> etcd_;
  const std::string networkId_ = hx::testenv::UniqueName("net-delivery");
  const std::string maestroId_ = hx::testenv::UniqueName("maestro-delivery");
  const fs::path share_ = fs::temp_directory_path() / hx::testenv::UniqueName("hx-share");
  std::set<std::string> want_;
};

TEST_F(DeliveryItTest, ScannedItemsArriveAtTheInstanceFromEtcdWithItsToken) {
  const std::string token = "tok-" + hx::testenv::UniqueName("x");
  testing::RecordingService service;
  service.RequireToken(token);  // anything else is refused
  service.Start();
  AddInstance("delivery", service.Addr(), token);

  auto got = ScanUntilDelivered(service, {.retryInterval = 50ms, .retries = 400}, {});
  EXPECT_EQ(got, Want());
  for (const auto& r : service.ReceivedEvents()) EXPECT_EQ(r.authorization, token);
}

// One of the two instances takes every call and never answers. Each attempt on it ends at its
// deadline and counts as failed; the next attempt goes to the other instance, so every batch
// arrives there within its attempts and nothing is lost.
TEST_F(DeliveryItTest, AnInstanceThatNeverAnswersIsTriedAndLeftForTheNext) {
  testing::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  testing::RecordingService service;
  service.Start();
  AddInstance("a-silent", silent.Addr(), "tok-silent");  // first in key order
  AddInstance("b-recording", service.Addr(), "tok-recording");
  auto lines = std::make_shared<networker::testing::LogLines>();
  const hx::log::Logger log(hx::log::Level::kDebug, {lines});

  auto got = ScanUntilDelivered(service, {.retryInterval = 1s, .retries = 12, .logger = log},
                                {.logger = log, .attemptTimeout = 1s});
  EXPECT_EQ(got, Want());
  // The silent instance was tried: its attempts failed with their deadline and were retried.
  const std::string_view failed = "[Dispatcher] failed to deliver to one of the receivers";
  EXPECT_TRUE(lines->Has({failed, silent.Addr()}));
  EXPECT_FALSE(lines->Has({"[Dispatcher] not able to deliver message"}));
}
// The program's wiring ends its run even while deliveries are still waiting or retrying (no
// instance that accepts them): nothing may outlive the event API side it waits on. The etcd
// server is the test's own, with no instance record at all, so every delivery waits for one.
TEST_F(DeliveryItTest, ProgramRunEndsWhileDeliveriesAreStillPending) {
  config::Config cfg;
  cfg.Store = "memory";
  cfg.Warmup = "skip";
  cfg.WatchStrategy = "polling";
  cfg.Etcd.Endpoints = {endpoint_};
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
  cmd::RunArgs args{.networkId = networkId_,
                    .path = share_.string(),
                    .tenant = "",
                    .maestroId = maestroId_,
                    .host = "127.0.0.1:" + std::to_string(port),
                    .reindex = false};
  const hx::Context outer = hx::Context::WithCancel(hx::Context::Background());
  hx::Status result;
  std::thread run([&] { result = cmd::Run(outer, cfg, args); });

  httplib::Client web("127.0.0.1", port);
  std::string seen = "no answer";
  int events = -1;
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       events < 3 && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto res = web.Get("/metrics/");
    if (!res || res->status != 200) continue;
    seen = res->body;
    events = nlohmann::json::parse(res->body)["lifetime"]["total_events"].get<int>();
  }
  EXPECT_GE(events, 3) << "the items were not taken; last report: " << seen;
  outer.Cancel();
  run.join();  // hangs (test time-out) when a delivery outlives the wiring
  // The stop may come while the scan still ends (the items are counted as the scan finds them):
  // then the run ends with the scan's cancellation; an orderly stop otherwise.
  EXPECT_TRUE(result || hx::is(result.error(), hx::kCanceled)) << result.error().message();
}

}  // namespace
}  // namespace hx::scanner::networker::notifier
