#include "os/file_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/compat/compat.h"

namespace hx::os {
namespace {

// Windows numbers of the kinds above.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorSharingViolation = 32;
constexpr std::uint32_t kErrorNotAllAssigned = 1300;

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int c) const override {
    return "Windows error " + std::to_string(static_cast<std::uint32_t>(c));
  }
};

const WindowsCategory& windowsCategory() {
  static const WindowsCategory category;
  return category;
}

bool FolderExists(const std::string& path) {
#ifdef _WIN32
  const auto slash = path.find_last_of("/\\");
#else
  const auto slash = path.find_last_of('/');
#endif
  const std::string folder = slash == std::string::npos
                                 ? std::string(".")
                                 : (slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
  compat::FileStat st{};
  return compat::StatPath(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

hx::Error FileError(int err, std::string_view op, const std::string& path) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
      return hx::Error(FolderExists(path) ? hx::kNotFound : kPathNotFound, std::move(text));
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return hx::Error(kPathNotFound, std::move(text));
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return hx::Error(hx::kPermissionDenied, std::move(text));
    case EWOULDBLOCK:
      return hx::Error(kSharingViolation, std::move(text));
    default:
      return hx::Error(hx::FromErrno(err, op).code(), std::move(text));
  }
}

std::error_code WindowsErrorCode(std::uint32_t number) {
  return {static_cast<int>(number), windowsCategory()};
}

std::uint32_t WindowsErrorNumber(const hx::Error& err) {
  for (const auto& code : err.codes()) {
    if (code.category() == windowsCategory()) return static_cast<std::uint32_t>(code.value());
  }
  if (hx::is(err, hx::kNotFound)) return kErrorFileNotFound;
  if (hx::is(err, kPathNotFound)) return kErrorPathNotFound;
  if (hx::is(err, hx::kPermissionDenied)) return kErrorAccessDenied;
  if (hx::is(err, kSharingViolation)) return kErrorSharingViolation;
  if (hx::is(err, kPrivilegeNotHeld)) return kErrorNotAllAssigned;
  return kErrorGenFailure;
}

}  // namespace hx::os
