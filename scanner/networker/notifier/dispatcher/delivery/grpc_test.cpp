#include "scanner/networker/notifier/dispatcher/delivery/grpc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "scanner/networker/notifier/dispatcher/dispatcher.h"
#include "scanner/networker/notifier/testing/recording_service.h"
#include "scanner/networker/notifier/testing/silent_listener.h"
#include "scanner/networker/testing/log_lines.h"

namespace hx::scanner::networker::notifier {
namespace {

using namespace std::chrono_literals;
using networker::testing::LogLines;
using testing::RecordingService;
using testing::SilentListener;

// An event API side with a fixed table, round robin in key order; waits (cancellably) while the
// table is empty.
class FakeEventApi final : public bridge::EventApi, public bridge::ActiveAddrLister {
 public:
  hx::Status Initialize(const hx::Context&) override { return {}; }
  hx::Result<std::shared_ptr<const bridge::EventApiConnInfo>> NextInstance(
      const hx::Context& ctx) override {
    std::unique_lock lock(mu_);
    if (!hx::WaitUntil(cv_, lock, ctx.Token(), [&] { return !table_.empty(); })) {
      return std::shared_ptr<const bridge::EventApiConnInfo>();
    }
    auto it = table_.begin();
    std::advance(it, rr_++ % table_.size());
    return it->second;
  }
  std::vector<std::string> ActiveAddrs() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : table_) out.push_back(v->Addr);
    return out;
  }
  void Set(const std::string& key, std::string addr, std::string token) {
    {
      std::lock_guard lock(mu_);
      table_[key] = std::make_shared<const bridge::EventApiConnInfo>(
          bridge::EventApiConnInfo{std::move(addr), std::move(token)});
    }
    cv_.notify_all();
  }
  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    table_.erase(key);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<const bridge::EventApiConnInfo>> table_;
  std::size_t rr_ = 0;
};

event::Event MakeEvent(const std::string& path) {
  event::Event ev;
  ev.set_network_id("net");
  auto* item = ev.add_items();
  item->set_fullpath(path);
  item->set_action(event::CREATE);
  return ev;
}

TEST(GrpcTest, SendsTheBareTokenAndTakesAckAsSuccess) {
  RecordingService service;
  service.Start();
  auto client = NewPlaintextClient(service.Addr());
  ASSERT_TRUE(client);
  (*client)->WithToken("s3cret-token");
  ASSERT_TRUE((*client)->Deliver(hx::Context::Background(), MakeEvent("a")));
  auto got = service.ReceivedEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "s3cret-token");
  EXPECT_EQ(got[0].event.network_id(), "net");
  EXPECT_EQ(got[0].event.items(0).fullpath(), "a");

  service.SetAck(false);
  auto st = (*client)->Deliver(hx::Context::Background(), MakeEvent("b"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), kNotAcknowledged));
  EXPECT_EQ(st.error().message(), "grpc server returned status error");

  ASSERT_TRUE((*client)->Close());
  EXPECT_FALSE((*client)->Deliver(hx::Context::Background(), MakeEvent("c")));
}

// The event API closes a connection that has carried no call for a while; the networker's next
// delivery on the same client connects again and goes through.
TEST(GrpcTest, ADeliveryAfterAnIdleCloseGoesThrough) {
  RecordingService service;
  service.Start(200ms);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // as NewPlaintextClient makes it
  auto channel = grpc::CreateCustomChannel(service.Addr(), grpc::InsecureChannelCredentials(), args);
  Grpc client(service::NetworkService::NewStub(channel), channel);
  ASSERT_TRUE(client.Deliver(hx::Context::Background(), MakeEvent("a")));
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  ASSERT_TRUE(channel->WaitForStateChange(GRPC_CHANNEL_READY,
                                          std::chrono::system_clock::now() + 20s))
      << "the server never closed the idle connection";
  EXPECT_TRUE(client.Deliver(hx::Context::Background(), MakeEvent("b")));
  EXPECT_EQ(service.ReceivedEvents().size(), 2u);
}

TEST(GrpcTest, UnreachableServerFailsTheAttempt) {
  RecordingService service;
  service.Start();
  const std::string addr = service.Addr();
  service.Stop();
  auto client = NewPlaintextClient(addr);
  ASSERT_TRUE(client);
  auto st = (*client)->Deliver(hx::Context::Background(), MakeEvent("a"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), hx::kUnavailable)) << st.error().message();
}

// A server that takes the connection and never answers: the call ends at its context's deadline
// with kTimeout.
TEST(GrpcTest, ACallToASilentServerEndsWithItsContext) {
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  auto client = NewPlaintextClient(silent.Addr());
  ASSERT_TRUE(client);
  auto st = (*client)->Deliver(hx::Context::WithTimeout(hx::Context::Background(), 300ms),
                               MakeEvent("a"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), hx::kTimeout)) << st.error().message();
}

