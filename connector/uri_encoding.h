// connector/uri_encoding.h: the encodings the API client puts on the wire.
#pragma once

#include <string>

namespace Harbex {

// The characters the connector always escapes, besides those the URI encoder escapes anyway.
inline constexpr char kReservedUriCharacters[] = "#:?/\\$@!^&*()-;'><=+";

// ASCII letters, digits and "-", ".", "_", "~" are copied; every other byte (each byte of a
// multi-byte UTF-8 character on its own) becomes "%" and two upper-case hexadecimal digits.
std::string uriEncode(const std::string& text);

// The SHA-1 digest of the text's bytes as 40 lower-case hexadecimal digits.
std::string sha1Hex(const std::string& text);

}  // namespace Harbex
