#include "pkg/window/window.h"

#include <gtest/gtest.h>

#include <thread>

namespace hx::window {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  Clock Get() {
    return [this] { return now; };
  }
};

TEST(WindowTest, CountsOnlyAfterProcessing) {
  ManualClock clock;
  Window w(30min, clock.Get());
  EXPECT_EQ(w.Count(), 0u);
  EXPECT_EQ(w.LifetimeCount(), 0u);
  for (int i = 0; i < 10; ++i) w.Add();
  EXPECT_EQ(w.Count(), 0u);
  EXPECT_EQ(w.LifetimeCount(), 10u);
  w.Process();
  EXPECT_EQ(w.Count(), 10u);
}

TEST(WindowTest, FullBufferProcessesInsideAdd) {
  ManualClock clock;
  Window w(30min, clock.Get());
  for (std::size_t i = 0; i + 1 < Window::kBufferSize; ++i) w.Add();
  EXPECT_EQ(w.Count(), 0u);
  w.Add();
  EXPECT_EQ(w.Count(), Window::kBufferSize);
}

TEST(WindowTest, EntryExactlyOneWindowOldExpires) {
  ManualClock clock;
  Window w(10s, clock.Get());
  const auto slot = std::chrono::nanoseconds(std::chrono::nanoseconds(10s).count() / Window::kSlots);
  w.Add();  // t0
  clock.now += slot;
  w.Add();  // one slot later
  w.Process();
  EXPECT_EQ(w.Count(), 2u);
  clock.now += 10s - slot;  // the first is exactly 10s old, the second a slot younger
  w.Process();
  EXPECT_EQ(w.Count(), 1u);
  clock.now += slot - 1ns;  // the second is a nanosecond short of 10s
  w.Process();
  EXPECT_EQ(w.Count(), 1u);
  clock.now += 1ns;
  w.Process();
  EXPECT_EQ(w.Count(), 0u);
  EXPECT_EQ(w.LifetimeCount(), 2u);
}

TEST(WindowTest, BufferedEventsOlderThanTheWindowAreNeverCounted) {
  ManualClock clock;
  Window w(1min, clock.Get());
  for (int i = 0; i < 5; ++i) w.Add();
  clock.now += 2min;
  w.Add();
  w.Process();
  EXPECT_EQ(w.Count(), 1u);
  EXPECT_EQ(w.LifetimeCount(), 6u);
}

TEST(WindowTest, CountKeepsItsValueBetweenSteps) {
  ManualClock clock;
  Window w(1min, clock.Get());
  for (int i = 0; i < 100; ++i) w.Add();
  w.Process();
  clock.now += 5min;
  EXPECT_EQ(w.Count(), 100u);  // aged out, but no step has run yet
  w.Process();
  EXPECT_EQ(w.Count(), 0u);
}

TEST(WindowTest, TenMillionEventsInOneWindowKeepMemoryBounded) {
  ManualClock clock;
  Window w(30min, clock.Get());
  constexpr std::uint64_t kEvents = 10'000'000;
  const auto step = std::chrono::nanoseconds(std::chrono::nanoseconds(30min).count() / kEvents);
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    w.Add();
    clock.now += step;
  }
  w.Process();
  EXPECT_EQ(w.Count(), kEvents);
  EXPECT_LE(w.SlotCount(), static_cast<std::size_t>(Window::kSlots) + 2);
  // Half a window later about half the events have expired; the count is exact to a slot.
  clock.now += 15min;
  w.Process();
  const double slot_events = double(kEvents) / Window::kSlots;
  EXPECT_NEAR(double(w.Count()), double(kEvents) / 2, slot_events + 1);
}

TEST(WindowTest, StartProcessingRunsUntilStopped) {
  Window w(1h);
  std::stop_source stop;
  std::thread t([&] { w.StartProcessing(stop.get_token(), 1ms); });
  w.Add();
  // Polled with a pause, so that the reads do not keep the window's lock from the ticker.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (w.Count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w.Count(), 1u) << "the ticker never processed the event";
  stop.request_stop();
  t.join();
  w.Add();
  w.Process();
  EXPECT_EQ(w.Count(), 2u);
}

TEST(WindowTest, ConcurrentAddsAreAllCounted) {
  Window w(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) w.Add();
    });
  for (auto& t : threads) t.join();
  w.Process();
  EXPECT_EQ(w.Count(), 40000u);
  EXPECT_EQ(w.LifetimeCount(), 40000u);
}

}  // namespace
}  // namespace hx::window
