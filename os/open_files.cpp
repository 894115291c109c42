/*
 * Turns an open-file limit into log text and per-listener connection caps, by arithmetic alone.
 * ListenerShare takes ReservedDescriptors off the limit, then divides the rest.
 */
#include "os/open_files.h"

#include <algorithm>
#include <system_error>

namespace hx::os {

std::uint64_t ReservedDescriptors(std::uint64_t limit) {
  return std::clamp<std::uint64_t>(limit / 8, 64, 4096);
}

std::string DescribeOpenFileLimit(const OpenFileLimit& limit) {
  if (limit.soft >= kNoOpenFileLimit) return "no open-file limit";
  std::string text = "open-file limit " + std::to_string(limit.soft);
  if (limit.error != 0) {
    return text + " (not raised to " + std::to_string(limit.hard) + ": " +
           std::system_category().message(limit.error) + ")";
  }
  if (limit.soft > limit.before) return text + " (raised from " + std::to_string(limit.before) + ")";
  return text + " (the hard limit)";
}

std::size_t ListenerShare(std::size_t wanted, std::size_t listeners, std::uint64_t limit) {
  const std::uint64_t reserve = ReservedDescriptors(limit);
  // Unsigned subtraction would wrap below the reserve: at a limit of 40 the reserve is 64, so the
  // budget is 0 and the cap ends at 1.
  const std::uint64_t budget = limit > reserve ? limit - reserve : 0;
  const std::uint64_t share = budget / std::max<std::size_t>(listeners, 1);
  return std::max<std::size_t>(1, std::min<std::uint64_t>(wanted, share));
}

}  // namespace hx::os