// An instance that takes the call and never answers (its handlers stuck) costs one attempt: the
// attempt ends at the subscriber's own deadline although the dispatcher's context has none (with
// no deadline the call would wait for ever), it is logged as a failed attempt with the deadline
// error, and the next attempt goes to the next instance.
TEST(BalancedGrpcTest, AStalledInstanceCostsOneTimedOutAttemptAndTheNextInstanceIsTried) {
  RecordingService stalled;
  stalled.Stall();
  stalled.Start();
  RecordingService service;
  service.Start();
  FakeEventApi api;
  api.Set("/services/event-api/nodes/a", stalled.Addr(), "token-a");  // first in key order
  api.Set("/services/event-api/nodes/b", service.Addr(), "token-b");
  auto lines = std::make_shared<LogLines>();
  const hx::log::Logger log(hx::log::Level::kDebug, {lines});
  auto balanced = std::make_shared<BalancedGrpc>(
      api, BalancedGrpcOptions{.logger = log, .attemptTimeout = 1s});
  EventDispatcher d({.retryInterval = 1s, .retries = 5, .logger = log});
  d.AddSubscriber(balanced);
  ASSERT_TRUE(d.Dispatch(hx::Context::Background(), MakeEvent("x")));
  ASSERT_TRUE(service.WaitForItems(1)) << service.Summary();
  d.Close();

  auto got = service.ReceivedEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "token-b");
  EXPECT_EQ(got[0].event.items(0).fullpath(), "x");
  // The stalled instance's attempt, with its address in the error.
  const std::string_view failed = "[Dispatcher] failed to deliver to one of the receivers";
  EXPECT_TRUE(stalled.WaitForCalls(1)) << stalled.Summary();
  EXPECT_TRUE(lines->Has({failed, stalled.Addr()}));
  EXPECT_FALSE(lines->Has({"[Dispatcher] not able to deliver message"}));
}

TEST(BalancedGrpcTest, AlternatesInstancesWithTheirTokensAndPrunesGoneOnes) {
  RecordingService a, b, c;
  a.Start();
  b.Start();
  c.Start();
  FakeEventApi api;
  api.Set("/services/event-api/nodes/a", a.Addr(), "token-a");
  api.Set("/services/event-api/nodes/b", b.Addr(), "token-b");
  BalancedGrpc balanced(api);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(balanced.Deliver(hx::Context::Background(), MakeEvent(std::to_string(i))));
  }
  ASSERT_EQ(a.ReceivedEvents().size(), 2u);
  ASSERT_EQ(b.ReceivedEvents().size(), 2u);
  EXPECT_EQ(a.ReceivedEvents()[0].authorization, "token-a");
  EXPECT_EQ(b.ReceivedEvents()[0].authorization, "token-b");
  EXPECT_EQ(a.ReceivedEvents()[1].event.items(0).fullpath(), "2");
  EXPECT_EQ(balanced.ClientAddrs().size(), 2u);

  // b leaves; its client goes when the client for a new address is made.
  api.Remove("/services/event-api/nodes/b");
  api.Set("/services/event-api/nodes/c", c.Addr(), "token-c");
  ASSERT_TRUE(balanced.Deliver(hx::Context::Background(), MakeEvent("x")));
  ASSERT_TRUE(balanced.Deliver(hx::Context::Background(), MakeEvent("y")));
  auto addrs = balanced.ClientAddrs();
  std::sort(addrs.begin(), addrs.end());
  std::vector<std::string> want{a.Addr(), c.Addr()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(addrs, want);

  ASSERT_TRUE(balanced.Close());
  EXPECT_TRUE(balanced.ClientAddrs().empty());
  // A delivery after Close makes a new client.
  ASSERT_TRUE(balanced.Deliver(hx::Context::Background(), MakeEvent("z")));
  EXPECT_EQ(balanced.ClientAddrs().size(), 1u);
}

TEST(BalancedGrpcTest, ClientCreationFailureFailsTheAttempt) {
  FakeEventApi api;
  api.Set("k", "somewhere:1", "t");
  BalancedGrpc balanced(
      api, {.provider = [](const std::string& addr) -> hx::Result<std::shared_ptr<Grpc>> {
        return hx::Fail(hx::kInvalidArgument, "no client for " + addr);
      }});
  auto st = balanced.Deliver(hx::Context::Background(), MakeEvent("a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no client for somewhere:1");
}

// No messenger known: the deliveries wait for an instance, stay within the dispatcher's bound,
// and closing the dispatcher ends them (shutdown is not held up).
TEST(BalancedGrpcTest, WaitingForAnInstanceEndsWithTheDispatcher) {
  FakeEventApi api;
  auto balanced = std::make_shared<BalancedGrpc>(api);
  EventDispatcher d({.retryInterval = 1ms, .retries = 12, .maxInFlight = 3});
  d.AddSubscriber(balanced);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.Dispatch(hx::Context::Background(), MakeEvent("a")));
  EXPECT_EQ(d.InFlight(), 3);
  auto st = d.Dispatch(hx::Context::WithTimeout(hx::Context::Background(), 20ms), MakeEvent("b"));
  EXPECT_FALSE(st);
  d.Close();
  EXPECT_EQ(d.InFlight(), 0);
}

// Once an instance appears, the deliveries that were waiting go to it.
TEST(BalancedGrpcTest, WaitingDeliveriesProceedWhenAnInstanceAppears) {
  RecordingService service;
  service.Start();
  FakeEventApi api;
  auto balanced = std::make_shared<BalancedGrpc>(api);
  EventDispatcher d({.retryInterval = 1ms, .retries = 12});
  d.AddSubscriber(balanced);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.Dispatch(hx::Context::Background(), MakeEvent("a")));
  api.Set("k", service.Addr(), "tok");
  ASSERT_TRUE(service.WaitForItems(5)) << service.Summary();
  d.Close();
  for (const auto& r : service.ReceivedEvents()) EXPECT_EQ(r.authorization, "tok");
}

}  // namespace
}  // namespace hx::scanner::networker::notifier
