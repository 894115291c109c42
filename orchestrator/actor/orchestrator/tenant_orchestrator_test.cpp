#include <gtest/gtest.h>

#include <set>

#include "orchestrator/actor/messages.h"
#include "orchestrator/actor/orchestrator/fakes_test.h"
#include "orchestrator/actor/orchestrator/orchestrator.h"
#include "pkg/errors/testing.h"

namespace hx::orchestrator::orchestrators {
namespace {

using namespace std::chrono_literals;
using testing::Board;
using testing::kPatience;
using testing::ListSource;
using testing::LogBook;
using testing::WatchedMonitor;

// A tenant orchestrator of group "files" over the real tenant monitor (fed by a list the test
// sets), whose tenants get real orchestrators over recording consumers.
struct TenantFixture {
  explicit TenantFixture(std::vector<std::string> known, std::uint16_t per_tenant = 4) {
    source->Set(std::move(known));
    EXPECT_TRUE(monitor->inner->Process().has_value());
    TenantOrchestratorOptions options{
        .GroupId = "files",
        .GroupType = "global-dedicated",
        .AmountPerTenant = per_tenant,
        .ChildProducer =
            [this](log::Logger logger, const std::string& tenant) {
              {
                std::lock_guard lock(mu);
                produced.push_back(tenant);
              }
              ChildOptions child{.RestartDelay = 1s, .GroupId = "files", .Type = "dedicated",
                                 .Amount = 1, .NewFunc = testing::RecordingConsumers(&board)};
              return NewOrchestrator(logger, child);
            },
        .TenantsMonitor = monitor};
    auto producer = NewTenantOrchestrator(log::Logger(book), options);
    EXPECT_TRUE(producer.has_value());
    if (producer) orch = engine.Spawn(*producer, "orchestrator", "files");
  }

  static std::string TenantAddress(const std::string& tenant) {
    return "orchestrator/files/orchestrator/orchestrator:files:" + tenant;
  }

  // Lists `names` and runs one monitor cycle.
  void Cycle(std::vector<std::string> names) {
    source->Set(std::move(names));
    EXPECT_TRUE(monitor->inner->Process().has_value());
  }
  bool WaitForConsumers(std::size_t n) {
    return board.WaitUntil([&] { return board.started.size() == n; });
  }
  actor::CountAliveResponse Count(const actor::Pid& pid) {
    auto answer = engine.Request(pid, actor::CountAlive{}, kPatience);
    EXPECT_TRUE(answer.has_value());
    return answer ? std::any_cast<actor::CountAliveResponse>(*answer) : actor::CountAliveResponse{};
  }
  // The SetProcessors that the tenant's current consumer has received, once everything sent
  // through the tenant orchestrator and the tenant's orchestrator so far has arrived.
  std::vector<std::uint16_t> ConsumerAmounts(const std::string& tenant) {
    (void)Count(orch);
    (void)Count(actor::Pid{TenantAddress(tenant)});
    const std::string consumer = board.LatestUnder(TenantAddress(tenant));
    EXPECT_TRUE(engine.Request(actor::Pid{consumer}, actor::Ping{}, kPatience).has_value()) << tenant;
    return board.AmountsOf(consumer);
  }
  int Produced(const std::string& tenant) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(produced.begin(), produced.end(), tenant));
  }

  std::shared_ptr<LogBook> book = std::make_shared<LogBook>();
  std::shared_ptr<ListSource> source = std::make_shared<ListSource>();
  std::shared_ptr<WatchedMonitor> monitor = std::make_shared<WatchedMonitor>(
      std::make_shared<tenants::TenantMonitor>(tenants::MonitorConfig{.ScanInterval = 1h}, source,
                                               log::Logger()));
  Board board;
  std::mutex mu;
  std::vector<std::string> produced;
  actor::Engine engine;
  actor::Pid orch;
};

