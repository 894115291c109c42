// util/uuid_text.h: the UUID made from a text's MD5 digest.
#pragma once

#include <Poco/UUID.h>

#include <string>

namespace Nelvor::Util {

// The UUID whose 16 bytes are the MD5 digest of the text (no version or variant bits).
Poco::UUID createUUIDFromString(const std::string& text);

}  // namespace Nelvor::Util
