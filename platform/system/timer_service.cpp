/*
 * Turns START and STOP messages into timers and posts a TIMER message to the named service at each
 * firing. onMessage only checks and queues; the service's own thread, in run, takes the queue and
 * advances the ticks. Timers are therefore added, removed and fired on that one thread, and the
 * list needs no lock.
 */
#include "platform/system/timer_service.h"

#include <Poco/AutoPtr.h>
#include <Poco/Bugcheck.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>

#include "platform/data/exception.h"
#include "platform/system/dispatcher.h"
#include "platform/util/helpers.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {

using Data::AuthKey;
using Data::VariantField;

TimerService::TimerService() = default;
TimerService::TimerService(std::chrono::milliseconds tickPeriod) : tickPeriod_(tickPeriod) {}

TimerService::~TimerService() {
  stop_ = true;
  // Wakes the thread if it is waiting on the queue, so that it sees stop_ at once. After a
  // shutdown the thread has already ended and the join is skipped.
  queue_.enqueueUrgentNotification(new Poco::Notification);
  if (thread_.isRunning()) thread_.join();
}

bool TimerService::init(const std::string&) { return true; }

bool TimerService::startup(MessageDispatcher* dispatcher) {
  thread_.start(*this);
  started_.wait();
  // Set before registering, because a timer that fires needs it to post its message.
  dispatcher_ = dispatcher;
  auto info = registerService(dispatcher_, this);
  poco_assert_msg(info != nullptr, "retval");
  timers_.getTimerEvent() += Poco::delegate(this, &TimerService::onTimer);
  timers_.setTimerResolution(1000);
  return true;
}

bool TimerService::shutdown() {
  Poco::Logger::get("TimerService").trace("Shutdown TimerService");
  // Unregisters while the thread still runs; without a startup there is nothing to unregister.
  if (dispatcher_) {
    bool retval = dispatcher_->unRegisterMessageHandler(this);
    poco_assert_msg(retval, "retval");
  }
  stop_ = true;
  queue_.enqueueUrgentNotification(new Poco::Notification);
  queue_.wakeUpAll();
  if (thread_.isRunning()) thread_.join();
  return true;
}

void TimerService::onMessage(const void*, std::shared_ptr<Data::Message>& message) {
  // A message without the internal source and owner role is logged and dropped, never queued.
  if (!Util::checkAuthentication(message, AuthKey::AUTH_SOURCE_INTERNAL, AuthKey::AUTH_ROLE_OWNER,
                                 AuthKey::AUTH_LOCATION_LOCAL, "")) {
    Poco::Logger::get("TimerService").error("TimerService: Failed Authentication for onMessage");
    return;
  }
  queue_.enqueueNotification(new MessageWorkNotification(message));
}

void TimerService::run() {
  using Clock = std::chrono::steady_clock;
  started_.set();
  Poco::Logger& log = Poco::Logger::get("TimerService");
  Clock::time_point next = Clock::now() + tickPeriod_;
  while (!stop_) {
    Clock::time_point now = Clock::now();
    if (now >= next) {
      // Ticks follow the clock, not the queue: traffic can delay a tick by one message at most.
      timers_.tickClock();
      next += tickPeriod_;
      // A short delay is caught up tick by tick, without waiting in between. If the thread is
      // still more than ten periods behind after a tick, the missed ticks are dropped: at 1000 ms,
      // waking 12 s late gives one tick, and the next comes a second later.
      if (now - next > 10 * tickPeriod_) next = now + tickPeriod_;  // after a long stall
      continue;
    }
    // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of polling with a zero wait.
    long wait = static_cast<long>(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    Poco::AutoPtr<Poco::Notification> item(queue_.waitDequeueNotification(wait));
    // Null means the wait timed out and a tick is due. Once stop_ is set, a message just taken is
    // discarded unhandled.
    if (item.isNull() || stop_) continue;
    auto* work = dynamic_cast<MessageWorkNotification*>(item.get());
    if (!work) continue;
    // An exception costs only the message that raised it; the thread and the other timers go on.
    try {
      handle(work->message());
    } catch (const Poco::Exception& e) {
      log.error(std::string("Nelvor::System::TimerService::run") +
                "Exception caught : " + e.message());
    } catch (const Nelvor::Exception& e) {
      log.error(std::string("Nelvor::System::TimerService::run") +
                "Exception caught : " + e.message());
    } catch (...) {
      log.error(std::string("Nelvor::System::TimerService::run") + "Unknown Exception caught : ");
    }
  }
}

void TimerService::handle(std::shared_ptr<Data::Message>& message) {
  Data::VariantRow& section = (*message)["TimerService"];
  if (message->getOperation() == "START") {
    auto timer = std::make_shared<Misc::TimerEventInfo>();
    timer->service = section["Service"].getString();
    std::uint64_t period = static_cast<std::uint64_t>(tickPeriod_.count());
    // Milliseconds become whole ticks, rounded down but at least one: with a 1000 ms period, 2500
    // gives 2 and 300 gives 1.
    timer->interval = std::max<std::uint64_t>(section["Interval"].getUInt64(), period) / period;
    timer->tag = section["Tag"].getString();
    timer->repeatsLeft = section["NumRepeats"].getInt();
    // A negative NumRepeats means no end.
    timer->forever = timer->repeatsLeft < 0;
    // Does not replace a timer with the same service and tag; STOP removes one match at a time,
    // the oldest first.
    timers_.addTimerCallback(timer);
  } else if (message->getOperation() == "STOP") {
    timers_.removeTimerCallback(section["Service"].getString(), section["Tag"].getString());
  }
}

// Called from within tickClock on the timer thread; it posts a message rather than calling the
// service directly.
void TimerService::onTimer(const void*, Misc::TimerEventInfo& info) {
  auto tick = Util::MessageUtil::createNewMessage(info.service, "TIMER");
  (*tick)["TimerService"]["Tag"] = VariantField(info.tag);
  tick->setAuthKey(AuthKey::internal());
  if (dispatcher_) dispatcher_->postMessage(tick);
}

}  // namespace Nelvor::System
