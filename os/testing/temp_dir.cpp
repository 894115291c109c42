// os/testing/temp_dir.cpp
#include "os/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/testing/temp_folder.h"

namespace hx::os::testing {

TempDir::TempDir(const std::string& prefix) {
  path_ = MakeTempFolder(prefix);
  if (path_.empty()) ADD_FAILURE() << "no new temporary folder for " << prefix;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing, which in a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace hx::os::testing
