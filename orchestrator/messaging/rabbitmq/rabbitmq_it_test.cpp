/*
 * Runs the messaging classes against a real RabbitMQ broker: what a Publisher sends is read back
 * through a Consumer, a RabbitMultiConsumer, a bare Receiver or the management API. The fixture
 * prepares the virtual host, queues and dead-letter exchange and gives the tests one AmqpManager;
 * two tests build a second manager because they need another reconnection policy. Failures are
 * provoked by deleting the virtual host, naming things that do not exist or closing the manager.
 * The tests of the multi-consumer get their tenant from a small stub monitor and follow its
 * progress by log messages held in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "orchestrator/logger/logger.h"
#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "pkg/testenv/broker.h"

namespace hx::orchestrator::rabbitmq {
namespace {

// A virtual host of its own with a work queue and a dead-letter exchange bound to a queue,
// made through the management API and deleted afterwards.
class BrokerIT : public testenv::BrokerTest {
 protected:
  BrokerIT() : BrokerTest("it-rmq") {}
  // The order matters: a binding needs its exchange and its queue to exist already. The binding
  // key "orders" is the topic that the first test dead-letters with, since a dead-lettered copy is
  // routed by its topic.
  void Prepare() override {
    // Publisher and NewQueue take a tenant, while Connect and Consumer::New take a virtual host.
    // The tests mix both, so the two names must lead to the same place.
    ASSERT_EQ(vhost_, tenants::GetVHostFromTenant(tenant_));
    api_ = {broker_->api_url(), broker_->user(), broker_->password()};
    MakeQueue("jobs");
    MakeQueue("dead");
    ASSERT_TRUE(broker_->MakeExchange(vhost_, "dlx"));
    ASSERT_TRUE(broker_->Bind(vhost_, "dlx", "dead", "orders"));
    manager_ = std::make_shared<AmqpManager>(broker_->amqp(), api_);
  }
  // A failed assertion in Prepare returns before manager_ is made, hence the null check. A test
  // may have closed the manager itself, so the result of this Close is not examined.
  void TearDown() override {
    if (manager_) (void)manager_->Close();
  }

  std::string V() const { return testenv::Broker::Escape(vhost_); }
  // A virtual host where the test user may do everything; deleted at the end.
  void MakeVHost(const std::string& vhost) { ASSERT_TRUE(broker_->MakeVHost(vhost)); }
  // `args` is the JSON object of queue arguments; the default "{}" makes a plain queue.
  void MakeQueue(const std::string& q, const std::string& args = "{}") {
    MakeQueueIn(vhost_, q, args);
  }
  void MakeQueueIn(const std::string& vhost, const std::string& q,
                   const std::string& args = "{}") {
    ASSERT_TRUE(broker_->MakeQueue(vhost, q, args));
  }
  // The result is compared with 300 as an HTTP status: anything below it counts as success.
  long Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return broker_->Api(method, path, body);
  }
  // Takes the messages of a queue through the management API.
  nlohmann::json Get(const std::string& q, int count) { return GetIn(vhost_, q, count); }
  // Reading takes the messages off the queue, so a later check on the same queue sees just what
  // arrived since.
  nlohmann::json GetIn(const std::string& vhost, const std::string& q, int count) {
    return broker_->Take(vhost, q, count);
  }
  // Publishes through the default exchange, which routes by queue name, so the queue must exist
  // first. The message carries no properties, hence no id. Both arguments are pasted into the JSON
  // body as they are and must not contain quotes, backslashes or control characters.
  void PublishRaw(const std::string& q, const std::string& payload) {
    ASSERT_LT(Api("POST", "/api/exchanges/" + V() + "/amq.default/publish",
                  R"({"properties":{},"routing_key":")" + q + R"(","payload":")" + payload +
                      R"(","payload_encoding":"string"})"),
              300);
  }

  // Kept for tests that build another AmqpManager with a different ReconnectPolicy, which is fixed
  // at construction.
  ManagementApi api_;
  std::shared_ptr<AmqpManager> manager_;
};

TEST_F(BrokerIT, PublishConsumeSettleAndDeadLetter) {
  auto conn = manager_->Connect({}, vhost_);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->Generation(), BrokerGeneration::kLegacy);  // the 3.10 broker here
  (*conn)->Close();

  Publisher publisher(manager_);
  // The fields are, in order: queue, tenant, id, trace, topic and payload, as the getters checked
  // below show.
  messaging::ScheduledMessage sm{"jobs", tenant_, "m-1", "trace-1", "orders", "payload-1"};
  ASSERT_TRUE(publisher.Publish({}, sm).has_value());
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "m-2", "", "", std::nullopt}).has_value());
  // Both messages went to the same tenant and queue, so the second reused the first one's sender.
  EXPECT_EQ(publisher.Cached(), 1u);

  auto consumer = Consumer::New({}, *manager_, vhost_, "jobs", {WithDLQ("dlx"), WithPrefetch(5)});
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  auto d1 = (*consumer)->Consume({});
  ASSERT_TRUE(d1.has_value()) << d1.error().message();
  EXPECT_EQ((*d1)->Id(), "m-1");
  EXPECT_EQ((*d1)->Tenant(), tenant_);
  EXPECT_EQ((*d1)->Queue(), "jobs");
  EXPECT_EQ((*d1)->Topic(), "orders");
  EXPECT_EQ((*d1)->Trace(), "trace-1");
  EXPECT_EQ((*d1)->Data(), "payload-1");
  EXPECT_FALSE((*d1)->NotBefore().has_value());
  // The copy goes out before the original is accepted: if copying failed, the test would stop with
  // "m-1" not yet acknowledged. The reason text has a line break and outer blanks on purpose, to
  // show that such text does not make the publication fail.
  ASSERT_TRUE((*d1)->SendToDLQ({"processing-failed", "line one\n  line two  "}).has_value());
  ASSERT_TRUE((*d1)->Ack().has_value());

  auto d2 = (*consumer)->Consume({});
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ((*d2)->Id(), "m-2");
  EXPECT_EQ((*d2)->Topic(), "");
  // A missing payload arrives as an empty string, not as an absent one: the fallback "?" would
  // make the comparison fail if Data() were nullopt.
  EXPECT_EQ((*d2)->Data().value_or("?"), "");
  ASSERT_TRUE((*d2)->Nack().has_value());  // released: delivered again
  auto again = (*consumer)->Consume({});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Id(), "m-2");
  // "jobs" has no dead-letter arguments of its own, so the broker drops a rejected message; this
  // is why "dead" holds one message at the end and not two.
  ASSERT_TRUE((*again)->Discard().has_value());

  // A message without an id gets a fresh time-ordered one.
  PublishRaw("jobs", "raw");
  auto d3 = (*consumer)->Consume({});
  ASSERT_TRUE(d3.has_value());
  // 45 is the 9 characters of "urn:uuid:" plus the 36 of a UUID. The version digit stands at index
  // 14 of the UUID, so at 9 + 14 = 23 here, and '7' marks the time-ordered version.
  EXPECT_EQ((*d3)->Id().size(), 45u);
  EXPECT_TRUE((*d3)->Id().starts_with("urn:uuid:"));
  EXPECT_EQ((*d3)->Id()[23], '7');
  // "m-2" carried an empty topic and kept it; this message carried none at all, and then Topic()
  // must still give something.
  EXPECT_FALSE((*d3)->Topic().empty());
  ASSERT_TRUE((*d3)->Ack().has_value());
  (*consumer)->Close();
  // Closing is final: Consume replaces a connection that was given up, but must not open a new one
  // for a closed consumer.
  EXPECT_FALSE((*consumer)->Consume({}).has_value());

  auto dead = Get("dead", 5);
  ASSERT_EQ(dead.size(), 1u) << dead.dump();
  EXPECT_EQ(dead[0]["payload"], "payload-1");
  EXPECT_EQ(dead[0]["routing_key"], "orders");
  // The consumer is closed by now, so a message it had left unsettled would be back in the queue
  // and show up here.
  EXPECT_EQ(Get("jobs", 5).size(), 0u);
  publisher.Close();
  EXPECT_EQ(publisher.Cached(), 0u);
}

TEST_F(BrokerIT, FailuresAreReturned) {
  auto missing = Consumer::New({}, *manager_, vhost_ + "-missing", "jobs");
  EXPECT_FALSE(missing.has_value());
  auto no_queue = Consumer::New({}, *manager_, vhost_, "no-such-queue");
  EXPECT_FALSE(no_queue.has_value());
  const std::string& amqp = broker_->amqp();
  // Keeps the scheme and everything after the '@' and swaps the credentials, so
  // user:password@host:port becomes guest:wrong@host:port. It cuts at the first '@', so the
  // password in the broker's address must not contain one unescaped.
  AmqpManager wrong(amqp.substr(0, amqp.find("://") + 3) + "guest:wrong@" +
                    amqp.substr(amqp.find('@') + 1));
  auto denied = wrong.Connect({}, vhost_);
  ASSERT_FALSE(denied.has_value());
  // The password must not appear in the error text. It is also an ordinary word, so an error
  // message that says "wrong" for another reason would fail here too.
  EXPECT_EQ(denied.error().message().find("wrong"), std::string::npos);
  ASSERT_TRUE(manager_->Close().has_value());
  EXPECT_FALSE(manager_->Connect({}, vhost_).has_value());
}

TEST_F(BrokerIT, QueueInfoAndPurge) {
  // Purge returns a bare status; the number of messages it removed appears only in its log entry.
  // The default logger is therefore replaced by one that the test can read, and put back further
  // down.
  auto sink = std::make_shared<log::MemorySink>();
  auto previous = log::Default();
  log::SetDefault(log::Logger(sink));
  // A queue with a single active consumer is what QueueInfo reports as IsSerial; "jobs", made
  // without the argument, is the counterexample.
  MakeQueue("serial", R"({"x-single-active-consumer":true})");
  auto q = NewQueue(tenant_, "serial", manager_);
  auto info = q->Info({});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(info->IsSerial);
  EXPECT_EQ(info->Type, "classic");
  EXPECT_EQ(info->Host, vhost_);
  EXPECT_EQ(info->Name, "serial");
  auto jobs = NewQueue(tenant_, "jobs", manager_)->Info({});
  ASSERT_TRUE(jobs.has_value());
  EXPECT_FALSE(jobs->IsSerial);

  // An empty queue purges to nothing.
  ASSERT_TRUE(NewQueue(tenant_, "jobs", manager_)->Purge({}).has_value());
  EXPECT_TRUE(sink->Has("Purged queue", "amount", "0"));
  EXPECT_TRUE(sink->Has("Purged queue", "queue", "jobs"));

  // The broker's statistics follow a publication within seconds; the purge reports them.
  PublishRaw("serial", "x");
  PublishRaw("serial", "y");
  // Waits up to about 10 s (100 rounds of 100 ms) for the count to reach 2. Running out of rounds
  // is no failure by itself; the check of the logged amount then decides.
  for (int i = 0; i < 100; ++i) {
    auto now = q->Info({});
    ASSERT_TRUE(now.has_value());
    if (now->MessageCount == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(q->Purge({}).has_value());
  EXPECT_TRUE(sink->Has("Purged queue", "amount", "2"));
  EXPECT_EQ(Get("serial", 5).size(), 0u);
  log::SetDefault(previous);

  auto none = NewQueue(tenant_, "absent", manager_)->Info({});
  ASSERT_FALSE(none.has_value());
  // The context comes first and the cause follows after a line break. Wrapping must keep the cause
  // recognisable, so that callers can still test for kNotFound.
  EXPECT_TRUE(none.error().message().starts_with("failed to get load queue info\n"))
      << none.error().message();
  EXPECT_TRUE(hx::is(none.error(), hx::kNotFound));
  auto purge_none = NewQueue(tenant_, "absent", manager_)->Purge({});
  ASSERT_FALSE(purge_none.has_value());
  EXPECT_TRUE(purge_none.error().message().starts_with("failed to purge queue\n"));
  // Asked directly, the manager hands on the broker's error without the context that Queue::Info
  // puts before it.
  auto direct = manager_->QueueInfo(vhost_, "absent");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(hx::is(direct.error(), hx::kNotFound));

  // A tenant without a virtual host. This broker opens the connection all the same (a broker of
  // the native generation refuses it: "failed to get RabbitMQ management"), so the question
  // itself fails.
  auto no_vhost = NewQueue(tenant_ + "-missing", "jobs", manager_)->Info({});
  ASSERT_FALSE(no_vhost.has_value());
  EXPECT_TRUE(no_vhost.error().message().starts_with("failed to get load queue info\n") ||
              no_vhost.error().message().starts_with("failed to get RabbitMQ management\n"))
      << no_vhost.error().message();
  EXPECT_FALSE(NewQueue(tenant_ + "-missing", "jobs", manager_)->Purge({}).has_value());
}

std::vector<std::string> Payloads(const nlohmann::json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["payload"].get<std::string>());
  return out;
}

TEST_F(BrokerIT, PublisherKeepsOnePublisherPerTenantAndQueue) {
  MakeQueue("other");
  std::string tenant2 = testenv::UniqueName("it-rmq-two");
  std::string vhost2 = tenants::GetVHostFromTenant(tenant2);
  MakeVHost(vhost2);
  MakeQueueIn(vhost2, "jobs");

  Publisher publisher(manager_);
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "a-1", "t", "orders", "A"}).has_value());
  ASSERT_TRUE(publisher.Publish({}, {"other", tenant_, "b-1", "t", "orders", "B"}).has_value());
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant2, "c-1", "t", "orders", "C"}).has_value());
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "a-2", "t", "orders", "A2"}).has_value());
  // Four publications but three distinct pairs of tenant and queue: "a-2" shares the sender of
  // "a-1", while the same queue name under the second tenant needs its own.
  EXPECT_EQ(publisher.Cached(), 3u);
  EXPECT_THAT(Payloads(Get("jobs", 5)), ::testing::ElementsAre("A", "A2"));
  EXPECT_THAT(Payloads(Get("other", 5)), ::testing::ElementsAre("B"));
  EXPECT_THAT(Payloads(GetIn(vhost2, "jobs", 5)), ::testing::ElementsAre("C"));

  // Empty trace and topic still travel as annotations; the message keeps its id.
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "e-1", "", "", std::nullopt}).has_value());
  auto conn = manager_->Connect({}, vhost_);
  ASSERT_TRUE(conn.has_value());
  // Reads with a bare receiver because RabbitMessage::Trace() turns an absent trace into "" and
  // would hide the difference checked here. "A" and "A2" were taken above, so "e-1" is the next
  // message in the queue.
  auto receiver = (*conn)->OpenReceiver({}, QueueAddress((*conn)->Generation(), "jobs"), 1);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  auto in = (*receiver)->Receive({});
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->message_id, "e-1");
  ASSERT_TRUE(in->trace.has_value());
  EXPECT_EQ(*in->trace, "");
  ASSERT_TRUE(in->publisher_topic.has_value());
  EXPECT_EQ(*in->publisher_topic, "");
  EXPECT_EQ(in->not_before.kind, NotBeforeValue::Kind::kAbsent);
  ASSERT_TRUE((*receiver)->Settle(in->tag, Settlement::kAccept).has_value());
  (*receiver)->Close();
  (*conn)->Close();
  publisher.Close();
  EXPECT_EQ(publisher.Cached(), 0u);
}

// (A broker's rejection keeps the publisher: this broker answers an overflowing queue by
// dropping the connection instead, so management_test covers it with the in-process peer.)
TEST_F(BrokerIT, PublisherDropsAFailedPublisher) {
  // No reconnection attempts are allowed, so that a publication on the lost connection comes back
  // as an error instead of waiting for the virtual host to return.
  auto manager =
      std::make_shared<AmqpManager>(broker_->amqp(), api_, ReconnectPolicy{.max_attempts = 0});
  Publisher publisher(manager);
  MakeQueue("other");
  ASSERT_TRUE(publisher.Publish({}, {"other", tenant_, "o-1", "", "", "1"}).has_value());
  // The virtual host goes away under the cached publisher: the send fails and is forgotten.
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "j-1", "", "", "1"}).has_value());
  EXPECT_EQ(publisher.Cached(), 2u);
  ASSERT_LT(Api("DELETE", "/api/vhosts/" + V()), 300);
  auto lost = publisher.Publish({}, {"jobs", tenant_, "j-2", "", "", "2"});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(publisher.Cached(), 1u);  // the other queue's publisher was not used
  // Back again: the next publication connects anew.
  MakeVHost(vhost_);
  MakeQueue("jobs");
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "j-3", "", "", "3"}).has_value());
  // The entry for "other" still counts although its connection went down with the virtual host: an
  // entry is dropped when a publication through it fails, and nothing has been sent there since.
  EXPECT_EQ(publisher.Cached(), 2u);
  // Payload "1" was deleted together with the virtual host and "2" was never accepted, which
  // leaves "3".
  EXPECT_THAT(Payloads(Get("jobs", 5)), ::testing::ElementsAre("3"));
  // A tenant without a virtual host: refused, and nothing is cached.
  EXPECT_FALSE(publisher.Publish({}, {"jobs", tenant_ + "-missing", "x-1", "", "", "1"}).has_value());
  EXPECT_EQ(publisher.Cached(), 2u);
  publisher.Close();
  (void)manager->Close();
}

// Stands in for the tenant monitor: subscribing announces one tenant as discovered, and no removal
// ever follows, so the multi-consumer has no reason to stop retrying that tenant. The action is
// put in the queue before Subscribe returns and is thus waiting at the subscriber's first read.
// Unsubscribe closes the queue.
class OneTenantMonitor : public tenants::Monitor {
 public:
  explicit OneTenantMonitor(std::string tenant) : tenant_(std::move(tenant)) {}
  void Start(std::stop_token) override {}
  std::shared_ptr<tenants::ActionQueue> Subscribe(const std::string&) override {
    queue_->Put(std::make_shared<tenants::Action>(
                    tenants::Action{tenant_, tenants::ActionType::kDiscovered}),
                {});
    return queue_;
  }
  void Unsubscribe(const std::string&) override { queue_->Close(); }
  std::string tenant_;
  std::shared_ptr<tenants::ActionQueue> queue_ = std::make_shared<tenants::ActionQueue>(10);
};

TEST_F(BrokerIT, MultiConsumerRetriesATenantThatFailed) {
  // The queue does not exist yet: the first attempt fails and is tried again later.
  MultiConsumerOptions o;
  o.Manager = manager_;
  o.Queue = "late";
  o.TenantsMonitor = std::make_shared<OneTenantMonitor>(tenant_);
  // Shortens the default first wait of one second; later waits double from here.
  o.RetryFirst = std::chrono::milliseconds(100);
  auto sink = std::make_shared<log::MemorySink>();
  o.Logger = log::Logger(sink);
  std::stop_source stop;
  auto mc = NewMultiConsumer(stop.get_token(), &o);
  ASSERT_TRUE(mc.has_value());
  // The queue is made only after the first attempt has failed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Without this wait the queue could exist before the first attempt, and the test would pass
  // without any retry. The deadline turns a missing log entry into a failed assertion instead of
  // an endless loop.
  while (sink->CountOf("Failed to include consumer for new tenant") == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(sink->CountOf("Failed to include consumer for new tenant"), 1);
  MakeQueue("late");
  // The tenant may still have no consumer at this moment; the queue keeps the message until a
  // retry attaches one, and Consume blocks until then.
  PublishRaw("late", "hello");
  auto d = (*mc)->Consume({});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ((*d)->Data(), "hello");
  EXPECT_EQ((*d)->Tenant(), tenant_);
  ASSERT_TRUE((*d)->Ack().has_value());
  stop.request_stop();
  (*mc)->Close();
}

// A tenant whose consumer failed in the fan-in (its connection given up while the virtual host
// was away) is included again once the virtual host is back, as long as the monitor has not
// announced its removal.
TEST_F(BrokerIT, MultiConsumerIncludesATenantAgainAfterItsConsumerFailed) {
  using namespace std::chrono_literals;
  // Gives up quickly: two attempts of at most 3 s with delays of at most 400 ms come to 6.8 s,
  // well within the 60 s allowed below. A more patient policy might reconnect by itself, and the
  // fan-in would never see a failed consumer.
  auto quick = std::make_shared<AmqpManager>(
      broker_->amqp(), api_,
      ReconnectPolicy{.first_delay = 200ms, .max_delay = 400ms, .max_attempts = 2,
                      .attempt_limit = 3000ms, .jitter = 0ms});
  MultiConsumerOptions o;
  o.Manager = quick;
  o.Queue = "jobs";
  o.TenantsMonitor = std::make_shared<OneTenantMonitor>(tenant_);
  // The waits between attempts are 100, 200 and then 400 ms, so the tenant is soon included again
  // after its virtual host returns.
  o.RetryFirst = 100ms;
  o.RetryMax = 400ms;
  auto sink = std::make_shared<log::MemorySink>();
  o.Logger = log::Logger(sink);
  std::stop_source stop;
  auto mc = NewMultiConsumer(stop.get_token(), &o);
  ASSERT_TRUE(mc.has_value());
  // An ASSERT inside a lambda leaves just the lambda, so the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  auto take = [&](const std::string& payload) {
    PublishRaw("jobs", payload);
    auto d = (*mc)->Consume({});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ((*d)->Data(), payload);
    ASSERT_TRUE((*d)->Ack().has_value());
  };
  // Proves that the tenant's consumer works first; what is logged later then concerns a running
  // consumer that failed, not a first inclusion.
  ASSERT_NO_FATAL_FAILURE(take("before"));

  ASSERT_LT(Api("DELETE", "/api/vhosts/" + V()), 300);
  // One deadline shared by both waits: time spent on the first is no longer available to the
  // second.
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto logged = [&](const char* what) {
    while (sink->CountOf(what) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return sink->CountOf(what) > 0;
  };
  ASSERT_TRUE(logged("Consumer of tenant failed, including it again"));
  ASSERT_TRUE(logged("Failed to include consumer for new tenant"));  // the host is still away
  // Deleting the virtual host removed its queues too, so both are made again. An attempt that
  // falls between the two steps fails and is simply repeated.
  MakeVHost(vhost_);
  MakeQueue("jobs");
  ASSERT_NO_FATAL_FAILURE(take("after"));
  // The failed consumer has left the fan-in and its replacement is counted once; 2 would mean that
  // the old one was still there.
  EXPECT_EQ((*mc)->Count(), 1);
  stop.request_stop();
  (*mc)->Close();
  (void)quick->Close();
}

}  // namespace
}  // namespace hx::orchestrator::rabbitmq
