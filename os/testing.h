// os/testing.h: what the OS layer's tests share on both platforms: a private temporary folder,
// this test program's own path (tests start it again as a child), environment changes, and the
// skip of a check that wine is known to answer differently from Windows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include "os/win32_util.h"
#else
#include <unistd.h>
#endif

namespace hx::os::testing {

inline int Pid() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

// A new empty folder below the system's temporary folder, removed with everything in it when
// the TempDir goes. `path()` is in the native form.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / (prefix + "-" + std::to_string(Pid()) + "-" + std::to_string(counter++));
      if (std::filesystem::create_directory(path_)) break;
    }
    path_ = path_.lexically_normal();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // `rel` (with "/" separators) below the folder, as a native path text.
  std::string operator()(const std::string& rel) const {
    return (path_ / std::filesystem::path(rel).make_preferred()).string();
  }

 private:
  std::filesystem::path path_;
};

// The path of the running test program.
inline std::string SelfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return hx::os::win32::Utf8(std::wstring_view(buf, n));
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

// True under wine (never on Windows itself, never on Linux).
inline bool UnderWine() {
#ifdef _WIN32
  return hx::os::win32::UnderWine();
#else
  return false;
#endif
}

}  // namespace hx::os::testing

// Skips the rest of a test under wine, naming what wine does differently; the check still runs
// on Windows and on Linux.
#define HX_SKIP_UNDER_WINE(reason) \
  if (::hx::os::testing::UnderWine()) GTEST_SKIP() << "wine: " << reason