TEST(TenantOrchestratorTest, RefusesOptionsWithoutChildProducerOrMonitor) {
  auto monitor = std::make_shared<tenants::TenantMonitor>(tenants::MonitorConfig{},
                                                          std::make_shared<ListSource>(), log::Logger());
  TenantOrchestratorOptions options;
  options.GroupId = "g";
  options.ChildProducer = [](log::Logger, const std::string&) { return actor::Producer(); };
  options.TenantsMonitor = monitor;
  HX_EXPECT_OK(NewTenantOrchestrator({}, options));
  auto without_producer = options;
  without_producer.ChildProducer = nullptr;
  EXPECT_THAT(NewTenantOrchestrator({}, without_producer),
              hx::testing::ErrorText("invalid options provided"));
  auto without_monitor = options;
  without_monitor.TenantsMonitor = nullptr;
  EXPECT_THAT(NewTenantOrchestrator({}, without_monitor),
              hx::testing::ErrorText("invalid options provided"));
}

TEST(TenantOrchestratorTest, CountsNothingWithoutTenants) {
  TenantFixture f({});
  auto count = f.Count(f.orch);
  EXPECT_EQ(count.Connections, 0);
  EXPECT_EQ(count.Amount, 0);
  EXPECT_TRUE(f.book->Has("Tenant Orchestrator actor started", "group-id", "files:global-dedicated"));
}

TEST(TenantOrchestratorTest, KnownTenantsEachGetAnOrchestratorWithTheAmountPerTenant) {
  TenantFixture f({"alpha", "beta", "gamma"}, 4);
  ASSERT_TRUE(f.WaitForConsumers(3));
  auto count = f.Count(f.orch);
  EXPECT_EQ(count.Connections, 3);
  EXPECT_EQ(count.Amount, 12);
  for (const std::string tenant : {"alpha", "beta", "gamma"}) {
    SCOPED_TRACE(tenant);
    auto tenant_count = f.Count(actor::Pid{TenantFixture::TenantAddress(tenant)});
    EXPECT_EQ(tenant_count.Connections, 1);
    EXPECT_EQ(tenant_count.Amount, 4);
    // The consumer starts at the group's amount and is then set to the amount per tenant.
    EXPECT_EQ(f.ConsumerAmounts(tenant), (std::vector<std::uint16_t>{1, 4}));
  }
}

TEST(TenantOrchestratorTest, ScalingReachesEveryTenantAndLaterOnes) {
  TenantFixture f({"alpha", "beta"}, 4);
  ASSERT_TRUE(f.WaitForConsumers(2));
  f.engine.Send(f.orch, actor::SpawnChild{4});
  for (const std::string tenant : {"alpha", "beta"})
    EXPECT_EQ(f.ConsumerAmounts(tenant), (std::vector<std::uint16_t>{1, 4, 8})) << tenant;
  EXPECT_TRUE(f.book->Has("Scaling message processors per tenant", "to", "8"));

  f.Cycle({"alpha", "beta", "delta"});
  ASSERT_TRUE(f.WaitForConsumers(3));
  EXPECT_EQ(f.ConsumerAmounts("delta"), (std::vector<std::uint16_t>{1, 8}));
  auto count = f.Count(f.orch);
  EXPECT_EQ(count.Connections, 3);
  EXPECT_EQ(count.Amount, 24);

  struct Case {
    std::any message;
    std::uint16_t want;
  };
  for (const auto& c : {Case{actor::KillChild{5}, 3}, Case{actor::KillChild{3}, 1},
                        Case{actor::SetProcessors{0}, 1}, Case{actor::SetProcessors{65}, 64},
                        Case{actor::SpawnChild{65535}, 64}}) {
    f.engine.Send(f.orch, c.message);
    EXPECT_EQ(f.Count(f.orch).Amount, 3 * c.want);
    EXPECT_EQ(f.ConsumerAmounts("beta").back(), c.want);
  }
}

TEST(TenantOrchestratorTest, ATenantDiscoveredTwiceGetsOneChild) {
  TenantFixture f({"alpha", "beta"});
  ASSERT_TRUE(f.WaitForConsumers(2));
  std::string id;
  {
    std::lock_guard lock(f.monitor->mu);
    ASSERT_EQ(f.monitor->subscribed.size(), 1u);
    id = f.monitor->subscribed[0];
  }
  EXPECT_EQ(id.size(), 36u);
  // Subscribing again under the same id replays every known tenant into the same queue.
  (void)f.monitor->inner->Subscribe(id);
  f.Cycle({"alpha", "beta", "omega"});
  ASSERT_TRUE(f.WaitForConsumers(3));  // omega comes after the replayed tenants
  EXPECT_EQ(f.Count(f.orch).Connections, 3);
  EXPECT_EQ(f.Produced("alpha"), 1);
  EXPECT_EQ(f.Produced("beta"), 1);
  EXPECT_EQ(f.book->CountOf("Received TenantDiscovered message, spawning new tenant orchestrator"), 5);
}

