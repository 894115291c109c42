// scanner/bridge/bridge_it_test.cpp: the networker's and the maestro's side against a real etcd.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/etcd/client.h"
#include "pkg/etcd/testing/forwarding_client.h"
#include "pkg/etcd/testing/private_etcd.h"
#include "pkg/testenv/testenv.h"
#include "scanner/bridge/etcd_event_api.h"
#include "scanner/bridge/etcd_maestro.h"
#include "scanner/bridge/etcd_networker.h"

namespace hx::scanner::bridge {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  void Connect(const std::string& addr) {
    auto c = hx::etcd::Client::New({.endpoints = {addr}});
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    network_ = hx::testenv::UniqueName("net");
    maestro_ = hx::testenv::UniqueName("maestro");
  }
  void TearDown() override {
    if (!client_) return;
    (void)client_->Delete(ClaimKey(network_));
    (void)client_->Delete(NetworkerCommandsPrefix(network_), {.prefix = true});
    (void)client_->Delete(MaestroNodeKey(maestro_));
  }
  std::shared_ptr<EtcdNetworker> NewNetworker(const std::string& maestro,
                                              std::shared_ptr<hx::etcd::Client> client = nullptr) {
    return NewEtcdNetworker(network_, maestro, hx::log::Default(), client ? client : client_,
                            {WithClaimLeaseTTL(2900ms)});
  }
  // Stops a wait that a fault would leave hanging; never a measure of time.
  hx::Context Guarded() { return hx::Context::WithTimeout(hx::Context::Background(), 30s); }

  std::shared_ptr<hx::etcd::Client> client_;
  std::string network_, maestro_;
};

#define CONNECT()                          \
  HX_REQUIRE_SERVER(addr, "HX_TEST_ETCD"); \
  Connect(addr);                           \
  if (HasFatalFailure()) return

TEST_F(BridgeTest, OnlyOneOfTwoNetworkersClaimsTheNetwork) {
  CONNECT();
  auto ctx = Guarded();
  auto a = NewNetworker("maestro-a");
  auto b = NewNetworker("maestro-\"b\"");
  hx::Status ra, rb;
  std::thread ta([&] { ra = a->Register(ctx); });
  std::thread tb([&] { rb = b->Register(ctx); });
  ta.join();
  tb.join();
  ASSERT_NE(ra.has_value(), rb.has_value());
  auto& winner = ra ? a : b;
  auto& loser_result = ra ? rb : ra;
  const std::string holder = ra ? "\"maestro-a\"" : "\"maestro-\\\"b\\\"\"";
  EXPECT_TRUE(hx::is(loser_result.error(), kAlreadyActive));
  EXPECT_EQ(loser_result.error().message(),
            "networker already active for network: held by " + holder);
  EXPECT_EQ((ra ? b : a)->LeaseId(), 0);

  auto claim = client_->Get(ClaimKey(network_));
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->kvs.size(), 1u);
  EXPECT_EQ(claim->kvs[0].lease, winner->LeaseId());
  auto ttl = client_->TimeToLive(winner->LeaseId());
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->granted_ttl, 2);  // 2.9 s: whole seconds

  ASSERT_TRUE(winner->Deregister(ctx));
  EXPECT_EQ(winner->LeaseId(), 0);
  claim = client_->Get(ClaimKey(network_));
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->kvs.empty());
  EXPECT_TRUE(winner->Deregister(ctx));  // nothing held: nothing to do
}

