// os/testing/test_child.h: child cases, run when a test program starts itself again.
//
// Process tests start their own test program again as the child they need, so that the child
// behaves like a real launched program:
//
//   HX_TEST_CHILD_CASE(print_pid) {        // the child's body; its result is the exit code
//     std::printf("%d\n", ::getpid());
//     return 0;
//   }
//   ...
//   auto child = DefaultProcessLauncher().Launch(ChildCaseOptions("print_pid"));
//
// A program started with --hx-test-child=<case> runs that case before any test and exits with
// its result (2 for a case it does not know); every test is left out. Arguments after the flag
// reach the case. The cases are registered during static initialisation; ChildCaseOptions may
// be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "os/process_launcher.h"

namespace hx::os::testing {

using ChildCaseBody = int (*)(const std::vector<std::string>& args);

// Registers a case; returns true so that it can initialise a static.
bool RegisterChildCase(const char* name, ChildCaseBody body);

// Launch options that start this test program again as child case `name` with `args`; the
// streams are those of LaunchOptions' defaults.
LaunchOptions ChildCaseOptions(const std::string& name, const std::vector<std::string>& args = {});

// The same launch as the unprivileged user "nobody" (uid and gid 65534, no supplementary groups),
// through util-linux's setpriv; only root may start it. POSIX only.
LaunchOptions AsNobody(LaunchOptions options);

// Reads descriptor `fd` (a child's pipe) to its end and closes it.
std::string ReadAll(int fd);

}  // namespace hx::os::testing

#define HX_TEST_CHILD_CASE(name)                                            \
  static int HxTestChildCase_##name(const std::vector<std::string>& args);  \
  [[maybe_unused]] static const bool hx_test_child_case_##name =            \
      ::hx::os::testing::RegisterChildCase(#name, &HxTestChildCase_##name); \
  static int HxTestChildCase_##name([[maybe_unused]] const std::vector<std::string>& args)
