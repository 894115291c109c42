#include "ntfshelper/rights_cache.h"

#include <Poco/Exception.h>

#include <limits>

namespace {

Poco::Timestamp::TimeDiff lifetimeOf(Poco::Int64 lifetimeMs) {
  if (lifetimeMs < 25) throw Poco::InvalidArgumentException("expireTime must be at least 25 ms");
  constexpr Poco::Int64 kLongest = std::numeric_limits<Poco::Int64>::max() / 1000;
  return lifetimeMs > kLongest ? std::numeric_limits<Poco::Int64>::max() : lifetimeMs * 1000;
}

}  // namespace

RightsCache::RightsCache(Poco::Int64 lifetimeMs, Clock clock)
    : lifetime_(lifetimeOf(lifetimeMs)), clock_(std::move(clock)) {}

Poco::Timestamp::TimeVal RightsCache::now() const {
  return clock_ ? clock_() : Poco::Timestamp().epochMicroseconds();
}

void RightsCache::add(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  const Poco::Timestamp::TimeVal time = now();
  if (auto old = entries_.find(key); old != entries_.end()) {
    byAge_.erase(old->second.index);
    entries_.erase(old);
  }
  const auto index = byAge_.emplace(time, key);
  entries_.emplace(key, Entry{value, time, index});
  for (auto oldest = byAge_.begin(); oldest != byAge_.end() && time - oldest->first >= lifetime_;) {
    entries_.erase(oldest->second);
    oldest = byAge_.erase(oldest);
  }
}

std::optional<std::string> RightsCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (now() - found->second.added >= lifetime_) {
    byAge_.erase(found->second.index);
    entries_.erase(found);
    return std::nullopt;
  }
  return found->second.value;
}
