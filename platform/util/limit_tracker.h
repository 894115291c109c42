// util/limit_tracker.h: caps how often something may be done within a period.
//
// At most `limit` uses are allowed until more than `period` whole seconds have passed without a
// counted use; the next check after such a pause starts a new count. The period is measured from
// the last use, not the first. Memory only: a new tracker starts at zero.
//
// Not thread-safe: callers that share a tracker keep the check and the use under one lock of
// their own. Time is read from the clock given at construction (the process's default clock
// otherwise), so tests can move it.
#pragma once

#include <Poco/Timestamp.h>

#include <cstdint>
#include <memory>

#include "platform/util/clock.h"

namespace Nelvor::Util {

class LimitTracker {
 public:
  // `limit` uses per `period` seconds; the last use is taken to be now.
  LimitTracker(std::int32_t limit, std::int32_t period,
               std::shared_ptr<const Clock> clock = defaultClock());
  LimitTracker(const LimitTracker&) = default;
  LimitTracker& operator=(const LimitTracker&) = default;
  ~LimitTracker() = default;

  // Whether one more use fits. Resets the count when more than `period` whole seconds passed
  // since the last use.
  bool isAllowed();
  // Counts one use, now.
  void use();

 private:
  std::uint64_t limit;
  std::int32_t period;
  Poco::Timestamp lastUse;
  std::uint64_t count = 0;
  std::shared_ptr<const Clock> clock;
};

}  // namespace Nelvor::Util
