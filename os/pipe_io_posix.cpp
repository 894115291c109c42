// os/pipe_io_posix.cpp: poll() for the deadline, FD_CLOEXEC for the children (see pipe_io.h).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "os/pipe_io.h"

namespace hx::os {

hx::Result<bool> ReadPipeUntil(std::intptr_t end, std::string& text,
                               std::chrono::steady_clock::time_point deadline) {
  const int fd = static_cast<int>(end);
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed must not reach poll, which takes a negative timeout as a wait
    // without end.
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal cut the wait short; the next turn works out the time left anew, so interruptions do
    // not extend the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return hx::Fail(hx::FromErrno(errno, "poll pipe"));
    if (ready == 0) return false;
    // The read is tried whatever revents holds, since a closed pipe may wake poll with POLLHUP
    // alone. It returns 0 only when the pipe is drained and no writer is left.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return hx::Fail(hx::FromErrno(errno, "read pipe"));
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

hx::Status KeepFromChildren(std::intptr_t end) {
  const int fd = static_cast<int>(end);
  const int flags = ::fcntl(fd, F_GETFD);
  // F_SETFD replaces the whole flag set, so the flags just read are kept in it.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    return hx::Fail(hx::FromErrno(errno, "fcntl FD_CLOEXEC"));
  return {};
}

}  // namespace hx::os
