/*
 * Runs whole nodes against an etcd fixture, with a fake conductor in place of real networkers.
 * Start builds a node and runs its Listen on a thread of its own; the nodes share one context and
 * one log, which TearDown relies on to end them together. The tests publish networks or change
 * keys in etcd, then look at the owner records, the conductor's call lists, the report and the
 * log. Since all of that happens in the background, they wait with Eventually for a late effect
 * before they check exact values.
 */
#include "scanner/maestro/maestro.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "pkg/etcd/testing/forwarding_client.h"
#include "scanner/bridge/bridge.h"
#include "scanner/maestro/coordinator/etcd.h"
#include "scanner/maestro/testing.h"

namespace hx::scanner::maestro {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

using testing::MemoryWriter;

// Records what the node asks of it. A spawned network "runs" until stopped or the node ends;
// with `failFor` set it fails after that time instead.
class FakeConductor : public Conductor {
 public:
  // Both ways out return the same disconnect error, so a node cannot tell a stop from a crash by
  // the error and has to rely on its own mark.
  hx::Status Spawn(const hx::Context& ctx, const network::NetworkFolder& folder,
                   const std::string&, bool reindex) override {
    std::unique_lock lock(mu_);
    spawns_.push_back(folder.network_id() + (reindex ? "+r" : ""));
    if (failFor_) {
      // Sleeping without the lock leaves Stop and the list readers free to run meanwhile.
      lock.unlock();
      hx::SleepFor(ctx.Token(), *failFor_);
      return hx::Fail(bridge::kDisconnected, "networker disconnected");
    }
    // Waiting for a change from the current count, not for a flag, ties a stop to the runs already
    // waiting. After one stop the count is 1: the old run, which began at 0, ends, and a
    // re-indexed run beginning at 1 stays up.
    const uint64_t stops = stopCount_[folder.network_id()];
    cv_.wait(lock, ctx.Token(), [&] { return stopCount_[folder.network_id()] != stops; });
    return hx::Fail(bridge::kDisconnected, "networker disconnected");
  }
  // Recorded even when nothing runs, and it returns without waiting for the stopped Spawn to
  // finish.
  hx::Status Stop(const hx::Context&, const std::string& networkId) override {
    std::lock_guard lock(mu_);
    stops_.push_back(networkId);
    ++stopCount_[networkId];
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> Spawns() {
    std::lock_guard lock(mu_);
    return spawns_;
  }
  std::vector<std::string> Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  void FailAfter(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    failFor_ = d;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> spawns_;
  std::vector<std::string> stops_;
  std::map<std::string, uint64_t> stopCount_;
  std::optional<std::chrono::milliseconds> failFor_;
};

// Fails the first `n` writes of assignment records.
class FailingAssignments : public hx::etcd::testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  hx::Result<hx::etcd::PutResult> Put(std::string_view key, std::string_view value,
                                      const hx::etcd::PutOptions& options,
                                      std::stop_token stop) override {
    // fetch_sub yields the value before the decrement: starting at 2, the first two assignment
    // writes see 2 and 1 and fail, the third sees 0 and passes. The prefix is tested first, so
    // other keys use up no failures.
    if (key.starts_with(kAssignmentsPrefix) && failures_.fetch_sub(1) > 0) {
      return hx::Fail(hx::kUnavailable, "etcd put: injected failure");
    }
    return ForwardingClient::Put(key, value, options, stop);
  }
  std::atomic<int> failures_{0};
};

class NodeTest : public testing::PrivateEtcd {
 protected:
  void SetUp() override {
    PrivateEtcd::SetUp();
    // A fatal failure or skip in the base SetUp does not leave this function by itself, and
    // client_ may not be usable then.
    if (HasFatalFailure() || IsSkipped()) return;
    // Listen waits for an event API instance before it campaigns; without this record no node
    // would come to lead.
    ASSERT_TRUE(client_->Put(std::string(kEventApiNodesPrefix) + "/m1", "{}"));
  }
  void TearDown() override {
    // Cancel has to come before the joins, because each Listen runs until the shared context ends.
    ctx_.Cancel();
    for (auto& t : threads_) t.join();
  }

  struct Node {
    std::unique_ptr<Maestro> maestro;
    std::shared_ptr<FakeConductor> conductor;
    std::shared_ptr<Report> report;
    hx::Status result;
    std::atomic<bool> ended{false};
  };

