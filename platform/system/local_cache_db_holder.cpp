// system/local_cache_db_holder.cpp
#include "platform/system/local_cache_db_holder.h"

#include "platform/data/nelvor_cache_db.h"

namespace Nelvor::System {

LocalCacheDBHolder::LocalCacheDBHolder()
    : m_cache(new LCacheExpireCache<std::string, DBPtr>(kExpiryMs)) {}

LocalCacheDBHolder::~LocalCacheDBHolder() { delete m_cache; }

Poco::SharedPtr<LocalCacheDBHolder::DBPtr> LocalCacheDBHolder::GetCacheDB(
    const std::string& folder) {
  // Held over lookup, opening and adding, so two threads asking for the same folder cannot both
  // open a database for it.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Poco::SharedPtr<DBPtr> found;
  // The entry can expire between has and get; get then returns null and the next branch opens a
  // new database.
  if (m_cache->has(folder)) found = m_cache->get(folder);
  if (found.isNull()) {
    m_cache->add(folder, std::make_shared<Data::NelvorCacheDB>(folder));
    found = m_cache->get(folder);
  }
  return found;
}

void LocalCacheDBHolder::clearCache() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_cache->clear();
}

}  // namespace Nelvor::System
