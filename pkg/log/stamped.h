// pkg/log/stamped.h: the date and time prefix of the lines a program writes to the terminal
// when it ends on an error ("2026/12/17 22:35:00 open config.yaml: no such file"), in local time.
#pragma once

#include <string>
#include <string_view>

namespace hx::log {

// "YYYY/MM/DD HH:MM:SS " (with the trailing blank), now.
std::string StampPrefix();
// StampPrefix() followed by `text`.
std::string StampedLine(std::string_view text);

}  // namespace hx::log
