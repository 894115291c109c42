#include "pkg/compat/compat.h"

#ifdef _WIN32
#include <io.h>
#include <wchar.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>

namespace hx::compat {

#ifdef _WIN32
namespace {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

std::filesystem::path Utf8Path(std::string_view utf8) { return std::filesystem::path(Wide(utf8)); }

std::string Utf8String(const std::filesystem::path& path) { return Narrow(path.native()); }

int OpenFile(const std::string& path, int flags, int mode) {
  return ::_wopen(Wide(path).c_str(), flags, mode);
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return ::_wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

int StatPath(const std::string& path, FileStat* out) { return ::_wstat64(Wide(path).c_str(), out); }

int MakeDir(const std::string& path, int mode) {
  (void)mode;
  return ::_wmkdir(Wide(path).c_str());
}

int RenamePath(const std::string& from, const std::string& to) {
  return ::_wrename(Wide(from).c_str(), Wide(to).c_str());
}

int RemovePath(const std::string& path) { return ::_wremove(Wide(path).c_str()); }

std::optional<std::string> GetEnv(const std::string& name) {
  const wchar_t* value = ::_wgetenv(Wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return Narrow(value);
}

#else

std::filesystem::path Utf8Path(std::string_view utf8) {
  // Native bytes as they are (no locale conversion).
  return std::filesystem::path(std::string(utf8));  // narrow-ok: POSIX paths are bytes
}

std::string Utf8String(const std::filesystem::path& path) { return path.native(); }

int OpenFile(const std::string& path, int flags, int mode) {
  return ::open(path.c_str(), flags, mode);
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int StatPath(const std::string& path, FileStat* out) { return ::stat(path.c_str(), out); }

int MakeDir(const std::string& path, int mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

int RenamePath(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

int RemovePath(const std::string& path) { return std::remove(path.c_str()); }

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

#endif

int LockExclusive(int fd) {
#ifdef _WIN32
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    errno = EIO;
    return -1;
  }
  return 0;
#else
  return ::flock(fd, LOCK_EX);
#endif
}

}  // namespace hx::compat
