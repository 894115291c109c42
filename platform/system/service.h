// system/service.h: what every service of the library implements, and the handler binding a
// service registers at the dispatchers.
//
// Services never call each other: they post messages to a dispatcher, whose thread calls the
// destination service's onMessage. A service registered at the main dispatcher is also reachable
// through the deferred one, so onMessage may run on two threads at once; services guard their own
// state.
#pragma once

#include <Poco/BasicEvent.h>
#include <Poco/Notification.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/message.h"

namespace Nelvor::Defs {
enum DispatcherID : int { MAIN_DISPATCHER = 0, DEFERRED_DISPATCHER = 1 };
}

namespace Nelvor::System {

class MessageDispatcher;

class Service {
 public:
  virtual ~Service() = default;
  virtual bool init(const std::string& text) = 0;
  virtual const std::string& name() const = 0;
  virtual bool startup(MessageDispatcher* dispatcher) = 0;
  virtual bool shutdown() = 0;
  virtual void onMessage(const void* sender, std::shared_ptr<Data::Message>& message) = 0;
};

// The handler binding of one service: an event whose delegates call the service's onMessage.
// Thread-safe: several dispatcher threads may fire it at once. Once detached it delivers nothing,
// and detach() returns only when no other thread is inside a delivery, so the service may then be
// destroyed.
class MessageEventInfo {
 public:
  Poco::BasicEvent<std::shared_ptr<Data::Message>> event;

  // Delivers the message to every delegate unless the binding is detached.
  void fire(const void* sender, std::shared_ptr<Data::Message>& message);
  // Stops all further deliveries and waits for deliveries running on other threads.
  void detach();
  bool detached() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool detached_ = false;
  std::vector<std::thread::id> delivering_;
};

struct RegisterServiceInfo {
  std::string serviceName;
  std::shared_ptr<MessageEventInfo> info;
};

// Queue item holding one shared message.
class MessageWorkNotification : public Poco::Notification {
 public:
  explicit MessageWorkNotification(const std::shared_ptr<Data::Message>& message)
      : message_(message) {}
  std::shared_ptr<Data::Message>& message() { return message_; }

 private:
  std::shared_ptr<Data::Message> message_;
};

// The registration pattern every service follows in startup(): a binding whose delegate calls the
// service's onMessage, registered at the dispatcher. Returns the binding, or null when the
// dispatcher refused it.
std::shared_ptr<MessageEventInfo> registerService(MessageDispatcher* dispatcher, Service* service);

}  // namespace Nelvor::System
