#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/fd_pipe.h"

namespace hx::os {

hx::Status OpenPipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return hx::Fail(hx::FromErrno(errno, "pipe2"));
  return {};
}

}  // namespace hx::os
