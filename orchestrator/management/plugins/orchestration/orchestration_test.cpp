#include "orchestrator/management/plugins/orchestration/orchestration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "orchestrator/actor/messages.h"

namespace hx::orchestrator::management::orchestration {
namespace {

using namespace std::chrono_literals;

// A group supervisor that keeps a processor count and records the commands it gets.
struct Group {
  std::mutex mu;
  int amount = 3;
  std::vector<std::string> commands;
};

class FakeSupervisor : public actor::Actor {
 public:
  explicit FakeSupervisor(std::shared_ptr<Group> g) : g_(std::move(g)) {}
  hx::Status Receive(actor::Context& ctx) override {
    std::lock_guard lock(g_->mu);
    if (ctx.As<actor::CountAlive>()) {
      ctx.Respond(actor::CountAliveResponse{1, g_->amount});
    } else if (auto* m = ctx.As<actor::SpawnChild>()) {
      g_->amount = std::min(64, g_->amount + m->Amount);
      g_->commands.push_back("spawn");
    } else if (auto* k = ctx.As<actor::KillChild>()) {
      g_->amount = k->Amount >= g_->amount ? 1 : g_->amount - k->Amount;
      g_->commands.push_back("kill");
    } else if (ctx.As<actor::RestartChildren>()) {
      g_->commands.push_back("restart");
    }
    return {};
  }

 private:
  std::shared_ptr<Group> g_;
};

class OrchestrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group = std::make_shared<Group>();
    pid = engine.Spawn([g = group] { return std::make_unique<FakeSupervisor>(g); }, "orchestrator",
                       "jobs");
    auto w = NewWeb({WithHost("127.0.0.1:0"), WithLogger(log::Logger(sink)),
                     WithPlugin(std::make_shared<Orchestration>(engine, log::Logger(sink)))});
    ASSERT_TRUE(w.has_value());
    web = std::move(*w);
    serving = std::thread([this] { (void)web->Serve(); });
    for (int i = 0; i < 5000 && web->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(web->Port(), 0);
  }
  void TearDown() override {
    web->Stop();
    serving.join();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", web->Port()); }
  int Amount() {
    // A request is handled after the commands sent before it.
    (void)engine.Request(pid, actor::CountAlive{}, 5s);
    std::lock_guard lock(group->mu);
    return group->amount;
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  actor::Engine engine;
  std::shared_ptr<Group> group;
  actor::Pid pid;
  std::unique_ptr<Web> web;
  std::thread serving;
};

TEST_F(OrchestrationTest, ReadsAGroup) {
  auto r = Client().Get("/orchestration/api/v1/groups/jobs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"group_id":"jobs","workers_alive":3,"connections":1})");
  auto missing = Client().Get("/orchestration/api/v1/groups/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "");
  EXPECT_TRUE(sink->Has("Failed to get orchestrator workers count", "group-id", "nope"));
}

TEST_F(OrchestrationTest, ScalesAndRestarts) {
  const std::string ok = R"({"message":"command received and will be processed soon"})";
  auto c = Client();
  auto up = c.Patch("/orchestration/api/v1/groups/jobs/workers/increase", R"({"amount": 2})",
                    "application/json");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(up->body, ok);
  EXPECT_EQ(Amount(), 5);
  auto down = c.Patch("/orchestration/api/v1/groups/jobs/workers/decrease", R"({"amount": 10})",
                      "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(Amount(), 1);
  auto restart = c.Post("/orchestration/api/v1/groups/jobs/workers/restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->body, ok);
  Amount();
  std::lock_guard lock(group->mu);
  EXPECT_THAT(group->commands, ::testing::ElementsAre("spawn", "kill", "restart"));
}

TEST_F(OrchestrationTest, UnknownGroupCommandsAreNotFound) {
  auto c = Client();
  auto up = c.Patch("/orchestration/api/v1/groups/nope/workers/increase", R"({"amount": 1})",
                    "application/json");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 404);
  auto restart = c.Post("/orchestration/api/v1/groups/nope/workers/restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 404);
  Amount();
  std::lock_guard lock(group->mu);
  EXPECT_TRUE(group->commands.empty());
}

TEST_F(OrchestrationTest, InvalidPayloads) {
  for (const std::string body : {"", "{", "[]", R"({"amount": 70000})", R"({"amount": -1})",
                                 R"({"amount": 1.5})", R"({"amount": "2"})"}) {
    auto r = Client().Patch("/orchestration/api/v1/groups/jobs/workers/increase", body,
                            "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, R"({"error":"invalid payload"})") << body;
  }
  EXPECT_EQ(ParseAmount("{}"), std::uint16_t{0});
  EXPECT_EQ(ParseAmount(R"({"amount": 65535})"), std::uint16_t{65535});
  EXPECT_EQ(Amount(), 3);
}

}  // namespace
}  // namespace hx::orchestrator::management::orchestration
