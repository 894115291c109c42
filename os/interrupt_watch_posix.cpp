#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/interrupt_watch.h"

namespace hx::os {
namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

// The handler only writes a byte to a pipe; the watch thread, blocked on the pipe, runs the
// action outside the signal handler.
bool WatchInterrupts(std::function<void()> action) {
  if (::pipe(signal_pipe) != 0) return false;
  struct sigaction handler {};
  handler.sa_handler = OnSignal;
  sigemptyset(&handler.sa_mask);
  ::sigaction(SIGINT, &handler, nullptr);
  ::sigaction(SIGTERM, &handler, nullptr);
  std::thread([action = std::move(action)] {
    char byte;
    while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    action();
  }).detach();
  return true;
}

}  // namespace hx::os
