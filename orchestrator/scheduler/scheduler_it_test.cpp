// The scheduler with the broker's publisher: due records go back to their queue in their
// tenant's virtual host; records that cannot be published stay in the file.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "orchestrator/scheduler/scheduler.h"
#include "pkg/testenv/broker.h"

namespace hx::orchestrator::scheduler {
namespace {

using namespace std::chrono_literals;

class SchedulerBrokerIT : public testenv::BrokerTest {
 protected:
  SchedulerBrokerIT() : BrokerTest("it-sched") {}
  void Prepare() override {
    ASSERT_EQ(vhost_, tenants::GetVHostFromTenant(tenant_));
    ASSERT_TRUE(broker_->MakeQueue(vhost_, "jobs"));
    dir_ = std::filesystem::temp_directory_path() / testenv::UniqueName("hx-sched-it");
    // One attempt per connection: a vhost that does not exist fails at once.
    const rabbitmq::ManagementApi api{broker_->api_url(), broker_->user(), broker_->password()};
    auto manager = std::make_shared<rabbitmq::AmqpManager>(broker_->amqp(), api,
                                                           rabbitmq::ReconnectPolicy{10ms, 10ms, 1});
    manager_ = manager;
    auto s = Scheduler::New(log::Logger(sink_), std::make_shared<rabbitmq::Publisher>(manager),
                            dir_.string(), 1h);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    s_ = std::move(*s);
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
    if (manager_) (void)manager_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  nlohmann::json Take(int count) { return broker_->Take(vhost_, "jobs", count); }
  static std::chrono::system_clock::time_point Ago(std::chrono::seconds s) {
    return std::chrono::system_clock::now() - s;
  }

  std::filesystem::path dir_;
  std::shared_ptr<rabbitmq::AmqpManager> manager_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::unique_ptr<Scheduler> s_;
};

TEST_F(SchedulerBrokerIT, DueRecordsArePublishedAndUnpublishableOnesStay) {
  const std::string missing = tenant_ + "-missing";  // no such virtual host
  ASSERT_TRUE(s_->Schedule({"jobs", tenant_, "m-1", "trace-1", "orders", "payload-1"}, Ago(5s)));
  ASSERT_TRUE(s_->Schedule({"jobs", tenant_, "m-2", "", "orders", std::nullopt}, Ago(4s)));
  ASSERT_TRUE(s_->Schedule({"jobs", missing, "m-3", "trace-3", "orders", "lost?"}, Ago(3s)));
  ASSERT_TRUE(s_->Schedule({"jobs", tenant_, "m-4", "", "orders", "later"}, Ago(-1h)));

  // A run whose context has ended publishes nothing and keeps every record.
  std::stop_source ended;
  ended.request_stop();
  ASSERT_TRUE(s_->Cycle(ended.get_token()));
  EXPECT_TRUE(Take(5).empty());

  ASSERT_TRUE(s_->Cycle({}));
  auto got = Take(5);
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["payload"], "payload-1");
  EXPECT_EQ(got[0]["properties"]["message_id"], "m-1");
  EXPECT_EQ(got[1]["payload"], "");  // no payload: an empty data section
  EXPECT_EQ(got[1]["properties"]["message_id"], "m-2");
  EXPECT_TRUE(sink_->Has("Failed to publish scheduled message, will retry next cycle",
                         "message-id", "m-3"));

  // Published records are gone; the one that failed is tried again.
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_TRUE(Take(5).empty());
  EXPECT_EQ(sink_->CountOf("Scheduled message published"), 2);
  EXPECT_EQ(sink_->CountOf("Failed to publish scheduled message, will retry next cycle"), 5);
}

}  // namespace
}  // namespace hx::orchestrator::scheduler
