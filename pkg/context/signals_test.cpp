#include "pkg/context/signals.h"

#include <csignal>
#include <thread>

#include "pkg/errors/testing.h"

namespace {

// A signal the test process may send itself: on Windows raise() is the only sender, and SIGTERM
// the signal it takes over.
#ifdef _WIN32
constexpr int kSpare = SIGTERM;
#else
constexpr int kSpare = SIGUSR2;
#endif

#ifndef _WIN32
TEST(SignalsTest, EverySubscriberSeesTheSignalAndTheDefaultComesBack) {
  std::atomic<int> a{0}, b{0};
  {
    auto sa = hx::OnSignals({SIGUSR1}, [&](int) { ++a; });
    auto sb = hx::OnSignals({SIGUSR1, SIGUSR2}, [&](int s) {
      if (s == SIGUSR1) ++b;
    });
    std::atomic<bool> done{false};
    std::jthread waiter([&] {
      EXPECT_THAT(hx::WaitSignal(std::stop_token(), {SIGUSR1}), hx::testing::IsOkAndHolds(SIGUSR1));
      done = true;
    });
    // The waiter subscribes on its own thread: repeat the signal until it has seen one.
    while (!done) {
      ::raise(SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_GE(a.load(), 1);
  EXPECT_GE(b.load(), 1);
  struct sigaction now {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}
#endif

TEST(SignalsTest, WaitEndsOnStop) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THAT(hx::WaitSignal(stop.get_token(), {kSpare}), hx::testing::ErrorIs(hx::kCanceled));
}

TEST(SignalsTest, Names) {
  EXPECT_EQ(hx::SignalName(SIGINT), "interrupt");
  EXPECT_EQ(hx::SignalName(SIGTERM), "terminated");
  EXPECT_EQ(hx::SignalName(SIGHUP), "hangup");
  EXPECT_EQ(hx::SignalName(SIGQUIT), "quit");
}

}  // namespace

namespace {

TEST(SignalsTest, WaiterKeepsASignalRaisedBeforeWait) {
  hx::SignalWaiter waiter({kSpare});
  ::raise(kSpare);
  EXPECT_THAT(waiter.Wait(std::stop_token()), hx::testing::IsOkAndHolds(kSpare));
}

}  // namespace
