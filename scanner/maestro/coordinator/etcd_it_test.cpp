#include "scanner/maestro/coordinator/etcd.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/etcd/queue.h"
#include "pkg/etcd/testing/forwarding_client.h"
#include "scanner/maestro/testing.h"

namespace hx::scanner::maestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

class CoordinatorTest : public testing::PrivateEtcd {
 protected:
  std::shared_ptr<Etcd> Make(std::shared_ptr<hx::etcd::Client> client = nullptr) {
    return std::make_shared<Etcd>(client ? client : client_, hx::log::Logger(),
                                  EtcdOptions{.nodeLeaseTTL = 2s, .electionTTL = 2s});
  }
  template <class T>
  std::vector<T> Take(hx::Queue<T>& q, size_t n) {
    std::vector<T> out;
    auto ctx = hx::Context::WithTimeout(hx::Context::Background(), 20s);
    while (out.size() < n) {
      auto item = q.Receive(ctx.Token());
      if (!item) break;
      out.push_back(std::move(*item));
    }
    return out;
  }
  hx::Context ctx_ = hx::Context::WithCancel(hx::Context::Background());
  void TearDown() override { ctx_.Cancel(); }
};

TEST_F(CoordinatorTest, RegisterAndDeregister) {
  auto c = Make();
  ASSERT_TRUE(c->Register(ctx_, "node-a"));
  auto nodes = c->GetNodes(ctx_);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(*nodes, std::vector<NodeId>{"node-a"});
  ASSERT_TRUE(c->Deregister(ctx_));
  EXPECT_TRUE(c->GetNodes(ctx_)->empty());
  EXPECT_TRUE(c->Deregister(ctx_));  // nothing left to revoke
}

// etcd drops the node's lease under it: the node's context ends with kNodeLeaseLost, so the node
// ends instead of running on unregistered.
TEST_F(CoordinatorTest, ALostNodeLeaseEndsTheNode) {
  auto c = Make();
  auto node = hx::Context::WithCancel(ctx_);
  ASSERT_TRUE(c->Register(node, "node-a"));
  auto key = client_->Get(std::string(kNodesPrefix) + "node-a");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->kvs.size(), 1u);
  ASSERT_TRUE(client_->Revoke(key->kvs[0].lease));
  ASSERT_TRUE(Eventually([&] { return node.Done(); })) << "the node runs on";
  EXPECT_TRUE(hx::is(node.Cause(), kNodeLeaseLost)) << node.Cause().message();

}

// Ends its first watch at once, as a broken stream would.
class FirstWatchEnds : public hx::etcd::testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  hx::Result<std::unique_ptr<hx::etcd::Watch>> WatchKeys(std::string_view key,
                                                         const hx::etcd::WatchOptions& options,
                                                         std::stop_token stop) override {
    auto w = ForwardingClient::WatchKeys(key, options, stop);
    if (w && watches_++ == 0) (*w)->Close();
    return w;
  }
  std::atomic<int> watches_{0};
};

TEST_F(CoordinatorTest, WaitsForAnEventApiInstanceEvenWhenTheWatchEnds) {
  auto client = std::make_shared<FirstWatchEnds>(client_);
  auto c = Make(client);
  std::atomic<bool> done{false};
  hx::Status result;
  std::thread waiter([&] {
    result = c->WaitEventApiAvailable(ctx_);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return client->watches_.load() >= 2; }));
  EXPECT_FALSE(done.load());  // the ended stream did not end the wait
  ASSERT_TRUE(client_->Put(std::string(kEventApiNodesPrefix) + "/m1", "{}"));
  waiter.join();
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(CoordinatorTest, WaitForEventApiEndsWithTheContext) {
  auto c = Make();
  auto ctx = hx::Context::WithCancel(ctx_);
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto st = c->WaitEventApiAvailable(ctx);
  cancel.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), hx::kCanceled)) << st.error().message();
}

