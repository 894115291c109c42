#include "panel/panel_system.h"

namespace Nelvor::Sync {

Facilities& PanelSystem() {
  static WxScreen screen;
  static Facilities facilities{&hx::os::DefaultServiceRegistry(), &hx::os::DefaultProcessTable(),
                               &hx::os::DefaultProcessLauncher(), &hx::os::DefaultRegistryStore(),
                               &hx::os::DefaultShellOpener(), &screen};
  return facilities;
}

ScopedPanelSystem::ScopedPanelSystem(const Facilities& facilities) : saved_(PanelSystem()) {
  Facilities& now = PanelSystem();
  if (facilities.services) now.services = facilities.services;
  if (facilities.processes) now.processes = facilities.processes;
  if (facilities.launcher) now.launcher = facilities.launcher;
  if (facilities.registry) now.registry = facilities.registry;
  if (facilities.shell) now.shell = facilities.shell;
  if (facilities.screen) now.screen = facilities.screen;
}

ScopedPanelSystem::~ScopedPanelSystem() { PanelSystem() = saved_; }

}  // namespace Nelvor::Sync
