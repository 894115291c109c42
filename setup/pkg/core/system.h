// setup/pkg/core/system.h: the OS facilities the setup helpers call, replaceable in tests.
//
// The helpers of this package (services, registry, commands, console) reach the system only
// through System(): the service manager, the registry, the process launcher, the system
// information, and the pause between two polls of a service's state. ScopedSystem puts fakes
// (and a pause that only counts) in their place for as long as it lives.
//
// Thread-safety: set before the helpers run (tests: in the fixture); then read-only.
#pragma once

#include <chrono>
#include <functional>

#include "os/process_launcher.h"
#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/system_info.h"

namespace hx::setup {

struct SetupSystem {
  os::ServiceRegistry* services = nullptr;
  os::RegistryStore* registry = nullptr;
  os::ProcessLauncher* launcher = nullptr;
  os::SystemInfo* system = nullptr;
  std::function<void(std::chrono::milliseconds)> pause{};
};

// The facilities in use: the machine's own unless a ScopedSystem replaces some.
const SetupSystem& System();

// Replaces the non-null fields of `replacement` until destroyed.
class ScopedSystem {
 public:
  explicit ScopedSystem(const SetupSystem& replacement);
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;
  ~ScopedSystem();

 private:
  SetupSystem saved_;
};

}  // namespace hx::setup
