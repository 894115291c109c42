#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/context/signals_platform.h"

namespace hx {
namespace signals_internal {
namespace {

int g_pipe[2] = {-1, -1};  // written by the handler, read by the delivery thread

extern "C" void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

std::mutex g_mu;
std::map<int, struct sigaction> g_saved;  // by g_mu: the action before Catch

}  // namespace

void StartDelivery(void (*deliver)(int signo)) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  std::thread([deliver] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      deliver(b);
    }
  }).detach();
}

void Catch(int signo) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old {};
  ::sigaction(signo, &sa, &old);
  std::lock_guard lock(g_mu);
  g_saved[signo] = old;
}

void Release(int signo) {
  std::lock_guard lock(g_mu);
  ::sigaction(signo, &g_saved[signo], nullptr);
  g_saved.erase(signo);
}

std::string SystemSignalName(int signo) {
  std::string name = strsignal(signo);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace signals_internal
}  // namespace hx
