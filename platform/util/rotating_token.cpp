/*
 * Renews the token on demand and compares texts with the current and previous one, both under one
 * lock.
 */
#include "platform/util/rotating_token.h"

#include <Poco/UUIDGenerator.h>

namespace Nelvor::Util {

RotatingToken::RotatingToken(int lifetimeSeconds, std::shared_ptr<const Clock> clock)
    : lifetime_(lifetimeSeconds),
      clock_(std::move(clock)),
      created_(clock_->now()),
      current_(newToken()) {}

std::string RotatingToken::newToken() {
  return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

std::string RotatingToken::getToken() {
  std::lock_guard lock(mutex_);
  const Poco::Timestamp now = clock_->now();
  // Whole seconds are compared: with a lifetime of 60, a token aged 60.9 seconds stays and one
  // aged 61 is replaced.
  if ((now - created_) / Poco::Timespan::SECONDS > lifetime_) {
    previous_ = current_;
    current_ = newToken();
    created_ = now;
  }
  return current_;
}

bool RotatingToken::isValid(const std::string& token) const {
  // previous_ is empty until the first renewal, so an empty text would otherwise match it.
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  return token == current_ || token == previous_;
}

}  // namespace Nelvor::Util
