// util/uuid_text.cpp: createUUIDFromString, in a file of its own so that the NTFS helper can
// compile it without the rest of the helpers.
#include "platform/util/uuid_text.h"

#include <Poco/MD5Engine.h>

namespace Nelvor::Util {

Poco::UUID createUUIDFromString(const std::string& text) {
  Poco::MD5Engine md5;
  md5.update(text);
  const Poco::DigestEngine::Digest& digest = md5.digest();
  Poco::UUID uuid;
  uuid.copyFrom(reinterpret_cast<const char*>(digest.data()));
  return uuid;
}

}  // namespace Nelvor::Util
