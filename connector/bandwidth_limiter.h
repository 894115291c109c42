// connector/bandwidth_limiter.h: the process's cap on the rate of file transfers.
//
// One limiter per process (reached through `instance`) keeps a byte budget per direction that
// its thread "HXCbfs" refills once per interval. A transfer reserves bytes before it copies
// them and gets at most what is left of the budget, waiting for the next refill when the budget
// is empty. Without `initBWLimiter` no limit applies and no thread runs. Limits are given in KB
// per second (1 KB = 1024 bytes) and kept in bytes per second; -1 means no limit.
//
//   BandwidthLimiter::instance().initBWLimiter(1, 100, -1);   // uploads at 100 KB/s
//   int64_t granted = BandwidthLimiter::instance().reserveBW_upload(remaining, -1);
//
// Deviations that keep transfers from hanging: a reservation in a direction without a limit is
// granted the whole request at once; changing a limit wakes every waiter of that direction; an
// interval of 0 is taken as 1 second.
//
// Thread-safety: every operation may be called from any thread; each direction has its own lock
// and condition, and no operation holds both.
#pragma once

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace Harbex {

class BandwidthLimiter : public Poco::Runnable {
 public:
  // The process's limiter, made on first use and destroyed at exit (which stops its thread).
  static BandwidthLimiter& instance();

  // Unlimited in both directions, thread not started. Tests make their own.
  BandwidthLimiter();
  ~BandwidthLimiter() override;
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Sets the interval and both limits (KB/s or -1), fills both budgets and starts the thread.
  // A second call while the thread runs throws the thread library's exception.
  void initBWLimiter(std::uint8_t intervalSeconds, std::int64_t uploadKB, std::int64_t downloadKB);
  void setMaxBWLimitForUpload(std::int64_t limitKB);
  void setMaxBWLimitForDownload(std::int64_t limitKB);
  // Bytes per second, or -1.
  std::int64_t getMaxBWLimitForUpload() const;
  std::int64_t getMaxBWLimitForDownload() const;
  // Bytes granted (0 to `wanted`), or -1 when `timeoutMs` (not -1) passed without budget.
  std::int64_t reserveBW_upload(std::int64_t wanted, std::int8_t timeoutMs);
  std::int64_t reserveBW_download(std::int64_t wanted, std::int8_t timeoutMs);

  // One refill: the budget becomes limit x interval (0 without a limit) and one waiter wakes.
  void refillUploadBudget();
  void refillDownloadBudget();

  void run() override;

  // Test hooks: a refill to an arbitrary budget, the budgets and the number of waiters.
  void refillUploadBudgetTo(std::int64_t bytes);
  void refillDownloadBudgetTo(std::int64_t bytes);
  std::int64_t uploadBudget() const;
  std::int64_t downloadBudget() const;
  int uploadWaiters() const;
  int downloadWaiters() const;
  bool threadRunning() const { return thread_.isRunning(); }

 private:
  struct Direction {
    explicit Direction(const char* n) : name(n) {}
    const char* name;  // "upload" or "download"
    mutable std::mutex mu;
    std::condition_variable cv;
    std::int64_t budget = 0;  // guarded by mu
    std::int64_t max = -1;    // guarded by mu
    int waiters = 0;          // guarded by mu
  };

  std::int64_t reserve(Direction& d, std::int64_t wanted, std::int8_t timeoutMs,
                       const char* logName);
  void setLimit(Direction& d, std::int64_t limitKB, const char* logName);
  void refill(Direction& d, std::optional<std::int64_t> bytes);

  std::uint8_t intervalSeconds_ = 1;
  Direction upload_{"upload"};
  Direction download_{"download"};
  std::atomic<bool> stopping_{false};
  Poco::Thread thread_{"HXCbfs"};
};

}  // namespace Harbex
