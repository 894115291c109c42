// os/file_error.h: the errors of the file-security facilities (share_lock.h, access_check.h,
// file_security.h) and the Windows error numbers that their callers print.
//
// Callers branch on kinds: kNotFound (the file is missing), kPathNotFound (a folder of its path
// is missing, or is no folder), kPermissionDenied, kSharingViolation (another opener's share mode
// refuses this open), kPrivilegeNotHeld (the process lacks the privilege an operation needs).
// WindowsErrorNumber() gives the Windows error number of a failure, which log lines print: on
// Windows the system's own number, which the error carries beside its kind; on Linux the number
// Windows reports for the same kind (2, 3, 5, 32, 1300; 31 for anything else).
//
// Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::os {

inline const std::error_code kPathNotFound = hx::Sentinel("path not found");
inline const std::error_code kSharingViolation = hx::Sentinel("sharing violation");
inline const std::error_code kPrivilegeNotHeld = hx::Sentinel("privilege not held");

// errno of the failed operation `op` on `path` as an error of the kinds above; the text is
// "<op> <path>: <system text>". ENOENT is kNotFound when the path's folder exists and
// kPathNotFound otherwise; EWOULDBLOCK/EAGAIN of a lock is kSharingViolation.
hx::Error FileError(int err, std::string_view op, const std::string& path);

#ifdef _WIN32
// The Windows error `code` (GetLastError) of the failed operation `op` on `path` as an error of
// the kinds above that carries `code` itself (WindowsErrorCode); the text is
// "<op> <path>: <system text>".
hx::Error FileErrorFromWin32(std::uint32_t code, std::string_view op, const std::string& path);
#endif

// The Windows error number `number` as an error code of its own category, for an error to carry
// beside its kind (hx::also).
std::error_code WindowsErrorCode(std::uint32_t number);

// The Windows error number of an error of this facility family: the number it carries, else the
// number of its kind.
std::uint32_t WindowsErrorNumber(const hx::Error& err);

}  // namespace hx::os
