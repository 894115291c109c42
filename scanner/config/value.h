// scanner/config/value.h: the text forms of integers and booleans in environment values.
//
// ParseInt and ParseUint take decimal digits, or with the prefixes 0x (hexadecimal), 0o or a
// lone leading 0 (octal) and 0b (binary); underscores may separate digits ("1_000", "0x_ff").
// ParseInt also takes a leading sign. Values outside `bits` bits fail. Errors are
// kInvalidArgument: `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::scanner::config {

Result<int64_t> ParseInt(std::string_view text, int bits = 64);
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False; anything else fails.
Result<bool> ParseBool(std::string_view text);

}  // namespace hx::scanner::config
