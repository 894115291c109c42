// platform/wxsqlite3/testing/temp_dir.h: a fresh folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "os/testing/temp_folder.h"

namespace hx::testing {

class TempDir {
 public:
  // MakeTempFolder signals failure with an empty path, turned here into an exception, so a
  // constructed object holds a non-empty path.
  TempDir() {
    path_ = hx::os::testing::MakeTempFolder("hx-sqlite");
    if (path_.empty()) throw std::runtime_error("no new temporary folder");
  }
  // Two objects holding one path would both remove the folder, so copying is off.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error-code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hx::testing
