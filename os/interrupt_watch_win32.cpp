#include <windows.h>

#include <atomic>
#include <utility>

#include "os/interrupt_watch.h"

namespace hx::os {
namespace {

std::function<void()>* watch_action = nullptr;
std::atomic<bool> fired{false};

// Windows runs the handler on a new thread of this process; the first event runs the action.
BOOL WINAPI OnConsoleEvent(DWORD) {
  if (!fired.exchange(true) && watch_action != nullptr) (*watch_action)();
  return TRUE;
}

}  // namespace

bool WatchInterrupts(std::function<void()> action) {
  watch_action = new std::function<void()>(std::move(action));  // lives to the process's end
  return ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

}  // namespace hx::os
