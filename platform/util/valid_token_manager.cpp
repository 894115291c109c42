#include "platform/util/valid_token_manager.h"

#include <Poco/UUIDGenerator.h>

namespace Nelvor::Util {

ValidTokenManager::ValidTokenManager(int seconds)
    : cache(static_cast<Poco::Timestamp::TimeDiff>(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) * 1000u))) {}

ValidTokenManager::~ValidTokenManager() = default;

std::string ValidTokenManager::getToken() {
  Poco::FastMutex::ScopedLock lock(mutex);
  std::string token = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  cache.add(token, true);
  return token;
}

bool ValidTokenManager::isValidLocked(const std::string& token) {
  return !token.empty() && cache.has(token);
}

bool ValidTokenManager::isTokenValid(const std::string& token) {
  Poco::FastMutex::ScopedLock lock(mutex);
  return isValidLocked(token);
}

void ValidTokenManager::cancelToken(const std::string& token) {
  Poco::FastMutex::ScopedLock lock(mutex);
  if (isValidLocked(token)) cache.remove(token);
}

}  // namespace Nelvor::Util
