#include "orchestrator/tenants/tenants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orchestrator/tenants/http_client.h"

namespace hx::orchestrator::tenants {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Names(const std::vector<Tenant>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Name);
  return out;
}

TEST(TenantsTest, VHostNamesAndTenants) {
  EXPECT_EQ(GetVHostFromTenant("acme"), "hx-server-acme");
  EXPECT_EQ(GetVHostFromTenant(""), "hx-server-");
  struct Case {
    const char* json;
    std::vector<std::string> tenants;  // empty with `error`
    bool error = false;
  };
  const Case cases[] = {
      {R"([{"name":"/","messages":3},{"name":"hx-server-acme"},{"name":"hx-server"},)"
       R"({"name":"other"},{"name":"hx-serverx"},{"name":"hx-server-"}])",
       {"acme", "hx-server", "hx-serverx", ""}},
      {R"([{"messages":1},null,{"name":"hx-server-b","messages":null,"extra":{}}])", {"b"}},
      {R"([])", {}},
      {"{not json", {}, true},
      {R"({"name":"hx-server-a"})", {}, true},
      {R"([1])", {}, true},
      {R"([{"name":7}])", {}, true},
      {R"([{"name":"hx-server-a","messages":"3"}])", {}, true},
  };
  for (const auto& c : cases) {
    auto ts = TenantsFromVHostList(c.json);
    if (c.error) {
      ASSERT_FALSE(ts.has_value()) << c.json;
      EXPECT_TRUE(ts.error().message().starts_with("failed to decode vhost list\n")) << c.json;
    } else {
      ASSERT_TRUE(ts.has_value()) << c.json << ": " << ts.error().message();
      EXPECT_EQ(Names(*ts), c.tenants) << c.json;
    }
  }
}

TEST(TenantsTest, UrlHelpers) {
  EXPECT_EQ(*http::JoinUrl("http://h:15672", "/api/vhosts"), "http://h:15672/api/vhosts");
  EXPECT_EQ(*http::JoinUrl("http://h:15672/base/", "/api//vhosts"),
            "http://h:15672/base/api/vhosts");
  EXPECT_FALSE(http::JoinUrl("not a url", "/api").has_value());
  EXPECT_EQ(http::EscapePathSegment("a/b c"), "a%2Fb%20c");
  auto u = http::SplitUserInfo("amqp://us%40er:p%3Ass@host:5672/x");
  EXPECT_EQ(u.user, "us@er");
  EXPECT_EQ(u.password, "p:ss");
  EXPECT_EQ(u.rest, "amqp://host:5672/x");
  EXPECT_EQ(http::SplitUserInfo("amqp://host").user, "");
}

class FakeSource : public Source {
 public:
  hx::Result<std::vector<Tenant>> ListTenants() override {
    std::lock_guard l(mu);
    if (fail) return hx::Fail("down");
    return tenants;
  }
  void Set(std::vector<std::string> names) {
    std::lock_guard l(mu);
    tenants.clear();
    for (auto& n : names) tenants.push_back({n});
  }
  std::mutex mu;
  std::vector<Tenant> tenants;
  bool fail = false;
};

std::vector<std::string> Drain(ActionQueue& q) {
  std::vector<std::string> out;
  while (auto a = q.TryRecv()) out.push_back(std::string(ToString((*a)->Type)) + ":" + (*a)->Tenant);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TenantMonitorTest, AnnouncesChangesOnceAndReplaysKnownTenants) {
  auto source = std::make_shared<FakeSource>();
  TenantMonitor m({}, source, log::Logger());
  auto q = m.Subscribe("s1");
  source->Set({"a", "b"});
  ASSERT_TRUE(m.Process());
  EXPECT_THAT(Drain(*q), ElementsAre("discovered:a", "discovered:b"));
  ASSERT_TRUE(m.Process());
  EXPECT_TRUE(Drain(*q).empty());
  source->fail = true;  // a failed cycle changes nothing
  auto failed = m.Process();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to get tenants list from source: down");
  source->fail = false;
  source->Set({"b"});
  ASSERT_TRUE(m.Process());
  EXPECT_THAT(Drain(*q), ElementsAre("removed:a"));
  source->Set({"a", "b", "c"});
  ASSERT_TRUE(m.Process());
  EXPECT_THAT(Drain(*q), ElementsAre("discovered:a", "discovered:c"));

  auto late = m.Subscribe("s2");
  EXPECT_THAT(Drain(*late), ElementsAre("discovered:a", "discovered:b", "discovered:c"));
  EXPECT_EQ(m.Subscribe("s2"), late);  // same id, same queue, replayed again
  EXPECT_EQ(Drain(*late).size(), 3u);
  m.Unsubscribe("s2");
  EXPECT_TRUE(late->Closed());
  source->Set({});
  ASSERT_TRUE(m.Process());
  EXPECT_EQ(Drain(*q).size(), 3u);
}

TEST(TenantMonitorTest, UnsubscribeDuringABlockedNotificationDoesNotHang) {
  auto source = std::make_shared<FakeSource>();
  TenantMonitor m({}, source, log::Logger());
  auto q = m.Subscribe("slow");  // holds 10 actions, never read
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("t" + std::to_string(i));
  source->Set(many);
  std::thread cycle([&] { (void)m.Process(); });
  while (q->Size() < 10) std::this_thread::yield();
  m.Unsubscribe("slow");
  cycle.join();
  EXPECT_TRUE(q->Closed());
}

// The end of the run ends a notification that waits for a subscriber that does not read.
TEST(TenantMonitorTest, StopEndsANotificationWaitingOnAFullQueue) {
  auto source = std::make_shared<FakeSource>();
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("t" + std::to_string(i));
  source->Set(many);
  TenantMonitor m({.ScanInterval = std::chrono::hours(1)}, source, log::Logger());
  auto q = m.Subscribe("stuck");  // holds 10 actions
  std::stop_source stop;
  m.Start(stop.get_token());
  while (q->Size() < 10) std::this_thread::yield();
  stop.request_stop();
  bool closed = false;
  for (int i = 0; i < 5000 && !closed; ++i) {
    closed = q->Closed();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(closed);
  ActionPtr a;
  while (q->Recv(a, {}) == ChanStatus::kOk) {
  }
}

TEST(TenantMonitorTest, StopClosesQueuesAndLaterSubscriptions) {
  auto source = std::make_shared<FakeSource>();
  source->Set({"a"});
  auto sink = std::make_shared<log::MemorySink>();
  TenantMonitor m({.ScanInterval = std::chrono::hours(1)}, source, log::Logger(sink));
  auto q = m.Subscribe("s");
  std::stop_source stop;
  m.Start(stop.get_token());
  ActionPtr a;
  ASSERT_EQ(q->Recv(a, {}), ChanStatus::kOk);
  EXPECT_EQ(a->Tenant, "a");
  stop.request_stop();
  ASSERT_EQ(q->Recv(a, {}), ChanStatus::kClosed);
  EXPECT_TRUE(m.Subscribe("new")->Closed());
  m.Unsubscribe("new");
  EXPECT_TRUE(sink->Has("Terminating tenant monitor routine due to context"));
  EXPECT_TRUE(sink->Has("Shutting down tenants monitor"));
  EXPECT_TRUE(sink->Has("New tenant discovered", "tenant", "a"));
}

}  // namespace
}  // namespace hx::orchestrator::tenants
