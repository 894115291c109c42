#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/dir_listing.h"

namespace hx::os {
namespace {

FileInfo FromStat(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = info.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                     st.st_mtim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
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
    const int fd = ::dirfd(dir_);
    while (out.size() < max) {
      errno = 0;
      const struct dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(hx::FromErrno(errno, "read directory " + path_));
        break;
      }
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      struct stat st;
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.push_back({n, std::unexpected(hx::FromErrno(errno, "stat " + path_ + "/" + n))});
      } else {
        out.push_back({n, FromStat(st)});
      }
    }
    return out;
  }

  hx::Status Close() override {
    if (dir_ == nullptr) return hx::Fail(hx::kClosed, "close directory " + path_ + ": closed");
    DIR* d = dir_;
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
      const int err = errno;
      ::close(fd);
      return std::unexpected(hx::FromErrno(err, "open directory " + path));
    }
    return std::make_unique<PosixDirReader>(dir, path);
  }

  hx::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(hx::FromErrno(errno, "stat " + path));
    return FromStat(st);
  }
};

}  // namespace

DirListing& DefaultDirListing() {
  static PosixDirListing listing;
  return listing;
}

}  // namespace hx::os
