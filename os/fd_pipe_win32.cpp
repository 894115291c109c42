#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "os/fd_pipe.h"

namespace hx::os {

hx::Status OpenPipe(int ends[2]) {
  if (::_pipe(ends, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0)
    return hx::Fail(hx::FromErrno(errno, "_pipe"));
  return {};
}

}  // namespace hx::os
