#include "pkg/log/stamped.h"

#include <ctime>

namespace hx::log {

std::string StampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  return stamp;
}

std::string StampedLine(std::string_view text) { return StampPrefix().append(text); }

}  // namespace hx::log
