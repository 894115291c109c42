// os/file_error_win32.cpp: Windows errors of the file-security facilities as their kinds.
#include <windows.h>

#include "os/file_error.h"
#include "os/win32_util.h"

namespace hx::os {

namespace {

hx::Error Kind(std::uint32_t code, std::string text) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return hx::Error(hx::kNotFound, std::move(text));
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return hx::Error(kPathNotFound, std::move(text));
    case ERROR_ACCESS_DENIED:
      return hx::Error(hx::kPermissionDenied, std::move(text));
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return hx::Error(kSharingViolation, std::move(text));
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_NOT_ALL_ASSIGNED:
      return hx::Error(kPrivilegeNotHeld, std::move(text));
    default:
      return hx::Error(hx::kIO, std::move(text));
  }
}

}  // namespace

hx::Error FileErrorFromWin32(std::uint32_t code, std::string_view op, const std::string& path) {
  return hx::also(Kind(code, win32::FromWin32(code, std::string(op) + " " + path).message()),
                  WindowsErrorCode(code));
}

}  // namespace hx::os
