// orchestrator/utils/text.h: small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace hx::orchestrator {

// The text without white space at both ends.
inline std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace hx::orchestrator
