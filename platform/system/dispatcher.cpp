/*
 * Delivers messages to named services on a thread of its own. Posting and registering enqueue an
 * item; run() takes items off one by one and handle() sorts them by type, so a registration takes
 * effect between the messages queued around it. A binding, MessageEventInfo, joins a name to its
 * service and is shared by the handlers_ and bindings_ maps, both under handlersMutex_, and by the
 * deferred dispatcher it is mirrored to. Removal waits for the thread to answer and, on time-out,
 * detaches the binding so that no further call goes through it.
 */
#include "platform/system/dispatcher.h"

#include <Poco/AutoPtr.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>

#include "platform/misc/singletons.h"
#include "platform/util/error_log.h"

namespace Nelvor::System {

// ---- MessageEventInfo ----

void MessageEventInfo::fire(const void* sender, std::shared_ptr<Data::Message>& message) {
  {
    std::lock_guard lock(mutex_);
    if (detached_) return;
    // One entry per delivery in progress: the same binding is registered with both dispatchers, so
    // two threads may be in here at once.
    delivering_.push_back(std::this_thread::get_id());
  }
  struct Done {
    MessageEventInfo* self;
    // Runs also when the handler throws; without it the entry would stay and detach() would wait
    // for ever.
    ~Done() {
      std::lock_guard lock(self->mutex_);
      auto it =
          std::find(self->delivering_.begin(), self->delivering_.end(), std::this_thread::get_id());
      if (it != self->delivering_.end()) self->delivering_.erase(it);
      self->idle_.notify_all();
    }
  } done{this};
  event.notify(sender, message);
}

void MessageEventInfo::detach() {
  std::unique_lock lock(mutex_);
  detached_ = true;
  auto self = std::this_thread::get_id();
  // The caller's own deliveries don't count, or a handler that detaches its own binding would wait
  // for itself. With deliveries on threads A and B and a call from A, the wait ends once B has
  // left.
  idle_.wait(lock, [&] {
    return std::all_of(delivering_.begin(), delivering_.end(), [&](auto id) { return id == self; });
  });
}

bool MessageEventInfo::detached() const {
  std::lock_guard lock(mutex_);
  return detached_;
}

std::shared_ptr<MessageEventInfo> registerService(MessageDispatcher* dispatcher, Service* service) {
  auto info = std::make_shared<MessageEventInfo>();
  // Subscribed before registration, since the dispatcher thread may reach the queued item, and a
  // message behind it, before this function returns.
  info->event += Poco::delegate(service, &Service::onMessage);
  if (!dispatcher->registerMessageHandler(service, info)) return nullptr;
  return info;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(Defs::DispatcherID id, const std::string& name)
    : thread_(name), started_(Poco::Event::EVENT_AUTORESET), id_(id), name_(name) {
  // Started in the body, once queue_ and the other members that run() uses are built.
  thread_.start(*this);
  started_.wait();
}

Dispatcher::~Dispatcher() { shutdownAll(); }

void Dispatcher::run() {
  started_.set();
  while (!stop_) {
    Poco::AutoPtr<Poco::Notification> item(queue_.waitDequeueNotification());
    if (item.isNull()) continue;
    handle(item.get());
  }
}

void Dispatcher::handle(Poco::Notification* item) {
  Poco::Logger& log = Poco::Logger::get(name_);
  if (auto* work = dynamic_cast<MessageWorkNotification*>(item)) {
    if (stop_) return;
    std::shared_ptr<Data::Message>& message = work->message();
    std::shared_ptr<MessageEventInfo> info;
    {
      // The lock covers the lookup alone: a handler may unregister its service on this thread,
      // which takes handlersMutex_ again, and the mutex is not recursive.
      std::lock_guard lock(handlersMutex_);
      auto it = handlers_.find(message->getToService());
      if (it != handlers_.end()) info = it->second;
    }
    if (!info) {
      log.error("No Message Handler Found For " + message->getToService() + " for operation " +
                message->getOperation());
      return;
    }
    try {
      // The local copy of the binding keeps it alive while the service is called, even when the
      // service unregisters itself from inside its handler.
      info->fire(this, message);
    } catch (const Poco::Exception& e) {
      log.fatal("Dispatcher Invoke Caught UnHandled Poco::Exception : " + e.displayText() + ": " +
                e.className() + " : " + e.message());
    } catch (const std::exception& e) {
      log.fatal(std::string("Dispatcher Invoke Caught UnHandled std::exception : ") + e.what());
    } catch (...) {
      log.fatal("Dispatcher Invoke Caught UnHandled Unknown Exception ");
    }
  } else if (auto* reg = dynamic_cast<RegisterServiceNotification*>(item)) {
    std::lock_guard lock(handlersMutex_);
    // emplace leaves an existing entry alone, so a second service with a taken name is logged and
    // gets no messages.
    if (handlers_.emplace(reg->name, reg->info).second) {
      log.trace("RegisterService: " + reg->name);
    } else {
      log.error("Service Already Registered " + reg->name);
    }
  } else if (auto* unreg = dynamic_cast<UnRegisterServiceNotification*>(item)) {
    {
      std::lock_guard lock(handlersMutex_);
      if (handlers_.erase(unreg->name) != 0) {
        bindings_.erase(unreg->name);
        log.trace("UnRegisterService: [" + std::to_string(id_) + "] " + unreg->name);
      } else {
        log.error("Service Not Found for Unregister " + unreg->name);
      }
    }
    // Signalled even for an unknown name, so the waiting caller gets true in that case as well.
    unreg->done = true;
    unreg->doneEvent.set();
    log.trace("Unregister for Dispatcher [" + std::to_string(id_) + "] " + " Done " + unreg->name);
  }
}

void Dispatcher::shutdownAll() {
  // Set before the wake-up, so that the woken thread finds it and leaves the loop; the plain
  // Notification matches none of the casts in handle().
  stop_ = true;
  // An item at the head wakes the thread whether or not it is waiting yet.
  queue_.enqueueUrgentNotification(new Poco::Notification);
  queue_.wakeUpAll();
  // A thread can't join itself, so a call from a handler skips this.
  if (thread_.isRunning() && Poco::Thread::current() != &thread_) thread_.join();
  std::lock_guard lock(handlersMutex_);
  if (!handlers_.empty()) {
    Poco::Logger::root().error("Not all registered services have been unregistered!");
  }
}

bool Dispatcher::registerMessageHandler(Service* service, std::shared_ptr<MessageEventInfo>& info) {
  {
    std::lock_guard lock(handlersMutex_);
    // Recorded at once, ahead of the queued registration, so that a timed-out removal can find the
    // binding; a name already present keeps its first one.
    bindings_.try_emplace(service->name(), info);
  }
  queue_.enqueueNotification(new RegisterServiceNotification(service->name(), info));
  return true;
}

bool Dispatcher::unRegisterMessageHandler(Service* service) {
  std::lock_guard guard(unregisterMutex_);
  const std::string& name = service->name();
  Poco::Logger& log = Poco::Logger::get("Dispatcher");
  if (Poco::Thread::current() == &thread_) {
    // On the dispatcher's own thread nobody else could serve the request: remove it here. The
    // delivery in progress (if any) holds its own reference to the binding.
    std::lock_guard lock(handlersMutex_);
    if (handlers_.erase(name) != 0) {
      bindings_.erase(name);
      log.trace("UnRegisterService: [" + std::to_string(id_) + "] " + name);
    } else {
      log.error("Service Not Found for Unregister " + name);
    }
    return true;
  }
  Poco::AutoPtr<UnRegisterServiceNotification> request(new UnRegisterServiceNotification(name));
  // The second reference belongs to the queue. If the wait below times out, the request stays
  // valid until the thread gets to it.
  queue_.enqueueUrgentNotification(Poco::AutoPtr<Poco::Notification>(request, true));
  // A positive set value wins: 50 ms gives 50; the initial 0 gives 60000, or 50000 while exiting.
  auto timeout = unregisterTimeout_.count() > 0
                     ? unregisterTimeout_
                     : std::chrono::milliseconds(Nelvor::ApplicationExiting() ? 50000 : 60000);
  bool done = request->doneEvent.tryWait(static_cast<long>(timeout.count()));
  request->waiter = false;
  if (done) return true;

  log.fatal(std::string(":") + "Nelvor::System::Dispatcher::unRegisterMessageHandler" +
            "Dispatcher [" + std::to_string(id_) + "] " +
            " has not serviced request in time for : " + name + ". Writing ErrorLog");
  Util::ErrorLog record(name, "Dispatcher::unRegisterMessageHandler TimedOut");
  Util::ErrorUtil::commitLog(record);
  // The service may be destroyed once we return: make sure the dispatcher never calls it again.
  std::shared_ptr<MessageEventInfo> binding;
  {
    std::lock_guard lock(handlersMutex_);
    auto it = bindings_.find(name);
    if (it != bindings_.end()) binding = it->second;
  }
  // Called without handlersMutex_, since detach() waits for a running handler that may need that
  // mutex. The return can therefore come later than the time-out.
  if (binding) binding->detach();
  return false;
}

void Dispatcher::postUrgentMessage(std::shared_ptr<Data::Message>& message) {
  queue_.enqueueUrgentNotification(new MessageWorkNotification(message));
}

void Dispatcher::postMessage(Data::Message message) {
  auto copy = std::make_shared<Data::Message>(message);
  postMessage(copy);
}

void Dispatcher::postMessage(std::shared_ptr<Data::Message>& message) {
  queue_.enqueueNotification(new MessageWorkNotification(message));
}

bool Dispatcher::isRegistered(const std::string& name) const {
  std::lock_guard lock(handlersMutex_);
  // False until the thread has handled the queued registration.
  return handlers_.count(name) != 0;
}

// ---- the two dispatchers ----

DeferredDispatcher::DeferredDispatcher()
    : Dispatcher(Defs::DEFERRED_DISPATCHER, "DeferredDispatcher") {}
DeferredDispatcher::~DeferredDispatcher() = default;

MessageDispatcher::MessageDispatcher() : Dispatcher(Defs::MAIN_DISPATCHER, "Dispatcher") {}
MessageDispatcher::MessageDispatcher(Dispatcher* deferred)
    : Dispatcher(Defs::MAIN_DISPATCHER, "Dispatcher"), deferred_(deferred) {}
MessageDispatcher::~MessageDispatcher() = default;

bool MessageDispatcher::registerMessageHandler(Service* service,
                                               std::shared_ptr<MessageEventInfo>& info) {
  Dispatcher::registerMessageHandler(service, info);
  Dispatcher* deferred = deferred_ ? deferred_ : Nelvor::DeferredDispatcher();
  deferred->registerMessageHandler(service, info);
  return true;
}

bool MessageDispatcher::unRegisterMessageHandler(Service* service) {
  Dispatcher* deferred = deferred_ ? deferred_ : Nelvor::DeferredDispatcher();
  // Both removals run even if the first fails, and each has its own time-out, so with the defaults
  // the waits can add up to 120 s.
  bool deferredDone = deferred->unRegisterMessageHandler(service);
  bool mainDone = Dispatcher::unRegisterMessageHandler(service);
  return deferredDone && mainDone;
}

}  // namespace Nelvor::System
