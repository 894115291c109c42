// util/valid_token_manager.h: random tokens that stay valid for a fixed time after their issue.
//
// For the host and plug-ins. Tokens live in memory only; each manager honours only its own.
// Checking a token never prolongs it. Every operation may run on any thread.
#pragma once

#include <Poco/ExpireCache.h>
#include <Poco/Mutex.h>

#include <string>

namespace Nelvor::Util {

class ValidTokenManager {
 public:
  // Tokens live `seconds` (at most 2,147,483); 0 or less raises Poco::InvalidArgumentException
  // "expireTime must be at least 25 ms".
  explicit ValidTokenManager(int seconds = 600);
  ~ValidTokenManager();
  ValidTokenManager(const ValidTokenManager&) = delete;
  ValidTokenManager& operator=(const ValidTokenManager&) = delete;

  // A new random (version 4) UUID text, valid from now for the lifetime.
  std::string getToken();
  // True for a token of this manager whose lifetime has not passed and that was not cancelled.
  bool isTokenValid(const std::string& token);
  // Withdraws a valid token; anything else is left alone.
  void cancelToken(const std::string& token);

 private:
  bool isValidLocked(const std::string& token);

  Poco::ExpireCache<std::string, bool> cache;
  Poco::FastMutex mutex;
};

}  // namespace Nelvor::Util
