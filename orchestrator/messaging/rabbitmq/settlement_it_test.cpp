// Settlement of received deliveries against the real broker: the credit bounds the deliveries a
// receiver holds unsettled, and a lost connection leaves the unsettled ones to the broker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "pkg/testenv/broker.h"

namespace hx::orchestrator::rabbitmq {
namespace {

using namespace std::chrono_literals;

class SettlementIT : public testenv::BrokerTest {
 protected:
  SettlementIT() : BrokerTest("it-settle") {}
  void Prepare() override {
    ASSERT_TRUE(broker_->MakeQueue(vhost_, "jobs"));
    api_ = {broker_->api_url(), broker_->user(), broker_->password()};
    manager_ = std::make_shared<AmqpManager>(broker_->amqp(), api_);
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
  }

  // Messages "m-0" .. "m-<n-1>" on the queue.
  void Publish(int n) {
    Publisher publisher(manager_);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "m-" + std::to_string(i), "", "", "x"})
                      .has_value());
    publisher.Close();
  }

  hx::Result<std::shared_ptr<Connection>> Open(ReconnectPolicy policy) {
    return OpenConnection({}, broker_->amqp(), vhost_, policy);
  }

  // The next delivery, or none when nothing came within `limit`.
  static std::optional<IncomingMessage> ReceiveWithin(Receiver& r, std::chrono::milliseconds limit) {
    std::stop_source stop;
    std::jthread timer([&](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, done, limit, [] { return false; });
      stop.request_stop();
    });
    auto in = r.Receive(stop.get_token());
    if (!in) return std::nullopt;
    return *in;
  }

  // Closes, through the management API, every client connection to the test's virtual host.
  void KillConnections() {
    const std::string path = "/api/vhosts/" + testenv::Broker::Escape(vhost_) + "/connections";
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::string body;
      ASSERT_LT(broker_->Api("GET", path, "", &body), 300);
      auto list = nlohmann::json::parse(body, nullptr, false);
      int killed = 0;
      if (list.is_array())
        for (const auto& c : list)
          if (broker_->Api("DELETE", "/api/connections/" +
                                         testenv::Broker::Escape(c["name"].get<std::string>())) < 300)
            ++killed;
      if (killed > 0) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the broker lists no connection";
      std::this_thread::sleep_for(100ms);
    }
  }

  ManagementApi api_;
  std::shared_ptr<AmqpManager> manager_;
};

TEST_F(SettlementIT, ReceiverHoldsNoMoreUnsettledDeliveriesThanItsCredit) {
  constexpr int kCredit = 5;
  constexpr int kMessages = 40;
  Publish(kMessages);
  auto conn = Open({});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto receiver = (*conn)->OpenReceiver({}, QueueAddress((*conn)->Generation(), "jobs"), kCredit);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  Receiver& r = **receiver;

  std::vector<IncomingMessage> held;
  for (int i = 0; i < kCredit; ++i) {
    auto in = ReceiveWithin(r, 10s);
    ASSERT_TRUE(in.has_value()) << "delivery " << i;
    held.push_back(*in);
  }
  EXPECT_FALSE(ReceiveWithin(r, 300ms).has_value()) << "more unsettled deliveries than credit";

  // Two settled, of different kinds: exactly two more arrive.
  ASSERT_TRUE(r.Settle(held[0].tag, Settlement::kAccept).has_value());
  ASSERT_TRUE(r.Settle(held[1].tag, Settlement::kReject).has_value());
  held.erase(held.begin(), held.begin() + 2);
  for (int i = 0; i < 2; ++i) {
    auto in = ReceiveWithin(r, 10s);
    ASSERT_TRUE(in.has_value());
    held.push_back(*in);
  }
  EXPECT_FALSE(ReceiveWithin(r, 300ms).has_value()) << "more unsettled deliveries than credit";

  // Settled from many threads at once, the credit keeps bounding what is held.
  std::mutex mu;
  std::set<std::string> accepted{"m-0"};
  int outstanding = static_cast<int>(held.size());
  int most = outstanding;
  int received = kCredit + 2;
  std::vector<std::jthread> settlers;
  auto settle = [&](IncomingMessage in) {
    settlers.emplace_back([&, in] {
      // Counted out before the settlement goes: the credit it returns can bring the next
      // delivery before this thread runs again.
      {
        std::lock_guard lock(mu);
        accepted.insert(*in.message_id);
        --outstanding;
      }
      EXPECT_TRUE(r.Settle(in.tag, Settlement::kAccept).has_value());
    });
  };
  for (auto& in : held) settle(in);
  for (; received < kMessages; ++received) {
    auto in = ReceiveWithin(r, 10s);
    ASSERT_TRUE(in.has_value()) << received << " received";
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++outstanding);
    }
    settle(*in);
  }
  settlers.clear();
  EXPECT_LE(most, kCredit);
  EXPECT_FALSE(ReceiveWithin(r, 300ms).has_value());
  EXPECT_EQ(accepted.size() + 1, static_cast<std::size_t>(kMessages));  // m-1 was rejected
  EXPECT_FALSE(accepted.contains("m-1"));
  r.Close();
  (*conn)->Close();
  EXPECT_EQ(broker_->Take(vhost_, "jobs", 100).size(), 0u);
}

