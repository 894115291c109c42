// os/testing/process_checks.h: what tests look at in /proc about a process.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace hx::os::testing {

// True while the process exists and is not a zombie.
bool IsRunning(pid_t pid);
// True while the process is a zombie: it ended and nobody reaped it.
bool IsZombie(pid_t pid);
// Waits until the process no longer exists at all (ended and reaped), at most `limit`;
// true when it is gone.
bool WaitUntilGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until the process has ended (gone or a zombie), at most `limit`; true when it has.
bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace hx::os::testing
