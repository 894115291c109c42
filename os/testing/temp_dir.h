// os/testing/temp_dir.h: a temporary folder that lives as long as the object.
//
// TempDir makes a new, empty folder under the system's temporary folder (mkdtemp, or on Windows a
// new random name) and removes
// it with everything in it when destroyed. A folder that cannot be made fails the test that asks
// for it. One object per thread.
#pragma once

#include <string>

namespace hx::os::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "hx-os");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace hx::os::testing
