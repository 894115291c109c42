#include "os/open_files.h"

#include <algorithm>

namespace hx::os {

std::uint64_t ReservedDescriptors(std::uint64_t limit) {
  return std::clamp<std::uint64_t>(limit / 8, 64, 4096);
}

std::size_t ListenerShare(std::size_t wanted, std::size_t listeners, std::uint64_t limit) {
  const std::uint64_t reserve = ReservedDescriptors(limit);
  const std::uint64_t budget = limit > reserve ? limit - reserve : 0;
  const std::uint64_t share = budget / std::max<std::size_t>(listeners, 1);
  return std::max<std::size_t>(1, std::min<std::uint64_t>(wanted, share));
}

}  // namespace hx::os
