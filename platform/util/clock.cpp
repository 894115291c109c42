#include "platform/util/clock.h"

#include <mutex>

namespace Nelvor::Util {

namespace {

std::mutex& clockMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Clock>& clockSlot() {
  static std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace

std::shared_ptr<const Clock> defaultClock() {
  std::lock_guard lock(clockMutex());
  return clockSlot();
}

void setDefaultClock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(clockMutex());
  clockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

}  // namespace Nelvor::Util
