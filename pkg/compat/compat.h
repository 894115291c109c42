// pkg/compat/compat.h: the few C-library facilities whose spelling differs between Linux's C
// library and the Windows one (mingw-w64 over msvcrt). Thread-safe.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#endif

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace hx::compat {

// open() flags for a file the program keeps to itself: not inherited by child processes, and on
// Windows in binary mode (no "\n" to "\r\n" translation, so sizes are byte counts).
#ifdef _WIN32
inline constexpr int kOpenPrivate = O_NOINHERIT | O_BINARY;
#else
inline constexpr int kOpenPrivate = O_CLOEXEC;
#endif

// The file-system path of a UTF-8 text. Our texts are UTF-8 on both systems, but the Windows
// runtime reads a narrow path (open, fopen, a path made of a std::string) in the ANSI code page,
// so a path with a character outside it would name another file or none.
inline std::filesystem::path Utf8Path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// open(path, flags, mode) of a UTF-8 path (on Windows through its UTF-16 form).
inline int OpenFile(const std::string& path, int flags, int mode = 0) {
#ifdef _WIN32
  return ::_wopen(Utf8Path(path).c_str(), flags, mode);
#else
  return ::open(path.c_str(), flags, mode);
#endif
}

// `secs` in local time, and the local zone's offset from UTC at that time in seconds.
inline std::tm LocalTime(std::time_t secs, long* utc_offset = nullptr) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
  if (utc_offset != nullptr) {
    std::tm copy = tm;
    *utc_offset = static_cast<long>(_mkgmtime(&copy) - secs);
  }
#else
  localtime_r(&secs, &tm);
  if (utc_offset != nullptr) *utc_offset = tm.tm_gmtoff;
#endif
  return tm;
}

// `secs` in UTC.
inline std::tm UtcTime(std::time_t secs) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  return tm;
}

// The time a UTC calendar time stands for (timegm).
inline std::time_t UtcSeconds(std::tm tm) {
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

// mkdir(path, mode); Windows folders have no mode bits.
inline int MakeDir(const char* path, int mode) {
#ifdef _WIN32
  (void)mode;
  return _mkdir(path);
#else
  return mkdir(path, static_cast<mode_t>(mode));
#endif
}

// Waits for an exclusive lock on the open file `fd` among the processes that take it this way,
// held until `fd` is closed (flock(LOCK_EX)). It does not keep anyone off the file's bytes: on
// Windows, whose locks are mandatory, the locked byte lies far past any end of file. 0, or -1
// with errno set.
int LockExclusive(int fd);

}  // namespace hx::compat
