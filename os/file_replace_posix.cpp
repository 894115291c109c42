/*
 * Fills a mkstemp file beside the target, syncs it and renames it over the target, which stays
 * untouched until that last step. The same folder matters because rename cannot cross file
 * systems.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/file_replace.h"

namespace hx::os {

hx::Status ReplaceFileContent(const std::string& path, const std::string& text) {
  struct stat old_stat {};
  const bool had_mode = ::stat(path.c_str(), &old_stat) == 0;
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return hx::Fail(hx::FromErrno(errno, "mkstemp " + temp));
  // errno is saved first, because close and unlink may overwrite it.
  auto fail = [&](const std::string& op) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return hx::Fail(hx::FromErrno(err, op));
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write " + temp);
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file with mode 0600, which stays if there was no old file. The mask drops
  // the file type: 0100644 becomes 0644.
  if (had_mode && ::fchmod(fd, old_stat.st_mode & 07777) != 0) return fail("fchmod " + temp);
  if (::fsync(fd) != 0) return fail("fsync " + temp);
  // The descriptor must not be closed twice, so this branch does not use fail().
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return hx::Fail(hx::FromErrno(err, "close " + temp));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return hx::Fail(hx::FromErrno(err, "rename " + temp));
  }
  return {};
}

}  // namespace hx::os
