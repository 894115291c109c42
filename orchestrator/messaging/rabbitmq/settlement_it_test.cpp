// Settlement of received deliveries against the real broker: the credit bounds the deliveries a
// receiver holds unsettled, a lost connection leaves the unsettled ones to the broker, and a
// connection the broker closes comes back with its links under the reconnect policy.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "pkg/testenv/broker.h"
#include "pkg/testenv/private_servers.h"

namespace hx::orchestrator::rabbitmq {
namespace {

using namespace std::chrono_literals;

class SettlementIT : public testenv::BrokerTest {
 protected:
  SettlementIT() : BrokerTest("it-settle") {}
  void Prepare() override {
    // The connection's own records ("... lost", "... re-established") are what a test waits on.
    previous_ = log::Default();
    sink_ = std::make_shared<log::MemorySink>();
    log::SetDefault(log::Logger(sink_));
    ASSERT_TRUE(broker_->MakeQueue(vhost_, "jobs"));
    api_ = {broker_->api_url(), broker_->user(), broker_->password()};
    manager_ = std::make_shared<AmqpManager>(broker_->amqp(), api_);
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
    if (sink_) log::SetDefault(previous_);
  }

  // Waits until the connection logged a record that begins with "AMQP connection to vhost
  // <vhost_> " and holds `what`; false, with what it logged, after 60 s.
  ::testing::AssertionResult Logged(const std::string& what) {
    const std::string head = "AMQP connection to vhost " + vhost_ + " ";
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::string seen;
      for (const auto& r : sink_->Records()) {
        if (r.message.starts_with(head) && r.message.find(what) != std::string::npos)
          return ::testing::AssertionSuccess();
        seen += r.message + "\n";
      }
      if (std::chrono::steady_clock::now() >= until)
        return ::testing::AssertionFailure() << "no \"" << what << "\" record in:\n" << seen;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Messages "m-<first>" .. "m-<first+n-1>" on the queue.
  void Publish(int n, int first = 0) {
    Publisher publisher(manager_);
    for (int i = first; i < first + n; ++i)
      ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "m-" + std::to_string(i), "", "", "x"})
                      .has_value());
    publisher.Close();
  }

  hx::Result<std::shared_ptr<Connection>> Open(ReconnectPolicy policy) {
    return OpenConnection({}, broker_->amqp(), vhost_, policy);
  }

  // What `f` gives for a stop token that is stopped after `limit`.
  template <class F>
  static auto Within(std::chrono::milliseconds limit, F f) {
    std::stop_source stop;
    std::jthread timer([&](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, done, limit, [] { return false; });
      stop.request_stop();
    });
    return f(stop.get_token());
  }
  // The next delivery, or none when nothing came within `limit`.
  static std::optional<IncomingMessage> ReceiveWithin(Receiver& r, std::chrono::milliseconds limit) {
    auto in = Within(limit, [&](std::stop_token stop) { return r.Receive(stop); });
    if (!in) return std::nullopt;
    return *in;
  }

  // `n` more deliveries into `held`, each within 10 s.
  static void Hold(Receiver& r, int n, std::vector<IncomingMessage>& held) {
    for (int i = 0; i < n; ++i) {
      auto in = ReceiveWithin(r, 10s);
      ASSERT_TRUE(in.has_value()) << "delivery " << i;
      held.push_back(*in);
    }
  }

  // A connection under `policy` with a receiver of `credit` on the queue that took `credit`
  // deliveries and accepted the first `accept` of them (their ids into `accepted`); `held` has
  // the others, unsettled.
  struct Holding {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Receiver> receiver;
    std::vector<IncomingMessage> held;
  };
  void OpenAndHold(ReconnectPolicy policy, int credit, int accept, std::set<std::string>& accepted,
                   Holding& out) {
    auto conn = Open(policy);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    out.conn = *conn;
    auto receiver = out.conn->OpenReceiver({}, QueueAddress(out.conn->Generation(), "jobs"), credit);
    ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
    out.receiver = *receiver;
    ASSERT_NO_FATAL_FAILURE(Hold(*out.receiver, credit, out.held));
    for (int i = 0; i < accept; ++i) {
      ASSERT_TRUE(out.receiver->Settle(out.held[i].tag, Settlement::kAccept).has_value());
      accepted.insert(*out.held[i].message_id);
    }
    out.held.erase(out.held.begin(), out.held.begin() + accept);
  }

  // Closes, through the management API, every client connection to the test's virtual host.
  void KillConnections() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (broker_->CloseConnections(vhost_) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the broker lists no connection";
      std::this_thread::sleep_for(100ms);
    }
  }

  ManagementApi api_;
  std::shared_ptr<AmqpManager> manager_;
  log::Logger previous_;
  std::shared_ptr<log::MemorySink> sink_;
};

// Quick attempts, so that a test does not wait out the program's 5 s.
constexpr ReconnectPolicy kQuick{.first_delay = 200ms, .max_delay = 400ms, .max_attempts = 3,
                                 .attempt_limit = 3000ms, .jitter = 0ms};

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
  ASSERT_NO_FATAL_FAILURE(Hold(r, kCredit, held));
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

