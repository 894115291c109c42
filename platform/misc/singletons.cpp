#include "platform/misc/singletons.h"

#include <atomic>
#include <mutex>

#include "platform/misc/customization_manager.h"
#include "platform/misc/settings.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/system/alert_queue.h"
#include "platform/system/dispatcher.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/local_cache_db_holder.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/short_url_manager.h"
#include "platform/system/sync_proxy_service.h"
#include "platform/system/timer_service.h"
#include "platform/system/user_manager.h"
#include "platform/util/po_manager.h"

namespace Nelvor {

namespace {

template <typename T>
class Holder {
 public:
  T* get() {
    std::lock_guard lock(mutex_);
    if (!object_) object_ = new T();  // a throwing constructor leaves the holder empty
    return object_;
  }
  void destroy() {
    std::lock_guard lock(mutex_);
    delete object_;
    object_ = nullptr;
  }

 private:
  std::mutex mutex_;
  T* object_ = nullptr;
};

// All holders in one object, so that unloading the library destroys the objects in the reverse
// of the accessors' order.
struct Holders {
  Holder<System::AlertQueue> alertQueue;
  Holder<System::NotificationQueue> notificationQueue;
  Holder<Misc::CustomizationManager> customization;
  Holder<System::DeferredDispatcher> deferredDispatcher;
  Holder<System::MessageDispatcher> dispatcher;
  Holder<System::EventNotifierService> eventNotifier;
  Holder<System::LocalCacheDBHolder> localCacheDb;
  Holder<Plugin::PluginManager> pluginManager;
  Holder<Util::PoManager> poManager;
  Holder<System::RootListManager> rootList;
  Holder<Misc::Settings> settings;
  Holder<System::ShortURLManager> shortUrl;
  Holder<System::SyncProxyService> syncProxy;
  Holder<System::TimerService> timer;
  Holder<System::UserManager> userManager;

  ~Holders() {
    userManager.destroy();
    timer.destroy();
    syncProxy.destroy();
    shortUrl.destroy();
    settings.destroy();
    rootList.destroy();
    poManager.destroy();
    pluginManager.destroy();
    localCacheDb.destroy();
    eventNotifier.destroy();
    dispatcher.destroy();
    deferredDispatcher.destroy();
    customization.destroy();
    notificationQueue.destroy();
    alertQueue.destroy();
  }
};

Holders holders;

std::atomic<bool> applicationExiting{false};
std::atomic<bool> requestRestart{false};
std::atomic<bool> requestShutdown{false};
std::atomic<bool> runningAsService{false};

}  // namespace

System::AlertQueue* AppAlertQueue() { return holders.alertQueue.get(); }
System::NotificationQueue* AppNotificationQueue() { return holders.notificationQueue.get(); }
Misc::CustomizationManager* CustomizationManager() { return holders.customization.get(); }
System::DeferredDispatcher* DeferredDispatcher() { return holders.deferredDispatcher.get(); }
System::MessageDispatcher* Dispatcher() { return holders.dispatcher.get(); }
System::EventNotifierService* EventNotifierService() { return holders.eventNotifier.get(); }
System::LocalCacheDBHolder* LocalCacheDBHolder() { return holders.localCacheDb.get(); }
Plugin::PluginManager* PluginManager() { return holders.pluginManager.get(); }
Util::PoManager* PoManager() { return holders.poManager.get(); }
System::RootListManager* RootListManager() { return holders.rootList.get(); }
Misc::Settings* Settings() { return holders.settings.get(); }
System::ShortURLManager* ShortURLManager() { return holders.shortUrl.get(); }
System::SyncProxyService* SyncProxyService() { return holders.syncProxy.get(); }
System::TimerService* TimerService() { return holders.timer.get(); }
System::UserManager* UserManager() { return holders.userManager.get(); }

bool ApplicationExiting() { return applicationExiting.load(); }
void ApplicationExiting(bool value) { applicationExiting.store(value); }
bool RequestApplicationRestart() { return requestRestart.load(); }
void RequestApplicationRestart(bool value) { requestRestart.store(value); }
bool RequestApplicationShutdown() { return requestShutdown.load(); }
void RequestApplicationShutdown(bool value) { requestShutdown.store(value); }
bool RunningAsService() { return runningAsService.load(); }
void RunningAsService(bool value) { runningAsService.store(value); }

}  // namespace Nelvor
