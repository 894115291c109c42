// os/win32_util.h: what the Win32 files of the OS layer share (Windows builds only).
//
// Text conversion between the UTF-8 of our interfaces and the UTF-16 of the wide Win32 calls,
// a program's command line in UTF-8, the error of a failed call, and an owned handle.
//
// Thread-safety: pure functions; a Handle and a Utf8Arguments belong to one owner.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::os::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// A program's arguments in UTF-8, with the null-ended char* array of a narrow entry over them.
// Our programs are entered at wmain and convert their UTF-16 command line here, once: the narrow
// argv of main comes in the ANSI code page, in which a path with other characters is lost.
class Utf8Arguments {
 public:
  Utf8Arguments(int argc, wchar_t** argv);
  explicit Utf8Arguments(std::vector<std::string> args);
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;

  const std::vector<std::string>& Args() const { return args_; }
  int Argc() const { return static_cast<int>(args_.size()); }
  // Points into Args(); valid while this object lives.
  char** Argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

// A path for the wide file calls: "/" becomes "\", and an absolute path long enough to pass the
// old length limit gets the "\\?\" form (share paths "\\?\UNC\server\share\...").
std::wstring NativePath(std::string_view path);

// The error of a failed call `op` (for example "CreateFileW C:\x"): ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ERROR_DIRECTORY, ERROR_BAD_NETPATH become kNotFound;
// ERROR_ACCESS_DENIED, ERROR_PRIVILEGE_NOT_HELD, ERROR_LOGON_FAILURE kPermissionDenied;
// ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS kAlreadyExists; ERROR_TOO_MANY_OPEN_FILES,
// ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_DISK_FULL kLimitReached; WAIT_TIMEOUT and
// ERROR_TIMEOUT kTimeout; ERROR_OPERATION_ABORTED kCanceled; others kIO. The text is
// "<op>: <system message>".
hx::Error FromWin32(DWORD err, std::string_view op);
// FromWin32(GetLastError(), op).
hx::Error LastError(std::string_view op);

// 100-ns ticks since 1601-01-01 UTC to nanoseconds since 1970-01-01 UTC; a time past 2262 is
// held at INT64_MAX.
std::int64_t FileTimeToUnixNs(std::int64_t ticks);

// A handle closed when its owner goes; INVALID_HANDLE_VALUE and null both mean "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr);

 private:
  HANDLE h_ = nullptr;
};

// True when this process runs under wine rather than on Windows (ntdll exports
// wine_get_version there). Tests use it to skip what wine is known to do differently.
bool UnderWine();

}  // namespace hx::os::win32

#endif  // _WIN32
