// pkg/duration/duration.h: the duration text of logs, reports and configuration files.
//
// FormatDuration writes hours, minutes and seconds with the unit letters h, m and s, leading zero
// units left out and seconds with up to nine decimals without trailing zeros ("1h30m0s",
// "30m0s", "1.5s"); under one second it uses ms, µs or ns ("250ms", "1.5µs", "5ns"); zero is "0s";
// negative values start with "-".
//
// ParseDuration reads a sequence of decimal numbers, each with an optional fraction and a unit,
// with an optional leading sign: "-1.5h", "1m30s", "250ms", "10us" (also "10µs"), "5ns".
// Units: ns, us, µs, μs, ms, s, m, h. A lone "0" is zero; any other number without a unit fails
// with "missing unit in duration", values beyond the signed 64-bit nanosecond range fail with
// "invalid duration". Errors are kInvalidArgument with the input in double quotes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx {

std::string FormatDuration(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace hx
