#include "platform/util/checksums.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

namespace Nelvor::Util {

std::string getSHA1Hash(const std::string& text) {
  Poco::SHA1Engine engine;
  engine.update(text);
  return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace Nelvor::Util
