// os/testing/test_child.h: cases that a test program runs when it is started again as a child.
//
// A test that needs a real child process (a service, a process without rights, a program that
// ignores SIGTERM) starts its own test program again with the switch --hx-test-child=<case>. A
// test file lists its cases once, at namespace scope:
//
//   const bool kChildCases = hx::os::testing::RunTestChild({{"sleep", &SleepCase}});
//
// When the process was started with the switch and the list holds the case, the case runs while
// the program is still initialising, before any test, and the process ends with the case's
// result; otherwise nothing happens.
//
// Thread-safety: RunTestChild is meant for static initialisation; the other functions are pure.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace hx::os::testing {

inline constexpr std::string_view kTestChildSwitch = "--hx-test-child=";

// The switch that runs `name`.
inline std::string TestChildArg(std::string_view name) {
  return std::string(kTestChildSwitch) + std::string(name);
}

// The path of the running program.
inline std::string SelfProgram() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The case this process was started for, or empty.
inline std::string TestChildCase() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string_view arg(all.data() + start, end - start);
    if (arg.starts_with(kTestChildSwitch)) return std::string(arg.substr(kTestChildSwitch.size()));
    start = end + 1;
  }
  return {};
}

inline bool RunTestChild(std::initializer_list<std::pair<std::string_view, int (*)()>> cases) {
  const std::string wanted = TestChildCase();
  if (wanted.empty()) return false;
  for (const auto& [name, run] : cases) {
    if (name == wanted) {
      const int code = run();
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code);
    }
  }
  return false;
}

}  // namespace hx::os::testing