// Deliveries settled while the broker still holds credit (the queue ran dry) give theirs back
// once the broker has used what it holds: later messages keep coming, up to the credit.
TEST_F(SettlementIT, CreditSettledWhileTheQueueIsEmptyComesBackForLaterMessages) {
  constexpr int kCredit = 5;
  Publish(3);
  auto conn = Open({});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto receiver = (*conn)->OpenReceiver({}, QueueAddress((*conn)->Generation(), "jobs"), kCredit);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  Receiver& r = **receiver;
  std::set<std::string> taken;
  std::vector<IncomingMessage> held;
  ASSERT_NO_FATAL_FAILURE(Hold(r, 3, held));
  for (const auto& in : held) {
    ASSERT_TRUE(r.Settle(in.tag, Settlement::kAccept).has_value());
    taken.insert(*in.message_id);
  }
  held.clear();
  EXPECT_FALSE(ReceiveWithin(r, 300ms).has_value());

  // Two come on the credit the broker holds, three on the credit given back after them.
  Publish(12, 3);
  ASSERT_NO_FATAL_FAILURE(Hold(r, kCredit, held));
  EXPECT_FALSE(ReceiveWithin(r, 300ms).has_value()) << "more unsettled deliveries than credit";
  for (const auto& in : held) {
    ASSERT_TRUE(r.Settle(in.tag, Settlement::kAccept).has_value());
    taken.insert(*in.message_id);
  }
  while (taken.size() < 15u) {
    auto in = ReceiveWithin(r, 10s);
    ASSERT_TRUE(in.has_value()) << taken.size() << " taken";
    EXPECT_TRUE(taken.insert(*in->message_id).second) << *in->message_id << " came twice";
    ASSERT_TRUE(r.Settle(in->tag, Settlement::kAccept).has_value());
  }
  EXPECT_FALSE(ReceiveWithin(r, 300ms).has_value());
  r.Close();
  (*conn)->Close();
  EXPECT_EQ(broker_->Take(vhost_, "jobs", 100).size(), 0u);
}

TEST_F(SettlementIT, LostConnectionLeavesUnsettledDeliveriesToTheBroker) {
  constexpr int kCredit = 10;
  constexpr int kMessages = 30;
  Publish(kMessages);
  // Ten in flight; four of them processed and accepted, the others still being processed.
  Holding h;
  std::set<std::string> processed;
  ASSERT_NO_FATAL_FAILURE(OpenAndHold({.max_attempts = 0}, kCredit, 4, processed, h));
  auto& conn = h.conn;
  Receiver& r = *h.receiver;
  std::vector<IncomingMessage>& in_flight = h.held;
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
  conn->Close();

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

// The broker's management closes the connection while deliveries are held: the broker ends the
// session, the connection is opened anew and its receiver attached again, the held deliveries can
// no longer be settled and come again, and every message is taken once the link is back. (The
// broker lists each session of an AMQP 1.0 connection as a connection of the same name, and
// closes none of them by that name when there are several: the connection has one link here,
// as a consumer's has.)
TEST_F(SettlementIT, ReceiverComesBackAfterTheBrokerClosesTheConnection) {
  constexpr int kCredit = 5;
  Publish(6);
  Holding h;
  std::set<std::string> taken;
  ASSERT_NO_FATAL_FAILURE(OpenAndHold(kQuick, kCredit, 2, taken, h));
  auto& conn = h.conn;
  Receiver& r = *h.receiver;
  std::vector<IncomingMessage>& held = h.held;

  KillConnections();
  ASSERT_TRUE(Logged("lost"));
  ASSERT_TRUE(Logged("re-established after"));
  for (const auto& in : held)
    EXPECT_FALSE(r.Settle(in.tag, Settlement::kAccept).has_value())
        << *in.message_id << " acknowledged on a connection that was lost";
  Publisher publisher(manager_);
  for (int i = 6; i < 12; ++i)
    ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "m-" + std::to_string(i), "", "", "x"})
                    .has_value());
  publisher.Close();

  std::map<std::string, int> again;
  while (auto in = ReceiveWithin(r, 3s)) {
    ++again[*in->message_id];
    ASSERT_TRUE(r.Settle(in->tag, Settlement::kAccept).has_value());
    taken.insert(*in->message_id);
  }
  for (const auto& in : held) EXPECT_EQ(again[*in.message_id], 1) << *in.message_id;
  EXPECT_EQ(taken.size(), 12u);
  r.Close();
  conn->Close();
  EXPECT_EQ(broker_->Take(vhost_, "jobs", 100).size(), 0u);
}

