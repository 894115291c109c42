// system/dispatcher.h: the routers that deliver messages to services by name.
//
// A Dispatcher owns one thread and one queue. Posting appends to the queue (urgent items go to the
// head, newest first) and is safe from any thread; the thread hands each message to the service
// registered under the message's destination name (exact match) and catches whatever the handler
// throws. Registration and removal travel through the same queue, so they are ordered with the
// messages. The process has two: MessageDispatcher ("Dispatcher", id 0), which mirrors every
// registration to the DeferredDispatcher ("DeferredDispatcher", id 1).
#pragma once

#include <Poco/Event.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/system/service.h"

namespace Nelvor::System {

class RegisterServiceNotification : public Poco::Notification {
 public:
  RegisterServiceNotification(const std::string& name,
                              const std::shared_ptr<MessageEventInfo>& info)
      : name(name), info(info) {}
  std::string name;
  std::shared_ptr<MessageEventInfo> info;
};

class UnRegisterServiceNotification : public Poco::Notification {
 public:
  explicit UnRegisterServiceNotification(const std::string& name) : name(name) {}
  std::string name;
  std::atomic<bool> done{false};
  std::atomic<bool> waiter{true};
  Poco::Event doneEvent{Poco::Event::EVENT_MANUALRESET};
};

class Dispatcher : public Poco::Runnable {
 public:
  // Starts the thread and returns once it runs.
  Dispatcher(Defs::DispatcherID id, const std::string& name);
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void run() override;
  // Stops the thread; queued items are never delivered. Safe to call twice.
  virtual void shutdownAll();
  // Queues the registration; it takes effect when the thread reaches it. Returns true.
  virtual bool registerMessageHandler(Service* service, std::shared_ptr<MessageEventInfo>& info);
  // Removes the service's registration and returns once the thread has done so (at once when
  // called on the dispatcher's own thread). On time-out the binding is detached, so the
  // dispatcher never calls into the service afterwards, and false is returned.
  virtual bool unRegisterMessageHandler(Service* service);
  virtual void postUrgentMessage(std::shared_ptr<Data::Message>& message);
  // Posts a copy (which carries no valid key).
  virtual void postMessage(Data::Message message);
  virtual void postMessage(std::shared_ptr<Data::Message>& message);

  Defs::DispatcherID dispatcherId() const { return id_; }
  std::string dispatcherName() const { return name_; }
  // How long an unregistration waits for the thread (default: 60 s, 50 s while exiting).
  void setUnregisterTimeout(std::chrono::milliseconds timeout) { unregisterTimeout_ = timeout; }
  bool isRegistered(const std::string& name) const;

 private:
  void handle(Poco::Notification* item);

  mutable std::mutex handlersMutex_;
  std::unordered_map<std::string, std::shared_ptr<MessageEventInfo>> handlers_;
  // Bindings by name as handed to registerMessageHandler, kept so that a timed-out removal can
  // detach them.
  std::map<std::string, std::shared_ptr<MessageEventInfo>> bindings_;
  Poco::Thread thread_;
  std::atomic<bool> stop_{false};
  Poco::Event started_;
  Poco::NotificationQueue queue_;
  std::mutex unregisterMutex_;
  Defs::DispatcherID id_;
  std::string name_;
  std::chrono::milliseconds unregisterTimeout_{0};
};

class DeferredDispatcher : public Dispatcher {
 public:
  DeferredDispatcher();
  ~DeferredDispatcher() override;
};

class MessageDispatcher : public Dispatcher {
 public:
  MessageDispatcher();
  // `deferred` receives every registration too (the process-wide one by default).
  explicit MessageDispatcher(Dispatcher* deferred);
  ~MessageDispatcher() override;
  bool registerMessageHandler(Service* service, std::shared_ptr<MessageEventInfo>& info) override;
  bool unRegisterMessageHandler(Service* service) override;

 private:
  Dispatcher* deferred_ = nullptr;
};

}  // namespace Nelvor::System
