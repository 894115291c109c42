/*
 * Queues texts for a polling reader and decides, at the moment of each insert, whether the item is
 * taken. insertItem asks the subclass through accepts(), which may lead to showNotifications and
 * from there to an installed source or the ini database. Turning the switch off later leaves
 * queued items in place for getNextItem.
 */
#include "platform/system/alert_queue.h"

#include <algorithm>

#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"

namespace Nelvor::System {

namespace {
std::mutex sourceMutex;
std::function<bool()> showSource;
}  // namespace

void setShowNotificationsSource(std::function<bool()> source) {
  std::lock_guard lock(sourceMutex);
  showSource = std::move(source);
}

bool showNotifications() {
  {
    std::lock_guard lock(sourceMutex);
    // The source runs with sourceMutex held, so it must not call either of these two functions.
    // What it throws reaches the caller, as the try block starts below.
    if (showSource) return showSource();
  }
  // The user's switch in ini.db: on unless it reads anything but "1".
  try {
    Misc::IniConfigManager* ini = Nelvor::Settings()->getIniConfigManager().get();
    return ini != nullptr && ini->getConfigValue("NELVOR", "SHOW_NOTIFICATIONS", "1") == "1";
  } catch (...) {
    return false;  // no usable ini database
  }
}

void UserQueue::insertItem(const std::string& key, const std::string& second,
                           const std::string& third, bool replace) {
  std::lock_guard lock(mutex_);
  if (!accepts()) return;
  if (replace) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const QueueItem& i) { return i.key == key; });
    // With keys a, b, a queued, replacing a drops the first a and gives b, a, a.
    if (it != items_.end()) items_.erase(it);
  }
  items_.push_back(QueueItem{key, second, third});
  // Bound after the append, so the queue never holds more than kMaxItems.
  while (items_.size() > kMaxItems) items_.pop_front();
}

bool UserQueue::getNextItem(std::string& key, std::string& second, std::string& third) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return false;
  key = items_.front().key;
  second = items_.front().second;
  third = items_.front().third;
  items_.pop_front();
  return true;
}

std::size_t UserQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void NotificationQueue::embeddedMode(bool on) {
  std::lock_guard lock(mutex_);
  embedded_ = on;
}

}  // namespace Nelvor::System
