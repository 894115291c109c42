// os/thread_priority_win32.cpp: the calling thread's priority level.
#include <windows.h>

#include "os/thread_priority.h"
#include "os/win32_util.h"

namespace hx::os {

namespace {

class Win32ThreadPriority final : public ThreadPriority {
 public:
  int Lowest() const override { return THREAD_PRIORITY_LOWEST; }

  hx::Result<int> Current() override {
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so it needs no
    // closing.
    const int level = ::GetThreadPriority(::GetCurrentThread());
    // The error value lies outside the priority levels, so no error code has to be cleared
    // beforehand.
    if (level == THREAD_PRIORITY_ERROR_RETURN) {
      return std::unexpected(win32::LastError("GetThreadPriority"));
    }
    return level;
  }

  hx::Status Set(int priority) override {
    if (!::SetThreadPriority(::GetCurrentThread(), priority)) {
      return std::unexpected(win32::LastError("SetThreadPriority"));
    }
    return {};
  }
};

}  // namespace

ThreadPriority& DefaultThreadPriority() {
  // Holds no state of its own, so all threads can share it.
  static Win32ThreadPriority instance;
  return instance;
}

}  // namespace hx::os