  // Starts a node; the first one started leads.
  Node& Start(const std::string& id, std::function<void(MaestroParts&)> tweak = {},
              std::vector<MaestroOption> options = {},
              std::shared_ptr<hx::etcd::Client> client = nullptr) {
    // The heap allocation keeps the returned reference and the thread's pointer valid when nodes_
    // grows.
    auto node = std::make_unique<Node>();
    MaestroParts parts;
    parts.startupMaxWait = 10s;
    parts.assignRetry = 200ms;
    // The tweak may change the two values above, but the coordinator, conductor, report and logger
    // are set after it and replace whatever it put there.
    if (tweak) tweak(parts);
    node->conductor = std::make_shared<FakeConductor>();
    node->report = NewReport("v");
    parts.coordinator = std::make_shared<Etcd>(client ? client : client_,
                                               hx::log::Logger(hx::log::Level::kDebug, {log_}),
                                               EtcdOptions{.nodeLeaseTTL = 2s, .electionTTL = 2s});
    parts.conductor = node->conductor;
    parts.report = node->report;
    parts.logger = hx::log::Logger(hx::log::Level::kDebug, {log_});
    // Added last, so this id wins over one given in the caller's options.
    options.push_back(WithIdentifier(id));
    auto m = Maestro::New(std::move(parts), std::move(options));
    EXPECT_TRUE(m);
    node->maestro = std::move(*m);
    Node* raw = node.get();
    nodes_.push_back(std::move(node));
    threads_.emplace_back([this, raw] {
      raw->result = raw->maestro->Listen(ctx_);
      // Set after the result is stored; a test must see `ended` before it reads `result`.
      raw->ended = true;
    });
    return *raw;
  }
  bool Leads(Node& n) { return n.report->Parse().find("\"role\":\"leader\"") != std::string::npos; }