TEST_F(CoordinatorTest, CommandsDropOldOnesAndRespawnAssignedNetworks) {
  auto c = Make();
  ASSERT_TRUE(c->Register(ctx_, "node-a"));
  // Left from before: dropped unhandled.
  ASSERT_TRUE(hx::etcd::Enqueue(*client_, CommandsPrefix("node-a"),
                                EncodeCommand({NetworkCommand::Kind::kStop, "old"})));
  for (int i = 0; i < 150; ++i) Assign("net-" + std::to_string(1000 + i), "node-a");
  Assign("other", "node-b");
  auto q = c->WatchCommands(ctx_);
  ASSERT_TRUE(q);
  auto first = Take(**q, 150);
  ASSERT_EQ(first.size(), 150u);
  EXPECT_EQ(first.front(), (NetworkCommand{NetworkCommand::Kind::kSpawn, "net-1000"}));
  EXPECT_EQ(first.back(), (NetworkCommand{NetworkCommand::Kind::kSpawn, "net-1149"}));

  const std::string odd = "n\xc3\xa9t-\x01";
  ASSERT_TRUE(c->SendCommand(ctx_, "node-a", {NetworkCommand::Kind::kReindex, odd}));
  // A rewritten key is not a new command.
  auto key = hx::etcd::Enqueue(*client_, CommandsPrefix("node-a"), "{\"type\":\"boom\"}");
  ASSERT_TRUE(key);
  ASSERT_TRUE(c->SendCommand(ctx_, "node-a", {NetworkCommand::Kind::kStop, "net-1000"}));
  auto next = Take(**q, 2);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], (NetworkCommand{NetworkCommand::Kind::kReindex, odd}));
  EXPECT_EQ(next[1], (NetworkCommand{NetworkCommand::Kind::kStop, "net-1000"}));
  EXPECT_EQ(Owner("net-1000"), "");  // the stop deleted the record
  // Taken commands are deleted.
  EXPECT_TRUE(Eventually([&] {
    auto left = client_->Get(CommandsPrefix("node-a"), {.prefix = true, .count_only = true});
    return left && left->count == 0;
  }));
  ctx_.Cancel();
  auto end = (*q)->Receive();
  EXPECT_FALSE(end);
}

TEST_F(CoordinatorTest, NetworkEventsAtStartAndLater) {
  auto c = Make();
  ASSERT_TRUE(c->Register(ctx_, "live"));
  Publish("a-free");
  Publish("b-live");
  Assign("b-live", "live");
  Publish("c-dead");
  Assign("c-dead", "dead-node");
  Publish("d-rejected");
  Assign("d-rejected", std::string(kRejectedMarker));
  Assign("e-stale", "live");  // not published: removed, and its owner told to stop
  Assign("f-stale", "dead-node");
  auto q = c->WatchNetworks(ctx_);
  ASSERT_TRUE(q);
  auto first = Take(**q, 4);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].type, kNetworkUnassigned);
  EXPECT_EQ(first[0].networkId, "a-free");
  EXPECT_EQ(first[1].type, kNetworkIsAssigned);
  EXPECT_EQ(first[1].nodeId, std::optional<NodeId>("live"));
  EXPECT_EQ(first[2].type, kNetworkIsOrphan);
  EXPECT_EQ(first[2].nodeId, std::optional<NodeId>("dead-node"));
  EXPECT_EQ(first[3].type, kNetworkIsOrphan);
  EXPECT_EQ(first[3].networkId, "d-rejected");
  EXPECT_FALSE(first[3].nodeId);
  EXPECT_EQ(Owner("e-stale"), "");
  EXPECT_EQ(Owner("f-stale"), "");
  auto stops = client_->Get(CommandsPrefix("live"), {.prefix = true});
  ASSERT_TRUE(stops);
  ASSERT_EQ(stops->kvs.size(), 1u);
  EXPECT_EQ(*DecodeCommand(stops->kvs[0].value),
            (NetworkCommand{NetworkCommand::Kind::kStop, "e-stale"}));

  Publish("b-live", 1);  // same sync_ts: nothing
  Publish("b-live", 0);  // changed (down): re-index
  Publish("g-new");
  Assign("a-free", std::string(kRejectedMarker));  // a new record with the marker: nothing
  Assign("b-live", std::string(kRejectedMarker));  // the marker over a record: orphan
  ASSERT_TRUE(client_->Delete(std::string(kPublishedPrefix) + "c-dead"));
  auto later = Take(**q, 4);
  ASSERT_EQ(later.size(), 4u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : later) got.emplace_back(e.type, e.networkId);
  // Two watches feed the queue: order only within each.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"network-is-orphan", "b-live"},
                     {"network-reindex", "b-live"},
                     {"network-removed", "c-dead"},
                     {"network-unassigned", "g-new"}}));
}