// When every attempt is refused (the virtual host was deleted meanwhile), the connection is given
// up after the policy's attempts: receiving and sending on it fail from then on.
TEST_F(SettlementIT, ConnectionIsGivenUpAfterTheLastAttempt) {
  auto conn = Open(kQuick);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const std::string address = QueueAddress((*conn)->Generation(), "jobs");
  auto receiver = (*conn)->OpenReceiver({}, address, 5);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  auto sender = (*conn)->OpenSender({}, address);
  ASSERT_TRUE(sender.has_value()) << sender.error().message();

  ASSERT_LT(broker_->Api("DELETE", "/api/vhosts/" + testenv::Broker::Escape(vhost_)), 300);
  ASSERT_TRUE(Logged("lost"));
  ASSERT_TRUE(Logged("given up after 3 attempts"));
  EXPECT_FALSE((*receiver)->Receive({}).has_value());
  OutgoingMessage out{.message_id = "late", .annotations = {}, .data = "x"};
  EXPECT_FALSE((*sender)->Send({}, out).has_value());
  (*sender)->Close();
  (*receiver)->Close();
  (*conn)->Close();
}

// A consumer outlives a connection that was given up: while the virtual host is away its
// Consume fails (it does not wait for good on the dead receiver), and once the virtual host is
// back the next Consume opens a new connection and every message published meanwhile is taken,
// each once.
TEST_F(SettlementIT, ConsumerOpensANewConnectionAfterItsConnectionWasGivenUp) {
  auto quick = std::make_shared<AmqpManager>(broker_->amqp(), api_, kQuick);
  auto consumer = Consumer::New({}, *quick, vhost_, "jobs");
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  auto consume_within = [&](std::chrono::milliseconds limit) {
    return Within(limit, [&](std::stop_token stop) { return (*consumer)->Consume(stop); });
  };
  ASSERT_NO_FATAL_FAILURE(Publish(2));
  for (int i = 0; i < 2; ++i) {
    auto d = consume_within(10s);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE((*d)->Ack().has_value());
  }

  ASSERT_LT(broker_->Api("DELETE", "/api/vhosts/" + testenv::Broker::Escape(vhost_)), 300);
  ASSERT_TRUE(Logged("given up after 3 attempts"));
  auto away = consume_within(10s);
  ASSERT_FALSE(away.has_value());
  EXPECT_FALSE(hx::is(away.error(), hx::kCanceled)) << away.error().message();

  ASSERT_TRUE(broker_->MakeVHost(vhost_));
  ASSERT_TRUE(broker_->MakeQueue(vhost_, "jobs"));
  constexpr int kAfter = 6;
  ASSERT_NO_FATAL_FAILURE(Publish(kAfter));
  std::map<std::string, int> taken;
  for (int i = 0; i < kAfter; ++i) {
    auto d = consume_within(10s);
    ASSERT_TRUE(d.has_value()) << i << " taken: " << d.error().message();
    ++taken[(*d)->Id()];
    ASSERT_TRUE((*d)->Ack().has_value());
  }
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kAfter));
  for (const auto& [id, n] : taken) EXPECT_EQ(n, 1) << id;
  EXPECT_FALSE(consume_within(300ms).has_value()) << "a message came twice";
  bool reopened = false;
  for (const auto& r : sink_->Records())
    reopened = reopened || r.message == "Consumer connection to vhost " + vhost_ + " opened anew";
  EXPECT_TRUE(reopened);
  (*consumer)->Close();
  (void)quick->Close();
}

// A broker that hangs (its process stopped, its sockets still open) sends nothing: after the idle
// time-out the connection is taken as lost, attempts fail while it hangs, and once it runs again
// the connection and its receiver come back. The broker is one of the test's own.
TEST_F(SettlementIT, HungBrokerIsNoticedAndTheReceiverComesBack) {
  testenv::PrivateServers own;
  ASSERT_TRUE(own.Start("rabbitmq")) << own.Output();
  auto broker = testenv::Broker::At(own.Env("HX_TEST_AMQP"), own.Env("HX_TEST_RABBIT_HTTP"));
  ASSERT_TRUE(broker.has_value()) << broker.error() << "\n" << own.Output();
  ASSERT_TRUE((*broker)->MakeVHost(vhost_));  // the same name, so that Logged() finds it
  ASSERT_TRUE((*broker)->MakeQueue(vhost_, "jobs"));
  auto conn = OpenConnection({}, (*broker)->amqp(), vhost_,
                             {.first_delay = 200ms, .max_delay = 1s, .max_attempts = 30,
                              .attempt_limit = 3000ms, .jitter = 0ms, .idle_timeout = 2s});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto receiver = (*conn)->OpenReceiver({}, QueueAddress((*conn)->Generation(), "jobs"), 5);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();

  const int pid = own.Pid("rabbitmq");
  ASSERT_GT(pid, 0) << own.Output();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  ASSERT_TRUE(Logged("lost"));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(Logged("re-established after"));

  auto manager = std::make_shared<AmqpManager>((*broker)->amqp());
  Publisher publisher(manager);
  ASSERT_TRUE(publisher.Publish({}, {"jobs", tenant_, "after", "", "", "x"}).has_value());
  publisher.Close();
  auto in = ReceiveWithin(**receiver, 20s);
  ASSERT_TRUE(in.has_value()) << "nothing received after the broker came back";
  EXPECT_EQ(in->message_id.value_or(""), "after");
  EXPECT_TRUE((*receiver)->Settle(in->tag, Settlement::kAccept).has_value());
  (*receiver)->Close();
  (*conn)->Close();
  (void)manager->Close();
}

}  // namespace
}  // namespace hx::orchestrator::rabbitmq
