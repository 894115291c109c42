#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hx::orchestrator::tenants
