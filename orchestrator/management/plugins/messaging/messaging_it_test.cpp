// The queue routes against the test broker: a virtual host of its own with a work queue,
// made through the management API and deleted afterwards.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "orchestrator/management/plugins/messaging/messaging.h"
#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "pkg/testenv/broker.h"

namespace hx::orchestrator::management::messaging {
namespace {

using namespace std::chrono_literals;
namespace m = orchestrator::messaging;
namespace rmq = orchestrator::rabbitmq;

class MessagingIT : public testenv::BrokerTest {
 protected:
  MessagingIT() : BrokerTest("it-mgmt") {}
  void Prepare() override {
    ASSERT_TRUE(broker_->MakeQueue(vhost_, "jobs", R"({"x-single-active-consumer":true})"));
    manager_ = std::make_shared<rmq::AmqpManager>(
        broker_->amqp(),
        rmq::ManagementApi{broker_->api_url(), broker_->user(), broker_->password()});
    auto plugin = std::make_shared<Messaging>(
        log::Logger(sink_),
        [this](const std::string& tenant, const std::string& queue)
            -> hx::Result<std::shared_ptr<m::Queue>> {
          return std::shared_ptr<m::Queue>(rmq::NewQueue(tenant, queue, manager_));
        },
        [this](std::stop_token stop, const std::string& tenant, const std::string& queue,
               log::Logger logger) -> hx::Result<std::shared_ptr<m::MessageConsumer>> {
          auto c = rmq::Consumer::New(stop, *manager_, "hx-server-" + tenant, queue,
                                      {rmq::WithLogger(logger)});
          if (!c) return std::unexpected(c.error());
          return std::shared_ptr<m::MessageConsumer>(*c);
        });
    auto w = NewWeb({WithHost("127.0.0.1:0"), WithLogger(log::Logger(sink_)), WithPlugin(plugin)});
    ASSERT_TRUE(w.has_value());
    web_ = std::move(*w);
    serving_ = std::thread([this] { (void)web_->Serve(); });
    for (int i = 0; i < 5000 && web_->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    if (web_) {
      web_->Stop();
      serving_.join();
    }
    if (manager_) (void)manager_->Close();
  }

  httplib::Result Get(const std::string& tenant, const std::string& what) {
    httplib::Client c("127.0.0.1", web_->Port());
    c.set_read_timeout(90s);
    return c.Get("/messaging/api/v1/" + tenant + "/queues/jobs/" + what);
  }
  // The queue's figures once the broker's statistics show `messages` ready messages.
  nlohmann::json WaitForMessages(std::uint64_t messages) {
    nlohmann::json info;
    for (int i = 0; i < 300; ++i) {
      auto r = Get(tenant_, "info");
      if (r && r->status == 200) {
        info = nlohmann::json::parse(r->body);
        if (info["message_count"] == messages && info["consumer_count"] == 0) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return info;
  }
  // Takes the ready messages' ids through the management API and puts them back.
  std::vector<std::string> Peek(int count) {
    std::vector<std::string> ids;
    for (const auto& msg : broker_->Take(vhost_, "jobs", count, "ack_requeue_true"))
      ids.push_back(msg["properties"].value("message_id", ""));
    return ids;
  }

  std::shared_ptr<rmq::AmqpManager> manager_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::unique_ptr<Web> web_;
  std::thread serving_;
};

TEST_F(MessagingIT, InfoOfAQueueAndOfAMissingTenant) {
  auto r = Get(tenant_, "info");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["host"], vhost_);
  EXPECT_EQ(j["name"], "jobs");
  EXPECT_EQ(j["is_serial"], true);
  EXPECT_EQ(j["message_count"], 0);

  auto missing = Get(tenant_ + "-none", "info");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "");
  EXPECT_TRUE(sink_->Has("Failed to fetch queue info"));
}

// More messages than the consumer's link credit: released messages come round again before the
// last ones, and the export must list each message once and leave them all in the queue.
TEST_F(MessagingIT, ExportListsEachMessageOnceAndLeavesThemInTheQueue) {
  constexpr int kMessages = 120;
  rmq::Publisher publisher(manager_);
  for (int i = 0; i < kMessages; ++i) {
    m::ScheduledMessage sm{"jobs", tenant_, "m-" + std::to_string(i), "", "orders",
                           "body-" + std::to_string(i)};
    ASSERT_TRUE(publisher.Publish({}, sm).has_value());
  }
  publisher.Close();
  ASSERT_EQ(WaitForMessages(kMessages)["message_count"], kMessages);

  auto r = Get(tenant_, "export");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["name"], "jobs");
  EXPECT_EQ(j["size"], kMessages);
  ASSERT_TRUE(j["items"].is_array());
  const auto& items = j["items"];
  EXPECT_EQ(j["exported"], items.size());
  ASSERT_GE(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "m-0");
  EXPECT_EQ(items[0]["topic"], "orders");
  EXPECT_EQ(items[0]["data"], "body-0");
  std::set<std::string> ids;
  for (const auto& item : items) {
    EXPECT_TRUE(ids.insert(item["id"].get<std::string>()).second) << "listed twice: " << item;
    EXPECT_EQ(item["data"], "body-" + item["id"].get<std::string>().substr(2));
  }
  std::cout << "exported " << items.size() << " of " << kMessages << " messages\n";

  // Every message is still there.
  auto left = Peek(kMessages + 10);
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()).size(),
            static_cast<std::size_t>(kMessages));
}

TEST_F(MessagingIT, ExportRefusesAQueueBeingConsumed) {
  rmq::Publisher publisher(manager_);
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "m-1", "", "t", "x"}).has_value());
  publisher.Close();
  auto consumer = rmq::Consumer::New({}, *manager_, vhost_, "jobs", {});
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  nlohmann::json info;
  for (int i = 0; i < 300; ++i) {
    auto r = Get(tenant_, "info");
    if (r && r->status == 200 && nlohmann::json::parse(r->body)["consumer_count"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  auto r = Get(tenant_, "export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"cannot export a queue that is being consumed"})");
  (*consumer)->Close();
}

}  // namespace
}  // namespace hx::orchestrator::management::messaging
