// orchestrator/utils/duration.h: duration texts as the orchestrator reads and writes them.
//
// FormatDuration writes hours, minutes and seconds with the unit letters, leading zero units
// left out and seconds with up to nine decimals without trailing zeros ("1h30m0s", "1.5s",
// "-5s"); under one second it uses ms, µs or ns ("300ms", "1.5µs"); zero is "0s".
// ParseDuration reads a sequence of decimal numbers, each followed by a unit ("ns", "us", "µs",
// "ms", "s", "m", "h"), with an optional sign: "300ms", "1h30m", "-5s", "0".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hx::orchestrator {

std::string FormatDuration(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace hx::orchestrator