TEST_F(BridgeTest, ASecondNetworkerLeavesTheRunningOnesCommandsAlone) {
  CONNECT();
  auto ctx = Guarded();
  auto running = NewNetworker(maestro_);
  ASSERT_TRUE(running->Register(ctx));
  // A stop queued for the running networker, not taken yet.
  const std::string pending = NetworkerCommandsPrefix(network_) + "/1";
  ASSERT_TRUE(client_->Put(pending, "stop"));

  // The second one asks for its commands before it claims (the run's order), then fails to claim.
  auto second = NewNetworker("other");
  auto queue = second->WatchCommands(ctx);
  ASSERT_TRUE(queue);
  auto st = second->Register(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), kAlreadyActive));
  auto left = client_->Get(pending);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->kvs.size(), 1u);
  EXPECT_EQ(left->kvs[0].value, "stop");
  ASSERT_TRUE(running->Deregister(ctx));
}

TEST_F(BridgeTest, CommandsAreClearedThenDeliveredAndTaken) {
  CONNECT();
  auto ctx = hx::Context::WithCancel(Guarded());
  EtcdMaestro maestro(client_);
  ASSERT_TRUE(maestro.SendCommand(ctx, network_, "stop"));  // left from before: dropped
  auto n = NewNetworker(maestro_);
  auto queue = n->WatchCommands(ctx);  // before the claim: starts once claimed
  ASSERT_TRUE(queue);
  ASSERT_TRUE(n->Register(ctx));
  auto old = client_->Get(NetworkerCommandsPrefix(network_), {.prefix = true, .count_only = true});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->count, 0);

  ASSERT_TRUE(maestro.SendCommand(ctx, network_, "stop"));
  auto cmd = (*queue)->Receive(ctx.Token());
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(*cmd, "stop");
  auto rest = client_->Get(NetworkerCommandsPrefix(network_), {.prefix = true, .count_only = true});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->count, 0);  // taken means deleted

  ctx.Cancel();  // the queue closes with the run
  auto end = (*queue)->Receive(Guarded().Token());
  ASSERT_FALSE(end);
  EXPECT_TRUE(hx::is(end.error(), hx::kClosed));
  ASSERT_TRUE(n->Deregister(Guarded()));
}

// Writes a "stop" the way a maestro does as soon as it sees the claim, at one of the moments
// between the claim and the start of the command watch.
class StopInTheGap : public hx::etcd::testing::ForwardingClient {
 public:
  enum class At { kRightAfterTheClaim, kRightAfterTheOldCommandsAreRead };
  StopInTheGap(std::shared_ptr<hx::etcd::Client> inner, std::string network, At at)
      : ForwardingClient(std::move(inner)), network_(std::move(network)), at_(at) {}
  hx::Result<hx::etcd::TxnResult> Txn(const std::vector<hx::etcd::Compare>& compare,
                                      const std::vector<hx::etcd::Op>& then,
                                      const std::vector<hx::etcd::Op>& otherwise,
                                      std::stop_token stop) override {
    auto txn = inner_->Txn(compare, then, otherwise, stop);
    const bool claim = !then.empty() && then[0].key == ClaimKey(network_);
    if (txn && txn->succeeded && claim && at_ == At::kRightAfterTheClaim) Send();
    return txn;
  }
  hx::Result<hx::etcd::GetResult> Get(std::string_view key, const hx::etcd::GetOptions& options,
                                      std::stop_token stop) override {
    auto got = inner_->Get(key, options, stop);
    if (got && key == NetworkerCommandsPrefix(network_) &&
        at_ == At::kRightAfterTheOldCommandsAreRead) {
      Send();
    }
    return got;
  }

 private:
  void Send() { ASSERT_TRUE(EtcdMaestro(inner_).SendCommand(hx::Context::Background(), network_, "stop")); }
  std::string network_;
  At at_;
};

