#include "orchestrator/actor/orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include "orchestrator/actor/messages.h"
#include "orchestrator/actor/orchestrator/fakes_test.h"
#include "pkg/errors/testing.h"

namespace hx::orchestrator::orchestrators {
namespace {

using namespace std::chrono_literals;
using testing::Board;
using testing::kPatience;
using testing::LogBook;

// One group's orchestrator over a recording consumer, on an engine with a thread per actor.
struct GroupFixture {
  explicit GroupFixture(std::uint16_t amount) {
    ChildOptions options{.RestartDelay = 0s, .GroupId = "mails", .Type = "dedicated",
                         .Amount = amount, .NewFunc = testing::RecordingConsumers(&board)};
    orch = engine.Spawn(NewOrchestrator(log::Logger(book), options), "orchestrator", "mails");
    EXPECT_TRUE(board.WaitUntil([&] { return board.started.size() == 1; }));
    consumer = board.StartedSnapshot().at(0);
  }
  ~GroupFixture() { board.Release(); }

  actor::CountAliveResponse Count() {
    auto answer = engine.Request(orch, actor::CountAlive{}, kPatience);
    EXPECT_TRUE(answer.has_value());
    return answer ? std::any_cast<actor::CountAliveResponse>(*answer) : actor::CountAliveResponse{};
  }
  // Returns once the consumer has handled everything sent to it so far.
  void SyncConsumer(const std::string& address) {
    EXPECT_TRUE(engine.Request(actor::Pid{address}, actor::Ping{}, kPatience).has_value());
  }

  std::shared_ptr<LogBook> book = std::make_shared<LogBook>();
  Board board;
  actor::Engine engine;
  actor::Pid orch;
  std::string consumer;
};

TEST(OrchestratorTest, StartsOneConsumerOfTheGroupTypeWithTheAmount) {
  GroupFixture f(3);
  EXPECT_TRUE(f.consumer.starts_with("orchestrator/mails/dedicated/")) << f.consumer;
  auto count = f.Count();
  EXPECT_EQ(count.Connections, 1);
  EXPECT_EQ(count.Amount, 3);
  f.SyncConsumer(f.consumer);
  EXPECT_EQ(f.board.AmountsOf(f.consumer), std::vector<std::uint16_t>{3});
  EXPECT_TRUE(f.book->Has("Orchestrator actor started", "group-id", "mails:dedicated"));
}

TEST(OrchestratorTest, ScalingIsBoundedBetweenOneAndSixtyFour) {
  struct Case {
    const char* name;
    std::uint16_t start;
    std::any message;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"set 0", 5, actor::SetProcessors{0}, 1},
      {"set 65", 5, actor::SetProcessors{65}, 64},
      {"set 7", 5, actor::SetProcessors{7}, 7},
      {"spawn 10 at 60", 60, actor::SpawnChild{10}, 64},
      {"spawn 2 at 5", 5, actor::SpawnChild{2}, 7},
      {"spawn 65535 at 5 does not wrap", 5, actor::SpawnChild{65535}, 64},
      {"kill 3 at 5", 5, actor::KillChild{3}, 2},
      {"kill 5 at 5", 5, actor::KillChild{5}, 1},
      {"kill 9 at 5", 5, actor::KillChild{9}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFixture f(c.start);
    f.engine.Send(f.orch, c.message);
    auto count = f.Count();
    EXPECT_EQ(count.Connections, 1);
    EXPECT_EQ(count.Amount, c.want);
    f.SyncConsumer(f.consumer);
    EXPECT_EQ(f.board.AmountsOf(f.consumer), (std::vector<std::uint16_t>{c.start, c.want}));
    EXPECT_TRUE(f.book->Has("Scaling message processors", "from", std::to_string(c.start)));
    EXPECT_TRUE(f.book->Has("Scaling message processors", "to", std::to_string(c.want)));
  }
}

TEST(OrchestratorTest, RestartTwiceStopsTheConsumerOnceAndSpawnsOneReplacement) {
  GroupFixture f(2);
  f.engine.Send(f.orch, actor::SetProcessors{6});
  {
    std::lock_guard lock(f.board.mu);
    f.board.hold_stops = true;  // the consumer cannot finish stopping before both requests
  }
  f.engine.Send(f.orch, actor::RestartChildren{});
  f.engine.Send(f.orch, actor::RestartChildren{});
  (void)f.Count();  // both requests handled
  EXPECT_EQ(f.book->CountOf("Restarting children"), 2);
  f.board.Release();

  ASSERT_TRUE(f.board.WaitUntil([&] { return f.board.started.size() == 2; }));
  const std::string replacement = f.board.StartedSnapshot().at(1);
  EXPECT_NE(replacement, f.consumer);
  EXPECT_TRUE(replacement.starts_with("orchestrator/mails/dedicated/")) << replacement;
  auto count = f.Count();
  EXPECT_EQ(count.Connections, 1);
  EXPECT_EQ(count.Amount, 6);
  f.SyncConsumer(replacement);
  EXPECT_EQ(f.board.AmountsOf(replacement), std::vector<std::uint16_t>{6});  // the current amount
  EXPECT_EQ(f.board.StoppedSnapshot(), std::vector<std::string>{f.consumer});
  EXPECT_EQ(f.book->CountOf("Waiting for child to stop processing"), 1);
  EXPECT_EQ(f.book->CountOf("Child fully stopped"), 1);
  EXPECT_EQ(f.book->CountOf("Spawning replacement child"), 1);
  EXPECT_TRUE(f.book->Has("Spawning replacement child", "pid", f.consumer));

  // Scaling now reaches the replacement only.
  f.engine.Send(f.orch, actor::KillChild{2});
  (void)f.Count();
  f.SyncConsumer(replacement);
  EXPECT_EQ(f.board.AmountsOf(replacement), (std::vector<std::uint16_t>{6, 4}));
}

TEST(OrchestratorTest, StoppingTheOrchestratorStopsItsConsumer) {
  GroupFixture f(1);
  f.engine.Poison(f.orch).wait();
  EXPECT_EQ(f.board.StoppedSnapshot(), std::vector<std::string>{f.consumer});
  EXPECT_EQ(f.book->CountOf("Orchestrator actor stopped"), 1);
}

}  // namespace
}  // namespace hx::orchestrator::orchestrators
