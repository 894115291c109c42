#include "os/open_files.h"

namespace hx::os {

// Sockets and handles have no per-process limit to raise on Windows.
OpenFileLimit RaiseOpenFileLimit() {
  return OpenFileLimit{kNoOpenFileLimit, kNoOpenFileLimit, kNoOpenFileLimit, 0};
}

std::uint64_t OpenFileLimitInForce() { return kNoOpenFileLimit; }

}  // namespace hx::os
