// misc/singletons.h: the library's one-per-process objects and flags.
//
// Each accessor creates its object with the default constructor on first use, under a lock of its
// own (a second caller waits until the object is built), and returns the same pointer afterwards;
// a constructor that throws leaves the accessor empty so that the next call tries again. The
// objects are destroyed when the library is unloaded, in the reverse of the accessors' order
// below. The four flags are atomics: a value set is seen by every later reader on any thread.
#pragma once

namespace Nelvor {
namespace Misc {
class CustomizationManager;
class Settings;
}  // namespace Misc
namespace Plugin {
class PluginManager;
}  // namespace Plugin
namespace System {
class AlertQueue;
class NotificationQueue;
class DeferredDispatcher;
class MessageDispatcher;
class EventNotifierService;
class LocalCacheDBHolder;
class RootListManager;
class ShortURLManager;
class SyncProxyService;
class TimerService;
class UserManager;
}  // namespace System
namespace Util {
class PoManager;
}  // namespace Util

System::AlertQueue* AppAlertQueue();
System::NotificationQueue* AppNotificationQueue();
Misc::CustomizationManager* CustomizationManager();
System::DeferredDispatcher* DeferredDispatcher();
System::MessageDispatcher* Dispatcher();
System::EventNotifierService* EventNotifierService();
System::LocalCacheDBHolder* LocalCacheDBHolder();
Plugin::PluginManager* PluginManager();
Util::PoManager* PoManager();
System::RootListManager* RootListManager();
Misc::Settings* Settings();
System::ShortURLManager* ShortURLManager();
System::SyncProxyService* SyncProxyService();
System::TimerService* TimerService();
System::UserManager* UserManager();

bool ApplicationExiting();
void ApplicationExiting(bool value);
bool RequestApplicationRestart();
void RequestApplicationRestart(bool value);
bool RequestApplicationShutdown();
void RequestApplicationShutdown(bool value);
bool RunningAsService();
void RunningAsService(bool value);

}  // namespace Nelvor
