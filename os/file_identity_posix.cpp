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

std::uint64_t Mix(std::uint64_t x) {  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// The inode's generation number, or 0 when the file system has none or the entry cannot be
// opened without side effects.
std::uint64_t Generation(const std::string& path, std::uint32_t mode) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  int generation = 0;
  const int rc = ::ioctl(fd, FS_IOC_GETVERSION, &generation);
  ::close(fd);
  return rc == 0 ? static_cast<std::uint32_t>(generation) : 0;
}

class PosixFileIdentity final : public FileIdentity {
 public:
  hx::Result<FileIndex> Of(const std::string& path) override {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
                &sx) != 0) {
      return std::unexpected(hx::FromErrno(errno, "identify " + path));
    }
    const std::uint64_t reuse = (sx.stx_mask & STATX_BTIME)
                                    ? BirthReuse(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                    : Generation(path, sx.stx_mode);
    return MakeFileIndex(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, reuse);
  }
};

}  // namespace

std::uint64_t BirthReuse(std::int64_t seconds, std::uint32_t nanoseconds) {
  return Mix((static_cast<std::uint64_t>(seconds) << 30) ^ nanoseconds);
}

FileIndex MakeFileIndex(std::uint64_t device, std::uint64_t inode, std::uint64_t reuse) {
  const std::uint64_t high = Mix(Mix(device) ^ (inode >> 32) ^ Mix(reuse + 1));
  return FileIndex{static_cast<std::uint32_t>(inode), static_cast<std::uint32_t>(high)};
}

FileIdentity& DefaultFileIdentity() {
  static PosixFileIdentity identity;
  return identity;
}

}  // namespace hx::os
