// os/file_error.h: the errors of the file-security facilities (share_lock.h, access_check.h,
// file_security.h) and the Windows error numbers that their callers print.
//
// Callers branch on kinds: kNotFound (the file is missing), kPathNotFound (a folder of its path
// is missing, or is no folder), kPermissionDenied, kSharingViolation (another opener's share mode
// refuses this open), kPrivilegeNotHeld (the process lacks the privilege an operation needs).
// WindowsErrorNumber() gives the number the Windows side reports for the same failure, so that
// log lines read the same on both platforms (2, 3, 5, 32, 1300; 31 for anything else).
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
// the kinds above; the text is "<op> <path>: <system text>".
hx::Error FileErrorFromWin32(std::uint32_t code, std::string_view op, const std::string& path);
#endif

// The Windows error number of an error of this facility family.
std::uint32_t WindowsErrorNumber(const hx::Error& err);

}  // namespace hx::os
