// system/timer_service.h: timers by message.
//
// A service posts START ("TimerService": Service, Tag, Interval in ms, NumRepeats) and receives
// "TIMER" messages with its tag each time the timer expires, until the repeats are used up or a
// STOP with the same service and tag arrives. The service's own thread ticks its timer list once
// per tick period (one second) by a monotonic deadline, however much message traffic arrives;
// onMessage only queues (after checking for the internal key), so the list needs no lock.
#pragma once

#include <Poco/Event.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>

#include "platform/system/service.h"
#include "platform/system/timer_list.h"

namespace Nelvor::System {

class TimerService : public Service, public Poco::Runnable {
 public:
  TimerService();
  // A shorter tick period serves tests; intervals are counted in whole ticks.
  explicit TimerService(std::chrono::milliseconds tickPeriod);
  ~TimerService() override;

  bool init(const std::string& text) override;
  const std::string& name() const override { return name_; }
  bool startup(MessageDispatcher* dispatcher) override;
  bool shutdown() override;
  void onMessage(const void* sender, std::shared_ptr<Data::Message>& message) override;
  void run() override;

 private:
  void handle(std::shared_ptr<Data::Message>& message);
  void onTimer(const void* sender, Misc::TimerEventInfo& info);

  MessageDispatcher* dispatcher_ = nullptr;
  std::string name_ = "TimerService";
  std::atomic<bool> stop_{false};
  Poco::Thread thread_{"TimerService"};
  Poco::Event started_{Poco::Event::EVENT_AUTORESET};
  Poco::NotificationQueue queue_;
  Misc::FixedTimerList timers_;
  std::chrono::milliseconds tickPeriod_{1000};
};

}  // namespace Nelvor::System
