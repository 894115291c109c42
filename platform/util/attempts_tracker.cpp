#include "platform/util/attempts_tracker.h"

#include <Poco/Logger.h>

#include <limits>

namespace Nelvor::Util {

AttemptsTracker::AttemptsTracker(int attemptLimit, int memorySeconds, int lockSeconds,
                                 std::shared_ptr<const Clock> clock)
    : attemptLimit_(attemptLimit),
      clock_(std::move(clock)),
      attempts_(Poco::Timespan(memorySeconds, 0), clock_),
      lockPeriod_(lockSeconds) {}

void AttemptsTracker::addAttempt() { attempts_.add(clock_->now(), true); }

bool AttemptsTracker::isLocked() {
  Poco::Logger& log = Poco::Logger::get("UserManager");
  std::lock_guard lock(mutex_);
  if (locked_) {
    const std::int64_t elapsed = (clock_->now() - lockTime_) / Poco::Timespan::SECONDS;
    if (elapsed <= lockPeriod_) {
      log.error("Lock has not expired");
      return true;
    }
    log.error("Lock has expired");
    locked_ = false;
  }
  if (attempts_.size() < static_cast<std::size_t>(attemptLimit_)) return false;
  log.error("Attempts have not expired! Locking");
  locked_ = true;
  lockTime_ = clock_->now();
  ++lockCount_;
  // The period grows as a factorial; it stays at the largest value rather than overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  lockPeriod_ = lockPeriod_ > kMax / lockCount_ ? kMax : lockPeriod_ * lockCount_;
  return true;
}

}  // namespace Nelvor::Util
