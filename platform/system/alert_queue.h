// system/alert_queue.h: the bounded queues of alerts and notifications the host drains by polling.
//
// Items are three texts (key, second, third); an insert may first remove the oldest item with the
// same key; the queue keeps the newest 20 items. Both queues obey the user's "show notifications"
// switch (the notification queue only in embedded mode). A recursive mutex per queue serialises
// every operation, including the reading of the switch.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace Nelvor::System {

struct QueueItem {
  std::string key;
  std::string second;
  std::string third;
};

// Where the queues read the "show notifications" switch. By default it is the entry NELVOR /
// SHOW_NOTIFICATIONS of ini.db ("1" when missing), off when the database cannot be read; a
// profile manager may install its own source.
void setShowNotificationsSource(std::function<bool()> source);
bool showNotifications();

class UserQueue {
 public:
  static constexpr std::size_t kMaxItems = 20;
  virtual ~UserQueue() = default;
  void insertItem(const std::string& key, const std::string& second, const std::string& third,
                  bool replace);
  bool getNextItem(std::string& key, std::string& second, std::string& third);
  std::size_t size();

 protected:
  virtual bool accepts() = 0;
  std::recursive_mutex mutex_;

 private:
  std::deque<QueueItem> items_;
};

class AlertQueue : public UserQueue {
 protected:
  bool accepts() override { return showNotifications(); }
};

class NotificationQueue : public UserQueue {
 public:
  void embeddedMode(bool on);

 protected:
  bool accepts() override { return !embedded_ || showNotifications(); }

 private:
  bool embedded_ = true;
};

}  // namespace Nelvor::System
