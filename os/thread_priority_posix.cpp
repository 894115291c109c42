// os/thread_priority_posix.cpp: the calling thread's nice value. Linux keeps a nice value per
// thread, addressed by the thread id through setpriority(PRIO_PROCESS, tid).
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "os/thread_priority.h"

namespace hx::os {

namespace {

constexpr int kLowestNice = 19;

id_t CurrentThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

class PosixThreadPriority final : public ThreadPriority {
 public:
  int Lowest() const override { return kLowestNice; }

  hx::Result<int> Current() override {
    errno = 0;  // -1 is a valid nice value: errno tells a failure apart
    const int nice = ::getpriority(PRIO_PROCESS, CurrentThreadId());
    if (nice == -1 && errno != 0) return hx::Fail(hx::FromErrno(errno, "getpriority"));
    return nice;
  }

  hx::Status Set(int priority) override {
    if (::setpriority(PRIO_PROCESS, CurrentThreadId(), priority) != 0) {
      return hx::Fail(hx::FromErrno(errno, "setpriority"));
    }
    return {};
  }
};

}  // namespace

ThreadPriority& DefaultThreadPriority() {
  static PosixThreadPriority instance;
  return instance;
}

}  // namespace hx::os
