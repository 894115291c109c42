// testing/fake_job_activity.h: a job whose run the test drives.
//
// Its run works on a thread of POCO's default pool, as a real job's does, and lasts until the
// test lets it end (finish) or the job is stopped; `finishAtOnce` makes every run end as soon as
// it begins. The test sets the counts, can make `start`, `stop` and `wait` throw, and reads how
// often `start` and `stop` were called. A run ends complete, whether it finished or was stopped.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <Poco/Activity.h>
#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "platform/util/nelvor_job_activity.h"

namespace Nelvor::Util::testing {

class FakeJobActivity : public NelvorJobActivity {
 public:
  enum class Kind { kMedia, kLiveStream };

  explicit FakeJobActivity(std::string folder, Kind kind = Kind::kMedia, bool recurse = true,
                           bool transcode = true)
      : folder_(std::move(folder)),
        kind_(kind),
        recurse_(recurse),
        transcode_(transcode),
        activity_(this, &FakeJobActivity::run) {}
  ~FakeJobActivity() override {
    failStop_ = false;
    failWait_ = false;
    FakeJobActivity::stop();
    activity_.wait();
  }

  void start() override {
    ++starts_;
    if (failStart_) throw Poco::NoThreadAvailableException("no thread for the job");
    activity_.start();
  }
  void stop() override {
    ++stops_;
    if (failStop_) throw Poco::IllegalStateException("stop failed");
    activity_.stop();
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  bool isRunning() const override { return activity_.isRunning(); }
  void wait() override {
    if (failWait_) throw Poco::TimeoutException("wait failed");
    activity_.wait();
  }
  bool isComplete() const override { return complete_; }
  std::string getFolder() const override { return folder_; }
  std::int32_t getCompleted() const override { return completed_; }
  std::int32_t getTotal() const override { return total_; }

  // What the job was made as.
  Kind kind() const { return kind_; }
  bool recurse() const { return recurse_; }
  bool transcode() const { return transcode_; }

  // Lets the run in progress (or else the next one) end on its own, as a finished job's does.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Every run ends as soon as it begins.
  void finishAtOnce(bool atOnce) { finishAtOnce_ = atOnce; }
  void setCounts(std::int32_t total, std::int32_t completed) {
    total_ = total;
    completed_ = completed;
  }
  // `start` throws as when the shared pool has no thread left.
  void failStart(bool fail) { failStart_ = fail; }
  void failStop(bool fail) { failStop_ = fail; }
  void failWait(bool fail) { failWait_ = fail; }
  int starts() const { return starts_; }
  int stops() const { return stops_; }
  // How many runs have begun on a pooled thread.
  int runs() const { return runs_; }
  // Waits (up to a generous bound) until a run has begun.
  bool waitForRun(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_ >= count; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    ++runs_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ || finishAtOnce_ || activity_.isStopped(); });
    finished_ = false;
    complete_ = true;
  }

  const std::string folder_;
  const Kind kind_;
  const bool recurse_;
  const bool transcode_;
  std::atomic<std::int32_t> total_{0};
  std::atomic<std::int32_t> completed_{0};
  std::atomic<bool> complete_{false};
  std::atomic<bool> finishAtOnce_{false};
  std::atomic<bool> failStart_{false};
  std::atomic<bool> failStop_{false};
  std::atomic<bool> failWait_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
  std::atomic<int> runs_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  Poco::Activity<FakeJobActivity> activity_;
};

}  // namespace Nelvor::Util::testing
