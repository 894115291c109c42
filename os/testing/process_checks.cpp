// os/testing/process_checks.cpp
#include "os/testing/process_checks.h"

#include <fstream>
#include <string>
#include <thread>

namespace hx::os::testing {

namespace {

// The state letter of /proc/<pid>/stat, or 0 when the process does not exist.
char State(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name stands in parentheses and may itself hold blanks or ")", so the last ")" is
  // the one to look for. In "7 (a) b) S 1" it is at index 7 and the state letter at 9.
  const auto close = line.rfind(')');
  if (close == std::string::npos || line.size() < close + 3) return 0;
  return line[close + 2];
}

template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a limit of zero gets one look.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

bool IsRunning(pid_t pid) {
  const char s = State(pid);
  // X marks a dead process, which counts as ended like a zombie.
  return s != 0 && s != 'Z' && s != 'X';
}

bool IsZombie(pid_t pid) { return State(pid) == 'Z'; }

bool WaitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
  return WaitFor([pid] { return State(pid) == 0; }, limit);
}

bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds limit) {
  return WaitFor([pid] { return !IsRunning(pid); }, limit);
}

}  // namespace hx::os::testing
