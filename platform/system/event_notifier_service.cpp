/*
 * Keeps the subscriber names of each event in memory and turns one signal into one posted message
 * per subscriber. Control enters through onMessage, which takes the lock, checks the key, picks an
 * operation by its exact text and calls one of the private methods. Those methods touch the map
 * without locking, so they rely on the lock onMessage holds. An event stays in the map only while
 * it has a subscriber. The dispatcher is null until startup stores it, and shutdown empties the
 * map.
 */
#include "platform/system/event_notifier_service.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "platform/system/dispatcher.h"
#include "platform/util/error_log.h"
#include "platform/util/helpers.h"

namespace Nelvor::System {

using Data::AuthKey;
using Data::VariantField;

namespace {
Poco::Logger& log() { return Poco::Logger::get("Notifier"); }
// Names the origin both in the error record for an unknown operation and in the three catch lines
// of onMessage.
const std::string kWhere = "Nelvor::System::EventNotifierService::onMessage";
}  // namespace

EventNotifierService::EventNotifierService() = default;
EventNotifierService::~EventNotifierService() = default;

bool EventNotifierService::init(const std::string&) { return true; }

bool EventNotifierService::startup(MessageDispatcher* dispatcher) {
  // Stored before registering, so a signal delivered as soon as the handler is registered can
  // already be posted on.
  dispatcher_ = dispatcher;
  auto info = registerService(dispatcher_, this);
  // A null result fails the assertion, which throws, so startup never returns false.
  poco_assert_msg(info != nullptr, "retval");
  return true;
}

bool EventNotifierService::shutdown() {
  log().trace("Shutdown Boot Event Notifier Service");
  // Null when startup never ran; shutdown then only empties the map. A refused unregistration
  // throws here and leaves the subscriptions in place.
  if (dispatcher_) {
    bool retval = dispatcher_->unRegisterMessageHandler(this);
    poco_assert_msg(retval, "retval");
  }
  // Taken after unregistering: an onMessage that is still running finishes before the map is
  // cleared.
  std::lock_guard lock(mutex_);
  subscriptions_.clear();
  return true;
}

std::set<std::string> EventNotifierService::subscribers(const std::string& event) {
  // The set is returned by value, so the caller's copy is not affected by later changes. The mutex
  // is not recursive: calling this from code that runs inside onMessage would lock it twice.
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(event);
  return it == subscriptions_.end() ? std::set<std::string>() : it->second;
}

void EventNotifierService::onMessage(const void*, std::shared_ptr<Data::Message>& message) {
  std::lock_guard lock(mutex_);
  try {
    // The check sits inside the try block, so an exception from it is logged like one from a
    // handler. A refused message changes nothing.
    if (!Util::checkAuthentication(message, AuthKey::AUTH_SOURCE_INTERNAL, AuthKey::AUTH_ROLE_OWNER,
                                   AuthKey::AUTH_LOCATION_LOCAL, "")) {
      log().error("EventNotifier: Failed Authentication for onMessage");
      return;
    }
    Data::VariantRow& section = (*message)["EventNotifierService"];
    const std::string& operation = message->getOperation();
    if (operation == "SUBSCRIBE") {
      std::string subscriber = section["SubscriberName"].getString();
      std::string event = section["EventName"].getString();
      log().trace("Subscribe [" + subscriber + "] for [" + event + "]");
      subscribeEvent(subscriber, event);
    } else if (operation == "UNSUBSCRIBE") {
      std::string subscriber = section["SubscriberName"].getString();
      std::string event = section["EventName"].getString();
      log().information("Unsubscribe [" + subscriber + "] for [" + event + "]");
      unsubscribeEvent(subscriber, event);
    } else if (operation == "UNSUBSCRIBEALL") {
      std::string subscriber = section["SubscriberName"].getString();
      log().information("Unsubscribe from all [" + subscriber + "]");
      unsubscribeAllEvents(subscriber);
    } else if (operation == "SIGNALEVENT") {
      std::string event = section["EventName"].getString();
      log().trace("Nelvor Event [" + event + "]");
      signalEvent(event, message);
    } else {
      auto record = std::make_shared<Util::ErrorLog>(
          "BootEventNotifier::BOOT_ERR_EVENT_NOTIFIER_UNKNOWN_OP", kWhere);
      Util::ErrorUtil::commitLogWithMessage(record, "BootEventNotifier", message);
    }
  } catch (const Poco::Exception& e) {
    // Poco::Exception derives from std::exception, so it must be caught first or its class name
    // would be lost from the log.
    log().error(kWhere + " Caught UnHandled Poco::Exception : " + e.displayText() + ": " +
                e.className() + " : " + e.message());
  } catch (const std::exception& e) {
    log().error(kWhere + " Caught UnHandled std::exception : " + e.what());
  } catch (...) {
    log().error(kWhere + " Caught UnHandled Unknown Exception ");
  }
}

void EventNotifierService::subscribeEvent(const std::string& subscriber, const std::string& event) {
  // The first subscriber creates the event's entry; subscribing twice leaves one name in the set,
  // hence one notification per signal.
  subscriptions_[event].insert(subscriber);
}

void EventNotifierService::unsubscribeEvent(const std::string& subscriber,
                                            const std::string& event) {
  const std::string where = "Nelvor::System::EventNotifierService::unsubscribeEvent";
  auto it = subscriptions_.find(event);
  if (it == subscriptions_.end()) {
    log().warning("Signal [" + event + "] does not exist.");
    return;
  }
  // The name was not subscribed to this event: nothing changes, and the set cannot have become
  // empty.
  if (it->second.erase(subscriber) == 0) return;
  log().trace(where + "subscriber [" + subscriber + "] removed from event [" + event +
              "]subscribers list");
  if (it->second.empty()) {
    // Dropping the empty set keeps the rule that a stored event has at least one subscriber.
    subscriptions_.erase(it);
    log().trace(where + "Event [" + event + "] has no subscribers. Dropping event ");
  }
}

void EventNotifierService::unsubscribeAllEvents(const std::string& subscriber) {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    // A copy, because unsubscribeEvent may erase the entry that owns this key and still logs the
    // name afterwards.
    std::string event = it->first;
    // Moving on first keeps the iterator valid, as erasing a map entry invalidates only iterators
    // to that entry. With A {x} and B {x, y}, removing x erases A and leaves B {y}.
    ++it;  // the current event may be removed
    log().trace("Unsubscribing " + subscriber + " from event " + event);
    unsubscribeEvent(subscriber, event);
  }
}

void EventNotifierService::signalEvent(const std::string& event,
                                       std::shared_ptr<Data::Message>& message) {
  auto it = subscriptions_.find(event);
  if (it == subscriptions_.end()) {
    log().trace("No subscribers found for [" + event + "]. Ignoring!");
    return;
  }
  // With subscribers a and b, two messages are posted. Each starts from the original signal, so
  // the receiver and operation set for one do not carry over to the next.
  for (const std::string& subscriber : it->second) {
    auto copy = std::make_shared<Data::Message>();
    *copy = *message;
    copy->setToService(subscriber);
    copy->setOperation("BOOT_EVENT_NOTIFICATION");
    (*copy)["EVENT"]["EVENT_NAME"] = VariantField(event);
    copy->setAuthKey(AuthKey::internal());
    if (dispatcher_) dispatcher_->postMessage(copy);
    log().trace(event + " --> " + subscriber);
  }
}

}  // namespace Nelvor::System
