// os/win32_util_win32.cpp: text conversion, errors and handles of the Win32 files.
#include "os/win32_util.h"

#include <cstdint>
#include <string>

namespace hx::os::win32 {

// The first call gives the length, the second fills the buffer. With an explicit input length no
// ending NUL is counted, so n is the exact size. An empty text returns early because the API
// rejects a length of 0.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

Utf8Arguments::Utf8Arguments(int argc, wchar_t** argv)
    : Utf8Arguments([&] {
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) args.push_back(Utf8(argv[i]));
        return args;
      }()) {}

// The pointers are taken once args_ has its final place, as a short string may keep its characters
// inside the object. The closing nullptr ends the array and is not counted by Argc().
Utf8Arguments::Utf8Arguments(std::vector<std::string> args) : args_(std::move(args)) {
  for (auto& a : args_) pointers_.push_back(a.data());
  pointers_.push_back(nullptr);
}

std::wstring NativePath(std::string_view path) {
  std::wstring w = Wide(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  constexpr std::size_t kShortEnough = 240;
  // A short path such as "C:/a" leaves here as "C:\a". Windows does not turn slashes in a prefixed
  // path, so that had to come first. A long \\server\share becomes \\?\UNC\server\share; a long
  // relative path stays without a prefix, which needs an absolute one.
  if (w.size() < kShortEnough || w.starts_with(L"\\\\?\\")) return w;
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

hx::Error FromWin32(DWORD err, std::string_view op) {
  std::error_code code;
  switch (err) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: case ERROR_BAD_NETPATH:
      code = hx::kNotFound; break;
    case ERROR_ACCESS_DENIED: case ERROR_PRIVILEGE_NOT_HELD: case ERROR_LOGON_FAILURE:
      code = hx::kPermissionDenied; break;
    case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS:
      code = hx::kAlreadyExists; break;
    case ERROR_TOO_MANY_OPEN_FILES: case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY:
    case ERROR_DISK_FULL:
      code = hx::kLimitReached; break;
    case WAIT_TIMEOUT: case ERROR_TIMEOUT:
      code = hx::kTimeout; break;
    case ERROR_OPERATION_ABORTED:
      code = hx::kCanceled; break;
    default:
      code = hx::kIO; break;
  }
  wchar_t* text = nullptr;
  // The system allocates the message and stores its address in text, hence the cast and the
  // LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = n > 0 ? Utf8(std::wstring_view(text, n)) : "error";
  if (text != nullptr) ::LocalFree(text);
  // Cuts the usual message ending: "Access is denied.\r\n" becomes "Access is denied".
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' ||
                          msg.back() == '.')) {
    msg.pop_back();
  }
  return hx::Error(code, std::string(op) + ": " + msg);
}

// Call it straight after the failed call, before another API call can replace the error.
hx::Error LastError(std::string_view op) { return FromWin32(::GetLastError(), op); }

std::int64_t FileTimeToUnixNs(std::int64_t ticks) {
  constexpr std::int64_t kEpochTicks = 116444736000000000;  // 1970-01-01 in 100-ns ticks
  std::int64_t ns = 0;
  // One tick past the epoch gives 100. After an overflow ns no longer tells the direction, so
  // ticks decides which limit is returned.
  if (__builtin_sub_overflow(ticks, kEpochTicks, &ns) || __builtin_mul_overflow(ns, 100, &ns)) {
    return ticks < kEpochTicks ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

// Closes the handle held, if there is one, then owns h; with the default null the object is left
// empty.
void Handle::Reset(HANDLE h) {
  if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  h_ = h;
}

bool UnderWine() {
  // Looked up on the first call; later calls reuse the answer.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace hx::os::win32
