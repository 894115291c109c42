// platform/wxsqlite3/text_util.h: small text helpers shared by the layer's sources (internal).
#pragma once

#include <string>

namespace wxsqlite3_internal {

// SQLite hands out null for "no text"; the layer turns it into the empty text.
inline std::string TextOrEmpty(const char* text) {
  return text ? std::string(text) : std::string();
}

}  // namespace wxsqlite3_internal
