/*
 * Lists directories with readdir and describes each entry with statx, relative to the open
 * directory and without following links. Open hands a descriptor to a DIR, which the reader then
 * owns until Close or its destructor. Listing and Stat both convert through FromStatx, so they
 * agree on everything but the hidden flag, which each takes from the name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "os/dir_listing.h"

namespace hx::os {
namespace {

// The birth time is only a request: a file system may not supply it, so FromStatx tests stx_mask
// before using it.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_INO | STATX_BTIME;

FileInfo FromStatx(const struct statx& sx) {
  FileInfo info;
  info.is_dir = S_ISDIR(sx.stx_mode);
  info.is_regular = S_ISREG(sx.stx_mode);
  info.is_symlink = S_ISLNK(sx.stx_mode);
  info.size = info.is_dir ? 0 : sx.stx_size;
  const auto seconds = static_cast<std::int64_t>(sx.stx_mtime.tv_sec);
  std::int64_t ns = 0;
  // Seconds beyond about 9223372036 overflow 64-bit nanoseconds: 10413835200 gives INT64_MAX, and
  // an equally distant negative time gives INT64_MIN.
  if (__builtin_mul_overflow(seconds, 1'000'000'000, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(sx.stx_mtime.tv_nsec), &ns)) {
    ns = seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  info.modified_ns = ns;
  info.modified_s = sx.stx_mtime.tv_sec;
  info.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.inode = sx.stx_ino;
  // With a birth time the identity needs nothing more; without one it needs the entry opened.
  if (sx.stx_mask & STATX_BTIME) {
    info.identity = MakeFileIndex(info.device, info.inode,
                                  BirthReuse(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec));
  }
  return info;
}

class PosixDirReader final : public DirReader {
 public:
  PosixDirReader(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~PosixDirReader() override {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  hx::Result<std::vector<DirEntry>> Read(std::size_t max) override {
    if (dir_ == nullptr) return hx::Fail(hx::kClosed, "read directory " + path_ + ": closed");
    std::vector<DirEntry> out;
    // Borrowed from dir_, which still owns it; it must not be closed here.
    const int fd = ::dirfd(dir_);
    while (out.size() < max) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const struct dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(hx::FromErrno(errno, "read directory " + path_));
        break;
      }
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      struct statx sx;
      // An entry that vanished after readdir carries its own error and does not end the listing.
      if (::statx(fd, n, AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) {
        out.push_back({n, std::unexpected(hx::FromErrno(errno, "stat " + path_ + "/" + n))});
      } else {
        FileInfo info = FromStatx(sx);
        info.is_hidden = n[0] == '.';  // "." and ".." are never listed
        out.push_back({n, info});
      }
    }
    return out;
  }

  hx::Status Close() override {
    if (dir_ == nullptr) return hx::Fail(hx::kClosed, "close directory " + path_ + ": closed");
    DIR* d = dir_;
    // Cleared before closedir, so that the destructor cannot close the directory again even when
    // closedir reports an error.
    dir_ = nullptr;
    if (::closedir(d) != 0) return std::unexpected(hx::FromErrno(errno, "close directory " + path_));
    return {};
  }

 private:
  DIR* dir_;
  std::string path_;
};

class PosixDirListing final : public DirListing {
 public:
  hx::Result<std::unique_ptr<DirReader>> Open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(hx::FromErrno(errno, "open directory " + path));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // Saved first, because close may overwrite errno. After a failed fdopendir the descriptor is
      // still ours to close.
      const int err = errno;
      ::close(fd);
      return std::unexpected(hx::FromErrno(err, "open directory " + path));
    }
    return std::make_unique<PosixDirReader>(dir, path);
  }

  hx::Result<FileInfo> Stat(const std::string& path) override {
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) {
      return std::unexpected(hx::FromErrno(errno, "stat " + path));
    }
    FileInfo info = FromStatx(sx);
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // ".git" is hidden; ".", ".." and an empty last component are not.
    info.is_hidden = name.size() > 1 && name.front() == '.' && name != "..";
    return info;
  }
};

}  // namespace

DirListing& DefaultDirListing() {
  static PosixDirListing listing;
  return listing;
}

}  // namespace hx::os
