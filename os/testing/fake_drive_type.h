// os/testing/fake_drive_type.h: drive types set by the test.
//
// Every path counts as fixed unless it lies under one of the folders the test marks as network
// drives (MarkNetwork). IsFixed() records the paths it was asked about.
//
// Thread-safety: any thread; one mutex guards the fields.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "os/drive_type.h"

namespace hx::os::testing {

class FakeDriveType final : public DriveType {
 public:
  void MarkNetwork(const std::string& folder) {
    std::lock_guard lock(mu_);
    network_.push_back(folder);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  bool IsFixed(const std::string& path) override {
    std::lock_guard lock(mu_);
    asked_.push_back(path);
    for (const auto& folder : network_) {
      if (path.compare(0, folder.size(), folder) == 0 &&
          (path.size() == folder.size() || path[folder.size()] == '/')) {
        return false;
      }
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> network_;
  std::vector<std::string> asked_;
};

}  // namespace hx::os::testing
