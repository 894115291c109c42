// util/clock.h: the wall clock that time-keeping objects read, and a clock tests can move.
//
// Objects that expire or lock after a while (the rotating token, the attempts tracker, the
// expiring map) read the time through a `Clock`. Each takes the clock in its constructor or,
// without one, the process's default clock, which is the system clock unless a test installed
// another with `setDefaultClock` before making the object.
#pragma once

#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <memory>

namespace Nelvor::Util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Poco::Timestamp now() const = 0;
};

// The system's wall clock.
class SystemClock : public Clock {
 public:
  Poco::Timestamp now() const override { return Poco::Timestamp(); }
};

// A clock that stands still until it is moved; safe to move from any thread.
class ManualClock : public Clock {
 public:
  ManualClock() : micros_(Poco::Timestamp().epochMicroseconds()) {}
  Poco::Timestamp now() const override { return Poco::Timestamp(micros_.load()); }
  void advance(const Poco::Timespan& span) { micros_ += span.totalMicroseconds(); }
  void advanceSeconds(long long seconds) { advance(Poco::Timespan(seconds, 0)); }

 private:
  std::atomic<Poco::Timestamp::TimeVal> micros_;
};

// The clock that objects made without one read; never null.
std::shared_ptr<const Clock> defaultClock();
// Replaces the default clock for objects made afterwards; null restores the system clock.
void setDefaultClock(std::shared_ptr<const Clock> clock);

}  // namespace Nelvor::Util
