// misc/testing/scratch_folder.h: a new, empty temporary folder removed with everything in it when
// the object goes; the working directory is left alone.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "os/testing/temp_folder.h"

namespace hx::testing {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix)
      : path_(hx::os::testing::MakeTempFolder(prefix)) {}
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace hx::testing
