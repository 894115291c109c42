// pkg/http/secret.h: comparing secrets (passwords, authorization headers, tokens) without
// telling an attacker by the time taken how much of a guess was right.
#pragma once

#include <string_view>

namespace hx::http {

// True when `a` and `b` are the same text. The time taken depends on neither the place of the
// first difference nor the length of either (both are hashed first, then the digests compared
// in constant time).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace hx::http
