#include "pkg/log/stamped.h"

#include <ctime>

#include "pkg/compat/compat.h"

namespace hx::log {

std::string StampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm = compat::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  return stamp;
}

std::string StampedLine(std::string_view text) { return StampPrefix().append(text); }

}  // namespace hx::log
