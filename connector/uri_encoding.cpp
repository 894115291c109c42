#include "connector/uri_encoding.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/URI.h>

namespace Harbex {

std::string uriEncode(const std::string& text) {
  std::string encoded;
  Poco::URI::encode(text, kReservedUriCharacters, encoded);
  return encoded;
}

std::string sha1Hex(const std::string& text) {
  Poco::SHA1Engine engine;
  engine.update(text);
  return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace Harbex
