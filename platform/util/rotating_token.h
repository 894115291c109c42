// util/rotating_token.h: a random token that replaces itself after a fixed lifetime and keeps
// the token it replaced as still valid.
//
// Renewal is lazy: `getToken` renews when more whole seconds than the lifetime have passed since
// the current token was made; `isValid` never renews. So a token handed out stays accepted until
// two renewals have happened after it. Safe to share between threads: both operations take the
// token's own lock, and `getToken` hands out a copy.
#pragma once

#include <Poco/Timestamp.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/util/clock.h"

namespace Nelvor::Util {

class RotatingToken {
 public:
  explicit RotatingToken(int lifetimeSeconds, std::shared_ptr<const Clock> clock = defaultClock());
  RotatingToken(const RotatingToken&) = delete;
  RotatingToken& operator=(const RotatingToken&) = delete;

  // The current token (a random UUID's text), renewed first when its lifetime has passed.
  std::string getToken();
  // True when the text is not empty and equals the current or the previous token.
  bool isValid(const std::string& token) const;

 private:
  static std::string newToken();

  const int lifetime_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  Poco::Timestamp created_;
  std::string current_;
  std::string previous_;
};

}  // namespace Nelvor::Util
