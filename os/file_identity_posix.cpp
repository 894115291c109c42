// os/file_identity_posix.cpp: file identity on Linux from statx (device, inode, birth time).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "os/file_identity.h"

namespace hx::os {
namespace {

// The inode's generation number, or 0 when the file system has none or the entry cannot be
// opened without side effects.
std::uint64_t Generation(const std::string& path, std::uint32_t mode, bool follow) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return 0;
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return 0;
  int generation = 0;
  const int rc = ::ioctl(fd, FS_IOC_GETVERSION, &generation);
  ::close(fd);
  return rc == 0 ? static_cast<std::uint32_t>(generation) : 0;
}

class PosixFileIdentity final : public FileIdentity {
 public:
  hx::Result<FileIndex> Of(const std::string& path) override { return Identify(path, false); }
  hx::Result<FileIndex> OfTarget(const std::string& path) override { return Identify(path, true); }

 private:
  static hx::Result<FileIndex> Identify(const std::string& path, bool follow) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
      return std::unexpected(hx::FromErrno(errno, "identify " + path));
    }
    const std::uint64_t reuse = (sx.stx_mask & STATX_BTIME)
                                    ? BirthReuse(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                    : Generation(path, sx.stx_mode, follow);
    return MakeFileIndex(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, reuse);
  }
};

}  // namespace

FileIdentity& DefaultFileIdentity() {
  static PosixFileIdentity identity;
  return identity;
}

}  // namespace hx::os
