#include "platform/util/helpers.h"

#include <Poco/MD5Engine.h>
#include <Poco/String.h>
#include <Poco/UUIDGenerator.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace Nelvor::Util {

bool checkAuthentication(std::shared_ptr<Data::Message>& message, Data::AuthKey::AuthSource source,
                         Data::AuthKey::AuthRole role, Data::AuthKey::AuthLocation location,
                         const std::string& context) {
  const Data::AuthKey& key = message->getAuthKey();
  if (key.authRole() < role || key.authSource() < source) return false;
  return key.authLocation() >= location && (context.empty() || context == key.authContext());
}

Poco::UUID createUUIDFromString(const std::string& text) {
  Poco::MD5Engine md5;
  md5.update(text);
  const Poco::DigestEngine::Digest& digest = md5.digest();
  Poco::UUID uuid;
  uuid.copyFrom(reinterpret_cast<const char*>(digest.data()));
  return uuid;
}

Poco::UUID generateUUID() {
  static std::mutex mutex;
  static Poco::UUID last;
  std::lock_guard lock(mutex);
  Poco::UUID next;
  do {
    next = Poco::UUIDGenerator::defaultGenerator().create();
  } while (next == last);
  last = next;
  return next;
}

namespace {
// Four numbers, or an empty list when the text is not a four-part version.
std::vector<long> versionParts(const std::string& text) {
  std::vector<long> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string piece = Poco::trim(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    parts.push_back(std::strtol(piece.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) parts.clear();
  return parts;
}
}  // namespace

bool compareVersions(const std::string& first, const std::string& second, bool olderThan) {
  if (first == second) return false;
  std::vector<long> a = versionParts(first);
  std::vector<long> b = versionParts(second);
  if (a.empty() || b.empty()) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (a[i] > b[i]) return !olderThan;
    if (a[i] < b[i]) return olderThan;
  }
  return false;
}

}  // namespace Nelvor::Util