// A stop sent once the claim shows reaches the networker, wherever it falls before the command
// watch is set up, whether the run asks for its commands before or after claiming. A command
// left from before the claim is still dropped.
TEST_F(BridgeTest, AStopSentAsSoonAsTheClaimShowsIsDelivered) {
  CONNECT();
  using At = StopInTheGap::At;
  const struct {
    At at;
    bool watchFirst;
    const char* name;
  } kCases[] = {
      {At::kRightAfterTheClaim, true, "after the claim, commands asked for first"},
      {At::kRightAfterTheClaim, false, "after the claim, commands asked for once claimed"},
      {At::kRightAfterTheOldCommandsAreRead, true, "after the old commands are read"},
      {At::kRightAfterTheOldCommandsAreRead, false,
       "after the old commands are read, asked for once claimed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ctx = hx::Context::WithCancel(Guarded());
    ASSERT_TRUE(EtcdMaestro(client_).SendCommand(ctx, network_, "left-over"));
    auto gap = std::make_shared<StopInTheGap>(client_, network_, c.at);
    auto n = NewNetworker(maestro_, gap);
    hx::Result<std::shared_ptr<CommandQueue>> queue = hx::Fail(hx::kClosed, "not asked");
    if (c.watchFirst) queue = n->WatchCommands(ctx);
    ASSERT_TRUE(n->Register(ctx));
    if (!c.watchFirst) queue = n->WatchCommands(ctx);
    ASSERT_TRUE(queue) << queue.error().message();
    auto cmd = (*queue)->Receive(ctx.Token());
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(*cmd, "stop");  // not the left-over one
    auto rest =
        client_->Get(NetworkerCommandsPrefix(network_), {.prefix = true, .count_only = true});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->count, 0);
    ctx.Cancel();
    ASSERT_TRUE(n->Deregister(Guarded()));
  }
}

TEST_F(BridgeTest, LosingTheClaimEndsTheRunWithAnError) {
  CONNECT();
  auto run = hx::Context::WithCancel(Guarded());
  auto n = NewNetworker(maestro_);
  ASSERT_TRUE(n->Register(run));
  ASSERT_TRUE(client_->Revoke(n->LeaseId()));  // etcd drops the lease under the networker
  run.Wait();
  EXPECT_TRUE(hx::is(run.Cause(), kClaimLost)) << run.Cause().message();
}

TEST_F(BridgeTest, WatchMaestroEndsWhenTheOwnerGoes) {
  CONNECT();
  auto ctx = Guarded();
  auto n = NewNetworker(maestro_);
  EXPECT_TRUE(n->WatchMaestro(ctx));  // never existed: at once

  ASSERT_TRUE(client_->Put(MaestroNodeKey(maestro_), maestro_));
  hx::Status watched = hx::Fail(hx::kUnknown, "not run");
  std::thread t([&] { watched = n->WatchMaestro(ctx); });
  // A rewrite of the key is no reason to stop; only the deletion is.
  ASSERT_TRUE(client_->Put(MaestroNodeKey(maestro_), maestro_));
  ASSERT_TRUE(client_->Delete(MaestroNodeKey(maestro_)));
  t.join();
  EXPECT_TRUE(watched) << watched.error().message();

  ASSERT_TRUE(client_->Put(MaestroNodeKey(maestro_), maestro_));
  auto cancelled = hx::Context::WithCancel(ctx);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancelled.Cancel();
  });
  auto st = n->WatchMaestro(cancelled);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), hx::kCanceled)) << st.error().message();
}

TEST_F(BridgeTest, MaestroWaitsForTheClaimToComeAndGo) {
  CONNECT();
  auto ctx = Guarded();
  EtcdMaestro maestro(client_);
  EXPECT_TRUE(maestro.WaitNetworkerStopped(ctx, network_));  // nothing claimed

  hx::Status ready = hx::Fail(hx::kUnknown, "not run");
  std::thread waiter([&] { ready = maestro.WaitNetworkerReady(ctx, network_, maestro_); });
  auto n = NewNetworker(maestro_);
  ASSERT_TRUE(n->Register(ctx));
  waiter.join();
  EXPECT_TRUE(ready) << ready.error().message();

  auto other = maestro.WaitNetworkerReady(ctx, network_, "someone-else");
  ASSERT_FALSE(other);
  EXPECT_TRUE(hx::is(other.error(), kOwnedByAnotherMaestro));
  EXPECT_EQ(other.error().message(),
            "networker owned by another maestro: held by \"" + maestro_ + "\"");

  hx::Status stopped;
  std::thread watcher([&] { stopped = maestro.WaitNetworkerStopped(ctx, network_); });
  std::this_thread::sleep_for(50ms);  // let the watch start; either path ends the same way
  ASSERT_TRUE(n->Deregister(ctx));
  watcher.join();
  if (!stopped) {
    EXPECT_TRUE(hx::is(stopped.error(), kDisconnected)) << stopped.error().message();
    EXPECT_EQ(stopped.error().message(), "networker disconnected");
  }
}