TEST_F(CoordinatorTest, AssignmentRecords) {
  auto c = Make();
  ASSERT_TRUE(c->SendCommand(ctx_, "n1", {NetworkCommand::Kind::kSpawn, "w"}));
  EXPECT_EQ(Owner("w"), "n1");
  EXPECT_EQ(*c->GetNodeNetworks(ctx_, "n1"), std::vector<NetworkId>{"w"});
  ASSERT_TRUE(c->RejectNetwork(ctx_, "w"));
  EXPECT_EQ(Owner("w"), kRejectedMarker);
  Publish("w");
  EXPECT_FALSE(*c->DropOrphanAssignment(ctx_, "w"));  // still published: kept
  EXPECT_EQ(Owner("w"), kRejectedMarker);
  ASSERT_TRUE(client_->Delete(std::string(kPublishedPrefix) + "w"));
  EXPECT_TRUE(*c->DropOrphanAssignment(ctx_, "w"));
  EXPECT_EQ(Owner("w"), "");
  auto missing = c->GetNetwork(ctx_, "w");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hx::is(missing.error(), kNetworkNotFound));
  EXPECT_EQ(missing.error().message(), "network not found: /services/event-api/data/networks/w");
}

TEST_F(CoordinatorTest, NodeEvents) {
  auto a = Make();
  ASSERT_TRUE(a->Register(ctx_, "a"));
  auto q = a->WatchNodes(ctx_);
  ASSERT_TRUE(q);
  auto first = Take(**q, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, kNodeDetected);
  auto b = Make();
  ASSERT_TRUE(b->Register(ctx_, "b"));
  ASSERT_TRUE(b->Deregister(ctx_));
  auto later = Take(**q, 2);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].type, kNodeDetected);
  EXPECT_EQ(later[0].nodeId, "b");
  EXPECT_EQ(later[1].type, kNodeRemoved);
  EXPECT_EQ(later[1].nodeId, "b");
}

TEST_F(CoordinatorTest, OneLeaderAtATime) {
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(a->Register(ctx_, "a"));
  ASSERT_TRUE(b->Register(ctx_, "b"));
  std::atomic<int> leading{0};
  std::atomic<bool> bLed{false};
  auto releaseA = hx::Context::WithCancel(ctx_);
  std::thread ta([&] {
    auto st = a->ElectionCampaign(ctx_, [&](const hx::Context& leader) {
      ++leading;
      (void)leader;
      releaseA.Wait();
      --leading;
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(Eventually([&] { return leading.load() == 1; }));
  std::thread tb([&] {
    auto st = b->ElectionCampaign(ctx_, [&](const hx::Context&) {
      EXPECT_EQ(leading.load(), 0);
      bLed = true;
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(bLed.load());
  releaseA.Cancel();
  ta.join();
  tb.join();
  EXPECT_TRUE(bLed.load());
  auto left = client_->Get(std::string(kElectionPrefix), {.prefix = true, .count_only = true});
  EXPECT_EQ(left->count, 0);
}

}  // namespace
}  // namespace hx::scanner::maestro
