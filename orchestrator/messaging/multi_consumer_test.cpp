/*
 * Runs a MultiConsumer over in-memory sources to pin what its callers rely on: Consume ends on its
 * token or on Close, a failing source drops out alone, and Close releases a delivery that was not
 * consumed. Sources are drained in the background, so the tests poll with WaitUntil before they
 * assert a count, a log line or an outcome. The last test stands apart and fixes the JSON text of
 * ScheduledMessage and QueueInfo.
 */
#include "orchestrator/messaging/multi_consumer.h"

#include <gtest/gtest.h>

#include "orchestrator/messaging/memory_source.h"
#include "pkg/errors/testing.h"
#include "pkg/testenv/wait.h"

namespace hx::orchestrator::messaging {
namespace {

using namespace std::chrono_literals;
using hx::testing::ErrorIs;

std::shared_ptr<log::MemorySink> Sink() { return std::make_shared<log::MemorySink>(); }

TEST(MultiConsumerTest, WithoutSourcesConsumeWaitsForTheTokenOrClose) {
  MultiConsumer mc(log::Logger(), 1ms);
  std::stop_source stop;
  // Declared after stop, so the thread is joined before the stop_source it captures is destroyed.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_THAT(mc.Consume(stop.get_token()), ErrorIs(hx::kCanceled));
  mc.Close();
  // A default token can never be stopped, so only the close can end this call.
  EXPECT_THAT(mc.Consume({}), ErrorIs(kStopSignal));
  mc.Close();  // a second close finds nothing to do
}

TEST(MultiConsumerTest, AFailingSourceLeavesTheOthersRunning) {
  auto sink = Sink();
  MultiConsumer mc{log::Logger(sink), 1ms};
  auto a = std::make_shared<MemorySource>();
  auto b = std::make_shared<MemorySource>();
  std::stop_source run;
  HX_ASSERT_OK(mc.AddConsumer(run.get_token(), a));
  HX_ASSERT_OK(mc.AddConsumer(run.get_token(), b));
  EXPECT_EQ(mc.Count(), 2);
  a->Break(hx::Error(hx::kUnavailable, "link detached"));
  b->Push({.id = "m1"});
  auto got = mc.Consume({});
  HX_ASSERT_OK(got);
  EXPECT_EQ((*got)->Id(), "m1");
  EXPECT_TRUE(hx::testenv::WaitUntil([&] {
    return sink->CountOf("stopped consuming messages from consumer in multi-consumer context") != 0;
  }));
  // Checked once without polling: the count must have dropped by the time the line is logged.
  EXPECT_EQ(mc.Count(), 1);
  EXPECT_TRUE(sink->Has("stopped consuming messages from consumer in multi-consumer context",
                        "reason", "link detached"));
}

// The last source failing does not stop the multi-consumer: a source added later delivers.
TEST(MultiConsumerTest, SourcesAddedAfterTheLastFailureStillDeliver) {
  MultiConsumer mc(log::Logger(), 1ms);
  auto a = std::make_shared<MemorySource>();
  std::stop_source run;
  HX_ASSERT_OK(mc.AddConsumer(run.get_token(), a));
  a->Break(hx::Error(hx::kUnavailable, "gone"));
  // ASSERT, because with the first source still counted the rest would not test a source added
  // after the last failure.
  ASSERT_TRUE(hx::testenv::WaitUntil([&] { return mc.Count() == 0; }));
  auto b = std::make_shared<MemorySource>();
  HX_ASSERT_OK(mc.AddConsumer(run.get_token(), b));
  b->Push({.id = "late"});
  auto got = mc.Consume({});
  HX_ASSERT_OK(got);
  EXPECT_EQ((*got)->Id(), "late");
}

TEST(MultiConsumerTest, CloseReleasesTheDeliveryWaitingAtTheHandOver) {
  MultiConsumer mc(log::Logger(), 1ms);
  auto a = std::make_shared<MemorySource>();
  auto d = a->Push({.id = "waiting"});
  HX_ASSERT_OK(mc.AddConsumer({}, a));
  // The pipe task holds it.
  EXPECT_TRUE(hx::testenv::WaitUntil([&] { return a->Pending() == 0; })) << "never taken";
  mc.Close();
  EXPECT_TRUE(hx::testenv::WaitUntil(
      [&] { return d->outcome() != MemoryDelivery::Outcome::kNone; }))
      << "never settled";
  // Consume was not called before the close, so the message must go back; the wait above proves
  // only that some outcome was set.
  EXPECT_EQ(d->outcome(), MemoryDelivery::Outcome::kReleased);
  EXPECT_THAT(mc.Consume({}), ErrorIs(kStopSignal));
}

TEST(MessagingTest, ScheduledMessageJsonKeepsNoBodyApartFromAnEmptyOne) {
  ScheduledMessage m{"jobs", "acme", "id-1", "t", "mail.send", std::nullopt};
  EXPECT_EQ(ToJson(m),
            R"({"queue":"jobs","tenant":"acme","message_id":"id-1","trace":"t","topic":"mail.send","data":null})");
  m.Data = "";
  EXPECT_NE(ToJson(m).find(R"("data":"")"), std::string::npos);
  // The explicit length of 8 keeps the zero byte; without it the string would end after "hi".
  m.Data = std::string("hi\0there", 8);
  auto back = ScheduledMessageFromJson(ToJson(m));
  HX_ASSERT_OK(back);
  EXPECT_EQ(back->Data, m.Data);
  EXPECT_EQ(back->Topic, "mail.send");
  EXPECT_EQ(ToJson(QueueInfo{"hx-server-acme", "jobs", "classic", true, 2, 10}),
            R"({"host":"hx-server-acme","name":"jobs","type":"classic","is_serial":true,"consumer_count":2,"message_count":10})");
}

}  // namespace
}  // namespace hx::orchestrator::messaging
