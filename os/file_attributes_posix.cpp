// os/file_attributes_posix.cpp
#include <sys/stat.h>

#include <string_view>

#include "os/file_attributes.h"

namespace hx::os {

namespace {

// The last name of `path`, trailing separators left out.
std::string_view LastName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class PosixFileAttributes final : public FileAttributes {
 public:
  hx::Result<bool> IsHidden(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return hx::Fail(hx::FromErrno(errno, "lstat " + path));
    return IsHiddenExisting(path);
  }

  hx::Status SetHidden(const std::string&, bool) override { return {}; }

  hx::Result<bool> IsLink(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return hx::Fail(hx::FromErrno(errno, "lstat " + path));
    if (!S_ISLNK(st.st_mode)) return false;
    struct stat target {};
    return ::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode);
  }
};

}  // namespace

bool IsHiddenExisting(std::string_view path) {
  const std::string_view name = LastName(path);
  return name.size() > 1 && name.front() == '.' && name != "..";
}

FileAttributes& DefaultFileAttributes() {
  static PosixFileAttributes* attributes = new PosixFileAttributes();
  return *attributes;
}

}  // namespace hx::os
