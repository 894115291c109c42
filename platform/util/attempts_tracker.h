// util/attempts_tracker.h: counts failed attempts and locks when too many fall within a short
// time; each lock of the process lasts longer than the one before.
//
// Failures are remembered for the memory period. `isLocked` starts a lock when at least the
// limit of failures is remembered; the lock holds while no more than the lock period has passed
// since it began. The n-th lock lasts the first period times n! (600 s, 1,200 s, 3,600 s, ...).
// Lines go to the logger "UserManager". Safe to call from any thread.
#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/util/clock.h"
#include "platform/util/expiring_map.h"

namespace Nelvor::Util {

class AttemptsTracker {
 public:
  // `memorySeconds` must be at least 1.
  AttemptsTracker(int attemptLimit, int memorySeconds, int lockSeconds,
                  std::shared_ptr<const Clock> clock = defaultClock());
  AttemptsTracker(const AttemptsTracker&) = delete;
  AttemptsTracker& operator=(const AttemptsTracker&) = delete;

  // Remembers one failure at the current time; failures with the same clock reading count once.
  void addAttempt();
  // Whether the caller must refuse; starts or ends a lock as a side effect.
  bool isLocked();

 private:
  const int attemptLimit_;
  const std::shared_ptr<const Clock> clock_;
  ExpiringMap<Poco::Timestamp, bool> attempts_;
  std::mutex mutex_;
  std::int64_t lockPeriod_;  // seconds
  bool locked_ = false;
  Poco::Timestamp lockTime_;
  std::uint32_t lockCount_ = 0;
};

}  // namespace Nelvor::Util
