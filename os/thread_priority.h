// os/thread_priority.h: the scheduling priority of the calling thread.
//
// Long background work (the media jobs) runs its pooled thread at the lowest priority of normal
// scheduling and gives the thread its former priority back when it ends, so that later users of
// the shared pool do not inherit it.
//
// A priority is a number of the platform: on POSIX the thread's nice value (-20 to 19; the lowest
// priority is 19), on Windows a THREAD_PRIORITY_* level (the lowest is THREAD_PRIORITY_LOWEST).
// Thread priorities of the portable thread libraries change nothing under Linux's default
// scheduler, hence this facility.
//
// On POSIX a thread may always lower its priority; raising it again (restoring a former nice
// value below the current one) needs the right to do so (root, CAP_SYS_NICE or a large enough
// RLIMIT_NICE), and fails with kPermissionDenied otherwise.
//
// Thread-safety: every operation may be called from any thread; each acts on the caller's thread.
#pragma once

#include "pkg/errors/error.h"

namespace hx::os {

class ThreadPriority {
 public:
  virtual ~ThreadPriority() = default;
  // The lowest priority of normal scheduling on this platform.
  virtual int Lowest() const = 0;
  // The calling thread's priority.
  virtual hx::Result<int> Current() = 0;
  // Sets the calling thread's priority.
  virtual hx::Status Set(int priority) = 0;
};

// The process-wide instance of this platform.
ThreadPriority& DefaultThreadPriority();

// Runs the calling thread at the lowest priority for the life of the object and gives it its
// former priority back at the end. Made and destroyed on the same thread.
class LowestThreadPriority {
 public:
  explicit LowestThreadPriority(ThreadPriority& priority = DefaultThreadPriority());
  ~LowestThreadPriority();
  LowestThreadPriority(const LowestThreadPriority&) = delete;
  LowestThreadPriority& operator=(const LowestThreadPriority&) = delete;

  // True when the priority read back after the change is the lowest.
  bool lowered() const { return lowered_; }
  // What restoring the former priority gave: success until the object ends, or when the former
  // priority could not be read (then nothing is restored).
  const hx::Status& restored() const { return restored_; }
  // Restores the former priority now (the destructor then does nothing).
  const hx::Status& restore();

 private:
  ThreadPriority& priority_;
  hx::Result<int> former_;
  bool lowered_ = false;
  bool done_ = false;
  hx::Status restored_;
};

}  // namespace hx::os
