#include "orchestrator/report/metrics/group/group.h"

#include <gtest/gtest.h>

namespace hx::orchestrator::report::group {
namespace {

using namespace std::chrono_literals;

class OtherWorker : public worker::Worker {
 public:
  std::string GetGroupIdentifier() const override { return "g"; }
  std::string GetGroupType() const override { return "other"; }
  std::string GetIdentifier() const override { return "x"; }
  bool IsAlive() const override { return true; }
  void SetAlive(bool) override {}
};

std::shared_ptr<worker::Consumer> Make(const std::string& id, std::chrono::nanoseconds window = 30min) {
  return std::make_shared<worker::Consumer>(id, worker::Options{"g", window, 1s});
}

TEST(ConsumerGroupTest, EmptyGroupReportsZero) {
  ConsumerGroup g("g", 30min);
  auto data = g.GetData();
  EXPECT_EQ(data.dump(),
            R"({"identifier":"g","worker_count":0,"window_size":"30m0s",)"
            R"("lifetime":{"messages":0,"messages_per_sec":0,"dlq":0,"errors":0,"restarts":0},)"
            R"("window":{"messages":0,"messages_per_sec":0,"dlq":0,"errors":0,"restarts":0},)"
            R"("workers":[]})");
}

TEST(ConsumerGroupTest, NamesRatesAndSums) {
  ConsumerGroup g("g", 30min);
  auto a = Make("c:0"), b = Make("c:1"), c = Make("c:2");
  for (auto& w : {a, b, c}) ASSERT_TRUE(g.Add(w).has_value());
  c->SetName("orders");
  for (int i = 0; i < 10; ++i) a->Messages.Add();
  for (int i = 0; i < 900; ++i) b->Messages.Add();
  b->Messages.Process();
  a->Events.Add("t2");
  a->Events.Add("t1");
  a->Events.Add("t1");
  c->Errors.Add();
  c->SetStatus("Active");

  auto data = g.Data();
  ASSERT_EQ(data.Workers.size(), 3u);
  EXPECT_EQ(data.Workers[0].WorkerName, "0#Worker");
  EXPECT_EQ(data.Workers[2].WorkerName, "2#orders");
  EXPECT_EQ(data.Workers[2].WorkerStatus, "Active");
  // Created well under a second ago: the span counts as one second.
  EXPECT_FLOAT_EQ(data.Workers[0].Lifetime.MessagesPerSec, 10.0f);
  EXPECT_FLOAT_EQ(data.Workers[1].Window.MessagesPerSec, 0.5f);
  EXPECT_EQ(data.Lifetime.Messages, 910u);
  EXPECT_EQ(data.Window.Messages, 900u);
  EXPECT_EQ(data.Lifetime.Errors, 1u);
  EXPECT_EQ(g.ErrorCount(), 1u);
  nlohmann::ordered_json j = data.Workers[0];
  EXPECT_EQ(j["events_frequency"].dump(), R"({"t1":2,"t2":1})");
}

TEST(ConsumerGroupTest, RatesAreWrittenAsThirtyTwoBitFloats) {
  const struct {
    std::uint64_t messages;
    std::chrono::nanoseconds span;
    const char* json;
  } cases[] = {{0, 0s, "0"}, {10, 500ms, "10"}, {900, 30min, "0.5"}, {10, 3s, "3.3333333"},
               {1, 7s, "0.14285715"}};
  for (const auto& c : cases) {
    ConsumerMetrics m;
    m.Messages = c.messages;
    m.Refresh(c.span);
    nlohmann::ordered_json j = m;
    EXPECT_EQ(j["messages_per_sec"].dump(), c.json) << c.messages;
  }
}

TEST(ConsumerGroupTest, AddAndRemove) {
  ConsumerGroup g("g", 30min);
  EXPECT_EQ(g.Add(std::make_shared<OtherWorker>()).error().message(),
            "invalid worker type, expecting Consumer");
  auto a = Make("c:0"), b = Make("c:1"), c = Make("c:2");
  for (auto& w : {a, b, c}) ASSERT_TRUE(g.Add(w).has_value());
  ASSERT_TRUE(g.Remove(b).has_value());
  EXPECT_EQ(g.Remove(b).error().message(), "worker not found");
  auto data = g.Data();
  ASSERT_EQ(data.Workers.size(), 2u);
  EXPECT_EQ(data.Workers[0].WorkerIdentifier, "c:0");
  EXPECT_EQ(data.Workers[1].WorkerIdentifier, "c:2");
  EXPECT_EQ(data.Workers[1].WorkerName, "1#Worker");
}

TEST(ConsumerGroupTest, NewGroupKnowsOnlyConsumerGroups) {
  EXPECT_TRUE(NewGroup("g", "consumer-group", 1min).has_value());
  auto r = NewGroup("g", "dedicated", 1min);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid group type");
}

}  // namespace
}  // namespace hx::orchestrator::report::group
