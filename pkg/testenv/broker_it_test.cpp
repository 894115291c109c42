/*
 * Runs Broker and BrokerTest against a real broker. The first test takes a virtual host through
 * its whole life, from creation to deletion; the second checks what the fixture has ready when
 * Prepare runs.
 */
#include "pkg/testenv/broker.h"

#include <gtest/gtest.h>

namespace hx::testenv {
namespace {

TEST(BrokerFixtureIt, MakesAVirtualHostWithQueuesAndDeletesIt) {
  std::unique_ptr<Broker> broker;
  HX_REQUIRE_BROKER(broker);
  EXPECT_EQ(broker->api_url().find('@'), std::string::npos);
  EXPECT_FALSE(broker->user().empty());
  const std::string vhost = UniqueName("hx-fixture-it/a b");  // escaped in every path
  ASSERT_TRUE(broker->MakeVHost(vhost));
  ASSERT_TRUE(broker->MakeVHost(vhost));  // again: no harm
  ASSERT_TRUE(broker->MakeQueue(vhost, "jobs"));
  ASSERT_TRUE(broker->MakeQueue(vhost, "dead", R"({"x-queue-mode":"default"})"));
  ASSERT_TRUE(broker->MakeExchange(vhost, "dlx"));
  ASSERT_TRUE(broker->Bind(vhost, "dlx", "dead", "orders"));
  EXPECT_FALSE(broker->MakeQueue(vhost + "-missing", "jobs"));

  ASSERT_LT(broker->Api("POST", "/api/exchanges/" + Broker::Escape(vhost) + "/dlx/publish",
                        R"({"properties":{},"routing_key":"orders","payload":"p-1",)"
                        R"("payload_encoding":"string"})"),
            300);
  // The message is put back, so the next call finds it again; that call removes it and the third
  // comes back empty.
  auto kept = broker->Take(vhost, "dead", 5, "ack_requeue_true");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  auto taken = broker->Take(vhost, "dead", 5);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["payload"], "p-1");
  EXPECT_TRUE(broker->Take(vhost, "dead", 5).empty());
  // A missing queue brings an error answer, which Take also turns into an empty array.
  EXPECT_TRUE(broker->Take(vhost, "no-such-queue", 5).empty());

  // A second Broker can still ask about the host once the first is gone; it made none itself, so
  // it deletes none.
  auto other = Broker::FromEnvironment();
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Api("GET", "/api/vhosts/" + Broker::Escape(vhost)), 200);
  broker.reset();
  EXPECT_EQ((*other)->Api("GET", "/api/vhosts/" + Broker::Escape(vhost)), 404);
}

class TenantFixtureIt : public BrokerTest {
 protected:
  TenantFixtureIt() : BrokerTest("it-fixture") {}
  void Prepare() override { prepared_ = broker_->MakeQueue(vhost_, "jobs"); }
  // Stays false if Prepare never runs or runs before the virtual host exists.
  bool prepared_ = false;
};

TEST_F(TenantFixtureIt, MakesTheTenantsVirtualHostBeforePrepare) {
  EXPECT_TRUE(prepared_);
  EXPECT_EQ(tenant_.rfind("it-fixture-", 0), 0u) << tenant_;
  EXPECT_EQ(vhost_, "hx-server-" + tenant_);
  EXPECT_EQ(broker_->Api("GET", "/api/queues/" + Broker::Escape(vhost_) + "/jobs"), 200);
}

}  // namespace
}  // namespace hx::testenv
