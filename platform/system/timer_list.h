// system/timer_list.h: a passive list of timers advanced one tick at a time.
//
// A timer added at tick T with interval n fires at T + n, T + 2n, ... until its repeats are used
// up (or for ever). No lock: one thread at a time uses the list (the timer service's thread).
#pragma once

#include <Poco/BasicEvent.h>
#include <Poco/Mutex.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Nelvor::Misc {

class TimerEventInfo {
 public:
  std::uint64_t interval = 1;
  std::string service = "DEFAULT";
  std::string tag = "DEFAULT";
  bool forever = true;
  std::int32_t repeatsLeft = -1;
  std::uint64_t phase = 0;
};

class FixedTimerList {
 public:
  using TimerEvent = Poco::BasicEvent<TimerEventInfo, Poco::FastMutex>;

  void addTimerCallback(std::shared_ptr<TimerEventInfo>& info);
  void removeTimerCallback(const std::string& service, const std::string& tag);
  void tickClock();
  TimerEvent& getTimerEvent() { return timerEvent_; }
  int getTimerResolution() const { return resolution_; }
  void setTimerResolution(int resolution) { resolution_ = resolution; }
  std::size_t size() const { return timers_.size(); }

 private:
  std::int32_t resolution_ = 1000;
  std::list<std::shared_ptr<TimerEventInfo>> timers_;
  std::uint64_t ticks_ = 0;
  TimerEvent timerEvent_;
};

}  // namespace Nelvor::Misc
