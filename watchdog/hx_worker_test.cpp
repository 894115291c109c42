#include "watchdog/hx_worker.h"

#include <Poco/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

using testing::LogCapture;

// A worker whose cycles only record the wait count at which they ran.
struct CountingWorker {
  explicit CountingWorker(int frequency, std::function<void(int)> onCycle = {})
      : worker(frequency, "http://127.0.0.1:1", "", "", "/nonexistent",
               WorkerOptions{.wait = std::chrono::milliseconds(1), .cycle = [this, onCycle] {
                               std::unique_lock lock(mu);
                               cycleWaits.push_back(worker.waits());
                               const int n = static_cast<int>(cycleWaits.size());
                               lock.unlock();
                               cv.notify_all();
                               if (onCycle) onCycle(n);
                             }}) {}

  // Waits (5 s at most) until `n` cycles have run.
  bool waitForCycles(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return cycleWaits.size() >= n; });
  }
  std::vector<long> cycles() {
    std::lock_guard lock(mu);
    return cycleWaits;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> cycleWaits;
  HXWorker worker;
};

TEST(HXWorkerTest, ACycleFollowsEveryFrequencyPlusOneWaits) {
  const struct {
    int frequency;
    std::vector<long> want;
  } kCases[] = {
      {3, {4, 8, 12}},
      {0, {1, 2, 3}},
      {-5, {1, 2, 3}},
  };
  for (const auto& c : kCases) {
    CountingWorker w(c.frequency);
    w.worker.start();
    ASSERT_TRUE(w.waitForCycles(3)) << c.frequency;
    w.worker.stop();
    auto got = w.cycles();
    got.resize(3);
    EXPECT_EQ(got, c.want) << c.frequency;
  }
}

TEST(HXWorkerTest, StopDuringAWaitEndsTheThreadAndLogsInOrder) {
  LogCapture log;
  HXWorker worker(60, "", "", "", "", WorkerOptions{.wait = std::chrono::seconds(30)});
  worker.start();
  for (int i = 0; i < 500 && !worker.isIdle(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(worker.isIdle());
  const auto before = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(worker.waits(), 0);
  EXPECT_THAT(log.texts(),
              ::testing::ElementsAre("Startup HXWorker Thread", "Shutdown HXWorker Thread",
                                     "-- HxWatchdog Exiting...", "HXWorker Thread exited"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.logger, "Sync");
}

TEST(HXWorkerTest, AFailedCycleIsLoggedAndTheLoopGoesOn) {
  LogCapture log;
  CountingWorker w(0, [](int n) {
    if (n == 1) throw Poco::IOException("disk gone");
    if (n == 2) throw std::runtime_error("odd");
  });
  w.worker.start();
  ASSERT_TRUE(w.waitForCycles(3));
  w.worker.stop();
  EXPECT_TRUE(log.contains("HXWorker::runPoco Exception caught : I/O error: disk gone disk gone",
                           Poco::Message::PRIO_ERROR));
  EXPECT_TRUE(log.contains("HXWorker::runUnknown Exception caught : ", Poco::Message::PRIO_ERROR));
  EXPECT_EQ(log.count("-- HxWatchdog Exiting..."), 1);
}

}  // namespace
}  // namespace Harbex
