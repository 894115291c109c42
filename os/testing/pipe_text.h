// os/testing/pipe_text.h: what a child wrote into a pipe, for tests.
// Thread-safe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace hx::os::testing {

// Reads `fd` to its end and closes it: all the writers have closed their ends by then.
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace hx::os::testing
