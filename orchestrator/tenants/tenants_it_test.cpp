#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "orchestrator/tenants/http_client.h"
#include "orchestrator/tenants/tenants.h"
#include "pkg/testenv/testenv.h"

namespace hx::orchestrator::tenants {
namespace {

TEST(RabbitMQSourceIT, ListsTenantVHostsAndReportsBadCredentials) {
  HX_REQUIRE_SERVER(api, "HX_TEST_RABBIT_HTTP");
  auto creds = http::SplitUserInfo(api);
  std::string tenant = testenv::UniqueName("it-tenant");
  std::string vhost_url =
      creds.rest + "/api/vhosts/" + http::EscapePathSegment(GetVHostFromTenant(tenant));
  auto made = http::Do({.method = "PUT", .url = vhost_url, .user = creds.user,
                        .password = creds.password, .body = {}, .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_LT(made->status, 300);

  RabbitMQSource source(creds.rest, creds.user, creds.password);
  auto list = source.ListTenants();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  bool found = false;
  for (const auto& t : *list) found |= t.Name == tenant;
  EXPECT_TRUE(found);

  RabbitMQSource wrong(creds.rest, creds.user, "not-the-password");
  auto denied = wrong.ListTenants();
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "vhost list request failed with status: 401 Unauthorized");

  (void)http::Do({.method = "DELETE", .url = vhost_url, .user = creds.user,
                  .password = creds.password, .body = {}, .timeout = std::chrono::seconds(5)});
}

// The monitor over the broker's listing: a new tenant vhost is announced once, its deletion once.
TEST(TenantMonitorIT, AnnouncesATenantVHostAndItsRemoval) {
  HX_REQUIRE_SERVER(api, "HX_TEST_RABBIT_HTTP");
  auto creds = http::SplitUserInfo(api);
  const std::string tenant = testenv::UniqueName("it-monitor");
  const std::string vhost_url =
      creds.rest + "/api/vhosts/" + http::EscapePathSegment(GetVHostFromTenant(tenant));
  auto call = [&](const char* method) {
    auto r = http::Do({.method = method, .url = vhost_url, .user = creds.user,
                       .password = creds.password, .body = {}, .timeout = std::chrono::seconds(10)});
    return r ? r->status : 0L;
  };
  struct Cleanup {
    std::function<long(const char*)> call;
    ~Cleanup() { call("DELETE"); }
  } cleanup{call};
  TenantMonitor monitor({}, std::make_shared<RabbitMQSource>(creds.rest, creds.user, creds.password),
                        log::Logger());
  ASSERT_TRUE(monitor.Process());
  // Other tests make and delete vhosts at the same time: the queue is read all along, and only
  // this test's tenant is looked at.
  auto q = monitor.Subscribe("it");
  std::vector<std::string> mine;
  std::thread reader([&] {
    ActionPtr a;
    while (q->Recv(a, {}) == ChanStatus::kOk)
      if (a->Tenant == tenant) mine.push_back(std::string(ToString(a->Type)));
  });
  ASSERT_LT(call("PUT"), 300);
  EXPECT_TRUE(monitor.Process());
  EXPECT_TRUE(monitor.Process());
  ASSERT_LT(call("DELETE"), 300);
  EXPECT_TRUE(monitor.Process());
  monitor.Unsubscribe("it");
  reader.join();
  EXPECT_EQ(mine, (std::vector<std::string>{"discovered", "removed"}));
}

}  // namespace
}  // namespace hx::orchestrator::tenants
