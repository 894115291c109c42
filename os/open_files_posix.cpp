/*
 * Reads and raises RLIMIT_NOFILE, with Figure mapping RLIM_INFINITY to kNoOpenFileLimit. Raise
 * runs once behind a static, while OpenFileLimitInForce asks the system on each call.
 */
#include <sys/resource.h>

#include <cerrno>

#include "os/open_files.h"

namespace hx::os {
namespace {

std::uint64_t Figure(rlim_t value) {
  return value == RLIM_INFINITY ? kNoOpenFileLimit : static_cast<std::uint64_t>(value);
}

OpenFileLimit Raise() {
  OpenFileLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.error = errno;
    return out;
  }
  out.before = out.soft = Figure(lim.rlim_cur);
  out.hard = Figure(lim.rlim_max);
  if (lim.rlim_cur == lim.rlim_max) return out;
  // The copy keeps rlim_max as it is, since an unprivileged process may raise its soft limit only
  // up to the hard one.
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.error = errno;
    return out;
  }
  out.soft = out.hard;
  return out;
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  static const OpenFileLimit once = Raise();
  return once;
}

std::uint64_t OpenFileLimitInForce() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return Figure(lim.rlim_cur);
}

}  // namespace hx::os
