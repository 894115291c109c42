#include <gtest/gtest.h>

#include "orchestrator/utils/duration.h"
#include "orchestrator/utils/safe_value.h"

namespace hx::orchestrator {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsLikeTheReports) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } kCases[] = {
      {0ns, "0s"},        {1500ms, "1.5s"},     {30min, "30m0s"},      {90min, "1h30m0s"},
      {2s, "2s"},         {300ms, "300ms"},     {1500ns, "1.5µs"},     {7ns, "7ns"},
      {-5s, "-5s"},       {61s, "1m1s"},        {1h + 1ns, "1h0m0.000000001s"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParsesUnitSequences) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } kCases[] = {
      {"10s", 10s}, {"300ms", 300ms}, {"1h30m", 90min}, {"-5s", -5s}, {"1.5s", 1500ms},
      {"0", 0ns},   {"2us", 2us},     {"1µs", 1us},     {"+3m", 3min},
  };
  for (const auto& c : kCases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"", "10", "s", "1x", "abc", "1.s5", "-"})
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
}

TEST(SafeValueTest, Int64AddsUnderTheLock) {
  SafeValue<std::int64_t> v;
  SafeInt64 n(&v);
  EXPECT_EQ(n.Get(), 0);
  EXPECT_EQ(n.Add(5), 5);
  EXPECT_EQ(n.Add(-5), 0);
  SafeValue<std::string> s;
  EXPECT_EQ(s.Get(), "");
  s.Set("Active");
  EXPECT_EQ(s.Get(), "Active");
}

}  // namespace
}  // namespace hx::orchestrator

#include <thread>

#include "orchestrator/utils/chan.h"

namespace hx::orchestrator {
namespace {

TEST(ChanTest, BufferedPutsAndClose) {
  Chan<int> c(1);
  EXPECT_TRUE(c.TryPut(1));
  EXPECT_FALSE(c.TryPut(2));  // full: the extra value is dropped
  int v = 0;
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(c.Recv(v, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)),
            ChanStatus::kTimeout);
  c.TryPut(3);
  c.Close();
  EXPECT_FALSE(c.TryPut(4));
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);  // buffered values survive the close
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kClosed);
}

TEST(ChanTest, HandOverWaitsForAReceiverOrAStop) {
  Chan<int> c(0);
  std::stop_source stop;
  std::thread giver([&] { EXPECT_EQ(c.Put(7, {stop.get_token()}), ChanStatus::kOk); });
  int v = 0;
  EXPECT_EQ(c.Recv(v, {}), ChanStatus::kOk);
  EXPECT_EQ(v, 7);
  giver.join();
  std::thread abandoned([&] { EXPECT_EQ(c.Put(8, {stop.get_token()}), ChanStatus::kStopped); });
  while (c.Size() == 0) std::this_thread::yield();
  stop.request_stop();
  abandoned.join();
  EXPECT_EQ(c.Size(), 0u);  // the value that nobody took is gone with its giver
}

TEST(ChanTest, CancelScopeFollowsItsParent) {
  std::stop_source root;
  CancelScope child(root.get_token());
  EXPECT_FALSE(child.Canceled());
  root.request_stop();
  EXPECT_TRUE(child.Canceled());
  EXPECT_TRUE(SleepFor(std::chrono::hours(1), {child.Token()}));
}

}  // namespace
}  // namespace hx::orchestrator
