// util/checksums.h: digests of texts.
#pragma once

#include <string>

namespace Nelvor::Util {

// The SHA-1 digest of the text's bytes as 40 lower-case hexadecimal digits.
std::string getSHA1Hash(const std::string& text);

}  // namespace Nelvor::Util
