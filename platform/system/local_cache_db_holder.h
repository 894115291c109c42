// system/local_cache_db_holder.h: media cache databases per folder, kept for ten minutes.
//
// GetCacheDB hands out the folder's NelvorCacheDB, opening one when the cache holds no valid
// entry for the folder text (taken exactly as given). An entry is valid for the expiry time after
// it was added; reading it does not renew it. Removing an entry only drops the cache's share:
// callers that still hold the object keep a working one.
#pragma once

#include <Poco/AbstractCache.h>
#include <Poco/ExpireStrategy.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <memory>
#include <mutex>
#include <string>

namespace Nelvor::Data {
class NelvorCacheDB;
}

namespace Nelvor::System {

// POCO's expiring cache with its fast mutex for the cache and its events.
template <class TKey, class TValue>
class LCacheExpireCache
    : public Poco::AbstractCache<TKey, TValue, Poco::ExpireStrategy<TKey, TValue>, Poco::FastMutex,
                                 Poco::FastMutex> {
 public:
  explicit LCacheExpireCache(Poco::Timestamp::TimeDiff expireMs = 600000)
      : Poco::AbstractCache<TKey, TValue, Poco::ExpireStrategy<TKey, TValue>, Poco::FastMutex,
                            Poco::FastMutex>(Poco::ExpireStrategy<TKey, TValue>(expireMs)) {}
  ~LCacheExpireCache() override = default;

  LCacheExpireCache(const LCacheExpireCache&) = delete;
  LCacheExpireCache& operator=(const LCacheExpireCache&) = delete;
};

class LocalCacheDBHolder {
 public:
  using DBPtr = std::shared_ptr<Data::NelvorCacheDB>;
  static constexpr long kExpiryMs = 600000;

  LocalCacheDBHolder();
  ~LocalCacheDBHolder();
  LocalCacheDBHolder(const LocalCacheDBHolder&) = delete;
  LocalCacheDBHolder& operator=(const LocalCacheDBHolder&) = delete;

  // The folder's database object; throws POCO's file exception when the folder cannot be made.
  Poco::SharedPtr<DBPtr> GetCacheDB(const std::string& folder);
  void clearCache();

 private:
  std::recursive_mutex m_mutex;
  LCacheExpireCache<std::string, DBPtr>* m_cache;
};

}  // namespace Nelvor::System
