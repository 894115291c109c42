#include "panel/handler_steps.h"

#include <Poco/Exception.h>

#include <exception>

#include "panel/install_root.h"
#include "panel/panel_log.h"
#include "panel/panel_system.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {

void RunGuarded(const std::string& where, const std::function<void()>& body) {
  try {
    body();
  } catch (const Poco::Exception& e) {
    PanelLogger().error(where + " Exception: " + e.displayText());
  } catch (const std::exception& e) {
    PanelLogger().error(where + " Exception: " + e.what());
  } catch (...) {
    PanelLogger().error(where + " Exception: unknown");
  }
}

void RunInstallSequence(const std::string& service, const std::function<bool()>& prepare,
                        const std::function<void()>& register_step) {
  Screen& screen = *PanelSystem().screen;
  if (IsServiceRegistered(service)) {
    screen.MessageBox("Failed", "Service already installed", BoxIcon::Information);
    return;
  }
  if (prepare && !prepare()) return;
  (void)RunRegistrationStep([&] {
    register_step();
    return true;
  });
  FinalInstallCheck(service);
}

void FinalInstallCheck(const std::string& service) {
  Screen& screen = *PanelSystem().screen;
  if (IsServiceRegistered(service)) {
    screen.MessageBox("Success", "Service installed OK", BoxIcon::Information);
  } else {
    screen.MessageBox("Failed", "Failed to install Service", BoxIcon::Information);
  }
}

bool RunRegistrationStep(const std::function<bool()>& step) {
  Screen& screen = *PanelSystem().screen;
  try {
    auto busy = screen.ShowBusy("Please wait, installing Service...");
    return step();
  } catch (const Poco::Exception& e) {
    screen.MessageBox("Failed", std::string("Failed to Install as service ") + e.what(),
                      BoxIcon::Information);
  } catch (...) {
    screen.MessageBox("Failed", "Failed to Install as service", BoxIcon::Information);
  }
  return true;
}

void OpenConfigLink(const std::string& config_path) { OpenInNotepad(config_path); }

bool RegisterNodeService(const std::string& service, const std::string& folder,
                         const std::string& script) {
  return InstallNssmService(service, PanelPath(folder), script, "");
}

}  // namespace Nelvor::Sync
