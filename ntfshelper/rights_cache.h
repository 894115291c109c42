// ntfshelper/rights_cache.h: the rights texts already worked out, each for a fixed lifetime.
//
// The rule is the one of the library's expiring cache: an entry carries the time it was added;
// add() replaces an entry of the same key and then drops every entry whose age is the lifetime
// or more; get() gives an entry younger than the lifetime and drops an older one; reading never
// renews an entry; there is no size limit. Unlike the library's cache it finds a key by its hash,
// with no event calls and no shared reference counts on the way, and it reads the time from a
// clock that tests may replace.
//
// Thread-safe: every operation runs under the cache's own mutex. A get() followed by an add()
// of the same key is not one step.
#pragma once

#include <Poco/Timestamp.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class RightsCache {
 public:
  // The current time, in microseconds since the epoch.
  using Clock = std::function<Poco::Timestamp::TimeVal()>;

  // Entries live `lifetimeMs` milliseconds; below 25 throws Poco::InvalidArgumentException
  // ("expireTime must be at least 25 ms"). `clock` defaults to the system clock.
  explicit RightsCache(Poco::Int64 lifetimeMs, Clock clock = {});
  RightsCache(const RightsCache&) = delete;
  RightsCache& operator=(const RightsCache&) = delete;

  void add(const std::string& key, const std::string& value);
  // The value of `key` while its entry is younger than the lifetime; nothing otherwise.
  std::optional<std::string> get(const std::string& key);

 private:
  using TimeIndex = std::multimap<Poco::Timestamp::TimeVal, std::string>;
  struct Entry {
    std::string value;
    Poco::Timestamp::TimeVal added;
    TimeIndex::iterator index;
  };

  Poco::Timestamp::TimeVal now() const;

  const Poco::Timestamp::TimeDiff lifetime_;  // microseconds
  const Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  TimeIndex byAge_;                                 // the keys, oldest first; guarded by mutex_
};