  std::shared_ptr<MemoryWriter> log_ = std::make_shared<MemoryWriter>();
  hx::Context ctx_ = hx::Context::WithCancel(hx::Context::Background());
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::thread> threads_;
};

// The ids sort to a, b, c and the round-robin position starts at 1, so w goes to b, x to c, y to
// a, z to b, and later v to c.
TEST_F(NodeTest, RoundRobinOverSortedNodesAndTheOwnNetworks) {
  // Three nodes; "a" leads and waits for all three before it distributes.
  auto& a = Start("a", [](MaestroParts& p) { p.startupMinNodes = 3; });
  // Waiting here lets "a" win the election before the others join. "c" then starts before "b" to
  // show that sorted ids decide, not the order of arrival.
  ASSERT_TRUE(Eventually([&] { return Leads(a); }));
  Start("c");
  Start("b");
  for (const char* w : {"w", "x", "y", "z"}) Publish(w);
  ASSERT_TRUE(Eventually([&] { return Owner("z") != ""; }));
  EXPECT_EQ(Owner("w"), "b");
  EXPECT_EQ(Owner("x"), "c");
  EXPECT_EQ(Owner("y"), "a");
  EXPECT_EQ(Owner("z"), "b");
  Publish("v");
  ASSERT_TRUE(Eventually([&] { return Owner("v") != ""; }));
  EXPECT_EQ(Owner("v"), "c");
  // Each node runs the networks given to it.
  ASSERT_TRUE(Eventually([&] { return nodes_[0]->conductor->Spawns().size() == 1; }));
  EXPECT_EQ(nodes_[0]->conductor->Spawns(), std::vector<std::string>{"y"});
  // nodes_ is in start order, so index 2 is "b", the owner of w and z.
  ASSERT_TRUE(Eventually([&] { return nodes_[2]->conductor->Spawns().size() == 2; }));

  // A re-index goes to the owner: stop, then spawn with -r.
  Publish("y", 2);
  ASSERT_TRUE(Eventually([&] { return nodes_[0]->conductor->Spawns().size() == 2; }));
  EXPECT_EQ(nodes_[0]->conductor->Spawns()[1], "y+r");
  EXPECT_EQ(nodes_[0]->conductor->Stops(), std::vector<std::string>{"y"});
  EXPECT_NE(a.report->Parse().find("\"networkers_re_indexed\":1"), std::string::npos);

  // A network that is no longer published is stopped and its record removed.
  ASSERT_TRUE(client_->Delete(std::string(kPublishedPrefix) + "y"));
  // The first stop came from the re-index, the second from this deletion.
  ASSERT_TRUE(Eventually([&] { return nodes_[0]->conductor->Stops().size() == 2; }));
  EXPECT_EQ(Owner("y"), "");
}

TEST_F(NodeTest, AVanishedNodesNetworksMoveAfterTheGrace) {
  auto& a = Start("a", [](MaestroParts& p) {
    p.startupMinNodes = 2;
    p.reassignGrace = 1s;
  });
  ASSERT_TRUE(Eventually([&] { return Leads(a); }));
  // "b" is only a registration without a command loop, so it can own a network and vanish on
  // demand while nothing runs there.
  auto other = std::make_shared<Etcd>(client_, hx::log::Logger(), EtcdOptions{.nodeLeaseTTL = 2s});
  auto otherCtx = hx::Context::WithCancel(ctx_);
  ASSERT_TRUE(other->Register(otherCtx, "b"));
  Publish("w");
  ASSERT_TRUE(Eventually([&] { return Owner("w") == "b"; }));
  // Once "b" is gone only "a" is left, and it takes w after the 1 s grace.
  ASSERT_TRUE(other->Deregister(otherCtx));
  ASSERT_TRUE(Eventually([&] { return Owner("w") == "a"; }));
  EXPECT_TRUE(log_->Has("[Leader] node absent, deferring network reassignment"));
  EXPECT_TRUE(log_->Has("[Leader] reassigning networks from absent node"));
  ASSERT_TRUE(Eventually([&] { return nodes_[0]->conductor->Spawns().size() == 1; }));
}

TEST_F(NodeTest, ANetworkWithoutALiveNodeWaitsForOne) {
  auto& a = Start("a", [](MaestroParts& p) { p.reassignGrace = 30s; });
  ASSERT_TRUE(Eventually([&] { return Leads(a); }));
  // Start-up must have counted "a" before its key is deleted, or the test would be about the
  // start-up wait instead.
  ASSERT_TRUE(Eventually([&] { return log_->Has("[Leader] detected all startup nodes required"); }));
  // The leader's own key goes (its lease lost): no node is left to take a network.
  ASSERT_TRUE(client_->Delete(std::string(kNodesPrefix) + "a"));
  ASSERT_TRUE(Eventually([&] { return log_->Has("[Leader] maestro node removed"); }));
  Publish("w");
  ASSERT_TRUE(Eventually([&] { return log_->Has("no node available to assign network"); }));
  EXPECT_EQ(Owner("w"), "");
  auto other = std::make_shared<Etcd>(client_, hx::log::Logger(), EtcdOptions{.nodeLeaseTTL = 2s});
  ASSERT_TRUE(other->Register(ctx_, "b"));
  // The network is not published again: the leader kept it as pending and assigns it once "b" is
  // there.
  ASSERT_TRUE(Eventually([&] { return Owner("w") == "b"; }));
}

TEST_F(NodeTest, AFailedAssignmentIsRetriedAndTheWatchGoesOn) {
  auto failing = std::make_shared<FailingAssignments>(client_);
  // Two failing writes mean that one retry fails as well before w gets its owner; the 200 ms
  // assignRetry from Start keeps this short.
  failing->failures_ = 2;
  auto& a = Start("a", {}, {}, failing);
  ASSERT_TRUE(Eventually([&] { return Leads(a); }));
  Publish("w");
  ASSERT_TRUE(Eventually([&] { return Owner("w") == "a"; }));
  EXPECT_TRUE(log_->Has("[Leader] failed to assign network, retrying later"));
  Publish("x");  // the watch still runs
  ASSERT_TRUE(Eventually([&] { return Owner("x") == "a"; }));
}

TEST_F(NodeTest, SpawnsAreRetriedThenTheNetworkIsRejected) {
  auto& a = Start("a", {}, {WithRetry(10ms, 2)});
  // Start creates the conductor, so the failure can only be set afterwards; nothing is published
  // yet, so no spawn can miss it.
  a.conductor->FailAfter(0ms);
  ASSERT_TRUE(Eventually([&] { return Leads(a); }));
  Publish("w");
  ASSERT_TRUE(Eventually(
      [&] { return log_->Has("[Node] failed to spawn networker after retries, rejecting network"); }));
  // The leader gives the rejected network out again.
  ASSERT_TRUE(Eventually([&] { return log_->Has("orphaned network without known owner, assigning now"); }));
  // Two attempts make up the series that ends in rejection. The count may be higher, because the
  // network is handed out again and fails again.
  EXPECT_GE(a.conductor->Spawns().size(), 2u);
}

TEST_F(NodeTest, LongRunsStartANewSeriesOfAttempts) {
  // Each 60 ms run exceeds the 40 ms reset, so the count returns to 1 after every failure and does
  // not reach the limit of 3. Six spawns are twice that limit, so without the reset a rejection
  // would have been logged by then.
  auto& a = Start("a", [](MaestroParts& p) { p.spawnAttemptReset = 40ms; }, {WithRetry(1ms, 3)});
  a.conductor->FailAfter(60ms);  // every run fails, but only after a while
  ASSERT_TRUE(Eventually([&] { return Leads(a); }));
  Publish("w");
  ASSERT_TRUE(Eventually([&] { return a.conductor->Spawns().size() >= 6; }));
  EXPECT_FALSE(log_->Has("rejecting network"));
}

TEST_F(NodeTest, AStopSignalEndsTheNodeCleanly) {
  auto& a = Start("a");
  ASSERT_TRUE(Eventually([&] { return Leads(a); }));
  ctx_.Cancel();
  ASSERT_TRUE(Eventually([&] { return a.ended.load(); }));
  // Plain cancellation is no failure, so Listen returns ok.
  EXPECT_TRUE(a.result) << a.result.error().message();
  // Listen deregisters before it returns, so the node's key is gone as soon as `ended` is seen.
  EXPECT_TRUE(client_->Get(std::string(kNodesPrefix) + "a")->kvs.empty());
}

}  // namespace
}  // namespace hx::scanner::maestro
