// util/expiring_map.h: a map whose entries are forgotten a fixed time after they were added.
//
// The expiry rule is the one of POCO's ExpireCache: an entry counts as gone once its age (now
// minus the time it was added or replaced) is at least the expiry; expired entries are dropped
// before every look-up and count. Unlike ExpireCache it reads the time from a `Clock`, so tests
// can move time. Every operation takes the map's own lock.
#pragma once

#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/util/clock.h"

namespace Nelvor::Util {

template <class Key, class Value>
class ExpiringMap {
 public:
  explicit ExpiringMap(const Poco::Timespan& expiry,
                       std::shared_ptr<const Clock> clock = defaultClock())
      : expiry_(expiry), clock_(std::move(clock)) {}

  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  // Adds the entry, or replaces it (and restarts its age) when the key is present.
  void add(const Key& key, const Value& value) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(key, Entry{value, clock_->now()});
  }

  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    dropExpired();
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  bool has(const Key& key) { return get(key).has_value(); }

  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    dropExpired();
    return entries_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    Value value;
    Poco::Timestamp added;
  };

  void dropExpired() {
    const Poco::Timestamp now = clock_->now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.added >= expiry_.totalMicroseconds()) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Poco::Timespan expiry_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace Nelvor::Util