TEST(TenantOrchestratorTest, RemovedTenantIsStoppedWithItsConsumer) {
  TenantFixture f({"alpha", "beta"});
  ASSERT_TRUE(f.WaitForConsumers(2));
  const std::string beta_consumer = f.board.LatestUnder(TenantFixture::TenantAddress("beta"));
  f.Cycle({"alpha"});
  ASSERT_TRUE(f.book->WaitFor("Received TenantRemoved message, poisoning tenant orchestrator"));
  auto count = f.Count(f.orch);  // answered after the removal has finished
  EXPECT_EQ(count.Connections, 1);
  EXPECT_EQ(f.board.StoppedSnapshot(), std::vector<std::string>{beta_consumer});
  EXPECT_FALSE(f.engine.Alive(actor::Pid{TenantFixture::TenantAddress("beta")}));

  // A tenant that comes back gets a new orchestrator.
  f.Cycle({"alpha", "beta"});
  ASSERT_TRUE(f.WaitForConsumers(3));
  EXPECT_EQ(f.Count(f.orch).Connections, 2);
  EXPECT_EQ(f.Produced("beta"), 2);
}

TEST(TenantOrchestratorTest, RestartIsForwardedToEveryTenant) {
  TenantFixture f({"alpha", "beta"});
  ASSERT_TRUE(f.WaitForConsumers(2));
  const auto before = f.board.StartedSnapshot();
  f.engine.Send(f.orch, actor::RestartChildren{});
  ASSERT_TRUE(f.WaitForConsumers(4));
  EXPECT_EQ(f.Count(f.orch).Connections, 2);
  std::set<std::string> stopped;
  for (const auto& s : f.board.StoppedSnapshot()) stopped.insert(s);
  EXPECT_EQ(stopped, (std::set<std::string>(before.begin(), before.end())));
  for (const std::string tenant : {"alpha", "beta"}) {
    EXPECT_EQ(f.ConsumerAmounts(tenant), (std::vector<std::uint16_t>{4})) << tenant;
  }
}

TEST(TenantOrchestratorTest, StoppingEndsTheMonitorTaskAndTheSubscription) {
  TenantFixture f({"alpha"});
  ASSERT_TRUE(f.WaitForConsumers(1));
  f.engine.Poison(f.orch).wait();
  EXPECT_EQ(f.book->CountOf("Exiting monitorTenants due to context"), 1);
  EXPECT_EQ(f.book->CountOf("Tenant Orchestrator actor stopped"), 1);
  std::shared_ptr<tenants::ActionQueue> queue;
  {
    std::lock_guard lock(f.monitor->mu);
    EXPECT_EQ(f.monitor->unsubscribed, f.monitor->subscribed);
    queue = f.monitor->queues.at(0);
  }
  EXPECT_TRUE(queue->Closed());
  EXPECT_EQ(f.board.StoppedSnapshot().size(), 1u);  // the tenant's consumer went with it

  f.Cycle({"alpha", "late"});  // reaches nobody
  EXPECT_EQ(f.Produced("late"), 0);
  EXPECT_EQ(queue->Size(), 0u);
}

TEST(TenantOrchestratorTest, MonitorTaskEndsWhenTheMonitorShutsDown) {
  TenantFixture f({});
  std::stop_source run;
  f.monitor->Start(run.get_token());
  run.request_stop();
  ASSERT_TRUE(f.book->WaitFor("Tenant channel closed, exiting monitorTenants"));
  f.engine.Poison(f.orch).wait();
  EXPECT_EQ(f.book->CountOf("Exiting monitorTenants due to context"), 0);
}

}  // namespace
}  // namespace hx::orchestrator::orchestrators
