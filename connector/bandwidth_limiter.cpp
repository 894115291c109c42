#include "connector/bandwidth_limiter.h"

#include <Poco/Logger.h>

#include <chrono>
#include <string>

namespace Harbex {

namespace {

Poco::Logger& log() { return Poco::Logger::get("HXCbfs"); }

}  // namespace

BandwidthLimiter& BandwidthLimiter::instance() {
  static BandwidthLimiter limiter;  // made once under the runtime's own lock
  return limiter;
}

BandwidthLimiter::BandwidthLimiter() = default;

BandwidthLimiter::~BandwidthLimiter() {
  log().trace(
      "Harbex::BandwidthLimiter::~BandwidthLimiter"
      "Stopping BandwidthLimiter thread");
  if (thread_.isRunning()) {
    stopping_ = true;
    thread_.wakeUp();
    thread_.join();
  }
}

void BandwidthLimiter::initBWLimiter(std::uint8_t intervalSeconds, std::int64_t uploadKB,
                                     std::int64_t downloadKB) {
  if (intervalSeconds == 0) {
    // No refill period at all would leave every budget empty and the thread spinning.
    log().warning("Harbex::BandwidthLimiter::initBWLimiter: interval of 0 seconds taken as 1");
    intervalSeconds = 1;
  }
  intervalSeconds_ = intervalSeconds;
  for (auto [d, kb] : {std::pair{&upload_, uploadKB}, std::pair{&download_, downloadKB}}) {
    std::lock_guard lock(d->mu);
    if (kb != -1) {
      d->max = kb * 1024;
      d->budget = d->max * intervalSeconds_;
    }
  }
  log().trace("Harbex::BandwidthLimiter::initBWLimiter: User Set BW for upload = " +
              std::to_string(uploadKB) + "KB");
  log().trace("Harbex::BandwidthLimiter::initBWLimiter: User Set BW for download = " +
              std::to_string(downloadKB) + "KB");
  thread_.start(*this);
}

void BandwidthLimiter::run() {
  log().trace(
      "Harbex::BandwidthLimiter::run"
      "Starting BandwidthLimiter thread");
  while (!stopping_) {
    // The destructor's wake-up ends the sleep at once (a wake-up that comes first is kept).
    Poco::Thread::trySleep(static_cast<long>(intervalSeconds_) * 1000);
    if (stopping_) break;
    refillUploadBudget();
    refillDownloadBudget();
  }
  log().trace("Harbex::BandwidthLimiter::run: BandwidthLimiter worker thread exited");
}

void BandwidthLimiter::refill(Direction& d, std::optional<std::int64_t> bytes) {
  std::lock_guard lock(d.mu);
  d.budget = 0;
  if (bytes) {
    d.budget = *bytes;
  } else if (d.max != -1) {
    d.budget = d.max * intervalSeconds_;
  }
  if (d.budget > 0) d.cv.notify_one();
}

void BandwidthLimiter::refillUploadBudget() { refill(upload_, std::nullopt); }
void BandwidthLimiter::refillDownloadBudget() { refill(download_, std::nullopt); }
void BandwidthLimiter::refillUploadBudgetTo(std::int64_t bytes) { refill(upload_, bytes); }
void BandwidthLimiter::refillDownloadBudgetTo(std::int64_t bytes) { refill(download_, bytes); }

void BandwidthLimiter::setLimit(Direction& d, std::int64_t limitKB, const char* logName) {
  {
    std::lock_guard lock(d.mu);
    d.max = limitKB == -1 ? -1 : limitKB * 1024;
    // Waiters re-read the limit: one that is now unlimited must not wait for a refill that never
    // comes.
    d.cv.notify_all();
  }
  log().trace(std::string(logName) + ": Reset BW for " + d.name + " to  " +
              std::to_string(limitKB) + "KB");
}

void BandwidthLimiter::setMaxBWLimitForUpload(std::int64_t limitKB) {
  setLimit(upload_, limitKB, "Harbex::BandwidthLimiter::setMaxBWLimitForUpload");
}

void BandwidthLimiter::setMaxBWLimitForDownload(std::int64_t limitKB) {
  setLimit(download_, limitKB, "Harbex::BandwidthLimiter::setMaxBWLimitForDownload");
}

std::int64_t BandwidthLimiter::getMaxBWLimitForUpload() const {
  std::lock_guard lock(upload_.mu);
  return upload_.max;
}

std::int64_t BandwidthLimiter::getMaxBWLimitForDownload() const {
  std::lock_guard lock(download_.mu);
  return download_.max;
}

std::int64_t BandwidthLimiter::uploadBudget() const {
  std::lock_guard lock(upload_.mu);
  return upload_.budget;
}

std::int64_t BandwidthLimiter::downloadBudget() const {
  std::lock_guard lock(download_.mu);
  return download_.budget;
}

int BandwidthLimiter::uploadWaiters() const {
  std::lock_guard lock(upload_.mu);
  return upload_.waiters;
}

int BandwidthLimiter::downloadWaiters() const {
  std::lock_guard lock(download_.mu);
  return download_.waiters;
}

std::int64_t BandwidthLimiter::reserve(Direction& d, std::int64_t wanted, std::int8_t timeoutMs,
                                       const char* logName) {
  std::int64_t grant = 0;
  {
    std::unique_lock lock(d.mu);
    if (d.max == -1) return wanted;  // nothing limits this direction
    if (d.budget <= 0) {
      ++d.waiters;
      if (timeoutMs == -1) {
        d.cv.wait(lock);
      } else if (d.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs)) ==
                 std::cv_status::timeout) {
        --d.waiters;
        log().trace(std::string(logName) +
                    " Error: Timeout occured - no bandwidth was available before timeout, "
                    "Exception Details - Timeout of " +
                    std::to_string(timeoutMs) + " ms");
        return -1;
      }
      --d.waiters;
      if (d.max == -1) return wanted;  // the limit was removed while waiting
    }
    // After a wake-up the budget is not tested again: another reserver may have taken it.
    if (wanted < d.budget) {
      grant = wanted;
      d.budget -= wanted;
    } else {
      grant = d.budget > 0 ? d.budget : 0;
      d.budget = 0;
    }
    if (d.budget > 0) {
      log().trace(std::string(logName) + " : signalling other thread(s) that BW is available");
      d.cv.notify_one();
    }
  }
  log().trace(std::string(logName) + ": " + std::to_string(grant) + " bytes returned ");
  return grant;
}

std::int64_t BandwidthLimiter::reserveBW_upload(std::int64_t wanted, std::int8_t timeoutMs) {
  return reserve(upload_, wanted, timeoutMs, "Harbex::BandwidthLimiter::reserveBW_upload");
}

std::int64_t BandwidthLimiter::reserveBW_download(std::int64_t wanted, std::int8_t timeoutMs) {
  return reserve(download_, wanted, timeoutMs, "Harbex::BandwidthLimiter::reserveBW_download");
}

}  // namespace Harbex
