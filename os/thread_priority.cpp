// os/thread_priority.cpp: the lowering scope, the same on every platform.
#include "os/thread_priority.h"

namespace hx::os {

LowestThreadPriority::LowestThreadPriority(ThreadPriority& priority)
    : priority_(priority), former_(priority.Current()) {
  (void)priority_.Set(priority_.Lowest());
  // The value read back decides, not the result of Set, so a change accepted without effect counts
  // as not lowered.
  auto now = priority_.Current();
  lowered_ = now && *now == priority_.Lowest();
}

LowestThreadPriority::~LowestThreadPriority() { restore(); }

const hx::Status& LowestThreadPriority::restore() {
  if (done_) return restored_;
  // Marked before the attempt, so a failed restore is not repeated by the destructor.
  done_ = true;
  if (former_) restored_ = priority_.Set(*former_);
  return restored_;
}

}  // namespace hx::os