TEST_F(SettlementIT, LostConnectionLeavesUnsettledDeliveriesToTheBroker) {
  constexpr int kCredit = 10;
  constexpr int kMessages = 30;
  Publish(kMessages);
  auto conn = Open({.max_attempts = 0});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto receiver = (*conn)->OpenReceiver({}, QueueAddress((*conn)->Generation(), "jobs"), kCredit);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  Receiver& r = **receiver;

  // Ten in flight; four of them processed and accepted, the others still being processed.
  std::vector<IncomingMessage> in_flight;
  for (int i = 0; i < kCredit; ++i) {
    auto in = ReceiveWithin(r, 10s);
    ASSERT_TRUE(in.has_value());
    in_flight.push_back(*in);
  }
  std::set<std::string> processed;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(r.Settle(in_flight[i].tag, Settlement::kAccept).has_value());
    processed.insert(*in_flight[i].message_id);
  }
  in_flight.erase(in_flight.begin(), in_flight.begin() + 4);
  KillConnections();
  // What the returned credit brought before the connection went is in flight too.
  for (;;) {
    auto in = r.Receive({});
    if (!in) break;
    in_flight.push_back(*in);
  }
  ASSERT_LE(in_flight.size(), static_cast<std::size_t>(kCredit));
  for (const auto& in : in_flight)
    EXPECT_FALSE(r.Settle(in.tag, Settlement::kAccept).has_value())
        << *in.message_id << " acknowledged after its connection was lost";
  r.Close();
  (*conn)->Close();

  // The broker gives every one of them again, with everything else that was not processed.
  auto again = Open({.max_attempts = 0});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto drain = (*again)->OpenReceiver({}, QueueAddress((*again)->Generation(), "jobs"), kCredit);
  ASSERT_TRUE(drain.has_value()) << drain.error().message();
  std::set<std::string> seen;
  while (auto in = ReceiveWithin(**drain, 2s)) {
    seen.insert(*in->message_id);
    ASSERT_TRUE((*drain)->Settle(in->tag, Settlement::kAccept).has_value());
    processed.insert(*in->message_id);
  }
  for (const auto& in : in_flight)
    EXPECT_TRUE(seen.contains(*in.message_id)) << *in.message_id << " was not delivered again";
  EXPECT_EQ(processed.size(), static_cast<std::size_t>(kMessages));
  (*drain)->Close();
  (*again)->Close();
  EXPECT_EQ(broker_->Take(vhost_, "jobs", 100).size(), 0u);
}

}  // namespace
}  // namespace hx::orchestrator::rabbitmq
