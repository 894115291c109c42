// os/testing/temp_dir.cpp
#include "os/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <random>

namespace hx::os::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
#ifdef _WIN32
  // No mkdtemp: a random name, made only when it is new.
  static std::atomic<unsigned> counter{std::random_device{}()};
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = pattern.substr(0, pattern.size() - 6) + std::to_string(counter++ % 1000000);
    std::error_code ec;
    if (std::filesystem::create_directory(name, ec)) {
      path_ = name;
      return;
    }
  }
  ADD_FAILURE() << "no new folder like " << pattern;
#else
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace hx::os::testing
