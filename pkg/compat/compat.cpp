#include "pkg/compat/compat.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif

#include <cerrno>

namespace hx::compat {

int LockExclusive(int fd) {
#ifdef _WIN32
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    errno = EIO;
    return -1;
  }
  return 0;
#else
  return ::flock(fd, LOCK_EX);
#endif
}

}  // namespace hx::compat
