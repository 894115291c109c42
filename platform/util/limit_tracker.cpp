/*
 * The check and the use are separate steps, and only the use moves the time the pause is measured
 * from.
 */
#include "platform/util/limit_tracker.h"

namespace Nelvor::Util {

// Members are set in declaration order, so `lastUse` reads the `clock` parameter before it is
// moved from.
LimitTracker::LimitTracker(std::int32_t limit, std::int32_t period,
                           std::shared_ptr<const Clock> clock)
    : limit(static_cast<std::uint64_t>(static_cast<std::int64_t>(limit))),
      period(period),
      lastUse(clock->now()),
      clock(std::move(clock)) {}

bool LimitTracker::isAllowed() {
  const auto seconds =
      static_cast<std::int32_t>((clock->now() - lastUse) / Poco::Timestamp::resolution());
  if (seconds > period) {
    count = 0;
    return true;
  }
  return count < limit;
}

void LimitTracker::use() {
  lastUse = clock->now();
  ++count;
}

}  // namespace Nelvor::Util
