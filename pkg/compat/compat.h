// pkg/compat/compat.h: the few C-library facilities whose spelling differs between Linux's C
// library and the Windows one (mingw-w64 over msvcrt), and the UTF-8 form of the file calls.
// Thread-safe (GetEnv as getenv: not while another thread changes the environment).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#endif

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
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

// Paths. Our texts are UTF-8 on both systems, but the Windows runtime reads a narrow path (open,
// fopen, stat, a file stream or a std::filesystem::path made of a std::string) in the ANSI code
// page, and std::filesystem::path::string() gives that code page back: a path with any non-ASCII
// letter names another file or none. Every file call of ours goes through the helpers below,
// which take and give UTF-8 and on Windows call the wide (UTF-16) functions; on POSIX they are
// the plain calls on the same bytes. A file stream is opened with Utf8Path(path). Sequences that
// are not UTF-8 become U+FFFD on Windows (a name that cannot be made, never another one).

// The file-system path of a UTF-8 text.
std::filesystem::path Utf8Path(std::string_view utf8);

// The UTF-8 text of a path (Utf8String(Utf8Path(s)) == s for UTF-8 `s`).
std::string Utf8String(const std::filesystem::path& path);

// open(path, flags, mode) of a UTF-8 path.
int OpenFile(const std::string& path, int flags, int mode = 0);

// fopen(path, mode) of a UTF-8 path; the caller closes the stream. nullptr with errno set.
std::FILE* OpenStream(const std::string& path, const char* mode);

// stat() of a UTF-8 path (64-bit sizes and times on both systems). 0, or -1 with errno set.
#ifdef _WIN32
using FileStat = struct _stat64;
#else
using FileStat = struct stat;
#endif
int StatPath(const std::string& path, FileStat* out);

// mkdir(path, mode) of a UTF-8 path; Windows folders have no mode bits. 0, or -1 with errno set.
int MakeDir(const std::string& path, int mode);

// rename(from, to) of UTF-8 paths, as the C runtime does it: on Windows an existing `to` is not
// replaced (use os/file_replace.h for that). 0, or -1 with errno set.
int RenamePath(const std::string& from, const std::string& to);

// remove(path) of a UTF-8 path. 0, or -1 with errno set.
int RemovePath(const std::string& path);

// The value of environment variable `name` in UTF-8 (on Windows read from the wide environment,
// where getenv gives it in the ANSI code page), or nullopt when unset.
std::optional<std::string> GetEnv(const std::string& name);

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

// Waits for an exclusive lock on the open file `fd` among the processes that take it this way,
// held until `fd` is closed (flock(LOCK_EX)). It does not keep anyone off the file's bytes: on
// Windows, whose locks are mandatory, the locked byte lies far past any end of file. 0, or -1
// with errno set.
int LockExclusive(int fd);

}  // namespace hx::compat
