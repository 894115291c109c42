// panel/panel_system.h: the facilities the panel works through.
//
// The toolkit, the status pass and the handlers reach the machine's services, processes,
// registry, program launches, shell and screen only through PanelSystem(). By default these are
// the OS layer's process-wide instances and the wx screen; a test swaps any of them for a fake
// with ScopedPanelSystem for as long as that object lives.
//
// Thread-safety: the GUI thread only (the panel has no other).
#pragma once

#include "os/process_launcher.h"
#include "os/process_table.h"
#include "os/registry_store.h"
#include "os/service_registry.h"
#include "os/shell_opener.h"
#include "panel/screen.h"

namespace Nelvor::Sync {

struct Facilities {
  hx::os::ServiceRegistry* services;
  hx::os::ProcessTable* processes;
  hx::os::ProcessLauncher* launcher;
  hx::os::RegistryStore* registry;
  hx::os::ShellOpener* shell;
  Screen* screen;
};

// The facilities in use now.
Facilities& PanelSystem();

// Puts `facilities` in place (null members keep the current ones) until destroyed.
class ScopedPanelSystem {
 public:
  explicit ScopedPanelSystem(const Facilities& facilities);
  ScopedPanelSystem(const ScopedPanelSystem&) = delete;
  ScopedPanelSystem& operator=(const ScopedPanelSystem&) = delete;
  ~ScopedPanelSystem();

 private:
  Facilities saved_;
};

}  // namespace Nelvor::Sync
