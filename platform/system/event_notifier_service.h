// system/event_notifier_service.h: publish and subscribe by event name.
//
// SUBSCRIBE / UNSUBSCRIBE / UNSUBSCRIBEALL / SIGNALEVENT arrive in section "EventNotifierService";
// each subscriber of a signalled event receives its own copy of the signal with the operation
// "BOOT_EVENT_NOTIFICATION" and "EVENT"/"EVENT_NAME". Only messages with the internal key are
// accepted. One lock serialises all handling (the service may be entered from both dispatchers).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/system/service.h"

namespace Nelvor::System {

class EventNotifierService : public Service {
 public:
  EventNotifierService();
  ~EventNotifierService() override;

  bool init(const std::string& text) override;
  const std::string& name() const override { return name_; }
  bool startup(MessageDispatcher* dispatcher) override;
  bool shutdown() override;
  void onMessage(const void* sender, std::shared_ptr<Data::Message>& message) override;

  // The subscribers of an event (empty when nobody subscribed); for inspection.
  std::set<std::string> subscribers(const std::string& event);

 private:
  void subscribeEvent(const std::string& subscriber, const std::string& event);
  void unsubscribeEvent(const std::string& subscriber, const std::string& event);
  void unsubscribeAllEvents(const std::string& subscriber);
  void signalEvent(const std::string& event, std::shared_ptr<Data::Message>& message);

  MessageDispatcher* dispatcher_ = nullptr;
  std::mutex mutex_;
  std::string name_ = "EventNotifierService";
  std::map<std::string, std::set<std::string>> subscriptions_;
};

}  // namespace Nelvor::System
