// os/testing/temp_folder.h: a new, empty folder under the system's temporary folder, for the
// tests' temporary folder classes (os/testing/temp_dir.h, platform/wxsqlite3/testing/temp_dir.h).
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace hx::os::testing {

// "<temp>/<prefix>-XXXXXX" made new (mkdtemp, or on Windows a random name made only when it is
// new); empty when no folder could be made.
inline std::string MakeTempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
#ifdef _WIN32
  static std::atomic<unsigned> counter{std::random_device{}()};
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = pattern.substr(0, pattern.size() - 6) + std::to_string(counter++ % 1000000);
    std::error_code ec;
    if (std::filesystem::create_directory(name, ec)) return name;
  }
  return {};
#else
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
#endif
}

}  // namespace hx::os::testing
