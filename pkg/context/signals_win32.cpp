#include <windows.h>

#include <atomic>
#include <csignal>
#include <string>

#include "pkg/context/signals.h"
#include "pkg/context/signals_platform.h"

// Windows delivers the console's events, not signals: Ctrl+C arrives as SIGINT, Ctrl+Break as
// SIGQUIT, closing the console, logging off and shutting down as SIGHUP; SIGTERM comes from
// raise(). The console handler runs on a thread the
// system starts for each event, and delivers there.
namespace hx {
namespace signals_internal {
namespace {

std::atomic<void (*)(int)> g_deliver{nullptr};
std::atomic<unsigned> g_caught{0};  // bit n: signal n is caught

bool Caught(int signo) { return (g_caught.load() >> signo) & 1u; }

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int signo = 0;
  switch (event) {
    case CTRL_C_EVENT:
      signo = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
      signo = SIGQUIT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signo = SIGHUP;
      break;
    default:
      return FALSE;
  }
  auto deliver = g_deliver.load();
  if (deliver == nullptr || !Caught(signo)) return FALSE;
  deliver(signo);
  return TRUE;
}

extern "C" void OnRaise(int signo) {
  std::signal(signo, OnRaise);  // the C library resets the action before calling it
  auto deliver = g_deliver.load();
  if (deliver != nullptr) deliver(signo);
}

}  // namespace

void StartDelivery(void (*deliver)(int signo)) {
  g_deliver = deliver;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void Catch(int signo) {
  g_caught.fetch_or(1u << signo);
  if (signo == SIGTERM) std::signal(SIGTERM, OnRaise);
}

void Release(int signo) {
  g_caught.fetch_and(~(1u << signo));
  if (signo == SIGTERM) std::signal(SIGTERM, SIG_DFL);
}

std::string SystemSignalName(int signo) { return "signal " + std::to_string(signo); }

}  // namespace signals_internal
}  // namespace hx
