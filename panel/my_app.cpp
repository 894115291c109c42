/*
 * Starts the control panel: the entry functions prepare the toolkit and hand the thread to it, and
 * the toolkit calls back into MyApp. In OnInit the order matters: the install root is set before
 * the log that takes it, and the dialog exists before its rows and routines are registered.
 */
#include "panel/my_app.h"

#include <wx/log.h>

#include <exception>

#include "os/system_info.h"
#include "panel/component_handlers.h"
#include "panel/install_root.h"
#include "panel/my_dialog.h"
#include "panel/panel_log.h"

// Tells the toolkit which class to create but defines no main, so the program's own entry has to
// call one of the two entry functions below.
wxIMPLEMENT_APP_NO_MAIN(Nelvor::Sync::MyApp);

namespace Nelvor::Sync {
namespace {

// Logs the exception being handled; the caller goes on.
void LogCurrentException(const char* where) {
  try {
    // Rethrows to find the type, so this may run only while an exception is being handled;
    // otherwise the program terminates.
    throw;
  } catch (const std::exception& e) {
    PanelLogger().error(std::string(where) + " Exception: " + e.what());
  } catch (...) {
    PanelLogger().error(std::string(where) + " Exception: unknown");
  }
}

}  // namespace

bool MyApp::OnInit() {
  if (!wxApp::OnInit()) return false;
  auto& system = hx::os::DefaultSystemInfo();
  auto folder = system.ProgramFolder();
  if (!folder || !system.SetWorkingFolder(*folder)) return false;
  SetInstallRoot(*folder);
  SetUpLog(InstallRoot());
  auto* dialog = new MyDialog(nullptr, "Harbex Control Panel");
  SetMainDialog(dialog);
  SetHandlerRows(&dialog->Rows());
  RegisterComponentHandlers(*dialog);
  dialog->Show();
  return true;
}

int MyApp::OnExit() { return 0; }

bool MyApp::OnExceptionInMainLoop() {
  LogCurrentException("Event loop");
  // True keeps the event loop running.
  return true;
}

void MyApp::OnUnhandledException() { LogCurrentException("Event handler"); }

namespace {

// The toolkit's settings of a release build: failed toolkit assertions are ignored, its own log
// is informational.
void PrepareToolkit() {
  wxDisableAsserts();
  wxLog::SetLogLevel(wxLOG_Info);
}

}  // namespace

int PanelMain(int argc, char** argv) {
  PrepareToolkit();
  return wxEntry(argc, argv);
}

#ifdef _WIN32
int PanelWinMain(HINSTANCE instance, int show) {
  PrepareToolkit();
  return wxEntry(instance, nullptr, nullptr, show);
}
#endif

}  // namespace Nelvor::Sync
