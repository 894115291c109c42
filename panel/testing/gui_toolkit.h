// panel/testing/gui_toolkit.h: wx started once per test process on the test display.
//
// Thread-safety: the test's main thread.
#pragma once

#include <wx/app.h>
#include <wx/image.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace Nelvor::Sync::testing {

// Starts the toolkit on `display` the first time; false when it cannot start.
inline bool StartToolkitOnce(const std::string& display) {
  static bool started = [&] {
#ifndef _WIN32
    ::setenv("DISPLAY", display.c_str(), 1);
#else
    (void)display;  // wine's display is the one the wine session was started with
#endif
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

// Lets the GUI run until `done` holds; false when `limit` passed first.
inline bool YieldUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace Nelvor::Sync::testing