// ---------------------------------------------------------------------------------------------
// The event API records live under one fixed prefix that other programs' tests write on the
// shared server; these tests run on a private one.

class EventApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_START_PRIVATE_ETCD(server_, ep);
    client_ = *hx::etcd::Client::New({.endpoints = {ep}});
  }
  void PutNode(const std::string& id, const std::string& json) {
    ASSERT_TRUE(client_->Put(std::string(kEventApiNodesPrefix) + "/" + id, json));
  }
  static std::string Node(const std::string& addr) {
    return R"({"Addr":")" + addr + R"(","Token":"tok-)" + addr + R"("})";
  }

  hx::etcd::testing::PrivateServer server_;
  std::shared_ptr<hx::etcd::Client> client_;
};

TEST_F(EventApiTest, RoundRobinInKeyOrderFollowingChanges) {
  PutNode("c", Node("c:3"));
  PutNode("a", Node("a:1"));
  PutNode("b", Node("b:2"));
  auto ctx = hx::Context::WithTimeout(hx::Context::Background(), 30s);
  EtcdEventApi api(client_);
  ASSERT_TRUE(api.Initialize(ctx));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back((*api.NextInstance(ctx))->Addr);
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:2", "c:3", "a:1"}));
  EXPECT_EQ((*api.NextInstance(ctx))->Token, "tok-b:2");

  ASSERT_TRUE(client_->Delete(std::string(kEventApiNodesPrefix) + "/b"));
  // The deletion reaches the table through the watch.
  while (api.ActiveAddrs().size() != 2 && !ctx.Done()) std::this_thread::sleep_for(10ms);
  // Position 2 of 2 instances is 0: a, then c.
  EXPECT_EQ((*api.NextInstance(ctx))->Addr, "a:1");
  EXPECT_EQ((*api.NextInstance(ctx))->Addr, "c:3");
}

TEST_F(EventApiTest, WaitsForAnInstanceAndSkipsABadRecord) {
  auto ctx = hx::Context::WithTimeout(hx::Context::Background(), 30s);
  EtcdEventApi api(client_);
  ASSERT_TRUE(api.Initialize(ctx));
  std::shared_ptr<const EventApiConnInfo> found;
  std::thread delivery([&] { found = *api.NextInstance(ctx); });
  PutNode("bad", "{not json");
  PutNode("good", Node("g:1"));
  delivery.join();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Addr, "g:1");
  EXPECT_EQ(api.ActiveAddrs(), std::vector<std::string>{"g:1"});
}

TEST_F(EventApiTest, ABadRecordAtStartFailsInitialize) {
  PutNode("bad", "[");
  EtcdEventApi api(client_);
  auto st = api.Initialize(hx::Context::WithTimeout(hx::Context::Background(), 30s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), kCorrupt));
}

TEST_F(EventApiTest, NextInstanceGivesUpWhenTheContextEnds) {
  auto ctx = hx::Context::WithCancel(hx::Context::Background());
  EtcdEventApi api(client_);
  ASSERT_TRUE(api.Initialize(ctx));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto got = api.NextInstance(ctx);
  stopper.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
}

}  // namespace
}  // namespace hx::scanner::bridge
