// panel/my_app.h: the control panel's application and entry.
//
// PanelMain (PanelWinMain on Windows) switches off the toolkit's assertion dialogs, sets its log level to informational
// and runs the toolkit's entry, which creates the one MyApp. MyApp::OnInit makes the program's
// folder the install root and the working folder (ending the program silently when it cannot),
// sets up hxpanel.log and shows the main dialog modeless. An exception that escapes a handler is
// logged and the event loop goes on.
//
// Thread-safety: the GUI thread only.
#pragma once

#include <wx/app.h>
#include <wx/init.h>

namespace Nelvor::Sync {

class MyApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;
  bool OnExceptionInMainLoop() override;
  void OnUnhandledException() override;
};

int PanelMain(int argc, char** argv);

#ifdef _WIN32
// The Windows entry (WinMain): the same, through the toolkit's entry for the process's instance
// handle and show mode.
int PanelWinMain(HINSTANCE instance, int show);
#endif

}  // namespace Nelvor::Sync
