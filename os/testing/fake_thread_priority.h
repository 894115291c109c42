// os/testing/fake_thread_priority.h: thread priorities kept by the test.
//
// Each thread starts at priority 0; the lowest is 19, as nice values. Set() records every call
// with the calling thread and changes that thread's priority, unless the test made it refuse
// (RefuseChanges: Set fails with kPermissionDenied and changes nothing) or ignore changes
// (IgnoreChanges: Set reports success and changes nothing, so a read-back shows the old value).
//
// Thread-safety: any thread; one mutex guards the fields.
#pragma once

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "os/thread_priority.h"

namespace hx::os::testing {

class FakeThreadPriority final : public ThreadPriority {
 public:
  static constexpr int kLowest = 19;

  void RefuseChanges(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }
  void IgnoreChanges(bool ignore) {
    std::lock_guard lock(mu_);
    ignore_ = ignore;
  }
  // The priority a thread has now (0 for a thread never changed).
  int PriorityOf(std::thread::id thread) const {
    std::lock_guard lock(mu_);
    auto it = priorities_.find(thread);
    return it == priorities_.end() ? 0 : it->second;
  }
  // Every Set() call, in order: the calling thread and the priority asked for.
  std::vector<std::pair<std::thread::id, int>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  int Lowest() const override { return kLowest; }

  hx::Result<int> Current() override { return PriorityOf(std::this_thread::get_id()); }

  hx::Status Set(int priority) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::this_thread::get_id(), priority);
    if (refuse_) return hx::Fail(hx::kPermissionDenied, "setpriority refused");
    if (!ignore_) priorities_[std::this_thread::get_id()] = priority;
    return {};
  }

 private:
  mutable std::mutex mu_;
  bool refuse_ = false;
  bool ignore_ = false;
  std::map<std::thread::id, int> priorities_;
  std::vector<std::pair<std::thread::id, int>> calls_;
};

}  // namespace hx::os::testing
