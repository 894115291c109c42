// os/testing/platform.h: what the OS layer's tests need on both platforms alike: this test
// program's own path (tests start it again as a child), environment changes, and the skip of a
// check that wine is known to answer differently from Windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include "os/win32_util.h"
#endif

namespace hx::os::testing {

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
