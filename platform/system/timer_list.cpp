/*
 * Fires each timer when the running tick count, taken modulo its interval, equals the phase stored
 * when it was added.
 */
#include "platform/system/timer_list.h"

namespace Nelvor::Misc {

void FixedTimerList::addTimerCallback(std::shared_ptr<TimerEventInfo>& info) {
  // A zero interval would make the modulo below divide by zero.
  if (info->interval == 0) info->interval = 1;
  // Added at tick 7 with interval 5, the phase is 2, so the first firing is at tick 12.
  info->phase = ticks_ % info->interval;
  timers_.push_back(info);
}

void FixedTimerList::removeTimerCallback(const std::string& service, const std::string& tag) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if ((*it)->service == service && (*it)->tag == tag) {
      timers_.erase(it);
      return;
    }
  }
}

void FixedTimerList::tickClock() {
  ++ticks_;
  for (auto it = timers_.begin(); it != timers_.end();) {
    std::shared_ptr<TimerEventInfo> timer = *it;
    if (ticks_ % timer->interval != timer->phase) {
      ++it;
      continue;
    }
    timerEvent_.notify(this, *timer);
    if (timer->forever) {
      ++it;
    } else if (timer->repeatsLeft == 1) {
      // This was the last repeat; erase already yields the next timer.
      it = timers_.erase(it);
    } else {
      --timer->repeatsLeft;
      ++it;
    }
  }
}

}  // namespace Nelvor::Misc
