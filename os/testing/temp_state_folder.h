// os/testing/temp_state_folder.h: a state folder of a test's own.
//
// TempStateFolder makes an empty temporary folder, points HX_OS_STATE_DIR at it for as long as
// it lives (children started meanwhile inherit it) and removes it afterwards, restoring the
// variable's previous value.
//
// Thread-safety: it changes the process environment; make it in a fixture, not while other
// threads start programs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "os/state_folder.h"

namespace hx::os::testing {

class TempStateFolder {
 public:
  TempStateFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "hx-os-state-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) base_ = templ;
    // The state folder itself is made by its first change, as on a fresh machine.
    path_ = base_ + "/state";
    if (const char* old = std::getenv(kStateFolderVariable)) old_ = old;
    ::setenv(kStateFolderVariable, path_.c_str(), 1);
  }
  TempStateFolder(const TempStateFolder&) = delete;
  TempStateFolder& operator=(const TempStateFolder&) = delete;
  ~TempStateFolder() {
    if (old_) {
      ::setenv(kStateFolderVariable, old_->c_str(), 1);
    } else {
      ::unsetenv(kStateFolderVariable);
    }
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }

  // The state folder (HX_OS_STATE_DIR).
  const std::string& Path() const { return path_; }
  // A folder beside it for the test's other files.
  const std::string& Base() const { return base_; }

 private:
  std::string base_;
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace hx::os::testing
