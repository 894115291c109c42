#include "orchestrator/actor/engine.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/errors/testing.h"

namespace hx::orchestrator::actor {
namespace {

using namespace std::chrono_literals;

struct Fail {};
struct Ask {
  int n;
};

// Records what each instance received into a shared journal.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  int instances = 0;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
};

class Recorder : public Actor {
 public:
  Recorder(Journal* j) : j_(j), n_(++j->instances) {}
  hx::Status Receive(Context& ctx) override {
    const auto tag = std::to_string(n_) + ":";
    if (ctx.As<Started>()) j_->Add(tag + "started");
    if (ctx.As<Stopped>()) j_->Add(tag + "stopped");
    if (auto* s = ctx.As<std::string>()) j_->Add(tag + *s);
    if (auto* a = ctx.As<Ask>()) ctx.Respond(a->n * 2);
    if (ctx.As<Fail>()) return hx::Fail("boom");
    return {};
  }

 private:
  Journal* j_;
  int n_;
};

struct ManualTime {
  std::chrono::steady_clock::time_point now{};
  EngineOptions Options() {
    return {.manual = true, .clock = [this] { return now; }};
  }
};

TEST(EngineTest, StartedFirstMessagesInOrderStoppedLast) {
  ManualTime t;
  Journal j;
  Engine engine(t.Options());
  Pid pid = engine.Spawn([&] { return std::make_unique<Recorder>(&j); }, "rec", "a");
  EXPECT_EQ(pid.address, "rec/a");
  engine.Send(pid, std::string("one"));
  engine.Send(pid, std::string("two"));
  auto done = engine.Poison(pid);
  engine.Send(pid, std::string("after-poison"));
  EXPECT_EQ(engine.DeliverAll(pid), 3);  // started, one, two; then the stop
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(j.lines, (std::vector<std::string>{"1:started", "1:one", "1:two", "1:stopped"}));
  EXPECT_FALSE(engine.Find("rec", "a").has_value());
}

TEST(EngineTest, FailedInstanceIsRebuiltAfterTheDelayAndKeepsItsMailbox) {
  ManualTime t;
  Journal j;
  Engine engine(t.Options());
  Pid pid = engine.Spawn([&] { return std::make_unique<Recorder>(&j); }, "rec", "a",
                         {.restart_delay = 5s});
  engine.Send(pid, Fail{});
  engine.Send(pid, std::string("waiting"));
  engine.DeliverAll(pid);
  EXPECT_EQ(engine.DeliverOne(pid), Step::kWaitingRestart);
  t.now += 5s - 1ns;
  EXPECT_EQ(engine.DeliverOne(pid), Step::kWaitingRestart);
  t.now += 1ns;
  engine.DeliverAll(pid);
  EXPECT_EQ(engine.Restarts(pid), 1);
  EXPECT_EQ(j.lines,
            (std::vector<std::string>{"1:started", "1:stopped", "2:started", "2:waiting"}));
}

TEST(EngineTest, RestartLimitEndsTheActor) {
  ManualTime t;
  Journal j;
  Engine engine(t.Options());
  Pid pid = engine.Spawn([&] { return std::make_unique<Recorder>(&j); }, "rec", "a",
                         {.restart_delay = 1s, .max_restarts = 2});
  for (int round = 0; round < 3; ++round) {
    engine.Send(pid, Fail{});
    engine.DeliverAll(pid);
    t.now += 1s;
  }
  EXPECT_EQ(engine.DeliverOne(pid), Step::kGone);
  EXPECT_FALSE(engine.Alive(pid));
  EXPECT_EQ(j.instances, 3);
}

TEST(EngineTest, PoisonDuringTheRestartDelayEndsWithoutARebuild) {
  ManualTime t;
  Journal j;
  Engine engine(t.Options());
  Pid pid = engine.Spawn([&] { return std::make_unique<Recorder>(&j); }, "rec", "a",
                         {.restart_delay = 1h});
  engine.Send(pid, Fail{});
  engine.DeliverAll(pid);
  auto done = engine.Poison(pid);
  engine.DeliverAll(pid);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(j.instances, 1);
}

// A parent that spawns two children when it starts.
class Parent : public Actor {
 public:
  Parent(Journal* j) : j_(j) {}
  hx::Status Receive(Context& ctx) override {
    if (ctx.As<Started>()) {
      for (auto id : {"x", "y"})
        ctx.SpawnChild([j = j_] { return std::make_unique<Recorder>(j); }, "child", id);
    }
    if (ctx.As<Stopped>()) j_->Add("parent:stopped");
    return {};
  }

 private:
  Journal* j_;
};

TEST(EngineTest, PoisonStopsChildrenBeforeTheParent) {
  ManualTime t;
  Journal j;
  Engine engine(t.Options());
  Pid pid = engine.Spawn([&] { return std::make_unique<Parent>(&j); }, "orchestrator", "jobs");
  engine.DeliverAll(pid);
  EXPECT_TRUE(engine.Alive(Pid{"orchestrator/jobs/child/x"}));
  engine.DeliverAll(Pid{"orchestrator/jobs/child/x"});
  engine.DeliverAll(Pid{"orchestrator/jobs/child/y"});
  EXPECT_TRUE(engine.Find("orchestrator", "jobs").has_value());
  engine.Poison(pid);
  engine.DeliverAll(pid);
  ASSERT_EQ(j.lines.size(), 5u);
  EXPECT_EQ(j.lines.back(), "parent:stopped");
  EXPECT_FALSE(engine.Alive(Pid{"orchestrator/jobs/child/y"}));
}

TEST(EngineTest, RequestGetsTheAnswerOrTimesOut) {
  Journal j;
  Engine engine;
  Pid pid = engine.Spawn([&] { return std::make_unique<Recorder>(&j); }, "rec", "a");
  auto answer = engine.Request(pid, Ask{21}, 5s);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(std::any_cast<int>(*answer), 42);
  EXPECT_THAT(engine.Request(pid, std::string("no answer"), 10ms),
              hx::testing::ErrorIs(hx::kTimeout));
  EXPECT_THAT(engine.Request(Pid{"rec/none"}, Ask{1}, 1s), hx::testing::ErrorIs(hx::kNotFound));
  engine.Poison(pid).wait();
}

TEST(EngineTest, ThreadedRebuildAfterFailure) {
  Journal j;
  Engine engine;
  Pid pid = engine.Spawn([&] { return std::make_unique<Recorder>(&j); }, "rec", "a",
                         {.restart_delay = 1ms});
  engine.Send(pid, Fail{});
  auto answer = engine.Request(pid, Ask{1}, 5s);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(engine.Restarts(pid), 1);
}

}  // namespace
}  // namespace hx::orchestrator::actor
