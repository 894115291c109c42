/*
 * These tests run the pool with real threads and judge it by counters, promises and the log lines
 * it writes to an in-memory writer. A gate holds workers inside their jobs, so that the queue can
 * be filled to a known level before a test submits more or cancels. Waiting is done on events, not
 * on fixed delays.
 */
#include "pkg/pool/pool.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/errors/testing.h"

namespace {

// Collects log lines in memory. The mutex is needed because workers write while the test thread
// searches.
struct Records : hx::log::Writer {
  hx::Status Write(std::string_view r) override {
    std::lock_guard lock(mu);
    lines.emplace_back(r);
    return {};
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Returns a copy of the first matching line, so nothing refers into lines after the lock is
  // released; empty if none matches.
  std::string Find(std::string_view needle) {
    std::lock_guard lock(mu);
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) return l;
    return "";
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  hx::log::Logger logger_{hx::log::Level::kDebug, {records_}};
  hx::Context ctx_ = hx::Context::WithCancel(hx::Context());
};

// Holds workers in their jobs until opened.
struct Gate {
  std::promise<void> open;
  // Shared, so that several workers can wait on the one promise.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> inside{0};
  // The job keeps a pointer to this gate, so the gate must outlive the pool; the tests declare it
  // first.
  hx::Pool::Job Job() {
    return [this] {
      ++inside;
      opened.wait();
    };
  }
  void AwaitInside(int n) {
    while (inside.load() < n) std::this_thread::yield();
  }
};

TEST_F(PoolTest, RunsJobsAndLogsTheStart) {
  std::atomic<int> done{0};
  {
    hx::Pool pool(ctx_, logger_, 3);
    EXPECT_EQ(pool.QueueCapacity(), 6u);
    std::promise<void> all;
    for (int i = 0; i < 100; ++i)
      pool.Submit([&] {
        // The atomic increment gives each job a different number, so just one sees 100 and the
        // promise is set once; a second set_value would throw.
        if (++done == 100) all.set_value();
      });
    all.get_future().wait();
  }
  EXPECT_EQ(done.load(), 100);
  EXPECT_NE(
      records_->Find("worker pool spawned successfully and ready to use").find("\"workers\":3"),
      std::string::npos);
  EXPECT_EQ(records_->Count("\"new job submitted\""), 100);
  EXPECT_EQ(records_->Count("\"job retrieved for processing\""), 100);
}

TEST_F(PoolTest, FullQueueMakesSubmitWait) {
  Gate gate;
  hx::Pool pool(ctx_, logger_, 4);
  for (int i = 0; i < 4; ++i) pool.Submit(gate.Job());
  // With all four workers held, nothing drains the queue, and eight more jobs fill its 4 * 2
  // places exactly.
  gate.AwaitInside(4);
  for (int i = 0; i < 8; ++i) pool.Submit([] {});  // fills the queue of 8
  std::atomic<bool> ninth{false};
  std::jthread submitter([&] {
    pool.Submit([] {});
    ninth = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(ninth.load());
  gate.open.set_value();
  submitter.join();
  EXPECT_TRUE(ninth.load());
}

TEST_F(PoolTest, SubmitAfterTheEndDropsTheJob) {
  Gate gate;
  hx::Pool pool(ctx_, logger_, 1);
  pool.Submit(gate.Job());
  gate.AwaitInside(1);
  pool.Submit([] {});
  pool.Submit([] {});  // queue of 2 is full
  // The queue is full and its only worker is held, so the next Submit can return only because the
  // context has ended.
  ctx_.Cancel();
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });  // returns at once
  EXPECT_EQ(records_->Count("\"job submission skipped, pool is shutting down\""), 1);
  gate.open.set_value();
  // The worker ends after the job in hand; the queued jobs and the dropped one never run.
  while (records_->Count("exiting worker from pool due to context ending") < 1)
    std::this_thread::yield();
  EXPECT_FALSE(ran.load());
}

TEST_F(PoolTest, FaultIsLoggedAndTheWorkerGoesOn) {
  hx::Pool pool(ctx_, logger_, 1);
  pool.Submit([] { throw std::runtime_error("bad directory"); });
  std::promise<void> next;
  pool.Submit([&] { next.set_value(); });
  // The sole worker must have survived the exception to run this job, and it logged the fault
  // before taking it.
  next.get_future().wait();
  std::string rec = records_->Find("Recovered from panic while running worker job");
  EXPECT_NE(rec.find("\"level\":\"ERROR\""), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"panic\":\"bad directory\""), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"stack\":\"#0 "), std::string::npos) << rec;
}

TEST_F(PoolTest, FaultAfterTheEndIsDropped) {
  {
    hx::Pool pool(ctx_, logger_, 1);
    std::promise<void> thrown;
    pool.Submit([&] {
      // Cancelling before the throw means RunJob's handler finds the context already ended.
      ctx_.Cancel();
      thrown.set_value();
      throw std::runtime_error("late");
    });
    thrown.get_future().wait();
  }
  // The pool's destructor has joined the worker, so any record of the fault would be here by now.
  EXPECT_EQ(records_->Count("Recovered from panic"), 0);
}

TEST_F(PoolTest, ZeroWorkersBecomeOne) {
  hx::Pool pool(ctx_, logger_, 0);
  EXPECT_EQ(pool.Workers(), 1u);
  std::promise<void> ran;
  pool.Submit([&] { ran.set_value(); });
  ran.get_future().wait();
}

TEST_F(PoolTest, JobsCanSubmitJobs) {
  auto pool = hx::NewPool(ctx_, logger_, 2);
  std::promise<void> inner;
  // The queue has four places, so the inner Submit finds room and does not hold up its own worker.
  pool->Submit([&] { pool->Submit([&] { inner.set_value(); }); });
  inner.get_future().wait();
}

}  // namespace
