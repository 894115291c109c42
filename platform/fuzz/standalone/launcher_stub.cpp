// The OS layer's process launcher for the fuzz targets: every launch is refused.
#include "os/process_launcher.h"

namespace hx::os {

namespace {
class RefusingLauncher : public ProcessLauncher {
 public:
  hx::Result<std::unique_ptr<ChildProcess>> Launch(const LaunchOptions&) override {
    return std::unexpected(hx::Error("launching is off in the fuzz targets"));
  }
};
}  // namespace

ProcessLauncher& DefaultProcessLauncher() {
  static RefusingLauncher launcher;
  return launcher;
}

}  // namespace hx::os
