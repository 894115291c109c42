// panel/testing/gui_toolkit.h: wx started once per test process on the test display.
//
// Thread-safety: the test's main thread.
#pragma once

#include <wx/app.h>
#include <wx/image.h>

#include <cstdlib>
#include <string>

namespace Nelvor::Sync::testing {

// Starts the toolkit on `display` the first time; false when it cannot start.
inline bool StartToolkitOnce(const std::string& display) {
  static bool started = [&] {
    ::setenv("DISPLAY", display.c_str(), 1);
    if (wxTheApp == nullptr) {
      wxApp::SetInstance(new wxApp);
      static int argc = 1;
      static char name[] = "hx_panel_it_test";
      static char* argv[] = {name, nullptr};
      if (!wxEntryStart(argc, argv)) return false;
      wxInitAllImageHandlers();
    }
    return true;
  }();
  return started;
}

}  // namespace Nelvor::Sync::testing
