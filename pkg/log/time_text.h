// pkg/log/time_text.h: time stamps of log records and backup names (internal to pkg/log).
#pragma once

#include <chrono>
#include <string>

namespace hx::log::internal {

// `t` as strftime(`format`) in local time (or UTC) followed by "." and three digits of
// milliseconds. With `zone`, the zone offset follows: "Z" for UTC, else "+hh:mm" / "-hh:mm".
std::string TimeText(std::chrono::system_clock::time_point t, const char* format, bool utc,
                     bool zone);

}  // namespace hx::log::internal
